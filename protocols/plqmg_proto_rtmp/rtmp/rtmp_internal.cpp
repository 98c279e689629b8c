// Clock and logging of the RTMP wire layer.
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

namespace rtmpwire {

int logThreshold = LOG_INFO;

uint32_t clockMillis()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Goes to standard error until the gateway logger can take the RTMP
// category; the line keeps the logger's "category<TAB>text" shape.
void log(int level, const char* format, ...)
{
    if (level < logThreshold)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "RTMP\t%s\n", text);
}

} // namespace rtmpwire
