// The leg-control application nodes and move functions, on legs of their
// own and through the leg thread with the XML workflow.
#include "core/PLQMGAppNodesHelper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/KVRLegServices.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "core/PLQMGWorkFlow.h"
#include "platform/zqClock.h"
#include "tests/core/LogCapture.h"
#include "tests/core/TestLegSupport.h"
#include "tests/core/plugins/TestProtocol.h"
#include "tests/core/plugins/TestProtocolRuntime.h"

namespace {

using namespace std::chrono_literals;

// A leg that can be put into a state without a leg thread, so that nodes can be called on it
// directly.
class PlainLeg : public StubLeg {
public:
    // Straight into a state, as the leg thread would apply it.
    void enter(KVRCallLegState state)
    {
        // setState only asks for the state and processState applies it. Both run under one hold of
        // the state mutex, so no other request can come between them.
        lockStateMutex();
        setState(state);
        processState();
        unlockStateMutex();
    }
};

// The caller owns the returned leg. A profile is needed because the move functions work on it; the
// bare leg further down shows what happens without one.
PlainLeg* legWithProfile()
{
    PlainLeg* leg = new PlainLeg();
    leg->setCallerProfile(new KVRCallerProfile(ZQString(u"u"), ZQString(u"n"), ZQString(u"1"), ZQString(u"ctx"),
                                               ZQString(u"1000")));
    return leg;
}

KVRStatus node(KVRStatus (*fn)(KVRCallLeg*, ZQString&), KVRCallLeg* leg, const char* args)
{
    // The node functions take a non-const reference, so the arguments need a named string.
    ZQString text(args);
    return fn(leg, text);
}

TEST(KVRAppNodes, WaitTakesPositiveSecondsOnly)
{
    std::unique_ptr<PlainLeg> leg(legWithProfile());
    leg->enter(CS_SENDRECV);
    LogCapture log;
    // The whole argument must be a number above zero, which is why "3x" is refused too. Each of
    // the five refusals logs one line.
    for (const char* args : {"0", "", "abc", "-3", "3x"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(node(KVRWaitApp, leg.get(), args), 1);
    }
    EXPECT_EQ(log.count("Wait param wrong"), 5);
}

TEST(KVRAppNodes, WaitLastsTheTimeAskedFor)
{
    std::unique_ptr<PlainLeg> leg(legWithProfile());
    leg->enter(CS_SENDRECV);
    // 1500 is milliseconds: a wait in whole-second passes would take two.
    int64_t start = zqClockMonotonicMillis();
    // KVRWait takes milliseconds while the wait node takes seconds, so "1" below must last at
    // least 1000 ms. The upper bounds catch a wait that is rounded up to another full second.
    EXPECT_EQ(KVRWait(leg.get(), 1500), 0);
    int64_t took = zqClockMonotonicMillis() - start;
    EXPECT_GE(took, 1500);
    EXPECT_LT(took, 2000);
    start = zqClockMonotonicMillis();
    EXPECT_EQ(node(KVRWaitApp, leg.get(), "1"), 0);
    took = zqClockMonotonicMillis() - start;
    EXPECT_GE(took, 1000);
    EXPECT_LT(took, 1900);
}

TEST(KVRAppNodes, WaitEndsWhenTheLegHangsUpOrMoves)
{
    {
        std::unique_ptr<PlainLeg> leg(legWithProfile());
        leg->enter(CS_EXEC);
        // 600000 ms is ten minutes, so finishing within 10 s proves that the wait was cut short.
        // The future is declared after the leg and therefore destroyed first; its destructor waits
        // for the task, so the leg outlives the thread using it.
        auto waiting = std::async(std::launch::async, [&] { return KVRWait(leg.get(), 600000); });
        leg->hangup(KVR_CAUSE_OK, nullptr, 0);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), KVR_STATUS_BREAK);
    }
    {
        std::unique_ptr<PlainLeg> leg(legWithProfile());
        leg->enter(CS_EXEC);
        auto waiting = std::async(std::launch::async, [&] { return KVRWait(leg.get(), 600000); });
        // A move ends the wait with SUCCESS, where a hangup gives BREAK. The node name is matched
        // without regard to case, and the profile's context is changed by the move.
        EXPECT_EQ(KVRCallLegMoveToApp(leg.get(), ZQString(u"conTEXT"), ZQString(u"support")), 0);
        ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), KVR_STATUS_SUCCESS);
        EXPECT_EQ(leg->getCallerProfile()->context, ZQString(u"support"));
    }
    // A leg that is not ready does not wait at all.
    std::unique_ptr<PlainLeg> leg(legWithProfile());
    EXPECT_EQ(KVRWait(leg.get(), 600000), KVR_STATUS_BREAK);
}

