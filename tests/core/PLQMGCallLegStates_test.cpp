// The leg thread and its state machine, driven through "test" legs whose
// protocol slots the tests script.
#include "core/PLQMGCallLeg.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "core/KVRLegServices.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "tests/core/TestLegSupport.h"
#include "tests/core/TextSinkTestSupport.h"
#include "tests/core/plugins/TestProtocol.h"
#include "tests/core/plugins/TestProtocolRuntime.h"

namespace {

using namespace std::chrono_literals;

std::u16string u16(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

// The workflow the match service hands out: one entry per node.
struct Entry {
    const char16_t* app;
    int sequence;
};
std::mutex g_workflowMutex;
std::vector<Entry> g_workflow;
std::vector<std::string> g_ran;
int g_scriptRuns = 0;

KVRCallerExten* testMatch(KVRCallLeg*, KVRCallerProfile*, int sequenceId)
{
    std::lock_guard<std::mutex> lock(g_workflowMutex);
    if (g_workflow.empty())
        return nullptr;
    KVRCallerExten* exten = new KVRCallerExten(ZQString(u"1000"));
    for (const Entry& e : g_workflow) {
        if (sequenceId == -1 || e.sequence >= sequenceId)
            exten->addApp(ZQString(e.app), ZQString(u"arg"), e.sequence);
    }
    return exten;
}

void testScript(KVRCallLeg*, const ZQString&)
{
    std::lock_guard<std::mutex> lock(g_workflowMutex);
    ++g_scriptRuns;
}

void ran(const char* name)
{
    std::lock_guard<std::mutex> lock(g_workflowMutex);
    g_ran.push_back(name);
}

KVRStatus nodeOk(KVRCallLeg*, ZQString&)
{
    ran("ok");
    return 0;
}
KVRStatus nodeFail(KVRCallLeg*, ZQString&)
{
    ran("fail");
    return 1;
}
KVRStatus nodeBreak(KVRCallLeg*, ZQString&)
{
    ran("break");
    return 5;
}
// Jumps back to 1 the first time only.
KVRStatus nodeBackOnce(KVRCallLeg* leg, ZQString&)
{
    static std::atomic<int> runs{0};
    ran("back");
    if (runs.fetch_add(1) == 0)
        leg->setNextActionId(1);
    return 0;
}

// Counted on the leg's thread, read by the test after it has seen the run.
std::mutex g_handlerMutex;
std::condition_variable g_handlerRan;
int g_handlerRuns = 0;
void countHandlerRun()
{
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    ++g_handlerRuns;
    g_handlerRan.notify_all();
}
bool waitHandlerRuns(int runs, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(g_handlerMutex);
    return g_handlerRan.wait_for(lock, limit, [runs] { return g_handlerRuns >= runs; });
}
int handlerRuns()
{
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    return g_handlerRuns;
}
KVRStatus refusingHandler(KVRCallLeg*)
{
    countHandlerRun();
    return 1;
}
KVRStatus passingHandler(KVRCallLeg*)
{
    countHandlerRun();
    return 0;
}

class KVRCallLegStatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ready = startTestProtocolRuntime(s_error);
        KVRPluginManager* plugins = KVRPluginManager::getInstance();
        plugins->addAppNode(ZQString(u"t_ok"), nodeOk, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"t_fail"), nodeFail, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"t_break"), nodeBreak, ZQString(), ZQString());
        plugins->addAppNode(ZQString(u"t_back"), nodeBackOnce, ZQString(), ZQString());
        KVRSetLegServices({testMatch, nullptr, testScript, nullptr, nullptr});
    }

    void SetUp() override
    {
        if (!s_ready)
            GTEST_SKIP() << s_error;
        TestProtocol::instance().reset();
        sink = new TextSink;
        sinkIndex = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
        std::lock_guard<std::mutex> lock(g_workflowMutex);
        g_workflow.clear();
        g_ran.clear();
    }

    void TearDown() override
    {
        if (sinkIndex >= 0)
            DiagnosticLogger::Instance()->unregisterSystemSink(sinkIndex);
        KVRCallLegManager::getInstance()->setIdleTimeout(300000);
    }

    // A filed "test" leg with a profile of context "ctx", not launched.
    KVRCallLeg* newLeg()
    {
        KVRCause cause = KVR_CAUSE_NONE;
        KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
        EXPECT_NE(leg, nullptr) << cause;
        if (leg != nullptr)
            leg->setCallerProfile(new KVRCallerProfile(ZQString(u"u"), ZQString(u"name"), ZQString(u"123"),
                                                       ZQString(u"ctx"), ZQString(u"1000")));
        return leg;
    }

    // Requests START, launches and waits for the leg's end; the states its
    // slots saw and the cause at its HANGUP slot.
    void runToEnd(KVRCallLeg* leg, std::vector<KVRCallLegState>& states, int& cause)
    {
        ZQString uuid = leg->getuuid();
        int before = TestProtocol::instance().destroyed();
        leg->setState(CS_START);
        ASSERT_EQ(leg->launch(), 0);
        ASSERT_TRUE(TestProtocol::instance().waitDestroyed(before + 1, 10s));
        states = TestProtocol::instance().statesOf(uuid);
        cause = TestProtocol::instance().hangupCauseOf(uuid);
    }

    static bool s_ready;
    static std::string s_error;
    TextSink* sink = nullptr;
    int sinkIndex = -1;
};

