// Connections by category against the media-server simulator: what they
// announce, how call-control messages go out and come in, hostile frames,
// the "onRequest" rewrite, and a prompt release of a connection that never
// got an answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpSimPeer.h"

namespace {

using rtmpsim::Simulator;
using rtmpsim::waitFor;

// The conversion result is a temporary, so its text is copied before the statement ends.
std::string mb(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

// Empties the queue without waiting and keeps the order of arrival. What it returns is gone from
// the queue, so callers that poll must collect the results over several calls.
std::vector<RtmpMGMessagePtr> drain(RTMPConnection& connection)
{
    std::vector<RtmpMGMessagePtr> out;
    RtmpMGMessageQueuePtr queue = connection.getMessageQueue();
    for (RtmpMGMessagePtr m = queue->pop(); m; m = queue->pop())
        out.push_back(m);
    return out;
}

TEST(RTMPConnection, RewriteTable)
{
    // The registry URL is cut at its last "/registry", which keeps the port and any earlier path.
    // From the argument the scheme goes, then up to two leading segments as long as something
    // follows them: X/A/B leaves B, X/A leaves A, and x/app/inst/more leaves inst/more. The host
    // named in the argument is thus never used.
    struct {
        const char* registry;
        const char* argument;
        const char* result;
    } rows[] = {
        {"scheme://H/registry/R", "scheme://X/A/B", "scheme://H/B"},
        {"scheme://H/registry/R", "scheme://X/A", "scheme://H/A"},
        {"rtmp://h:1935/registry/R", "rtmp://x/app/inst/more", "rtmp://h:1935/inst/more"},
        {"rtmp://h/a/registry/x/registry/R", "rtmp://x/A/B", "rtmp://h/a/registry/x/B"},
        // Left open by the design: no "/registry" takes scheme and host...
        {"rtmp://h:99/some/app", "rtmp://x/A/B", "rtmp://h:99/B"},
        {"rtmp://h", "rtmp://x/A/B", "rtmp://h/B"},
        // ...and an argument without "://" loses nothing to the scheme step.
        {"rtmp://h/registry/R", "x/A/B", "rtmp://h/B"},
        {"rtmp://h/registry/R", "", "rtmp://h/"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(mb(RTMPConnection::rewriteServiceUrl(ZQString(row.registry), ZQString(row.argument))), row.result)
            << row.registry << " " << row.argument;
    // Category 3 has its own text, while a number without one gets the plain product text.
    EXPECT_STREQ(RTMPConnection::flashVersion(3), "KVR Aux Leg Service 1.0");
    EXPECT_STREQ(RTMPConnection::flashVersion(7), "KVR 1.0");
}

// The application "refuse" turns down its first 100 connects, more than any test makes, so it
// never accepts. Other applications follow the default rules and accept.
class RTMPConnectionSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start(R"({"default": {}, "apps": {"refuse": {"reject_first": 100}}})"));
    }
    Simulator sim;
};

TEST_F(RTMPConnectionSim, LegServiceSendsAndReceivesAndSurvivesHostileFrames)
{
    // The connect arguments are encoded here by the caller. writeString moves position forward and
    // is given the buffer size as its limit, so position ends up as the length to pass on. The
    // buffer is declared before the connection and thus outlives it.
    uint8_t extra[64];
    size_t position = 0;
    ASSERT_TRUE(MGCodec::writeString("Svc", 3, extra, position, sizeof extra));
    ASSERT_TRUE(MGCodec::writeString("code", 4, extra, position, sizeof extra));
    RTMPConnectionPtr connection(new RTMPConnection(ZQString(sim.url("svc").c_str()), ZQString(), 2, extra,
                                                    uint32_t(position)));
    // No connect call is needed: constructing the object starts the connection, and the result
    // arrives later.
    ASSERT_TRUE(waitFor([&] { return connection->isConnected(); }, 10));
    EXPECT_TRUE(connection->hasFirstResponse());
    auto connects = sim.find({"\"event\": \"connect\"", "\"app\": \"svc\""});
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0].find("\"flashVer\": \"KVR Leg Service 1.0\""), std::string::npos) << connects[0];
    EXPECT_NE(connects[0].find("\"type\": \"nonprivate\""), std::string::npos) << connects[0];
    // The two strings written into extra come back decoded, in the order they were written.
    EXPECT_NE(connects[0].find("\"args\": [\"Svc\", \"code\"]"), std::string::npos) << connects[0];
    EXPECT_NE(connects[0].find("\"audioCodecs\": 65535"), std::string::npos) << connects[0];

    // Each field gets a different value, so that a swapped position would show in the array the
    // server logs.
    RtmpMGMessagePtr out(new RtmpMGMessage());
    out->sourceId = ZQString("A");
    out->sourceType = 2;
    out->destinationId = ZQString("B");
    out->destinationType = 4;
    out->kind = 6;
    out->constant = 9;
    out->addParam(ZQString("onStatus"));
    // Much longer than RTMP's default chunk of 128 bytes, so the text also tests that a long
    // message arrives whole.
    out->addParam(ZQString(std::string(3000, 'q').c_str()));
    connection->sendMGMessage(out);
    ASSERT_TRUE(waitFor([&] { return !sim.find({"\"event\": \"array\""}).empty(); }, 10));
    std::string array = sim.find({"\"event\": \"array\""})[0];
    EXPECT_NE(array.find("\"name\": \"MGCallLegServiceMessage\""), std::string::npos);
    // The wire order is "0", source ID and type, destination ID and type, kind, constant, then the
    // parameters, with numbers sent as strings.
    EXPECT_NE(array.find("\"strings\": [\"0\", \"A\", \"2\", \"B\", \"4\", \"6\", \"9\", \"onStatus\", \"" +
                         std::string(3000, 'q') + "\"]"),
              std::string::npos);

    // The status message of the connect, then hostile frames (nothing
    // posted) and the well-formed message after them.
    sim.order("svc", R"([{"hostile": true, "method": "MGLegServiceMessage"},
                        {"call": "someUnknownMethod", "args": ["x"]},
                        {"send_array": ["0", "s", "4", "d", "1", "7", "9", "last"]}])");
    // Declared outside the wait because each poll drains the queue; messages seen in an earlier
    // poll would otherwise be lost.
    std::vector<RtmpMGMessagePtr> got;
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto& m : drain(*connection.Ptr()))
                got.push_back(m);
            // The well-formed message is sent last and order is kept, so its arrival shows that
            // the frames before it have been handled. That replaces a fixed pause. The size checks
            // come first because got and params may be empty.
            return !got.empty() && !got.back()->params.empty() && got.back()->params[0] == ZQString("last");
        },
        10)) << sim.dump();
    // The connect status, "hostile-done" and "last". The unknown method has posted nothing either.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0]->destinationType, 11);
    EXPECT_EQ(got[0]->sourceType, 2);
    // A status message names the connection's own URL as its source, which lets a reader of the
    // queue tell connections apart.
    EXPECT_EQ(mb(got[0]->sourceId), sim.url("svc"));
    ASSERT_EQ(got[0]->params.size(), 5u);
    EXPECT_EQ(mb(got[0]->params[1]), "NetConnection.Connect.Success");
    EXPECT_EQ(mb(got[1]->params[0]), "hostile-done");
    // Incoming arrays use the same positions as outgoing ones: the fifth string, "1", is the
    // destination type and the fourth, "d", the destination ID.
    EXPECT_EQ(got[2]->destinationType, 1);
    EXPECT_EQ(mb(got[2]->destinationId), "d");
    // Malformed input is dropped frame by frame and does not cost the connection.
    EXPECT_TRUE(connection->isConnected());
}

