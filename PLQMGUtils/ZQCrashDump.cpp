#include "PLQMGUtils/ZQCrashDump.h"

#include <atomic>

#include "platform/zqCrashHandler.h"

namespace {

// Filled once when the handler is installed: the handler cannot read the
// program path itself without risk.
char g_programPath[4096];

void onCrash(const ZQCrashInfo& info)
{
    zqCrashDumpFilter(&info, 0);
}

bool dumpSwitchedOff()
{
    char value[16];
    if (!zqCrashGetEnv("PLQ_CRASH_DUMP", value, sizeof(value)))
        return false;
    // "0" has no case to ignore; any other value, also "00", keeps dumps on.
    return value[0] == '0' && value[1] == '\0';
}

void buildDumpName(const ZQCrashInfo* info, ZQCrashText& name)
{
    ZQCrashTime now{};
    zqCrashLocalTime(&now);
    name.add(g_programPath).add("_");
    name.addDecimal(now.month, 2).add("-").addDecimal(now.day, 2).add("-").addDecimal(now.year % 100, 2);
    name.add("_");
    name.addDecimal(now.hour, 2).add("-").addDecimal(now.minute, 2).add("-").addDecimal(now.second, 2);
    name.add("_").addDecimal(info != nullptr ? info->processId : 0).add(".dmp");
}

bool writeDump(int fd, const ZQCrashInfo* info)
{
    ZQCrashText text;
    text.add("Kivara crash dump\n");
    text.add("Program: ").add(g_programPath).add("\n");
    if (info != nullptr) {
        text.add("Process: ").addDecimal(info->processId).add("\n");
        text.add("Thread: ").addDecimal(static_cast<long long>(info->threadId)).add("\n");
    }
    // Signal 0: a dump asked for while the process runs on.
    if (info != nullptr && info->signal != 0) {
        text.add("Signal: ").addDecimal(info->signal).add(" ").add(zqCrashSignalName(info->signal)).add("\n");
        text.add("Code: ").addDecimal(info->code).add("\n");
        text.add("Fault address: ").addHex(reinterpret_cast<uintptr_t>(info->faultAddress)).add("\n");
        text.add("Instruction pointer: ").addHex(reinterpret_cast<uintptr_t>(info->pc)).add("\n");
        text.add("Stack pointer: ").addHex(reinterpret_cast<uintptr_t>(info->sp)).add("\n");
    }
    text.add("\nBacktrace:\n");
    if (!zqCrashWrite(fd, text))
        return false;
    if (!zqCrashWriteBacktrace(fd, info != nullptr ? info->pc : nullptr))
        return false;
    if (!zqCrashWrite(fd, "\nMemory map:\n", 13))
        return false;
    return zqCrashWriteMemoryMap(fd);
}

bool writeDumpFile(const ZQCrashInfo* info)
{
    ZQCrashText name;
    buildDumpName(info, name);
    const int fd = zqCrashCreateFile(name.c_str());
    if (fd < 0)
        return false;
    const bool written = writeDump(fd, info);
    if (!zqCrashCloseFile(fd) || !written) {
        zqCrashRemoveFile(name.c_str());
        return false;
    }
    return true;
}

// Alternate stack of this thread, held by its outermost guard.
thread_local int t_guardDepth = 0;
thread_local void* t_altStack = nullptr;

// Installed when the library loads, on the loading (normally the main)
// thread, which also gets its alternate stack for good.
struct InstallAtLoad {
    InstallAtLoad() { zqCrashDumpInstall(); }
} g_installAtLoad;

} // namespace

int zqCrashDumpFilter(const ZQCrashInfo* info, unsigned long /*code*/)
{
    if (dumpSwitchedOff())
        return 0;
    writeDumpFile(info);
    return 0;
}

bool zqCrashDumpWriteNow()
{
    // The program path is read when the handler is installed.
    zqCrashDumpInstall();
    zqCrashRefreshTimeOffset();
    const ZQCrashInfo info = zqCrashCurrentInfo();
    return writeDumpFile(&info);
}

void zqCrashDumpInstall()
{
    static std::atomic<bool> installed{false};
    bool expected = false;
    if (!installed.compare_exchange_strong(expected, true))
        return;
    zqCrashProgramPath(g_programPath, sizeof(g_programPath));
    zqCrashInstallHandler(onCrash);
}

ZQCrashGuard::ZQCrashGuard()
{
    if (t_guardDepth++ == 0) {
        t_altStack = zqCrashAcquireAltStack();
        // The dump names the crash in local time; keep the zone's offset
        // (daylight saving) current for the signal-safe clock.
        zqCrashRefreshTimeOffset();
    }
}

ZQCrashGuard::~ZQCrashGuard()
{
    if (--t_guardDepth == 0) {
        zqCrashReleaseAltStack(t_altStack);
        t_altStack = nullptr;
    }
}
