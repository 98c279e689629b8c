// A new INVITE shed for lag and its retransmission once the lag is gone:
// both answered 503, no leg offered, nothing else sent for that call; every
// other refusal for load likewise (the set-up gauge's causes, the stack's
// own limits); and a step of the wall clock sheds nothing. The lag is made by the stack's clocks
// running ahead of the kernel's receive stamps (a clock source of the test),
// not by holding the loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "WaitSupport.h"
#include "protocols/sip/StackTestSupport.h"
#include "protocols/sip/toolkit/LagClock.h"
#include "protocols/sip/toolkit/LoadMeter.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

using namespace std::chrono_literals;

// The system's clocks, both ahead by the same amount: no step, but every
// datagram looks that much older. stepUs moves the wall clock alone.
class AheadClocks : public siptk::ClockSource {
public:
    std::atomic<int64_t> aheadUs{0};
    std::atomic<int64_t> stepUs{0};
    int64_t wallUs() const override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               aheadUs.load() + stepUs.load();
    }
    int64_t monotonicUs() const override
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               aheadUs.load();
    }
};

using stacktest::invite;

// Keeps every request outside a dialog unanswered until answerAll; the
// transactions are the stack thread's.
class HeldRequests : public siptk::TransactionEvents {
public:
    void stateChanged(siptk::Transaction& t, void*, int state, int) override
    {
        if (state == siptk::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD)
            m_held.push_back(&t);
        else if (state == siptk::TRANSC_STATE_TERMINATED)
            m_held.erase(std::remove(m_held.begin(), m_held.end(), &t), m_held.end());
    }
    void messageToSend(siptk::Transaction&, void*, siptk::OutgoingRequest&) override {}
    // Stack thread.
    void answerAll()
    {
        std::vector<siptk::Transaction*> held;
        held.swap(m_held);
        for (siptk::Transaction* t : held)
            (void)t->respond(200);
    }
    size_t count() const { return m_held.size(); }

private:
    std::vector<siptk::Transaction*> m_held;
};

// A stack on a free loopback port whose calls are all rejected, on the
// test's clocks; over TCP too, with room for one connection.
class StackThread : public stacktest::StackThread {
public:
    StackThread()
    {
        siptk::setClockSource(&clocks);
        start(
            [](siptk::StackConfig& c) {
                c.tcpEnabled = true;
                c.tcpAddresses = {"127.0.0.1"};
                c.tcpPorts = c.udpPorts;
                c.maxConnections = 1;
            },
            [this](siptk::Stack& s) {
                s.setCallLegEvents(&calls);
                s.setTransactionEvents(&requests);
            });
    }
    AheadClocks clocks;
    stacktest::RejectingCalls calls;
    HeldRequests requests;
};

StackThread& stackThread()
{
    return stacktest::forTheProgram<StackThread>();
}

class Peer {
public:
    explicit Peer(int gwPort)
    {
        m_sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(m_sock, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        socklen_t len = sizeof local;
        ok = ok && ::getsockname(m_sock, reinterpret_cast<sockaddr*>(&local), &len) == 0;
        port = ntohs(local.sin_port);
        m_gw.sin_family = AF_INET;
        m_gw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_gw.sin_port = htons(static_cast<uint16_t>(gwPort));
    }
    ~Peer() { ::close(m_sock); }
    bool send(const std::string& text)
    {
        return ::sendto(m_sock, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&m_gw), sizeof m_gw) ==
               static_cast<ssize_t>(text.size());
    }
    // Every message received until the first final answer for callId (that
    // one included); empty when none came within 5 s.
    std::vector<std::string> until(const std::string& callId)
    {
        std::vector<std::string> got;
        auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{m_sock, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1)
                continue;
            char buf[4096];
            ssize_t n = ::recv(m_sock, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            got.emplace_back(buf, static_cast<size_t>(n));
            const std::string& text = got.back();
            if (text.find("Call-ID: " + callId + "\r\n") != std::string::npos && text.rfind("SIP/2.0 1", 0) != 0)
                return got;
        }
        return {};
    }
    bool ok = false;
    int port = 0;

private:
    int m_sock = -1;
    sockaddr_in m_gw{};
};

