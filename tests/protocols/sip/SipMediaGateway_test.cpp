// SIP media through the gateway program against real peers on loopback:
// sipp places a call whose audio and RFC 2833 digits come from the pcaps
// Debian's sip-tester ships, into an echo context or bridged to a second
// sipp that echoes RTP; tshark captures the RTP and judges the streams.
#include <gtest/gtest.h>

#include <regex>

#include "protocols/sip/SipPeerTestSupport.h"

using namespace sippeer;

namespace {

const char kPcapDir[] = "/usr/share/sip-tester";

// One line of tshark's RTP stream statistics.
struct RtpStream {
    int srcPort = 0;
    int dstPort = 0;
    std::string payload;
    int packets = 0;
    int lost = 0;
    double maxJitter = 0;
    bool problem = false;
};

std::vector<RtpStream> rtpStreams(const fs::path& capture)
{
    std::string out;
    run("tshark -r " + capture.string() + " -o rtp.heuristic_rtp:TRUE -q -z rtp,streams", &out);
    std::vector<RtpStream> streams;
    std::regex line(R"(^\s*[\d.]+\s+[\d.]+\s+\S+\s+(\d+)\s+\S+\s+(\d+)\s+0x[0-9A-Fa-f]+\s+(.*?)\s+(\d+)\s+(-?\d+) \([-\d.]+%\)\s+[-\d.]+\s+[-\d.]+\s+[-\d.]+\s+[-\d.]+\s+[-\d.]+\s+([-\d.]+)\s*(X?)\s*$)");
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_match(text, m, line))
            continue;
        RtpStream s;
        s.srcPort = std::stoi(m[1]);
        s.dstPort = std::stoi(m[2]);
        s.payload = m[3];
        s.packets = std::stoi(m[4]);
        s.lost = std::stoi(m[5]);
        s.maxJitter = std::stod(m[6]);
        s.problem = m[7] == "X";
        streams.push_back(s);
    }
    return streams;
}

// The INVITE of a caller that answers the gateway's challenge, plays the
// A-law pcap (30 ms packets) and two digits, and hangs up.
std::string callerScenario(const std::vector<std::string>& digits)
{
    const std::string sdp = "v=0\n"
                            "o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\n"
                            "s=-\n"
                            "c=IN IP[local_ip_type] [local_ip]\n"
                            "t=0 0\n"
                            "m=audio [auto_media_port] RTP/AVP 8 101\n"
                            "a=rtpmap:8 PCMA/8000\n"
                            "a=rtpmap:101 telephone-event/8000\n"
                            "a=fmtp:101 0-11,16\n";
    auto invite = [&](int cseq, bool auth) {
        return "<send retrans=\"500\"><![CDATA[\n"
               "INVITE sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
               "To: [service] <sip:[service]@[remote_ip]:[remote_port]>\n"
               "Call-ID: [call_id]\n"
               "CSeq: " + std::to_string(cseq) + " INVITE\n"
               "Contact: sip:sipp@[local_ip]:[local_port]\n" +
               std::string(auth ? "[authentication username=sipp password=pw]\n" : "") +
               "Max-Forwards: 70\n"
               "Content-Type: application/sdp\n"
               "Content-Length: [len]\n\n" + sdp + "]]></send>\n";
    };
    auto request = [](const std::string& method, int cseq, bool peerTag) {
        return "<send" + std::string(method == "BYE" ? " retrans=\"500\"" : "") + "><![CDATA[\n" + method +
               " sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n"
               "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
               "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
               "To: [service] <sip:[service]@[remote_ip]:[remote_port]>" +
               std::string(peerTag ? "[peer_tag_param]" : "") + "\n"
               "Call-ID: [call_id]\n"
               "CSeq: " + std::to_string(cseq) + " " + method + "\n"
               "Max-Forwards: 70\n"
               "Content-Length: 0\n\n]]></send>\n";
    };
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"caller with media\">\n";
    xml += invite(1, false);
    xml += "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"407\" auth=\"true\"/>\n";
    xml += request("ACK", 1, true);
    xml += invite(2, true);
    xml += "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
           "<recv response=\"183\" optional=\"true\"/>\n<recv response=\"200\"/>\n";
    xml += request("ACK", 2, true);
    xml += "<nop><action><exec play_pcap_audio=\"" + std::string(kPcapDir) + "/g711a.pcap\"/></action></nop>\n"
           "<pause milliseconds=\"8000\"/>\n";
    for (const std::string& digit : digits)
        xml += "<nop><action><exec play_pcap_audio=\"" + std::string(kPcapDir) + "/dtmf_2833_" + digit +
               ".pcap\"/></action></nop>\n<pause milliseconds=\"1200\"/>\n";
    xml += request("BYE", 3, true);
    xml += "<recv response=\"200\"/>\n</scenario>\n";
    return xml;
}

