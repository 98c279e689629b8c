// SIP calls through the gateway as a user places them: KVRMain with
// KVRProtoSIP against sipp on loopback, both ways, with the workflow
// deciding what an incoming call does.
#include <gtest/gtest.h>

#include "protocols/sip/SipGatewayFixture.h"

using namespace sippeer;

namespace {

const char kPassword[] = "SENTINEL-call-pw-77";

// Media ports of the suite's own, away from the shipped range that a gateway
// running on the machine may be using up.
std::string sipXml(int port, const std::string& profiles, const std::string& settings = "")
{
    return "<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(port) +
           "</SipPort><debugSIP>true</debugSIP><infoTime>0</infoTime><pingTime>0</pingTime>"
           "<portLowerLimit>44000</portLowerLimit><portUpperLimit>46000</portUpperLimit>" + settings +
           "</PLQMGConfig><CodecList><codecID>G711u</codecID>"
           "<codecID>G711a</codecID></CodecList><Profiles>" +
           profiles + "</Profiles></SIPConfig>";
}

std::string profile(const std::string& id, const std::string& user, const std::string& host,
                    const std::string& password = "", const std::string& context = "default")
{
    return "<Profile><profileID>" + id + "</profileID><userName>" + user + "</userName>" +
           (password.empty() ? "" : "<password>" + password + "</password>") + "<remoteSipHost>" + host +
           "</remoteSipHost><context>" + context + "</context></Profile>";
}

// Incoming calls by the called number: echo answers, busy refuses with
// 486, wait is bridged to a peer that never answers (so it keeps ringing);
// an originated leg hangs up once it is answered.
const char kWorkflow[] = R"(<Workflow><ContextList>
<Context name="default">
  <Condition variable="destNum" value="echo.*"><AppNode app="echo" args="" sequence="1"/></Condition>
  <Condition variable="destNum" value="busy.*"><AppNode app="hangup" args="486" sequence="1"/></Condition>
  <Condition variable="destNum" value="wait.*"><AppNode app="bridge" args="sip|1@silent" sequence="1"/></Condition>
</Context>
<Context name="outctx">
  <Condition variable="destNum" value=".*"><AppNode app="hangup" args="200" sequence="1"/></Condition>
</Context>
</ContextList></Workflow>)";

std::string header()
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n";
}

std::string inviteText(const std::string& extra = "")
{
    return "<send retrans=\"500\"><![CDATA[\n"
           "INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: \"Tester\" <sip:tester@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
           "To: <sip:[service]@[remote_ip]:[remote_port]>\n"
           "Call-ID: [call_id]\n"
           "CSeq: 1 INVITE\n"
           "Contact: <sip:tester@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\n" +
           extra +
           "Content-Type: application/sdp\n"
           "Content-Length: [len]\n\n"
           "v=0\no=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\ns=-\n"
           "c=IN IP[media_ip_type] [media_ip]\nt=0 0\nm=audio [media_port] RTP/AVP 8 0 101\n"
           "a=rtpmap:8 PCMA/8000\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n"
           "]]></send>\n";
}

// INVITE, then the final response code expected, ACKed.
std::string refusedScenario(const std::string& code)
{
    return header() + "<scenario name=\"refused\">\n" + inviteText() +
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
           "<recv response=\"" + code + "\"/>\n"
           "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n[last_From:]\n"
           "[last_To:]\n[last_Call-ID:]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
           "</scenario>\n";
}

// INVITE, CANCEL once it rings, then 200 for the CANCEL and 487.
std::string cancelScenario()
{
    return header() + "<scenario name=\"cancel\">\n" + inviteText() +
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\"/>\n"
           "<pause milliseconds=\"500\"/>\n"
           "<send><![CDATA[\nCANCEL sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n[last_From:]\n"
           "To: <sip:[service]@[remote_ip]:[remote_port]>\n[last_Call-ID:]\nCSeq: 1 CANCEL\nMax-Forwards: 70\n"
           "Content-Length: 0\n\n]]></send>\n"
           "<recv response=\"200\"/>\n<recv response=\"487\"/>\n"
           "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n[last_From:]\n"
           "[last_To:]\n[last_Call-ID:]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
           "</scenario>\n";
}

std::string sdpBody(const std::string& mode)
{
    return "v=0\no=user1 53655765 2353687638 IN IP4 [local_ip]\ns=-\nc=IN IP4 [media_ip]\nt=0 0\n"
           "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n" +
           (mode.empty() ? std::string() : "a=" + mode + "\n");
}

