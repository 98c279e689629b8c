/*
 * Exercises thread creation, the registry of running threads, per-thread slots, suspend and
 * resume, and kernel thread ids. The worker bodies store a ThreadEnd in a slot, so its destructor
 * tells the test that a thread is done, while a Gate keeps threads alive as long as the registry
 * is inspected. Objects handed to threads live on the test's stack, so a test waits for its
 * threads to end before leaving scope. Waits give up after ten seconds, which makes a lost thread
 * a failed test and not a hang.
 */
#include "PLQMGUtils/ZQThread.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQMBString.h"

namespace {

using namespace std::chrono_literals;

// A gate that test threads wait on until the test opens it, and that counts
// the threads that reached it.
class Gate {
public:
    // Arrivals and the opening share one condition variable, so both sides use notify_all and
    // re-check their own predicate. Once opened the gate stays open, and a thread that arrives
    // late passes straight through.
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_arrived;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_open; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    // Returns false if fewer than n threads arrive within ten seconds. More than n also counts as
    // success.
    bool waitForArrivals(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, 10s, [&] { return m_arrived >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    int m_arrived = 0;
    bool m_open = false;
};

// Set in a slot by each test thread; its destructor runs after the thread
// has unregistered, so it tells the test that the thread is done.
struct ThreadEnd {
    std::mutex mutex;
    std::condition_variable cond;
    int ended = 0;

    // Has the signature of a slot destructor. Notifying under the lock keeps a waiter inside
    // waitFor until notify_all has returned, so the waiter can't destroy the ThreadEnd while it is
    // still being used here.
    static void onSlotDestroyed(void* self)
    {
        auto* end = static_cast<ThreadEnd*>(self);
        std::lock_guard<std::mutex> lock(end->mutex);
        ++end->ended;
        end->cond.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 10s, [&] { return ended >= n; });
    }
};

// Its address is both the start argument and the registry's group key, so threads started with the
// same Context form one group. With several threads, seenTid keeps the id of whichever stored
// last.
struct Context {
    Gate gate;
    ThreadEnd end;
    std::atomic<unsigned long> seenTid{0};
    std::atomic<void*> seenArg{nullptr};
};

// Stores what it saw before arriving at the gate, so a test may read seenTid and seenArg once
// waitForArrivals succeeds.
int gatedBody(void* arg)
{
    auto* ctx = static_cast<Context*>(arg);
    ctx->seenTid = static_cast<unsigned long>(syscall(SYS_gettid));
    ctx->seenArg = arg;
    // Set before the gate, so the end signal is in place by the time a test can release the
    // thread.
    zqSetThreadSpecific(0, &ctx->end, ThreadEnd::onSlotDestroyed);
    ctx->gate.arriveAndWait();
    return 7;
}

// A null group selects the threads of every group.
std::set<unsigned long> registeredIds(void* group)
{
    std::set<ZQThreadPtr> threads;
    zqGetAllThreads(threads, group);
    std::set<unsigned long> ids;
    for (const auto& t : threads)
        ids.insert(t->getThreadID());
    return ids;
}

TEST(ZQThreadTest, ReturnedIdIsKernelIdOfRegisteredThreadThatSeesItsArgument)
{
    Context ctx;
    // The count is compared relative to this value, since other threads may be registered already.
    const long before = zqGetThreadCount();
    const unsigned long id = zqCreateThread(0, gatedBody, &ctx, 0);
    ASSERT_NE(id, 0u);
    // Registered and counted by the time zqCreateThread returns.
    EXPECT_EQ(registeredIds(&ctx).count(id), 1u);
    EXPECT_EQ(zqGetThreadCount(), before + 1);
    ASSERT_TRUE(ctx.gate.waitForArrivals(1));
    EXPECT_EQ(ctx.seenTid.load(), id);
    EXPECT_EQ(ctx.seenArg.load(), &ctx);
    ctx.gate.open();
    ASSERT_TRUE(ctx.end.waitFor(1));
    // Needs no further wait, because the slot destructor that satisfied waitFor runs after
    // unregistering.
    EXPECT_TRUE(registeredIds(&ctx).empty());
}

TEST(ZQThreadTest, RegistryGroupsThreadsByStartArgumentAndDropsEndedOnes)
{
    Context a;
    Context b;
    const unsigned long a1 = zqCreateThread(0, gatedBody, &a, 0);
    const unsigned long a2 = zqCreateThread(0, gatedBody, &a, 0);
    const unsigned long b1 = zqCreateThread(0, gatedBody, &b, 0);
    ASSERT_TRUE(a1 != 0 && a2 != 0 && b1 != 0);

    // No arrival wait is needed here: registration is complete when zqCreateThread returns, and
    // the closed gate keeps the threads from ending.
    EXPECT_EQ(registeredIds(&a), (std::set<unsigned long>{a1, a2}));
    EXPECT_EQ(registeredIds(&b), (std::set<unsigned long>{b1}));
    // The full list may hold threads of other origin, so only membership is checked, not equality.
    const auto all = registeredIds(nullptr);
    for (unsigned long id : {a1, a2, b1})
        EXPECT_EQ(all.count(id), 1u) << id;

    // The record is found by thread id, so within group a only a2 shows 1234 and a1 keeps its
    // initial 0.
    zqUpdateThreadCPU(a2, 1234);
    std::set<ZQThreadPtr> records;
    zqGetAllThreads(records, &a);
    for (const auto& r : records)
        EXPECT_EQ(r->getLastCPU(), r->getThreadID() == a2 ? 1234 : 0);

    a.gate.open();
    ASSERT_TRUE(a.end.waitFor(2));
    EXPECT_TRUE(registeredIds(&a).empty());
    EXPECT_EQ(registeredIds(nullptr).count(a1), 0u);
    EXPECT_EQ(registeredIds(&b), (std::set<unsigned long>{b1}));
    // The records held by the caller's set outlive their threads.
    for (const auto& r : records)
        EXPECT_NE(r->getThreadID(), 0u);

    b.gate.open();
    ASSERT_TRUE(b.end.waitFor(1));
}

TEST(ZQThreadTest, SlotNumbersOutsideRangeAreRefused)
{
    // One value below the range and two above it. A refused set must report false, and a get must
    // answer null.
    for (TLSID_t slot : {-1, 9, 100}) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(zqGetThreadSpecific(slot), nullptr);
        EXPECT_FALSE(zqSetThreadSpecific(slot, &slot, nullptr));
    }
}

// Global, because logFirst and logSecond ignore the slot value they receive and need a fixed place
// to write.
struct DestructorLog {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(const std::string& what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(what);
    }
};
DestructorLog g_destructorLog;
void logFirst(void*) { g_destructorLog.add("first"); }
void logSecond(void*) { g_destructorLog.add("second"); }

int slotBody(void* arg)
{
    int value = 0;
    zqSetThreadSpecific(3, &value, logFirst);
    // Replacing runs logFirst at once, on this thread, which is why "first" precedes "body done".
    zqSetThreadSpecific(3, &value, logSecond); // same value: the first still goes
    g_destructorLog.add("body done");
    // The end signal sits in a higher slot than the logged one: the test reads the log after this
    // signal, so slot 3's destructor must have run before slot 4's.
    zqSetThreadSpecific(4, arg, ThreadEnd::onSlotDestroyed);
    return 0;
}

TEST(ZQThreadTest, ReplacedSlotRunsOldDestructorOnceAndThreadEndRunsTheRest)
{
    ThreadEnd end;
    // The log is global and would otherwise carry entries over when the test is repeated in one
    // process.
    g_destructorLog.calls.clear();
    ASSERT_NE(zqCreateThread(0, slotBody, &end, 0), 0u);
    ASSERT_TRUE(end.waitFor(1));
    std::lock_guard<std::mutex> lock(g_destructorLog.mutex);
    EXPECT_EQ(g_destructorLog.calls, (std::vector<std::string>{"first", "body done", "second"}));
}

TEST(ZQThreadTest, TermThreadSpecificRunsDestructorsAndLeavesNoTable)
{
    int value = 5;
    ThreadEnd end;
    // A slot may have a null destructor; its value is then simply dropped when the table goes.
    ASSERT_TRUE(zqSetThreadSpecific(2, &value, nullptr));
    ASSERT_TRUE(zqSetThreadSpecific(1, &end, ThreadEnd::onSlotDestroyed));
    EXPECT_EQ(zqGetThreadSpecific(2), &value);
    zqTermThreadSpecific();
    // Read without the lock, since the destructor ran on this same thread inside
    // zqTermThreadSpecific.
    EXPECT_EQ(end.ended, 1);
    EXPECT_EQ(zqGetThreadSpecific(2), nullptr);
}

TEST(ZQThreadTest, ThreadWithoutWrapperHasItsSlotsCleanedAtExit)
{
    ThreadEnd end;
    std::thread plain([&] { zqSetThreadSpecific(0, &end, ThreadEnd::onSlotDestroyed); });
    // Cleanup belongs to the thread's exit, which join waits for, so the count can be checked
    // directly afterwards.
    plain.join();
    EXPECT_EQ(end.ended, 1);
}

class CountingSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short level) override
    {
        if (level == 3 && std::string(ZQString(text).toMultiByte().c_str()).find("__ZQThreadEntry") != std::string::npos)
            ++hits;
    }
    // Atomic because the worker thread logs while the test thread reads.
    std::atomic<int> hits{0};
};