TEST_F(RTMPConnectionSim, RegistryRewritesRequestsAndDropsServiceMessages)
{
    // Category 0 with the passcode "service" and no extra arguments: the server sees type
    // "service" and an empty argument list, where the leg service of the previous test showed
    // "nonprivate".
    RTMPConnectionPtr registry(new RTMPConnection(ZQString(sim.url("registry/R").c_str()), ZQString("service"), 0));
    ASSERT_TRUE(waitFor([&] { return registry->isConnected(); }, 10));
    auto connects = sim.find({"\"event\": \"connect\"", "\"app\": \"registry/R\""});
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_NE(connects[0].find("\"flashVer\": \"KVR Leg Registry 1.0\""), std::string::npos);
    EXPECT_NE(connects[0].find("\"type\": \"service\""), std::string::npos);
    EXPECT_NE(connects[0].find("\"args\": []"), std::string::npos);

    // On a registry only the onRequest call may open services. The first array has kind 14 and
    // looks like a finished request with a foreign URL; it must not get through, or the rewrite to
    // the registry's own host would be bypassed. The final request for T marks the end of the
    // sequence.
    sim.order("registry/R", R"([{"call": "onRequest", "args": ["S", "rtmp://X/A/B"]},
        {"call": "onRequest", "args": [5, "rtmp://X/A/B"]},
        {"call": "onRequest", "args": ["only"]},
        {"send_array": ["0", "s", "4", "", "2", "14", "9", "onRequest", "S", "rtmp://evil/x", "pw"]},
        {"method": "MGControlServiceMessage", "send_array": ["0", "s", "4", "", "2", "15", "9"]},
        {"hostile": true, "method": "onRequest"},
        {"call": "onRequest", "args": ["T", "rtmp://X/A"]}])");
    std::vector<RtmpMGMessagePtr> got;
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto& m : drain(*registry.Ptr()))
                got.push_back(m);
            // The name T appears only in the last request. The size of params is tested first,
            // since some messages carry a single argument.
            return got.size() >= 4 && got.back()->params.size() > 1 && got.back()->params[1] == ZQString("T");
        },
        10));
    // Expected URLs start with the registry's own address, although the requests name host X.
    std::string base = "rtmp://127.0.0.1:" + std::to_string(sim.port);
    // The number-first request, the service arrays and the malformed frames
    // post nothing; a call without arguments or with one plain string is a
    // request of one or two parameters (dropped later by the manager).
    std::vector<std::vector<std::string>> lists;
    for (auto& m : got) {
        std::vector<std::string> list;
        for (auto& p : m->params)
            list.push_back(mb(p));
        lists.push_back(list);
    }
    // One connect status and five requests: S, "only", the two from the hostile frames, and T.
    ASSERT_EQ(lists.size(), 6u);
    EXPECT_EQ(lists[0][0], "onStatus");
    // The last parameter is the passcode place, which a request from a registry leaves empty.
    EXPECT_EQ(lists[1], (std::vector<std::string>{"onRequest", "S", base + "/B", ""}));
    EXPECT_EQ(lists[2], (std::vector<std::string>{"onRequest", "only", ""}));
    EXPECT_EQ(lists[3], (std::vector<std::string>{"onRequest", ""}));
    EXPECT_EQ(lists[4], (std::vector<std::string>{"onRequest", "just a string", ""}));
    // With a single path segment there is nothing more to drop, so A itself remains.
    EXPECT_EQ(lists[5], (std::vector<std::string>{"onRequest", "T", base + "/A", ""}));
    // Kind 14 follows from category 0, the leg registry; the caller does not choose it.
    EXPECT_EQ(got[1]->kind, 14);
    EXPECT_EQ(mb(got[1]->sourceId), sim.url("registry/R"));
    EXPECT_TRUE(registry->isConnected());

    // A control registry's requests are kind 15.
    RTMPConnectionPtr control(new RTMPConnection(ZQString(sim.url("registry/C").c_str()), ZQString("service"), 1));
    ASSERT_TRUE(waitFor([&] { return control->isConnected(); }, 10));
    sim.order("registry/C", R"([{"call": "onRequest", "args": ["S", "rtmp://X/A/B"]}])");
    // The list is reused, so the messages of the leg registry must go before the new ones are
    // counted.
    got.clear();
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto& m : drain(*control.Ptr()))
                got.push_back(m);
            // The connect status comes first, so the request is the second message, at index 1.
            return got.size() >= 2;
        },
        10));
    EXPECT_EQ(got[1]->kind, 15);
    EXPECT_NE(sim.find({"\"app\": \"registry/C\"", "\"flashVer\": \"KVR Control Registry 1.0\""}).size(), 0u);
}