// sipp's own UAS with A-law and telephone events in its answer.
std::string calleeScenario()
{
    std::string out;
    run("sipp -sd uas", &out);
    const std::string plain = "m=audio [media_port] RTP/AVP 0\n      a=rtpmap:0 PCMU/8000";
    size_t at = out.find(plain);
    if (at == std::string::npos)
        return std::string();
    out.replace(at, plain.size(),
                "m=audio [media_port] RTP/AVP 8 101\n      a=rtpmap:8 PCMA/8000\n"
                "      a=rtpmap:101 telephone-event/8000\n      a=fmtp:101 0-15");
    return out;
}

// The first of count consecutive loopback ports that are free now.
int freeBlock(int count)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = 20000 + ((::getpid() * 37 + attempt * 211) % 2000) * 20;
        bool free = true;
        for (int port = base; port < base + count && free; ++port) {
            int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
        }
        if (free)
            return base;
    }
    return -1;
}

void replaceIn(const fs::path& file, const std::string& from, const std::string& to)
{
    std::string text = readWhole(file);
    size_t at = text.find(from);
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    writeWhole(file, text);
}

class SipMediaGatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("KVR_MAIN_EXE") == nullptr || std::getenv("KVR_SIP_PLUGIN") == nullptr ||
            std::getenv("KVR_TEST_CODEC") == nullptr)
            GTEST_SKIP() << "KVR_MAIN_EXE, KVR_SIP_PLUGIN or KVR_TEST_CODEC is not set";
        if (!fs::exists(fs::path(kPcapDir) / "g711a.pcap"))
            GTEST_SKIP() << "sip-tester's pcaps are not installed";
        ASSERT_TRUE(m_install.ready());
        fs::copy_file(std::getenv("KVR_TEST_CODEC"), m_install.root() / "mod" / "TestCodec.so");
        m_sipPort = freePort();
        m_callerPort = freePort();
        m_calleePort = freePort();
        m_rtpBase = freeBlock(20);
        ASSERT_GT(m_sipPort, 0);
        ASSERT_GT(m_rtpBase, 0);
        const fs::path conf = m_install.root() / "conf";
        // Digits are logged at data level; a busy test machine must not
        // make the gateway refuse calls.
        replaceIn(conf / "plqmg.xml", "<logLevel>INFO</logLevel>", "<logLevel>DATA</logLevel>");
        replaceIn(conf / "plqmg.xml", "<MaxCutoffCPUUsage>80</MaxCutoffCPUUsage>",
                  "<MaxCutoffCPUUsage>100</MaxCutoffCPUUsage>");
        writeWhole(conf / "workflow.xml",
                   "<Workflow><ContextList>"
                   "<Context name=\"echo\"><Condition variable=\"destNum\" value=\".*\">"
                   "<AppNode app=\"echo\" args=\"\" sequence=\"1\"/></Condition></Context>"
                   "<Context name=\"bridged\"><Condition variable=\"destNum\" value=\".*\">"
                   "<AppNode app=\"bridge\" args=\"sip|far@far\" sequence=\"1\"/></Condition></Context>"
                   "<Context name=\"default\"><Condition variable=\"destNum\" value=\".*\">"
                   "<AppNode app=\"hangup\" args=\"404\" sequence=\"1\"/></Condition></Context>"
                   "</ContextList></Workflow>");
    }

    void writeSip(const std::string& callerContext)
    {
        auto profile = [](const std::string& id, int port, const std::string& context) {
            return "<Profile><profileID>" + id + "</profileID><userName>" + id +
                   "</userName><password>pw</password><remoteSipHost>127.0.0.1:" + std::to_string(port) +
                   "</remoteSipHost><context>" + context + "</context></Profile>";
        };
        m_install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(m_sipPort) +
                           "</SipPort><portLowerLimit>" + std::to_string(m_rtpBase) +
                           "</portLowerLimit><portUpperLimit>" + std::to_string(m_rtpBase + 10) +
                           "</portUpperLimit><pingTime>0</pingTime></PLQMGConfig>"
                           "<CodecList><codecID>G711a</codecID><codecID>G711u</codecID></CodecList><Profiles>" +
                           profile("sipp", m_callerPort, callerContext) + profile("far", m_calleePort, "default") +
                           "</Profiles></SIPConfig>");
    }

    bool waitSipUp(int timeoutMs)
    {
        return waitFor(timeoutMs, [&] {
            return run("sipsak -s sip:probe@127.0.0.1:" + std::to_string(m_sipPort) + " >/dev/null") == 0;
        });
    }

    // tshark on the loopback interface for the RTP ports of the test.
    std::unique_ptr<Process> startCapture()
    {
        const fs::path out = m_install.root() / "tshark.out";
        auto capture = std::make_unique<Process>(
            std::vector<std::string>{"tshark", "-i", "lo", "-f",
                                     "udp portrange " + std::to_string(m_rtpBase) + "-" +
                                         std::to_string(m_rtpBase + 19),
                                     "-w", capturePath().string()},
            out);
        EXPECT_TRUE(waitFor(20000, [&] { return readWhole(out).find("Capturing on") != std::string::npos; }))
            << readWhole(out);
        return capture;
    }
    fs::path capturePath() const { return m_install.root() / "rtp.pcapng"; }

    // Runs the caller to its end; its exit code.
    int runCaller(const std::string& service, const std::vector<std::string>& digits)
    {
        writeWhole(m_install.root() / "caller.xml", callerScenario(digits));
        Process caller({"sipp", "127.0.0.1:" + std::to_string(m_sipPort), "-sf",
                        (m_install.root() / "caller.xml").string(), "-s", service, "-i", "127.0.0.1", "-p",
                        std::to_string(m_callerPort), "-mp", std::to_string(m_rtpBase + 12), "-m", "1",
                        "-nostdin", "-trace_err"},
                       m_install.root() / "caller.out", m_install.root());
        int code = -1;
        EXPECT_TRUE(caller.wait(60000, code));
        return code;
    }

    std::string gatewayLog() { return readWhole(m_install.root() / "logs" / "core.00.log"); }

    static int count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    Installation m_install;
    int m_sipPort = -1;
    int m_callerPort = -1;
    int m_calleePort = -1;
    int m_rtpBase = -1;
};

} // namespace

