// Threads and thread-local storage on pthreads.
//
// This is what the thread functions of the library stand on: starting a
// detached thread that reports its kernel thread id before the creator
// goes on (Windows hands the id back from CreateThread), the ids of the
// calling thread and process, and one process-wide thread-local index
// (TlsAlloc/TlsGetValue/TlsSetValue). Any thread.
#ifndef KVR_PLATFORM_ZQPTHREAD_H
#define KVR_PLATFORM_ZQPTHREAD_H

using zqPlatformThreadEntry = void (*)(void* arg);

// Starts a detached thread with the default stack. On the new thread,
// start(arg) runs while the creator still waits, then the creator is let go
// and run(arg) follows. Returns the new thread's kernel id (gettid), or 0
// when the thread could not be created (neither function is then called).
unsigned long zqPlatformStartThread(zqPlatformThreadEntry start, zqPlatformThreadEntry run, void* arg);
// Test hook: the next `count` thread starts of the process fail as if the
// system had no thread left (0 turns it off).
void zqPlatformFailThreadStarts(int count);
// Test hook: hook(false) runs on the creating thread before each thread
// start, hook(true) after each start that succeeded, before the creator
// goes on (null turns it off).
void zqPlatformWatchThreadStarts(void (*hook)(bool started));

// Kernel id of the calling thread (gettid, asked once per thread and again
// in a forked child); the main thread's id equals the
// process id.
unsigned long zqPlatformThreadId();
// Id of the calling process.
int zqPlatformProcessId();
// Sets the calling thread's scheduling weight to its nice value (-20 to
// 19; lower gets more of a busy CPU and is preempted less by the threads it
// wakes). Threads started by zqPlatformStartThread do not take it over:
// each begins at the main thread's value, as a Windows thread begins at
// normal priority whoever starts it. False when the system refuses: a value
// below the current one needs CAP_SYS_NICE.
bool zqPlatformSetThreadNice(int nice);
// The calling thread's nice value.
int zqPlatformThreadNice();

// One thread-local index. `cleanup`, when not null, is called at the exit
// of any thread whose value is still non-null, with that value; a thread
// that cleans up itself clears its value first (as the Windows index has no
// such callback, it only catches threads that end without their own
// clean-up). Returns false when no index is left.
using zqPlatformTlsIndex = unsigned int;
[[nodiscard]] bool zqPlatformTlsAlloc(zqPlatformTlsIndex* index, void (*cleanup)(void*));
void* zqPlatformTlsGet(zqPlatformTlsIndex index);
[[nodiscard]] bool zqPlatformTlsSet(zqPlatformTlsIndex index, void* value);

#endif
