// The listening adaptor's rules, pacing and stop, against loopback peers on
// 127.0.0.1 and 127.0.0.2.
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "tests/control/plqmg_control_http/util/EchoAdaptor.h"
#include "tests/WaitSupport.h"

namespace {

// The texts logged while it is registered.
struct TextSink : DiagnosticLoggerSink {
    std::mutex m;
    std::vector<std::string> lines;
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(ZQString(text).toMultiByte().c_str());
    }
    size_t count(const std::string& part)
    {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto& l : lines)
            n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

class ZQProtocolAdaptorTest : public ::testing::Test {
protected:
    void SetUp() override { SockAddrStore::Init(false); }

    static int start(EchoAdaptor& a, const ZQIOSettings& s)
    {
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
        EXPECT_TRUE(a.start(s, addresses));
        return a.getListenPort(0);
    }

    // Connects from the given loopback address to 127.0.0.1:port.
    static int dialFrom(const char* from, int port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
        return fd;
    }

    // True when the peer closed the connection within the time.
    static bool closedByPeer(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return false;
        char c;
        return ::recv(fd, &c, 1, 0) <= 0;
    }
};

TEST_F(ZQProtocolAdaptorTest, DenyRefusesOneLoopbackPeer)
{
    EchoAdaptor a;
    ASSERT_TRUE(a.setDenyList(u" 127.0.0.2 "));
    ASSERT_TRUE(a.setOrder(u"Deny , Allow"));
    const int port = start(a, ZQIOSettings());
    const int refused = dialFrom("127.0.0.2", port);
    const int accepted = dialFrom("127.0.0.1", port);
    EXPECT_TRUE(closedByPeer(refused, 2000));
    EXPECT_TRUE(a.waitFor([&] { return a.m_created == 1; }, 5));
    ASSERT_EQ(1, ::send(accepted, "x", 1, MSG_NOSIGNAL));
    char c = 0;
    EXPECT_EQ(1, ::recv(accepted, &c, 1, 0));
    EXPECT_EQ('x', c);
    ::close(refused);
    ::close(accepted);
}

TEST_F(ZQProtocolAdaptorTest, AllowDenyOrderRefusesUnlistedLocalPeer)
{
    // "Allow,Deny": a peer must be allowed and not denied; the local host
    // gets no pass of its own.
    EchoAdaptor a;
    a.setAllowList(u"127.0.0.2");
    a.setOrder(u"Allow,Deny");
    const int port = start(a, ZQIOSettings());
    const int refused = dialFrom("127.0.0.1", port);
    const int accepted = dialFrom("127.0.0.2", port);
    EXPECT_TRUE(closedByPeer(refused, 2000));
    EXPECT_TRUE(a.waitFor([&] { return a.m_created == 1; }, 5));
    ::close(refused);
    ::close(accepted);
}

TEST_F(ZQProtocolAdaptorTest, MaxConnectionRatePacesAccepts)
{
    EchoAdaptor a;
    ZQIOSettings s;
    s.maxConnectionRate = 4;
    const int port = start(a, s);
    std::vector<int> fds;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        fds.push_back(dialFrom("127.0.0.1", port));
    ASSERT_TRUE(a.waitFor([&] { return a.m_created == 10; }, 20));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(took, 2.25 - 0.02);
    EXPECT_LT(took, 4.0);
    for (int fd : fds)
        ::close(fd);
}

TEST_F(ZQProtocolAdaptorTest, StopWhileBlockedInAcceptReturnsQuickly)
{
    const std::vector<pid_t> before = kvrtest::threadIds();
    EchoAdaptor a;
    start(a, ZQIOSettings());
    ASSERT_TRUE(kvrtest::waitUntil("the adaptor's threads blocked, one in accept",
                                   [&] { return kvrtest::threadsAsleep(before, kvrtest::networkWaits()); },
                                   std::chrono::seconds(10)));
    const auto t0 = std::chrono::steady_clock::now();
    a.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// Settings as the configuration gives them: each key on its own, "Admin"
// first, the protocol's element or the resource limits themselves.
TEST_F(ZQProtocolAdaptorTest, SettingsFromConfiguration)
{
    struct Case {
        const char16_t* where;  // "" = ResourceLimits, "P" = Protocol/RTMP, "A" = Protocol/RTMP/Admin
        const char16_t* key;
        const char16_t* value;
        int send, receive, interval, backlog;
    };
    const Case cases[] = {
        {u"", u"", u"", -1, -1, 0, 20},
        {u"P", u"MaxConnectionRate", u"4", -1, -1, 250, 20},
        {u"P", u"MaxConnectionRate", u"0.5", -1, -1, 2000, 20},
        {u"A", u"MaxConnectionRate", u"3", -1, -1, 333, 20},
        {u"P", u"MaxConnectionRate", u"-2", -1, -1, 0, 20},
        {u"P", u"MaxConnectionRate", u"2000", -1, -1, 0, 20},
        {u"P", u"MaxListenQueueSize", u"77", -1, -1, 0, 77},
        {u"P", u"MaxListenQueueSize", u"0", -1, -1, 0, 20},
        {u"A", u"SocketSndBuf", u"65536", 65536, -1, 0, 20},
        {u"P", u"SocketRcvBuf", u"0", -1, -1, 0, 20},
        {u"", u"SocketRcvBuf", u"4096", -1, 4096, 0, 20},
    };
    for (const Case& c : cases) {
        ZQConfigNodePtr limits(new ZQConfigNode(ZQString(u"ResourceLimits")));
        ZQString where(c.where);
        ZQConfigNodePtr at = limits;
        if (!where.isEmpty()) {
            at = limits->findNode(u"Protocol", true)->findNode(u"RTMP", true);
            if (where == ZQString(u"A"))
                at = at->findNode(u"Admin", true);
        }
        if (ZQString(c.key).length() > 0)
            at->findNode(c.key, true)->setData(c.value);
        ZQIOSettings s;
        s.sendBuffer = 5;
        ZQProtocolAdaptor::readSettings(limits, u"RTMP", s);
        SCOPED_TRACE(int(&c - cases));
        EXPECT_EQ(c.send, s.sendBuffer);
        EXPECT_EQ(c.receive, s.receiveBuffer);
        EXPECT_EQ(c.interval, s.acceptInterval);
        EXPECT_EQ(c.backlog, s.backlog);
    }
}

// A listener thread that meets an exception hands its listener to a fresh
// thread, which goes on accepting.
TEST_F(ZQProtocolAdaptorTest, FailedListenerThreadIsRestarted)
{
    struct Throwing : EchoAdaptor {
        std::atomic<int> calls{0};
        ZQDNSLookupTable* dnsLookupTable() override
        {
            if (calls++ == 0)
                throw std::runtime_error("listener fault");
            return EchoAdaptor::dnsLookupTable();
        }
    } a;
    const int port = start(a, ZQIOSettings());
    ASSERT_EQ(1u, a.getListeners().size());
    EXPECT_TRUE(a.getListeners()[0]->isListening());
    const int fd = dialFrom("127.0.0.1", port);
    ASSERT_TRUE(a.waitFor([&] { return a.m_created == 1; }, 5));
    EXPECT_GE(a.calls.load(), 2);
    ::close(fd);
    const auto t0 = std::chrono::steady_clock::now();
    a.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// term: the listeners stop first, then the hook, then the engine; a hook
// that answers false leaves the engine serving the connections it has.
TEST_F(ZQProtocolAdaptorTest, TermStopsListenersThenHookThenEngine)
{
    struct Hooked : EchoAdaptor {
        std::atomic<bool> answer{false};
        std::atomic<int> calls{0};
        std::atomic<bool> listenersGone{false};
        bool onListenersStopped() override
        {
            calls.fetch_add(1);
            listenersGone = getListeners().empty();
            return answer.load();
        }
    } a;
    const int port = start(a, ZQIOSettings());
    ASSERT_GT(port, 0);
    const int fd = dialFrom("127.0.0.1", port);
    ASSERT_TRUE(a.waitFor([&] { return a.m_created == 1; }, 5));
    EXPECT_FALSE(a.term());
    EXPECT_EQ(1, a.calls.load());
    EXPECT_TRUE(a.listenersGone.load());
    // Listening no more, but the engine still echoes.
    ASSERT_EQ(1, ::send(fd, "y", 1, MSG_NOSIGNAL));
    char c = 0;
    EXPECT_EQ(1, ::recv(fd, &c, 1, 0));
    EXPECT_EQ('y', c);
    a.answer = true;
    EXPECT_TRUE(a.term());
    EXPECT_EQ(2, a.calls.load());
    // The engine's end closes the connection.
    EXPECT_TRUE(closedByPeer(fd, 5000));
    ::close(fd);
    // Nothing to stop: stopListeners is true at once.
    EXPECT_TRUE(a.stopListeners());
}

// The unknown-order warning looks at the rules the adaptor applies: its
// own lists count, not only those of the settings handed to start.
TEST_F(ZQProtocolAdaptorTest, UnknownOrderWarningReadsTheAdaptorsOwnRules)
{
    struct Case {
        const char* name;
        bool ownDeny;
        bool settingsDeny;
        const char* order;
        size_t warnings;
    };
    const Case cases[] = {
        {"own deny list, unknown order", true, false, "XY", 1},
        {"settings' deny list, unknown order", false, true, "XY", 1},
        {"no list, unknown order", false, false, "XY", 0},
        {"own deny list, known order", true, false, "DA", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* sink = new TextSink;
        const int index = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
        {
            EchoAdaptor a;
            if (c.ownDeny)
                a.setDenyList(u"10.9.9.9");
            ZQIOSettings s;
            s.order = ZQString(c.order);
            if (c.settingsDeny)
                s.deny.push_back(ZQString(u"10.9.9.9"));
            start(a, s);
        }
        EXPECT_EQ(c.warnings, sink->count("unknown filter order"));
        DiagnosticLogger::Instance()->unregisterSystemSink(index);
    }
}

}  // namespace