TEST(KVRAppNodes, HangupUsesKnownCausesElse200)
{
    struct Case {
        const char* args;
        KVRCause cause;
    } cases[] = {{"486", KVR_CAUSE_BUSY_HERE}, {"12345", KVR_CAUSE_OK}, {"abc", KVR_CAUSE_OK}};
    // 486 is a known cause and is used as it is. An unknown number and a text that is no number
    // both end the leg with KVR_CAUSE_OK, and the node itself still returns 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::unique_ptr<PlainLeg> leg(legWithProfile());
        leg->enter(CS_EXEC);
        EXPECT_EQ(node(KVRHangupApp, leg.get(), c.args), 0);
        EXPECT_EQ(leg->getState(), CS_HANGUP);
        EXPECT_EQ(leg->getCause(), c.cause);
    }
}

// Both nodes choose the action that runs next. For the check, "3|7" means 3 after a last status of
// 0 and 7 after a failure. A target below the current next id also sets BREAK_APPS, as with 3 when
// 5 was next; a forward jump only changes the id. Ids 0 and 21 and a single id are refused, and
// then the next id stays as it was.
TEST(KVRAppNodes, StatusCheckAndGotoSetTheNextActionId)
{
    struct Case {
        const char* what;
        KVRStatus (*fn)(KVRCallLeg*, ZQString&);
        KVRStatus lastStatus;
        int nextBefore;
        const char* args;
        KVRStatus result;
        int nextAfter;
        bool breaks;
    } cases[] = {
        {"check ok, back", KVRStatusCheckApp, 0, 5, "3|7", 0, 3, true},
        {"check failed, forward", KVRStatusCheckApp, 1, 5, "3|7", 0, 7, false},
        {"check ok, forward", KVRStatusCheckApp, 0, 2, "3|7", 0, 3, false},
        {"check id 0", KVRStatusCheckApp, 0, 5, "0|7", 5, 5, false},
        {"check id 21", KVRStatusCheckApp, 0, 5, "21|7", 5, 5, false},
        {"check one id", KVRStatusCheckApp, 0, 5, "3", 5, 5, false},
        {"goto back", KVRGotoApp, 0, 5, "2", 0, 2, true},
        {"goto forward", KVRGotoApp, 0, 1, "4", 0, 4, false},
        {"goto 21", KVRGotoApp, 0, 5, "21", 1, 5, false},
        {"goto 0", KVRGotoApp, 0, 5, "0", 1, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<PlainLeg> leg(legWithProfile());
        leg->setLastStatus(c.lastStatus);
        leg->setNextActionId(c.nextBefore);
        EXPECT_EQ(node(c.fn, leg.get(), c.args), c.result);
        EXPECT_EQ(leg->getNextActionId(), c.nextAfter);
        EXPECT_EQ(leg->testFlag(BREAK_APPS), c.breaks ? 1 : 0);
    }
}

TEST(KVRAppNodes, SetVarSplitsAtTheFirstBar)
{
    std::unique_ptr<PlainLeg> leg(legWithProfile());
    EXPECT_EQ(node(KVRSetVarApp, leg.get(), "lang|fr"), 0);
    EXPECT_EQ(leg->getVariable(ZQString(u"lang")), ZQString(u"fr"));
    // Only the first bar separates name and value, so the value here is "a|b". Without a bar the
    // node returns 1 and lang keeps its value.
    EXPECT_EQ(node(KVRSetVarApp, leg.get(), "path|a|b"), 0);
    EXPECT_EQ(leg->getVariable(ZQString(u"path")), ZQString(u"a|b"));
    EXPECT_EQ(node(KVRSetVarApp, leg.get(), "lang"), 1);
    EXPECT_EQ(leg->getVariable(ZQString(u"lang")), ZQString(u"fr"));
    // Both calls return 0 and the leg still reads "fr" afterwards, so that result alone does not
    // show that the leg's value changed.
    EXPECT_EQ(KVRSetGlobalVariable("lang", "de"), 0);
    EXPECT_EQ(KVRSetCallLegVariable(leg.get(), "lang", "de"), 0);
    EXPECT_EQ(leg->getVariable(ZQString(u"lang")), ZQString(u"fr"));
}

// A move that is accepted stores the node to run next and sets two flags, MOVED and BREAK_APPS.
// The node name is stored in its registered spelling, "Context" as "context". A bridge to a uuid
// that is unknown or empty is refused with 1 and leaves no move behind.
TEST(KVRAppNodes, MovesRecordTheNodeAndBreakTheRunningOne)
{
    struct Case {
        const char* node;
        const char* args;
        KVRStatus result;
        const char* moveApp;
        const char* moveArgs;
    } cases[] = {
        {"Context", "support", 0, "context", "support"},
        {"bridge", "sip|1000", 0, "bridge", "sip|1000"},
        {"bridge", "uuid|no-such-leg", 1, nullptr, nullptr},
        {"bridge", "uuid|", 1, nullptr, nullptr},
        {"playfile", "a.raw", 0, "playfile", "a.raw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.args);
        std::unique_ptr<PlainLeg> leg(legWithProfile());
        leg->enter(CS_SENDRECV);
        // The flag matters for the end of the loop, where the answered leg must have a request for
        // EXEC pending.
        leg->setFlag(ANSWERED);
        EXPECT_EQ(KVRCallLegMoveToApp(leg.get(), ZQString(c.node), ZQString(c.args)), c.result);
        if (c.moveApp == nullptr) {
            EXPECT_EQ(leg->testFlag(MOVED | BREAK_APPS), 0);
            continue;
        }
        EXPECT_EQ(leg->testFlag(MOVED), 1);
        EXPECT_EQ(leg->testFlag(BREAK_APPS), 1);
        KVRCallerApp move = leg->getNextMoveNode();
        EXPECT_EQ(move.appName, ZQString(c.moveApp));
        EXPECT_EQ(move.arguments, ZQString(c.moveArgs));
        // An answered leg is asked back into EXEC.
        leg->lockStateMutex();
        // The move has only asked for the state; processState applies it and returns it, here in
        // place of the leg thread.
        EXPECT_EQ(leg->processState(), CS_EXEC);
        leg->unlockStateMutex();
    }
    // This leg has no caller profile, so the move finds nothing to work on: it returns NOT_FOUND
    // and the leg gets the cause SERVICE_UNAVAILABLE.
    PlainLeg bare;
    bare.enter(CS_EXEC);
    EXPECT_EQ(KVRCallLegMove(&bare, ZQString(u"x")), KVR_STATUS_NOT_FOUND);
    EXPECT_EQ(bare.getCause(), KVR_CAUSE_SERVICE_UNAVAILABLE);
}

// ------------------------------------------------- through the leg thread

std::mutex g_mutex;
// These are written on the leg thread and read by the tests, so every access goes through g_mutex.
int g_count = 0;
int g_failUntil = 0;
std::string g_lang;

// Fails until it has run g_failUntil times.
KVRStatus countNode(KVRCallLeg*, ZQString&)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_count;
    // With g_failUntil at 3, runs one and two return 1 and run three returns 0.
    return g_count < g_failUntil ? 1 : 0;
}

// Stands between SetVar and hangup in the "vars" context, so it shows that a variable set by one
// node is visible to the next in the same chain.
KVRStatus probeNode(KVRCallLeg* leg, ZQString&)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lang = leg->getVariable(ZQString(u"lang")).toMultiByte().c_str();
    return 0;
}

