// The call-leg manager with "test" legs: admission, numbering, lookups,
// clean-up, the lists, hang-up of all legs and, in a child process of its
// own, the shutdown request that waits for the last leg.
#include "core/PLQMGCallLegManager.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/PLQMGCallLeg.h"
#include "tests/core/MasterQueueTestSupport.h"
#include "tests/core/TextSinkTestSupport.h"
#include "tests/core/plugins/TestProtocol.h"
#include "tests/core/plugins/TestProtocolRuntime.h"

// POSIX leaves this declaration to the program; runChild hands it to posix_spawn so that the child
// sees the same environment variables as this process.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Waits until the manager has no live leg; false after the deadline.
bool waitNoLiveLeg(std::chrono::milliseconds timeout)
{
    // The steady clock keeps the deadline right even if the wall clock is set during the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is read before the deadline, so an already empty manager gives true even with a
    // timeout of zero.
    while (KVRCallLegManager::getInstance()->count() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The manager, the logger and TestProtocol are shared by all tests of the process, while the sink
// is new for each test. SetUp and TearDown bring the script and the limit back to a known state;
// the manager's tally of hang-up causes lives on, so tests compare it with a value read
// beforehand.
class KVRCallLegManagerTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. A failed start is only remembered here, and SetUp turns it
    // into a skip of each test with the stored reason.
    static void SetUpTestSuite() { s_ready = startTestProtocolRuntime(s_error); }
    void SetUp() override
    {
        if (!s_ready)
            GTEST_SKIP() << s_error;
        TestProtocol::instance().reset();
        manager->setLimit(1000);
        // The plain pointer is kept beside the registered one because the tests count log lines
        // through it.
        sink = new TextSink;
        sinkIndex = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped SetUp; the index is then still -1 and there is no
        // sink to remove.
        if (sinkIndex >= 0)
            DiagnosticLogger::Instance()->unregisterSystemSink(sinkIndex);
        // The manager outlives the test, so a limit such as the 2 set below would otherwise refuse
        // legs elsewhere.
        manager->setLimit(1000);
    }

    KVRCallLeg* request(const char16_t* protocol, KVRCause& cause)
    {
        return manager->request(ZQString(protocol), cause);
    }

    // A launched leg that parks in HOLD (originated, no workflow).
    KVRCallLeg* parkedLeg()
    {
        KVRCause cause = KVR_CAUSE_NONE;
        KVRCallLeg* leg = request(u"test", cause);
        // ASSERT_NE cannot be used here because it returns without a value. Hence the check that
        // only records the failure, followed by an explicit return of null, which callers must
        // test.
        EXPECT_NE(leg, nullptr);
        if (leg == nullptr)
            return nullptr;
        // Profile, flag and state are all in place before launch, since from then on the leg's own
        // thread works with them.
        leg->setCallerProfile(new KVRCallerProfile());
        leg->setFlag(ORIGINATED);
        leg->setState(CS_SENDRECV);
        EXPECT_EQ(leg->launch(), 0);
        return leg;
    }

    static bool s_ready;
    static std::string s_error;
    KVRCallLegManager* manager = KVRCallLegManager::getInstance();
    TextSink* sink = nullptr;
    int sinkIndex = -1;
};

bool KVRCallLegManagerTest::s_ready = false;
std::string KVRCallLegManagerTest::s_error;

TEST_F(KVRCallLegManagerTest, RefusedRequestsGiveTheirCause)
{
    // A refusal has three visible effects: a null leg, a cause and exactly one log line. An
    // unknown protocol and a protocol whose create fails look the same to the caller.
    struct Case {
        const char16_t* protocol;
        bool failCreate;
        KVRCause cause;
        const char16_t* line;
    } cases[] = {
        {u"", false, KVR_CAUSE_BAD_REQUEST, u"Invalid Calll Leg Request (), Cannot create call leg"},
        {u"nosuch", false, KVR_CAUSE_INTERNAL_SERVER_ERROR, u"Could not allocate callLeg"},
        {u"test", true, KVR_CAUSE_INTERNAL_SERVER_ERROR, u"Could not allocate callLeg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ZQString(c.protocol).toMultiByte().c_str()));
        TestProtocolScript script;
        script.failCreate = c.failCreate;
        TestProtocol::instance().setScript(script);
        // The last two cases log the same text, so each compares with the count before its own
        // request: the third case starts at 1 and expects 2.
        size_t lines = sink->count(c.line);
        KVRCause cause = KVR_CAUSE_NONE;
        EXPECT_EQ(request(c.protocol, cause), nullptr);
        EXPECT_EQ(cause, c.cause);
        EXPECT_EQ(sink->count(c.line), lines + 1);
    }
    EXPECT_EQ(manager->count(), 0u);
}

TEST_F(KVRCallLegManagerTest, LimitCountsLiveLegsAndIdsAreNotReused)
{
    manager->setLimit(2);
    KVRCause cause = KVR_CAUSE_NONE;
    // Reading the next identifier does not use it up: the first leg made after this gets that very
    // number.
    unsigned int firstId = manager->callLegId();
    KVRCallLeg* a = request(u"test", cause);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(cause, KVR_CAUSE_OK);
    KVRCallLeg* b = request(u"test", cause);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->getId(), firstId);
    EXPECT_EQ(b->getId(), firstId + 1);
    EXPECT_EQ(manager->locate(a->getuuid()), a);
    EXPECT_EQ(manager->locate(static_cast<int>(b->getId())), b);

    size_t over = sink->count(u"Over CallLeg Limit!");
    // Two legs are live and the limit is 2, so the third request is refused.
    EXPECT_EQ(request(u"test", cause), nullptr);
    EXPECT_EQ(cause, KVR_CAUSE_RESOURCE_PRIORITY);
    EXPECT_EQ(sink->count(u"Over CallLeg Limit!"), over + 1);

    // Taken before the clean-up, because the leg must not be touched once cleanupLeg has had it.
    ZQString uuidA = a->getuuid();
    manager->cleanupLeg(a);
    EXPECT_EQ(manager->locate(uuidA), nullptr);
    EXPECT_EQ(manager->count(), 1u);
    KVRCallLeg* c = request(u"test", cause);
    ASSERT_NE(c, nullptr);
    // The refused request used up no number and the number of the cleaned-up leg is not given out
    // again: with firstId 10, the legs get 10, 11 and 12.
    EXPECT_EQ(c->getId(), firstId + 2);
    manager->cleanupLeg(b);
    manager->cleanupLeg(c);
    EXPECT_EQ(manager->count(), 0u);
    EXPECT_EQ(manager->existingCount(), 0u);
}

TEST_F(KVRCallLegManagerTest, LegInUseOutlivesItsThreadUntilReleased)
{
    KVRCallLeg* leg = parkedLeg();
    ASSERT_NE(leg, nullptr);
    ZQString uuid = leg->getuuid();
    int destroyed = TestProtocol::instance().destroyed();
    // The returned handle counts as one use of the leg and is what makes the calls through it
    // valid after the leg's thread has ended.
    KVRCallLegUse use = manager->locateAndUse(uuid);
    ASSERT_TRUE(use);
    EXPECT_EQ(use->getInUse(), 1);
    use->hangup(KVR_CAUSE_BUSY_HERE, nullptr, 0);
    // The thread ends and the leg is unfiled, but it stays while used.
    ASSERT_TRUE(waitNoLiveLeg(10s));
    // An unfiled leg can gain no new users, so the use count can only fall from here on.
    EXPECT_FALSE(manager->locateAndUse(uuid));
    EXPECT_EQ(use->getCause(), KVR_CAUSE_BUSY_HERE);
    EXPECT_EQ(TestProtocol::instance().destroyed(), destroyed);
    // This drops the last use. The destruction is waited for rather than compared at once, so the
    // test does not rely on it being finished when reset returns.
    use.reset();
    EXPECT_TRUE(TestProtocol::instance().waitDestroyed(destroyed + 1, 10s));
}

TEST_F(KVRCallLegManagerTest, ListsShowLiveLegsAndCausesOfEndedOnes)
{
    std::vector<ZQString> details;
    manager->getCallDetails(details);
    // Gives the number after the last comma of the first row that starts with the prefix, so "OK
    // [200],7" gives 7. A cause without a row counts as 0, which suits a cause no leg has ended
    // with yet.
    auto countOf = [](const std::vector<ZQString>& rows, const char16_t* prefix) {
        for (const ZQString& row : rows) {
            if (row.indexOf(ZQString(prefix)) == 0)
                return ZQString(row.c_str() + row.lastIndexOf(u',') + 1).atoi();
        }
        return 0;
    };
    // Legs ended by earlier tests are in these totals too, so only the growth is checked later.
    int ok = countOf(details, u"OK [200],");
    int busy = countOf(details, u"Busy_here [486],");

    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* legs[3];
    for (KVRCallLeg*& leg : legs) {
        leg = request(u"test", cause);
        ASSERT_NE(leg, nullptr);
        leg->setCallerProfile(new KVRCallerProfile(ZQString(u"u"), ZQString(u"Alice"), ZQString(u"1"),
                                                   ZQString(u"c"), ZQString(u"2")));
    }
    // The filter below is spelled "SIP", so the one match also shows that case is ignored. The
    // other two legs keep their type and must not be listed.
    legs[2]->setType(ZQString(u"sip"));
    std::vector<ZQString> rows;
    EXPECT_EQ(manager->getAllLegsInfo(ZQString(u"SIP"), rows), 0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], ZQString(u"Call ID, UUID, Leg Type, State, Leg Codec (R/W), Display Name, Present App, Duration"));
    // The leg was never launched, which is why its state is still ALLOC and codec, application and
    // duration have only placeholders.
    ZQString expected = ZQString::toString(legs[2]->getId()) + u"," + legs[2]->getuuid() + u",sip,ALLOC,TBD/TBD,Alice,N/A,N/A";
    EXPECT_EQ(rows[1], expected);
    EXPECT_EQ(rows[2], ZQString(u"Total Call Legs: 1\n"));
    // An empty type is no filter, so all three legs are counted.
    EXPECT_EQ(manager->getAllLegsInfo(ZQString(), rows), 0);
    EXPECT_EQ(rows.back(), ZQString(u"Total Call Legs: 3\n"));

    legs[0]->hangup(KVR_CAUSE_OK, nullptr, 0);
    legs[1]->setState(CS_HANGUP); // 200 by default
    legs[2]->hangup(KVR_CAUSE_BUSY_HERE, nullptr, 0);
    for (KVRCallLeg* leg : legs)
        manager->cleanupLeg(leg);
    manager->getCallDetails(details);
    EXPECT_EQ(details.front(), ZQString(u"Hangup Cause, Number of Legs"));
    // Two more: the leg hung up with KVR_CAUSE_OK and the one only set to CS_HANGUP.
    EXPECT_EQ(countOf(details, u"OK [200],"), ok + 2);
    EXPECT_EQ(countOf(details, u"Busy_here [486],"), busy + 1);
    int rowOk = -1, rowBusy = -1, sum = 0;
    // Skips the header and the total row. Writing i + 1 < size() instead of subtracting keeps the
    // unsigned bound from wrapping on an empty list.
    for (size_t i = 1; i + 1 < details.size(); ++i) {
        sum += ZQString(details[i].c_str() + details[i].lastIndexOf(u',') + 1).atoi();
        if (details[i].indexOf(ZQString(u"[200]")) >= 0)
            rowOk = static_cast<int>(i);
        if (details[i].indexOf(ZQString(u"[486]")) >= 0)
            rowBusy = static_cast<int>(i);
    }
    // Rows come in the order of their cause codes, 200 before 486.
    EXPECT_LT(rowOk, rowBusy);
    EXPECT_EQ(details.back(), ZQString(u"Total Call Legs: ") + ZQString::toString(sum));
}

