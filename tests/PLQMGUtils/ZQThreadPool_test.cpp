#include "PLQMGUtils/ZQThreadPool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThread.h"

namespace {

using namespace std::chrono_literals;

// What the items of one test did: which ran, on which thread, and which
// were deleted. Items block on a gate of their own until the test opens it.
struct Board {
    std::mutex mutex;
    std::condition_variable cond;
    int started = 0;
    int running = 0;
    int ran = 0;
    int deleted = 0;
    std::vector<bool> open;

    explicit Board(int items) : open(static_cast<size_t>(items), false) {}

    void release(int item)
    {
        std::lock_guard<std::mutex> lock(mutex);
        open[static_cast<size_t>(item)] = true;
        cond.notify_all();
    }
    void releaseAll()
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < open.size(); ++i)
            open[i] = true;
        cond.notify_all();
    }
    template <class Pred>
    bool waitFor(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 10s, [&] { return pred(*this); });
    }
};

class GatedItem : public ZQThreadPoolHandler {
public:
    GatedItem(Board& board, int index) : m_board(board), m_index(index) {}
    ~GatedItem() override
    {
        std::lock_guard<std::mutex> lock(m_board.mutex);
        ++m_board.deleted;
        m_board.cond.notify_all();
    }
    void run() override
    {
        std::unique_lock<std::mutex> lock(m_board.mutex);
        ++m_board.started;
        ++m_board.running;
        m_board.cond.notify_all();
        m_board.cond.wait(lock, [&] { return m_board.open[static_cast<size_t>(m_index)]; });
        --m_board.running;
        ++m_board.ran;
        m_board.cond.notify_all();
    }

private:
    Board& m_board;
    int m_index;
};

// Polls a pool getter until it holds or the deadline passes.
template <class Pred>
bool eventually(Pred pred)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class InlineItem : public ZQThreadPoolHandler {
public:
    InlineItem(std::thread::id& ranOn, bool& deleted) : m_ranOn(ranOn), m_deleted(deleted) {}
    ~InlineItem() override { m_deleted = true; }
    void run() override { m_ranOn = std::this_thread::get_id(); }

private:
    std::thread::id& m_ranOn;
    bool& m_deleted;
};

TEST(ZQThreadPoolTest, PoolWithoutThreadsRunsItemOnCallerAndDeletesIt)
{
    for (int maxThreads : {0, -1}) {
        SCOPED_TRACE(maxThreads);
        ZQThreadPool pool(0, maxThreads, -1, 0, false, false);
        EXPECT_EQ(pool.getCurrentThreadPoolSize(), 0);
        std::thread::id ranOn;
        bool deleted = false;
        EXPECT_TRUE(pool.addWork(new InlineItem(ranOn, deleted)));
        EXPECT_EQ(ranOn, std::this_thread::get_id());
        EXPECT_TRUE(deleted);
        EXPECT_TRUE(pool.destroy(false, 0));
    }
}

TEST(ZQThreadPoolTest, ConstructorAdjustsMaximumAndDefaultsIdleTime)
{
    struct Case {
        int staticThreads, maxThreads, expectedMax;
    };
    for (const Case& c : {Case{3, 1, 3}, Case{2, 0, 2}, Case{1, 1, 1}, Case{0, 4, 4}}) {
        SCOPED_TRACE(c.staticThreads * 10 + c.maxThreads);
        ZQThreadPool pool(c.staticThreads, c.maxThreads, -1, 0, true, true);
        EXPECT_EQ(pool.getMaxThreads(), c.expectedMax);
        EXPECT_EQ(pool.getCurrentThreadPoolSize(), c.staticThreads);
        EXPECT_EQ(pool.getMaxQueueSize(), -1);
        EXPECT_TRUE(pool.getFiberize());
        EXPECT_TRUE(pool.destroy(false, 5000));
    }
}

TEST(ZQThreadPoolTest, GrowsToMaximumUnderLoadAndShrinksToStaticAfterIdleTime)
{
    Board board(5);
    ZQThreadPool pool(2, 4, -1, 100, false, false);
    ASSERT_EQ(pool.getCurrentThreadPoolSize(), 2);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pool.addWork(new GatedItem(board, i)));
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.running == 2; }));
    for (int i = 2; i < 5; ++i)
        ASSERT_TRUE(pool.addWork(new GatedItem(board, i)));
    // Both threads busy, three items wait: nothing grows until an item is
    // taken. Finishing item 0 lets its thread take item 2 with work still
    // queued behind it, so a dynamic thread joins, takes item 3, and one more
    // joins for item 4.
    board.release(0);
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.running == 4; }));
    EXPECT_EQ(pool.getCurrentThreadPoolSize(), 4);
    EXPECT_EQ(pool.getNumWorking(), 4);

    board.releaseAll();
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.deleted == 5; }));
    EXPECT_TRUE(eventually([&] { return pool.getCurrentThreadPoolSize() == 2; }));
    EXPECT_TRUE(pool.destroy(true, 5000));
    EXPECT_EQ(pool.getCurrentThreadPoolSize(), 0);
}

