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
#include "tests/PLQMGUtils/rtmp_pcap_support.h"

// Handed to posix_spawnp below so that ffmpeg runs with the environment of the test process.
extern char** environ;

using namespace rtmppcap;

namespace {

// Asks the shell, whose exit status is 0 when the program is found. The name goes into the command
// line unquoted, so it must be a plain program name.
bool haveTool(const char* name)
{
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Name and transaction id of an AMF0 command payload.
bool commandOf(const std::vector<uint8_t>& p, std::string* name, double* transaction)
{
    // The payload must open with a string marker (0x02), a two-byte big-endian length and the
    // name, then a number marker (0x00) and eight bytes. For "connect" n is 7, the number marker
    // sits at p[10], its value at p[11] to p[18], and the payload needs at least 3 + 7 + 9 = 19
    // bytes. The size is checked before p[3 + n] is read.
    if (p.size() < 3 || p[0] != 0x02)
        return false;
    size_t n = size_t(p[1]) << 8 | p[2];
    if (p.size() < 3 + n + 9 || p[3 + n] != 0x00)
        return false;
    name->assign(reinterpret_cast<const char*>(p.data()) + 3, n);
    // The double arrives big-endian. Shifting builds its bit pattern whatever the host's byte
    // order, and memcpy turns the pattern into a double without breaking the aliasing rules.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | p[4 + n + i];
    std::memcpy(transaction, &bits, sizeof bits);
    return true;
}

// A reply chunked onto chunk stream 3 at the default chunk size.
void queueCommand(std::vector<uint8_t>& out, const AmfCommand& command, uint32_t streamId)
{
    // A new encoder for each reply starts again at the default chunk size. That fits the client's
    // reader, because this fixture sends no chunk-size change of its own.
    RtmpMessagePtr m = command.buildCommandMessage();
    chunktest::Encoder e;
    e.message(3, 20, 0, streamId, std::vector<uint8_t>(m->data(), m->data() + m->length()));
    out.insert(out.end(), e.out.begin(), e.out.end());
}

// Answers one publishing client until it closes. Returns false on a time-out.
bool serve(int fd, std::vector<Segment>& log)
{
    // The parser lives as long as the connection, so a command split over several recv calls is
    // answered once its last part has come.
    chunktest::Harness parser;
    bool greeted = false;
    // Index of the first message not yet looked at. It outlives each pass of the loop, so a
    // command is answered once, although parser.messages keeps growing.
    size_t seen = 0;
    std::vector<uint8_t> clientBytes;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        uint8_t buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A closed connection is the normal end of a session. A recv error is treated the same
        // way, and the caller then judges ffmpeg by its exit status.
        if (n <= 0)
            return true;
        // Logged before the answer is built, so the log keeps the order of the conversation that
        // the capture file is written from.
        log.push_back({true, std::vector<uint8_t>(buf, buf + n)});
        clientBytes.insert(clientBytes.end(), buf, buf + n);
        parser.feed(buf, size_t(n));
        std::vector<uint8_t> reply;
        // 1537 bytes are the client's version byte and its first 1536-byte block. The flag keeps
        // the answer from being sent again on later reads, when the size test still holds.
        if (!greeted && clientBytes.size() >= 1537) {
            greeted = true;
            reply.push_back(3);
            // The first eight bytes of the block stay zero and the rest get a running pattern, for
            // example 8 * 13 = 104 at index 8.
            std::vector<uint8_t> s1(1536, 0);
            for (size_t i = 8; i < s1.size(); ++i)
                s1[i] = uint8_t(i * 13);
            reply.insert(reply.end(), s1.begin(), s1.end());
            // The third part echoes the client's block without its version byte, which makes the
            // whole handshake answer 1 + 1536 + 1536 = 3073 bytes.
            reply.insert(reply.end(), clientBytes.begin() + 1, clientBytes.begin() + 1537);
        }
        for (; seen < parser.messages.size(); ++seen) {
            const chunktest::Received& m = parser.messages[seen];
            std::string name;
            double transaction = 0;
            // Audio, metadata and control traffic is passed over. A command with a name not
            // handled below also gets no answer.
            if (m.type != 20 || !commandOf(m.payload, &name, &transaction))
                continue;
            AmfCommand answer;
            // The client matches an answer to its call by this number, so it is copied from the
            // request.
            answer.setTransactionId(transaction);
            if (name == "connect") {
                chunktest::Encoder control;
                // Window size and peer bandwidth go out ahead of the connect result. Both are
                // 2500000, which is 0x002625A0 in the second message, followed by the limit type
                // 2.
                control.control(5, chunktest::Encoder::u32(2500000));
                control.control(6, {0x00, 0x26, 0x25, 0xA0, 2});
                reply.insert(reply.end(), control.out.begin(), control.out.end());
                AmfValue v;
                v.setString("SIM/1,0");
                answer.addCommandProperty("fmsVer", v);
                v.setNumber(31.0);
                answer.addCommandProperty("capabilities", v);
                answer.addStatus("status", "NetConnection.Connect.Success", "Connection succeeded.", nullptr);
                queueCommand(reply, answer, 0);
            } else if (name == "createStream") {
                AmfValue id;
                // The client publishes on the stream id returned here, and the publish answer
                // below is sent on that same stream 1.
                id.setNumber(1.0);
                answer.addArgument(id);
                queueCommand(reply, answer, 0);
            } else if (name == "publish") {
                // The answer to publish is a status notice and not the result of a call, hence its
                // own name and transaction id 0.
                answer.setName("onStatus");
                answer.setTransactionId(0.0);
                answer.addStatus("status", "NetStream.Publish.Start", "Publishing.", nullptr);
                queueCommand(reply, answer, 1);
            }
        }
        if (!reply.empty()) {
            // A partial send counts as failure. The reply is logged only after all of it was sent,
            // so the capture holds no bytes the client was not sent.
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
                return false;
            log.push_back({false, reply});
        }
    }
}

} // namespace

