// Named mutexes and named auto-reset events shared between processes.
//
// A named mutex is a robust, process-shared, recursive pthread mutex in a
// shared-memory object of its own (platform/zqSharedMemory.h). Like a Win32
// mutex it is owned by a thread, may be taken again by its owner and needs
// one release per acquisition; when its owner ends while holding it, the
// next acquisition takes it over and says so (WAIT_ABANDONED), after the
// mutex has been made consistent again.
//
// A named event is an auto-reset event in a shared-memory object: one
// pending signal that the next wait consumes, a set releasing at most one
// waiter. It waits on a futex word rather than a process-shared condition
// variable: a waiter that dies leaves nothing behind that a later set could
// block on.
//
// Any thread; a handle may be used by several threads of its process.
#ifndef KVR_PLATFORM_ZQNAMEDMUTEX_H
#define KVR_PLATFORM_ZQNAMEDMUTEX_H

#include <cstdint>

struct zqNamedMutex;
struct zqNamedEvent;

// WaitForSingleObject's results on these objects.
enum : uint32_t {
    ZQ_NAMED_WAIT_OBJECT_0 = 0,
    ZQ_NAMED_WAIT_ABANDONED = 0x80,
    ZQ_NAMED_WAIT_TIMEOUT = 258,
    ZQ_NAMED_WAIT_FAILED = 0xFFFFFFFFu,
    ZQ_NAMED_INFINITE = 0xFFFFFFFFu,
};

// CreateMutex without initial owner, opening the existing mutex of that
// name; null (errno set) on failure.
zqNamedMutex* zqOpenNamedMutex(const char* name);
// CloseHandle; null is ignored. The name goes when its last holder closes.
void zqCloseNamedMutex(zqNamedMutex* mutex);
// Waits without a time limit: ZQ_NAMED_WAIT_OBJECT_0, ZQ_NAMED_WAIT_ABANDONED
// (taken over from a dead owner) or ZQ_NAMED_WAIT_FAILED.
uint32_t zqLockNamedMutex(zqNamedMutex* mutex);
// ReleaseMutex: false when the caller does not own it.
bool zqUnlockNamedMutex(zqNamedMutex* mutex);
// Unlinks the name now (see zqShmRemove).
bool zqRemoveNamedMutex(const char* name);
// True while the name still refers to this mutex. Read from the object (the
// name of an object still held goes only through zqRemoveNamedMutex, which
// marks it), so it costs no system call.
bool zqNamedMutexIsLinked(const zqNamedMutex* mutex);

// CreateEvent (auto-reset, not signalled), opening an existing one; null
// (errno set) on failure.
zqNamedEvent* zqOpenNamedEvent(const char* name);
void zqCloseNamedEvent(zqNamedEvent* event);
// SetEvent.
bool zqSetNamedEvent(zqNamedEvent* event);
// Waits up to `milliseconds` (ZQ_NAMED_INFINITE: no limit) and consumes the
// signal: ZQ_NAMED_WAIT_OBJECT_0, ZQ_NAMED_WAIT_TIMEOUT or
// ZQ_NAMED_WAIT_FAILED (null event).
uint32_t zqWaitNamedEvent(zqNamedEvent* event, uint32_t milliseconds);
bool zqRemoveNamedEvent(const char* name);
bool zqNamedEventIsLinked(const zqNamedEvent* event);

#endif
