// The event distributor and the control interface's requests, with "test"
// legs and a recording controller.
#include "core/KVREventDistributor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLegServices.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "tests/core/LogCapture.h"
#include "tests/core/plugins/TestProtocol.h"
#include "tests/core/plugins/TestProtocolRuntime.h"

namespace {

using namespace std::chrono_literals;

struct Result {
    int slot;
    std::u16string requestId;
    std::u16string uuid;
    KVRStatus status;
    std::vector<std::u16string> output;
};

struct Event {
    KVRCallLegEventType type;
    int value; // state or indication
    bool operator==(const Event& o) const { return type == o.type && value == o.value; }
};

class RecordingControl : public KVRControl {
public:
    KVRStatus controlMessage(const ZQString&) override { return 0; }
    KVRStatus controlNotice(const ZQString&) override { return 0; }
    KVRStatus controlMessage5(const ZQString&, const ZQString&, const ZQString&, const ZQString&,
                              const ZQString&) override
    {
        return 0;
    }
    KVRStatus controlMessage3(const ZQString&, const ZQString&, const ZQString&) override { return 0; }
    KVRStatus createLegResult(ZQString& id, const ZQString& uuid, KVRStatus status) override
    {
        return add({4, id.c_str(), uuid.c_str(), status, {}});
    }
    KVRStatus moveLegResult(ZQString& id, const ZQString& uuid, KVRStatus status) override
    {
        return add({5, id.c_str(), uuid.c_str(), status, {}});
    }
    KVRStatus hangupLegResult(ZQString& id, const ZQString& uuid, KVRStatus status) override
    {
        return add({6, id.c_str(), uuid.c_str(), status, {}});
    }
    KVRStatus commandResult(ZQString& id, const ZQString& uuid, std::vector<ZQString>& output,
                            KVRStatus status) override
    {
        Result r{7, id.c_str(), uuid.c_str(), status, {}};
        for (const ZQString& line : output)
            r.output.emplace_back(line.c_str());
        return add(r);
    }
    KVRStatus callLegEvent(const KVRCallLegEvent& event) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(event.uuid.c_str(),
                            Event{event.type, event.type == KVR_EVENT_STATE_CHANGE ? int(event.state)
                                                                                   : int(event.indication)});
        changed.notify_all();
        return 0;
    }

    std::vector<Event> eventsOf(const ZQString& uuid)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Event> of;
        for (const auto& [u, e] : events) {
            if (u == uuid.c_str())
                of.push_back(e);
        }
        return of;
    }
    bool waitEvent(const ZQString& uuid, Event wanted, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const auto& [u, e] : events) {
                if (u == uuid.c_str() && e == wanted)
                    return true;
            }
            return false;
        });
    }
    std::vector<Result> takeResults()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Result> taken;
        taken.swap(results);
        return taken;
    }

private:
    KVRStatus add(const Result& r)
    {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(r);
        return 0;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::u16string, Event>> events;
    std::vector<Result> results;
};

// Services as the workflow and bridge code would install them: contexts
// "default" and "sales", creation of a launched "test" leg, moves recorded.
std::mutex g_mutex;
std::vector<std::u16string> g_moves;
KVRStatus g_moveStatus = 0;

bool hasContext(const ZQString& name)
{
    return name == u"default" || name == u"sales";
}

KVRStatus createCallLeg(KVRCallLeg*, KVRCallLeg** result, const ZQString& destination, const ZQString& name,
                        const ZQString& number, uint32_t, int, const ZQString& context, uint32_t flags)
{
    *result = nullptr;
    int bar = destination.indexOf(u'|');
    if (bar < 0)
        return 1;
    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(destination.substring(bar), cause);
    if (leg == nullptr)
        return 4;
    leg->setCallerProfile(new KVRCallerProfile(ZQString(), name, number, context,
                                               destination.substring(bar + 1, destination.length())));
    leg->setFlag(ORIGINATED | flags);
    leg->increaseInUse();
    leg->setState(CS_START);
    if (leg->launch() != 0) {
        leg->decreaseInUse();
        KVRCallLegManager::getInstance()->cleanupLeg(leg);
        return 1;
    }
    *result = leg;
    return 0;
}

KVRStatus moveToApp(KVRCallLeg* leg, const ZQString& node, const ZQString& args)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ZQString text = leg->getuuid() + u" " + node + u" " + args;
    g_moves.emplace_back(text.c_str());
    return g_moveStatus;
}