// Sends INVITEs (prefix0, prefix1, ... ten at most) until the stack has
// measured one of the peer's datagrams: the kernel stamps a socket's
// datagrams from the stack's first ask on. What each INVITE got goes to
// answered; one sent in vain or answered with nothing ends the warm-up.
// Whether one was measured.
bool measureOne(StackThread& s, Peer& peer, const std::string& prefix,
                const std::function<void(const std::vector<std::string>&)>& answered = nullptr)
{
    for (int i = 0; i < 10; ++i) {
        const uint64_t before = s.stack.loadReport().samples;
        const std::string id = prefix + std::to_string(i);
        if (!peer.send(invite(peer.port, id)))
            return false;
        const std::vector<std::string> got = peer.until(id);
        if (got.empty())
            return false;
        if (answered)
            answered(got);
        if (s.stack.loadReport().samples > before)
            return true;
    }
    return false;
}

TEST(StackSheddingTest, ShedInviteRetransmittedAfterTheLagIsGoneGetsTheSame503AndNoLeg)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    s.stack.setLagLimit(20);
    Peer peer(s.port);
    ASSERT_TRUE(peer.ok);

    // INVITEs until one was measured, each rejected.
    ASSERT_TRUE(measureOne(s, peer, "warm", [](const std::vector<std::string>& got) {
        EXPECT_EQ(got.back().rfind("SIP/2.0 486", 0), 0u) << got.back();
    })) << "no datagram was measured";
    int offered = s.calls.offered.load();
    uint64_t refused = s.stack.loadReport().refusedInvites;

    // Every datagram looks 200 ms old: the INVITE is shed.
    s.clocks.aheadUs.store(200000);
    const std::string shed = invite(peer.port, "shed");
    ASSERT_TRUE(peer.send(shed));
    std::vector<std::string> got = peer.until("shed");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("SIP/2.0 503", 0), 0u) << got.back();
    EXPECT_NE(got.back().find("Retry-After: "), std::string::npos) << got.back();
    EXPECT_EQ(s.stack.loadReport().refusedInvites, refused + 1);

    // The lag is gone; the caller had not seen the 503 and sends the INVITE
    // again: the same 503, no leg.
    s.clocks.aheadUs.store(0);
    ASSERT_TRUE(peer.send(shed));
    got = peer.until("shed");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("SIP/2.0 503", 0), 0u) << got.back();

    // An INVITE taken after it: whatever the stack sent for the shed call
    // came before this one's answer, and was only 503s.
    ASSERT_TRUE(peer.send(invite(peer.port, "after")));
    got = peer.until("after");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("SIP/2.0 486", 0), 0u) << got.back();
    for (const std::string& text : got) {
        if (text.find("Call-ID: shed\r\n") != std::string::npos) {
            EXPECT_EQ(text.rfind("SIP/2.0 503", 0), 0u) << text;
        }
    }
    EXPECT_EQ(s.calls.offered.load(), offered + 1) << "a leg only for the INVITE after";
    EXPECT_EQ(s.stack.loadReport().refusedInvites, refused + 1) << "the retransmission is no new INVITE";

    // The caller's ACK ends the 503's retransmissions.
    std::string ack = shed;
    ack.replace(0, 6, "ACK");
    ack.replace(ack.find("CSeq: 1 INVITE"), 14, "CSeq: 1 ACK");
    ack.replace(ack.find("To: <sip:gw@127.0.0.1>"), 22, "To: <sip:gw@127.0.0.1>;tag=x");
    EXPECT_TRUE(peer.send(ack));
}

// The ACK of a final answer to an INVITE the peer sent as text.
std::string ackOf(std::string invite)
{
    invite.replace(0, 6, "ACK");
    invite.replace(invite.find("CSeq: 1 INVITE"), 14, "CSeq: 1 ACK");
    invite.replace(invite.find("To: <sip:gw@127.0.0.1>"), 22, "To: <sip:gw@127.0.0.1>;tag=x");
    return invite;
}

bool noRoom()
{
    return false;
}