TEST_F(KVRCallLegManagerTest, HangupAllLegsEndsEveryLegWithTheCause)
{
    std::vector<ZQString> uuids;
    for (int i = 0; i < 5; ++i) {
        KVRCallLeg* leg = parkedLeg();
        ASSERT_NE(leg, nullptr);
        uuids.push_back(leg->getuuid());
    }
    for (const ZQString& uuid : uuids)
        ASSERT_TRUE(TestProtocol::instance().waitSlots(uuid, 2, 10s)); // SENDRECV, HOLD
    manager->hangupAllLegs(KVR_CAUSE_SYSTEM_SHUTDOWN);
    // No waiting here: hangupAllLegs has to return only after the last leg is gone.
    EXPECT_EQ(manager->existingCount(), 0u);
    EXPECT_EQ(manager->count(), 0u);
    // The legs no longer exist, so the causes are looked up by uuid in what the protocol recorded.
    for (const ZQString& uuid : uuids)
        EXPECT_EQ(TestProtocol::instance().hangupCauseOf(uuid), KVR_CAUSE_SYSTEM_SHUTDOWN);
}

TEST_F(KVRCallLegManagerTest, ThousandLegsFromEightThreadsAreAllCleanedUp)
{
    TestProtocolScript script;
    // Each leg hangs itself up on its own thread in CS_START, so it ends without help from the
    // thread that made it. The script is set before the first request.
    script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
        if (state == CS_START)
            l.hangup(KVR_CAUSE_OK, nullptr, 0);
    };
    TestProtocol::instance().setScript(script);
    const int kThreads = 8;
    const int kPerThread = 125;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                KVRCause cause = KVR_CAUSE_NONE;
                KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
                if (leg == nullptr) {
                    ++failures;
                    continue;
                }
                leg->setCallerProfile(new KVRCallerProfile());
                leg->setState(CS_START);
                // After a successful launch the leg may already be destroyed, so it is not touched
                // again. After a failed one no thread will clean it up, and the maker must.
                if (leg->launch() != 0) {
                    ++failures;
                    KVRCallLegManager::getInstance()->cleanupLeg(leg);
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 times 125 is 1000, just the limit from SetUp, so no request is refused even if no leg has
    // ended by then.
    ASSERT_TRUE(TestProtocol::instance().waitDestroyed(kThreads * kPerThread, 60s));
    EXPECT_EQ(TestProtocol::instance().created(), kThreads * kPerThread);
    EXPECT_TRUE(waitNoLiveLeg(10s));
    std::vector<ZQString> rows;
    manager->getAllLegsInfo(ZQString(), rows);
    EXPECT_EQ(rows.back(), ZQString(u"Total Call Legs: 0\n"));
}

