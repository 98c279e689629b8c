#include "platform/zqCrashHandler.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kCrashSignalCount = sizeof(kCrashSignals) / sizeof(kCrashSignals[0]);
// What each signal did before: the crash goes on to it once the report is
// written (the default action, or a sanitizer's or debugger's handler).
struct sigaction g_previous[kCrashSignalCount];

std::atomic<ZQCrashCallback> g_callback{nullptr};
std::atomic<bool> g_installed{false};
// Kernel id of the thread that reports the crash; 0 until a crash. Lock-free
// atomics are the only shared state a handler may touch.
std::atomic<long> g_crashingThread{0};
// Seconds east of UTC, refreshed outside handlers.
std::atomic<long> g_utcOffset{0};
// True when the program is a position-dependent executable, whose frames
// addr2line takes as absolute addresses.
std::atomic<bool> g_programIsFixed{false};
char g_programPath[4096];

// Stacks of alternate stacks are this big, plus one guard page below.
constexpr size_t kAltStackSize = 128 * 1024;

// The process map, read at crash time for module look-ups. Static because
// the handler cannot allocate and the alternate stack is small.
char g_maps[1 << 20];
size_t g_mapsLen = 0;

long currentThreadId()
{
    return syscall(SYS_gettid);
}

size_t pageSize()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<size_t>(size) : 4096;
}

const void* faultPc(void* uctx)
{
    if (uctx == nullptr)
        return nullptr;
    auto* uc = static_cast<ucontext_t*>(uctx);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.pc);
#else
    (void)uc;
    return nullptr;
#endif
}

const void* faultSp(void* uctx)
{
    if (uctx == nullptr)
        return nullptr;
    auto* uc = static_cast<ucontext_t*>(uctx);
#if defined(__x86_64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
    return reinterpret_cast<const void*>(uc->uc_mcontext.sp);
#else
    (void)uc;
    return nullptr;
#endif
}

