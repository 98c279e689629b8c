// The stack layer with the out-of-dialog handlers: the dispatcher's answers
// and the limits on an offline stack, then the real stack thread in this
// process against a peer socket of the test: the ping's Via fix-up and
// Contact, its context freed when its profile went away before the answer,
// closures posted before and after the loop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "protocols/sip/SipConfigTestSupport.h"
#include "protocols/sip/SipPeerTestSupport.h"
#include "protocols/sip/SipTransactionManager.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "tests/core/LogCapture.h"

namespace {

std::string request(const std::string& method, const std::string& branch)
{
    return method + " sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK" + branch +
           "\r\nFrom: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: " + branch + "\r\nCSeq: 1 " +
           method + "\r\nContent-Length: 0\r\n\r\n";
}

struct Offline {
    explicit Offline(int transactions, int legs)
    {
        siptk::StackConfig config;
        config.maxTransactions = transactions;
        config.maxCallLegs = legs;
        config.maxConnections = 1;
        stack.constructOffline(config, [this](int code, const std::string&) { replies.push_back(code); });
        stack.setOfflineHeaderSink([this](int, const std::vector<std::string>& lines) { headers = lines; });
        manager = std::make_unique<SipTransactionManager>(&stack);
        manager->installTransactionHandlers();
    }
    int feed(const std::string& method, const std::string& branch)
    {
        replies.clear();
        headers.clear();
        std::string text = request(method, branch);
        stack.feed(text.data(), text.size());
        return replies.empty() ? 0 : replies.back();
    }
    siptk::Stack stack;
    std::unique_ptr<SipTransactionManager> manager;
    std::vector<int> replies;
    std::vector<std::string> headers; // of the last answer that had any
};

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

TEST(SipStackTest, DispatcherAnswersAndLimits)
{
    SipConfigDir conf;
    Offline gw(8, 1);
    struct Case {
        const char* method;
        int code;
    } cases[] = {{"OPTIONS", 200}, {"INFO", 481}, {"MESSAGE", 501}, {"REGISTER", 501},
                 {"SUBSCRIBE", 501}, {"INVITE", 501}, {"ACK", 0}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(gw.feed(c.method, "b" + std::to_string(n++)), c.code);
    }
    EXPECT_EQ(gw.stack.resources().transactions.created, 0u) << "every transaction ended";

    // Refusals for the stack's own limits say when to try again.
    const std::vector<std::string> retry = {"Retry-After: 1"};
    Offline full(0, 0);
    EXPECT_EQ(full.feed("OPTIONS", "x1"), 503);
    EXPECT_EQ(full.headers, retry);
    Offline noLegs(8, 0);
    EXPECT_EQ(noLegs.feed("INVITE", "x2"), 503);
    EXPECT_EQ(noLegs.headers, retry);
    EXPECT_EQ(noLegs.feed("OPTIONS", "x3"), 200);
    EXPECT_EQ(noLegs.stack.resources().outOfResourceEvents.created, 1u);
    EXPECT_FALSE(noLegs.stack.reserveCallLeg());
    EXPECT_FALSE(noLegs.stack.post([] {})) << "no loop runs";
}

TEST(SipStackTest, StackThreadPingsWithTheGlobalAddressAndFreesOrphanedPings)
{
    SipConfigDir conf;
    LogCapture log;
    char logTmpl[] = "/tmp/kvr-siplogdir-XXXXXX";
    ASSERT_NE(::mkdtemp(logTmpl), nullptr);
    KVRConfigLOG_DIR = ZQString(logTmpl);

    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in peerAddr{};
    peerAddr.sin_family = AF_INET;
    peerAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof peerAddr;
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&peerAddr), sizeof peerAddr), 0);
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&peerAddr), &len), 0);
    int gwPort = -1;
    sipManager* m = sipManager::getInstance();
    std::thread stackThread;
    ASSERT_TRUE(sippeer::runStackOnFreePort(gwPort, stackThread, [&](int port) {
        conf.writeSip("<PLQMGConfig><SipPort>" + std::to_string(port) +
                      "</SipPort><pingTime>30</pingTime></PLQMGConfig><CodecList><codecID>G711u</codecID></CodecList>"
                      "<Profiles><Profile><profileID>p1</profileID><userName>alice</userName><password>x</password>"
                      "<remoteSipHost>127.0.0.1:" +
                      std::to_string(ntohs(peerAddr.sin_port)) +
                      "</remoteSipHost><globalAddress>192.0.2.7</globalAddress></Profile></Profiles>");
        return m->runSipStack();
    }, [m] { return m->stackInitialized.load(); }));
    auto up = std::chrono::steady_clock::now();

    pollfd pfd{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count();
    EXPECT_NEAR(after, 1.0, 0.3) << "the first OPTIONS comes 1 s after the start";
    char buffer[4096];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = ::recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    ASSERT_GT(got, 0);
    std::string ping(buffer, static_cast<size_t>(got));
    EXPECT_EQ(ping.rfind("OPTIONS sip:127.0.0.1:", 0), 0u) << ping;
    std::string via = headerOf(ping, "Via");
    EXPECT_EQ(via.rfind("SIP/2.0/UDP 192.0.2.7:" + std::to_string(gwPort) + ";branch=z9hG4bK", 0), 0u) << via;
    EXPECT_NE(via.find(";rport"), std::string::npos) << via;
    EXPECT_EQ(headerOf(ping, "Contact"), "<sip:alice@192.0.2.7:" + std::to_string(gwPort) + ">") << ping;
    EXPECT_EQ(headerOf(ping, "From").rfind("\"KVR\" <sip:alice@127.0.0.1:", 0), 0u) << ping;
    EXPECT_NE(headerOf(ping, "CSeq").find("20 OPTIONS"), std::string::npos);

    int live = -1;
    ASSERT_TRUE(m->runOnStackThread([&] { live = m->transcMgr->livePings(); }));
    EXPECT_EQ(live, 1);
    // The profile goes before the answer: its ping must still end cleanly.
    ASSERT_TRUE(m->runOnStackThread([&] { m->configReader->removeProfile(ZQString("p1")); }));
    std::string reply = "SIP/2.0 200 OK\r\nVia: " + via + "\r\nFrom: " + headerOf(ping, "From") +
                        "\r\nTo: " + headerOf(ping, "To") + ";tag=peer\r\nCall-ID: " + headerOf(ping, "Call-ID") +
                        "\r\nCSeq: " + headerOf(ping, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    ASSERT_EQ(::sendto(peer, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen),
              static_cast<ssize_t>(reply.size()));
    EXPECT_TRUE(sippeer::waitFor(5000, [&] {
        int now = -1;
        m->runOnStackThread([&] { now = m->transcMgr->livePings(); });
        return now == 0;
    }));

    std::atomic<int> ran{0};
    EXPECT_TRUE(m->stack()->post([&] { ran = 1; }));
    EXPECT_TRUE(sippeer::waitFor(3000, [&] { return ran.load() == 1; }));

    m->shutdown();
    stackThread.join();
    EXPECT_FALSE(m->stack()->loopRunning());
    EXPECT_FALSE(m->stack()->post([] {})) << "the loop ended";
    EXPECT_FALSE(m->runOnStackThread([] {}));
    EXPECT_EQ(log.count("Starting to ping profile : p1"), 1);
    ::close(peer);
    std::error_code ec;
    std::filesystem::remove_all(logTmpl, ec);
}
