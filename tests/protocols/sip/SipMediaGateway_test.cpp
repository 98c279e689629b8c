// SIP media through the gateway program against real peers on loopback:
// sipp places a call whose audio and RFC 2833 digits come from the pcaps
// Debian's sip-tester ships, into an echo context or bridged to a second
// sipp that echoes RTP; tshark captures the RTP and judges the streams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>

#include "protocols/sip/SipPeerTestSupport.h"

using namespace sippeer;

namespace {

// Runs the gateway program with sipp as caller, and in one test as callee, and judges its media
// from outside: from captured packets, its log, exit codes and the video that comes back. Scenario
// builders produce sipp's XML, and the fixture writes the gateway's configuration, starts each
// process and shares out one block of twenty ports. Order matters throughout: ports are picked
// before the configuration that names them, and captures and receivers run before the caller
// sends. Streams and video files are read after the processes writing them have been stopped.
const char kPcapDir[] = "/usr/share/sip-tester";

// One line of tshark's RTP stream statistics.
struct RtpStream {
    int srcPort = 0;
    int dstPort = 0;
    std::string payload;
    int packets = 0;
    // May be negative, which the pattern below allows for.
    int lost = 0;
    double meanDelta = 0;
    double maxJitter = 0;
    // Set when tshark marks the stream with an X in its last column.
    bool problem = false;
};

// Has tshark print its table of RTP streams and turns each row into an RtpStream. A capture that
// cannot be read gives an empty list, so callers must check that the stream they want is there.
std::vector<RtpStream> rtpStreams(const fs::path& capture)
{
    std::string out;
    // The capture holds media ports without the SIP that announced them, so tshark has to
    // recognise RTP by its shape; the heuristic option turns that on.
    run("tshark -r " + capture.string() + " -o rtp.heuristic_rtp:TRUE -q -z rtp,streams", &out);
    std::vector<RtpStream> streams;
    // The groups are source port, destination port, payload names, packets, lost, mean delta,
    // highest jitter and the X mark. The payload group is lazy and may hold spaces, because a
    // stream with audio and events lists several names in that column.
    std::regex line(R"(^\s*[\d.]+\s+[\d.]+\s+\S+\s+(\d+)\s+\S+\s+(\d+)\s+0x[0-9A-Fa-f]+\s+(.*?)\s+(\d+)\s+(-?\d+) \([-\d.]+%\)\s+[-\d.]+\s+([-\d.]+)\s+[-\d.]+\s+[-\d.]+\s+[-\d.]+\s+([-\d.]+)\s*(X?)\s*$)");
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        // The whole line has to match, which leaves out the table's title, headings and rulers.
        if (!std::regex_match(text, m, line))
            continue;
        RtpStream s;
        s.srcPort = std::stoi(m[1]);
        s.dstPort = std::stoi(m[2]);
        s.payload = m[3];
        s.packets = std::stoi(m[4]);
        s.lost = std::stoi(m[5]);
        s.meanDelta = std::stod(m[6]);
        s.maxJitter = std::stod(m[7]);
        s.problem = m[8] == "X";
        streams.push_back(s);
    }
    return streams;
}

