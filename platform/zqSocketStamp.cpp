#include "platform/zqSocketStamp.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/time.h>

bool zqLastDatagramAge(int fd, int64_t& microseconds)
{
    if (fd < 0)
        return false;
    timeval stamp;
    if (::ioctl(fd, SIOCGSTAMP, &stamp) != 0)
        return false;
    timeval now;
    ::gettimeofday(&now, nullptr);
    microseconds = (static_cast<int64_t>(now.tv_sec) - stamp.tv_sec) * 1000000 + (now.tv_usec - stamp.tv_usec);
    if (microseconds < 0)
        microseconds = 0;
    return true;
}
