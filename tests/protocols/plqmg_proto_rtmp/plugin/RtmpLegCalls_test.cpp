// RTMP calls through the leg service against the media-server simulator,
// in a test gateway with the "callu" test legs: a server's
// "CreateOutGoingCall" leg that a workflow bridges to a test leg, and a
// test leg whose workflow bridges to the server; DTMF both ways, hang-ups
// with their causes, the service's status reports, "closeService" and a
// lost main connection, the request's parameter forms and the leg limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/PLQMGAppNodesHelper.h"
#include "platform/zqPthread.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpLegTestSupport.h"

namespace {

using rtmplegs::findArrays;
using rtmplegs::mb;
using rtmplegs::serverArray;
using rtmplegs::SimArray;
using rtmplegs::waitArrays;
using rtmpsim::waitFor;
using std::chrono::milliseconds;

const char kPasscode[] = "SENTINEL-leg-pw-31";
const char kApp[] = "legs/i";

// The simulator's leg application: a leg that announces itself as
// originator is told to start; one that announces itself as receiver rings
// and answers. Application legs/n never tells a leg anything.
const char kScenario[] = R"({"apps": {
  "registry/LegReg": {"on_connect": [{"delay": 0.1, "call": "onRequest", "args": ["S", "rtmp://X/A/legs/i"]},
                                      {"delay": 0.1, "call": "onRequest", "args": ["N", "rtmp://X/A/legs/n"]}]},
  "registry/CtlReg": {"on_connect": [{"delay": 0.1, "call": "onRequest", "args": ["C", "rtmp://X/A/ctl/i"]}]},
  "legs/i": {"on_array": [
    {"match": {"7": "onLeg", "11": "originator"},
     "actions": [{"delay": 0.1, "send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegStatus", "leg.state.init"]}]},
    {"match": {"7": "onLeg", "11": "receiver"},
     "actions": [{"delay": 0.1, "send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegStatus", "leg.state.ring"]},
                 {"delay": 0.3, "send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegStatus", "leg.state.sendrecv"]}]}
  ]},
  "legs/n": {}}})";

class RtmpLegCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_sim = new rtmpsim::Simulator();
        if (!s_sim->start(kScenario)) {
            s_error = "the simulator did not start";
            return;
        }
        std::string host = "127.0.0.1:" + std::to_string(s_sim->port);
        std::string xml = R"(<rtmp>
  <Registrations><LegService><Server host=")" + host + R"(">LegReg</Server></LegService>
    <ControlService><Server host=")" + host + R"(">CtlReg</Server></ControlService></Registrations>
  <Profiles>
    <Profile><ProfileID>P</ProfileID><Server>)" + host + R"(</Server><Application>legs</Application>
      <Instance>i</Instance><Context>rtmpin</Context><PassCode>)" + kPasscode + R"(</PassCode></Profile>
    <Profile><ProfileID>Q</ProfileID><Server>)" + host + R"(</Server><Application>legs</Application>
      <Instance>n</Instance><Context>rtmpin</Context></Profile>
    <Profile><ProfileID>L</ProfileID><Server>)" + host + R"(</Server><Application>limit</Application>
      <Instance>i</Instance></Profile>
  </Profiles>
  <CallLegs><Audio><SilenceLevel>5</SilenceLevel><SilenceTimeout>300</SilenceTimeout></Audio></CallLegs>
</rtmp>)";
        std::string contexts = callTestContext("rtmpin", "bridge", "callu|1000") +
                               callTestContext("tortmp", "bridge", "rtmp|u@P") +
                               callTestContext("ctlctx", "wait", "60") +
                               callTestContext("probectx", "probe", "");
        if (!rtmplegs::startRtmpTestGateway(contexts, xml, s_error))
            return;
        s_url = "rtmp://" + host + "/legs/i";
        RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
        s_controlUrl = "rtmp://" + host + "/ctl/i";
        s_ready = waitFor(
            [&] {
                RtmpCallControlServicePtr control = manager->findControlService(ZQString(s_controlUrl.c_str()));
                return manager->findConnectedLegService(ZQString(s_url.c_str())) && control && control->isConnected();
            },
            20);
        if (!s_ready)
            s_error = "the leg service did not connect: " + s_sim->dump();
    }

    static void TearDownTestSuite()
    {
        KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
        delete s_sim;
        s_sim = nullptr;
        removeCallTestGateway();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_error;
        CallTestWorld::instance().setScript(CallTestScript());
        m_before = CallTestWorld::instance().made().size();
    }

    void TearDown() override { KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK); }

    static RTMPCallLegServicePtr service()
    {
        return RTMPConnectionManager::peekInstance()->findLegService(ZQString(s_url.c_str()));
    }

    // Asks the server side for a leg; the uuid of its "onLeg", empty when
    // none came.
    std::string createCall(const std::vector<std::string>& params, const std::string& reference)
    {
        std::vector<std::string> all{"CreateOutGoingCall"};
        all.insert(all.end(), params.begin(), params.end());
        s_sim->order(kApp, "[{\"send_array\": " + serverArray(2, "S", all) + "}]");
        if (!waitArrays(*s_sim, {{7, "onLeg"}, {12, reference}}, 1))
            return std::string();
        return findArrays(*s_sim, {{7, "onLeg"}, {12, reference}})[0].at(1);
    }

    static void control(const std::vector<std::string>& params)
    {
        s_sim->order("ctl/i", "[{\"send_array\": " + serverArray(12, "", params) + ", \"method\": \"MGControlServiceMessage\"}]");
    }

    static void toLeg(const std::string& uuid, const std::vector<std::string>& params)
    {
        s_sim->order(kApp, "[{\"send_array\": " + serverArray(1, uuid, params) + "}]");
    }

    std::string madeLeg(size_t n)
    {
        CallTestWorld& world = CallTestWorld::instance();
        world.poll(milliseconds(15000), [&] { return world.made().size() > m_before + n; });
        std::vector<std::string> made = world.made();
        return made.size() > m_before + n ? made[m_before + n] : std::string();
    }

    static std::shared_ptr<CallLegRecord> record(const std::string& uuid)
    {
        return CallTestWorld::instance().record(ZQString(uuid.c_str()));
    }

    static bool ended(const std::string& uuid)
    {
        auto r = record(uuid);
        return CallTestWorld::instance().poll(milliseconds(15000), [&] {
            std::lock_guard<std::mutex> lock(r->mutex);
            return r->ended;
        });
    }

    static bool gone(const std::string& uuid)
    {
        return waitFor([&] { return !KVRCallLegManager::getInstance()->locateAndUse(ZQString(uuid.c_str())); }, 15);
    }

    static std::string s_error;
    static bool s_ready;
    static std::string s_url;
    static std::string s_controlUrl;
    static rtmpsim::Simulator* s_sim;
    size_t m_before = 0;
};

