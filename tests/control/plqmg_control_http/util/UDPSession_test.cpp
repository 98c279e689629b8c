// Datagrams through the engine: socat's echo over UDP, the session and
// transport forwarding, and a source address kept whole.
#include "control/plqmg_control_http/util/UDPSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "PLQMGUtils/UDPConnection.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

namespace {

class EchoSession : public UDPSession {
public:
    explicit EchoSession(ZQAsyncIO* engine) : UDPSession(engine) {}
    bool queueRead() override { return m_engine->readAsync(int32_t(m_id)); }
    void onReadComplete(const ZQBuffer& buffer, uint32_t bytes, const SockAddrStore& from, int fromLength) override
    {
        lastFromLength = fromLength;
        received.fetch_add(bytes);
        m_engine->writeTo(int32_t(m_id), buffer.begin(), buffer.length(), &from);
    }
    std::atomic<uint64_t> received{0};
    std::atomic<int> lastFromLength{0};
};

class EchoUdpAdaptor : public UDPProtocolAdaptor {
public:
    explicit EchoUdpAdaptor(const ZQConfigNodePtr& root = ZQConfigNodePtr()) : UDPProtocolAdaptor(u"EchoUdp", root)
    {
    }
    ~EchoUdpAdaptor() override { stop(); }
    UDPSessionPtr createSession() override
    {
        session = UDPSessionPtr(new EchoSession(this));
        return session;
    }
    UDPSessionPtr session;
};

class UDPSessionTest : public ::testing::Test {
protected:
    void SetUp() override { SockAddrStore::Init(false); }
    int start(EchoUdpAdaptor& a)
    {
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoUDP)};
        EXPECT_TRUE(a.start(addresses));
        return a.getBoundPort(0);
    }
};