// The INVITE of a caller that answers the gateway's challenge, plays the
// A-law pcap (30 ms packets) and two digits, and hangs up.
std::string callerScenario(const std::vector<std::string>& digits)
{
    // Words in square brackets are filled in by sipp when it sends. The offer has A-law and
    // telephone events alone, so the gateway has no other audio codec to choose.
    const std::string sdp = "v=0\n"
                            "o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\n"
                            "s=-\n"
                            "c=IN IP[local_ip_type] [local_ip]\n"
                            "t=0 0\n"
                            "m=audio [auto_media_port] RTP/AVP 8 101\n"
                            "a=rtpmap:8 PCMA/8000\n"
                            "a=rtpmap:101 telephone-event/8000\n"
                            "a=fmtp:101 0-11,16\n";
    // Builds the INVITE twice, first without and then with credentials. It is repeated from 500 ms
    // on until answered, since UDP may lose it. The authentication line becomes the header that
    // fits the challenge received before.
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
    // Builds ACK and BYE. BYE is a request with an answer and so is sent again when none comes; an
    // ACK gets no answer, so it is sent once. With peerTag the To header carries the tag the
    // gateway gave the dialog.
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
    // The auth attribute makes sipp keep the challenge, which the second INVITE needs for its
    // credentials.
    xml += "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"407\" auth=\"true\"/>\n";
    // The ACK of the 407 belongs to the INVITE's transaction: the INVITE's
    // branch (RFC 3261 17.1.1.3), else the 407 is sent again.
    xml += "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n"
           "From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]T[call_number]\n"
           "To: [service] <sip:[service]@[remote_ip]:[remote_port]>[peer_tag_param]\n"
           "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
    // A new transaction with the next CSeq. The ACK of its 200 repeats the number 2, and the BYE
    // takes 3.
    xml += invite(2, true);
    xml += "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
           "<recv response=\"183\" optional=\"true\"/>\n<recv response=\"200\"/>\n";
    xml += request("ACK", 2, true);
    // sipp plays the capture in the background and goes straight on to the next step, so the pause
    // is what keeps the call up while the audio runs.
    xml += "<nop><action><exec play_pcap_audio=\"" + std::string(kPcapDir) + "/g711a.pcap\"/></action></nop>\n"
           "<pause milliseconds=\"8000\"/>\n";
    // One capture per digit, named after it, with 1.2 s after each so that a digit is over before
    // the next one or the BYE.
    for (const std::string& digit : digits)
        xml += "<nop><action><exec play_pcap_audio=\"" + std::string(kPcapDir) + "/dtmf_2833_" + digit +
               ".pcap\"/></action></nop>\n<pause milliseconds=\"1200\"/>\n";
    xml += request("BYE", 3, true);
    xml += "<recv response=\"200\"/>\n</scenario>\n";
    return xml;
}

// A caller offering A-law audio and an H.264 line whose port is the test's
// receiving pipeline; it logs the gateway's video port and waits while the
// test's sender streams to it.
std::string videoCallerScenario(int receivePort, int mode)
{
    const std::string sdp = "v=0\n"
                            "o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]\n"
                            "s=-\n"
                            "c=IN IP[local_ip_type] [local_ip]\n"
                            "t=0 0\n"
                            "m=audio [auto_media_port] RTP/AVP 8\n"
                            "a=rtpmap:8 PCMA/8000\n"
                            "m=video " + std::to_string(receivePort) + " RTP/AVP 99\n"
                            "a=rtpmap:99 H264/90000\n"
                            "a=fmtp:99 profile-level-id=42e01f;packetization-mode=" + std::to_string(mode) + "\n";
    // Built by editing the audio caller's text, so the searches below depend on the exact wording
    // of that scenario. The empty digit list leaves a single playback to cut out.
    std::string xml = callerScenario({});
    // The audio-only offer becomes the audio and video one; the pcap is not
    // played.
    const std::string audioOnly = "m=audio [auto_media_port] RTP/AVP 8 101\n"
                                  "a=rtpmap:8 PCMA/8000\n"
                                  "a=rtpmap:101 telephone-event/8000\n"
                                  "a=fmtp:101 0-11,16\n";
    // Runs once for each of the two INVITEs. It ends because the new audio line has no type 101
    // and so does not contain the text searched for.
    for (size_t at = xml.find(audioOnly); at != std::string::npos; at = xml.find(audioOnly))
        xml.replace(at, audioOnly.size(), sdp.substr(sdp.find("m=audio")));
    const std::string answered = "<recv response=\"200\"/>";
    // The first plain 200 is the answer to the INVITE; the later one for the BYE stays as it is.
    // check_it fails the call when the answer has no video line, and the logged match is where
    // videoEcho reads the port from.
    xml.replace(xml.find(answered), answered.size(),
                "<recv response=\"200\"><action><ereg regexp=\"m=video ([0-9]+)\" search_in=\"body\" "
                "check_it=\"true\" assign_to=\"video\"/><log message=\"[$video]\"/></action></recv>");
    const size_t play = xml.find("<nop><action><exec play_pcap_audio");
    const size_t bye = xml.find("<send retrans=\"500\"><![CDATA[\nBYE");
    // Everything from the playback up to the BYE becomes one pause of 10 s, the time in which the
    // sender has to stream.
    xml.replace(play, bye - play, "<pause milliseconds=\"10000\"/>\n");
    return xml;
}