// Runs ffmpeg against serve, then parses the recorded client bytes again in one piece and compares
// type, length and timestamp of each message with tshark's list.
TEST(ZQInputStreamFfmpegTest, MessagesOfAPublishingFfmpegMatchTsharksListing)
{
    if (!haveTool("ffmpeg") || !haveTool("tshark"))
        GTEST_SKIP() << "ffmpeg or tshark is not installed";
    // Close-on-exec keeps the spawned ffmpeg from inheriting the listening socket.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back for
    // the URL.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    uint16_t serverPort = ntohs(addr.sin_port);

    std::string url = "rtmp://127.0.0.1:" + std::to_string(serverPort) + "/app/s";
    // The -re option paces the input in real time, so the five seconds of sound take about that
    // long to arrive. The list must end in a null pointer.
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
    // accept overwrites addr with the client's address. The server port was saved before this, and
    // the client port is read from addr afterwards.
    int fd = accepted ? accept(listener, reinterpret_cast<sockaddr*>(&addr), &len) : -1;
    std::vector<Segment> log;
    bool served = fd >= 0 && serve(fd, log);
    uint16_t clientPort = ntohs(addr.sin_port);
    if (fd >= 0)
        close(fd);
    close(listener);
    // A client that was not served to its end may still be running, and waitpid would then block.
    // Closing, killing and reaping all come before ASSERT_TRUE, which leaves the function on
    // failure.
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
    // A second parser gets the client's bytes in one buffer, so the list does not depend on how
    // recv happened to cut them.
    chunktest::Harness whole;
    whole.feed(clientBytes);
    ASSERT_FALSE(whole.failed);
    std::vector<Listed> ours;
    for (const chunktest::Received& m : whole.messages)
        ours.push_back({m.type, m.length, m.timestamp});
    // Five seconds of audio, with connect, createStream, publish and the
    // metadata before it.
    ASSERT_GT(ours.size(), 100u);

    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/kvr-zqinput-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/session.pcap";
    writePcap(pcap, log, clientPort, serverPort);
    // The ports go in as server, then client, the reverse of the writePcap call.
    std::vector<Listed> theirs = tsharkListing(pcap, serverPort, clientPort);
    EXPECT_EQ(ours, theirs);
    // Setting the variable to any value, even an empty one, keeps the capture for inspection. The
    // file has to go before rmdir can remove the directory.
    if (std::getenv("KVR_KEEP_PCAP") == nullptr) {
        unlink(pcap.c_str());
        rmdir(dir);
    }
}