std::string RtmpLegCalls::s_error;
bool RtmpLegCalls::s_ready = false;
std::string RtmpLegCalls::s_url;
std::string RtmpLegCalls::s_controlUrl;
rtmpsim::Simulator* RtmpLegCalls::s_sim = nullptr;

TEST_F(RtmpLegCalls, ServerCallIsBridgedToATestLegWithDtmfBothWaysAndEndsWithTheServersCause)
{
    // The service announced itself with its profile when it connected.
    EXPECT_GE(findArrays(*s_sim, {{7, "onStatus"}, {9, "legService.status.ready"}, {10, "P"}}).size(), 1u);
    EXPECT_GE(findArrays(*s_sim, {{7, "onStatus"}, {9, "legService.status.init"}}).size(), 1u);
    size_t actives = findArrays(*s_sim, {{9, "legService.status.active"}}).size();
    size_t readies = findArrays(*s_sim, {{9, "legService.status.ready"}}).size();

    std::string uuid = createCall({"alice", "1000", "ref-call", "Alice", "5551"}, "ref-call");
    ASSERT_FALSE(uuid.empty()) << s_sim->dump();
    SimArray onLeg = findArrays(*s_sim, {{7, "onLeg"}, {12, "ref-call"}})[0];
    EXPECT_EQ(onLeg.at(2), "1");
    EXPECT_EQ(onLeg.at(4), "3");
    EXPECT_EQ(onLeg.at(5), "7");
    EXPECT_EQ(onLeg.at(8), "1000");
    EXPECT_EQ(onLeg.at(9), "alice");
    EXPECT_EQ(onLeg.at(10).rfind("kvr/S/", 0), 0u) << onLeg.at(10);
    EXPECT_EQ(onLeg.at(11), "originator");
    EXPECT_EQ(onLeg.at(13), "Alice");
    EXPECT_EQ(onLeg.at(14), "5551");
    EXPECT_EQ(onLeg.at(15), "opus");
    EXPECT_EQ(onLeg.at(16), "5");
    EXPECT_EQ(onLeg.at(17), "300");
    EXPECT_EQ(onLeg.at(18), "false");
    for (const char* state : {"leg.state.init", "leg.state.ring", "leg.state.sendrecv"})
        EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {7, "onLegStatus"}, {8, state}}, 1)) << state << s_sim->dump();
    EXPECT_TRUE(waitArrays(*s_sim, {{9, "legService.status.active"}}, actives + 1));

    // The workflow's bridge makes a test leg, which answers.
    std::string callee = madeLeg(0);
    ASSERT_FALSE(callee.empty());
    ASSERT_TRUE(waitArrays(*s_sim, {{1, uuid}, {8, "leg.message.type.indication"}, {9, "message.indication.remoteAnswer"}}, 1))
        << s_sim->dump();
    SimArray remoteAnswer =
        findArrays(*s_sim, {{1, uuid}, {9, "message.indication.remoteAnswer"}})[0];
    EXPECT_EQ(remoteAnswer.at(10), callee) << "the bridged leg's uuid";
    EXPECT_EQ(findArrays(*s_sim, {{1, uuid}, {9, "message.indication.remoteRinging"}}).size(), 1u);
    EXPECT_EQ(findArrays(*s_sim, {{1, uuid}, {9, "message.indication.remoteRinging"}})[0].strings.size(), 10u);

    // DTMF: server to test leg, test leg to server.
    toLeg(uuid, {"onLegMessage", "leg.message.type.dtmf", "7"});
    auto calleeRecord = record(callee);
    EXPECT_TRUE(CallTestWorld::instance().poll(milliseconds(10000), [&] {
        std::lock_guard<std::mutex> lock(calleeRecord->mutex);
        return !calleeRecord->digits.empty() && calleeRecord->digits[0].first == '7';
    }));
    {
        KVRCallLegUse far = KVRCallLegManager::getInstance()->locateAndUse(ZQString(callee.c_str()));
        ASSERT_TRUE(far);
        EXPECT_EQ(far->queueDTMF("9"), 0);
    }
    EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {7, "onLegMessage"}, {8, "leg.message.type.dtmf"}, {9, "9"}}, 1))
        << s_sim->dump();

    // The server hangs up with 486: the leg reports it with the cause text.
    toLeg(uuid, {"onLegStatus", "leg.state.hangup", "486"});
    ASSERT_TRUE(ended(callee));
    EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {8, "leg.state.hangup"}, {9, "486"}, {10, "kvr.cause.busyHere"}}, 1))
        << s_sim->dump();
    ASSERT_TRUE(gone(uuid));
    EXPECT_TRUE(waitArrays(*s_sim, {{9, "legService.status.ready"}}, readies + 1));
    EXPECT_EQ(service()->legCount(), 0u);
}