// In "checkBack" a failed count jumps straight back to 1 through "3|1", and success goes to 3,
// whose Goto 5 skips the hangup with 500. In "gotoBack" failure goes forward to 3, whose Goto 1
// leads back, and success goes to 4. Both end with 486, so a 500 would reveal a jump that was not
// taken.
const char* const kWorkflow = R"XML(<Workflow><ContextList>
  <Context name="vars">
    <Condition variable="destNum" value="^1000$">
      <AppNode app="SetVar" args="lang|fr" sequence="1"/>
      <AppNode app="probe" args="" sequence="2"/>
      <AppNode app="hangup" args="486" sequence="3"/>
      <ElseAction app="hangup" args="404" sequence="1"/>
    </Condition>
  </Context>
  <Context name="checkBack">
    <Condition variable="destNum" value=".">
      <AppNode app="count" args="" sequence="1"/>
      <AppNode app="statusCheck" args="3|1" sequence="2"/>
      <AppNode app="Goto" args="5" sequence="3"/>
      <AppNode app="hangup" args="500" sequence="4"/>
      <AppNode app="hangup" args="486" sequence="5"/>
    </Condition>
  </Context>
  <Context name="gotoBack">
    <Condition variable="destNum" value=".">
      <AppNode app="count" args="" sequence="1"/>
      <AppNode app="statusCheck" args="4|3" sequence="2"/>
      <AppNode app="Goto" args="1" sequence="3"/>
      <AppNode app="hangup" args="486" sequence="4"/>
    </Condition>
  </Context>
