// A SIP call through the gateway program bridged to a test leg: sipp calls
// with A-law audio from sip-tester's pcap, the workflow bridges the call to
// a leg of the test leg module (raw PCM through the test codecs), and the
// gateway's console and log show what both legs did.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "protocols/sip/SipPeerTestSupport.h"

using namespace sippeer;

namespace {

const char kPcap[] = "/usr/share/sip-tester/g711a.pcap";

const char kWorkflow[] = R"(<Workflow><ContextList>
<Context name="default">
  <Condition variable="destNum" value="legs.*"><AppNode app="bridge" args="callr|1000" sequence="1"/></Condition>
  <Condition variable="destNum" value="busy.*"><AppNode app="bridge" args="callbusy|1000" sequence="1"/></Condition>
</Context>
</ContextList></Workflow>)";

std::string inviteText()
{
    return "<send retrans=\"500\"><![CDATA[\n"
           "INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
           "To: <sip:[service]@[remote_ip]:[remote_port]>\n"
           "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
           "Max-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\n"
           "v=0\no=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\ns=-\n"
           "c=IN IP[local_ip_type] [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 8\n"
           "a=rtpmap:8 PCMA/8000\n]]></send>\n"
           "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
           "<recv response=\"183\" optional=\"true\"/>\n";
}

std::string request(const std::string& method, int cseq)
{
    return "<send" + std::string(method == "BYE" ? " retrans=\"500\"" : "") + "><![CDATA[\n" + method +
           " sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
           "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
           "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
           "To: <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]\n"
           "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// Answered: the pcap's 7 s of audio, then BYE from sipp.
std::string mediaCaller()
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"media caller\">\n" + inviteText() +
           "<recv response=\"200\"/>\n" + request("ACK", 1) +
           "<nop><action><exec play_pcap_audio=\"" + kPcap + "\"/></action></nop>\n"
           "<pause milliseconds=\"8000\"/>\n" + request("BYE", 1 + 1) + "<recv response=\"200\"/>\n</scenario>\n";
}

// Refused with 486, ACKed.
std::string refusedCaller()
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"refused caller\">\n" + inviteText() +
           "<recv response=\"486\"/>\n" + request("ACK", 1) + "</scenario>\n";
}

// An even port of 20000 to 29988 whose twelve UDP ports are free now.
int rtpRange()
{
    std::srand(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 200; ++attempt) {
        int low = 20000 + 12 * (std::rand() % 832);
        bool free = true;
        for (int port = low; free && port < low + 12; ++port) {
            int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
        }
        if (free)
            return low;
    }
    return 20000;
}

class SipTestLegBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"KVR_MAIN_EXE", "KVR_SIP_PLUGIN", "KVR_TEST_CODEC", "KVR_TEST_LEG_MODULE"}) {
            if (std::getenv(name) == nullptr)
                GTEST_SKIP() << name << " is not set";
        }
        if (!fs::exists(kPcap))
            GTEST_SKIP() << "sip-tester's pcaps are not installed";
        ASSERT_TRUE(m_install.ready());
        fs::copy_file(std::getenv("KVR_TEST_CODEC"), m_install.root() / "mod" / "TestCodec.so");
        fs::copy_file(std::getenv("KVR_TEST_LEG_MODULE"), m_install.root() / "mod" / "CallTestLegModule.so");
        writeWhole(m_install.root() / "conf" / "workflow.xml", kWorkflow);
        // A busy test machine must not make the gateway refuse calls.
        fs::path conf = m_install.root() / "conf" / "plqmg.xml";
        std::string text = readWhole(conf);
        const std::string cutoff = "<MaxCutoffCPUUsage>80</MaxCutoffCPUUsage>";
        size_t at = text.find(cutoff);
        if (at != std::string::npos)
            text.replace(at, cutoff.size(), "<MaxCutoffCPUUsage>100</MaxCutoffCPUUsage>");
        // Debug lines: the legs' state changes.
        at = text.find("<logLevel>INFO</logLevel>");
        if (at != std::string::npos)
            text.replace(at, 25, "<logLevel>DEBUG</logLevel>");
        writeWhole(conf, text);
        // RTP ports of this gateway alone, for the capture: below the
        // ephemeral ports the other peers of the tests take.
        m_rtpLow = rtpRange();
        // The SIP port is picked free: when another process takes it before
        // the gateway binds it, the gateway starts again on another.
        std::string error;
        m_gateway = startGatewayOnFreePort(m_install, m_sipPort, [&](int port) {
            return "<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(port) +
                   "</SipPort><pingTime>0</pingTime><infoTime>0</infoTime><portLowerLimit>" +
                   std::to_string(m_rtpLow) + "</portLowerLimit><portUpperLimit>" + std::to_string(m_rtpLow + 10) +
                   "</portUpperLimit></PLQMGConfig>"
                   "<CodecList><codecID>G711a</codecID><codecID>G711u</codecID></CodecList><Profiles>"
                   "<Profile><profileID>default</profileID><userName>default</userName>"
                   "<remoteSipHost>127.0.0.1</remoteSipHost><context>default</context></Profile></Profiles>"
                   "</SIPConfig>";
        }, error);
        ASSERT_TRUE(m_gateway) << error;
    }

    void TearDown() override
    {
        if (!m_gateway)
            return;
        m_gateway->send("shutdown\n");
        int code = -1;
        EXPECT_TRUE(m_gateway->wait(60000, code)) << m_gateway->output();
    }

    std::unique_ptr<Process> startCaller(const std::string& scenario, const std::string& service)
    {
        const fs::path file = m_install.root() / (service + ".xml");
        writeWhole(file, scenario);
        // Started again on other ports when one was taken before sipp bound
        // it; null when that went on.
        std::vector<int> ports(2);
        const fs::path output = m_install.root() / (service + ".out");
        std::unique_ptr<Process> caller = startOnFreePorts(ports, output, [&](const std::vector<int>& p) {
            return std::make_unique<Process>(
                std::vector<std::string>{"sipp", "127.0.0.1:" + std::to_string(m_sipPort), "-sf", file.string(),
                                         "-s", service, "-i", "127.0.0.1", "-p", std::to_string(p[0]), "-mp",
                                         std::to_string(p[1]), "-m", "1", "-timeout", "60s", "-timeout_error",
                                         "-nostdin", "-trace_err"},
                output, m_install.root());
        }, 10000, sippHeld);
        if (caller)
            m_callerPort = ports[0];
        return caller;
    }

    Installation m_install;
    int m_sipPort = -1;
    int m_callerPort = -1;
    int m_rtpLow = -1;
    std::unique_ptr<Gateway> m_gateway;
};

} // namespace