TEST_F(SipMediaGatewayTest, EchoesThirtyMillisecondALawAndQueuesEachDigitOnce)
{
    writeSip("echo");
    Gateway gateway(m_install);
    ASSERT_TRUE(gateway.started());
    ASSERT_TRUE(waitSipUp(20000)) << gateway.output();
    std::unique_ptr<Process> capture = startCapture();
    EXPECT_EQ(runCaller("echo", {"1", "7"}), 0) << readWhole(m_install.root() / "caller.out");
    capture->stop();

    std::vector<RtpStream> streams = rtpStreams(capturePath());
    const RtpStream* toGateway = nullptr;
    const RtpStream* fromGateway = nullptr;
    for (const RtpStream& s : streams) {
        if (s.payload != "g711A")
            continue;
        (s.srcPort == m_rtpBase + 12 ? toGateway : fromGateway) = &s;
    }
    ASSERT_NE(toGateway, nullptr);
    ASSERT_NE(fromGateway, nullptr);
    EXPECT_EQ(fromGateway->dstPort, m_rtpBase + 12);
    // Every 30 ms packet came back, in order, evenly spaced.
    EXPECT_GE(fromGateway->packets, toGateway->packets - 2);
    EXPECT_EQ(fromGateway->lost, 0);
    EXPECT_FALSE(fromGateway->problem);
    EXPECT_LT(fromGateway->maxJitter, 20.0);
    EXPECT_EQ(toGateway->lost, 0);

    std::string log = gatewayLog();
    EXPECT_EQ(count(log, "DTMF packet recvd....event : 1 "), 1) << log.substr(0, 4000);
    EXPECT_EQ(count(log, "DTMF packet recvd....event : 7 "), 1);
    EXPECT_EQ(count(log, "Dropping the packet"), 0);
}

TEST_F(SipMediaGatewayTest, BridgedDigitsLeaveAsEventsOfTheNegotiatedTypeWithCleanSequenceNumbers)
{
    writeSip("bridged");
    const std::string callee = calleeScenario();
    ASSERT_FALSE(callee.empty());
    writeWhole(m_install.root() / "callee.xml", callee);
    Gateway gateway(m_install);
    ASSERT_TRUE(gateway.started());
    ASSERT_TRUE(waitSipUp(20000)) << gateway.output();
    Process far({"sipp", "-sf", (m_install.root() / "callee.xml").string(), "-i", "127.0.0.1", "-p",
                 std::to_string(m_calleePort), "-mp", std::to_string(m_rtpBase + 16), "-rtp_echo", "-m", "1",
                 "-nostdin", "-trace_err"},
                m_install.root() / "callee.out", m_install.root());
    ASSERT_TRUE(far.started());
    std::unique_ptr<Process> capture = startCapture();
    EXPECT_EQ(runCaller("bridge", {"1", "7"}), 0) << readWhole(m_install.root() / "caller.out");
    capture->stop();

    // The events the gateway sent toward the far side.
    std::string events;
    run("tshark -r " + capturePath().string() + " -o rtp.heuristic_rtp:TRUE -Y 'rtpevent && udp.dstport==" +
            std::to_string(m_rtpBase + 16) +
            "' -T fields -e rtp.p_type -e rtpevent.event_id -e rtpevent.end_of_event",
        &events);
    EXPECT_NE(events.find("101\t1\t1"), std::string::npos) << events;
    EXPECT_NE(events.find("101\t7\t1"), std::string::npos) << events;
    EXPECT_EQ(events.find("101\t5\t"), std::string::npos);

    // The gateway's stream toward the far side: audio and events under one
    // SSRC with no gap or repeat in the sequence numbers.
    bool found = false;
    for (const RtpStream& s : rtpStreams(capturePath())) {
        if (s.dstPort != m_rtpBase + 16)
            continue;
        found = true;
        EXPECT_NE(s.payload.find("rtpevent"), std::string::npos) << s.payload;
        EXPECT_EQ(s.lost, 0);
        EXPECT_FALSE(s.problem);
        EXPECT_GT(s.packets, 200);
    }
    EXPECT_TRUE(found);
}