// An in-dialog request of the call set up before (after a 200 with rrs).
std::string inDialog(const std::string& method, int cseq, const std::string& body = "")
{
    return "<send retrans=\"500\"><![CDATA[\n" + method +
           " [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: \"Tester\" <sip:tester@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
           "To: <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]\n"
           "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nContact: <sip:tester@[local_ip]:[local_port]>\nMax-Forwards: 70\n" +
           (body.empty() ? std::string("Content-Length: 0\n\n") : "Content-Type: application/sdp\nContent-Length: [len]\n\n" + body) +
           "]]></send>\n";
}

std::string ackFor(int cseq)
{
    std::string ack = inDialog("ACK", cseq);
    ack.replace(ack.find("<send retrans=\"500\">"), 20, "<send>");
    return ack;
}

// The 200 to a re-INVITE must carry the mode given.
std::string expectAnswer(const std::string& mode)
{
    return "<recv response=\"200\"><action><ereg regexp=\"a=" + mode +
           "\" search_in=\"body\" check_it=\"true\" assign_to=\"m\"/></action></recv>\n";
}

// INVITE answered, then hold (sendonly) and resume (sendrecv) by re-INVITE,
// BYE from sipp.
std::string holdResumeScenario()
{
    std::string s = header() + "<scenario name=\"hold and resume\">\n" + inviteText() +
                    "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
                    "<recv response=\"200\" rrs=\"true\"/>\n";
    s += ackFor(1) + "<pause milliseconds=\"300\"/>\n" + inDialog("INVITE", 2, sdpBody("sendonly")) +
         expectAnswer("recvonly") + ackFor(2) + "<pause milliseconds=\"300\"/>\n" +
         inDialog("INVITE", 3, sdpBody("sendrecv")) + expectAnswer("sendrecv") + ackFor(3) +
         inDialog("BYE", 4) + "<recv response=\"200\"/>\n</scenario>\n";
    return s;
}

// INVITE answered, a re-INVITE offering an IP6 address refused 488, BYE.
std::string reInviteIp6Scenario()
{
    std::string ip6 = sdpBody("");
    ip6.replace(ip6.find("c=IN IP4 [media_ip]"), 19, "c=IN IP6 ::1");
    return header() + "<scenario name=\"re-INVITE to IP6\">\n" + inviteText() +
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
           "<recv response=\"200\" rrs=\"true\"/>\n" + ackFor(1) + inDialog("INVITE", 2, ip6) +
           "<recv response=\"488\"/>\n"
           "<send><![CDATA[\nACK [next_url] SIP/2.0\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
           "CSeq: 2 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
           inDialog("BYE", 3) + "<recv response=\"200\"/>\n</scenario>\n";
}

// A UAS that refuses the INVITE with code.
std::string refusingUas(const std::string& code)
{
    return header() + "<scenario name=\"refusing uas\">\n<recv request=\"INVITE\"/>\n"
           "<send><![CDATA[\nSIP/2.0 " + code + " Busy Here\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]U\n"
           "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n<recv request=\"ACK\"/>\n</scenario>\n";
}

// A UAS that answers 200 without SDP, then takes the ACK and the BYE.
std::string answerWithoutSdpUas()
{
    return header() + "<scenario name=\"no sdp\">\n<recv request=\"INVITE\"/>\n"
           "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]U\n[last_Call-ID:]\n"
           "[last_CSeq:]\nContact: <sip:uas@[local_ip]:[local_port]>\nContent-Length: 0\n\n]]></send>\n"
           "<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n"
           "<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
           "Content-Length: 0\n\n]]></send>\n</scenario>\n";
}

class SipCallsTest : public SipGatewayFixture {
protected:
    const char* workflow() const override { return kWorkflow; }
    void SetUp() override
    {
        SipGatewayFixture::SetUp();
        if (setUpEnded())
            return;
        // Debug lines in the log: the tests read what the calls did.
        fs::path conf = m_install.root() / "conf" / "plqmg.xml";
        std::string text = readWhole(conf);
        size_t at = text.find("<logLevel>INFO</logLevel>");
        if (at != std::string::npos)
            writeWhole(conf, text.replace(at, 25, "<logLevel>DEBUG</logLevel>"));
    }

    // sipp's own UAS answering one call on a SIP port and an -mp port
    // picked free for it (into ports), its messages traced into trace and
    // its output in uas.out.
    std::unique_ptr<Process> startTracedUas(std::vector<int>& ports, const fs::path& trace)
    {
        ports.assign(2, 0);
        return startOnFreePorts(ports, m_install.root() / "uas.out", [&](const std::vector<int>& picked) {
            return std::make_unique<Process>(
                std::vector<std::string>{"sipp", "-sn", "uas", "-m", "1", "-i", "127.0.0.1", "-p",
                                         std::to_string(picked[0]), "-mp", std::to_string(picked[1]), "-aa",
                                         "-nostdin", "-trace_msg", "-message_file", trace.string()},
                m_install.root() / "uas.out");
        }, 10000, sippHeld);
    }

