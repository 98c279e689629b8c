// The keep-alive of a profile against a TCP peer of the test, on the
// transaction manager's own clock: a profile silent for more than 300 s has
// its calls hung up with 502, once. Its own program: the SIP manager's stack
// runs once per process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/TestLegSupport.h"
#include "protocols/sip/CallSessionManager.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SipConfigTestSupport.h"
#include "protocols/sip/SipPeerTestSupport.h"
#include "protocols/sip/SipTransactionManager.h"
#include "tests/core/LogCapture.h"

namespace {

// The value of a header line of a message text; empty when absent.
std::string headerOf(const std::string& message, const std::string& name)
{
    size_t at = message.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return std::string();
    size_t start = at + name.size() + 3;
    size_t end = message.find("\r\n", start);
    std::string value = message.substr(start, end - start);
    return value.substr(value.find_first_not_of(' '));
}

} // namespace

// The profile's peer answers its first ping over TCP and is then gone: every
// later ping ends at once without an answer (connection refused). On the
// manager's clock, a silence of 299 s only marks the profile Down; past
// 300 s the profile's call is hung up with 502, once.
TEST(SipKeepAliveTest, ProfileSilentForFiveMinutesHasItsCallsHungUp)
{
    SipConfigDir conf;
    LogCapture log;
    char logTmpl[] = "/tmp/kvr-siplogdir-XXXXXX";
    ASSERT_NE(::mkdtemp(logTmpl), nullptr);
    KVRConfigLOG_DIR = ZQString(logTmpl);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peerAddr{};
    peerAddr.sin_family = AF_INET;
    peerAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof peerAddr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&peerAddr), &len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int gwPort = -1;
    sipManager* m = sipManager::getInstance();
    std::atomic<long long> clock{1000000};
    std::thread stackThread;
    ASSERT_TRUE(sippeer::runStackOnFreePort(gwPort, stackThread, [&](int port) {
        conf.writeSip("<PLQMGConfig><SipPort>" + std::to_string(port) +
                      "</SipPort><tcpEnable>true</tcpEnable><pingTime>3600</pingTime></PLQMGConfig>"
                      "<CodecList><codecID>G711u</codecID></CodecList>"
                      "<Profiles><Profile><profileID>p1</profileID><userName>alice</userName><password>x</password>"
                      "<remoteSipHost>127.0.0.1:" +
                      std::to_string(ntohs(peerAddr.sin_port)) +
                      "</remoteSipHost><transport>tcp</transport></Profile></Profiles>");
        return m->runSipStack();
    }, [m] { return m->stackInitialized.load(); }));
    ASSERT_TRUE(m->runOnStackThread([&] { m->transcMgr->setClock([&clock] { return clock.load(); }); }));

    // A call of the profile in the call tables.
    StubLeg leg;
    callLegSessionPtr session(new callLegSession(1));
    session->leg = &leg;
    SipCallLegHandle call = reinterpret_cast<SipCallLegHandle>(uintptr_t{0x46});
    CallSessionManager::addCallProfile(call, m->configReader->findProfile(ZQString("p1")));
    CallSessionManager::addCallSession(call, session);

    // The first ping (1 s after the start) is answered 200, then the peer
    // closes and waits until the gateway has closed its side too.
    pollfd pfd{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    std::string ping;
    char buffer[4096];
    while (ping.find("\r\n\r\n") == std::string::npos) {
        pollfd c{conn, POLLIN, 0};
        ASSERT_EQ(::poll(&c, 1, 5000), 1);
        ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0);
        ping.append(buffer, static_cast<size_t>(got));
    }
    ASSERT_EQ(ping.rfind("OPTIONS sip:127.0.0.1:", 0), 0u) << ping;
    std::string reply = "SIP/2.0 200 OK\r\nVia: " + headerOf(ping, "Via") + "\r\nFrom: " + headerOf(ping, "From") +
                        "\r\nTo: " + headerOf(ping, "To") + ";tag=peer\r\nCall-ID: " + headerOf(ping, "Call-ID") +
                        "\r\nCSeq: " + headerOf(ping, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    ::close(listener);
    auto profileState = [&](int& availability, bool& seen) {
        return m->runOnStackThread([&] {
            SIPProfilesPtr p = m->configReader->findProfile(ZQString("p1"));
            availability = p ? p->availability : -1;
            seen = p && p->lastSeenValid;
        });
    };
    int availability = -1;
    bool seen = false;
    ASSERT_TRUE(sippeer::waitFor(5000, [&] { return profileState(availability, seen) && availability == SIP_AVAILABILITY_UP; }));
    EXPECT_TRUE(seen);
    ::shutdown(conn, SHUT_WR);
    for (;;) {
        pollfd c{conn, POLLIN, 0};
        ASSERT_EQ(::poll(&c, 1, 5000), 1) << "the gateway closes its side";
        if (::recv(conn, buffer, sizeof buffer, 0) <= 0)
            break;
    }
    ::close(conn);

    struct Step {
        const char* what;
        long long silenceMs;
        bool hungUp;
        bool seenAfter;
    } steps[] = {{"299 s after the answer: Down, the call stays", 299000, false, true},
                 {"300.001 s after the answer: the call is hung up with 502", 300001, true, false},
                 {"later silence: nothing more", 900000, true, false}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        clock = 1000000 + step.silenceMs;
        int rv = -1;
        ASSERT_TRUE(m->runOnStackThread([&] {
            ZQMutexLock lock(m->configReader->lock);
            rv = m->transcMgr->sendOptionsPing(m->configReader->findProfile(ZQString("p1")));
        }));
        ASSERT_EQ(rv, 0);
        ASSERT_TRUE(sippeer::waitFor(10000, [&] {
            int live = -1;
            m->runOnStackThread([&] { live = m->transcMgr->livePings(); });
            return live == 0;
        })) << "the ping ends without an answer";
        ASSERT_TRUE(profileState(availability, seen));
        EXPECT_EQ(availability, SIP_AVAILABILITY_DOWN);
        EXPECT_EQ(seen, step.seenAfter);
        EXPECT_EQ(static_cast<int>(leg.getCause()) == 502, step.hungUp) << static_cast<int>(leg.getCause());
        EXPECT_EQ(log.count("Profile p1 Not available anymore (last seen before 300000 msecs)"), step.hungUp ? 1 : 0);
    }

    CallSessionManager::removeCallSession(call);
    m->shutdown();
    stackThread.join();
    std::error_code ec;
    std::filesystem::remove_all(logTmpl, ec);
}