// Both legs reach SENDRECV, the audio reaches the test leg at its pace, and
// sipp's BYE ends the test leg with normal clearing.
TEST_F(SipTestLegBridgeTest, BridgedCallCarriesAudioAndSippsHangUpEndsTheTestLeg)
{
    // tshark on loopback sees the call's RTP both ways (the gateway's ports).
    const bool capture = run("command -v tshark >/dev/null") == 0;
    const fs::path pcap = m_install.root() / "rtp.pcapng";
    const std::string ports = std::to_string(m_rtpLow) + "-" + std::to_string(m_rtpLow + 11);
    std::unique_ptr<Process> tshark;
    if (capture) {
        tshark = std::make_unique<Process>(std::vector<std::string>{"tshark", "-i", "lo", "-f", "udp portrange " + ports,
                                                                    "-w", pcap.string()},
                                           m_install.root() / "tshark.out", m_install.root());
        ASSERT_TRUE(waitFor(20000, [&] { return readWhole(m_install.root() / "tshark.out").find("Capturing on") !=
                                                std::string::npos; }))
            << readWhole(m_install.root() / "tshark.out");
    }
    std::unique_ptr<Process> caller = startCaller(mediaCaller(), "legs");
    ASSERT_TRUE(caller && caller->started());
    // The console lists the test leg in SENDRECV and the SIP leg running the
    // bridge to it.
    std::string listing;
    EXPECT_TRUE(waitFor(30000, [&] {
        listing = m_gateway->command("listlegs");
        return listing.find(",callr,SENDRECV,raw/raw,") != std::string::npos &&
               std::regex_search(listing, std::regex(R"(,sip,EXEC,G711a/G711a,.*bridge \[callr\|1000\])"));
    })) << listing << m_install.logs();
    // Both legs passed through SENDRECV on their own threads.
    const std::regex toSendrecv(R"(\[LEG ID:(\d+)\] - State Change \S+ -> SENDRECV)");
    std::set<std::string> legs;
    EXPECT_TRUE(waitFor(30000, [&] {
        const std::string logs = m_install.logs();
        legs.clear();
        for (std::sregex_iterator it(logs.begin(), logs.end(), toSendrecv), end; it != end; ++it)
            legs.insert((*it)[1]);
        return legs.size() >= 2 && logs.find("reached SENDRECV") != std::string::npos;
    })) << m_install.logs();

    int code = -1;
    EXPECT_TRUE(caller->wait(60000, code));
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "legs.out");
    const std::regex ended(R"(test leg \S+ ended with cause (\d+); (\d+) bytes before the last write, (\d+) ms)");
    std::smatch m;
    std::string logs;
    EXPECT_TRUE(waitFor(30000, [&] {
        logs = m_install.logs();
        return std::regex_search(logs, m, ended);
    })) << logs;
    ASSERT_EQ(m.size(), 4u) << logs;
    EXPECT_EQ(std::stoi(m[1]), 200) << logs;
    // Raw PCM at 8000 Hz: 16 bytes a millisecond.
    const double audioMs = std::stod(m[2]) / 16.0;
    const double spanMs = std::stod(m[3]);
    EXPECT_GE(spanMs, 5000) << logs;
    EXPECT_NEAR(audioMs, spanMs, spanMs * 0.05) << logs;

    if (!capture)
        GTEST_SKIP() << "tshark is missing (Debian package tshark): the call ran, its RTP streams on loopback "
                        "were not checked";
    tshark.reset(); // stops the capture, the file complete
    const std::string decode = "tshark -r " + pcap.string() + " -d udp.port==" + ports + ",rtp";
    std::string streams;
    EXPECT_EQ(run("(" + decode + " -q -z rtp,streams 2>/dev/null)", &streams), 0) << streams;
    // One stream each way, none with a lost packet.
    std::regex stream(R"((\d+)\s+(-?\d+)\s+\((-?[\d.]+)%\))");
    int count = 0;
    for (std::sregex_iterator it(streams.begin(), streams.end(), stream), end; it != end; ++it) {
        ++count;
        EXPECT_EQ((*it)[2], "0") << streams;
    }
    EXPECT_GE(count, 2) << streams;
    std::string malformed;
    run("(" + decode + " -Y _ws.malformed -T fields -e frame.number 2>/dev/null)", &malformed);
    EXPECT_EQ(malformed.find_first_not_of(" \n"), std::string::npos) << malformed;
}

// The test leg refuses with 486 where it would answer: sipp's call ends
// with 486.
TEST_F(SipTestLegBridgeTest, TestLegsRefusalReachesSippWithItsCause)
{
    std::unique_ptr<Process> caller = startCaller(refusedCaller(), "busy");
    ASSERT_TRUE(caller && caller->started());
    int code = -1;
    EXPECT_TRUE(caller->wait(60000, code));
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "busy.out") << m_install.logs();
    EXPECT_TRUE(waitFor(30000, [&] {
        return m_install.logs().find("ended with cause 486") != std::string::npos;
    })) << m_install.logs();
}
