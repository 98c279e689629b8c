// A new INVITE shed for lag and its retransmission once the lag is gone:
// both answered 503, no leg offered, nothing else sent for that call; and a
// step of the wall clock sheds nothing. The lag is made by the stack's clocks
// running ahead of the kernel's receive stamps (a clock source of the test),
// not by holding the loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A stack on a free loopback port whose calls are all rejected, on the
// test's clocks.
class StackThread : public stacktest::StackThread {
public:
    StackThread()
    {
        siptk::setClockSource(&clocks);
        start(nullptr, [this](siptk::Stack& s) { s.setCallLegEvents(&calls); });
    }
    AheadClocks clocks;
    stacktest::RejectingCalls calls;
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
}

} // namespace