    // The gateway's SIP port is picked free: when another process takes it
    // before the gateway binds it, the gateway starts again on another.
    void startGateway(const std::string& profiles, const std::string& settings = "")
    {
        std::string error;
        m_gateway = startGatewayOnFreePort(m_install, m_port,
                                           [&](int port) { return sipXml(port, profiles, settings); }, error);
        ASSERT_TRUE(m_gateway) << error;
    }

    // sipp as a client of the gateway; its exit code (0: the scenario passed).
    int sippClient(const std::string& scenario, const std::string& service, std::string& out,
                   const std::string& extra = "")
    {
        fs::path file = m_install.root() / ("uac-" + std::to_string(++m_runs) + ".xml");
        std::string sf = scenario.empty() ? std::string("-sn uac") : "-sf " + file.string();
        if (!scenario.empty())
            writeWhole(file, scenario);
        fs::path trace = m_install.root() / ("uac-" + std::to_string(m_runs) + ".msg");
        // sipp binds its ports itself; one taken before it does makes it run
        // again on others (the trace is the last run's).
        fs::remove(trace);
        const int rc = runSippOnFreePorts("rm -f " + trace.string() + "; timeout 60 sipp " + sf + " -s " + service +
                                              " -m 1 -l 1 -i " + m_localIp +
                                              " -timeout 30s -timeout_error -nostdin -trace_msg -message_file " +
                                              trace.string() + " " + extra + " 127.0.0.1:" + std::to_string(m_port),
                                          &out, true);
        out += readWhole(trace);
        return rc;
    }

    int legCount()
    {
        std::string out = m_gateway->command("countlegs sip");
        size_t digit = out.find_first_of("0123456789");
        return digit == std::string::npos ? -1 : std::stoi(out.substr(digit));
    }

    void shutdown()
    {
        m_gateway->send("shutdown\n");
        int code = -1;
        EXPECT_TRUE(m_gateway->wait(60000, code)) << m_gateway->output();
    }

    int m_runs = 0;
    std::string m_localIp = "127.0.0.1"; // sipp's address
    std::unique_ptr<Gateway> m_gateway;
};

} // namespace

TEST_F(SipCallsTest, IncomingCallsAreAnsweredRefusedAndCancelledAsTheWorkflowSays)
{
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("default", "default", "127.0.0.1") +
                                         profile("silent", "gw", "127.0.0.1:" + std::to_string(freePort()), kPassword)));
    std::string out;
    // sipp's own caller: INVITE, 200 with our answer, ACK, BYE from sipp.
    EXPECT_EQ(sippClient("", "echo", out, "-d 1500"), 0) << out << m_install.logs();
    EXPECT_NE(out.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << out;
    EXPECT_EQ(sippClient(refusedScenario("486"), "busy", out), 0) << out;
    EXPECT_EQ(sippClient(holdResumeScenario(), "echo", out), 0) << out;
    EXPECT_EQ(sippClient(reInviteIp6Scenario(), "echo", out), 0) << out << m_install.logs();
    EXPECT_EQ(sippClient(cancelScenario(), "wait", out), 0) << out;
    // An offer that is not SDP at all.
    std::string bad = refusedScenario("400");
    bad.replace(bad.find("v=0"), 3, "garbage");
    EXPECT_EQ(sippClient(bad, "echo", out), 0) << out;
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; })) << m_gateway->command("listlegs");
    std::string logs = m_install.logs();
    EXPECT_NE(logs.find("Call taken on the default profile from 127.0.0.1:"), std::string::npos);
    shutdown();
}

TEST_F(SipCallsTest, CallersAreChallengedOrRefusedWithoutDefaultProfile)
{
    // "alice" calls from 127.0.0.1 but has a password: challenged; without
    // a default profile an unknown caller is refused.
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("alice", "tester", "127.0.0.1", kPassword)));
    std::string out;
    EXPECT_EQ(sippClient(refusedScenario("407"), "echo", out), 0) << out;
    EXPECT_NE(out.find("Proxy-Authenticate: Digest realm=\"KVR\""), std::string::npos) << out;
    std::string unknown = refusedScenario("403");
    for (size_t at; (at = unknown.find("sip:tester@")) != std::string::npos;)
        unknown.replace(at, 11, "sip:nobody@");
    EXPECT_EQ(sippClient(unknown, "echo", out), 0) << out;
    // The right password gets through: sipp answers the challenge itself.
    std::string withAuth = header() + "<scenario name=\"auth\">\n" + inviteText() +
                           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"407\" auth=\"true\"/>\n"
                           "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
                           "[last_From:]\n[last_To:]\n[last_Call-ID:]\nCSeq: 1 ACK\nMax-Forwards: 70\n"
                           "Content-Length: 0\n\n]]></send>\n";
    std::string second = inviteText("[authentication username=tester password=" + std::string(kPassword) + "]\n");
    second.replace(second.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
    withAuth += second +
                "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
                "<recv response=\"200\" rrs=\"true\"/>\n"
                "<send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                "[last_From:]\n[last_To:]\n[last_Call-ID:]\nCSeq: 2 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
                "<pause milliseconds=\"500\"/>\n"
                "<send retrans=\"500\"><![CDATA[\nBYE [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                "[last_From:]\n[last_To:]\n[last_Call-ID:]\nCSeq: 3 BYE\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
                "<recv response=\"200\"/>\n</scenario>\n";
    EXPECT_EQ(sippClient(withAuth, "echo", out), 0) << out << m_install.logs();
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; }));
    EXPECT_EQ(m_install.logs().find(kPassword), std::string::npos);
    shutdown();
}

