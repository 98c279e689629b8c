// Tables of the RTMP leg, leg service and control service that need no
// peer: hang-up causes of "onLegStatus", write-codec names, the audio
// setters' ranges, the dump file names, stream names and their wrap, the
// per-leg dump directory and URL masking, control requests by length and
// event scopes.
#include <gtest/gtest.h>

#include <string>

#include "core/KVRConfigDirs.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpSimPeer.h"

namespace {

std::string mb(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

std::vector<ZQString> texts(const std::vector<std::string>& list)
{
    std::vector<ZQString> out;
    for (const std::string& s : list)
        out.push_back(ZQString(s.c_str()));
    return out;
}

class RtmpTables : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static std::string dir = rtmpsim::makeTempDir("rtmptables");
        rtmpsim::writeFile(dir + "/rtmp.xml", "<rtmp/>");
        KVRConfigCONFIG_DIR = ZQString(dir.c_str());
        g_rtmpManagerSettings.readinessPolls = 0;
        RTMPConnectionManager::getInstance(nullptr);
    }
};

TEST_F(RtmpTables, HangupCauseOfOnLegStatus)
{
    const struct {
        std::vector<std::string> params;
        KVRCause cause;
    } cases[] = {
        {{"onLegStatus", "leg.state.hangup"}, KVR_CAUSE_AMBIGUOUS},
        {{"onLegStatus", "leg.state.hangup", "abc"}, KVR_CAUSE_TEMPORARILY_UNAVAILABLE},
        {{"onLegStatus", "leg.state.hangup", "0"}, KVR_CAUSE_TEMPORARILY_UNAVAILABLE},
        {{"onLegStatus", "leg.state.hangup", "486"}, KVR_CAUSE_BUSY_HERE},
        {{"onLegStatus", "leg.state.hangup", "603", "x"}, KVR_CAUSE_DECLINE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.size() > 2 ? c.params[2] : "none");
        EXPECT_EQ(ProtoRTMPLeg::hangupCause(texts(c.params)), c.cause);
    }
}