// A leg the server asks for starts on its own: this server never sends
// "leg.state.init", and the leg still rings, answers and runs the workflow,
// whose bridge makes a test leg. An init that comes afterwards is a second
// START and changes nothing.
TEST_F(RtmpLegCalls, AServerLegRunsItsWorkflowWithoutTheServersInit)
{
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(s_sim->port) + "/legs/n";
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    ASSERT_TRUE(waitFor([&] { return bool(manager->findConnectedLegService(ZQString(url.c_str()))); }, 20))
        << s_sim->dump();
    s_sim->order("legs/n", "[{\"send_array\": " +
                               serverArray(2, "N", {"CreateOutGoingCall", "nina", "1000", "ref-noinit"}) + "}]");
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "onLeg"}, {12, "ref-noinit"}}, 1)) << s_sim->dump();
    const std::string uuid = findArrays(*s_sim, {{7, "onLeg"}, {12, "ref-noinit"}})[0].at(1);
    for (const char* state : {"leg.state.init", "leg.state.ring", "leg.state.sendrecv"})
        EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {7, "onLegStatus"}, {8, state}}, 1)) << state << s_sim->dump();
    const std::string callee = madeLeg(0);
    ASSERT_FALSE(callee.empty()) << "the workflow did not run";

    // The server's late init, then its hang-up, in that order.
    s_sim->order("legs/n", "[{\"send_array\": " + serverArray(1, uuid, {"onLegStatus", "leg.state.init"}) +
                               "}, {\"send_array\": " +
                               serverArray(1, uuid, {"onLegStatus", "leg.state.hangup", "486"}) + "}]");
    ASSERT_TRUE(ended(callee));
    ASSERT_TRUE(gone(uuid));
    EXPECT_EQ(findArrays(*s_sim, {{1, uuid}, {7, "onLegStatus"}, {8, "leg.state.init"}}).size(), 1u);
}

TEST_F(RtmpLegCalls, TestLegBridgedToTheServerRingsAnswersAndHangsUp)
{
    std::string caller = startInboundCallLeg(u"callu", "tortmp");
    ASSERT_FALSE(caller.empty());
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "onLeg"}, {11, "receiver"}, {9, "user"}}, 1)) << s_sim->dump();
    SimArray onLeg = findArrays(*s_sim, {{7, "onLeg"}, {11, "receiver"}}).back();
    std::string uuid = onLeg.at(1);
    EXPECT_EQ(onLeg.at(8), "u") << "the number before the first @";
    EXPECT_EQ(onLeg.at(12), "");

    auto callerRecord = record(caller);
    auto seen = [&](KVRCallLegIndications indication) {
        return CallTestWorld::instance().poll(milliseconds(15000), [&] {
            std::lock_guard<std::mutex> lock(callerRecord->mutex);
            return std::find(callerRecord->indications.begin(), callerRecord->indications.end(), indication) !=
                   callerRecord->indications.end();
        });
    };
    EXPECT_TRUE(seen(KVR_IND_REMOTE_RINGING));
    EXPECT_TRUE(seen(KVR_IND_REMOTE_ANSWER));
    // The server's sendrecv answered the leg, which tells the server.
    EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {9, "message.indication.answer"}}, 1)) << s_sim->dump();

    {
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(caller.c_str()));
        ASSERT_TRUE(leg) << "caller ended by itself, cause " << callerRecord->hangupCause << "\n" << s_sim->dump();
        KVRCallLegHangup(leg.get(), KVR_CAUSE_BUSY_HERE);
    }
    ASSERT_TRUE(waitArrays(*s_sim, {{1, uuid}, {7, "onLegStatus"}, {8, "leg.state.hangup"}}, 1)) << s_sim->dump();
    SimArray hangup = findArrays(*s_sim, {{1, uuid}, {8, "leg.state.hangup"}})[0];
    ASSERT_EQ(hangup.strings.size(), 11u);
    EXPECT_EQ(mb(RTMPConnectionManager::peekInstance()->getCauseText(std::stoi(hangup.at(9)))), hangup.at(10));
    EXPECT_FALSE(hangup.at(10).empty());
    EXPECT_TRUE(gone(uuid));
}

