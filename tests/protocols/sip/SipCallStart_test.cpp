// Incoming calls on the real stack thread in this process, with the core's
// runtime and a "sip" leg factory of the test that can be held: the stack
// thread answers a call's CANCEL (and other requests) while that call's leg
// is being made, and the call then ends with nothing left; an INVITE refused
// for load by the call code's own check is answered in its server
// transaction, so its retransmission gets the same 503 and makes no leg.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/KVRRuntime.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "platform/zqPthread.h"
#include "protocols/sip/SIPCallLeg.h"
#include "protocols/sip/SipCallEvents.h"
#include "protocols/sip/SipConfigTestSupport.h"
#include "protocols/sip/SipPeerTestSupport.h"
#include "protocols/sip/StackTestSupport.h"
#include "protocols/sip/toolkit/LoadMeter.h"
#include "tests/WaitSupport.h"

namespace {

using namespace std::chrono_literals;

// Makes SIP legs; while closed, each making waits until it is opened.
class HeldLegs : public KvrPluginFactory<KVRCallLeg> {
public:
    KVRCallLeg* create() override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_entered;
        m_maker = std::this_thread::get_id();
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
        return new (std::nothrow) ProtoSIPLeg();
    }
    int destroy(KVRCallLeg* leg) override
    {
        delete leg;
        return 0;
    }
    void close()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int entered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    // The thread that asked for the last leg (the call starter's).
    std::thread::id maker()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maker;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_entered = 0;
    std::thread::id m_maker;
};

// Watches the thread starts of one thread (zqPlatformWatchThreadStarts):
// its next start waits before it until let go, and after it until the
// process has no leg left, or 5 s.
class StartGate {
public:
    static void watch(std::thread::id on)
    {
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_on = on;
            s_entered = s_open = s_passed = s_legGone = false;
        }
        zqPlatformWatchThreadStarts(&StartGate::hook);
    }
    static void open()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_open = true;
        s_changed.notify_all();
    }
    static bool entered()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_entered;
    }
    static bool passed()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_passed;
    }
    static bool legGone()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_legGone;
    }

private:
    static void hook(bool started)
    {
        std::unique_lock<std::mutex> lock(s_mutex);
        if (std::this_thread::get_id() != s_on || s_passed)
            return;
        if (!started) {
            s_entered = true;
            s_changed.wait(lock, [] { return s_open; });
            return;
        }
        lock.unlock();
        const bool gone = static_cast<bool>(kvrtest::waitUntil("no leg left", [] {
            return KVRCallLegManager::getInstance()->existingCount() == 0;
        }, 5s));
        lock.lock();
        s_legGone = gone;
        s_passed = true;
    }

    static std::mutex s_mutex;
    static std::condition_variable s_changed;
    static std::thread::id s_on;
    static bool s_entered, s_open, s_passed, s_legGone;
};

std::mutex StartGate::s_mutex;
std::condition_variable StartGate::s_changed;
std::thread::id StartGate::s_on;
bool StartGate::s_entered = false, StartGate::s_open = false, StartGate::s_passed = false, StartGate::s_legGone = false;

