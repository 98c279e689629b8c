#include "platform/zqMallocArenas.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

// Many threads allocating at once, as a gateway's leg threads do: past the
// cap they share arenas instead of each making one (glibc's own limit is
// eight per processor, so 32 threads would make more than four anywhere).
TEST(zqMallocArenasTest, ThreadsShareTheCappedArenas)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's arenas";
#endif
    ASSERT_TRUE(zqLimitMallocArenas());
    const int threads = 32;
    std::atomic<int> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&] {
            void* volatile block = std::malloc(4096);
            ++holding;
            while (!release.load())
                std::this_thread::yield();
            std::free(block);
        });
    }
    while (holding.load() < threads)
        std::this_thread::yield();
    const int arenas = zqMallocArenaCount();
    release.store(true);
    for (std::thread& t : pool)
        t.join();
    ASSERT_GT(arenas, 0) << "malloc_info reports the arenas";
    EXPECT_LE(arenas, kZqMallocArenaLimit);
}
