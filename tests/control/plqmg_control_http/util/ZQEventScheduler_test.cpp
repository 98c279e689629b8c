/*
 * Runs the scheduler against the real clock and checks when, where and whether its entries fire.
 * Each test hands over Recorder handlers, keeps a raw pointer to them and polls with waitFor until
 * enough firings are logged, then compares the logged times with a time taken before scheduling.
 * To show that something did not fire, passMarker schedules a later one-shot entry on the same
 * queue and waits for it, so the window ends by the scheduler's own progress. A recorder's log is
 * guarded by its own lock because handlers run on other threads than the test.
 */
#include "control/plqmg_control_http/util/ZQEventScheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQThread.h"
#include "tests/WaitSupport.h"

namespace {

// Records when and on which thread each firing ran.
class Recorder : public IZQScheduleHandler {
public:
    void handle() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_times.push_back(ZQTime::getCurrentTime());
        m_threads.push_back(zqGetThreadID());
        // Appended while m_lock is held, so once count() shows this firing its label is already in
        // the shared vector. The vector has no lock of its own: recorders may share one only when
        // their handlers run on a single thread.
        if (m_order != nullptr)
            m_order->push_back(m_label);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_times.size();
    }
    // at() throws when firing i has not happened, so wait for i + 1 firings first.
    double time(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_times.at(i);
    }
    unsigned long thread(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_threads.at(i);
    }
    int m_label = 0;
    std::vector<int>* m_order = nullptr;

private:
    std::mutex m_lock;
    std::vector<double> m_times;
    std::vector<unsigned long> m_threads;
};

bool waitFor(Recorder* r, size_t n, int ms = 3000)
{
    return kvrtest::waitUntil("the firings", [&] { return r->count() >= n; }, std::chrono::milliseconds(ms));
}

// A one-shot entry `delayMs` later on `queue`, waited for: a window the
// scheduler itself closes, after every entry due before it on that queue.
bool passMarker(ZQEventScheduler& scheduler, int queue, double delayMs)
{
    Recorder* marker = new Recorder;
    IZQScheduleHandlerPtr markerPtr(marker);
    // A refused marker returns false at once instead of waiting for a firing that cannot come.
    return scheduler.schedule(false, 0, queue, delayMs, markerPtr) > 0 && waitFor(marker, 1);
}

