#include "control/plqmg_control_http/util/ZQProcessInfo.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQSysInfo.h"
#include "platform/zqProcStat.h"
#include "tests/platform/ProcFsTestSupport.h"

namespace {

uint64_t vmSize()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmSize:", 0) == 0)
            return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

TEST(ZQProcessInfoTest, AvailableVirtualMemoryAgreesWithProc)
{
    rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &rl));
    const uint64_t limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (uint64_t(1) << 47)
                               ? uint64_t(1) << 47
                               : uint64_t(rl.rlim_cur);
    const uint64_t before = vmSize();
    const unsigned avail = zqGetAvailableVirtualMemory();
    const uint64_t after = vmSize();
    ASSERT_GT(before, 0u);
    const uint64_t hi = limit > before ? limit - before : 0;
    const uint64_t lo = limit > after ? limit - after : 0;
    // Saturated at the 32-bit maximum, never wrapped.
    EXPECT_LE(uint64_t(avail), hi > UINT_MAX ? uint64_t(UINT_MAX) : hi + (1 << 20));
    EXPECT_GE(uint64_t(avail) + (1 << 20), lo > UINT_MAX ? uint64_t(UINT_MAX) : lo);
}

TEST(ZQProcessInfoTest, LogicalProcessorsFromCpuid)
{
    const struct {
        uint32_t ebx, edx;
        unsigned expected;
    } cases[] = {
        {0x00020000, 0, 1},          {0x00FF0000, 0x0FFFFFFF, 1}, {0x00020000, 1u << 28, 2},
        {0xFF100000, 1u << 28, 16}, {0x00000000, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, zqLogicalProcessorsFromCpuid(c.ebx, c.edx)) << std::hex << c.ebx << " " << c.edx;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    ASSERT_NE(0, __get_cpuid(1, &eax, &ebx, &ecx, &edx));
    EXPECT_EQ(zqLogicalProcessorsFromCpuid(ebx, edx), zqGetLogicalProcessorsPerPackage());
#endif
}

TEST(ZQProcessInfoTest, PlatformAndTimerResolution)
{
    EXPECT_STREQ("WIN", zqGetPlatformName().toMultiByte().c_str());
    TimeResolution res;
    const plq::util::TimeSpan ms = plq::util::TimeSpan::millis();
    testing::internal::CaptureStdout();
    EXPECT_EQ(10000, res.set(ms).asHectonanos());
    EXPECT_GT(res.reset().asHectonanos(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("TimeResolutionImpl::set("));
    EXPECT_NE(std::string::npos, out.find("  returning "));
    EXPECT_NE(std::string::npos, out.find("TimeResolutionImpl::reset()\n"));
    EXPECT_LE(res.getMinimum().asHectonanos(), res.getMaximum().asHectonanos());
    EXPECT_GT(res.getCurrent().asHectonanos(), 0);
}

TEST(ZQProcessInfoTest, SystemMemoryLoadFromMeminfoFixtures)
{
    // 8 GiB, 2 GiB available: 75 % used.
    const struct {
        const char* what;
        unsigned long swapKb, swapFreeKb;
        unsigned physical, mean;
    } cases[] = {
        // No swap: the page total is the physical memory, the page share the same 75 %.
        {"no swap", 0, 0, 75, 75},
        // 8 GiB swap, all free: 6 of 16 GiB committed, 37 %; (75 + 37) / 2.
        {"free swap", 8388608, 8388608, 75, 56},
        // Free swap above the total (a racing reader) counts as the total.
        {"swap free above total", 1024, 4096, 75, 74},
    };
    for (const auto& c : cases) {
        const std::string path = kvrtest::writeMeminfoFixture(8388608, 2097152, c.swapKb, c.swapFreeKb);
        ASSERT_FALSE(path.empty());
        ZQSystemMemory m{};
        ASSERT_TRUE(zqReadSystemMemoryFrom(path.c_str(), &m)) << c.what;
        EXPECT_EQ(c.physical, zqSystemMemoryLoadOf(m, true)) << c.what;
        EXPECT_EQ(c.mean, zqSystemMemoryLoadOf(m, false)) << c.what;
        kvrtest::removeMeminfoFixture(path);
    }
    // A page total of 0 gives a page share of 0, not a division by 0; a
    // physical total of 0 gives 0.
    ZQSystemMemory noPage{1000, 500, 0, 0};
    EXPECT_EQ(25u, zqSystemMemoryLoadOf(noPage, false));
    ZQSystemMemory nothing{0, 0, 0, 0};
    EXPECT_EQ(0u, zqSystemMemoryLoadOf(nothing, false));
    // The live figures come from /proc/meminfo the same way.
    ZQSystemMemory live{};
    ASSERT_TRUE(zqReadSystemMemory(&live));
    EXPECT_LE(zqSystemMemoryLoadOf(live, true), 100u);
}

TEST(ZQProcessInfoTest, CpuUsageSampleIsSharedFor999Milliseconds)
{
    plq::CpuUsageSample s;
    // The first sample measures from zero: 2 s of processor time over 10 s.
    EXPECT_EQ(20u, plq::zqCpuUsageStep(s, 10000, 20000000));
    // Within 999 ms every caller gets the same figure, whatever was used.
    EXPECT_EQ(20u, plq::zqCpuUsageStep(s, 10500, 90000000));
    EXPECT_EQ(20u, plq::zqCpuUsageStep(s, 10998, 90000000));
    // 1000 ms after the sample with 250 ms used: 25.
    EXPECT_EQ(25u, plq::zqCpuUsageStep(s, 11000, 22500000));
    // Four processors busy for 1 s: above 100.
    EXPECT_EQ(400u, plq::zqCpuUsageStep(s, 12000, 62500000));
    // The 32-bit millisecond clock wraps: the interval is the forward distance.
    s = plq::CpuUsageSample{0xFFFFFE0Cu, 0, 0};  // 500 ms before the wrap
    EXPECT_EQ(50u, plq::zqCpuUsageStep(s, 500, 5000000));
    // A processor time that goes backwards counts as none.
    EXPECT_EQ(0u, plq::zqCpuUsageStep(s, 1500, 1000));

    // The process-wide function: two calls close together share one sample
    // (the foundation's own function would measure the short gap instead).
    const unsigned first = plq::zqGetProcessCpuUsage();
    EXPECT_EQ(first, plq::zqGetProcessCpuUsage());
}

}  // namespace