KVRStatus commandEcho(KVRCallLeg* leg, const ZQString& args, std::vector<ZQString>& output)
{
    output.push_back(leg != nullptr ? leg->getuuid() : ZQString(u"no leg"));
    output.push_back(args);
    return args == u"fail" ? 1 : 0;
}

class KVREventDistributorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ready = startTestProtocolRuntime(s_error);
        KVRSetLegServices({nullptr, hasContext, nullptr, createCallLeg, moveToApp});
        KVRPluginManager::getInstance()->addCommandNode(ZQString(u"t_echo"), commandEcho, ZQString(), ZQString());
    }
    void SetUp() override
    {
        if (!s_ready)
            GTEST_SKIP() << s_error;
        TestProtocol::instance().reset();
        KVREventDistributor::getInstance()->addControlInstance(&control);
    }
    void TearDown() override { KVREventDistributor::getInstance()->removeControlInstance(&control); }

    // A launched "test" leg that parks in RING until it is hung up.
    ZQString parkedLeg()
    {
        TestProtocolScript script;
        script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
            if (state == CS_START)
                l.setState(CS_RING);
        };
        TestProtocol::instance().setScript(script);
        KVRCause cause = KVR_CAUSE_NONE;
        KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
        EXPECT_NE(leg, nullptr);
        if (leg == nullptr)
            return ZQString();
        leg->setCallerProfile(new KVRCallerProfile(ZQString(u"u"), ZQString(u"n"), ZQString(u"1"),
                                                   ZQString(u"default"), ZQString(u"1000")));
        ZQString uuid = leg->getuuid();
        leg->setState(CS_START);
        EXPECT_EQ(leg->launch(), 0);
        EXPECT_TRUE(TestProtocol::instance().waitSlots(uuid, 2, 10s));
        return uuid;
    }

    static bool s_ready;
    static std::string s_error;
    RecordingControl control;
};

bool KVREventDistributorTest::s_ready = false;
std::string KVREventDistributorTest::s_error;

TEST_F(KVREventDistributorTest, ControllerReceivesStateEventsAndIndicationsInOrder)
{
    TestProtocolScript script;
    script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
        if (state == CS_START) {
            l.setState(CS_RING);
        } else if (state == CS_RING) {
            l.ringing();
            l.progress();
            l.answer();
            l.hangup(KVR_CAUSE_BUSY_HERE, nullptr, 0);
        }
    };
    TestProtocol::instance().setScript(script);
    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
    ASSERT_NE(leg, nullptr);
    leg->setCallerProfile(new KVRCallerProfile());
    ZQString uuid = leg->getuuid();
    int before = TestProtocol::instance().destroyed();
    leg->setState(CS_START);
    ASSERT_EQ(leg->launch(), 0);
    ASSERT_TRUE(TestProtocol::instance().waitDestroyed(before + 1, 10s));
    std::vector<Event> expected{
        {KVR_EVENT_STATE_CHANGE, CS_START}, {KVR_EVENT_STATE_CHANGE, CS_RING},
        {KVR_EVENT_INDICATION, KVR_IND_RINGING}, {KVR_EVENT_INDICATION, KVR_IND_PROGRESS},
        {KVR_EVENT_INDICATION, KVR_IND_ANSWER}, {KVR_EVENT_STATE_CHANGE, CS_HANGUP},
    };
    EXPECT_EQ(control.eventsOf(uuid), expected);
}

TEST_F(KVREventDistributorTest, EachRegistrationReceivesTheEventOnce)
{
    RecordingControl second;
    KVREventDistributor* distributor = KVREventDistributor::getInstance();
    distributor->addControlInstance(&second);
    distributor->addControlInstance(&second);
    ZQString uuid(u"00000000-0000-0000-0000-000000000001");
    distributor->createAndSendEvent(uuid, KVR_EVENT_STATE_CHANGE, KVR_IND_NONE, CS_EXEC);
    distributor->removeControlInstance(&second);
    distributor->createAndSendEvent(uuid, KVR_EVENT_INDICATION, KVR_IND_REMOTE_RINGING, CS_ALLOC);
    distributor->removeControlInstance(&second);
    distributor->removeControlInstance(&second); // not listed any more: nothing happens
    distributor->createAndSendEvent(uuid, KVR_EVENT_INDICATION, KVR_IND_REMOTE_ANSWER, CS_ALLOC);
    Event exec{KVR_EVENT_STATE_CHANGE, CS_EXEC};
    Event ringing{KVR_EVENT_INDICATION, KVR_IND_REMOTE_RINGING};
    Event answer{KVR_EVENT_INDICATION, KVR_IND_REMOTE_ANSWER};
    EXPECT_EQ(second.eventsOf(uuid), (std::vector<Event>{exec, exec, ringing}));
    EXPECT_EQ(control.eventsOf(uuid), (std::vector<Event>{exec, ringing, answer}));
}

