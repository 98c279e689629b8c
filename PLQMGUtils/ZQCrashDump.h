// Crash dumps: the report a thread leaves behind when it dies of a fault.
//
// When a thread faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT), the
// crash handler calls zqCrashDumpFilter on the faulting thread, which writes
// a dump file beside the program: "<program path>_<mm-dd-yy_HH-MM-SS>_<pid>.dmp"
// holding the signal, the fault address, the thread id, a backtrace and the
// memory map. The crash is never swallowed: afterwards the signal is raised
// again and the process ends as it would have, so the master program sees
// the same death and restarts the gateway. Setting PLQ_CRASH_DUMP to "0"
// turns the dump off; it is read at each crash.
//
// The handler is installed when KVRCore loads; thread bodies run inside a
// ZQCrashGuard, which gives their thread the alternate stack a stack
// overflow is reported on.
#ifndef KVR_PLQMGUTILS_ZQCRASHDUMP_H
#define KVR_PLQMGUTILS_ZQCRASHDUMP_H

struct ZQCrashInfo;

// Writes the dump of the crash that `info` describes (null: a dump without
// signal details) and returns 0, "continue the search": the crash goes on.
// `code` is not used. Async-signal-safe; runs on the faulting thread. Every
// failure is quiet, and a dump that fails half-way leaves no file.
int zqCrashDumpFilter(const ZQCrashInfo* info, unsigned long code);

// Writes a dump of the running process now, in the crash dump's form and
// under its file name, with the calling thread's backtrace and no signal
// details; the process goes on. Written whatever PLQ_CRASH_DUMP says: it
// was asked for. True when the file was written; a dump that fails half-way
// leaves no file. Any thread; not for use inside a signal handler.
bool zqCrashDumpWriteNow();

// Installs the crash handler for the whole process; later calls do
// nothing. Any thread.
void zqCrashDumpInstall();

// The guarded frame of a thread body: while one exists on a thread, that
// thread has an alternate signal stack. Frames nest; the outermost one sets
// the stack up and takes it down again, so it must end on the thread that
// made it.
class ZQCrashGuard {
public:
    ZQCrashGuard();
    ~ZQCrashGuard();
    ZQCrashGuard(const ZQCrashGuard&) = delete;
    ZQCrashGuard& operator=(const ZQCrashGuard&) = delete;
};

#endif