// NAL unit types and the largest IDR slice of an Annex-B file.
struct NalCensus {
    std::map<int, int> types;
    size_t largestIdr = 0;
};

// Splits the stream at the three-byte start code, which is also the tail of the four-byte one, and
// counts units by type.
NalCensus nalCensus(const std::string& stream)
{
    NalCensus census;
    std::vector<size_t> starts;
    // The length is given because the pattern begins with zero bytes, which would end a plain C
    // string. Each entry in starts is the position just past a start code.
    for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = stream.find(std::string("\0\0\1", 3), at + 3))
        starts.push_back(at + 3);
    for (size_t i = 0; i < starts.size(); ++i) {
        // A unit ends where the next start code begins. Before a four-byte code the extra zero is
        // counted in: 65 88 followed by 00 00 00 01 measures 3 bytes, not 2, which is close enough
        // for a size threshold.
        size_t end = i + 1 < starts.size() ? starts[i + 1] - 3 : stream.size();
        // The low five bits are the type, so 0x65 gives 5, an IDR slice. A start code at the very
        // end counts as type 0, since reading a const string at its size yields a zero byte.
        int type = static_cast<unsigned char>(stream[starts[i]]) & 0x1F;
        ++census.types[type];
        if (type == 5)
            census.largestIdr = std::max(census.largestIdr, end - starts[i]);
    }
    return census;
}

// sipp's own UAS with A-law and telephone events in its answer.
std::string calleeScenario()
{
    // Takes the scenario built into sipp and exchanges its media lines. When sipp's text differs,
    // indentation included, the result is empty, and the test stops there instead of running with
    // the wrong codec.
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
    // Tries up to 200 blocks that begin at multiples of 20 from 20000 to 59980. The process id
    // spreads parallel runs: for pid 100 the first base is 20000 + 1700 * 20 = 54000 and the
    // second 58220. Steps of 211 do not repeat a block within the 200 tries.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int base = 20000 + ((::getpid() * 37 + attempt * 211) % 2000) * 20;
        bool free = true;
        for (int port = base; port < base + count && free; ++port) {
            int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            // The bind is a probe and the socket is closed right after, so the block is free at
            // this moment but not reserved. The first port in use ends the look at this block.
            free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(s);
        }
        if (free)
            return base;
    }
    // SetUp turns this into a failure by asking for a base above 0.
    return -1;
}

