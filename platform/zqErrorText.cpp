#include "platform/zqErrorText.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int zqLastNativeError()
{
    return errno;
}

bool zqNativeErrorText(int err, char* buf, size_t size)
{
    if (size == 0)
        return false;
    buf[0] = '\0';
    // strerror_r invents "Unknown error N" for numbers the system has no
    // text for; strerrordesc_np tells those apart.
    if (strerrordesc_np(err) == nullptr)
        return false;
    char tmp[256];
    // GNU strerror_r: returns the (localised) text, in tmp or static.
    const char* text = strerror_r(err, tmp, sizeof tmp);
    if (text == nullptr || text[0] == '\0')
        return false;
    std::snprintf(buf, size, "%s", text);
    return true;
}
