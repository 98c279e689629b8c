#include "PLQMGUtils/ZQSysInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQThread.h"

namespace {

std::string u8(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

// "Key: N kB" fields of a /proc file, in bytes.
std::map<std::string, uint64_t> procFields(const char* path)
{
    std::map<std::string, uint64_t> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        out[line.substr(0, colon)] = std::strtoull(line.c_str() + colon + 1, nullptr, 10) * 1024;
    }
    return out;
}

double processCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double wallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

std::atomic<bool> g_spin{ false };
std::atomic<bool> g_spinning{ false };

int spin(void*)
{
    g_spinning = true;
    volatile uint64_t n = 0;
    while (g_spin.load(std::memory_order_relaxed))
        n = n + 1;
    g_spinning = false;
    return 0;
}

TEST(ZQSysInfo, ProcessorCountIsTheOnlineCount)
{
    EXPECT_EQ(zqGetProcessorCount(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(zqGetProcessorCount(), zqGetProcessorCount());
}

TEST(ZQSysInfo, MemoryFiguresAgreeWithProc)
{
    auto before = procFields("/proc/self/status");
    unsigned rss = zqGetProcessMemoryUsage();
    unsigned priv = zqGetProcessPagefileUsage();
    int percent = zqGetProcessMemoryPercent();
    auto after = procFields("/proc/self/status");
    auto mem = procFields("/proc/meminfo");

    uint64_t lo = std::min(before["VmRSS"], after["VmRSS"]);
    uint64_t hi = std::max(before["VmRSS"], after["VmRSS"]);
    EXPECT_GE(rss, lo * 9 / 10);
    EXPECT_LE(rss, hi * 11 / 10);
    uint64_t privLo = std::min(before["RssAnon"] + before["VmSwap"], after["RssAnon"] + after["VmSwap"]);
    uint64_t privHi = std::max(before["RssAnon"] + before["VmSwap"], after["RssAnon"] + after["VmSwap"]);
    EXPECT_GE(priv, privLo * 9 / 10);
    EXPECT_LE(priv, privHi * 11 / 10);
    EXPECT_GT(priv, 0u);

    ASSERT_GT(mem["MemTotal"], 0u);
    int expected = static_cast<int>(hi * 100 / mem["MemTotal"]);
    EXPECT_LE(percent, expected);
    EXPECT_GE(percent, static_cast<int>(lo * 100 / mem["MemTotal"]) - 1);

    uint64_t total = mem["MemTotal"];
    uint64_t avail = mem.count("MemAvailable") ? mem["MemAvailable"] : mem["MemFree"];
    int load = static_cast<int>((total - avail) * 100 / total);
    EXPECT_NEAR(static_cast<int>(zqGetSystemMemoryLoad(true)), load, 2);
    uint64_t pageTotal = total + mem["SwapTotal"];
    int page = static_cast<int>((pageTotal - avail - mem["SwapFree"]) * 100 / pageTotal);
    EXPECT_NEAR(static_cast<int>(zqGetSystemMemoryLoad(false)), (load + page) / 2, 2);
}

TEST(ZQSysInfo, CpuUsageOfABusyThreadReadsAboutOneProcessor)
{
    g_spin = true;
    ASSERT_NE(zqCreateThread(0, spin, nullptr, 0), 0u);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!g_spinning && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(g_spinning);

    zqGetProcessCpuUsage();
    double cpu0 = processCpuSeconds();
    double wall0 = wallSeconds();
    // The measuring interval itself: one second of the spinning thread.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int usage = zqGetProcessCpuUsage();
    double kernelPercent = (processCpuSeconds() - cpu0) / (wallSeconds() - wall0) * 100;
    g_spin = false;
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_spinning && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();

    // The figure must agree with the kernel's own accounting of the same
    // interval; and it is about one processor whenever the machine let the
    // thread run.
    EXPECT_NEAR(usage, kernelPercent, 10);
    if (kernelPercent >= 90) {
        EXPECT_GE(usage, 80);
    }
    EXPECT_LE(usage, 100 * static_cast<int>(zqGetProcessorCount()) + 10);
}

TEST(ZQSysInfo, CpuUsageWithinTheSameMillisecondIsZero)
{
    zqGetProcessCpuUsage();
    EXPECT_EQ(zqGetProcessCpuUsage(), 0);
}

TEST(ZQSysInfo, OsNameAndVersion)
{
    EXPECT_EQ(u8(zqGetOSName()), "WIN");
    utsname u;
    ASSERT_EQ(uname(&u), 0);
    std::string version = u8(zqGetOSVersion());
    unsigned a = 0, b = 0, c = 0;
    ASSERT_EQ(std::sscanf(version.c_str(), "%u.%u.%u", &a, &b, &c), 3);
    unsigned ra = 0, rb = 0;
    ASSERT_GE(std::sscanf(u.release, "%u.%u", &ra, &rb), 2);
    EXPECT_EQ(a, ra);
    EXPECT_EQ(b, rb);
}

TEST(ZQSysInfo, DebugPrivilegeIsHeldOnlyByRoot)
{
    ZQString text;
    EXPECT_EQ(zqEnableDebugPrivilege(text), geteuid() == 0);
    if (geteuid() != 0)
        GTEST_SKIP() << "the unprivileged case needs root to drop to";
    EXPECT_TRUE(text.isEmpty());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setuid(65534) != 0)
            _exit(2);
        ZQString t;
        bool held = zqEnableDebugPrivilege(t);
        bool ok = !held && u8(t) == "OpenProcessToken->(1) LookupPrivilegeValue->(1) AdjustTokenPriviliges->(0) GetLastError->(1)\n";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