// Replaces the first occurrence. When the text is missing the file is written back unchanged and
// nothing is reported, so the search text must match the installed configuration exactly.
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
    // Skips when the programs or captures are missing, then lays out an installation with ports
    // and workflow. sip.xml is left to startGateway, because it holds ports that may still change.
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
        // The block is shared out by offset: 0 to 10 for the gateway, 12 for the audio caller, 14
        // for the video receiver, 16 and up for the far side or the video caller. A new user must
        // keep clear of these.
        m_rtpBase = freeBlock(20);
        ASSERT_GT(m_sipPort, 0);
        ASSERT_GT(m_rtpBase, 0);
        const fs::path conf = m_install.root() / "conf";
        // Digits are logged at data level; a busy test machine must not
        // make the gateway refuse calls.
        replaceIn(conf / "plqmg.xml", "<logLevel>INFO</logLevel>", "<logLevel>DATA</logLevel>");
        replaceIn(conf / "plqmg.xml", "<MaxCutoffCPUUsage>80</MaxCutoffCPUUsage>",
                  "<MaxCutoffCPUUsage>100</MaxCutoffCPUUsage>");
        // Three ways to treat a call, chosen by the context in the caller's profile. The bridged
        // one dials the profile named far, whose own context is the default one, which hangs up
        // with 404.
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

    // Writes the SIP configuration from the current port members. With videoMode below 0 no H.264
    // is offered and the quality level file is left alone; otherwise the mode goes into that file
    // as the packetization mode.
    void writeSip(const std::string& callerContext, int videoMode = -1)
    {
        if (videoMode >= 0)
            writeWhole(m_install.root() / "conf" / "videoqualitylevels.xml",
                       "<devices><device deviceid=\"default\"><qualitylevel qualitylevelid=\"default\" "
                       "fmtp=\"profile-level-id=42e01f;packetization-mode=" +
                           std::to_string(videoMode) + "\"/></device></devices>");
        const std::string video =
            videoMode >= 0 ? "<codecID deviceid=\"default\" qualitylevelid=\"default\">H264</codecID>" : "";
        auto profile = [](const std::string& id, int port, const std::string& context) {
            return "<Profile><profileID>" + id + "</profileID><userName>" + id +
                   "</userName><password>pw</password><remoteSipHost>127.0.0.1:" + std::to_string(port) +
                   "</remoteSipHost><context>" + context + "</context></Profile>";
        };
        // The media range is the first eleven ports of the block, upper limit included. Both peer
        // ports are fixed here, so m_callerPort and m_calleePort must be final before the gateway
        // starts.
        m_install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(m_sipPort) +
                           "</SipPort><portLowerLimit>" + std::to_string(m_rtpBase) +
                           "</portLowerLimit><portUpperLimit>" + std::to_string(m_rtpBase + 10) +
                           "</portUpperLimit><pingTime>0</pingTime><infoTime>0</infoTime></PLQMGConfig>"
                           "<CodecList><codecID>G711a</codecID><codecID>G711u</codecID>" + video +
                           "</CodecList><Profiles>" +
                           profile("sipp", m_callerPort, callerContext) + profile("far", m_calleePort, "default") +
                           "</Profiles></SIPConfig>");
    }

    // The gateway on its SIP port (m_sipPort), answering on it; started
    // again on another when the port is taken before the gateway binds it.
    std::unique_ptr<Gateway> startGateway(const std::string& callerContext, int videoMode = -1)
    {
        std::string error;
        // Called with the port to use for a start: the member and the file are renewed together,
        // so the caller later dials the port the gateway was given.
        std::unique_ptr<Gateway> gateway = startGatewayOnFreePort(m_install, m_sipPort, [&](int port) {
            m_sipPort = port;
            writeSip(callerContext, videoMode);
            return readWhole(m_install.root() / "conf" / "sip.xml");
        }, error);
        // Records the failure and still returns null, so callers have to check the pointer before
        // going on.
        EXPECT_TRUE(gateway) << error;
        return gateway;
    }

    // tshark on the loopback interface for the RTP ports of the test.
    std::unique_ptr<Process> startCapture()
    {
        // The capture covers the whole block of twenty ports, so both directions of each media
        // stream are in it, and SIP is not.
        const fs::path out = m_install.root() / "tshark.out";
        auto capture = std::make_unique<Process>(
            std::vector<std::string>{"tshark", "-i", "lo", "-f",
                                     "udp portrange " + std::to_string(m_rtpBase) + "-" +
                                         std::to_string(m_rtpBase + 19),
                                     "-w", capturePath().string()},
            out);
        // tshark prints this once it listens. Without the wait the first packets of a call could
        // be missed and the packet counts would not match.
        EXPECT_TRUE(waitFor(20000, [&] { return readWhole(out).find("Capturing on") != std::string::npos; }))
            << readWhole(out);
        return capture;
    }
    fs::path capturePath() const { return m_install.root() / "rtp.pcapng"; }

    // Starts sipp as the caller of the gateway from m_callerPort, the port
    // the gateway's "sipp" profile names; args follow the gateway's address
    // and the port. When another process took the port before sipp bound
    // it, a new one is picked and the gateway started again, with
    // callerContext and videoMode, to name it (three starts at most). Null
    // when no start kept its port.
    std::unique_ptr<Process> startCaller(std::unique_ptr<Gateway>& gateway, const std::string& callerContext,
                                         int videoMode, const std::vector<std::string>& args, const fs::path& output)
    {
        for (int attempt = 0; attempt < 3 && gateway; ++attempt) {
            // A new caller port means a new profile, so the old gateway is ended first to let go
            // of its ports. The reference hands the new gateway back to the test.
            if (attempt > 0) {
                gateway.reset();
                m_callerPort = freePort();
                gateway = startGateway(callerContext, videoMode);
                if (!gateway)
                    return nullptr;
            }
            bool failed = false;
            std::unique_ptr<Process> caller = startOnPorts({m_callerPort}, output, [&](const std::vector<int>& p) {
                std::vector<std::string> argv{"sipp", "127.0.0.1:" + std::to_string(m_sipPort), "-p",
                                              std::to_string(p[0])};
                argv.insert(argv.end(), args.begin(), args.end());
                // sipp runs in the installation's directory and leaves its log files there, which
                // is where videoEcho looks for them.
                return std::make_unique<Process>(argv, output, m_install.root());
            }, 10000, nullptr, &failed);
            // When failed is set the loop ends as well and null is returned, without a further
            // gateway start.
            if (caller || failed)
                return caller;
        }
        return nullptr;
    }

    // Runs the caller to its end (startCaller); its exit code.
    int runCaller(std::unique_ptr<Gateway>& gateway, const std::string& callerContext, const std::string& service,
                  const std::vector<std::string>& digits)
    {
        // The scenario is a file that sipp reads, so it must be written before the start.
        writeWhole(m_install.root() / "caller.xml", callerScenario(digits));
        std::unique_ptr<Process> caller =
            startCaller(gateway, callerContext, -1,
                        {"-sf", (m_install.root() / "caller.xml").string(), "-s", service, "-i", "127.0.0.1", "-mp",
                         std::to_string(m_rtpBase + 12), "-m", "1", "-nostdin", "-trace_err"},
                        m_install.root() / "caller.out");
        // Stays -1 when there was no caller or it ran past 60 s, so a comparison with 0 fails then
        // too. With two digits the scenario's pauses add up to 8 + 2 * 1.2 = 10.4 s.
        int code = -1;
        EXPECT_TRUE(caller && caller->wait(60000, code));
        return code;
    }

    // An H.264 call in the echo context: the sender command (with PORT for
    // the gateway's video port) streams while the caller waits; the
    // pipeline on receivePort writes what comes back into recv.h264.
    std::string videoEcho(int mode, const std::string& sender)
    {
        // Steps in order: gateway, receiving pipeline, caller, sender, then the end of the call
        // and of the pipeline. An empty string means that the gateway or the caller did not start,
        // or that nothing was written.
        std::unique_ptr<Gateway> gateway = startGateway("echo", mode);
        if (!gateway)
            return std::string();
        const int receivePort = m_rtpBase + 14;
        const fs::path received = m_install.root() / "recv.h264";
        // A file left by an earlier round could otherwise be taken for this round's result.
        fs::remove(received);
        Process receiver({"gst-launch-1.0", "-e", "udpsrc", "port=" + std::to_string(receivePort),
                          "caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=99", "!",
                          "rtph264depay", "!", "video/x-h264,stream-format=byte-stream", "!", "filesink", "buffer-mode=unbuffered",
                          "location=" + received.string()},
                         m_install.root() / "receiver.out");
        // The pipeline has to listen before the call begins, else the opening units, parameter
        // sets included, could be lost and the file would not decode.
        EXPECT_TRUE(waitFor(10000, [&] {
            return readWhole(m_install.root() / "receiver.out").find("PLAYING") != std::string::npos;
        })) << readWhole(m_install.root() / "receiver.out");
        // Logs of an earlier round also hold a video port, and the search below would find the old
        // one.
        for (const fs::directory_entry& e : fs::directory_iterator(m_install.root()))
            if (e.path().filename().string().rfind("video_", 0) == 0)
                fs::remove(e.path());
        writeWhole(m_install.root() / "video.xml", videoCallerScenario(receivePort, mode));
        std::unique_ptr<Process> caller =
            startCaller(gateway, "echo", mode,
                        {"-sf", (m_install.root() / "video.xml").string(), "-s", "echo", "-i", "127.0.0.1",
                         // sipp binds its own video socket 2 above the
                         // audio one: clear of the receiving pipeline.
                         "-mp", std::to_string(m_rtpBase + 16), "-m", "1", "-nostdin", "-trace_err", "-trace_logs"},
                        m_install.root() / "video.out");
        if (!caller) {
            ADD_FAILURE() << "no caller\n" << readWhole(m_install.root() / "video.out");
            return std::string();
        }
        // The gateway's video port, from the answer the caller logged.
        int videoPort = 0;
        // The port is known once sipp has logged the answer, so the directory is searched again
        // until some number appears. Just the file written by -trace_logs counts; sipp's other
        // files for this scenario share the prefix.
        EXPECT_TRUE(waitFor(20000, [&] {
            for (const fs::directory_entry& e : fs::directory_iterator(m_install.root())) {
                const std::string name = e.path().filename().string();
                if (name.rfind("video_", 0) != 0 || name.find("_logs.log") == std::string::npos)
                    continue;
                std::smatch m;
                std::string text = readWhole(e.path());
                if (std::regex_search(text, m, std::regex("m=video ([0-9]+)")))
                    videoPort = std::stoi(m[1]);
            }
            return videoPort > 0;
        })) << readWhole(m_install.root() / "video.out");
        std::string command = sender;
        // The sender must contain PORT; without it, find yields npos and replace throws.
        command.replace(command.find("PORT"), 4, std::to_string(videoPort));
        std::string senderOut;
        // Returns when the sender has finished. The 60 pictures at 15 per second take 4 s, well
        // inside the caller's pause of 10 s.
        EXPECT_EQ(run(command, &senderOut), 0) << senderOut;
        int code = -1;
        EXPECT_TRUE(caller->wait(60000, code));
        EXPECT_EQ(code, 0) << readWhole(m_install.root() / "video.out");
        // Stopped after the call is over, so the last echoed pictures still reach the file before
        // it is read.
        receiver.stop();
        return readWhole(received);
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
    // startGateway may change m_sipPort and startCaller m_callerPort, so read these members when
    // building a command and keep no earlier copy.
    int m_sipPort = -1;
    int m_callerPort = -1;
    int m_calleePort = -1;
    int m_rtpBase = -1;
};