TEST_F(RtmpLegCalls, RequestFormsMakeLegsOrAreDropped)
{
    struct Case {
        std::vector<std::string> params; // after "CreateOutGoingCall"
        bool made;
        std::string name, number, privacy;
    };
    const Case cases[] = {
        {{"u3", "100"}, false, "", "", ""},
        {{"u4", "100", "ref-4"}, true, "", "", "false"},
        {{"u5", "100", "ref-5", "Name5"}, true, "", "", "false"},
        {{"u6", "100", "ref-6", "Name6", "666"}, true, "Name6", "666", "false"},
        {{"u7", "100", "ref-7", "Name7", "777", "TRUE"}, true, "Name7", "777", "true"},
        {{"u7b", "100", "ref-7b", "Name7", "777", "no"}, true, "Name7", "777", "false"},
        {{"u8", "100", "ref-8", "N", "8", "true", "extra"}, false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params[0]);
        std::vector<std::string> all{"CreateOutGoingCall"};
        all.insert(all.end(), c.params.begin(), c.params.end());
        s_sim->order(kApp, "[{\"send_array\": " + serverArray(2, "S", all) + "}]");
        if (!c.made)
            continue;
        ASSERT_TRUE(waitArrays(*s_sim, {{7, "onLeg"}, {9, c.params[0]}}, 1)) << s_sim->dump();
        SimArray onLeg = findArrays(*s_sim, {{7, "onLeg"}, {9, c.params[0]}})[0];
        EXPECT_EQ(onLeg.at(12), c.params[2]);
        EXPECT_EQ(onLeg.at(13), c.name);
        EXPECT_EQ(onLeg.at(14), c.number);
        EXPECT_EQ(onLeg.at(18), c.privacy);
        toLeg(onLeg.at(1), {"onLegStatus", "leg.state.hangup"});
        EXPECT_TRUE(waitArrays(*s_sim, {{1, onLeg.at(1)}, {8, "leg.state.hangup"}, {9, "485"}}, 1));
    }
    // A last well-formed request after them: its leg announced, the server
    // has every answer to the requests before it.
    s_sim->order(kApp, "[{\"send_array\": " + serverArray(2, "S", {"CreateOutGoingCall", "u9", "100", "ref-9"}) + "}]");
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "onLeg"}, {9, "u9"}}, 1)) << s_sim->dump();
    const std::string last = findArrays(*s_sim, {{7, "onLeg"}, {9, "u9"}})[0].at(1);
    toLeg(last, {"onLegStatus", "leg.state.hangup"});
    EXPECT_TRUE(waitArrays(*s_sim, {{1, last}, {8, "leg.state.hangup"}}, 1));
    EXPECT_TRUE(findArrays(*s_sim, {{7, "onLeg"}, {9, "u3"}}).empty());
    EXPECT_TRUE(findArrays(*s_sim, {{7, "onLeg"}, {9, "u8"}}).empty());
}

TEST_F(RtmpLegCalls, CloseServiceEndsLegsWith701AndALostConnectionWith702)
{
    struct Case {
        const char* how;
        KVRCause cause;
    };
    for (const Case& c : {Case{"closeService", KVR_CAUSE_SYSTEM_SHUTDOWN}, Case{"close", KVR_CAUSE_CRASH}}) {
        SCOPED_TRACE(c.how);
        RTMPCallLegServicePtr before = service();
        ASSERT_TRUE(before && before->isConnected());
        std::string reference = std::string("ref-") + c.how;
        std::string uuid = createCall({"closer", "1000", reference}, reference);
        ASSERT_FALSE(uuid.empty());
        ASSERT_TRUE(waitArrays(*s_sim, {{1, uuid}, {8, "leg.state.sendrecv"}}, 1));
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(uuid.c_str()));
        ASSERT_TRUE(leg);
        if (std::string(c.how) == "close")
            s_sim->order(kApp, R"([{"close": true}])");
        else
            s_sim->order(kApp, "[{\"send_array\": " + serverArray(2, "S", {"closeService"}) + "}]");
        ASSERT_TRUE(waitFor([&] { return leg->getState() >= CS_HANGUP; }, 15));
        EXPECT_EQ(leg->getCause(), c.cause);
        leg.reset();
        EXPECT_TRUE(waitFor([&] { return before->isEnded(); }, 5));
        // The registry asks again: a new service for the URL.
        s_sim->order("registry/LegReg", R"([{"call": "onRequest", "args": ["S", "rtmp://X/A/legs/i"]}])");
        ASSERT_TRUE(waitFor(
            [&] {
                RTMPCallLegServicePtr now = service();
                return now && now.Ptr() != before.Ptr() && now->isConnected();
            },
            20))
            << s_sim->dump();
    }
}