TEST(ZQThreadPoolTest, DestroyWaitingForQueueRunsEveryQueuedItem)
{
    Board board(4);
    ZQThreadPool pool(1, 1, -1, 0, false, false);
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(pool.addWork(new GatedItem(board, i)));
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started == 1; }));
    std::thread opener([&] { board.releaseAll(); });
    EXPECT_TRUE(pool.destroy(true, 5000));
    opener.join();
    EXPECT_EQ(board.ran, 4);
    EXPECT_EQ(board.deleted, 4);
    EXPECT_TRUE(pool.isShutdown());
}

TEST(ZQThreadPoolTest, DestroyWithoutWaitingDeletesQueuedItemsUnrunAndTimesOutOnBusyWorker)
{
    Board board(3);
    auto pool = std::make_unique<ZQThreadPool>(1, 1, -1, 0, false, false);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pool->addWork(new GatedItem(board, i)));
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started == 1; }));
    // The worker stays inside item 0: destroy gives up after one second.
    EXPECT_FALSE(pool->destroy(false, 1));
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        EXPECT_EQ(board.deleted, 2);
        EXPECT_EQ(board.ran, 0);
    }
    // Deleting the pool now waits for the worker to leave instead of
    // pulling the pool out from under it.
    std::thread opener([&] {
        board.waitFor([](Board& b) { return b.deleted == 2; });
        board.releaseAll();
    });
    pool.reset();
    opener.join();
    EXPECT_EQ(board.ran, 1);
    EXPECT_EQ(board.deleted, 3);
}

TEST(ZQThreadPoolTest, WorkAndSecondDestroyAreRefusedAfterDestroy)
{
    ZQThreadPool pool(2, 2, -1, 0, false, false);
    EXPECT_TRUE(pool.destroy(false, 5000));
    Board board(1);
    auto* item = new GatedItem(board, 0);
    EXPECT_FALSE(pool.addWork(item));
    EXPECT_EQ(board.deleted, 0);
    delete item;
    EXPECT_FALSE(pool.destroy(true, 1000));
}

class AssertSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short level) override
    {
        if (level == 3 && std::string(ZQString(text).toMultiByte().c_str()).find("PLQMGUtils/ZQThreadPool") !=
                              std::string::npos)
            ++hits;
    }
    std::atomic<int> hits{0};
};

TEST(ZQThreadPoolTest, DeletingPoolThatWasNotDestroyedReportsAssertionAndDrainsQueue)
{
    auto* sink = new AssertSink;
    DiagnosticLoggerSinkPtr sinkPtr(sink);
    const int index = DiagnosticLogger::Instance()->registerSystemSink(sinkPtr);
    Board board(3);
    board.releaseAll();
    {
        ZQThreadPool pool(1, 1, -1, 0, false, false);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(pool.addWork(new GatedItem(board, i)));
    }
    DiagnosticLogger::Instance()->unregisterSystemSink(index);
    EXPECT_EQ(sink->hits.load(), 1);
    EXPECT_EQ(board.ran, 3);
    EXPECT_EQ(board.deleted, 3);
}

TEST(ZQThreadPoolTest, FullQueueRefusesItemWhenPoolDoesNotBlock)
{
    Board board(4);
    ZQThreadPool pool(1, 1, 2, 0, false, false);
    EXPECT_EQ(pool.getMaxQueueSize(), 2);
    ASSERT_TRUE(pool.addWork(new GatedItem(board, 0)));
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started == 1; }));
    ASSERT_TRUE(pool.addWork(new GatedItem(board, 1)));
    ASSERT_TRUE(pool.addWork(new GatedItem(board, 2)));
    auto* refused = new GatedItem(board, 3);
    EXPECT_FALSE(pool.addWork(refused));
    EXPECT_EQ(pool.getQueueSize(), 2);
    EXPECT_EQ(board.deleted, 0);
    // Room again once the worker has taken the next item.
    board.release(0);
    ASSERT_TRUE(eventually([&] { return pool.getQueueSize() == 1; }));
    EXPECT_TRUE(pool.addWork(refused));
    board.releaseAll();
    EXPECT_TRUE(pool.destroy(true, 5000));
    EXPECT_EQ(board.ran, 4);
    EXPECT_EQ(board.deleted, 4);
}