bool KVRCallLegStatesTest::s_ready = false;
std::string KVRCallLegStatesTest::s_error;

TEST_F(KVRCallLegStatesTest, TransitionTableAcceptsDropsOrRefusesEachRequest)
{
    // Per current state (rows) and request (columns ALLOC..STOP):
    // A accepted, s dropped silently, W refused with the warning line.
    const char* table[CS_STOP + 1] = {
        "sAAAAAAAA", // ALLOC
        "WsAAAAAAW", // START
        "WWsAAAAAW", // RING
        "WWWsAAAAW", // SENDRECV
        "WWWAsAAAW", // EXEC
        "WWAAAsAAW", // HOLD
        "AAAAAAsAA", // RESET
        "ssssssssA", // HANGUP
        "sssssssss", // STOP
    };
    for (int from = CS_ALLOC; from <= CS_STOP; ++from) {
        for (int to = CS_ALLOC; to <= CS_STOP; ++to) {
            SCOPED_TRACE(std::string(KVRCallLeg::stateName(KVRCallLegState(from))) + " -> " +
                         KVRCallLeg::stateName(KVRCallLegState(to)));
            KVRCallLeg* leg = newLeg();
            ASSERT_NE(leg, nullptr);
            // Bring the unlaunched leg into the row's state.
            if (from == CS_STOP) {
                leg->setState(CS_HANGUP);
                leg->setState(CS_STOP);
            } else if (from != CS_ALLOC) {
                leg->setState(KVRCallLegState(from));
            }
            leg->lockStateMutex();
            while (leg->getPendingStateCount() > 0)
                leg->processState();
            leg->unlockStateMutex();
            ASSERT_EQ(leg->getState(), from);

            std::string line = "Invalid State Change " + std::to_string(from) + " -> " + std::to_string(to);
            size_t warnings = sink->count(u16(line));
            leg->setState(KVRCallLegState(to));
            leg->lockStateMutex();
            leg->processState();
            leg->unlockStateMutex();
            char expected = table[from][to];
            EXPECT_EQ(leg->getState(), expected == 'A' ? to : from);
            EXPECT_EQ(sink->count(u16(line)), warnings + (expected == 'W' ? 1 : 0));
            KVRCallLegManager::getInstance()->cleanupLeg(leg);
        }
    }
}