TEST_F(RtmpTables, OnlyLowerCaseWriteCodecNamesSelect)
{
    const struct {
        const char* name;
        bool known;
        int id;
    } cases[] = {{"nm8k", true, 200}, {"nm22k", true, 201}, {"speex", true, 111}, {"g711u", true, 0},
                 {"g711a", true, 8},  {"opus", true, 202},  {"G711U", false, 0},  {"Opus", false, 0},
                 {"nm", false, 0},    {"", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t id = 99;
        EXPECT_EQ(ProtoRTMPLeg::writeCodecId(ZQString(c.name), id), c.known);
        if (c.known) {
            EXPECT_EQ(id, c.id);
        }
    }
}

TEST_F(RtmpTables, LegMessagesSetTheAudioSettingsWithinTheirRanges)
{
    ProtoRTMPLeg leg;
    EXPECT_EQ(leg.getSilenceLevel(), 0u);
    EXPECT_EQ(leg.getSilenceTimeout(), 0u);
    EXPECT_EQ(leg.getActivityInterval(), 1000u);
    auto message = [&](const char* type, const char* value) {
        RtmpMGMessagePtr m(new RtmpMGMessage());
        m->destinationType = MG_ENDPOINT_CALL_LEG;
        m->params = texts({"onLegMessage", type, value});
        leg.handleMessage(m);
    };
    message("leg.message.type.silenceLevel", "40");
    EXPECT_EQ(leg.getSilenceLevel(), 40u);
    EXPECT_TRUE(leg.isActivityLevelRequired());
    message("leg.message.type.silenceLevel", "101");
    EXPECT_EQ(leg.getSilenceLevel(), 40u);
    message("leg.message.type.silenceLevel", "-1");
    EXPECT_EQ(leg.getSilenceLevel(), 40u) << "negative counts as too large";
    message("leg.message.type.silenceLevel", "0");
    EXPECT_EQ(leg.getSilenceLevel(), 0u);
    EXPECT_FALSE(leg.isActivityLevelRequired());
    message("leg.message.type.silenceTimeout", "10000");
    message("leg.message.type.silenceTimeout", "10001");
    EXPECT_EQ(leg.getSilenceTimeout(), 10000u);
    message("leg.message.type.activityInterval", "250");
    message("leg.message.type.activityInterval", "99999");
    EXPECT_EQ(leg.getActivityInterval(), 250u);
    message("leg.message.type.dtmf", "12#");
    EXPECT_EQ(leg.hasDTMF(), 3u);

    // Without a leg service nothing goes out.
    EXPECT_FALSE(leg.sendStatus(1));
    EXPECT_EQ(leg.indicate(KVR_IND_REMOTE_ANSWER), 0);
    // Short messages and unknown states are dropped.
    for (const auto& params : {texts({"onLegStatus"}), texts({"onLegMessage", "x"}),
                               texts({"onLegStatus", "leg.state.nothing"}), texts({"AddPLQToServerStream", "s1"})}) {
        RtmpMGMessagePtr m(new RtmpMGMessage());
        m->params = params;
        leg.handleMessage(m);
    }
    EXPECT_EQ(leg.getState(), CS_ALLOC);
}

TEST_F(RtmpTables, DumpFileNamesFollowTheDirectory)
{
    ProtoRTMPLeg leg;
    EXPECT_TRUE(leg.getIncomingAudioFileName().isEmpty());
    EXPECT_TRUE(leg.getAudioPropsFileName().isEmpty());
    leg.setAudioDumpDir(ZQString("/d/x"));
    EXPECT_EQ(mb(leg.getAudioDumpDir()), "/d/x");
    EXPECT_EQ(mb(leg.getAudioPropsFileName()), "/d/x/FromSipAudioProps.txt");
    EXPECT_EQ(mb(leg.getIncomingAudioFileName()), "/d/x/FromSipIncomingAudioData.flv");
    EXPECT_EQ(mb(leg.getDecodedAudioFileName()), "/d/x/FromSipDecodedAudioData.flv");
    EXPECT_EQ(mb(leg.getOutgoingAudioFileName()), "/d/x/FromSipOutgoingAudioData.flv");
}

TEST_F(RtmpTables, StreamNamesCountFromOneAndWrapBeforeTheTop)
{
    RTMPCallLegService service(ZQString("rtmp://127.0.0.1:9/a/i"), ZQString("S"), ZQString(), ZQString(),
                               RtmpProfilePtr());
    EXPECT_EQ(mb(service.newStreamName()), "kvr/S/1");
    EXPECT_EQ(mb(service.newStreamName()), "kvr/S/2");
    service.setStreamNameCounter(4294967293u);
    EXPECT_EQ(mb(service.newStreamName()), "kvr/S/4294967294");
    EXPECT_EQ(mb(service.newStreamName()), "kvr/S/1");
}

TEST_F(RtmpTables, DumpDirectoryKeepsInsideTheBase)
{
    const struct {
        const char* url;
        const char* directory; // null: refused
    } cases[] = {
        {"rtmp://D.E:1936/x/y", "/dump/D_E_1936/x/y/20260102030405"},
        {"rtmp://D.E/x", "/dump/D_E_1935/x/20260102030405"},
        {"rtmps://h/app/inst", "/dump/h_443/app/inst/20260102030405"},
        {"rtmp://user:secret@h:1/a", "/dump/h_1/a/20260102030405"},
        {"pre?rtmp://h:2/q/r", "/dump/h_2/q/r/20260102030405"},
        {"rtmp://h:3/a b/c*d", "/dump/h_3/a_b/c_d/20260102030405"},
        {"rtmp://h:3//a//", "/dump/h_3/a/20260102030405"},
        {"rtmp://h/../../etc", nullptr},
        {"rtmp://h/a/./b", nullptr},
        {"rtmp://h/a/..", nullptr},
        {"http://h/a", nullptr},
        {"no url", nullptr},
        {"rtmp:///a", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ZQString directory;
        bool made = RTMPCallLegService::buildDumpDirectory(ZQString("/dump/"), ZQString(c.url),
                                                           ZQString("20260102030405"), directory);
        EXPECT_EQ(made, c.directory != nullptr);
        EXPECT_EQ(mb(directory), c.directory != nullptr ? c.directory : "");
        EXPECT_EQ(mb(directory).find("secret"), std::string::npos);
    }
}

TEST_F(RtmpTables, UrlsAreMaskedForLogs)
{
    EXPECT_EQ(mb(RTMPConnection::maskUrl(ZQString("rtmp://u:pw@h:1/a/b"))), "rtmp://***@h:1/a/b");
    EXPECT_EQ(mb(RTMPConnection::maskUrl(ZQString("rtmp://h:1/a@b"))), "rtmp://h:1/a@b");
    EXPECT_EQ(mb(RTMPConnection::maskUrl(ZQString("rtmp://u@h"))), "rtmp://***@h");
}

TEST_F(RtmpTables, ControlRequestsNeedTheirExactLength)
{
    const struct {
        std::vector<std::string> params;
        RtmpControlRequest::Kind kind; // NONE: dropped
    } cases[] = {
        {{}, RtmpControlRequest::NONE},
        {{"9", "rtmp|u@P", "ctx", "555", "name", "r1"}, RtmpControlRequest::CREATE},
        {{"9", "rtmp|u@P", "ctx", "555", "name"}, RtmpControlRequest::NONE},
        {{"11", "uuid", "app", "args", "r2"}, RtmpControlRequest::MOVE},
        {{"11", "uuid", "app", "args"}, RtmpControlRequest::NONE},
        {{"10", "uuid", "486", "r3"}, RtmpControlRequest::HANGUP},
        {{"10", "uuid", "486", "r3", "x"}, RtmpControlRequest::NONE},
        {{"12", "uuid", "countlegs", "", "r4"}, RtmpControlRequest::COMMAND},
        {{"12", "uuid"}, RtmpControlRequest::NONE},
        {{"callEventScope", "server"}, RtmpControlRequest::SCOPE},
        {{"callEventScope"}, RtmpControlRequest::NONE},
        {{"13", "x"}, RtmpControlRequest::NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.empty() ? "none" : c.params[0] + "/" + std::to_string(c.params.size()));
        RtmpControlRequest request;
        EXPECT_EQ(RtmpCallControlService::parseRequest(texts(c.params), request), c.kind != RtmpControlRequest::NONE);
        EXPECT_EQ(request.kind, c.kind);
        if (c.kind != RtmpControlRequest::NONE) {
            EXPECT_EQ(request.fields.size() + 1, c.params.size());
        }
    }
}

TEST_F(RtmpTables, EventScopesAndStatusTexts)
{
    const struct {
        const char* text;
        bool valid;
        RtmpEventScopeMode mode;
    } cases[] = {{"SERVICE", true, RTMP_SCOPE_SERVICE}, {"server", true, RTMP_SCOPE_SERVER},
                 {"Disabled", true, RTMP_SCOPE_DISABLED}, {"all", false, RTMP_SCOPE_DISABLED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RtmpEventScopeMode mode = RTMP_SCOPE_DISABLED;
        EXPECT_EQ(RtmpCallControlService::parseScope(ZQString(c.text), mode), c.valid);
        EXPECT_EQ(mode, c.mode);
    }
    EXPECT_STREQ(RtmpCallControlService::statusText(0), "status.success");
    EXPECT_STREQ(RtmpCallControlService::statusText(6), "status.not.found");
    EXPECT_STREQ(RtmpCallControlService::statusText(7), "status.unknown");
    EXPECT_STREQ(RtmpCallControlService::statusText(8), "status.moved");
    EXPECT_STREQ(RtmpCallControlService::statusText(42), "status.unknown");
}

} // namespace