TEST_F(RtmpLegCalls, WithoutThePoolTheTwentiethLegBlocksTheServiceAndTheTwentyFirstIsRefused)
{
    std::string host = "127.0.0.1:" + std::to_string(s_sim->port);
    std::string url = "rtmp://" + host + "/limit/i";
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    ASSERT_TRUE(manager->changePluginConf(ZQString(("createService,LegService," + url + ",,LIM").c_str())));
    ASSERT_TRUE(waitFor([&] { return bool(manager->findConnectedLegService(ZQString(url.c_str()))); }, 15));
    RTMPCallLegServicePtr limited = manager->findLegService(ZQString(url.c_str()));
    EXPECT_FALSE(limited->getPool()->isEnabled());

    std::vector<std::unique_ptr<ProtoRTMPLeg>> legs;
    auto blocked = [&] { return findArrays(*s_sim, {{1, "LIM"}, {9, "legService.status.blocked"}}).size(); };
    for (int i = 1; i <= 21; ++i) {
        SCOPED_TRACE(i);
        legs.emplace_back(new ProtoRTMPLeg());
        ASSERT_TRUE(limited->addLeg(legs.back()->getuuid(), legs.back().get()));
        RTMPConnectionPtr connection = limited->takeConnection();
        if (i < 20) {
            EXPECT_EQ(connection.Ptr(), limited->getConnection().Ptr());
            EXPECT_FALSE(limited->isForcedBlocked());
        } else if (i == 20) {
            EXPECT_EQ(connection.Ptr(), limited->getConnection().Ptr());
            EXPECT_TRUE(limited->isForcedBlocked());
            EXPECT_TRUE(waitArrays(*s_sim, {{1, "LIM"}, {9, "legService.status.blocked"}}, 1));
        } else {
            EXPECT_FALSE(connection);
            EXPECT_TRUE(waitArrays(*s_sim, {{1, "LIM"}, {9, "legService.status.blocked"}}, 2));
        }
    }
    EXPECT_EQ(limited->getStatus(), LEG_SERVICE_BLOCKED);
    // Back at 19: the status follows the core's state again (legs: active).
    limited->removeLeg(legs.back()->getuuid());
    limited->returnConnection(RTMPConnectionPtr());
    EXPECT_TRUE(limited->isForcedBlocked()) << "20 legs remain";
    limited->removeLeg(legs[19]->getuuid());
    limited->returnConnection(limited->getConnection());
    EXPECT_FALSE(limited->isForcedBlocked());
    EXPECT_EQ(limited->getStatus(), LEG_SERVICE_ACTIVE);
    EXPECT_EQ(blocked(), 2u);
    for (auto& leg : legs)
        limited->removeLeg(leg->getuuid());
    EXPECT_EQ(limited->getStatus(), LEG_SERVICE_READY) << "the last leg out turns active into ready";

    // The core's states as service states.
    const struct {
        int state;
        int status;
    } states[] = {{KVR_SYS_BUSY_CPU, LEG_SERVICE_BUSY},       {KVR_SYS_BUSY_MEMORY, LEG_SERVICE_BUSY},
                  {KVR_SYS_BLOCKED, LEG_SERVICE_BLOCKED},     {KVR_SYS_DEACTIVATED, LEG_SERVICE_SHUTDOWN},
                  {KVR_SYS_NORMAL, LEG_SERVICE_READY},        {99, LEG_SERVICE_READY}};
    for (const auto& row : states) {
        SCOPED_TRACE(row.state);
        limited->onSystemState(static_cast<KVRSysState>(row.state));
        EXPECT_EQ(limited->getStatus(), row.status);
    }
    EXPECT_TRUE(waitArrays(*s_sim, {{1, "LIM"}, {9, "legService.status.shutdown"}}, 1));

    // A leg's messages: indications, and states that send nothing.
    ProtoRTMPLeg leg;
    leg.setLegService(limited);
    std::string uuid = mb(leg.getuuid());
    leg.resetHandler();
    leg.executeHandler();
    leg.holdHandler();
    leg.sendrecvHandler();
    EXPECT_EQ(leg.indicate(KVR_IND_REMOTE_ANSWER), 0);
    leg.setVariable(ZQString("bridgeUUID"), ZQString("B-1"));
    EXPECT_EQ(leg.indicate(KVR_IND_REMOTE_ANSWER), 0);
    EXPECT_EQ(leg.indicate(static_cast<KVRCallLegIndications>(9)), 0);
    EXPECT_EQ(leg.SendDtmfEvent("5#"), 0);
    ASSERT_TRUE(waitArrays(*s_sim, {{1, uuid}, {8, "leg.message.type.dtmf"}, {9, "5#"}}, 1)) << s_sim->dump();
    std::vector<SimArray> sent = findArrays(*s_sim, {{1, uuid}});
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].strings, (std::vector<std::string>{"0", uuid, "1", uuid, "3", "7", "9", "onLegStatus",
                                                         "leg.state.sendrecv"}));
    EXPECT_EQ(sent[1].strings.size(), 10u) << "no bridged leg";
    EXPECT_EQ(sent[2].at(10), "B-1");
    EXPECT_EQ(sent[2].strings.size(), 11u);
}

