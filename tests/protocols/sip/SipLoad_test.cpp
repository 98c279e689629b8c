// The stack thread under load: long timers kept in the thread's timer wheel
// (fired in order, never early, cancelled and restarted like libre's), the
// lag meter's percentile, and a new INVITE that waited past the lag limit
// answered 503 with Retry-After without reaching the call code.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "WaitSupport.h"
#include "protocols/sip/StackTestSupport.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/TimerWheel.h"

namespace {

using namespace std::chrono_literals;

using stacktest::invite;

// A stack on a free loopback port whose calls are all rejected.
class StackThread : public stacktest::StackThread {
public:
    StackThread() { start(nullptr, [this](siptk::Stack& s) { s.setCallLegEvents(&calls); }); }
    stacktest::RejectingCalls calls;
};

StackThread& stackThread()
{
    return stacktest::forTheProgram<StackThread>();
}

TEST(SipLoadTest, LongTimersGoIntoTheWheelAndFireInOrderNeverEarly)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    struct Case {
        const char* name;
        uint64_t ms;
        bool cancel;   // cancelled before it is due
        bool restart;  // started again with twice the time
        bool inWheel;  // kept out of libre's list
    };
    const Case cases[] = {
        {"short", 300, false, false, false},      {"just past a second", 1100, false, false, true},
        {"long", 2500, false, false, true},       {"cancelled long", 1500, true, false, true},
        {"restarted long", 1200, false, true, true}, {"cancelled short", 200, true, false, false},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<siptk::Timer>> timers(n);
    std::vector<std::chrono::steady_clock::time_point> fired(n);
    std::vector<std::atomic<int>> fires(n);
    std::chrono::steady_clock::time_point started;
    size_t wheel = 0;
    ASSERT_TRUE(s.stack.runSync([&] {
        started = std::chrono::steady_clock::now();
        for (size_t i = 0; i < n; ++i) {
            timers[i].reset(new siptk::Timer());
            timers[i]->start(cases[i].ms, [&, i] {
                fired[i] = std::chrono::steady_clock::now();
                fires[i].fetch_add(1);
            });
        }
        wheel = siptk::wheelTimerCount();
        for (size_t i = 0; i < n; ++i) {
            if (cases[i].cancel)
                timers[i]->cancel();
            if (cases[i].restart)
                timers[i]->start(cases[i].ms * 2, [&, i] {
                    fired[i] = std::chrono::steady_clock::now();
                    fires[i].fetch_add(1);
                });
        }
    }));
    size_t wanted = 0;
    for (const Case& c : cases)
        wanted += c.inWheel ? 1 : 0;
    EXPECT_EQ(wheel, wanted);
    ASSERT_TRUE(kvrtest::waitUntil("every timer that stays", [&] {
        for (size_t i = 0; i < n; ++i) {
            if (!cases[i].cancel && fires[i].load() == 0)
                return false;
        }
        return true;
    }, 30s));
    // Cancelled ones never fire; the wheel is empty once all have fired.
    size_t left = 1;
    ASSERT_TRUE(s.stack.runSync([&] { left = siptk::wheelTimerCount(); }));
    EXPECT_EQ(left, 0u);
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(cases[i].name);
        if (cases[i].cancel) {
            EXPECT_EQ(fires[i].load(), 0);
            continue;
        }
        EXPECT_EQ(fires[i].load(), 1);
        uint64_t due = cases[i].restart ? cases[i].ms * 2 : cases[i].ms;
        auto after = std::chrono::duration_cast<std::chrono::milliseconds>(fired[i] - started).count();
        EXPECT_GE(after + 1, static_cast<long long>(due)) << "never early (libre counts whole ms)";
    }
    // In the order of their times.
    EXPECT_LT(fired[0], fired[1]);
    EXPECT_LT(fired[1], fired[4]);
    EXPECT_LT(fired[4], fired[2]);
}

