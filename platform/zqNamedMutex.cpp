// Named mutexes (robust pthread mutexes) and events (futex words) in
// shared-memory objects.
#include "platform/zqNamedMutex.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <new>

#include "platform/zqSharedMemory.h"

namespace {

// Written last when an object has been formatted; an object whose creator
// died before that is formatted again by the next opener.
const uint32_t kReady = 0x4B56524Du;
// Written in place of kReady when the name is removed (zqRemoveNamed...),
// which is the only way the name of an object still held can go: a holder
// then knows it is unlinked from its own mapping.
const uint32_t kRemoved = 0x4B565244u;

struct MutexShm {
    std::atomic<uint32_t> ready;
    pthread_mutex_t mutex;
};

struct EventShm {
    std::atomic<uint32_t> ready;
    // 1 while set. The futex word.
    std::atomic<uint32_t> signalled;
    // Threads inside a wait; a dead waiter only costs later sets a wake call.
    std::atomic<uint32_t> waiters;
};

static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(offsetof(MutexShm, ready) == 0 && offsetof(EventShm, ready) == 0);

void markRemoved(void* base, size_t size)
{
    if (size >= sizeof(std::atomic<uint32_t>))
        static_cast<std::atomic<uint32_t>*>(base)->store(kRemoved, std::memory_order_release);
}

void initMutex(void* base, size_t size, bool)
{
    if (size < sizeof(MutexShm))
        return;
    auto* shm = static_cast<MutexShm*>(base);
    if (shm->ready.load(std::memory_order_acquire) == kReady)
        return;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    bool ok = pthread_mutex_init(&shm->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok)
        shm->ready.store(kReady, std::memory_order_release);
}

void initEvent(void* base, size_t size, bool)
{
    if (size < sizeof(EventShm))
        return;
    auto* shm = static_cast<EventShm*>(base);
    if (shm->ready.load(std::memory_order_acquire) == kReady)
        return;
    shm->signalled.store(0);
    shm->waiters.store(0);
    shm->ready.store(kReady, std::memory_order_release);
}

template <typename Shm>
Shm* openObject(char kind, const char* name, zqShmInitFn init, zqShmObject* obj)
{
    if (zqShmOpen(zqShmName(kind, name), sizeof(Shm), init, obj) != ZQ_SHM_OK)
        return nullptr;
    auto* shm = static_cast<Shm*>(obj->base);
    if (obj->size < sizeof(Shm) || shm->ready.load(std::memory_order_acquire) != kReady) {
        zqShmClose(obj);
        errno = EINVAL;
        return nullptr;
    }
    return shm;
}

// How long a waiter polls a named event before it sleeps, and how many
// polls go between two looks at the clock.
const int64_t kEventSpinNs = 20000;
const int kSpinsPerClockRead = 32;

// How often a taker tries a held named mutex before it sleeps, and the
// pauses between two tries (some twenty microseconds at most).
const int kMutexPolls = 64;
const int kPausesPerPoll = 8;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

long futexWait(std::atomic<uint32_t>* word, uint32_t expected, const struct timespec* relative)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, relative, nullptr, 0);
}

void futexWake(std::atomic<uint32_t>* word, int count)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

int64_t monotonicNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t monotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

struct zqNamedMutex {
    zqShmObject obj;
    MutexShm* shm;
};

struct zqNamedEvent {
    zqShmObject obj;
    EventShm* shm;
};

