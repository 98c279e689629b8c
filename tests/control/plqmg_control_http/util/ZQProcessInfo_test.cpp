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

}  // namespace