TEST_F(KVREventDistributorTest, CreateRequestGivesTheLegItsContextBeforeItRuns)
{
    // What the leg has when its thread's first slot runs.
    static std::mutex seenMutex;
    static std::u16string seenContext;
    static int seenFlag = -1;
    TestProtocolScript script;
    script.onState = [](TestProtocolLeg& l, KVRCallLegState state) {
        if (state == CS_START) {
            std::lock_guard<std::mutex> lock(seenMutex);
            seenContext = l.getCallerProfile()->context.c_str();
            seenFlag = l.testFlag(RUN_WORKFLOW);
            l.hangup(KVR_CAUSE_OK, nullptr, 0);
        }
    };
    struct Case {
        const char16_t* context;
        const char16_t* used;
        KVRStatus returned;
        KVRStatus reported;
        bool made;
    } cases[] = {
        {u"", u"default", 0, 0, true},
        {u"sales", u"sales", 0, 0, true},
        {u"nowhere", u"nowhere", 1, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ZQString(c.used).toMultiByte().c_str()));
        TestProtocol::instance().setScript(script);
        int before = TestProtocol::instance().destroyed();
        ZQString context(c.context);
        EXPECT_EQ(control.createLegRequest(ZQString(u"r1"), ZQString(u"test|1000"), context, ZQString(u"123"),
                                           ZQString(u"Name"), 1000),
                  c.returned);
        EXPECT_EQ(context, ZQString(c.used));
        std::vector<Result> results = control.takeResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].slot, 4);
        EXPECT_EQ(results[0].requestId, u"r1");
        EXPECT_EQ(results[0].status, c.reported);
        EXPECT_EQ(results[0].uuid.empty(), !c.made);
        if (c.made) {
            ASSERT_TRUE(TestProtocol::instance().waitDestroyed(before + 1, 10s));
            std::lock_guard<std::mutex> lock(seenMutex);
            EXPECT_EQ(seenContext, c.used);
            EXPECT_EQ(seenFlag, 1);
        }
    }
}

TEST_F(KVREventDistributorTest, HangupAndMoveRequestsFindTheLegOrReportNotFound)
{
    ZQString uuid = parkedLeg();
    ASSERT_FALSE(uuid.isEmpty());
    ZQString empty;
    ZQString unknown(u"11111111-2222-3333-4444-555555555555");

    // An empty uuid returns 6 and reports nothing.
    EXPECT_EQ(control.hangupLegRequest(ZQString(u"h0"), empty, KVR_CAUSE_BUSY_HERE), 6);
    EXPECT_EQ(control.moveLegRequest(ZQString(u"m0"), empty, ZQString(u"t_app"), ZQString(u"x")), 6);
    EXPECT_TRUE(control.takeResults().empty());

    EXPECT_EQ(control.hangupLegRequest(ZQString(u"h1"), unknown, KVR_CAUSE_BUSY_HERE), 6);
    EXPECT_EQ(control.moveLegRequest(ZQString(u"m1"), unknown, ZQString(u"t_app"), ZQString(u"x")), 6);
    g_moveStatus = 3;
    EXPECT_EQ(control.moveLegRequest(ZQString(u"m2"), uuid, ZQString(u"t_app"), ZQString(u"x")), 3);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ASSERT_EQ(g_moves.size(), 1u);
        EXPECT_EQ(g_moves.back(), (uuid + u" t_app x").c_str());
    }
    int before = TestProtocol::instance().destroyed();
    EXPECT_EQ(control.hangupLegRequest(ZQString(u"h2"), uuid, KVR_CAUSE_BUSY_HERE), 0);
    ASSERT_TRUE(TestProtocol::instance().waitDestroyed(before + 1, 10s));
    EXPECT_EQ(TestProtocol::instance().hangupCauseOf(uuid), KVR_CAUSE_BUSY_HERE);

    std::vector<Result> results = control.takeResults();
    ASSERT_EQ(results.size(), 4u);
    struct Expected {
        int slot;
        const char16_t* id;
        KVRStatus status;
    } expected[] = {{6, u"h1", 6}, {5, u"m1", 6}, {5, u"m2", 3}, {6, u"h2", 0}};
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i].slot, expected[i].slot);
        EXPECT_EQ(results[i].requestId, expected[i].id);
        EXPECT_EQ(results[i].status, expected[i].status);
    }
}