TEST_F(RtmpLegCalls, ALegGetsItsDumpDirectoryAndAFailedCreateIsReported)
{
    std::string base = rtmpsim::makeTempDir("rtmpdump");
    std::string url = "rtmp://127.0.0.1:" + std::to_string(s_sim->port) + "/dumpx/i";
    RtmpProfilePtr profile(new RtmpProfile());
    profile->ProfileID = ZQString("DX");
    profile->URL = ZQString(url.c_str());
    profile->Context = ZQString("rtmpin");
    // Not the manager's service for its URL: the leg is made, gets its
    // directory, and then fails for want of a service.
    RTMPCallLegServicePtr direct(new RTMPCallLegService(ZQString(url.c_str()), ZQString("D"), ZQString("pc"),
                                                        ZQString(base.c_str()), profile));
    ASSERT_TRUE(waitFor([&] { direct->onMessage(); return direct->isConnected(); }, 15));
    s_sim->order("dumpx/i", "[{\"send_array\": " +
                                serverArray(2, "D", {"CreateOutGoingCall", "dan", "42", "ref-dump", "Dan", "77"}) + "}]");
    ASSERT_TRUE(waitFor(
        [&] {
            direct->onMessage();
            return !findArrays(*s_sim, {{7, "onError"}, {9, "ref-dump"}}).empty();
        },
        15))
        << s_sim->dump();
    SimArray report = findArrays(*s_sim, {{7, "onError"}, {9, "ref-dump"}})[0];
    std::vector<std::string> expected{"0", "D", "1", "D", "4", "5", "9", "onError", "legService.error.createCall",
                                      "ref-dump", "500", mb(RTMPConnectionManager::peekInstance()->getCauseText(500)),
                                      "Dan", "77", "42", "dan"};
    EXPECT_EQ(report.strings, expected);
    std::string hostDir = base + "/127_0_0_1_" + std::to_string(s_sim->port) + "/dumpx/i";
    std::vector<std::string> made;
    for (const auto& entry : std::filesystem::directory_iterator(hostDir))
        made.push_back(entry.path().filename().string());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].size(), 14u);
    EXPECT_EQ(made[0].find_first_not_of("0123456789"), std::string::npos);
    std::filesystem::remove_all(base);

    // A service name that does not fit the connect arguments: refused,
    // nothing connects.
    std::string longUrl = "rtmp://127.0.0.1:" + std::to_string(s_sim->port) + "/longname/i";
    RTMPCallLegServicePtr refused(new RTMPCallLegService(ZQString(longUrl.c_str()), ZQString(std::string(20000, 'n').c_str()),
                                                         ZQString("pc"), ZQString(), profile));
    EXPECT_TRUE(refused->isEnded());
    EXPECT_FALSE(refused->getConnection());
    ASSERT_TRUE(s_sim->caughtUp());
    EXPECT_TRUE(s_sim->find({"\"event\": \"connect\"", "\"app\": \"longname/i\""}).empty());
}

TEST_F(RtmpLegCalls, ALegWhoseThreadCannotStartIsReportedToTheServer)
{
    // The leg's launch is the next thread start of the process.
    zqPlatformFailThreadStarts(1);
    std::string uuid = createCall({"nothread", "1000", "ref-nothread"}, "ref-nothread");
    ASSERT_FALSE(uuid.empty());
    EXPECT_TRUE(waitArrays(*s_sim, {{7, "onError"}, {9, "ref-nothread"}, {10, "500"}}, 1)) << s_sim->dump();
    zqPlatformFailThreadStarts(0);
    EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {8, "leg.state.hangup"}, {9, "500"}}, 1));
    EXPECT_TRUE(gone(uuid));
}