// The runtime on a base directory of its own (no plug-ins), the test's leg
// factory, and the SIP manager's stack thread on a free port with the
// "default" profile.
struct Gateway {
    Gateway()
    {
        char made[] = "/tmp/kvr-sipstart-XXXXXX";
        if (::mkdtemp(made) == nullptr)
            return;
        base = made;
        for (const char* dir : {"/conf", "/log", "/audio", "/mod"})
            ::mkdir((base + dir).c_str(), 0700);
        std::ofstream(base + "/conf/plqmg.xml") << "<plqmg><Config><maxCallLegs>50</maxCallLegs></Config></plqmg>\n";
        std::ofstream(base + "/conf/workflow.xml") << "<Workflow><ContextList></ContextList></Workflow>\n";
        KVRRuntime* runtime = KVRRuntime::getInstance();
        runtime->setDir(KVR_DIR_BASE, base.c_str());
        runtime->setGlobalDirs();
        runtime->setDir(KVR_DIR_MODULE, (base + "/mod").c_str());
        if (runtime->init() != 0 || !runtime->isReady())
            return;
        legs = new HeldLegs();
        KVRPluginManager::getInstance()->registerCallLegPluginFactory(ZQString("sip"), legs);
        conf.reset(new SipConfigDir());
        manager = sipManager::getInstance();
        sippeer::runStackOnFreePort(port, thread, [this](int picked) {
            conf->writeSip("<PLQMGConfig><SipPort>" + std::to_string(picked) +
                           "</SipPort></PLQMGConfig><CodecList><codecID>G711u</codecID></CodecList><Profiles>"
                           "<Profile><profileID>default</profileID><remoteSipHost>*</remoteSipHost></Profile>"
                           "</Profiles>");
            return manager->runSipStack();
        }, [this] { return manager->stackInitialized.load(); });
    }
    ~Gateway()
    {
        if (manager != nullptr)
            manager->shutdown();
        if (thread.joinable())
            thread.join();
        std::error_code ec;
        if (!base.empty())
            std::filesystem::remove_all(base, ec);
    }
    std::string base;
    std::unique_ptr<SipConfigDir> conf;
    HeldLegs* legs = nullptr; // the plug-in manager's
    sipManager* manager = nullptr;
    std::thread thread;
    int port = 0;
};

// A loopback UDP peer: sends requests of one call at a time and keeps every
// message it received.
class Peer {
public:
    explicit Peer(int gwPort) : m_gwPort(gwPort)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
        port = ntohs(a.sin_port);
    }
    ~Peer() { ::close(m_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool send(const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(m_gwPort));
        return ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(text.size());
    }
    // A request of call id: INVITE, CANCEL or ACK of its INVITE (CSeq 1),
    // or a request outside a dialog.
    std::string request(const std::string& method, const std::string& id, const std::string& toTag = "") const
    {
        return method + " sip:gw@127.0.0.1:" + std::to_string(m_gwPort) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(port) + ";branch=z9hG4bK-" + id + "\r\nMax-Forwards: 70\r\nFrom: <sip:caller@127.0.0.1>"
               ";tag=f-" + id + "\r\nTo: <sip:gw@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) +
               "\r\nCall-ID: " + id + "\r\nCSeq: 1 " + method + "\r\nContact: <sip:caller@127.0.0.1:" +
               std::to_string(port) + ">\r\nContent-Length: 0\r\n\r\n";
    }
    // The first message received for call id whose status line starts with
    // status and whose CSeq names method, within the time; empty when none.
    std::string await(const std::string& status, const std::string& id, const std::string& method,
                      std::chrono::milliseconds within = 5s)
    {
        auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            for (const std::string& m : received) {
                if (m.rfind(status, 0) == 0 && m.find("\r\nCall-ID: " + id + "\r\n") != std::string::npos &&
                    m.find("\r\nCSeq: 1 " + method + "\r\n") != std::string::npos)
                    return m;
            }
            if (!stacktest::readable(m_fd, deadline))
                return std::string();
            char buffer[8192];
            ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (got > 0)
                received.emplace_back(buffer, static_cast<size_t>(got));
        }
    }
    // The messages received for call id so far.
    std::vector<std::string> of(const std::string& id) const
    {
        std::vector<std::string> out;
        for (const std::string& m : received)
            if (m.find("\r\nCall-ID: " + id + "\r\n") != std::string::npos)
                out.push_back(m);
        return out;
    }
    // The To tag of a message; empty when it has none.
    static std::string toTag(const std::string& message)
    {
        size_t to = message.find("\r\nTo: ");
        size_t tag = message.find(";tag=", to);
        if (to == std::string::npos || tag == std::string::npos || tag > message.find("\r\n", to + 2))
            return std::string();
        tag += 5;
        return message.substr(tag, message.find_first_of(";\r", tag) - tag);
    }

    bool ok = false;
    int port = 0;
    std::vector<std::string> received;

private:
    int m_gwPort;
    int m_fd = -1;
};

class SipCallStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_gateway = new Gateway(); }
    static void TearDownTestSuite()
    {
        delete s_gateway;
        s_gateway = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(s_gateway->legs, nullptr) << "the runtime did not start";
        ASSERT_TRUE(kvrtest::waitUntil("the stack thread", [] { return s_gateway->manager->stackInitialized.load(); },
                                       20s));
        // A call held up before refuses new ones for a while (its wait is
        // new calls' set-up delay): a test starts once none is refused.
        ASSERT_TRUE(kvrtest::waitUntil("no refusal for load", [] {
            return siptk::callSetupGauge().refusal(siptk::monotonicMs()) < 0;
        }, 10s));
    }
    // However a test ended: a held thread start let go and no longer
    // watched, the leg factory open.
    void TearDown() override
    {
        StartGate::open();
        zqPlatformWatchThreadStarts(nullptr);
        s_gateway->legs->open();
    }
    // Nothing of a call is left: no gateway leg, no toolkit call leg, no
    // call waiting for its leg's start.
    static ::testing::AssertionResult nothingLeft()
    {
        return kvrtest::waitUntil("every leg gone", [] {
            siptk::Stack* stack = s_gateway->manager->stack();
            return KVRCallLegManager::getInstance()->existingCount() == 0 && stack != nullptr &&
                   stack->resources().callLegs.created == 0 &&
                   siptk::callSetupGauge().read(siptk::monotonicMs()).waiting[siptk::SETUP_LEG_START] == 0;
        }, 10s);
    }

    // Closes the leg factory, sends the call's INVITE and waits until the
    // call's leg is being made.
    static void inviteHeld(Peer& peer, const std::string& call)
    {
        HeldLegs& legs = *s_gateway->legs;
        legs.close();
        const int before = legs.entered();
        ASSERT_TRUE(peer.send(peer.request("INVITE", call)));
        ASSERT_FALSE(peer.await("SIP/2.0 180", call, "INVITE").empty());
        ASSERT_TRUE(kvrtest::waitUntil("the leg being made", [&] { return legs.entered() == before + 1; }, 5s));
    }

    // Cancels the ringing call: 200 for the CANCEL, 487 for its INVITE
    // (ACKed), both from the stack thread at once.
    static void cancelRinging(Peer& peer, const std::string& call)
    {
        ASSERT_TRUE(peer.send(peer.request("CANCEL", call)));
        EXPECT_FALSE(peer.await("SIP/2.0 200", call, "CANCEL", 3s).empty());
        const std::string terminated = peer.await("SIP/2.0 487", call, "INVITE", 3s);
        EXPECT_FALSE(terminated.empty());
        if (!terminated.empty()) {
            EXPECT_TRUE(peer.send(peer.request("ACK", call, Peer::toTag(terminated))));
        }
    }

    static Gateway* s_gateway;
};

Gateway* SipCallStartTest::s_gateway = nullptr;

TEST_F(SipCallStartTest, CancelIsAnsweredWhileTheCallsLegIsBeingMadeAndTheCallEnds)
{
    HeldLegs& legs = *s_gateway->legs;
    Peer peer(s_gateway->port);
    ASSERT_TRUE(peer.ok);
    const int before = legs.entered();
    ASSERT_NO_FATAL_FAILURE(inviteHeld(peer, "held"));

    // The leg is still being made: the stack thread answers the CANCEL, the
    // INVITE and a request of another dialog meanwhile.
    ASSERT_NO_FATAL_FAILURE(cancelRinging(peer, "held"));
    ASSERT_TRUE(peer.send(peer.request("OPTIONS", "probe")));
    EXPECT_FALSE(peer.await("SIP/2.0 200", "probe", "OPTIONS", 3s).empty())
        << "the stack thread waits for the leg being made";

    // Once made, the leg of the cancelled call goes; nothing is left.
    legs.open();
    EXPECT_TRUE(nothingLeft());
    EXPECT_EQ(legs.entered(), before + 1);
}

