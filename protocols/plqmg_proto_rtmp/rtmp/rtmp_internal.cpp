// Clock and logging of the RTMP wire layer.
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "core/KVRLogger.h"

namespace rtmpwire {

int logThreshold = LOG_INFO;

uint32_t clockMillis()
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The gateway's logger under the category RTMP, so that the lines reach
// core.NN.log also when the master runs the gateway without a console.
void log(int level, const char* format, ...)
{
    if (level < logThreshold)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The facade is made without a lock; the library's threads may be the
    // first to log, so they make it once between them.
    static KVRLogger* const logger = KVRLogger::getInstance();
    logger->log(RTMP, static_cast<KVRLogLevel>(level), "%s", text);
}

} // namespace rtmpwire
