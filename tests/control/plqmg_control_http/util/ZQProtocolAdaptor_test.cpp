// The listening adaptor's rules, pacing and stop, against loopback peers on
// 127.0.0.1 and 127.0.0.2.
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/control/plqmg_control_http/util/EchoAdaptor.h"

namespace {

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
    EchoAdaptor a;
    start(a, ZQIOSettings());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto t0 = std::chrono::steady_clock::now();
    a.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