// INVITE, 407, then the INVITE with credentials refused with code.
std::string authThenRefusedScenario(const std::string& password, const std::string& code)
{
    std::string ack = "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
                      "[last_From:]\n[last_To:]\n[last_Call-ID:]\nCSeq: 1 ACK\nMax-Forwards: 70\n"
                      "Content-Length: 0\n\n]]></send>\n";
    std::string second = inviteText("[authentication username=tester password=" + password + "]\n");
    second.replace(second.find("CSeq: 1 INVITE"), 14, "CSeq: 2 INVITE");
    std::string secondAck = ack;
    secondAck.replace(secondAck.find("CSeq: 1 ACK"), 11, "CSeq: 2 ACK");
    return header() + "<scenario name=\"auth then refused\">\n" + inviteText() +
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"407\" auth=\"true\"/>\n" + ack + second +
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"" + code + "\"/>\n" + secondAck +
           "</scenario>\n";
}

TEST_F(SipCallsTest, CallersAndOffersTheGatewayCannotServeAreRefusedBeforeRinging)
{
    // No codec plug-in: nothing the profile lists can be made.
    fs::remove(m_install.root() / "mod" / "TestCodec.so");
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("default", "default", "127.0.0.1") + profile("fixed", "tester", "127.0.0.1", kPassword) +
                                         "<Profile><profileID>open</profileID><userName>nopass</userName><password></password>"
                                         "<remoteSipHost>*</remoteSipHost></Profile>"));
    std::string out;
    // The right password from an address the profile does not name.
    m_localIp = "127.0.0.2";
    EXPECT_EQ(sippClient(authThenRefusedScenario(kPassword, "403"), "echo", out), 0) << out << m_install.logs();
    m_localIp = "127.0.0.1";
    EXPECT_TRUE(waitFor(10000, [&] {
        return m_install.logs().find("configured Ip address != invite Ip address") != std::string::npos;
    }));
    // A dynamic profile without password takes no calls.
    std::string open = refusedScenario("403");
    for (size_t at; (at = open.find("sip:tester@")) != std::string::npos;)
        open.replace(at, 11, "sip:nopass@");
    EXPECT_EQ(sippClient(open, "echo", out), 0) << out;
    EXPECT_TRUE(waitFor(10000, [&] {
        return m_install.logs().find("profile open accepts registrations but has no password") != std::string::npos;
    }));
    // G.711 offered, no plug-in to make it: 488 at once, never ringing.
    std::string unknownCaller = refusedScenario("488");
    for (size_t at; (at = unknownCaller.find("sip:tester@")) != std::string::npos;)
        unknownCaller.replace(at, 11, "sip:caller@");
    EXPECT_EQ(sippClient(unknownCaller, "echo", out), 0) << out << m_install.logs();
    EXPECT_EQ(out.find("SIP/2.0 180"), std::string::npos) << out;
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; }));
    EXPECT_EQ(m_install.logs().find(kPassword), std::string::npos);
    shutdown();
}