TEST_F(KVRCallLegStatesTest, HangupCausesFirstWinsAndPlainHangupGives200)
{
    KVRCallLeg* first = newLeg();
    ASSERT_NE(first, nullptr);
    KVRLogger::getInstance()->setLogLevel(ZQString(u"DEBUG"));
    first->hangup(KVR_CAUSE_BUSY_HERE, __FILE__, __LINE__);
    first->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
    KVRLogger::getInstance()->setLogLevel(ZQString(u"INFO"));
    EXPECT_EQ(first->getCause(), KVR_CAUSE_BUSY_HERE);
    EXPECT_EQ(first->getState(), CS_HANGUP);
    EXPECT_GE(sink->count(u"Hangup Call (cause 486), from PLQMGCallLegStates_test.cpp:"), 1u);
    KVRCallLegManager::getInstance()->cleanupLeg(first);

    KVRCallLeg* plain = newLeg();
    ASSERT_NE(plain, nullptr);
    plain->setState(CS_HANGUP);
    EXPECT_EQ(plain->getState(), CS_HANGUP);
    EXPECT_EQ(plain->getCause(), KVR_CAUSE_OK);
    KVRCallLegManager::getInstance()->cleanupLeg(plain);
}

TEST_F(KVRCallLegStatesTest, LaunchedLegRunsStartOnceAndEndsWithItsCause)
{
    KVRCallLeg* leg = newLeg();
    ASSERT_NE(leg, nullptr);
    TestProtocolScript script;
    script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
        if (state == CS_START) {
            // A repeated START is dropped; the leg goes on to RING and is
            // hung up there.
            l.setState(CS_START);
            l.setState(CS_RING);
        } else if (state == CS_RING) {
            l.hangup(KVR_CAUSE_BUSY_HERE, __FILE__, __LINE__);
        }
    };
    TestProtocol::instance().setScript(script);
    std::vector<KVRCallLegState> states;
    int cause = 0;
    runToEnd(leg, states, cause);
    EXPECT_EQ(states, (std::vector<KVRCallLegState>{CS_START, CS_RING, CS_HANGUP}));
    EXPECT_EQ(cause, KVR_CAUSE_BUSY_HERE);
    EXPECT_EQ(sink->count(u"CallLeg Ended"), 1u);
}

TEST_F(KVRCallLegStatesTest, TimeOutsEndTheLeg)
{
    struct Case {
        const char* what;
        bool holdLimited;
        uint32_t idleMs;
        int cause;
    } cases[] = {
        // maxHoldTime is 0: the first wait in HOLD ends the leg.
        {"held leg with a hold limit", true, 300000, KVR_CAUSE_CRASH},
        {"idle leg", false, 50, KVR_CAUSE_GATEWAY_TIME_OUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KVRCallLegManager::getInstance()->setIdleTimeout(c.idleMs);
        KVRCallLeg* leg = newLeg();
        ASSERT_NE(leg, nullptr);
        if (c.holdLimited)
            leg->setFlag(HOLD_LIMITED);
        TestProtocolScript script;
        script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
            if (state == CS_START)
                l.setState(CS_HOLD);
        };
        TestProtocol::instance().setScript(script);
        std::vector<KVRCallLegState> states;
        int cause = 0;
        runToEnd(leg, states, cause);
        EXPECT_EQ(states, (std::vector<KVRCallLegState>{CS_START, CS_HOLD, CS_HANGUP}));
        EXPECT_EQ(cause, c.cause);
        EXPECT_GE(sink->count(u"after being at state 5 for"), 1u);
    }
}

