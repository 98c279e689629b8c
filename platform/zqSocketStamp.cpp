#include "platform/zqSocketStamp.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>

bool zqLastDatagramStamp(int fd, int64_t& wallMicroseconds)
{
    if (fd < 0)
        return false;
    timeval stamp;
    if (::ioctl(fd, SIOCGSTAMP, &stamp) != 0)
        return false;
    wallMicroseconds = static_cast<int64_t>(stamp.tv_sec) * 1000000 + stamp.tv_usec;
    return true;
}