TEST_F(KVREventDistributorTest, CommandRequestReportsTheCommandsStatusAndReturnsZero)
{
    ZQString uuid = parkedLeg();
    ASSERT_FALSE(uuid.isEmpty());
    struct Case {
        const char16_t* command;
        const char16_t* args;
        bool withLeg;
        KVRStatus returned;
        KVRStatus reported;
        std::vector<std::u16string> output;
    } cases[] = {
        {u"t_missing", u"x", true, 6, 1, {}},
        {u"t_echo", u"ok", true, 0, 0, {uuid.c_str(), u"ok"}},
        {u"t_echo", u"fail", false, 0, 1, {u"no leg", u"fail"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ZQString(c.command).toMultiByte().c_str()));
        ZQString legId = c.withLeg ? uuid : ZQString();
        ZQString command(c.command);
        ZQString args(c.args);
        EXPECT_EQ(control.commandRequest(ZQString(u"c"), legId, command, args), c.returned);
        std::vector<Result> results = control.takeResults();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].slot, 7);
        EXPECT_EQ(results[0].status, c.reported);
        EXPECT_EQ(results[0].output, c.output);
    }
    int before = TestProtocol::instance().destroyed();
    KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(uuid);
    ASSERT_TRUE(leg);
    leg->hangup(KVR_CAUSE_OK, nullptr, 0);
    leg.reset();
    ASSERT_TRUE(TestProtocol::instance().waitDestroyed(before + 1, 10s));
}


// A controller that does what the callback rule forbids: from its event
// slot it looks legs up and hangs up a leg other than the event's.
class RuleBreakingControl : public RecordingControl {
public:
    KVRStatus callLegEvent(const KVRCallLegEvent& event) override
    {
        if (event.uuid != eventLeg)
            return 0;
        KVRCallLegUse other = KVRCallLegManager::getInstance()->locateAndUse(otherLeg);
        if (other)
            other->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
        // The event's own leg is the one thing it may act on.
        KVRCallLegUse own = KVRCallLegManager::getInstance()->locateAndUse(eventLeg);
        return 0;
    }
    ZQString eventLeg;
    ZQString otherLeg;
};

TEST_F(KVREventDistributorTest, CallsIntoTheManagerOrAnotherLegFromAnEventCallbackTripTheRuleCheck)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "breaks the lock order on purpose, which ThreadSanitizer reports as it should";
#endif
    ZQString a = parkedLeg();
    ZQString b = parkedLeg();
    RuleBreakingControl breaker;
    breaker.eventLeg = a;
    breaker.otherLeg = b;
    KVREventDistributor* distributor = KVREventDistributor::getInstance();
    LogCapture log;
    // Outside a callback the same calls are fine.
    KVRCallLegManager::getInstance()->locateAndUse(b);
    EXPECT_EQ(log.count("KVR RULE"), 0);
    EXPECT_EQ(KVREventDistributor::callbackDepth(), 0);

    distributor->addControlInstance(&breaker);
#ifdef NDEBUG
    distributor->createAndSendEvent(a, KVR_EVENT_INDICATION, KVR_IND_PROGRESS, CS_ALLOC);
    // Two lookups and one hang-up of another leg: three lines, each naming
    // the call.
    EXPECT_EQ(log.count("KVR RULE"), 3);
    EXPECT_EQ(log.count("locateAndUse called inside a call-leg event callback"), 2);
    EXPECT_EQ(log.count("hangup called inside a call-leg event callback"), 1);
#else
    EXPECT_DEATH(distributor->createAndSendEvent(a, KVR_EVENT_INDICATION, KVR_IND_PROGRESS, CS_ALLOC),
                 "event callback");
#endif
    distributor->removeControlInstance(&breaker);
    EXPECT_EQ(KVREventDistributor::callbackDepth(), 0);

    // A control request made from inside a callback is reported once.
    struct RequestingControl : public RecordingControl {
        KVRStatus callLegEvent(const KVRCallLegEvent& event) override
        {
            ZQString uuid = event.uuid;
            hangupLegRequest(ZQString(u"r"), uuid, KVR_CAUSE_OK);
            return 0;
        }
    } requester;
    distributor->addControlInstance(&requester);
#ifdef NDEBUG
    const int before = log.count("KVR RULE");
    distributor->createAndSendEvent(b, KVR_EVENT_INDICATION, KVR_IND_PROGRESS, CS_ALLOC);
    EXPECT_EQ(log.count("KVR RULE") - before, 1);
    EXPECT_EQ(log.count("hangupLegRequest called inside a call-leg event callback"), 1);
#endif
    distributor->removeControlInstance(&requester);
    KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
}

} // namespace
