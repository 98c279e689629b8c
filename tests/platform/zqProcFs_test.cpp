/*
 * Holds the process and system figures against something independent: ps for the threads, four
 * descriptors opened here for the handles, and CPU work done here for the system times.
 */
#include "platform/zqProcFs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/ProcFsTestSupport.h"

using kvrtest::psThreads;

TEST(zqProcFsTest, ThreadCountAgreesWithPs)
{
    int ps = psThreads();
    if (ps < 0)
        GTEST_SKIP() << "ps is not available";
    EXPECT_EQ(zqProcessThreadCount(), ps);
}

TEST(zqProcFsTest, HandleCountFollowsOpenDescriptors)
{
    // Only the difference is compared, as the number of descriptors open at the start depends on
    // who runs the test.
    int before = zqProcessHandleCount();
    ASSERT_GT(before, 0);
    int fds[4];
    for (int& fd : fds) {
        fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    EXPECT_EQ(zqProcessHandleCount(), before + 4);
    for (int fd : fds)
        ::close(fd);
    EXPECT_EQ(zqProcessHandleCount(), before);
}

TEST(zqProcFsTest, SystemTimesGrowAndKernelIncludesIdle)
{
    uint64_t idle1 = 0, kernel1 = 0, user1 = 0;
    ASSERT_TRUE(zqReadSystemTimes(&idle1, &kernel1, &user1));
    EXPECT_GE(kernel1, idle1);
    // Burn a little CPU so that the counters move.
    volatile unsigned long sink = 0;
    uint64_t idle2 = idle1, kernel2 = kernel1, user2 = user1;
    // The counters move in coarse ticks, so one burst may not show. The loop stops at the first
    // change and gives up after 1000 rounds, when the check below fails.
    for (int round = 0; round < 1000 && kernel2 + user2 == kernel1 + user1; ++round) {
        for (int i = 0; i < 1000000; ++i)
            sink = sink + static_cast<unsigned long>(i);
        ASSERT_TRUE(zqReadSystemTimes(&idle2, &kernel2, &user2));
    }
    EXPECT_GT(kernel2 + user2, kernel1 + user1);
    EXPECT_GE(idle2, idle1);
}