TEST_F(SipCallsTest, TheReadmeCallCompletesWithTheShippedCodecs)
{
    // The shipped plug-ins only: Speex, no G.711. The profile has no
    // password, as sipp's own caller answers no challenge.
    fs::remove(m_install.root() / "mod" / "TestCodec.so");
    fs::path speexPlugin = fs::path(std::getenv("KVR_SIP_PLUGIN")).parent_path() / "KVRCodecSpeex.so";
    if (!fs::exists(speexPlugin))
        GTEST_SKIP() << "KVRCodecSpeex.so was not built";
    fs::copy_file(speexPlugin, m_install.root() / "mod" / "KVRCodecSpeex.so");
    // The codecs of the shipped conf/sip.xml.
    std::string shipped = profile("default", "default", "127.0.0.1");
    shipped.insert(shipped.find("</Profile>"), "<supportedCodecs><codecID>G711u</codecID><codecID>G711a</codecID>"
                                               "<codecID>speex</codecID></supportedCodecs>");
    ASSERT_NO_FATAL_FAILURE(startGateway(shipped));
    std::string uac;
    run("sipp -sd uac", &uac); // sipp ends a dump with 99
    ASSERT_NE(uac.find("a=rtpmap:0 PCMU/8000"), std::string::npos) << uac;
    std::string out;
    // sipp's caller as it is offers PCMU alone: 488 at once.
    EXPECT_NE(sippClient("", "echo", out), 0) << "no G.711 codec: the default caller fails";
    EXPECT_NE(out.find("SIP/2.0 488 Not Acceptable Here"), std::string::npos) << out;
    EXPECT_EQ(out.find("SIP/2.0 180"), std::string::npos) << out;
    // The same caller offering Speex completes its call.
    std::string speex = uac;
    speex.replace(speex.find("RTP/AVP 0"), 9, "RTP/AVP 97");
    speex.replace(speex.find("a=rtpmap:0 PCMU/8000"), 20, "a=rtpmap:97 speex/8000");
    EXPECT_EQ(sippClient(speex, "echo", out, "-d 1000"), 0) << out << m_install.logs();
    EXPECT_NE(out.find("speex/8000"), std::string::npos) << out;
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; }));
    shutdown();
}

TEST_F(SipCallsTest, UnlistedCallersRunOnTheAutomaticDefaultProfileOnlyWhenItIsOn)
{
    // No profile names the caller; only the automatic "default" admits it,
    // into DefaultContext ("outctx" hangs up unanswered: refused).
    struct Case {
        const char* settings;
        const char* code; // expected final response; "" when answered
    } cases[] = {
        {"<EnableAutoProfile>true</EnableAutoProfile>", ""},
        {"<EnableAutoProfile>true</EnableAutoProfile><DefaultContext>outctx</DefaultContext>", "480"},
        {"<EnableAutoProfile>false</EnableAutoProfile><DefaultContext>default</DefaultContext>", "403"},
        {"", "403"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_NO_FATAL_FAILURE(startGateway("", c.settings));
        std::string out;
        if (*c.code == 0)
            EXPECT_EQ(sippClient("", "echo", out, "-d 500"), 0) << out << m_install.logs();
        else
            EXPECT_EQ(sippClient(refusedScenario(c.code), "echo", out), 0) << out;
        EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; }));
        shutdown();
    }
}

TEST_F(SipCallsTest, GatewayCallsSippAndHangsUp)
{
    // The peers hold their ports before the gateway's profiles name them.
    fs::path trace = m_install.root() / "uas.msg";
    std::vector<int> uasPorts;
    std::unique_ptr<Process> uasPeer = startTracedUas(uasPorts, trace);
    fs::path busyFile = m_install.root() / "busy-uas.xml";
    writeWhole(busyFile, refusingUas("486"));
    std::vector<int> busyPorts(1);
    std::unique_ptr<Process> busyPeer = startOnFreePorts(busyPorts, m_install.root() / "busy.out",
                                                        [&](const std::vector<int>& ports) {
        return std::make_unique<Process>(std::vector<std::string>{"sipp", "-sf", busyFile.string(), "-m", "1", "-i",
                                                                  "127.0.0.1", "-p", std::to_string(ports[0]),
                                                                  "-aa", "-nostdin"},
                                         m_install.root() / "busy.out");
    });
    fs::path noSdpFile = m_install.root() / "nosdp-uas.xml";
    writeWhole(noSdpFile, answerWithoutSdpUas());
    std::vector<int> noSdpPorts(1);
    std::unique_ptr<Process> noSdpPeer = startOnFreePorts(noSdpPorts, m_install.root() / "nosdp.out",
                                                        [&](const std::vector<int>& ports) {
        return std::make_unique<Process>(std::vector<std::string>{"sipp", "-sf", noSdpFile.string(), "-m", "1", "-i",
                                                                  "127.0.0.1", "-p", std::to_string(ports[0]),
                                                                  "-aa", "-nostdin"},
                                         m_install.root() / "nosdp.out");
    });
    ASSERT_TRUE(uasPeer && busyPeer && noSdpPeer)
        << readWhole(m_install.root() / "uas.out") << readWhole(m_install.root() / "busy.out")
        << readWhole(m_install.root() / "nosdp.out");
    Process& uas = *uasPeer;
    Process& busy = *busyPeer;
    Process& noSdp = *noSdpPeer;
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("uas", "gw", "127.0.0.1:" + std::to_string(uasPorts[0]), kPassword) +
                                         profile("busy", "gw", "127.0.0.1:" + std::to_string(busyPorts[0]), kPassword) +
                                         profile("nosdp", "gw", "127.0.0.1:" + std::to_string(noSdpPorts[0]), kPassword)));

    std::string made = m_gateway->command("createleg sip|1000@uas,outctx");
    int code = -1;
    EXPECT_TRUE(uas.wait(30000, code)) << made << readWhole(trace) << m_install.logs();
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "uas.out") << readWhole(trace);
    std::string messages = readWhole(trace);
    EXPECT_NE(messages.find("INVITE sip:1000@"), std::string::npos) << messages;
    EXPECT_NE(messages.find("BYE sip:"), std::string::npos) << "the gateway hangs up: " << messages;

    m_gateway->command("createleg sip|1000@busy,outctx");
    EXPECT_TRUE(busy.wait(30000, code));
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "busy.out");
    EXPECT_TRUE(waitFor(15000, [&] { return m_install.logs().find("Callleg disconnect cause is 486") != std::string::npos; }))
        << m_install.logs();

    // A 200 without an answer: ACK, then BYE, and the leg ends with 488.
    m_gateway->command("createleg sip|1000@nosdp,outctx");
    EXPECT_TRUE(noSdp.wait(30000, code));
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "nosdp.out");
    EXPECT_TRUE(waitFor(15000, [&] {
        return m_install.logs().find("No usable answer: the call ends with 488") != std::string::npos;
    })) << m_install.logs();
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; }));
    shutdown();
}

