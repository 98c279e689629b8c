// ZQInputStream on a real peer's bytes: a fixture on loopback answers
// ffmpeg's RTMP publish (plain handshake, replies built with the RTMP wire
// library's AMF commands), keeps every byte it receives, feeds them to a
// ZQInputStream, and compares the messages with tshark's RTMP dissector
// reading a capture file of the same conversation.
#include "PLQMGUtils/ZQInputStream.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"
#include "tests/PLQMGUtils/chunk_test_encoder.h"
#include "tests/PLQMGUtils/chunk_test_harness.h"

extern char** environ;

namespace {

struct Segment {
    bool fromClient;
    std::vector<uint8_t> bytes;
};

struct Listed {
    unsigned type;
    unsigned length;
    unsigned timestamp;
    bool operator==(const Listed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Listed& l)
{
    return os << "{type " << l.type << ", length " << l.length << ", ts " << l.timestamp << "}";
}

bool haveTool(const char* name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Name and transaction id of an AMF0 command payload.
bool commandOf(const std::vector<uint8_t>& p, std::string* name, double* transaction)
{
    if (p.size() < 3 || p[0] != 0x02)
        return false;
    size_t n = size_t(p[1]) << 8 | p[2];
    if (p.size() < 3 + n + 9 || p[3 + n] != 0x00)
        return false;
    name->assign(reinterpret_cast<const char*>(p.data()) + 3, n);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | p[4 + n + i];
    std::memcpy(transaction, &bits, sizeof bits);
    return true;
}

// A reply chunked onto chunk stream 3 at the default chunk size.
void queueCommand(std::vector<uint8_t>& out, const AmfCommand& command, uint32_t streamId)
{
    RtmpMessagePtr m = command.buildCommandMessage();
    chunktest::Encoder e;
    e.message(3, 20, 0, streamId, std::vector<uint8_t>(m->data(), m->data() + m->length()));
    out.insert(out.end(), e.out.begin(), e.out.end());
}

// Answers one publishing client until it closes. Returns false on a time-out.
bool serve(int fd, std::vector<Segment>& log)
{
    chunktest::Harness parser;
    bool greeted = false;
    size_t seen = 0;
    std::vector<uint8_t> clientBytes;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        uint8_t buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return true;
        log.push_back({true, std::vector<uint8_t>(buf, buf + n)});
        clientBytes.insert(clientBytes.end(), buf, buf + n);
        parser.feed(buf, size_t(n));
        std::vector<uint8_t> reply;
        if (!greeted && clientBytes.size() >= 1537) {
            greeted = true;
            reply.push_back(3);
            std::vector<uint8_t> s1(1536, 0);
            for (size_t i = 8; i < s1.size(); ++i)
                s1[i] = uint8_t(i * 13);
            reply.insert(reply.end(), s1.begin(), s1.end());
            reply.insert(reply.end(), clientBytes.begin() + 1, clientBytes.begin() + 1537);
        }
        for (; seen < parser.messages.size(); ++seen) {
            const chunktest::Received& m = parser.messages[seen];
            std::string name;
            double transaction = 0;
            if (m.type != 20 || !commandOf(m.payload, &name, &transaction))
                continue;
            AmfCommand answer;
            answer.setTransactionId(transaction);
            if (name == "connect") {
                chunktest::Encoder control;
                control.control(5, chunktest::Encoder::u32(2500000));
                control.control(6, {0x00, 0x26, 0x25, 0xA0, 2});
                reply.insert(reply.end(), control.out.begin(), control.out.end());
                AmfValue v;
                v.setString("FMS/3,0,1,123");
                answer.addCommandProperty("fmsVer", v);
                v.setNumber(31.0);
                answer.addCommandProperty("capabilities", v);
                answer.addStatus("status", "NetConnection.Connect.Success", "Connection succeeded.", nullptr);
                queueCommand(reply, answer, 0);
            } else if (name == "createStream") {
                AmfValue id;
                id.setNumber(1.0);
                answer.addArgument(id);
                queueCommand(reply, answer, 0);
            } else if (name == "publish") {
                answer.setName("onStatus");
                answer.setTransactionId(0.0);
                answer.addStatus("status", "NetStream.Publish.Start", "Publishing.", nullptr);
                queueCommand(reply, answer, 1);
            }
        }
        if (!reply.empty()) {
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
                return false;
            log.push_back({false, reply});
        }
    }
}

uint16_t checksum(const uint8_t* p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1)
        sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(~sum);
}

// A classic pcap of the conversation: handshake, the logged segments (cut
// to at most 32000 bytes), a FIN from the client. Loopback, link type 0.
void writePcap(const std::string& path, const std::vector<Segment>& log, uint16_t clientPort, uint16_t serverPort)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 0};
    std::fwrite(header, 4, 6, f);
    uint32_t seq[2] = {1000, 5000}; // client, server
    uint32_t when = 0;
    auto packet = [&](bool fromClient, uint8_t flags, const uint8_t* data, size_t n) {
        std::vector<uint8_t> pkt(4 + 20 + 20 + n, 0);
        pkt[0] = 2; // AF_INET in host order for the null link type
        uint8_t* ip = pkt.data() + 4;
        ip[0] = 0x45;
        uint16_t total = uint16_t(40 + n);
        ip[2] = uint8_t(total >> 8);
        ip[3] = uint8_t(total);
        ip[8] = 64;
        ip[9] = 6;
        uint8_t local[4] = {127, 0, 0, 1};
        std::memcpy(ip + 12, local, 4);
        std::memcpy(ip + 16, local, 4);
        uint16_t c = checksum(ip, 20);
        ip[10] = uint8_t(c >> 8);
        ip[11] = uint8_t(c);
        uint8_t* tcp = ip + 20;
        uint16_t sp = fromClient ? clientPort : serverPort, dp = fromClient ? serverPort : clientPort;
        tcp[0] = uint8_t(sp >> 8);
        tcp[1] = uint8_t(sp);
        tcp[2] = uint8_t(dp >> 8);
        tcp[3] = uint8_t(dp);
        uint32_t s = seq[fromClient ? 0 : 1], a = seq[fromClient ? 1 : 0];
        for (int i = 0; i < 4; ++i) {
            tcp[4 + i] = uint8_t(s >> (24 - 8 * i));
            tcp[8 + i] = uint8_t(a >> (24 - 8 * i));
        }
        tcp[12] = 0x50;
        tcp[13] = flags;
        tcp[14] = 0xFF;
        tcp[15] = 0xFF;
        if (n > 0)
            std::memcpy(tcp + 20, data, n);
        seq[fromClient ? 0 : 1] += uint32_t(n) + ((flags & 0x03) ? 1 : 0);
        ++when;
        uint32_t record[4] = {when / 1000, (when % 1000) * 1000, uint32_t(pkt.size()), uint32_t(pkt.size())};
        std::fwrite(record, 4, 4, f);
        std::fwrite(pkt.data(), 1, pkt.size(), f);
    };
    packet(true, 0x02, nullptr, 0);
    packet(false, 0x12, nullptr, 0);
    packet(true, 0x10, nullptr, 0);
    for (const Segment& s : log)
        for (size_t at = 0; at < s.bytes.size(); at += 32000)
            packet(s.fromClient, 0x18, s.bytes.data() + at, std::min<size_t>(32000, s.bytes.size() - at));
    packet(true, 0x11, nullptr, 0);
    std::fclose(f);
}

