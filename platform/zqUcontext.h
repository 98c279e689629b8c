// Fibers on ucontext, the Linux form of the Win32 fiber calls
// (ConvertThreadToFiber, CreateFiberEx, SwitchToFiber, GetCurrentFiber,
// DeleteFiber, ConvertFiberToThread).
//
// A created fiber runs on a stack of its own, mapped with one inaccessible
// guard page below it, so an overflow faults instead of overwriting memory.
// A fiber may be switched to from any thread, so it may continue on another
// thread than the one it left: the kernel thread (its id, its thread-local
// storage, its errno) is the one that switched to it. Code on a fiber must
// therefore not keep a thread-local address across a switch; the compiler
// may cache one within a function (errno's included), so read thread-local
// values after a switch through a call that is not inlined.
//
// Under AddressSanitizer every switch is announced to it, so it follows the
// change of stack.
//
// Threads: a fiber runs on at most one thread at a time; the caller keeps
// two threads from switching to the same fiber at once.
#ifndef KVR_PLATFORM_ZQUCONTEXT_H
#define KVR_PLATFORM_ZQUCONTEXT_H

#include <cstddef>

struct zqFiber;

using zqFiberEntry = void (*)(void* parameter);

// Makes the calling thread's own context a fiber and its current fiber;
// null when it already is one or memory ran out.
zqFiber* zqConvertThreadToFiber(void* parameter);
// Frees the calling thread's own fiber (made by zqConvertThreadToFiber);
// false when the thread has none. The thread must be running it.
bool zqConvertFiberToThread();
// Frees a thread's own fiber record from anywhere (its thread is ending
// or gone and runs no fiber any more).
void zqFreeThreadFiber(zqFiber* fiber);

// A new fiber that will call entry(parameter) when first switched to, on a
// stack of stackSize bytes (rounded up to pages; commitSize is kept for the
// interface, pages are committed on first touch). entry must never return:
// a fiber leaves only by switching away. Null when the stack could not be
// mapped.
zqFiber* zqCreateFiber(size_t commitSize, size_t stackSize, zqFiberEntry entry, void* parameter);
// Unmaps a created fiber's stack. It must not be running.
void zqDeleteFiber(zqFiber* fiber);

// Saves the calling fiber and continues target on the calling thread.
// Returns when some thread switches back to the caller. The calling thread
// must be running a fiber.
void zqSwitchToFiber(zqFiber* target);
// The fiber the calling thread runs; null when it has not become a fiber.
zqFiber* zqGetCurrentFiber();
// The parameter given when the fiber was made.
void* zqGetFiberData(const zqFiber* fiber);

#endif