TEST(ZQEventSchedulerTest, DelayAbsoluteAndPeriodicFireOnTime)
{
    ZQEventScheduler scheduler(4);
    ASSERT_TRUE(scheduler.start(4, 1));

    Recorder* once = new Recorder;
    IZQScheduleHandlerPtr oncePtr(once);
    const double t0 = ZQTime::getCurrentTime();
    const int32_t id = scheduler.schedule(false, 0, 2, 100.0, oncePtr);
    ASSERT_GT(id, 0);
    // An identifier carries its queue as the remainder by the queue count, here 4. The passMarker
    // calls below rely on this to find a periodic entry's queue.
    EXPECT_EQ(2, id % 4);
    ASSERT_TRUE(waitFor(once, 1));
    // One millisecond of tolerance below the 100 ms delay, 50 ms above it for a busy machine.
    EXPECT_GE(once->time(0) - t0, 0.099);
    EXPECT_LT(once->time(0) - t0, 0.150);

    Recorder* at = new Recorder;
    IZQScheduleHandlerPtr atPtr(at);
    const double t1 = ZQTime::getCurrentTime();
    ASSERT_GT(scheduler.schedule(ZQTime(t1 + 0.08), atPtr, 0, 1), 0);
    Recorder* past = new Recorder;
    IZQScheduleHandlerPtr pastPtr(past);
    plq::util::Time longAgo = plq::util::Time::unixEpoch();
    // 1000 s after the epoch is long past, so this entry is due as soon as it is queued.
    longAgo += plq::util::TimeSpan::seconds() * 1000;
    ASSERT_GT(scheduler.schedule(0, 3, longAgo, pastPtr), 0);
    ASSERT_TRUE(waitFor(at, 1));
    ASSERT_TRUE(waitFor(past, 1));
    EXPECT_GE(at->time(0) - t1, 0.079);
    EXPECT_LT(at->time(0) - t1, 0.130);
    // Waiting for the 80 ms entry first does no harm: the time was logged by the handler, not
    // taken here.
    EXPECT_LT(past->time(0) - t1, 0.050);

    Recorder* tick = new Recorder;
    IZQScheduleHandlerPtr tickPtr(tick);
    // Queue -1 leaves the choice of queue to the scheduler.
    const int32_t periodic =
        scheduler.schedule(true, 0, -1, plq::util::TimeSpan::millis() * 50, tickPtr);
    ASSERT_GT(periodic, 0);
    ASSERT_TRUE(waitFor(tick, 4));
    EXPECT_TRUE(scheduler.cancel(periodic));
    // Four firings give three gaps, each near the 50 ms period.
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_GE(tick->time(i) - tick->time(i - 1), 0.045);
        EXPECT_LT(tick->time(i) - tick->time(i - 1), 0.100);
    }
    // The first marker lets a firing already under way at the cancel finish before the count is
    // taken. The second window of 150 ms spans three periods, so an entry still alive would raise
    // the count.
    ASSERT_TRUE(passMarker(scheduler, periodic % 4, 100.0));
    const size_t after = tick->count();
    ASSERT_TRUE(passMarker(scheduler, periodic % 4, 150.0));
    EXPECT_EQ(after, tick->count());
    EXPECT_TRUE(scheduler.stop());
}

TEST(ZQEventSchedulerTest, IdsCancelAndRefusals)
{
    ZQEventScheduler scheduler(8);
    ASSERT_TRUE(scheduler.start(2, 1));
    Recorder* r = new Recorder;
    IZQScheduleHandlerPtr ptr(r);
    const int32_t id = scheduler.schedule(false, 7, 3, 200.0, ptr);
    // First entry on queue 3 of 8: 1 * 8 + 3 = 11.
    EXPECT_EQ(11, id);
    // Queue 11 wraps to 11 % 8 = 3, and the second entry there gets 2 * 8 + 3 = 19.
    EXPECT_EQ(19, scheduler.schedule(false, 7, 11, 5000.0, ptr));
    EXPECT_TRUE(scheduler.cancel(11));
    EXPECT_FALSE(scheduler.cancel(11));
    EXPECT_FALSE(scheduler.cancel(0));
    EXPECT_FALSE(scheduler.cancel(-5));
    // 803 maps to queue 3 but to an entry number that was not given out.
    EXPECT_FALSE(scheduler.cancel(8 * 100 + 3));

    // Refused: a periodic entry without a positive delay, invalid cron texts,
    // null handlers.
    EXPECT_EQ(-1, scheduler.schedule(true, 0, 0, 0.0, ptr));
    EXPECT_EQ(-1, scheduler.schedule(true, 0, 0, -5.0, ptr));
    EXPECT_EQ(-1, scheduler.schedule(ZQString(u"not a cron"), 0, 0, ptr));
    EXPECT_EQ(-1, scheduler.schedule(ZQString(u"* * * * *"), 0, 0, IZQScheduleHandlerPtr()));
    EXPECT_EQ(-1, scheduler.schedule(false, 0, 0, 10.0, IZQScheduleHandlerPtr()));
    // The refusals took no id: the next entry on queue 0 is queue id 1. The
    // cron entry has a handler of its own: a minute may begin before the end.
    IZQScheduleHandlerPtr cronHandler(new Recorder);
    const int32_t cron = scheduler.schedule(ZQString(u"* * * * *"), 0, 0, cronHandler);
    EXPECT_EQ(8, cron);

    // The queue's own cancel by tag reaches the 5 s entry on queue 3.
    EXPECT_TRUE(scheduler.getQueue(3).cancelByTag(7));
    EXPECT_FALSE(scheduler.cancel(19));
    // The marker is due after the 200 ms of the cancelled entry 11, so a count of zero shows that
    // the cancel held.
    ASSERT_TRUE(passMarker(scheduler, 3, 250.0));
    EXPECT_EQ(0u, r->count());
    EXPECT_TRUE(scheduler.stop());
    // After stop nothing is accepted, and even the cron entry 8, not cancelled before, can no
    // longer be cancelled.
    EXPECT_EQ(-1, scheduler.schedule(false, 0, 0, 10.0, ptr));
    EXPECT_FALSE(scheduler.cancel(8));
}