TEST_F(UDPSessionTest, SocatGetsTenMegabytesBack)
{
    EchoUdpAdaptor a;
    int port = start(a);
    ASSERT_GT(port, 0);
    std::string data(10 * 1024 * 1024, '\0');
    std::mt19937 rng(11);
    for (auto& c : data)
        c = char(rng());
    // socat sends each 1024-byte read of its input as one datagram; the
    // input is fed while less than 32 KiB are out, so the loopback buffers
    // never overflow, however slow the echo (sanitizer builds).
    int in[2], out[2];
    ASSERT_EQ(0, ::pipe(in));
    ASSERT_EQ(0, ::pipe(out));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string target = "UDP:127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args{"socat", "-t", "5", "-b", "1024", "-", target};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(0, posix_spawnp(&pid, "socat", &actions, nullptr, argv.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    std::atomic<size_t> received{0};
    std::thread feeder([&] {
        size_t sent = 0;
        while (sent < data.size()) {
            if (sent - received.load() >= 32 * 1024) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            size_t n = std::min<size_t>(1024, data.size() - sent);
            if (::write(in[1], data.data() + sent, n) != ssize_t(n))
                break;
            sent += n;
            // One datagram per read: let socat take it before the next.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        ::close(in[1]);
    });
    std::string back;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(out[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        back.append(buf, size_t(n));
        received = back.size();
    }
    feeder.join();
    ::close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(int(sizeof(sockaddr_in)), static_cast<EchoSession*>(a.session.Ptr())->lastFromLength.load());
}

TEST_F(UDPSessionTest, TransportForwardsToItsSession)
{
    UDPTransport empty(5, nullptr, UDPSessionPtr());
    EXPECT_FALSE(empty.canGC());
    EXPECT_FALSE(empty.queueRead());
    UDPSessionPtr session(new UDPSession(nullptr));
    UDPTransport t(7, nullptr, session);
    EXPECT_EQ(7u, session->getId());
    EXPECT_TRUE(t.canGC());
    EXPECT_TRUE(t.queueRead());
    EXPECT_TRUE(t.queueWrite());
    UDPTransport copy(t);
    EXPECT_EQ(7u, copy.getId());
    EXPECT_TRUE(t.onDisconnect());
    EXPECT_EQ(0u, session->getId());
    EXPECT_EQ(0u, t.getId());
    EXPECT_FALSE(t.disconnect());
}

// The buffer sizes of Protocol/UDP (also under its Admin child), taken only
// above 0.
TEST_F(UDPSessionTest, BufferSizesFromTheUdpSettings)
{
    struct Case {
        const char* udp;
        int send;
        int receive;
    };
    const Case cases[] = {
        {"", -1, -1},
        {"<SocketSndBuf>0</SocketSndBuf><SocketRcvBuf>65536</SocketRcvBuf>", -1, 65536},
        {"<SocketSndBuf>-5</SocketSndBuf><SocketRcvBuf>x</SocketRcvBuf>", -1, -1},
        {"<Admin><SocketSndBuf>131072</SocketSndBuf></Admin><SocketSndBuf>9</SocketSndBuf>", 131072, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.udp);
        const std::string xml = std::string("<Root><Server><ResourceLimits><Protocol><UDP>") + c.udp +
                                "</UDP></Protocol></ResourceLimits></Server></Root>";
        EchoUdpAdaptor a(ZQConfig::processString(ZQString(xml.c_str())));
        EXPECT_EQ(c.send, a.getSendBufferSize());
        EXPECT_EQ(c.receive, a.getReceiveBufferSize());
    }
    EchoUdpAdaptor none;
    EXPECT_EQ(-1, none.getSendBufferSize());
}

// No transport kinds, no transport for peer id 0, and no idle sweep of a
// bound socket, however long it stays quiet.
TEST_F(UDPSessionTest, ChannelsAndTheIdleSweep)
{
    EchoUdpAdaptor a;
    const int port = start(a);
    ASSERT_GT(port, 0);
    EXPECT_FALSE(a.createTransport(u"RTMPTransport", ZQObjectPtr()));
    EXPECT_FALSE(a.createChannel(0, nullptr, false, 0));
    ZQObjectPtr channel = a.createChannel(5, nullptr, false, 0);
    ASSERT_TRUE(channel);
    EXPECT_EQ(5u, static_cast<UDPTransport*>(channel.Ptr())->getId());
    // The session would allow collection; the adaptor does not.
    EXPECT_TRUE(static_cast<UDPTransport*>(channel.Ptr())->canGC());
    EXPECT_FALSE(a.canGC(channel));
    ZQBuffer record;
    EXPECT_FALSE(a.importConnection(record, 0));
    // A sweep that closes everything idle for more than 0 s leaves the bound
    // socket open once a second has passed without traffic.
    const auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < std::chrono::milliseconds(2100)) {
        a.collectIdle(0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(port, a.getBoundPort(0));
}

TEST_F(UDPSessionTest, DatagramReadKeepsAnIpv6SourceWhole)
{
    UDPConnection conn(false, AF_INET6);
    EXPECT_FALSE(conn.readAsync(nullptr, 0)); // not attached
    EXPECT_EQ(int(sizeof(sockaddr_storage)), conn.getReadAddressRoom());
    // Without a socket a datagram write sends nothing: 0.
    conn.close();
    SockAddrStore to(u"::1", SockAddrStore::ResolveByAddr, 9, AF_INET6, SockAddrStore::ProtoUDP);
    EXPECT_EQ(0, conn.writeTo("x", 1, &to));
}

} // namespace

// With no descriptor left the engine's port cannot be made: start answers
// false, also with no address to bind (nothing else fails then). Run in a
// child, whose descriptor table the test fills.
TEST_F(UDPSessionTest, StartFailsWhenTheEngineCannotStart)
{
#if defined(__SANITIZE_ADDRESS__)
    // Under the sanitizer runtime the child still gets an engine port with a
    // full descriptor table; the plain build shows the refusal.
    GTEST_SKIP() << "descriptor exhaustion does not hold under the sanitizer runtime";
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit rl{64, 64};
        setrlimit(RLIMIT_NOFILE, &rl);
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        bool started;
        {
            EchoUdpAdaptor a;
            started = a.start(std::vector<SockAddrStore>());
        }
        bool bound;
        {
            EchoUdpAdaptor a;
            std::vector<SockAddrStore> addresses{
                SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoUDP)};
            bound = a.start(addresses);
        }
        _exit((started ? 1 : 0) | (bound ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
}