// A CANCEL that comes once the leg is attached but before its thread runs
// hangs the leg up: its thread ends and deletes it at once, and the call
// starter does not touch it after starting that thread.
TEST_F(SipCallStartTest, CancelBeforeTheLegsThreadRunsEndsTheLegWhichIsNotTouchedAfter)
{
    HeldLegs& legs = *s_gateway->legs;
    Peer peer(s_gateway->port);
    ASSERT_TRUE(peer.ok);
    ASSERT_NO_FATAL_FAILURE(inviteHeld(peer, "early"));
    StartGate::watch(legs.maker());
    legs.open();
    ASSERT_TRUE(kvrtest::waitUntil("the leg's thread about to start", [] { return StartGate::entered(); }, 5s));

    ASSERT_NO_FATAL_FAILURE(cancelRinging(peer, "early"));
    StartGate::open();
    ASSERT_TRUE(kvrtest::waitUntil("the start let go", [] { return StartGate::passed(); }, 10s));
    EXPECT_TRUE(StartGate::legGone()) << "the hung-up leg's thread did not end it";
    EXPECT_TRUE(nothingLeft());
}

// The leg's thread is started after the session's lock is let go; one that
// cannot start refuses the call with 500 and leaves nothing behind.
TEST_F(SipCallStartTest, CallWhoseLegThreadCannotStartIsRefusedAndLeavesNothing)
{
    HeldLegs& legs = *s_gateway->legs;
    Peer peer(s_gateway->port);
    ASSERT_TRUE(peer.ok);
    ASSERT_NO_FATAL_FAILURE(inviteHeld(peer, "threadless"));
    // The next thread this process starts is the made leg's.
    zqPlatformFailThreadStarts(1);
    legs.open();
    const std::string answer = peer.await("SIP/2.0 5", "threadless", "INVITE", 5s);
    zqPlatformFailThreadStarts(0);
    EXPECT_EQ(answer.rfind("SIP/2.0 500", 0), 0u) << answer;
    if (!answer.empty()) {
        EXPECT_TRUE(peer.send(peer.request("ACK", "threadless", Peer::toTag(answer))));
    }
    EXPECT_TRUE(nothingLeft());
}

// Room on the stack's own check of a new INVITE, none on the call code's
// check after it, room again for whatever asks later.
std::atomic<int> g_asks{0};
bool roomButOnTheSecondAsk()
{
    return g_asks.fetch_add(1) + 1 != 2;
}

TEST_F(SipCallStartTest, InviteRefusedByTheSecondLoadCheckIsRetransmittedWithoutALeg)
{
    HeldLegs& legs = *s_gateway->legs;
    Peer peer(s_gateway->port);
    ASSERT_TRUE(peer.ok);
    const int before = legs.entered();
    const uint64_t refused = siptk::callSetupGauge().read(siptk::monotonicMs()).refused[siptk::REFUSED_LEG_LIMIT];
    g_asks.store(0);
    siptk::callSetupGauge().setAdmission(&roomButOnTheSecondAsk);
    const std::string invite = peer.request("INVITE", "turned");

    ASSERT_TRUE(peer.send(invite));
    std::string answer = peer.await("SIP/2.0 ", "turned", "INVITE");
    EXPECT_EQ(answer.rfind("SIP/2.0 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\nRetry-After: 1\r\n"), std::string::npos) << answer;
    EXPECT_EQ(g_asks.load(), 2) << "asked by both checks";

    // Sent again (same branch, Call-ID and CSeq): its server transaction
    // answers it alike; the request after it shows the stack sent nothing
    // else for the call.
    ASSERT_TRUE(peer.send(invite));
    ASSERT_TRUE(peer.send(peer.request("OPTIONS", "marker")));
    EXPECT_FALSE(peer.await("SIP/2.0 200", "marker", "OPTIONS").empty());
    const std::vector<std::string> sent = peer.of("turned");
    EXPECT_GE(sent.size(), 2u);
    for (const std::string& m : sent)
        EXPECT_EQ(m.rfind("SIP/2.0 503", 0), 0u) << m;
    EXPECT_EQ(g_asks.load(), 2) << "the retransmission is no new INVITE";
    EXPECT_EQ(siptk::callSetupGauge().read(siptk::monotonicMs()).refused[siptk::REFUSED_LEG_LIMIT], refused + 1);
    EXPECT_EQ(legs.entered(), before);
    EXPECT_TRUE(peer.send(peer.request("ACK", "turned", Peer::toTag(answer))));

    setCallLegEvHandlers(nullptr); // the core's admission again
    EXPECT_TRUE(nothingLeft());
}

} // namespace