TEST(SipLoadTest, LagMeterPercentileOverTheWindow)
{
    struct Case {
        const char* name;
        int fast;      // samples of 0.3 ms
        int slow;      // samples of 800 ms
        double p99Ms;  // expected: the bound of the range holding the 99th
        double maxMs;
    };
    const Case cases[] = {
        {"none", 0, 0, 0, 0},
        {"all fast", 1000, 0, 0.3, 0.3}, // the range's bound, at most the largest seen
        {"one in a hundred slow", 99, 1, 0.5, 800},
        {"two in a hundred slow", 98, 2, 800, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        siptk::LagMeter meter;
        for (int i = 0; i < c.fast; ++i)
            meter.record(10000, 300);
        for (int i = 0; i < c.slow; ++i)
            meter.record(10500, 800000);
        siptk::LoadReport r;
        meter.read(11000, r);
        EXPECT_EQ(r.samples, static_cast<uint64_t>(c.fast + c.slow));
        EXPECT_DOUBLE_EQ(r.lagP99Ms, c.p99Ms);
        EXPECT_DOUBLE_EQ(r.lagMaxMs, c.maxMs);
        // Past the window nothing is left.
        meter.read(10000 + 1000 * siptk::kLagWindowSeconds, r);
        EXPECT_EQ(r.samples, 0u);
    }
}

// The final answer to callId on the socket (0: none within 5 s).
std::string finalAnswer(int sock, const std::string& callId)
{
    auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{sock, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            continue;
        char buf[4096];
        ssize_t got = ::recv(sock, buf, sizeof buf, 0);
        if (got <= 0)
            continue;
        std::string text(buf, static_cast<size_t>(got));
        if (text.find("Call-ID: " + callId) != std::string::npos && text.rfind("SIP/2.0 1", 0) != 0)
            return text;
    }
    return std::string();
}

TEST(SipLoadTest, InviteThatWaitedPastTheLagLimitIsRefusedWithoutALeg)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    s.stack.setLagLimit(20);
    int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len), 0);
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gw.sin_port = htons(static_cast<uint16_t>(s.port));
    auto send = [&](const std::string& text) {
        return ::sendto(sock, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&gw), sizeof gw) ==
               static_cast<ssize_t>(text.size());
    };
    int me = ntohs(local.sin_port);

    // Taken at once: reaches the call code.
    ASSERT_TRUE(send(invite(me, "prompt1")));
    std::string answer = finalAnswer(sock, "prompt1");
    EXPECT_EQ(answer.rfind("SIP/2.0 486", 0), 0u) << answer;
    EXPECT_EQ(s.calls.offered.load(), 1);

    // The loop is held while the INVITE waits in the socket past the limit.
    // The kernel stamps datagrams only a moment after the first ask for a
    // stamp (until then an INVITE reads as prompt), so a few tries.
    bool refused = false;
    for (int attempt = 0; attempt < 5 && !refused; ++attempt) {
        std::string id = "late" + std::to_string(attempt);
        int offeredBefore = s.calls.offered.load();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        auto holding = std::make_shared<std::promise<void>>();
        std::future<void> held = holding->get_future();
        ASSERT_TRUE(s.stack.post([released, holding] {
            holding->set_value();
            released.wait();
        }));
        held.wait(); // the loop is inside the closure
        auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(send(invite(me, id)));
        ASSERT_TRUE(kvrtest::waitUntil("the INVITE to wait past the limit", [&] {
            return std::chrono::steady_clock::now() - sent > 60ms;
        }, 5s));
        release.set_value();
        answer = finalAnswer(sock, id);
        if (answer.rfind("SIP/2.0 486", 0) == 0)
            continue;
        refused = true;
        EXPECT_EQ(answer.rfind("SIP/2.0 503", 0), 0u) << answer;
        EXPECT_NE(answer.find("Retry-After: "), std::string::npos) << answer;
        EXPECT_EQ(s.calls.offered.load(), offeredBefore) << "no leg for the refused INVITE";
    }
    ASSERT_TRUE(refused) << "no INVITE was refused";
    siptk::LoadReport r = s.stack.loadReport();
    EXPECT_EQ(r.refusedInvites, 1u);
    EXPECT_GE(r.lagMaxMs, 20.0);
    EXPECT_EQ(r.lagLimitMs, 20);

    // Once the loop keeps up, INVITEs are taken again.
    ASSERT_TRUE(send(invite(me, "prompt2")));
    answer = finalAnswer(sock, "prompt2");
    EXPECT_EQ(answer.rfind("SIP/2.0 486", 0), 0u) << answer;
    ::close(sock);
}

} // namespace