namespace {

// The first message of a sipp trace that starts with start, up to its blank
// line; empty when there is none.
std::string tracedMessage(const std::string& trace, const std::string& start)
{
    size_t at = trace.find("\n" + start);
    if (at == std::string::npos)
        return std::string();
    size_t end = trace.find("\n\n", at + 1);
    size_t crlf = trace.find("\r\n\r\n", at + 1);
    return trace.substr(at + 1, std::min(end, crlf) - at - 1);
}

// The profile with a global address (a NAT's outside address).
std::string withGlobalAddress(std::string profileText, const std::string& address)
{
    return profileText.insert(profileText.rfind("</Profile>"), "<globalAddress>" + address + "</globalAddress>");
}

} // namespace

// A profile's global address is what its calls' messages name: the Via
// sent-by of every request the gateway sends in the call and its Contact,
// on an outgoing call and in the answers to an incoming one; a new incoming
// call leg reports the stack's resources.
TEST_F(SipCallsTest, CallMessagesNameTheProfilesGlobalAddress)
{
    // sipp holds its ports before the gateway's profile names them.
    fs::path trace = m_install.root() / "uas.msg";
    std::vector<int> uasPorts;
    std::unique_ptr<Process> uasPeer = startTracedUas(uasPorts, trace);
    ASSERT_TRUE(uasPeer) << readWhole(m_install.root() / "uas.out");
    Process& uas = *uasPeer;
    ASSERT_NO_FATAL_FAILURE(startGateway(withGlobalAddress(profile("default", "default", "127.0.0.1"), "192.0.2.8") +
                                         withGlobalAddress(profile("uas", "gw", "127.0.0.1:" + std::to_string(uasPorts[0]), kPassword),
                                                           "192.0.2.7")));
    const std::string gw = std::to_string(m_port);

    m_gateway->command("createleg sip|1000@uas,outctx");
    int code = -1;
    EXPECT_TRUE(uas.wait(30000, code)) << readWhole(trace) << m_install.logs();
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "uas.out");
    std::string messages = readWhole(trace);
    for (const char* method : {"INVITE ", "ACK ", "BYE "}) {
        SCOPED_TRACE(method);
        std::string request = tracedMessage(messages, method);
        ASSERT_FALSE(request.empty()) << messages;
        EXPECT_NE(request.find("Via: SIP/2.0/UDP 192.0.2.7:" + gw + ";"), std::string::npos) << request;
    }
    EXPECT_NE(tracedMessage(messages, "INVITE ").find("Contact: <sip:gw@192.0.2.7:" + gw + ">"), std::string::npos)
        << messages;

    // Incoming on the default profile: the 180 and the 200 name its global
    // address as Contact; sipp sends its ACK and BYE to the gateway itself.
    std::string direct = inDialog("BYE", 2);
    std::string ack = ackFor(1);
    for (std::string* text : {&direct, &ack})
        text->replace(text->find("[next_url]"), 10, "sip:[service]@[remote_ip]:[remote_port]");
    std::string contact = "<action><ereg regexp=\"Contact: &lt;sip:echo@192\\.0\\.2\\.8:" + gw +
                          "&gt;\" search_in=\"msg\" check_it=\"true\" assign_to=\"c\"/></action>";
    std::string scenario = header() + "<scenario name=\"global contact\">\n" + inviteText() +
                           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\">" + contact +
                           "</recv>\n<recv response=\"200\">" + contact + "</recv>\n" + ack +
                           "<pause milliseconds=\"300\"/>\n" + direct + "<recv response=\"200\"/>\n</scenario>\n";
    std::string out;
    EXPECT_EQ(sippClient(scenario, "echo", out), 0) << out << m_install.logs();
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; })) << m_gateway->command("listlegs");
    std::string logs = m_install.logs();
    size_t created = logs.find("Incoming call-leg ");
    ASSERT_NE(created, std::string::npos) << logs;
    EXPECT_NE(logs.find("No. of call-legs", created), std::string::npos) << "the resource report follows";
    EXPECT_NE(logs.find("callLegFinalDestResolvedEvent::Direction = 0, IP = 192.0.2.8"), std::string::npos);
    shutdown();
}

