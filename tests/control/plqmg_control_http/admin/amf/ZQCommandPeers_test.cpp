// The command reader on real peers' bytes: a listener on 127.0.0.1 does the
// plain RTMP handshake with rtmpdump and with ffmpeg, keeps the first
// command message each sends (connect) and parses it as a ZQCommand.
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"

#include "tests/PLQMGUtils/chunk_test_harness.h"

// POSIX leaves this declaration to the program. Passing it to posix_spawnp gives the client the
// environment of the test.
extern char** environ;

namespace {

using admintest::haveTool;

// The payload of the first AMF0 command message of the client on fd.
bool firstCommand(int fd, std::vector<uint8_t>& payload)
{
    // Received bytes go two ways: the parser is fed from the first handshake byte on and yields
    // messages, while clientBytes keeps the raw start needed for the handshake reply.
    chunktest::Harness parser;
    std::vector<uint8_t> clientBytes;
    bool greeted = false;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 20 seconds limit each wait, not the whole exchange. A timeout, a poll error, a
        // closed connection and a parser failure all end in false.
        if (poll(&p, 1, 20000) <= 0)
            return false;
        uint8_t buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        clientBytes.insert(clientBytes.end(), buf, buf + n);
        parser.feed(buf, size_t(n));
        if (parser.failed)
            return false;
        // Type 20 is the AMF0 command message; protocol control messages that arrive before it are
        // passed over.
        for (const chunktest::Received& m : parser.messages) {
            if (m.type == 20) {
                payload = m.payload;
                return true;
            }
        }
        // 1537 is the version byte C0 plus the 1536 bytes of C1. Replying earlier would copy past
        // the end of clientBytes, and greeted keeps the reply from being sent again on later
        // reads.
        if (!greeted && clientBytes.size() >= 1537) {
            greeted = true;
            std::vector<uint8_t> reply(1, 3);
            for (int i = 0; i < 1536; ++i)
                reply.push_back(i < 8 ? 0 : uint8_t(i * 7));
            // S2 echoes C1, so the copy starts after C0. The reply is 1 + 1536 + 1536 = 3073 bytes
            // long.
            reply.insert(reply.end(), clientBytes.begin() + 1, clientBytes.begin() + 1537);
            // MSG_NOSIGNAL turns a client that has already gone into an error return; without it
            // SIGPIPE could end the test process.
            if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != ssize_t(reply.size()))
                return false;
        }
    }
}

// Runs the client on the URL built from the listener's port and returns the
// payload of its connect.
bool connectOf(const std::vector<std::string>& command, std::vector<uint8_t>& payload, std::string* url)
{
    // SOCK_CLOEXEC keeps the spawned client from inheriting the listener.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel picks a free one and getsockname() reads it back.
    // Listening before the spawn means the client's connection attempt finds an open port.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return false;
    }
    *url = "rtmp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/live/stream1";
    std::vector<std::string> args = command;
    // The "URL" placeholder can be filled in only now, since the port is unknown before bind().
    for (std::string& a : args)
        if (a == "URL")
            a = *url;
    // These pointers refer to the strings in args, which must therefore stay unchanged until the
    // spawn has returned.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp() searches PATH and returns an error number directly, so 0 means success.
    bool spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    bool got = false;
    if (spawned) {
        pollfd p{listener, POLLIN, 0};
        int fd = poll(&p, 1, 20000) == 1 ? accept(listener, nullptr, nullptr) : -1;
        if (fd >= 0) {
            got = firstCommand(fd, payload);
            close(fd);
        }
        // The client gets no answer to its connect, so it is killed instead of waited out;
        // waitpid() then reaps it so that no zombie remains.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    close(listener);
    return got;
}

// A failed ASSERT here returns from this helper only, not from the calling test.
void expectConnect(const std::vector<uint8_t>& payload, const std::string& url)
{
    plq::ZQMessagePtr m = plq::newZQMessage();
    m->setType(ZQCommand::AMF0_COMMAND);
    ASSERT_TRUE(m->append(payload.data(), static_cast<uint32_t>(payload.size())));
    ZQCommand c(*m.Ptr());
    EXPECT_FALSE(c.hasError());
    EXPECT_STREQ(c.getMethodName(), "connect");
    EXPECT_EQ(c.getMethodId(), 3);
    EXPECT_DOUBLE_EQ(c.getTransactionId().getNumber(), 1);
    ZQDataArray* object = c.getCommandObject().getObject();
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->get("app").getString(), "live");
    EXPECT_EQ(std::string(object->get("tcUrl").getString()), url.substr(0, url.rfind('/')));
    // Written back and read again, the record keeps its members.
    ZQCommand copy(c);
    plq::ZQMessagePtr again = copy.toMessage();
    ZQCommand reread(*again.Ptr());
    ASSERT_NE(reread.getCommandObject().getObject(), nullptr);
    EXPECT_EQ(reread.getCommandObject().getObject()->size(), object->size());
}

} // namespace

TEST(ZQCommandPeersTest, ReadsTheConnectOfRtmpdump)
{
    if (!haveTool("rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    std::vector<uint8_t> payload;
    std::string url;
    ASSERT_TRUE(connectOf({"rtmpdump", "-q", "-r", "URL", "-o", "/dev/null", "-m", "10"}, payload, &url));
    expectConnect(payload, url);
}

TEST(ZQCommandPeersTest, ReadsTheConnectOfFfmpeg)
{
    if (!haveTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    std::vector<uint8_t> payload;
    std::string url;
    // -rw_timeout counts microseconds, so this is 10 seconds, the same as -m 10 for rtmpdump
    // above.
    ASSERT_TRUE(connectOf({"ffmpeg", "-nostdin", "-loglevel", "quiet", "-rw_timeout", "10000000", "-i", "URL", "-f",
                           "null", "-"},
                          payload, &url));
    expectConnect(payload, url);
}