TEST_F(KVRCallLegStatesTest, HandlerChainStopsAtTheFirstNonZeroResult)
{
    // An originated leg without the workflow flag goes to HOLD in the core's
    // SENDRECV step, which shows whether that step ran.
    struct Case {
        const char* what;
        KVRStatus slotResult;
        KVRStateHandler handler;
        int handlerRuns;
        bool coreStepRan;
    } cases[] = {
        {"slot 0, no handler", 0, nullptr, 0, true},
        {"slot 0, handler 0", 0, passingHandler, 1, true},
        {"slot 0, handler 1", 0, refusingHandler, 1, false},
        {"slot 1", 1, passingHandler, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_handlerMutex);
            g_handlerRuns = 0;
        }
        KVRCallLeg* leg = newLeg();
        ASSERT_NE(leg, nullptr);
        leg->setFlag(ORIGINATED);
        if (c.handler != nullptr)
            leg->addHandler(c.handler, CS_SENDRECV);
        TestProtocolScript script;
        script.stateResult[CS_SENDRECV] = c.slotResult;
        script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
            if (state == CS_START)
                l.setState(CS_SENDRECV);
            else if (state == CS_HOLD)
                l.hangup(KVR_CAUSE_OK, nullptr, 0);
        };
        TestProtocol::instance().setScript(script);
        ZQString uuid = leg->getuuid();
        int before = TestProtocol::instance().destroyed();
        leg->setState(CS_START);
        ASSERT_EQ(leg->launch(), 0);
        if (!c.coreStepRan) {
            // Nothing moves the leg on: end it from here once SENDRECV ran.
            ASSERT_TRUE(TestProtocol::instance().waitSlots(uuid, 2, 10s));
            // The handler runs after the protocol slot: let it finish first.
            ASSERT_TRUE(waitHandlerRuns(c.handlerRuns, 10s));
            KVRCallLegUse use = KVRCallLegManager::getInstance()->locateAndUse(uuid);
            ASSERT_TRUE(use);
            use->hangup(KVR_CAUSE_OK, nullptr, 0);
        }
        ASSERT_TRUE(TestProtocol::instance().waitDestroyed(before + 1, 10s));
        std::vector<KVRCallLegState> expected{CS_START, CS_SENDRECV};
        if (c.coreStepRan)
            expected.push_back(CS_HOLD);
        expected.push_back(CS_HANGUP);
        EXPECT_EQ(TestProtocol::instance().statesOf(uuid), expected);
        EXPECT_EQ(handlerRuns(), c.handlerRuns);
    }
}

TEST_F(KVRCallLegStatesTest, ApplicationLoopRunsNodesBySequenceAndEndsWithItsCause)
{
    struct Case {
        const char* what;
        std::vector<Entry> workflow;
        std::vector<std::string> ran;
        int cause;
    } cases[] = {
        {"no workflow entry", {}, {}, KVR_CAUSE_NOT_FOUND},
        {"nodes then break", {{u"t_ok", 1}, {u"t_ok", 2}, {u"t_break", 3}, {u"t_ok", 4}}, {"ok", "ok", "break"},
         KVR_CAUSE_SERVICE_UNAVAILABLE},
        {"list runs out", {{u"t_ok", 1}, {u"t_ok", 2}}, {"ok", "ok"}, KVR_CAUSE_SERVICE_UNAVAILABLE},
        {"five failures", {{u"t_fail", 1}, {u"t_fail", 2}, {u"t_fail", 3}, {u"t_fail", 4}, {u"t_fail", 5},
                           {u"t_ok", 6}},
         {"fail", "fail", "fail", "fail", "fail"}, KVR_CAUSE_SERVICE_UNAVAILABLE},
        {"jump back re-matches", {{u"t_ok", 1}, {u"t_back", 2}, {u"t_break", 3}}, {"ok", "back", "ok", "back", "break"},
         KVR_CAUSE_SERVICE_UNAVAILABLE},
        {"gap in the sequence", {{u"t_ok", 1}, {u"t_ok", 3}}, {"ok"}, KVR_CAUSE_SERVICE_UNAVAILABLE},
        {"unknown application", {{u"t_none", 1}}, {}, KVR_CAUSE_SERVICE_UNAVAILABLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(g_workflowMutex);
            g_workflow = c.workflow;
            g_ran.clear();
        }
        KVRCallLeg* leg = newLeg();
        ASSERT_NE(leg, nullptr);
        TestProtocolScript script;
        script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
            if (state == CS_START)
                l.setState(CS_SENDRECV);
        };
        TestProtocol::instance().setScript(script);
        std::vector<KVRCallLegState> states;
        int cause = 0;
        runToEnd(leg, states, cause);
        EXPECT_EQ(cause, c.cause);
        std::lock_guard<std::mutex> lock(g_workflowMutex);
        EXPECT_EQ(g_ran, c.ran);
    }
}