TEST_F(RtmpLegCalls, ControlServiceCreatesHangsUpMovesRunsCommandsAndSendsItsLegsEvents)
{
    using Clock = std::chrono::steady_clock;
    control({"callEventScope", "SERVICE"});
    RtmpCallControlServicePtr service =
        RTMPConnectionManager::peekInstance()->findControlService(ZQString(s_controlUrl.c_str()));
    ASSERT_TRUE(waitFor([&] { return service->getScopeMode() == RTMP_SCOPE_SERVICE; }, 10));

    // A create that the server answers with a ring: the result comes at
    // once, the message thread being free to carry the ring.
    auto asked = Clock::now();
    control({"9", "rtmp|u@P", "ctlctx", "555", "Ctl", "req-9"});
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "5"}, {9, "status.success"}, {10, "req-9"}}, 1, 10)) << s_sim->dump();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(3));
    SimArray created = findArrays(*s_sim, {{7, "5"}, {10, "req-9"}})[0];
    EXPECT_EQ(created.method, "MGControlServiceMessage");
    EXPECT_EQ(created.at(2), "12");
    EXPECT_EQ(created.at(4), "13");
    std::string uuid = created.at(8);
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "14"}, {8, uuid}, {9, "leg.state.sendrecv"}}, 1)) << s_sim->dump();

    // A leg made elsewhere sends no events.
    std::string other = startInboundCallLeg(u"callu", "ctlctx");
    ASSERT_FALSE(other.empty());
    // The helper sets the leg's type without a lock after the manager has
    // filed it; taking the manager's lock orders that write before the
    // command below reads it on the service's worker.
    KVRCallLegManager::getInstance()->count();

    control({"12", uuid, "countlegs", "", "req-12"});
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "13"}, {8, uuid}, {9, "status.success"}, {10, "req-12"}}, 1));
    EXPECT_GE(findArrays(*s_sim, {{7, "13"}, {10, "req-12"}})[0].strings.size(), 12u) << "the command's lines";
    control({"12", uuid, "nosuchcommand", "", "req-12b"});
    EXPECT_TRUE(waitArrays(*s_sim, {{7, "13"}, {9, "status.failure"}, {10, "req-12b"}}, 1));
    control({"10", uuid, "486", "req-10"});
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "8"}, {8, uuid}, {9, "status.success"}, {10, "req-10"}}, 1)) << s_sim->dump();
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "14"}, {8, uuid}, {9, "leg.state.hangup"}, {10, "0"}}, 1));
    EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {7, "onLegStatus"}, {8, "leg.state.hangup"}, {9, "486"}}, 1)) << s_sim->dump();
    ASSERT_TRUE(gone(uuid));
    control({"10", uuid, "486", "req-10b"});
    EXPECT_TRUE(waitArrays(*s_sim, {{7, "8"}, {9, "status.not.found"}, {10, "req-10b"}}, 1));
    control({"11", uuid, "wait", "30", "req-11"});
    EXPECT_TRUE(waitArrays(*s_sim, {{7, "7"}, {8, uuid}, {9, "status.not.found"}, {10, "req-11"}}, 1));
    control({"11", other, "wait", "30", "req-11b"});
    EXPECT_TRUE(waitArrays(*s_sim, {{7, "7"}, {8, other}, {9, "status.success"}, {10, "req-11b"}}, 1));
    EXPECT_TRUE(findArrays(*s_sim, {{7, "14"}, {8, uuid}, {9, "leg.state.done"}}).empty());
    EXPECT_TRUE(findArrays(*s_sim, {{7, "14"}, {8, other}}).empty());
    EXPECT_FALSE(service->isTracked(ZQString(uuid.c_str())));

    // Wrong lengths and unknown codes get no reply.
    size_t replies = findArrays(*s_sim, {{4, "13"}}).size();
    control({"9", "rtmp|u@P", "ctlctx", "555", "req-short"});
    control({"99", "x"});
    control({"callEventScope", "everything"});
    control({"12", uuid, "countlegs", "", "req-last"});
    EXPECT_TRUE(waitArrays(*s_sim, {{7, "13"}, {10, "req-last"}}, 1));
    EXPECT_EQ(findArrays(*s_sim, {{4, "13"}}).size(), replies + 1);
    EXPECT_EQ(service->getScopeMode(), RTMP_SCOPE_SERVICE);

    // "server" twice registers once: every event of any leg, once each;
    // "disabled" stops them.
    control({"callEventScope", "server"});
    control({"callEventScope", "Server"});
    ASSERT_TRUE(waitFor([&] { return service->getScopeMode() == RTMP_SCOPE_SERVER; }, 10));
    control({"12", "", "countlegs", "", "req-sync"});
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "13"}, {10, "req-sync"}}, 1));
    std::string seen = startInboundCallLeg(u"callu", "ctlctx");
    ASSERT_FALSE(seen.empty());
    KVRCallLegManager::getInstance()->count(); // orders the type's write, as above
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "14"}, {8, seen}, {9, "leg.state.sendrecv"}}, 1)) << s_sim->dump();
    EXPECT_EQ(findArrays(*s_sim, {{7, "14"}, {8, seen}, {9, "leg.state.init"}}).size(), 1u);
    control({"callEventScope", "disabled"});
    EXPECT_TRUE(waitFor([&] { return service->getScopeMode() == RTMP_SCOPE_DISABLED; }, 10));
    control({"12", "", "countlegs", "", "req-sync2"});
    ASSERT_TRUE(waitArrays(*s_sim, {{7, "13"}, {10, "req-sync2"}}, 1));
    {
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(seen.c_str()));
        ASSERT_TRUE(leg);
        KVRCallLegHangup(leg.get(), KVR_CAUSE_OK);
    }
    ASSERT_TRUE(gone(seen));
    EXPECT_TRUE(findArrays(*s_sim, {{7, "14"}, {8, seen}, {9, "leg.state.hangup"}}).empty());
}