// The media port range has no port left (the test holds each one): the
// caller hears 503 with Retry-After, a shortage it may retry, not 500.
TEST_F(SipMediaGatewayTest, AnswerWithNoMediaPortLeftIs503WithRetryAfter)
{
    std::vector<int> held;
    // Both ends included, the same eleven ports writeSip gives the gateway as its range. Binding
    // to any address leaves the gateway no local address on which a port could still be opened,
    // and the sockets stay open until the call is over.
    for (int port = m_rtpBase; port <= m_rtpBase + 10; ++port) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << port;
        held.push_back(fd);
    }
    std::unique_ptr<Gateway> gateway = startGateway("echo");
    ASSERT_TRUE(gateway);
    // The caller up to its authenticated INVITE, which must end in 503.
    std::string xml = callerScenario({});
    const std::string provisional = "<recv response=\"183\" optional=\"true\"/>\n";
    // Cuts the scenario after its last provisional answer, which removes the 200, its ACK, the
    // playback and the BYE. What is added below takes their place.
    xml.erase(xml.find(provisional) + provisional.size());
    // check_it makes the call fail when Retry-After is missing, so exit code 0 proves both the 503
    // and the header. The ACK repeats the last Via and CSeq 2, as an ACK to a refusal belongs to
    // the INVITE's own transaction.
    xml += "<recv response=\"503\"><action><ereg regexp=\"Retry-After: [0-9]+\" search_in=\"msg\" "
           "check_it=\"true\" assign_to=\"retry\"/><log message=\"[$retry]\"/></action></recv>\n"
           "<send><![CDATA[\nACK sip:[service]@[remote_ip]:[remote_port] SIP/2.0\n[last_Via:]\n[last_From:]\n"
           "[last_To:]\nCall-ID: [call_id]\nCSeq: 2 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
           "</scenario>\n";
    writeWhole(m_install.root() / "refused.xml", xml);
    std::unique_ptr<Process> caller =
        startCaller(gateway, "echo", -1,
                    {"-sf", (m_install.root() / "refused.xml").string(), "-s", "echo", "-i", "127.0.0.1", "-mp",
                     std::to_string(m_rtpBase + 12), "-m", "1", "-nostdin", "-trace_err"},
                    m_install.root() / "caller.out");
    ASSERT_TRUE(caller) << readWhole(m_install.root() / "caller.out");
    int code = -1;
    ASSERT_TRUE(caller->wait(60000, code));
    EXPECT_EQ(code, 0) << readWhole(m_install.root() / "caller.out");
    for (int fd : held)
        ::close(fd);
}

} // namespace