TEST_F(RTMPConnectionSim, AuxiliaryRefusesToSendRefusedReportsFailedSilentReleasesPromptly)
{
    RTMPConnectionPtr aux(new RTMPConnection(ZQString(sim.url("aux").c_str()), ZQString(), 3));
    ASSERT_TRUE(waitFor([&] { return aux->isConnected(); }, 10));
    EXPECT_NE(sim.find({"\"app\": \"aux\"", "\"flashVer\": \"KVR Aux Leg Service 1.0\""}).size(), 0u);
    RtmpMGMessagePtr message(new RtmpMGMessage());
    message->addParam(ZQString("x"));
    // An auxiliary connection must not send call-control messages. Nothing can be seen here at
    // once; the last check of the test, after the slower steps, finds that no array reached the
    // server.
    aux->sendMGMessage(message);

    RTMPConnectionPtr refused(new RTMPConnection(ZQString(sim.url("refuse").c_str()), ZQString("service"), 0));
    // A refusal is also a first response, so this turns true while isConnected stays false. The
    // two together tell a refused connection from one still waiting.
    ASSERT_TRUE(waitFor([&] { return refused->hasFirstResponse(); }, 10));
    EXPECT_FALSE(refused->isConnected());
    // With no connection established there is nothing to close, and the result says so.
    EXPECT_FALSE(refused->close());
    auto statuses = drain(*refused.Ptr());
    ASSERT_FALSE(statuses.empty());
    // The refusal is reported through the queue in the same place as a success, with another code
    // in the second parameter.
    EXPECT_NE(mb(statuses[0]->params[1]), "NetConnection.Connect.Success");

    // A server that never answers: the last reference goes at once.
    auto started = std::chrono::steady_clock::now();
    {
        // Taken before the connection is made, so that the wait looks for one more event than
        // there was.
        const size_t reached = sim.find({"\"event\": \"silent-connect\""}).size();
        RTMPConnectionPtr silent(new RTMPConnection(
            ZQString(("rtmp://127.0.0.1:" + std::to_string(sim.silentPort) + "/registry/S").c_str()),
            ZQString("service"), 0));
        // Connected to the server, which says nothing.
        EXPECT_TRUE(waitFor([&] { return sim.find({"\"event\": \"silent-connect\""}).size() > reached; }, 2));
        // The server has taken the connection but said nothing, so the object is released in the
        // middle of its handshake.
        EXPECT_FALSE(silent->hasFirstResponse());
    }
    // The last reference goes at the end of the block. The time includes up to 2 s of waiting for
    // the server's record, so the release must not sit out a handshake time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(sim.find({"\"event\": \"array\""}).empty());
}