// An outgoing call to a dynamic profile whose client has not registered
// ends with 480 and sends nothing.
TEST_F(SipCallsTest, CallsToUnregisteredDynamicProfilesAreNotPlaced)
{
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("dyn", "bob", "*", kPassword)));
    m_gateway->command("createleg sip|1000@dyn,outctx");
    EXPECT_TRUE(waitFor(15000, [&] {
        return m_install.logs().find("Caller not Registered with KVR - disconnecting the call") != std::string::npos;
    })) << m_install.logs();
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; })) << m_gateway->command("listlegs");
    EXPECT_EQ(m_install.logs().find("INVITE sip:1000@"), std::string::npos) << "no INVITE went out";
    shutdown();
}

namespace {

// An INVITE written by hand: the SDP body as given, Content-Length as given
// (-1: the body's length), extra header lines.
std::string rawInvite(int gatewayPort, const std::string& body, int contentLength = -1,
                      const std::string& extra = "")
{
    std::string text = "INVITE sip:echo@127.0.0.1:" + std::to_string(gatewayPort) +
                       " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:LOCALPORT;branch=z9hG4bK" +
                       std::to_string(std::rand()) + "\r\nFrom: \"Raw\" <sip:raw@127.0.0.1>;tag=r1\r\n"
                       "To: <sip:echo@127.0.0.1>\r\nCall-ID: raw" + std::to_string(std::rand()) +
                       "@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:raw@127.0.0.1:LOCALPORT>\r\n"
                       "Max-Forwards: 70\r\n" + extra + "Content-Type: application/sdp\r\nContent-Length: " +
                       std::to_string(contentLength >= 0 ? contentLength : static_cast<int>(body.size())) +
                       "\r\n\r\n" + body;
    return text;
}

std::string sdpWith(const std::string& media, const std::string& connection = "IN IP4 127.0.0.1")
{
    return "v=0\r\no=raw 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=" + connection + "\r\nt=0 0\r\n" + media;
}

} // namespace

