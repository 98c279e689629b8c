// Process control: start a detached process, kill one, ask whether one
// still runs; and the handle-level lock helpers.
//
// The master program starts and watches the gateway with these, the
// gateway watches the master, the control plug-in finds dead queue members.
// Failures that are not "no such process" are traced as error messages
// (facility 258) with the system error code (errno).
//
// Threads: any thread.
#ifndef KVR_PLQMGUTILS_ZQPROCESS_H
#define KVR_PLQMGUTILS_ZQPROCESS_H

#include "PLQMGUtils/ZQProcessCondition.h"
#include "PLQMGUtils/ZQProcessMutex.h"

class IMutex;

// Starts the program at applicationPath detached from the caller (its own
// session), with the caller's environment and directory. commandLine is
// split into argv by the Windows rules, its first word becoming argv[0];
// null or blank starts the program with argv[0] = applicationPath alone.
// The caller's string is never changed. The new pid, or 0 on failure
// (nothing logged). The bool is not used.
int zqCreateProcess(const char16_t* applicationPath, const char16_t* commandLine, bool unused);

// Kills the process (it cannot refuse). True when killed or already gone;
// false for pid <= 0 and when the system refuses (traced, id 0xC00004EE).
bool zqKillProcess(const int& pid);

// True while the process runs (a child of ours that has ended, even if not
// yet reaped, is not alive; a process of another user is). error, when not
// null, is set to 0, or to the system error code when the question could
// not be answered (traced, id 0xC00004EF; the result is then false).
bool zqIsProcessAlive(const int& pid, unsigned long* error);

// Does nothing.
void zqCleanupProcessFiles(const int& pid, bool unused);

// Wait on / release the kernel mutex behind a ZQProcessMutex's handle
// address (ZQProcessMutex::operator void**): 0, or -1 on failure.
int zqLockMutexHandle(void** handle);
int zqUnlockMutexHandle(void** handle);
// lockMutex / unlockMutex of the lock.
bool zqLockMutexObject(IMutex* mutex) ACQUIRE(mutex);
bool zqUnlockMutexObject(IMutex* mutex) RELEASE(mutex);

#endif