int throwingBody(void* arg)
{
    // Set before the throw, so the end is still signalled although the body never returns.
    zqSetThreadSpecific(0, arg, ThreadEnd::onSlotDestroyed);
    throw ZQException(ZQString("thrown by the body"));
}

TEST(ZQThreadTest, ThrowableLeavingBodyIsLoggedOnceAndThreadStillUnregisters)
{
    auto* sink = new CountingSink;
    DiagnosticLoggerSinkPtr sinkPtr(sink);
    const int index = DiagnosticLogger::Instance()->registerSystemSink(sinkPtr);
    ThreadEnd end;
    ASSERT_NE(zqCreateThread(0, throwingBody, &end, 0), 0u);
    ASSERT_TRUE(end.waitFor(1));
    DiagnosticLogger::Instance()->unregisterSystemSink(index);
    EXPECT_EQ(sink->hits.load(), 1);
    EXPECT_TRUE(registeredIds(&end).empty());
}

TEST(ZQThreadTest, RestoreFromAnotherThreadWakesSuspendedDelegate)
{
    // Made on the test thread, which holds its guard from now on.
    ZQThreadPtr record(new ZQThread);
    EXPECT_EQ(record->getThreadID(), static_cast<unsigned long>(syscall(SYS_gettid)));
    EXPECT_EQ(record->getPID(), getpid());
    EXPECT_EQ(record->getWorkerType(), 0);
    std::thread waker([&] { record->resume(); });
    // The waker may start before this call; suspend must still return true.
    EXPECT_TRUE(record->suspend());
    waker.join();

    ZQThread copy(*record.Ptr());
    EXPECT_TRUE(copy == *record.Ptr());
}

} // namespace

TEST(ZQThreadIdTest, IdIsTheKernelsForEveryThreadAndAgainInAForkedChild)
{
    const unsigned long own = zqGetThreadID();
    EXPECT_EQ(own, static_cast<unsigned long>(syscall(SYS_gettid)));
    EXPECT_EQ(zqGetThreadID(), own);
    unsigned long other = 0;
    std::thread([&] {
        const unsigned long kernel = static_cast<unsigned long>(syscall(SYS_gettid));
        // A mismatch is passed out as 0, so the check after the join fails.
        other = zqGetThreadID() == kernel ? kernel : 0;
    }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, own);

    // The child's only thread is its main thread: its id is the child's pid,
    // not the id the parent's thread had.
    pid_t child = fork();
    // The child reports through its exit status and leaves by _exit, so it doesn't run the rest of
    // the test program or flush the parent's copied buffers.
    if (child == 0)
        _exit(zqGetThreadID() == static_cast<unsigned long>(getpid()) ? 0 : 1);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