</ContextList></Workflow>
)XML";

// Runs the nodes on real leg threads. Runtime, nodes and workflow are set up once for the suite,
// and a failure there is kept in s_error so that each test is skipped with the reason.
class AppNodesThroughLegs : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ready = startTestProtocolRuntime(s_error);
        if (!s_ready)
            return;
        KVRPluginManager* plugins = KVRPluginManager::getInstance();
        plugins->addAppNode(ZQString(u"wait"), KVRWaitApp, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"hangup"), KVRHangupApp, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"statusCheck"), KVRStatusCheckApp, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"Goto"), KVRGotoApp, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"SetVar"), KVRSetVarApp, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"count"), countNode, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"probe"), probeNode, ZQString(), ZQString());
        KVRInstallWorkflowServices();
        ZQString conf = KVRRuntime::getInstance()->getDir(KVR_DIR_CONFIG);
        // The stream is a temporary and is closed at the end of the statement, before load reads
        // the file.
        std::ofstream(std::string(conf.toMultiByte().c_str()) + "/workflow.xml") << kWorkflow;
        s_ready = KVRWorkflow::getInstance()->load(ZQString(u"workflow.xml")) == 0;
        if (!s_ready)
            s_error = "the workflow did not load";
    }

    void SetUp() override
    {
        if (!s_ready)
            GTEST_SKIP() << s_error;
        TestProtocol::instance().reset();
        TestProtocolScript script;
        // Runs for the state changes of the leg; on CS_START it asks for CS_SENDRECV and leaves
        // the other states alone.
        script.onState = [](TestProtocolLeg& leg, KVRCallLegState state) {
            if (state == CS_START)
                leg.setState(CS_SENDRECV);
        };
        TestProtocol::instance().setScript(script);
    }

    // Runs a "test" leg in the context to its end; the cause its HANGUP
    // slot saw.
    int runLeg(const char* context, const char* destNum)
    {
        KVRCause cause = KVR_CAUSE_NONE;
        KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
        EXPECT_NE(leg, nullptr);
        // ASSERT_NE cannot be used in a function that returns a value, so the null case is left by
        // hand.
        if (leg == nullptr)
            return -1;
        leg->setCallerProfile(new KVRCallerProfile(ZQString(u"u"), ZQString(u"n"), ZQString(u"1"),
                                                   ZQString(context), ZQString(destNum)));
        // The uuid is taken before the launch, because the leg may be gone by the time its cause
        // is looked up.
        ZQString uuid = leg->getuuid();
        // The count is read before the launch too. Read later, it might already include this leg,
        // and the wait for one more would run into its 20 s limit.
        int before = TestProtocol::instance().destroyed();
        leg->setState(CS_START);
        EXPECT_EQ(leg->launch(), 0);
        EXPECT_TRUE(TestProtocol::instance().waitDestroyed(before + 1, 20s));
        return TestProtocol::instance().hangupCauseOf(uuid);
    }

    static bool s_ready;
    static std::string s_error;
};

bool AppNodesThroughLegs::s_ready = false;
std::string AppNodesThroughLegs::s_error;

TEST_F(AppNodesThroughLegs, SetVarThenHangupEndsTheLegWithItsCause)
{
    // Number 1000 meets the condition and runs the three nodes up to hangup 486. Number 2000 does
    // not, so the ElseAction ends the leg with 404.
    EXPECT_EQ(runLeg("vars", "1000"), KVR_CAUSE_BUSY_HERE);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        EXPECT_EQ(g_lang, "fr");
    }
    EXPECT_EQ(runLeg("vars", "2000"), KVR_CAUSE_NOT_FOUND);
}

TEST_F(AppNodesThroughLegs, BackwardJumpsMatchTheWorkflowAgain)
{
    for (const char* context : {"checkBack", "gotoBack"}) {
        SCOPED_TRACE(context);
        {
            // The lock is released before runLeg. countNode takes the same mutex on the leg
            // thread, so holding it here would keep the leg from finishing.
            std::lock_guard<std::mutex> lock(g_mutex);
            g_count = 0;
            g_failUntil = 3;
        }
        EXPECT_EQ(runLeg(context, "7"), KVR_CAUSE_BUSY_HERE);
        std::lock_guard<std::mutex> lock(g_mutex);
        // Two failed runs and one good one: a jump back that did not happen would leave the count
        // at 1.
        EXPECT_EQ(g_count, 3);
    }
}

} // namespace