void sleepMs(long ms)
{
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void crashHandler(int signo, siginfo_t* info, void* uctx)
{
    const int savedErrno = errno;
    const long tid = currentThreadId();
    long expected = 0;
    if (g_crashingThread.compare_exchange_strong(expected, tid)) {
        ZQCrashInfo crash{};
        crash.signal = signo;
        crash.code = info != nullptr ? info->si_code : 0;
        crash.faultAddress = info != nullptr ? info->si_addr : nullptr;
        crash.pc = faultPc(uctx);
        crash.sp = faultSp(uctx);
        crash.threadId = static_cast<unsigned long>(tid);
        crash.processId = static_cast<int>(getpid());
        const ZQCrashCallback callback = g_callback.load();
        if (callback != nullptr)
            callback(crash);
    } else if (expected != tid) {
        // Another thread is writing its report and will end the process;
        // give it time before this thread ends it by itself.
        for (int i = 0; i < 3000; ++i)
            sleepMs(10);
    }
    // Hand the crash on to what was there before, so the process ends as it
    // would have. A fault the kernel raised happens again when the faulting
    // instruction reruns after this handler returns, now with the previous
    // disposition and its true details; a sent signal (abort, kill) is sent
    // again, and stays blocked until this handler returns.
    struct sigaction previous {};
    previous.sa_handler = SIG_DFL;
    sigemptyset(&previous.sa_mask);
    for (int i = 0; i < kCrashSignalCount; ++i) {
        if (kCrashSignals[i] == signo)
            previous = g_previous[i];
    }
    if (previous.sa_handler == SIG_IGN)
        previous.sa_handler = SIG_DFL;
    sigaction(signo, &previous, nullptr);
    if (info == nullptr || info->si_code <= 0)
        syscall(SYS_tgkill, getpid(), tid, signo);
    errno = savedErrno;
}

bool readProgramIsFixed()
{
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Elf64_Ehdr header{};
    const bool ok = read(fd, &header, sizeof(header)) == static_cast<ssize_t>(sizeof(header));
    close(fd);
    return ok && memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 && header.e_type == ET_EXEC;
}

// Signal-safe file reading into g_maps.
void loadMaps()
{
    g_mapsLen = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (;;) {
        if (g_mapsLen >= sizeof(g_maps) - 1)
            break;
        const ssize_t n = read(fd, g_maps + g_mapsLen, sizeof(g_maps) - 1 - g_mapsLen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        g_mapsLen += static_cast<size_t>(n);
    }
    close(fd);
    g_maps[g_mapsLen] = '\0';
}

uintptr_t parseHex(const char*& p, const char* end)
{
    uintptr_t value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            value = value * 16 + static_cast<uintptr_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + static_cast<uintptr_t>(c - 'a' + 10);
        else
            break;
    }
    return value;
}

struct MapLine {
    uintptr_t start;
    uintptr_t end;
    uintptr_t offset;
    const char* path;
    size_t pathLen;
};

// Parses one line of g_maps beginning at p; returns the start of the next.
const char* parseMapLine(const char* p, const char* end, MapLine* line)
{
    const char* eol = p;
    while (eol < end && *eol != '\n')
        ++eol;
    line->start = parseHex(p, eol);
    if (p < eol && *p == '-')
        ++p;
    line->end = parseHex(p, eol);
    // perms, then the offset
    while (p < eol && *p == ' ')
        ++p;
    while (p < eol && *p != ' ')
        ++p;
    while (p < eol && *p == ' ')
        ++p;
    line->offset = parseHex(p, eol);
    // dev and inode, then the path
    for (int field = 0; field < 2; ++field) {
        while (p < eol && *p == ' ')
            ++p;
        while (p < eol && *p != ' ')
            ++p;
    }
    while (p < eol && *p == ' ')
        ++p;
    line->path = p;
    line->pathLen = static_cast<size_t>(eol - p);
    return eol < end ? eol + 1 : end;
}

// Finds the module file of addr and the address within it that addr2line
// takes: relative to the module's load base for shared objects and
// position-independent programs, absolute for a fixed program.
bool lookupModule(uintptr_t addr, const char** path, size_t* pathLen, uintptr_t* moduleAddr)
{
    const char* const end = g_maps + g_mapsLen;
    MapLine hit{};
    bool found = false;
    for (const char* p = g_maps; p < end;) {
        MapLine line{};
        p = parseMapLine(p, end, &line);
        if (addr >= line.start && addr < line.end) {
            hit = line;
            found = true;
            break;
        }
    }
    if (!found || hit.pathLen == 0 || hit.path[0] != '/')
        return false;
    uintptr_t base = hit.start - hit.offset;
    for (const char* p = g_maps; p < end;) {
        MapLine line{};
        p = parseMapLine(p, end, &line);
        if (line.offset == 0 && line.pathLen == hit.pathLen && memcmp(line.path, hit.path, hit.pathLen) == 0) {
            base = line.start;
            break;
        }
    }
    *path = hit.path;
    *pathLen = hit.pathLen;
    const size_t progLen = strlen(g_programPath);
    const bool isProgram = progLen == hit.pathLen && memcmp(g_programPath, hit.path, progLen) == 0;
    *moduleAddr = isProgram && g_programIsFixed.load() ? addr : addr - base;
    return true;
}

bool writeFrame(int fd, int index, uintptr_t addr)
{
    ZQCrashText text;
    text.add("#").addDecimal(index).add(" ").addHex(addr);
    const char* path = nullptr;
    size_t pathLen = 0;
    uintptr_t moduleAddr = 0;
    if (lookupModule(addr, &path, &pathLen, &moduleAddr)) {
        text.add(" ");
        // A path longer than the line buffer is written on its own.
        if (!zqCrashWrite(fd, text))
            return false;
        text.clear();
        if (!zqCrashWrite(fd, path, pathLen))
            return false;
        text.add("+").addHex(moduleAddr);
    }
    text.add("\n");
    return zqCrashWrite(fd, text);
}

} // namespace

bool zqCrashInstallHandler(ZQCrashCallback callback)
{
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true))
        return true;
    g_callback.store(callback);
    zqCrashProgramPath(g_programPath, sizeof(g_programPath));
    g_programIsFixed.store(readProgramIsFixed());
    zqCrashRefreshTimeOffset();
    // The first backtrace loads the unwinder library, which allocates:
    // do it now, not in a handler.
    void* frames[4];
    backtrace(frames, 4);
    zqCrashAcquireAltStack();

    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : kCrashSignals)
        sigaddset(&action.sa_mask, signo);
    bool ok = true;
    for (int i = 0; i < kCrashSignalCount; ++i)
        ok = sigaction(kCrashSignals[i], &action, &g_previous[i]) == 0 && ok;
    return ok;
}

void* zqCrashAcquireAltStack()
{
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0)
        return nullptr;
    if ((current.ss_flags & SS_DISABLE) == 0)
        return nullptr;
    const size_t guard = pageSize();
    void* mem = mmap(nullptr, kAltStackSize + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED)
        return nullptr;
    // The guard page turns an overflow of the handler's stack into a fault
    // the kernel ends the process with, instead of silent corruption.
    mprotect(mem, guard, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mem) + guard;
    stack.ss_size = kAltStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(mem, kAltStackSize + guard);
        return nullptr;
    }
    return mem;
}

void zqCrashReleaseAltStack(void* token)
{
    if (token == nullptr)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(token, kAltStackSize + pageSize());
}