// Runs the child program to its end and gives its exit code, or -1 if it could not be started or
// waited for or was ended by a signal. A crash can therefore never pass for exit code 0.
int runChild(const char* mode)
{
    const char* child = std::getenv("KVR_LEGS_CHILD");
    std::string self = std::to_string(::getpid());
    std::vector<std::string> args{child, self, mode};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list ends with a null pointer.
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, child, nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KVRCallLegManagerShutdownTest, StopWaitsForTheLastLegThenReachesTheMaster)
{
    // Checked first because runChild builds a string from the variable, which must not be null.
    if (std::getenv("KVR_LEGS_CHILD") == nullptr || std::getenv("KVR_TEST_LEG_MOD_DIR") == nullptr)
        GTEST_SKIP() << "KVR_LEGS_CHILD or KVR_TEST_LEG_MOD_DIR is not set";
    AnsweringMaster master;
    ASSERT_TRUE(master.start());
    EXPECT_EQ(runChild("stop"), 0);
    EXPECT_EQ(runChild("restart"), 0);
    EXPECT_EQ(runChild("idle"), 0);
    // Each child has ended before the next starts, so the order is fixed, and comparing whole
    // lists also catches a surplus message.
    EXPECT_EQ(master.types(), (std::vector<unsigned int>{100, 103, 100}));
    master.stop();
}

TEST(KVRCallLegManagerShutdownTest, StopWithALegThatNeverEndsKeepsThePlugInsAndExitsCleanly)
{
    if (std::getenv("KVR_LEGS_CHILD") == nullptr || std::getenv("KVR_TEST_LEG_MOD_DIR") == nullptr)
        GTEST_SKIP() << "KVR_LEGS_CHILD or KVR_TEST_LEG_MOD_DIR is not set";
    // Exit code 0: the checks held and the exit with a live leg thread did
    // not crash.
    EXPECT_EQ(runChild("stuck"), 0);
}

} // namespace
