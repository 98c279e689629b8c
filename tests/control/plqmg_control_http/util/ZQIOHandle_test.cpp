// Handles and the pool without sockets: identifiers, stripes, stale ids,
// the claim among threads, and the sweep's timing with the engine's canGC.
#include "control/plqmg_control_http/util/ZQIOHandle.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQConnection.h"
#include "PLQMGUtils/ZQIORequest.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

namespace {

// An engine that is never started: it records the sweep's close requests.
class RecordingEngine : public ZQAsyncIO {
public:
    ZQObjectPtr createChannel(int32_t, ZQObjectPtr*, bool, int) override { return ZQObjectPtr(); }
    bool onConnect(const ZQObjectPtr&) override { return true; }
    void disconnect(const ZQObjectPtr&) override {}
    bool queueRead(const ZQObjectPtr&) override { return true; }
    bool queueWrite(const ZQObjectPtr&) override { return true; }
    ZQObjectPtr createTransport(const ZQString&, const ZQObjectPtr&) override { return ZQObjectPtr(); }
    // Counts the questions, so a test can tell a sweep that asked and was refused from one that
    // did not ask.
    bool canGC(const ZQObjectPtr&) override
    {
        ++asked;
        return collectable;
    }
    bool importConnection(ZQBuffer&, int) override { return false; }
    // Only notes the request. The handle stays in the pool until the test removes it.
    bool close(int32_t id, bool graceful) override
    {
        closed.push_back(id);
        lastGraceful = graceful;
        return true;
    }
    bool collectable = true;
    int asked = 0;
    // Starts as true, so that finding false later proves a close was asked for without grace.
    bool lastGraceful = true;
    std::vector<int32_t> closed;
};

ZQIOHandlePtr newHandle(RecordingEngine& engine)
{
    return ZQIOHandle::create(new ZQConnection(AF_INET), &engine);
}

TEST(ZQConnectionPoolTest, TableIdentifiersStartAt80020000AndFreedSlotsGoToTheTail)
{
    // Declared before the pool and the handles, which are given its address, so it is destroyed
    // after them.
    RecordingEngine engine;
    ZQConnectionPool pool(&engine, 3, 4);
    ZQIOHandlePtr a = newHandle(engine);
    int32_t first = pool.add(a);
    // The low 16 bits are the table slot, here 0, and the upper half is the generation with the
    // sign bit set, so table identifiers are negative as int32_t.
    EXPECT_EQ(int32_t(0x80020000u), first);
    EXPECT_EQ(first, a->getId());
    int32_t second = pool.add(newHandle(engine));
    // Slot 1, with a generation one above that of the handle added before.
    EXPECT_EQ(int32_t(0x80030001u), second);
    EXPECT_TRUE(pool.remove(first));
    // Slot 2 is still free and comes before the freed slot 0.
    EXPECT_EQ(2, pool.add(newHandle(engine)) & 0xFFFF);
    int32_t reused = pool.add(newHandle(engine));
    EXPECT_EQ(0, reused & 0xFFFF);
    // Same slot, new generation: this is what keeps an old identifier from reaching the slot's new
    // handle.
    EXPECT_NE(first, reused);
    // The stale identifier of slot 0 fails the generation test.
    EXPECT_FALSE(pool.find(first));
    EXPECT_FALSE(pool.remove(first));
    EXPECT_TRUE(pool.find(reused));
    // The table is full: the next handle goes to a stripe.
    int32_t striped = pool.add(newHandle(engine));
    // Stripe identifiers are positive, so the sign tells the two kinds apart.
    EXPECT_GT(striped, 0);
    EXPECT_TRUE(pool.find(striped));
    EXPECT_TRUE(pool.remove(striped));
    EXPECT_FALSE(pool.find(striped));
    // Looks at the stripes alone; the table still holds its three handles.
    EXPECT_TRUE(pool.stripesEmpty());
}

TEST(ZQConnectionPoolTest, StripeIdentifiersStepByTheStripeCount)
{
    RecordingEngine engine;
    // No table slots, so each handle goes to one of the four stripes.
    ZQConnectionPool pool(&engine, 0, 4);
    std::map<int, std::vector<int32_t>> byStripe;
    for (int i = 0; i < 40; ++i) {
        int32_t id = pool.add(newHandle(engine));
        ASSERT_GT(id, 0);
        byStripe[id % 4].push_back(id);
    }
    for (auto& [stripe, ids] : byStripe) {
        SCOPED_TRACE(stripe);
        // Stripe 1 counts 1, 5, 9 and so on. Stripe 0 begins at 4 because 0 is not a valid
        // identifier. The remainder by 4 therefore leads back to the stripe.
        EXPECT_EQ(stripe == 0 ? 4 : stripe, ids[0]);
        for (size_t i = 1; i < ids.size(); ++i)
            EXPECT_EQ(ids[i - 1] + 4, ids[i]);
    }
    EXPECT_FALSE(pool.stripesEmpty());
}

TEST(ZQIOHandleTest, OnlyOneThreadClaimsTheClose)
{
    RecordingEngine engine;
    // Repeated with fresh handles, since a single round might not make the threads overlap.
    for (int round = 0; round < 50; ++round) {
        ZQIOHandlePtr h = newHandle(engine);
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Half the threads pass true and half false: the claim must go to one caller
                // whichever value it passes.
                if (h->closeAndClaim(t % 2 == 0))
                    winners.fetch_add(1);
            });
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(1, winners.load());
        EXPECT_EQ(ZQIOHandle::CLAIMED, h->getState());
        // A call after the race loses as well, so work tied to the claim is done once.
        EXPECT_FALSE(h->closeAndClaim(true));
        // The records' references on the handle go with removal.
        EXPECT_TRUE(h->canRelease());
    }
}