TEST_F(SipMediaGatewayTest, EchoesThirtyMillisecondALawAndQueuesEachDigitOnce)
{
    std::unique_ptr<Gateway> gateway = startGateway("echo");
    ASSERT_TRUE(gateway);
    std::unique_ptr<Process> capture = startCapture();
    EXPECT_EQ(runCaller(gateway, "echo", "echo", {"1", "7"}), 0) << readWhole(m_install.root() / "caller.out");
    // Stopping tshark completes the file before it is analysed.
    capture->stop();

    std::vector<RtpStream> streams = rtpStreams(capturePath());
    const RtpStream* toGateway = nullptr;
    const RtpStream* fromGateway = nullptr;
    // The caller sends from offset 12, so a stream from that port runs toward the gateway and any
    // other A-law stream is taken as the echo. Both pointers refer into streams, which must stay
    // unchanged while they are used.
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
    // In milliseconds, so less than one packet's length of 30 ms.
    EXPECT_LT(fromGateway->maxJitter, 20.0);
    // At the pace of the frames: 30 ms apart, within 5 %.
    EXPECT_NEAR(fromGateway->meanDelta, 30.0, 1.5);
    // Nothing was lost on the way in, so a gap in the echo could not be blamed on the caller.
    EXPECT_EQ(toGateway->lost, 0);

    std::string log = gatewayLog();
    // The blank after the digit keeps event 1 from matching 10 or 11. One line is expected
    // although a digit arrives as several packets.
    EXPECT_EQ(count(log, "DTMF packet recvd....event : 1 "), 1) << log.substr(0, 4000);
    EXPECT_EQ(count(log, "DTMF packet recvd....event : 7 "), 1);
    EXPECT_EQ(count(log, "Dropping the packet"), 0);
}