TEST(ZQThreadPoolTest, QueueSizeOfZeroOrBelowLeavesQueueUnbounded)
{
    for (int size : {0, -1}) {
        SCOPED_TRACE(size);
        Board board(5);
        ZQThreadPool pool(1, 1, size, 0, false, false);
        EXPECT_EQ(pool.getMaxQueueSize(), -1);
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(pool.addWork(new GatedItem(board, i)));
        board.releaseAll();
        EXPECT_TRUE(pool.destroy(true, 5000));
        EXPECT_EQ(board.ran, 5);
    }
}

TEST(ZQThreadPoolTest, FullQueueMakesCallerWaitForRoomWhenPoolBlocks)
{
    Board board(3);
    ZQThreadPool pool(1, 1, 1, 0, true, false);
    ASSERT_TRUE(pool.addWork(new GatedItem(board, 0)));
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started == 1; }));
    ASSERT_TRUE(pool.addWork(new GatedItem(board, 1)));
    std::atomic<int> result{-1};
    std::thread producer([&] { result = pool.addWork(new GatedItem(board, 2)) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return pool.getNumWaiting() == 1; }));
    EXPECT_EQ(result.load(), -1);
    board.release(0);
    producer.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(pool.getNumWaiting(), 0);
    board.releaseAll();
    EXPECT_TRUE(pool.destroy(true, 5000));
    EXPECT_EQ(board.ran, 3);
}

TEST(ZQThreadPoolTest, WaitingCallersAreRefusedWhenPoolIsDestroyed)
{
    Board board(4);
    auto pool = std::make_unique<ZQThreadPool>(1, 1, 1, 0, true, false);
    ASSERT_TRUE(pool->addWork(new GatedItem(board, 0)));
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started == 1; }));
    ASSERT_TRUE(pool->addWork(new GatedItem(board, 1)));
    std::vector<std::unique_ptr<GatedItem>> kept;
    kept.emplace_back(new GatedItem(board, 2));
    kept.emplace_back(new GatedItem(board, 3));
    std::atomic<int> refused{0};
    std::vector<std::thread> producers;
    for (auto& item : kept)
        producers.emplace_back([&, raw = item.get()] {
            if (!pool->addWork(raw))
                ++refused;
        });
    ASSERT_TRUE(eventually([&] { return pool->getNumWaiting() == 2; }));
    // The worker stays inside item 0, so destroy times out; both waiting
    // callers get their items back.
    EXPECT_FALSE(pool->destroy(false, 1));
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(refused.load(), 2);
    board.releaseAll();
    pool.reset();
    EXPECT_EQ(board.ran, 1);
    kept.clear();
    EXPECT_EQ(board.deleted, 4);
}

// Runs on a pool thread and adds one more item to its own pool.
class SelfAddingItem : public ZQThreadPoolHandler {
public:
    SelfAddingItem(ZQThreadPool& pool, Board& board, std::atomic<int>& result)
        : m_pool(pool), m_board(board), m_result(result)
    {
    }
    void run() override
    {
        {
            std::unique_lock<std::mutex> lock(m_board.mutex);
            ++m_board.started;
            m_board.cond.notify_all();
            m_board.cond.wait(lock, [&] { return m_board.open[0]; });
        }
        auto* extra = new GatedItem(m_board, 1);
        const bool queued = m_pool.addWork(extra);
        if (!queued)
            delete extra;
        m_result = queued ? 1 : 0;
    }

private:
    ZQThreadPool& m_pool;
    Board& m_board;
    std::atomic<int>& m_result;
};

TEST(ZQThreadPoolTest, PoolThreadIsRefusedInsteadOfWaitingOnItsOwnFullQueue)
{
    Board board(3);
    board.release(1);
    board.release(2);
    std::atomic<int> result{-1};
    ZQThreadPool pool(1, 1, 1, 0, true, false);
    ASSERT_TRUE(pool.addWork(new SelfAddingItem(pool, board, result)));
    ASSERT_TRUE(board.waitFor([](Board& b) { return b.started == 1; }));
    ASSERT_TRUE(pool.addWork(new GatedItem(board, 2)));
    board.release(0);
    ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(pool.destroy(true, 5000));
}

TEST(ZQThreadPoolTest, WorkersRunUnderZqCreateThread)
{
    Board board(1);
    ZQThreadPool pool(1, 1, -1, 0, false, false);
    std::set<ZQThreadPtr> threads;
    zqGetAllThreads(threads, &pool);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_TRUE(pool.destroy(false, 5000));
}

} // namespace