// Each cause of a refusal for load, made and then gone again: the INVITE
// gets 503 with Retry-After; sent again (same branch, Call-ID and CSeq) once
// the cause is gone, it gets the same 503 from its server transaction, is
// counted once and makes no leg.
TEST(StackSheddingTest, EveryLoadRefusalCarriesRetryAfterAndItsRetransmissionMakesNoLeg)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    s.stack.setLagLimit(20);
    Peer peer(s.port);
    ASSERT_TRUE(peer.ok);
    ASSERT_TRUE(measureOne(s, peer, "table")) << "no datagram was measured";
    siptk::CallSetupGauge& gauge = siptk::callSetupGauge();
    gauge.setLimit(50);
    int reserved = 0;
    auto refusedBy = [&gauge](siptk::LoadRefusal cause) {
        return [&gauge, cause] { return gauge.read(siptk::monotonicMs()).refused[cause]; };
    };
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> clear;
        std::function<uint64_t()> count; // its refusals so far
    };
    const Case cases[] = {
        {"StackLag", [&] { s.clocks.aheadUs.store(200000); }, [&] { s.clocks.aheadUs.store(0); },
         [&] { return s.stack.loadReport().refusedInvites; }},
        {"LegLimit", [&] { gauge.setAdmission(&noRoom); }, [&] { gauge.setAdmission(nullptr); },
         refusedBy(siptk::REFUSED_LEG_LIMIT)},
        {"MediaPorts", [&] { gauge.mediaPortsRanOut(siptk::monotonicMs()); }, [&] { gauge.mediaPortTaken(); },
         refusedBy(siptk::REFUSED_MEDIA_PORTS)},
        // A leg's start that stopped moving past the gauge's limit.
        {"SetupDelay",
         [&] {
             gauge.entered(siptk::SETUP_LEG_START);
             ASSERT_TRUE(kvrtest::waitUntil("the stage stuck past the limit", [&] {
                 return gauge.refusal(siptk::monotonicMs()) == siptk::REFUSED_SETUP_DELAY;
             }, 5s));
         },
         [&] {
             const uint64_t now = siptk::monotonicMs();
             gauge.left(siptk::SETUP_LEG_START, now, now);
         },
         refusedBy(siptk::REFUSED_SETUP_DELAY)},
        // The stack's own limit on call legs, all held by the call code.
        {"the stack's call legs",
         [&] {
             // The leg of the INVITE before goes as its answer is sent.
             ASSERT_TRUE(kvrtest::waitUntil("no call leg left",
                                            [&] { return s.stack.resources().callLegs.created == 0; }, 5s));
             while (s.stack.reserveCallLeg())
                 ++reserved;
         },
         [&] {
             for (; reserved > 0; --reserved)
                 s.stack.releaseCallLeg();
         },
         [&] { return static_cast<uint64_t>(s.stack.resources().outOfResourceEvents.created); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "load" + std::to_string(n++);
        const std::string text = invite(peer.port, id);
        c.make();
        const uint64_t before = c.count();
        const int offered = s.calls.offered.load();
        ASSERT_TRUE(peer.send(text));
        std::vector<std::string> got = peer.until(id);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().rfind("SIP/2.0 503", 0), 0u) << got.back();
        EXPECT_NE(got.back().find("\r\nRetry-After: 1\r\n"), std::string::npos) << got.back();
        c.clear();

        ASSERT_TRUE(peer.send(text));
        got = peer.until(id);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().rfind("SIP/2.0 503", 0), 0u) << got.back();
        EXPECT_NE(got.back().find("\r\nRetry-After: 1\r\n"), std::string::npos) << got.back();
        // An INVITE taken after it: all the stack sent for the refused one
        // before was its 503.
        ASSERT_TRUE(peer.send(invite(peer.port, id + "after")));
        got = peer.until(id + "after");
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().rfind("SIP/2.0 486", 0), 0u) << got.back();
        for (const std::string& message : got) {
            if (message.find("Call-ID: " + id + "\r\n") != std::string::npos) {
                EXPECT_EQ(message.rfind("SIP/2.0 503", 0), 0u) << message;
            }
        }
        EXPECT_EQ(s.calls.offered.load(), offered + 1) << "a leg only for the INVITE after";
        EXPECT_EQ(c.count(), before + 1) << "the retransmission is no new INVITE";
        EXPECT_TRUE(peer.send(ackOf(text)));
    }
    gauge.setLimit(siptk::kDefaultLagLimitMs);
    EXPECT_TRUE(kvrtest::waitUntil("every call leg given back",
                                   [&] { return s.stack.resources().callLegs.created == 0; }, 5s));
}