// tshark's RTMP messages from the client, chunk stream 2 left out, read
// from its PDML: each message header gives its chunk stream, the
// dissector's (calculated) timestamp and, when the header carries them,
// type and length; a shorter header keeps those of the chunk stream's
// previous message.
std::vector<Listed> tsharkListing(const std::string& pcap, uint16_t serverPort, uint16_t clientPort)
{
    std::ostringstream command;
    command << "tshark -n -r " << pcap << " -d tcp.port==" << serverPort << ",rtmpt"
            << " -Y 'tcp.srcport==" << clientPort << " && rtmpt.header.csid' -T pdml 2>/dev/null";
    FILE* tool = popen(command.str().c_str(), "r");
    std::vector<Listed> listed;
    if (tool == nullptr)
        return listed;
    struct Header {
        bool open = false;
        unsigned csid = 0;
        int type = -1, length = -1;
        unsigned timestamp = 0;
    } h;
    std::map<unsigned, std::pair<unsigned, unsigned>> last;
    auto finish = [&] {
        if (!h.open)
            return;
        auto& prev = last[h.csid];
        if (h.type >= 0)
            prev.first = unsigned(h.type);
        if (h.length >= 0)
            prev.second = unsigned(h.length);
        if (h.csid != 2)
            listed.push_back({prev.first, prev.second, h.timestamp});
        h = Header();
    };
    auto show = [](const std::string& line) {
        size_t at = line.find(" show=\"");
        if (at == std::string::npos)
            return 0UL;
        return std::stoul(line.substr(at + 7), nullptr, 0);
    };
    char buffer[1 << 16];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, tool) != nullptr) {
        line = buffer;
        if (line.find("name=\"rtmpt.header.format\"") != std::string::npos) {
            finish();
            h.open = true;
        } else if (line.find("name=\"rtmpt.header.csid\"") != std::string::npos) {
            h.csid = unsigned(show(line));
        } else if (line.find("name=\"rtmpt.header.timestamp\"") != std::string::npos) {
            h.timestamp = unsigned(show(line));
        } else if (line.find("name=\"rtmpt.header.bodysize\"") != std::string::npos) {
            h.length = int(show(line));
        } else if (line.find("name=\"rtmpt.header.typeid\"") != std::string::npos) {
            h.type = int(show(line));
        }
    }
    finish();
    pclose(tool);
    return listed;
}

} // namespace

