#include "platform/zqTimerFd.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

struct zqTimeChangeWatch {
    int timerFd;
    int wakeFd;
};

namespace {

// Armed for an expiry that never comes, so only a clock set ends it.
bool arm(int fd)
{
    itimerspec spec = {};
    spec.it_value.tv_sec = INT32_MAX;
    return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

} // namespace

zqTimeChangeWatch* zqTimeChangeWatchCreate()
{
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        return nullptr;
    zqTimeChangeWatch* watch = new (std::nothrow) zqTimeChangeWatch{-1, wakeFd};
    if (watch == nullptr) {
        close(wakeFd);
        return nullptr;
    }
    int timerFd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (timerFd >= 0 && !arm(timerFd)) {
        close(timerFd);
        timerFd = -1;
    }
    watch->timerFd = timerFd;
    return watch;
}

void zqTimeChangeWatchDestroy(zqTimeChangeWatch* watch)
{
    if (watch == nullptr)
        return;
    if (watch->timerFd >= 0)
        close(watch->timerFd);
    close(watch->wakeFd);
    delete watch;
}

bool zqTimeChangeWatchActive(const zqTimeChangeWatch* watch)
{
    return watch != nullptr && watch->timerFd >= 0;
}

zqTimeChangeResult zqTimeChangeWait(zqTimeChangeWatch* watch, int timeoutMs)
{
    if (watch == nullptr)
        return ZQ_TIMECHANGE_ERROR;
    pollfd fds[2] = {{watch->wakeFd, POLLIN, 0}, {watch->timerFd, POLLIN, 0}};
    nfds_t count = watch->timerFd >= 0 ? 2 : 1;
    int rc;
    do {
        rc = poll(fds, count, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return ZQ_TIMECHANGE_ERROR;
    if (rc == 0)
        return ZQ_TIMECHANGE_TIMEOUT;
    if (fds[0].revents != 0) {
        uint64_t value;
        ssize_t n = read(watch->wakeFd, &value, sizeof value);
        (void)n;
        return ZQ_TIMECHANGE_WOKEN;
    }
    uint64_t expirations;
    ssize_t n = read(watch->timerFd, &expirations, sizeof expirations);
    if (n < 0 && errno == ECANCELED) {
        if (!arm(watch->timerFd)) {
            close(watch->timerFd);
            watch->timerFd = -1;
        }
        return ZQ_TIMECHANGE_CHANGED;
    }
    // An expiry of the far-future timer, or a spurious wake: arm again and
    // report nothing.
    arm(watch->timerFd);
    return ZQ_TIMECHANGE_TIMEOUT;
}

void zqTimeChangeWake(zqTimeChangeWatch* watch)
{
    if (watch == nullptr)
        return;
    uint64_t one = 1;
    ssize_t n = write(watch->wakeFd, &one, sizeof one);
    (void)n;
}
