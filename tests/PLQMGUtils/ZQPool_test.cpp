// Object pools: thread caches, refill batches, hand-backs, oversize
// elements, retuning and the clean-up of a thread's cache at its end.
#include "PLQMGUtils/ZQPool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQGatherBuffer.h"
#include "PLQMGUtils/ZQMessage.h"

namespace {

using MemoryPool = ZQPool<ZQMemory>;
const uint64_t kHuge = 0xFFFFFFFFu;

} // namespace

TEST(ZQPoolTest, PooledBlockComesBackWithItsReuseCountRaised)
{
    MemoryPool pool(0, 4096, 64, kHuge, 256, 1000);
    ZQMemory* first = nullptr;
    {
        ZQMemoryPtr m(64, &pool);
        first = m.Ptr();
        EXPECT_EQ(m->_get(), 2);
        m->setFill(10);
        m->setAborted(1);
    }
    EXPECT_EQ(first->getReuseCount(), 1u);
    // A later request finds it on this thread's list, words cleared; a
    // larger request grows it.
    bool found = false;
    std::vector<ZQMemoryPtr> held;
    for (int i = 0; i < 40 && !found; ++i) {
        held.emplace_back(128, &pool);
        if (held.back().Ptr() == first) {
            found = true;
            EXPECT_EQ(first->getFill(), 0u);
            EXPECT_EQ(first->getAborted(), 0u);
            EXPECT_GE(first->getCapacity(), 128u);
        }
    }
    EXPECT_TRUE(found);
}

TEST(ZQPoolTest, AverageIsTheSizeLimitUntilElementsMoveToCaches)
{
    MemoryPool pool(0, 1000, 50, 20000, 512, 1000);
    EXPECT_EQ(pool.averageSize(), 1000u);
    // min(block limit 50, 20000 / 1000) shared elements for one cache.
    EXPECT_EQ(pool.maxPerCache(), 20);
    EXPECT_EQ(pool.initialBatch(), 10);
}

TEST(ZQPoolTest, RefillBatchIsTwiceTheOutstandingBoundedByTheCacheShare)
{
    MemoryPool pool(0, 4096, 8, kHuge, 1024, 1000000);
    std::vector<ZQMemoryPtr> held;
    int refills = 0;
    for (int i = 0; i < 40; ++i) {
        bool empty = pool.threadCacheLength() == 0;
        int64_t outstanding = pool.threadOutstanding();
        held.emplace_back(32, &pool);
        if (empty) {
            SCOPED_TRACE(i);
            int64_t wanted = outstanding > 0 ? 2 * outstanding : pool.initialBatch();
            EXPECT_EQ(pool.lastBatch(), std::min<int64_t>(pool.maxPerCache(), wanted));
            ++refills;
        }
    }
    EXPECT_GT(refills, 3);

    // Initial batch 10 (103/1024 of 100): after ten allocations the list is
    // empty with 10 outstanding, and the next asks min(100, 20).
    MemoryPool wide(1, 4096, 100, kHuge, 103, 1000000);
    ASSERT_EQ(wide.initialBatch(), 10);
    std::vector<ZQMemoryPtr> more;
    for (int i = 0; i < 10; ++i)
        more.emplace_back(32, &wide);
    ASSERT_EQ(wide.threadCacheLength(), 0u);
    ASSERT_EQ(wide.threadOutstanding(), 10);
    more.emplace_back(32, &wide);
    EXPECT_EQ(wide.lastBatch(), 20);
    EXPECT_EQ(wide.threadCacheLength(), 19u);
}

TEST(ZQPoolTest, ReleaseOverTheCacheMaximumReturnsTheWholeList)
{
    MemoryPool pool(0, 4096, 8, kHuge, 1024, 1000000);
    std::vector<ZQMemoryPtr> held;
    for (int i = 0; i < 12; ++i)
        held.emplace_back(32, &pool);
    bool sawHandBack = false;
    while (!held.empty()) {
        uint32_t before = pool.threadCacheLength();
        uint32_t sharedBefore = pool.sharedCount();
        held.pop_back();
        uint32_t after = pool.threadCacheLength();
        if (after < before) {
            sawHandBack = true;
            EXPECT_EQ(before, 8u);
            EXPECT_EQ(after, 0u);
            EXPECT_EQ(pool.sharedCount(), sharedBefore + 9);
        }
    }
    EXPECT_TRUE(sawHandBack);
}

TEST(ZQPoolTest, ElementOversizeByAccountedSizeIsDeletedOnReturn)
{
    // 80 bytes are within the limit of 100, 80 + 36 are not.
    MemoryPool pool(0, 100, 64, kHuge, 512, 1000000);
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            ZQMemoryPtr m(80, &pool);
            uint32_t listed = pool.threadCacheLength();
            m = ZQMemoryPtr();
            EXPECT_EQ(pool.threadCacheLength(), listed);
        }
        ZQMemoryPtr big(500, &pool);
    });
    worker.join();
    ZQPoolStats totals = pool.cacheTotals();
    EXPECT_EQ(totals.value(ZQPoolStats::OVERSIZE_RELEASE), 4);
    EXPECT_EQ(totals.value(ZQPoolStats::OVERSIZE_ALLOC), 1);
    EXPECT_EQ(totals.value(ZQPoolStats::OVERSIZE_RELEASE_BYTES), 3 * 116 + 536);
    EXPECT_GE(totals.value(ZQPoolStats::DELETED), 4);
}

TEST(ZQPoolTest, ThreadCacheIsGivenBackAtThreadEnd)
{
    MemoryPool pool(0, 4096, 64, kHuge, 512, 1000000);
    uint32_t listed = 0;
    std::thread worker([&] {
        {
            std::vector<ZQMemoryPtr> held;
            for (int i = 0; i < 5; ++i)
                held.emplace_back(32, &pool);
        }
        listed = pool.threadCacheLength();
        EXPECT_EQ(pool.cacheCount(), 1u);
    });
    worker.join();
    EXPECT_GT(listed, 0u);
    EXPECT_EQ(pool.cacheCount(), 0u);
    EXPECT_EQ(pool.sharedCount(), listed);
    ZQPoolStats record = pool.poolRecord();
    EXPECT_EQ(record.value(ZQPoolStats::FROM_CACHES), listed);
    EXPECT_EQ(record.value(ZQPoolStats::HELD), listed);
    // The next thread refills from the shared list.
    std::thread second([&] { ZQMemoryPtr m(32, &pool); });
    second.join();
    EXPECT_GT(pool.poolRecord().value(ZQPoolStats::TO_CACHES), 0);
}

TEST(ZQPoolTest, SegmentTablesAndMessagesPoolLikeBlocks)
{
    ZQPool<ZQSegments> tables(0, 1u << 20, 16, kHuge, 512, 1000);
    ZQSegments* t = nullptr;
    {
        ZQSegmentsPtr s(100, &tables);
        t = s.Ptr();
    }
    EXPECT_EQ(t->getReuseCount(), 1u);
    {
        ZQSegmentsPtr s(200, &tables);
        if (s.Ptr() == t) {
            EXPECT_EQ(s->getCapacity(), 200u);
        }
    }

    ZQPool<ZQMessage> messages(1, 1u << 20, 16, kHuge, 512, 1000);
    ZQMessage* m = messages.allocate(256);
    {
        ZQMessagePtr p(m);
        ASSERT_TRUE(p->append("abcd", 4));
    }
    EXPECT_EQ(m->getReuseCount(), 1u);
    EXPECT_EQ(m->accountedSize(), 260u + 104u);
}