TEST(ZQInputStreamFfmpegTest, MessagesOfAPublishingFfmpegMatchTsharksListing)
{
    if (!haveTool("ffmpeg") || !haveTool("tshark"))
        GTEST_SKIP() << "ffmpeg or tshark is not installed";
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    uint16_t serverPort = ntohs(addr.sin_port);

    std::string url = "rtmp://127.0.0.1:" + std::to_string(serverPort) + "/app/s";
    const char* argv[] = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "sine=d=5", "-f", "flv", url.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "ffmpeg", &actions, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    pollfd p{listener, POLLIN, 0};
    bool accepted = poll(&p, 1, 20000) == 1;
    int fd = accepted ? accept(listener, reinterpret_cast<sockaddr*>(&addr), &len) : -1;
    std::vector<Segment> log;
    bool served = fd >= 0 && serve(fd, log);
    uint16_t clientPort = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    close(listener);
    if (!served)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(served);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<uint8_t> clientBytes;
    for (const Segment& s : log)
        if (s.fromClient)
            clientBytes.insert(clientBytes.end(), s.bytes.begin(), s.bytes.end());
    chunktest::Harness whole;
    whole.feed(clientBytes);
    ASSERT_FALSE(whole.failed);
    std::vector<Listed> ours;
    for (const chunktest::Received& m : whole.messages)
        ours.push_back({m.type, m.length, m.timestamp});
    // Five seconds of audio, with connect, createStream, publish and the
    // metadata before it.
    ASSERT_GT(ours.size(), 100u);

    char dir[] = "/tmp/kvr-zqinput-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/session.pcap";
    writePcap(pcap, log, clientPort, serverPort);
    std::vector<Listed> theirs = tsharkListing(pcap, serverPort, clientPort);
    EXPECT_EQ(ours, theirs);
    if (std::getenv("KVR_KEEP_PCAP") == nullptr) {
        unlink(pcap.c_str());
        rmdir(dir);
    }
}