TEST_F(SipMediaGatewayTest, BridgedDigitsLeaveAsEventsOfTheNegotiatedTypeWithCleanSequenceNumbers)
{
    const std::string callee = calleeScenario();
    ASSERT_FALSE(callee.empty());
    writeWhole(m_install.root() / "callee.xml", callee);
    // The far side holds its ports before the gateway's profile names it;
    // its media ports are in the block the capture watches.
    std::vector<int> farPorts(1);
    std::unique_ptr<Process> far = startOnFreePorts(farPorts, m_install.root() / "callee.out",
                                                    [&](const std::vector<int>& ports) {
        return std::make_unique<Process>(
            std::vector<std::string>{"sipp", "-sf", (m_install.root() / "callee.xml").string(), "-i", "127.0.0.1",
                                     "-p", std::to_string(ports[0]), "-mp", std::to_string(m_rtpBase + 16),
                                     "-rtp_echo", "-m", "1", "-nostdin", "-trace_err"},
            m_install.root() / "callee.out", m_install.root());
    }, 10000, [&](const std::vector<int>& ports) {
        // sipp's audio RTP port and its video one two above it.
        return std::vector<int>{ports[0], m_rtpBase + 16, m_rtpBase + 18};
    });
    ASSERT_TRUE(far) << readWhole(m_install.root() / "callee.out");
    // Must be set before the gateway starts, because the profile named far is written with this
    // port.
    m_calleePort = farPorts[0];
    std::unique_ptr<Gateway> gateway = startGateway("bridged");
    ASSERT_TRUE(gateway);
    std::unique_ptr<Process> capture = startCapture();
    EXPECT_EQ(runCaller(gateway, "bridged", "bridge", {"1", "7"}), 0) << readWhole(m_install.root() / "caller.out");
    capture->stop();

    // The events the gateway sent toward the far side.
    std::string events;
    // Prints one line per event packet sent to the far side: payload type, event number and end
    // flag, separated by tabs.
    run("tshark -r " + capturePath().string() + " -o rtp.heuristic_rtp:TRUE -Y 'rtpevent && udp.dstport==" +
            std::to_string(m_rtpBase + 16) +
            "' -T fields -e rtp.p_type -e rtpevent.event_id -e rtpevent.end_of_event",
        &events);
    // Type 101, event 1, end flag set: the digit not only began but was also finished. The same is
    // asked for 7.
    EXPECT_NE(events.find("101\t1\t1"), std::string::npos) << events;
    EXPECT_NE(events.find("101\t7\t1"), std::string::npos) << events;
    // A digit the caller did not play, to show that the search does not match just any event.
    EXPECT_EQ(events.find("101\t5\t"), std::string::npos);

    // The gateway's stream toward the far side: audio and events under one
    // SSRC with no gap or repeat in the sequence numbers.
    bool found = false;
    for (const RtpStream& s : rtpStreams(capturePath())) {
        if (s.dstPort != m_rtpBase + 16)
            continue;
        found = true;
        // tshark lists streams by SSRC, so an event name in the audio stream's row means that both
        // share one SSRC.
        EXPECT_NE(s.payload.find("rtpevent"), std::string::npos) << s.payload;
        EXPECT_EQ(s.lost, 0);
        EXPECT_FALSE(s.problem);
        // More than 200 packets, about 6 s at 30 ms each, so the clean counters rest on a real
        // amount of audio.
        EXPECT_GT(s.packets, 200);
    }
    // Without this, a capture with no stream to the far side would pass, as the loop would check
    // nothing.
    EXPECT_TRUE(found);
}

