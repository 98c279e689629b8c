// Starting, stopping and watching processes.
//
// CreateProcess with DETACHED_PROCESS becomes posix_spawn with a new session
// (the child leaves the caller's terminal and process group) and no
// descriptors inherited beyond standard input, output and error, the Linux
// form of "no handle inheritance". The layer remembers the children it
// started: their liveness is read with waitpid(WNOHANG), which also reaps
// them; any other pid is asked with kill(pid, 0) and its state in /proc
// (a zombie, whoever started it, is dead and is not reaped here).
//
// Any thread.
#ifndef KVR_PLATFORM_ZQPROCESSSPAWN_H
#define KVR_PLATFORM_ZQPROCESSSPAWN_H

#include <string>
#include <vector>

// Starts `path` with `argv` (argv[0] included) and the caller's environment
// and directory. The pid, or 0 (errno set) on failure.
int zqSpawnDetached(const std::string& path, const std::vector<std::string>& argv);

enum zqProcessState { ZQ_PROCESS_GONE = 0, ZQ_PROCESS_ALIVE = 1, ZQ_PROCESS_UNKNOWN = -1 };

// GetExitCodeProcess == STILL_ACTIVE. A process of another user counts as
// alive. ZQ_PROCESS_UNKNOWN with *error set (errno) when it cannot be told.
zqProcessState zqProcessLiveness(int pid, int* error);

// TerminateProcess: SIGKILL, and for a child of ours the wait for its end,
// so it reads as gone at once. 1 killed, 0 no such process, -1 refused
// (*error set).
int zqProcessTerminate(int pid, int* error);

// ExitProcess: ends this process at once with code (_exit: no exit handlers
// or static destructors run while other threads may still use them).
[[noreturn]] void zqProcessExitNow(int code);

#endif