zqNamedMutex* zqOpenNamedMutex(const char* name)
{
    auto* mutex = new (std::nothrow) zqNamedMutex;
    if (mutex == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    mutex->shm = openObject<MutexShm>('m', name, &initMutex, &mutex->obj);
    if (mutex->shm == nullptr) {
        int saved = errno;
        delete mutex;
        errno = saved;
        return nullptr;
    }
    return mutex;
}

void zqCloseNamedMutex(zqNamedMutex* mutex)
{
    if (mutex == nullptr)
        return;
    zqShmClose(&mutex->obj);
    delete mutex;
}

uint32_t zqLockNamedMutex(zqNamedMutex* mutex)
{
    if (mutex == nullptr)
        return ZQ_NAMED_WAIT_FAILED;
    // A robust mutex never spins in the C library: a taker that finds it
    // held sleeps in the kernel at once, and its owner pays a wake-up call
    // on release. The holders here keep it for a few list operations, so a
    // short poll first takes it without either.
    int rc = EBUSY;
    for (int poll = 0; poll < kMutexPolls && rc == EBUSY; ++poll) {
        rc = pthread_mutex_trylock(&mutex->shm->mutex);
        if (rc == EBUSY)
            for (int i = 0; i < kPausesPerPoll; ++i)
                cpuRelax();
    }
    if (rc == EBUSY)
        rc = pthread_mutex_lock(&mutex->shm->mutex);
    if (rc == 0)
        return ZQ_NAMED_WAIT_OBJECT_0;
    if (rc == EOWNERDEAD) {
        // The state the dead owner guarded is the caller's to check; the
        // lock itself is usable again.
        pthread_mutex_consistent(&mutex->shm->mutex);
        return ZQ_NAMED_WAIT_ABANDONED;
    }
    errno = rc;
    return ZQ_NAMED_WAIT_FAILED;
}

bool zqUnlockNamedMutex(zqNamedMutex* mutex)
{
    if (mutex == nullptr)
        return false;
    int rc = pthread_mutex_unlock(&mutex->shm->mutex);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    return true;
}

bool zqRemoveNamedMutex(const char* name)
{
    return zqShmRemove(zqShmName('m', name), &markRemoved);
}

bool zqNamedMutexIsLinked(const zqNamedMutex* mutex)
{
    // No file-system call: senders ask this before every message.
    return mutex != nullptr && mutex->shm->ready.load(std::memory_order_acquire) == kReady;
}

zqNamedEvent* zqOpenNamedEvent(const char* name)
{
    auto* event = new (std::nothrow) zqNamedEvent;
    if (event == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    event->shm = openObject<EventShm>('e', name, &initEvent, &event->obj);
    if (event->shm == nullptr) {
        int saved = errno;
        delete event;
        errno = saved;
        return nullptr;
    }
    return event;
}

void zqCloseNamedEvent(zqNamedEvent* event)
{
    if (event == nullptr)
        return;
    zqShmClose(&event->obj);
    delete event;
}

bool zqSetNamedEvent(zqNamedEvent* event)
{
    if (event == nullptr)
        return false;
    EventShm* shm = event->shm;
    shm->signalled.store(1, std::memory_order_seq_cst);
    // seq_cst pairs with the waiter's increment before it sleeps: either it
    // sees the flag or we see it waiting.
    if (shm->waiters.load(std::memory_order_seq_cst) != 0)
        futexWake(&shm->signalled, 1);
    return true;
}

uint32_t zqWaitNamedEvent(zqNamedEvent* event, uint32_t milliseconds)
{
    if (event == nullptr)
        return ZQ_NAMED_WAIT_FAILED;
    EventShm* shm = event->shm;
    // A signal that comes within a few microseconds (the answer of a peer
    // that is running) is taken without sleeping: going to sleep and being
    // woken cost two context switches and the setter's wake-up call, which
    // is skipped while nobody sleeps. Not counted as a waiter meanwhile.
    const int64_t spinUntil = monotonicNs() + kEventSpinNs;
    for (int spin = 1;; ++spin) {
        if (shm->signalled.load(std::memory_order_relaxed) != 0) {
            uint32_t expected = 1;
            if (shm->signalled.compare_exchange_strong(expected, 0, std::memory_order_seq_cst))
                return ZQ_NAMED_WAIT_OBJECT_0;
        }
        cpuRelax();
        if (spin % kSpinsPerClockRead == 0 && monotonicNs() >= spinUntil)
            break;
    }
    const bool forever = milliseconds == ZQ_NAMED_INFINITE;
    const int64_t deadline = forever ? 0 : monotonicMs() + milliseconds;
    for (;;) {
        uint32_t expected = 1;
        if (shm->signalled.compare_exchange_strong(expected, 0, std::memory_order_seq_cst))
            return ZQ_NAMED_WAIT_OBJECT_0;
        struct timespec rel;
        struct timespec* relp = nullptr;
        if (!forever) {
            int64_t left = deadline - monotonicMs();
            if (left <= 0)
                return ZQ_NAMED_WAIT_TIMEOUT;
            rel.tv_sec = static_cast<time_t>(left / 1000);
            rel.tv_nsec = static_cast<long>((left % 1000) * 1000000);
            relp = &rel;
        }
        shm->waiters.fetch_add(1, std::memory_order_seq_cst);
        futexWait(&shm->signalled, 0, relp);
        shm->waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

bool zqRemoveNamedEvent(const char* name)
{
    return zqShmRemove(zqShmName('e', name), &markRemoved);
}

bool zqNamedEventIsLinked(const zqNamedEvent* event)
{
    return event != nullptr && event->shm->ready.load(std::memory_order_acquire) == kReady;
}