TEST_F(SipMediaGatewayTest, H264InModesZeroAndOneIsEchoedAndDecodesWithoutErrors)
{
    // One slice per picture, so that IDR slices are 20-60 KB at 640x480.
    const std::string gst = "gst-launch-1.0 -q videotestsrc num-buffers=60 pattern=smpte ! "
                            "video/x-raw,width=640,height=480,framerate=15/1 ! "
                            "x264enc tune=zerolatency threads=1 speed-preset=ultrafast key-int-max=15 bitrate=3000 ! "
                            "video/x-h264,profile=constrained-baseline ! rtph264pay pt=99 config-interval=-1 ";
    // Each sender is a shell command in which videoEcho puts the gateway's port in place of PORT.
    struct Case {
        const char* name;
        int mode;
        std::string sender;
    };
    // Mode 0 has no fragments, so a whole slice must fit one datagram, hence the MTU of 64000.
    // With 1400 in mode 1 the large slices are split into FU-A fragments. The third case takes the
    // same path with another program's packetizing.
    const Case cases[] = {
        {"gstreamer, single NAL units", 0, gst + "mtu=64000 ! udpsink host=127.0.0.1 port=PORT"},
        {"gstreamer, FU-A", 1, gst + "mtu=1400 ! udpsink host=127.0.0.1 port=PORT"},
        {"ffmpeg's RTP output", 1,
         "ffmpeg -v error -re -f lavfi -i testsrc=size=640x480:rate=15 -frames:v 60 -pix_fmt yuv420p -c:v libx264 "
         "-profile:v baseline -g 15 -qp 8 -x264-params threads=1 -payload_type 99 -f rtp rtp://127.0.0.1:PORT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string stream = videoEcho(c.mode, c.sender);
        ASSERT_FALSE(stream.empty());
        const fs::path file = m_install.root() / "recv.h264";
        std::string errors;
        // Decodes the whole file and throws the pictures away. Damaged slices show up as error
        // text, so the output must be empty as well as the exit code 0.
        EXPECT_EQ(run("ffmpeg -v error -i " + file.string() + " -f null -", &errors), 0);
        EXPECT_EQ(errors, "");
        std::string frames;
        run("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
                file.string(),
            &frames);
        // 60 pictures are sent, so up to 5 may be missing, for example at the end when the call
        // closes.
        EXPECT_GE(std::atoi(frames.c_str()), 55) << frames;
        NalCensus census = nalCensus(stream);
        // A key picture every 15 of 60 gives four, each with one IDR slice.
        EXPECT_GE(census.types[5], 4);
        // Shows that the slices really were far larger than a 1400-byte packet; with small ones
        // the fragment path would go untested.
        EXPECT_GT(census.largestIdr, 10000u);
        // Fragments are reported as they arrive; nothing else may be.
        std::string log = gatewayLog();
        EXPECT_EQ(count(log, "VideoDePacketization retCode"),
                  count(log, "retCode=kVideoDePacketization_Fragmentation"));
        EXPECT_EQ(count(log, "pktList is empty"), 0);
    }
}