// Past the stack's limit on connections, a request on a new one gets 503
// with Retry-After; it is taken once the connection that held the room has
// no transaction left.
TEST(StackSheddingTest, RequestOnAConnectionPastTheLimitGets503WithRetryAfter)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    auto options = [](int port, const std::string& id) {
        return "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(port) +
               ";branch=z9hG4bK" + id + "\r\nFrom: <sip:t@127.0.0.1>;tag=" + id +
               "\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: " + id + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
               "Content-Length: 0\r\n\r\n";
    };
    auto held = [&s] {
        size_t n = 0;
        return s.stack.runSync([&] { n = s.requests.count(); }) ? n : 0;
    };
    stacktest::TcpPeer first(s.port);
    stacktest::TcpPeer second(s.port);
    ASSERT_TRUE(first.ok && second.ok);
    ASSERT_TRUE(first.send(options(first.port, "conn1")));
    ASSERT_TRUE(kvrtest::waitUntil("the first connection's request held", [&] { return held() == 1; }, 5s));
    ASSERT_TRUE(second.send(options(second.port, "conn2")));
    const std::string refused = second.finalAnswer();
    EXPECT_EQ(refused.rfind("SIP/2.0 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("\r\nRetry-After: 1\r\n"), std::string::npos) << refused;

    ASSERT_TRUE(s.stack.runSync([&] { s.requests.answerAll(); }));
    EXPECT_EQ(first.finalAnswer().rfind("SIP/2.0 200", 0), 0u);
    ASSERT_TRUE(kvrtest::waitUntil("the connection's room given back",
                                   [&] { return s.stack.resources().connections.created == 0; }, 5s));
    ASSERT_TRUE(second.send(options(second.port, "conn3")));
    ASSERT_TRUE(kvrtest::waitUntil("the second connection's request held", [&] { return held() == 1; }, 5s));
    ASSERT_TRUE(s.stack.runSync([&] { s.requests.answerAll(); }));
    EXPECT_EQ(second.finalAnswer().rfind("SIP/2.0 200", 0), 0u);
}

// The first INVITE after a step of the wall clock would look 10 s old (or
// 10 s young): it is taken, not shed, and the lag meter records no such lag.
TEST(StackSheddingTest, WallClockStepShedsNothing)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    s.stack.setLagLimit(20);
    Peer peer(s.port);
    ASSERT_TRUE(peer.ok);
    // Stamps on for this socket's datagrams: one INVITE measured first.
    ASSERT_TRUE(measureOne(s, peer, "pre"));
    for (int64_t step : {int64_t(10'000'000), int64_t(-10'000'000)}) {
        SCOPED_TRACE(step);
        uint64_t refused = s.stack.loadReport().refusedInvites;
        int offered = s.calls.offered.load();
        s.clocks.stepUs.fetch_add(step);
        std::string id = "step" + std::to_string(step);
        ASSERT_TRUE(peer.send(invite(peer.port, id)));
        std::vector<std::string> got = peer.until(id);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().rfind("SIP/2.0 486", 0), 0u) << got.back();
        EXPECT_EQ(s.calls.offered.load(), offered + 1);
        EXPECT_EQ(s.stack.loadReport().refusedInvites, refused);
        EXPECT_LT(s.stack.loadReport().lagMaxMs, 5000.0) << "the step is no lag";
    }
}