TEST_F(KVRCallLegStatesTest, ScriptContextRunsTheScriptWithoutMatching)
{
    {
        std::lock_guard<std::mutex> lock(g_workflowMutex);
        g_workflow = {{u"t_ok", 1}};
        g_scriptRuns = 0;
    }
    KVRCallLeg* leg = newLeg();
    ASSERT_NE(leg, nullptr);
    leg->getCallerProfile()->context = ZQString(u"scripts/call.js");
    TestProtocolScript script;
    script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
        if (state == CS_START)
            l.setState(CS_SENDRECV);
    };
    TestProtocol::instance().setScript(script);
    std::vector<KVRCallLegState> states;
    int cause = 0;
    runToEnd(leg, states, cause);
    EXPECT_EQ(states, (std::vector<KVRCallLegState>{CS_START, CS_SENDRECV, CS_EXEC, CS_HANGUP}));
    EXPECT_EQ(cause, KVR_CAUSE_SERVICE_UNAVAILABLE);
    std::lock_guard<std::mutex> lock(g_workflowMutex);
    EXPECT_EQ(g_scriptRuns, 1);
    EXPECT_TRUE(g_ran.empty());
}

// Relays end on a leg's state, read without its lock, and then read its
// cause: a leg seen in HANGUP must already show the cause it ends with.
// Pairs of threads: a writer makes a leg and hangs it up while a reader
// spins on its state and then reads the cause.
TEST_F(KVRCallLegStatesTest, HangupIsNeverSeenBeforeItsCause)
{
    struct Case {
        const char* name;
        std::function<void(KVRCallLeg&)> end;
        KVRCause cause;
    } cases[] = {
        {"hangup(702)", [](KVRCallLeg& leg) { leg.hangup(KVR_CAUSE_CRASH, nullptr, 0); }, KVR_CAUSE_CRASH},
        {"setState(HANGUP)", [](KVRCallLeg& leg) { leg.setState(CS_HANGUP); }, KVR_CAUSE_OK},
    };
    const int kPairs = std::max(2, std::min(4, static_cast<int>(std::thread::hardware_concurrency()) / 2));
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer checks each byte of a new leg's frames as they are
    // cleared, about a millisecond a leg: fewer legs keep the run to a few
    // seconds there.
    const int kLegsPerPair = 250;
#else
    const int kLegsPerPair = 5000;
#endif
    // The hang-up lines would fill the sink: this test reads none of them.
    KVRLogger::getInstance()->setLogLevel(ZQString(u"WARNING"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> early{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int p = 0; p < kPairs; ++p) {
            threads.emplace_back([&] {
                std::atomic<StubLeg*> slot{nullptr};
                std::atomic<bool> armed{false};
                std::atomic<bool> seen{false};
                std::thread reader([&] {
                    for (int i = 0; i < kLegsPerPair; ++i) {
                        StubLeg* leg;
                        while ((leg = slot.load(std::memory_order_acquire)) == nullptr)
                            std::this_thread::yield();
                        armed.store(true, std::memory_order_release);
                        while (leg->getState() != CS_HANGUP) {
                        }
                        KVRCause cause = leg->getCause();
                        if (cause == KVR_CAUSE_NONE)
                            early.fetch_add(1, std::memory_order_relaxed);
                        else if (cause != c.cause)
                            wrong.fetch_add(1, std::memory_order_relaxed);
                        slot.store(nullptr, std::memory_order_relaxed);
                        seen.store(true, std::memory_order_release);
                    }
                });
                for (int i = 0; i < kLegsPerPair; ++i) {
                    auto leg = std::make_unique<StubLeg>();
                    leg->setState(CS_EXEC);
                    leg->lockStateMutex();
                    leg->processState();
                    leg->unlockStateMutex();
                    armed.store(false, std::memory_order_relaxed);
                    seen.store(false, std::memory_order_relaxed);
                    slot.store(leg.get(), std::memory_order_release);
                    while (!armed.load(std::memory_order_acquire))
                        std::this_thread::yield();
                    c.end(*leg);
                    while (!seen.load(std::memory_order_acquire))
                        std::this_thread::yield();
                }
                reader.join();
            });
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(early.load(), 0) << "of " << kPairs * kLegsPerPair << " legs";
        EXPECT_EQ(wrong.load(), 0);
    }
    KVRLogger::getInstance()->setLogLevel(ZQString(u"INFO"));
}

} // namespace