TEST(ZQEventSchedulerTest, SameDueTimeFiresInOrderOnQueueThreadWithoutPool)
{
    ZQEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(0, 0));
    std::vector<int> order;
    std::vector<IZQScheduleHandlerPtr> keep;
    // One due time for all five, far enough ahead to queue them before the first is due.
    const ZQTime due(ZQTime::getCurrentTime() + 0.05);
    Recorder* last = nullptr;
    for (int i = 0; i < 5; ++i) {
        last = new Recorder;
        last->m_label = i;
        last->m_order = &order;
        keep.emplace_back(last);
        ASSERT_GT(scheduler.schedule(due, keep.back(), 0, 0), 0);
    }
    ASSERT_TRUE(waitFor(last, 1));
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), order);
    // No pool: every handler ran on the one queue thread.
    auto* first = static_cast<Recorder*>(keep[0].Ptr());
    EXPECT_EQ(first->thread(0), last->thread(0));
    EXPECT_NE(zqGetThreadID(), first->thread(0));
    EXPECT_TRUE(scheduler.stop());
}

TEST(ZQEventSchedulerTest, CronEntryIsDueAtNextWholeMinute)
{
    ZQEventScheduler scheduler(2);
    ASSERT_TRUE(scheduler.start(1, 1));
    Recorder* r = new Recorder;
    IZQScheduleHandlerPtr ptr(r);
    // A restricted minute is due at the start of that minute (an unrestricted
    // one only adds a minute to now). Waited for only when it is close.
    const double now = ZQTime::getCurrentTime();
    // With now = 130 the minute began at 120, so wait is 50 and nextMinute is 180.
    const double wait = 60.0 - (now - std::floor(now / 60) * 60);
    const time_t nextMinute = time_t(std::floor(now / 60) * 60 + 60);
    std::tm local {};
    ASSERT_NE(nullptr, localtime_r(&nextMinute, &local));
    ZQString text = ZQString::toString(local.tm_min);
    text += " * * * *";
    // Under one second the minute could begin before the entry is queued, which would make it due
    // an hour later. Outside the window only acceptance is checked.
    if (wait > 20 || wait < 1) {
        EXPECT_GT(scheduler.schedule(text, 0, 1, ptr), 0);
        GTEST_SKIP() << "next minute is " << wait << " s away";
    }
    ASSERT_GT(scheduler.schedule(text, 0, 1, ptr), 0);
    ASSERT_TRUE(waitFor(r, 1, int(wait * 1000) + 1000));
    EXPECT_NEAR(double(nextMinute), r->time(0), 0.050);
    EXPECT_TRUE(scheduler.stop());
}

TEST(ZQEventSchedulerTest, StopOfUnstartedSchedulerReturnsAtOnce)
{
    const auto t0 = std::chrono::steady_clock::now();
    {
        ZQEventScheduler scheduler(8);
        Recorder* r = new Recorder;
        IZQScheduleHandlerPtr ptr(r);
        // Entries are accepted and numbered before start.
        EXPECT_EQ(8, scheduler.schedule(false, 0, 0, 10.0, ptr));
        EXPECT_TRUE(scheduler.stop());
    }
    // The inner block has ended, so the destructor's time counts too.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

}  // namespace