// A loop behind as a whole (the median datagram of the last seconds late by
// more than a fifth of the limit) takes no new call, though this INVITE's
// own wait is under the limit; a short stall that a few datagrams waited out
// refuses nothing; once the loop has caught up, calls are taken again.
TEST(StackSheddingTest, LoopBehindAsAWholeRefusesNewInvitesUntilItCatchesUp)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    s.stack.setLagLimit(1000);
    Peer peer(s.port);
    ASSERT_TRUE(peer.ok);
    // Measured again (ages are unknown for a while after a clock step).
    int early = 0;
    ASSERT_TRUE(kvrtest::waitUntil("an INVITE measured", [&] {
        uint64_t before = s.stack.loadReport().samples;
        std::string id = "early" + std::to_string(early++);
        return peer.send(invite(peer.port, id)) && !peer.until(id).empty() &&
               s.stack.loadReport().samples > before;
    }, 10s));

    // Load: answers of no transaction, which cost none (libre notes each on
    // standard error). First a stall: 400 on time, then 20 that waited
    // 300 ms.
    const std::string stray = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(s.port) +
                              ";branch=z9hG4bKnone\r\nFrom: <sip:gw@127.0.0.1>;tag=1\r\nTo: <sip:t@127.0.0.1>;tag=2"
                              "\r\nCall-ID: stray\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(peer.send(stray));
    ASSERT_TRUE(kvrtest::waitUntil("the answers on time measured",
                                   [&] { return s.stack.loadReport().samples >= 400; }, 10s));
    s.clocks.aheadUs.store(300000);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(peer.send(stray));
    ASSERT_TRUE(kvrtest::waitUntil("the stall measured", [&] {
        siptk::LoadReport r = s.stack.loadReport();
        return r.samples >= 420 && r.lagP99Ms >= 250;
    }, 10s));
    const int beforeStall = s.calls.offered.load();
    ASSERT_TRUE(peer.send(invite(peer.port, "stall")));
    std::vector<std::string> stalled = peer.until("stall");
    ASSERT_FALSE(stalled.empty());
    EXPECT_EQ(stalled.back().rfind("SIP/2.0 486", 0), 0u) << "a stall is not a loop behind: " << stalled.back();
    EXPECT_EQ(s.calls.offered.load(), beforeStall + 1);

    // Then most of the load late by 300 ms.
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(peer.send(stray));
    // Counted over seconds that the earlier datagrams leave meanwhile.
    ASSERT_TRUE(kvrtest::waitUntil("the late answers measured", [&] {
        siptk::LoadReport r = s.stack.loadReport();
        return r.samples >= 600 && r.lagP50Ms >= 250;
    }, 10s));
    const uint64_t behind = siptk::callSetupGauge().read(siptk::monotonicMs()).refused[siptk::REFUSED_STACK_BEHIND];
    const uint64_t lagged = s.stack.loadReport().refusedInvites;
    const int offered = s.calls.offered.load();
    ASSERT_TRUE(peer.send(invite(peer.port, "behind")));
    std::vector<std::string> got = peer.until("behind");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("SIP/2.0 503", 0), 0u) << got.back();
    EXPECT_NE(got.back().find("Retry-After: "), std::string::npos) << got.back();
    EXPECT_EQ(siptk::callSetupGauge().read(siptk::monotonicMs()).refused[siptk::REFUSED_STACK_BEHIND], behind + 1);
    EXPECT_EQ(s.stack.loadReport().refusedInvites, lagged) << "its own wait was under the limit";
    EXPECT_EQ(s.calls.offered.load(), offered);

    // Caught up: the late seconds leave the shedding window and a new
    // INVITE is taken.
    s.clocks.aheadUs.store(0);
    int n = 0;
    EXPECT_TRUE(kvrtest::waitUntil("a new INVITE taken", [&] {
        std::string id = "caught" + std::to_string(n++);
        if (!peer.send(invite(peer.port, id)))
            return false;
        std::vector<std::string> answer = peer.until(id);
        return !answer.empty() && answer.back().rfind("SIP/2.0 486", 0) == 0;
    }, 10s));
    EXPECT_GT(s.calls.offered.load(), offered);

    // The refused INVITE sent again now: the same 503, no leg, not counted.
    const int caught = s.calls.offered.load();
    const uint64_t refusedSoFar =
        siptk::callSetupGauge().read(siptk::monotonicMs()).refused[siptk::REFUSED_STACK_BEHIND];
    ASSERT_TRUE(peer.send(invite(peer.port, "behind")));
    got = peer.until("behind");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().rfind("SIP/2.0 503", 0), 0u) << got.back();
    EXPECT_NE(got.back().find("Retry-After: "), std::string::npos) << got.back();
    EXPECT_EQ(siptk::callSetupGauge().read(siptk::monotonicMs()).refused[siptk::REFUSED_STACK_BEHIND], refusedSoFar);
    EXPECT_EQ(s.calls.offered.load(), caught);
}

} // namespace