// A hang-up that comes after a move, before the workflow is matched again
// for the node moved to, keeps its cause: the server is told the leg ended
// with it, whether the hang-up came on the leg itself or from the server.
TEST_F(RtmpLegCalls, AHangUpAfterAMoveKeepsItsCause)
{
    const struct {
        const char* what;
        bool fromServer;
        const char* cause;
    } cases[] = {{"on the leg", false, "486"}, {"from the server", true, "487"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> moved{false};
        setCallProbeFunction([&](KVRCallLeg* leg) -> KVRStatus {
            EXPECT_EQ(KVRCallLegMoveToApp(leg, ZQString(u"wait"), ZQString(u"30")), 0);
            moved = true;
            if (!c.fromServer)
                leg->hangup(static_cast<KVRCause>(std::atoi(c.cause)), __FILE__, __LINE__);
            else
                waitFor([&] { return leg->getState() == CS_HANGUP; }, 10);
            // As the node the move broke off returns.
            return KVR_STATUS_MOVED;
        });
        const std::string request = std::string("req-move-") + c.cause;
        control({"9", "rtmp|u@P", "probectx", "555", "Ctl", request});
        ASSERT_TRUE(waitArrays(*s_sim, {{7, "5"}, {9, "status.success"}, {10, request}}, 1, 10)) << s_sim->dump();
        const std::string uuid = findArrays(*s_sim, {{7, "5"}, {10, request}})[0].at(8);
        ASSERT_TRUE(waitFor([&] { return moved.load(); }, 15)) << s_sim->dump();
        if (c.fromServer)
            toLeg(uuid, {"onLegStatus", "leg.state.hangup", c.cause});
        EXPECT_TRUE(waitArrays(*s_sim, {{1, uuid}, {7, "onLegStatus"}, {8, "leg.state.hangup"}, {9, c.cause}}, 1))
            << s_sim->dump();
        ASSERT_TRUE(gone(uuid));
        setCallProbeFunction(nullptr);
    }
}

TEST_F(RtmpLegCalls, ControlServicesOnlyForConfiguredHostsAndOnlyOnceConnected)
{
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    std::string quiet = "rtmp://127.0.0.1:" + std::to_string(s_sim->silentPort) + "/ctl/x";
    const uint64_t taken = manager->serviceRequestsTakenForTest();
    ASSERT_TRUE(manager->changePluginConf(ZQString(("createService,ControlService," + quiet).c_str())));
    std::string other = "rtmp://127.0.0.2:" + std::to_string(s_sim->port) + "/ctl/x";
    ASSERT_TRUE(manager->changePluginConf(ZQString(("createService,ControlService," + other).c_str())));
    ASSERT_TRUE(rtmpsim::waitFor([&] { return manager->serviceRequestsTakenForTest() >= taken + 2; }, 10));
    ASSERT_TRUE(s_sim->caughtUp());
    EXPECT_FALSE(manager->findControlService(ZQString(quiet.c_str())));
    EXPECT_FALSE(manager->findControlService(ZQString(other.c_str())));
    EXPECT_TRUE(s_sim->find({"\"event\": \"silent-connect\""}).empty());
    EXPECT_TRUE(s_sim->find({"\"event\": \"connect\"", "\"app\": \"ctl/x\""}).empty());
    EXPECT_TRUE(manager->isControlUrlAllowed(ZQString(s_controlUrl.c_str())));
    EXPECT_TRUE(manager->isControlUrlAllowed(ZQString(("RTMP://127.0.0.1:" + std::to_string(s_sim->port) + "/z").c_str())));
    EXPECT_FALSE(manager->isControlUrlAllowed(ZQString(("rtmp://u:p@127.0.0.1:" + std::to_string(s_sim->port) + "/z").c_str())));
    EXPECT_FALSE(manager->isControlUrlAllowed(ZQString(("rtmps://127.0.0.1:" + std::to_string(s_sim->port) + "/z").c_str())));

    // Not connected yet: requests are refused, nothing reaches the core.
    RtmpCallControlServicePtr early(new RtmpCallControlService(ZQString(quiet.c_str())));
    RtmpMGMessagePtr request(new RtmpMGMessage());
    request->destinationType = MG_ENDPOINT_CONTROL_SERVICE;
    request->params = {ZQString("callEventScope"), ZQString("server")};
    // Refused on this thread: no request thread exists to take it later.
    EXPECT_TRUE(early->handleMessage(request));
    EXPECT_EQ(early->getScopeMode(), RTMP_SCOPE_DISABLED);
    EXPECT_FALSE(early->isConnected());
}

} // namespace
