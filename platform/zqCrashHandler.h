// Crash signals, alternate signal stacks and the async-signal-safe tools a
// crash report is written with.
//
// On Windows an exception filter sees a thread's unhandled structured
// exception before the exception travels on. Here the same moment is a
// handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that runs on the
// faulting thread, on an alternate stack so a stack overflow can still be
// reported. The handler calls the installed callback once, then restores the
// default action and raises the signal again, so the process ends as it
// would have without it (the master program sees the same death).
//
// Everything marked "signal-safe" below may be called from the callback: it
// takes no lock and allocates nothing.
#ifndef KVR_PLATFORM_ZQCRASHHANDLER_H
#define KVR_PLATFORM_ZQCRASHHANDLER_H

#include <cstddef>
#include <cstdint>

struct ZQCrashInfo {
    int signal;
    int code; // si_code
    const void* faultAddress;
    const void* pc; // instruction pointer at the fault, null when unknown
    const void* sp;
    unsigned long threadId;
    int processId;
};

using ZQCrashCallback = void (*)(const ZQCrashInfo& info);

// The calling thread and process, for a dump written on demand: signal 0
// and no fault details. Signal-safe.
ZQCrashInfo zqCrashCurrentInfo();

// Installs the process-wide handlers (once; later calls change nothing and
// return true) and gives the calling thread an alternate stack for good.
// Returns false when the handlers could not be installed.
bool zqCrashInstallHandler(ZQCrashCallback callback);

// Gives the calling thread an alternate signal stack unless it already has
// one (someone else's is kept). The token goes back to zqCrashReleaseAltStack
// on the same thread before it ends; null means nothing to release.
void* zqCrashAcquireAltStack();
void zqCrashReleaseAltStack(void* token);

// Outside a handler: re-reads the local time zone's offset, which the
// signal-safe zqCrashLocalTime uses (localtime itself is not signal-safe).
void zqCrashRefreshTimeOffset();

// Outside a handler: the program file's path into buf (cut to size - 1).
bool zqCrashProgramPath(char* buf, size_t size);

// Local calendar time of now. Signal-safe.
struct ZQCrashTime {
    int year; // e.g. 2026
    int month; // 1-12
    int day;
    int hour;
    int minute;
    int second;
};
void zqCrashLocalTime(ZQCrashTime* out);

// A fixed buffer that text is appended to. Signal-safe; text that does not
// fit is cut.
class ZQCrashText {
public:
    ZQCrashText& add(const char* text);
    ZQCrashText& add(const char* text, size_t len);
    ZQCrashText& addDecimal(long long value);
    // Decimal with leading zeros to `width` digits.
    ZQCrashText& addDecimal(long long value, int width);
    ZQCrashText& addHex(uintptr_t value); // 0x prefix
    const char* c_str() const { return m_buf; }
    size_t size() const { return m_len; }
    void clear();

private:
    // Room for a full path plus the rest of a line.
    char m_buf[4352] = {};
    size_t m_len = 0;
};

// Value of an environment variable, read straight from the environment
// block. False when it is not set. Signal-safe.
bool zqCrashGetEnv(const char* name, char* buf, size_t size);

// Files. Signal-safe. zqCrashCreateFile replaces an existing file and gives
// -1 when the file cannot be created.
int zqCrashCreateFile(const char* path);
bool zqCrashWrite(int fd, const char* data, size_t len);
bool zqCrashWrite(int fd, const ZQCrashText& text);
// True when the data reached the file.
bool zqCrashCloseFile(int fd);
void zqCrashRemoveFile(const char* path);

// Writes one line per stack frame of the calling thread, starting at the
// frame of `pc` when it is given: "#<n> <address> <module>+<offset>", the
// offset being the address within the module file that addr2line takes.
// Signal-safe.
bool zqCrashWriteBacktrace(int fd, const void* pc);
// Copies the process's memory map (/proc/self/maps) into the file.
// Signal-safe.
bool zqCrashWriteMemoryMap(int fd);

// Name of a signal number ("SIGSEGV"), or "signal". Signal-safe.
const char* zqCrashSignalName(int signal);

#endif