TEST(ZQIOHandleTest, FailedPostClosesAndPostedRecordsKeepTheirReference)
{
    RecordingEngine engine;
    ZQIOHandlePtr h = newHandle(engine);
    // No socket: the post fails, which clears the busy byte and closes.
    ZQMemoryPtr block(64, nullptr);
    ZQBuffer b;
    b.set(block, 0, 0);
    EXPECT_FALSE(h->readAsync(b));
    // CLOSED and not CLAIMED: the failed post closed the handle, but no caller has won
    // closeAndClaim.
    EXPECT_EQ(ZQIOHandle::CLOSED, h->getState());
    // What the engine's removal does.
    EXPECT_TRUE(h->canRelease());

    ZQIOHandlePtr g = newHandle(engine);
    // A record with an operation in flight keeps its reference.
    g->getConnection()->getReadRequest()->readPosted = 1;
    EXPECT_FALSE(g->canRelease());
    // The flag is set by hand in place of a real read. Once it is cleared, the release that was
    // refused above succeeds.
    g->getConnection()->getReadRequest()->readPosted = 0;
    EXPECT_TRUE(g->canRelease());
}

TEST(ZQConnectionPoolTest, SweepTimingFollowsStrictnessAndCanGC)
{
    struct Case {
        int64_t idle;
        bool strict;
        bool collectable;
        bool closed;
    };
    // The sweep limit is 30 s. A strict sweep closes at 100 s idle but not at exactly 30. A
    // lenient one leaves 100 s alone and closes at 151. Where canGC says no, the handle stays open
    // even when the time is up.
    const Case cases[] = {
        {100, true, true, true},   {100, false, true, false}, {151, false, true, true},
        {151, false, false, false}, {30, true, true, false},  {100, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.idle << " strict " << c.strict << " gc " << c.collectable);
        RecordingEngine engine;
        engine.collectable = c.collectable;
        ZQConnectionPool pool(&engine, 10, 2);
        ZQIOHandlePtr h = newHandle(engine);
        int32_t id = pool.add(h);
        int64_t now = int64_t(ZQTime::getCurrentTime());
        h->setLastRead(now - c.idle);
        // The write is 5 s older than the read. In the case of 30 s idle the handle must survive
        // although its last write was 35 s ago, so the more recent of the two counts.
        h->setLastWrite(now - c.idle - 5);
        // The result counts the handles looked at, not those closed: it is 1 in the cases that
        // close nothing too.
        EXPECT_EQ(1, pool.sweep(30, c.strict));
        EXPECT_EQ(c.closed ? std::vector<int32_t>{id} : std::vector<int32_t>{}, engine.closed);
        if (c.closed) {
            EXPECT_FALSE(engine.lastGraceful);
        }
        pool.remove(id);
    }
    // The drain of term: every handle, no question asked.
    RecordingEngine engine;
    engine.collectable = false;
    // One slot for two handles sends the second to a stripe, so the drain has to cover both
    // places.
    ZQConnectionPool pool(&engine, 1, 2);
    pool.add(newHandle(engine));
    pool.add(newHandle(engine));
    EXPECT_EQ(2, pool.sweep(-1, true));
    EXPECT_EQ(2u, engine.closed.size());
    EXPECT_EQ(0, engine.asked);
}

} // namespace
