#include "platform/zqPthread.h"

#include <atomic>
#include <cerrno>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>


namespace {

// Thread starts still to fail (zqPlatformFailThreadStarts). Relaxed: a
// test sets it before the start it means to break.
std::atomic<int> g_failStarts{0};

// zqPlatformWatchThreadStarts. A test sets it before the starts it
// watches and clears it after them; acquire pairs with that store.
std::atomic<void (*)(bool)> g_startHook{nullptr};

// Lives on the creator's stack until the new thread has reported its id.
struct StartHandshake {
    zqPlatformThreadEntry start;
    zqPlatformThreadEntry run;
    void* arg;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    unsigned long tid;
};

void* threadTrampoline(void* param)
{
    auto* handshake = static_cast<StartHandshake*>(param);
    // Linux hands the creator's nice value on; a new thread starts at the
    // process's own (raising a value back is always allowed).
    errno = 0;
    const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (errno == 0 && zqPlatformThreadNice() != base)
        (void)zqPlatformSetThreadNice(base);
    const zqPlatformThreadEntry run = handshake->run;
    void* const arg = handshake->arg;
    handshake->start(arg);
    pthread_mutex_lock(&handshake->mutex);
    handshake->tid = zqPlatformThreadId();
    pthread_cond_signal(&handshake->cond);
    // After this unlock the creator may return and the handshake is gone.
    pthread_mutex_unlock(&handshake->mutex);
    run(arg);
    return nullptr;
}

} // namespace

unsigned long zqPlatformStartThread(zqPlatformThreadEntry start, zqPlatformThreadEntry run, void* arg)
{
    for (int left = g_failStarts.load(std::memory_order_relaxed); left > 0;) {
        if (g_failStarts.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return 0;
    }
    if (void (*hook)(bool) = g_startHook.load(std::memory_order_acquire))
        hook(false);
    StartHandshake handshake{start, run, arg, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return 0;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, threadTrampoline, &handshake);
    pthread_attr_destroy(&attr);
    unsigned long tid = 0;
    if (rc == 0) {
        pthread_mutex_lock(&handshake.mutex);
        while (handshake.tid == 0)
            pthread_cond_wait(&handshake.cond, &handshake.mutex);
        tid = handshake.tid;
        pthread_mutex_unlock(&handshake.mutex);
    }
    pthread_cond_destroy(&handshake.cond);
    pthread_mutex_destroy(&handshake.mutex);
    if (tid != 0) {
        if (void (*hook)(bool) = g_startHook.load(std::memory_order_acquire))
            hook(true);
    }
    return tid;
}

void zqPlatformWatchThreadStarts(void (*hook)(bool started))
{
    g_startHook.store(hook, std::memory_order_release);
}

void zqPlatformFailThreadStarts(int count)
{
    g_failStarts.store(count > 0 ? count : 0, std::memory_order_relaxed);
}

namespace {

// The calling thread's kernel id, asked once per thread: every log line
// carries it. A forked child's only thread has a new id, so the fork
// handler forgets the one its parent thread had.
thread_local unsigned long t_threadId = 0;

void forgetThreadIdInChild()
{
    t_threadId = 0;
}

const bool g_forkHandlerSet = pthread_atfork(nullptr, nullptr, &forgetThreadIdInChild) == 0;

} // namespace

unsigned long zqPlatformThreadId()
{
    if (t_threadId == 0)
        t_threadId = static_cast<unsigned long>(syscall(SYS_gettid));
    return t_threadId;
}

int zqPlatformProcessId()
{
    return static_cast<int>(getpid());
}

bool zqPlatformTlsAlloc(zqPlatformTlsIndex* index, void (*cleanup)(void*))
{
    pthread_key_t key;
    if (pthread_key_create(&key, cleanup) != 0)
        return false;
    *index = static_cast<zqPlatformTlsIndex>(key);
    return true;
}

void* zqPlatformTlsGet(zqPlatformTlsIndex index)
{
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

bool zqPlatformTlsSet(zqPlatformTlsIndex index, void* value)
{
    return pthread_setspecific(static_cast<pthread_key_t>(index), value) == 0;
}

bool zqPlatformSetThreadNice(int nice)
{
    // On Linux the nice value is per thread: PRIO_PROCESS with a thread id.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(zqPlatformThreadId()), nice) == 0;
}

int zqPlatformThreadNice()
{
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(zqPlatformThreadId()));
}
