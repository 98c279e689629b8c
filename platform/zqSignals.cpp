// Stop signals through a self-pipe to a watch thread.
#include "platform/zqSignals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int s_pipe[2] = {-1, -1};
// Set before the handlers are installed and read by the watch thread;
// acquire/release so a replaced function is seen whole.
std::atomic<zqStopSignalHandler> s_handler{nullptr};

void onSignal(int signalNumber)
{
    const int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe drops the signal: enough of the same are already waiting.
    ssize_t ignored = write(s_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void* watch(void*)
{
    for (;;) {
        unsigned char byte = 0;
        ssize_t n = read(s_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return nullptr;
        zqStopSignalHandler handler = s_handler.load(std::memory_order_acquire);
        if (handler != nullptr)
            handler(byte);
    }
}

} // namespace

bool zqWatchStopSignals(zqStopSignalHandler handler)
{
    s_handler.store(handler, std::memory_order_release);
    if (s_pipe[0] >= 0)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // The writing end never blocks the handler.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    s_pipe[0] = fds[0];
    s_pipe[1] = fds[1];

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, watch, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        s_pipe[0] = s_pipe[1] = -1;
        errno = rc;
        return false;
    }

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction oldTerm = {};
    if (sigaction(SIGTERM, &action, &oldTerm) != 0)
        return false;
    if (sigaction(SIGINT, &action, nullptr) != 0) {
        int saved = errno;
        sigaction(SIGTERM, &oldTerm, nullptr);
        errno = saved;
        return false;
    }
    return true;
}
