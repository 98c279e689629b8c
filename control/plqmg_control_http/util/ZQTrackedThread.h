// Threads of the control module that must be out of its code before its
// library is unmapped. A thread that signals its end (a flag, a condition, a
// count) still runs a few instructions of the module after the signal: its
// epilogue and the return to the core's thread wrapper. zqStartTrackedThread
// starts function(argument) through zqCreateThread under a registry group
// of its own, and zqTrackedThreadsGone waits until the core's wrapper has
// unregistered every such thread, which happens only after the module's
// code has returned.
//
// Threads: any thread.
#ifndef KVR_CONTROL_UTIL_ZQTRACKEDTHREAD_H
#define KVR_CONTROL_UTIL_ZQTRACKEDTHREAD_H

// The new thread's kernel id, as zqCreateThread; 0 when it was refused.
unsigned long zqStartTrackedThread(int (*function)(void*), void* argument);

// Waits up to milliseconds for every thread started by zqStartTrackedThread
// to be unregistered; true when none is left.
bool zqTrackedThreadsGone(long milliseconds);

// How many threads started by zqStartTrackedThread have not been seen gone.
unsigned long zqTrackedThreadCount();

#endif