TEST_F(SipCallsTest, MalformedInvitesAreRefusedOrDroppedAndTheGatewayKeepsServing)
{
    // "Default" in another case is the default profile all the same.
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("Default", "default", "127.0.0.1")));
    std::string tool = std::string(std::getenv("KVR_SOURCE_DIR")) + "/tests/protocols/sip/sip_raw_send.py";
    std::string formats;
    for (int i = 0; i < 40; ++i)
        formats += " " + std::to_string(96 + (i % 30));
    std::string bigAttributes;
    while (bigAttributes.size() < 5000)
        bigAttributes += "a=x-filler:0123456789012345678901234567890123456789\r\n";
    struct Case {
        const char* what;
        std::string message;
        const char* expected;
    } cases[] = {
        {"SDP over 4095 bytes", rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 0\r\n" + bigAttributes)), "400"},
        {"40 formats on a line", rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP" + formats + "\r\n")), "400"},
        {"broken m= line", rawInvite(m_port, sdpWith("m=audio port RTP/AVP 0\r\n")), "400"},
        {"only telephone-event",
         rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 101\r\na=rtpmap:101 telephone-event/8000\r\n")), "415"},
        {"speex at 16000 only", rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 speex/16000\r\n")),
         "415"},
        {"Content-Length past the body", rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 0\r\n"), 900), "400"},
        {"connection address 999.300.1.1", rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 0\r\n", "IN IP4 999.300.1.1")),
         "488"},
        {"connection host name", rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 0\r\n", "IN IP4 media.invalid")),
         "488"},
        {"IP6 connection", rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 0\r\n", "IN IP6 ::1")), "488"},
        {"rtpmap without clock rate on a format not used",
         rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 0 98\r\na=rtpmap:98 x-unknown\r\n")), "200"},
        {"header injection in the display name",
         rawInvite(m_port, sdpWith("m=audio 4000 RTP/AVP 0\r\n"), -1, "Subject: a\rVia: SIP/2.0/UDP 6.6.6.6\r\n"),
         nullptr},
    };
    int index = 0;
    for (const Case& c : cases) {
        fs::path file = m_install.root() / ("raw-" + std::to_string(index++) + ".sip");
        writeWhole(file, c.message);
        std::string out;
        run("python3 " + tool + " " + std::to_string(m_port) + " " + file.string() + " 3", &out);
        if (c.expected != nullptr) {
            EXPECT_EQ(c.expected, out.substr(0, out.find('\n'))) << c.what;
        }
        // Whatever came of it, the gateway answers the next request.
        EXPECT_EQ(run("sipsak -H 127.0.0.1 -s sip:probe@127.0.0.1:" + std::to_string(m_port) + " >/dev/null"), 0) << c.what;
    }
    m_gateway->command("hangupall");
    EXPECT_TRUE(waitFor(15000, [&] { return legCount() == 0; }));
    shutdown();
}

TEST_F(SipCallsTest, LinphoneCallsTheGatewayAndEitherSideHangsUp)
{
    if (run("command -v linphonec >/dev/null") != 0)
        GTEST_SKIP() << "linphonec (linphone-cli) is not installed";
    // The phone holds its SIP port before the gateway's profile names it; a
    // port taken before the phone binds it makes it start again on another.
    fs::path home = m_install.root() / "phone-home";
    fs::create_directories(home);
    fs::path output = m_install.root() / "linphonec.out";
    // Each command is taken once linphonec prompts again: the prompts of
    // the phone's last start (its output from phoneFrom on).
    size_t phoneFrom = 0;
    auto prompts = [&] {
        const std::string text = readWhole(output);
        size_t n = 0;
        for (size_t at = text.find("linphonec> ", phoneFrom); at != std::string::npos;
             at = text.find("linphonec> ", at + 1))
            ++n;
        return n;
    };
    std::vector<int> phonePorts(1);
    std::unique_ptr<Process> phonePeer = startOnFreePorts(phonePorts, output, [&](const std::vector<int>& ports) {
        writeWhole(home / "linphonerc", "[sip]\nsip_port=" + std::to_string(ports[0]) +
                                            "\nsip_tcp_port=-1\nguess_hostname=0\nuse_ipv6=0\n"
                                            "[rtp]\naudio_rtp_port=" + std::to_string(freePort()) +
                                            "\n[sound]\necho_cancellation=0\n[video]\nenabled=0\n");
        phoneFrom = readWhole(output).size();
        auto phone = std::make_unique<Process>(
            std::vector<std::string>{"linphonec", "-c", (home / "linphonerc").string(), "-a", "-S", "-d", "0"}, output,
            home, std::vector<std::string>{"HOME=" + home.string()}, true);
        // IPv4 only: the gateway refuses an IP6 offer (its media is IPv4).
        // No sound card here: files stand in for it. The port is set again
        // by command, which makes linphonec listen on it.
        if (phone->started() && waitFor(20000, [&] { return prompts() >= 1; })) {
            phone->send("ports sip " + std::to_string(ports[0]) + "\n");
            phone->send("soundcard use files\n");
            phone->send("ipv6 disable\n");
        }
        return phone;
    }, 20000);
    ASSERT_TRUE(phonePeer) << readWhole(output);
    Process& phone = *phonePeer;
    const int phonePort = phonePorts[0];
    ASSERT_TRUE(waitFor(20000, [&] { return prompts() >= 4 && processHoldsUdpPort(phone.pid(), phonePort); }))
        << readWhole(output);
    ASSERT_NO_FATAL_FAILURE(startGateway(profile("default", "default", "127.0.0.1") +
                                         profile("phone", "gw", "127.0.0.1:" + std::to_string(phonePort), kPassword)));

    // The phone calls the gateway's echo and hangs up.
    phone.send("call sip:echo@127.0.0.1:" + std::to_string(m_port) + "\n");
    EXPECT_TRUE(waitFor(20000, [&] { return legCount() == 1; })) << readWhole(output);
    EXPECT_TRUE(waitFor(20000, [&] {
        return m_install.logs().find("Leg has been answered") != std::string::npos;
    })) << readWhole(output);
    phone.send("terminate\n");
    EXPECT_TRUE(waitFor(20000, [&] { return legCount() == 0; })) << readWhole(output);

    // The phone calls again and the gateway hangs up (BYE toward the phone).
    size_t before = readWhole(output).size();
    phone.send("call sip:echo@127.0.0.1:" + std::to_string(m_port) + "\n");
    EXPECT_TRUE(waitFor(20000, [&] {
        std::string out = readWhole(output);
        return out.size() > before && out.find("connected", before) != std::string::npos;
    })) << readWhole(output);
    m_gateway->command("hangupall");
    EXPECT_TRUE(waitFor(20000, [&] {
        std::string out = readWhole(output);
        return out.size() > before && out.find("ended", before) != std::string::npos;
    })) << readWhole(output) << m_install.logs();
    EXPECT_TRUE(waitFor(20000, [&] { return legCount() == 0; }));
    phone.send("quit\n");
    shutdown();
}