void zqCrashRefreshTimeOffset()
{
    const time_t now = time(nullptr);
    tm local{};
    if (localtime_r(&now, &local) != nullptr)
        g_utcOffset.store(local.tm_gmtoff);
}

bool zqCrashProgramPath(char* buf, size_t size)
{
    if (size == 0)
        return false;
    const ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n < 0) {
        buf[0] = '\0';
        return false;
    }
    buf[n] = '\0';
    return true;
}

void zqCrashLocalTime(ZQCrashTime* out)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long secs = static_cast<long long>(now.tv_sec) + g_utcOffset.load();
    long long days = secs / 86400;
    long long rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    out->hour = static_cast<int>(rem / 3600);
    out->minute = static_cast<int>(rem % 3600 / 60);
    out->second = static_cast<int>(rem % 60);
    // Civil date from days since 1970-01-01 (proleptic Gregorian).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long doe = days - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    out->year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    out->month = static_cast<int>(m);
    out->day = static_cast<int>(d);
}

ZQCrashText& ZQCrashText::add(const char* text)
{
    return add(text, text != nullptr ? strlen(text) : 0);
}

ZQCrashText& ZQCrashText::add(const char* text, size_t len)
{
    const size_t room = sizeof(m_buf) - 1 - m_len;
    if (len > room)
        len = room;
    memcpy(m_buf + m_len, text, len);
    m_len += len;
    m_buf[m_len] = '\0';
    return *this;
}

ZQCrashText& ZQCrashText::addDecimal(long long value)
{
    return addDecimal(value, 1);
}

ZQCrashText& ZQCrashText::addDecimal(long long value, int width)
{
    char digits[24];
    int n = 0;
    unsigned long long v = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0 && n < 20);
    while (n < width && n < 20)
        digits[n++] = '0';
    if (value < 0)
        add("-", 1);
    while (n > 0)
        add(&digits[--n], 1);
    return *this;
}

ZQCrashText& ZQCrashText::addHex(uintptr_t value)
{
    static const char kHex[] = "0123456789abcdef";
    char digits[2 * sizeof(uintptr_t)];
    int n = 0;
    do {
        digits[n++] = kHex[value & 0xF];
        value >>= 4;
    } while (value != 0);
    add("0x", 2);
    while (n > 0)
        add(&digits[--n], 1);
    return *this;
}

void ZQCrashText::clear()
{
    m_len = 0;
    m_buf[0] = '\0';
}

bool zqCrashGetEnv(const char* name, char* buf, size_t size)
{
    if (environ == nullptr || name == nullptr || size == 0)
        return false;
    const size_t nameLen = strlen(name);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, name, nameLen) == 0 && (*entry)[nameLen] == '=') {
            const char* value = *entry + nameLen + 1;
            size_t len = strlen(value);
            if (len > size - 1)
                len = size - 1;
            memcpy(buf, value, len);
            buf[len] = '\0';
            return true;
        }
    }
    return false;
}

int zqCrashCreateFile(const char* path)
{
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool zqCrashWrite(int fd, const char* data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool zqCrashWrite(int fd, const ZQCrashText& text)
{
    return zqCrashWrite(fd, text.c_str(), text.size());
}

bool zqCrashCloseFile(int fd)
{
    return close(fd) == 0;
}

void zqCrashRemoveFile(const char* path)
{
    unlink(path);
}

bool zqCrashWriteBacktrace(int fd, const void* pc)
{
    loadMaps();
    void* frames[64];
    const int count = backtrace(frames, 64);
    // Skip the frames of the handler itself: start at the faulting pc.
    int first = 0;
    if (pc != nullptr) {
        first = -1;
        for (int i = 0; i < count; ++i) {
            if (frames[i] == pc) {
                first = i;
                break;
            }
        }
    }
    int index = 0;
    if (first < 0) {
        // The unwinder did not get past the signal frame: report the pc and
        // whatever it did find.
        if (!writeFrame(fd, index++, reinterpret_cast<uintptr_t>(pc)))
            return false;
        first = 0;
    }
    for (int i = first; i < count; ++i) {
        if (!writeFrame(fd, index++, reinterpret_cast<uintptr_t>(frames[i])))
            return false;
    }
    return true;
}

bool zqCrashWriteMemoryMap(int fd)
{
    const int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = read(in, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        if (!zqCrashWrite(fd, buf, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    close(in);
    return ok;
}

const char* zqCrashSignalName(int signal)
{
    switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

ZQCrashInfo zqCrashCurrentInfo()
{
    ZQCrashInfo info{};
    info.threadId = static_cast<unsigned long>(currentThreadId());
    info.processId = static_cast<int>(getpid());
    return info;
}