// A whole leg-service session as the server saw it, with the server's
// timestamps in the extended range, decoded by tshark without a malformed
// mark.
TEST(RTMPConnectionCapture, TsharkDecodesTheSession)
{
    // The decoder is an outside tool, so a machine without it skips the test instead of failing
    // it.
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    Simulator sim;
    std::string pcaps = rtmpsim::makeTempDir("rtmppcap");
    // RTMP's timestamp field has 24 bits, up to 16777215. The base of 16777300 lies 85 above that,
    // so the server's messages need the extended timestamp field from the start.
    ASSERT_TRUE(sim.start(R"({"default": {"on_connect": [
        {"delay": 0.2, "send_array": ["0", "s", "4", "d", "2", "7", "9", "fromServer"]}]}})",
                          {"--pcap", pcaps, "--timestamp-base", "16777300"}));
    {
        uint8_t extra[64];
        size_t position = 0;
        ASSERT_TRUE(MGCodec::writeString("Svc", 3, extra, position, sizeof extra));
        ASSERT_TRUE(MGCodec::writeString("pc", 2, extra, position, sizeof extra));
        // Lives only in this block: its release ends the session, and the capture is complete only
        // after that.
        RTMPConnectionPtr connection(new RTMPConnection(ZQString(sim.url("svc").c_str()), ZQString(), 2, extra,
                                                        uint32_t(position)));
        ASSERT_TRUE(waitFor([&] { return connection->isConnected(); }, 10));
        RtmpMGMessagePtr out(new RtmpMGMessage());
        out->addParam(ZQString("toServer"));
        // Long enough to spread over several chunks and TCP segments, which the decoder has to put
        // together again.
        out->addParam(ZQString(std::string(5000, 'z').c_str()));
        connection->sendMGMessage(out);
        ASSERT_TRUE(waitFor([&] { return !sim.find({"\"event\": \"array\""}).empty(); }, 10));
        std::vector<RtmpMGMessagePtr> got;
        ASSERT_TRUE(waitFor(
            [&] {
                for (auto& m : drain(*connection.Ptr()))
                    got.push_back(m);
                // The status of the connect comes first; the server's own array follows 0.2 s
                // after it and is therefore the second message.
                return got.size() >= 2;
            },
            10));
        EXPECT_EQ(mb(got[1]->params[0]), "fromServer");
    }
    ASSERT_TRUE(waitFor([&] { return !sim.find({"\"event\": \"close\""}).empty(); }, 10));
    ASSERT_TRUE(sim.caughtUp()); // the capture is written as the session closes
    // This simulator serves a single connection, so its capture is the first session's.
    std::string capture = pcaps + "/session-1.pcap";
    ASSERT_EQ(access(capture.c_str(), R_OK), 0);
    // The simulator's port is not the one tshark knows for RTMP, so -d names the protocol.
    // Reassembly of TCP segments is switched on because messages may cross segment borders.
    std::string base = "/usr/bin/tshark -n -r '" + capture + "' -o tcp.desegment_tcp_streams:TRUE -d tcp.port==" +
                       std::to_string(sim.port) + ",rtmpt ";
    // The filter prints only malformed packets, so no output is the good result. A run that
    // decoded nothing would be just as silent, which is why the strings are looked up next.
    EXPECT_EQ(rtmpsim::run(base + "-Y '_ws.malformed' 2>/dev/null"), "");
    std::string strings = rtmpsim::run(base + "-T fields -e amf.string 2>/dev/null");
    // Texts from both directions: the connect and toServer from the plugin, the status and
    // fromServer from the simulator. The last ones lie behind the extended timestamps, so finding
    // them shows that the decoder kept in step.
    for (const char* text : {"connect", "KVR Leg Service 1.0", "NetConnection.Connect.Success",
                             "MGCallLegServiceMessage", "toServer", "MGLegServiceMessage", "fromServer"})
        EXPECT_NE(strings.find(text), std::string::npos) << text << " not decoded:\n" << strings.substr(0, 3000);
    rtmpsim::removeDir(pcaps);
}

} // namespace
