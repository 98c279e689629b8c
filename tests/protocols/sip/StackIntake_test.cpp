// The stack's intake against a peer of the test: over TCP a request of an
// RFC 2543 peer (no branch) answered as over UDP, a message over the
// largest size the stack takes dropped with one log line naming its source,
// the stream cut into messages; over both transports the message checks
// before libre's dialog and transaction layers (in-dialog requests, CANCEL).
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
#include <string>
#include <thread>
#include <vector>

#include "WaitSupport.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/StackTestSupport.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/TcpIntake.h"

namespace {

using namespace std::chrono_literals;

// Answers every request outside a dialog with 200.
class Answering : public siptk::TransactionEvents {
public:
    void stateChanged(siptk::Transaction& t, void*, int state, int) override
    {
        if (state == siptk::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD)
            (void)t.respond(200, nullptr, {});
    }
    void messageToSend(siptk::Transaction&, void*, siptk::OutgoingRequest&) override {}
};

std::mutex g_logMutex;
std::vector<std::string> g_log;

void logEntry(void*, unsigned, const char* text)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.emplace_back(text);
}

int logCount(const std::string& part)
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    int n = 0;
    for (const std::string& line : g_log)
        n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// Takes every incoming call: 180, then 200 with an answer.
class AcceptingCalls : public stacktest::QuietCalls {
public:
    void callLegStateChanged(siptk::CallLeg& leg, void*, int state, int) override
    {
        if (state != siptk::CALL_LEG_STATE_OFFERING)
            return;
        if (leg.acceptProvisional(180, "gw") == siptk::SIPTK_OK)
            (void)leg.accept("v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                             "m=audio 4002 RTP/AVP 0\r\n");
    }
    bool callLegAnswer(siptk::CallLeg&, void*, const siptk::Message&) override { return true; }
};

// A stack on a free loopback port, over UDP and TCP on the same port, its
// warnings and errors logged into the test's log.
class StackThread : public stacktest::StackThread {
public:
    StackThread()
    {
        start(
            [](siptk::StackConfig& c) {
                c.tcpEnabled = true;
                c.tcpAddresses = {"127.0.0.1"};
                c.tcpPorts = c.udpPorts;
                c.defaultLogFilters = siptk::LOG_FILTER_WARNING | siptk::LOG_FILTER_ERROR | siptk::LOG_FILTER_EXCEP;
                c.logEntry = &logEntry;
            },
            [this](siptk::Stack& s) {
                s.setTransactionEvents(&events);
                s.setCallLegEvents(&calls);
            });
    }
    Answering events;
    AcceptingCalls calls;
};

StackThread& stackThread()
{
    return stacktest::forTheProgram<StackThread>();
}

using stacktest::TcpPeer;

std::string options(int peerPort, const std::string& id, const std::string& branch, size_t padTo = 0)
{
    std::string text = "OPTIONS sip:gw@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:" + std::to_string(peerPort) +
                       branch + "\r\nFrom: <sip:t@127.0.0.1>;tag=" + id + "\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: " +
                       id + "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n";
    const std::string end = "Content-Length: 0\r\n\r\n";
    if (padTo > text.size() + end.size() + 12)
        text += "X-Filler: " + std::string(padTo - text.size() - end.size() - 12, 'f') + "\r\n";
    return text + end;
}

int code(const std::string& answer)
{
    return answer.size() > 11 ? std::stoi(answer.substr(8, 3)) : 0;
}

// Connects the UDP socket fd to the stack's port on loopback; its own port
// goes to localPort.
bool connectUdp(int fd, int stackPort, int& localPort)
{
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    gw.sin_port = htons(static_cast<uint16_t>(stackPort));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&gw), sizeof gw) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return false;
    localPort = ntohs(local.sin_port);
    return true;
}

TEST(StackIntakeTest, RequestWithoutBranchIsAnsweredOverTcp)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    struct Case {
        const char* name;
        std::string branch;
    } cases[] = {
        {"RFC 3261 branch", ";branch=z9hG4bK-tcp1"},
        {"no branch", ""},
        {"an old branch", ";branch=1."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each on a connection of its own: the first message of a connection
        // too.
        TcpPeer peer(s.port);
        ASSERT_TRUE(peer.ok);
        ASSERT_TRUE(peer.send(options(peer.port, std::string("nb-") + c.name[0] + c.name[1], c.branch)));
        std::string answer = peer.finalAnswer();
        EXPECT_EQ(code(answer), 200) << answer;
        // And a second one on the same connection.
        ASSERT_TRUE(peer.send(options(peer.port, std::string("nb2-") + c.name[0] + c.name[1], c.branch)));
        answer = peer.finalAnswer();
        EXPECT_EQ(code(answer), 200) << answer;
    }
}

TEST(StackIntakeTest, MessageOverTheLargestSizeIsDroppedWithOneLogLine)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    TcpPeer peer(s.port);
    ASSERT_TRUE(peer.ok);
    int before = logCount("dropped");
    ASSERT_TRUE(peer.send(options(peer.port, "big", ";branch=z9hG4bK-big", siptk::kMaxMessageSize + 100)));
    EXPECT_EQ(peer.finalAnswer(), "");
    EXPECT_TRUE(kvrtest::waitUntil("the log line", [&] { return logCount("dropped") > before; }, 5s));
    EXPECT_EQ(logCount("dropped") - before, 1);
    EXPECT_EQ(logCount("127.0.0.1:" + std::to_string(peer.port)), 1) << "the line names the source";
    // A message just under the size is answered.
    TcpPeer fits(s.port);
    ASSERT_TRUE(fits.send(options(fits.port, "fits", ";branch=z9hG4bK-fits", siptk::kMaxMessageSize - 100)));
    EXPECT_EQ(code(fits.finalAnswer()), 200);
}

// A read that completes a message near the largest size and also holds
// whole messages after it: each is answered at once, not left waiting for
// the peer's next bytes (a peer waiting for the second answer would time
// out). A large message libre refuses (no Content-Length) ends the
// connection before the ones behind it, and the stack goes on.
TEST(StackIntakeTest, WholeMessagesBehindANearCapOneInTheSameReadAreAnswered)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    auto held = [&] {
        size_t n = 0;
        EXPECT_TRUE(s.stack.runSync([&] { n = siptk::tcpIntakeHeld(); }));
        return n;
    };
    struct Case {
        const char* name;
        bool withLength;
        std::vector<size_t> after; // sizes of the messages sent with the large one's end
    } cases[] = {
        {"one after", true, {235}},
        {"pipelined", true, {235, 400, 3000, 235}},
        {"refused by libre", false, {235, 235}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpPeer peer(s.port);
        ASSERT_TRUE(peer.ok);
        const std::string id = std::string("near-cap-") + c.name[0];
        std::string large = options(peer.port, id, ";branch=z9hG4bK-" + id, 65400);
        ASSERT_EQ(large.size(), 65400u);
        if (!c.withLength)
            large.erase(large.find("Content-Length: 0\r\n"), 19);
        const size_t before = held();
        ASSERT_TRUE(peer.send(large.substr(0, large.size() - 10)));
        // The stack has read all but the last 10 bytes: those and the
        // messages after them then arrive in one read.
        ASSERT_TRUE(kvrtest::waitUntil("the large message read but its end",
                                       [&] { return held() == before + large.size() - 10; }, 5s));
        std::string segment = large.substr(large.size() - 10);
        std::vector<std::string> ids = {id};
        for (size_t i = 0; i < c.after.size(); ++i) {
            ids.push_back(id + "-" + std::to_string(i));
            segment += options(peer.port, ids.back(), ";branch=z9hG4bK-" + ids.back(), c.after[i]);
        }
        ASSERT_TRUE(peer.send(segment));
        auto deadline = std::chrono::steady_clock::now() + 1s;
        for (const std::string& expected : ids) {
            SCOPED_TRACE(expected);
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            std::string answer = peer.finalAnswer(left > 0 ? left : 0);
            if (!c.withLength) {
                EXPECT_EQ(answer, "") << "the connection ended";
                continue;
            }
            EXPECT_EQ(code(answer), 200) << "answered within 1 s: " << answer;
            EXPECT_NE(answer.find("\r\nCall-ID: " + expected + "\r\n"), std::string::npos) << answer;
        }
    }
    EXPECT_EQ(logCount("not laid out"), 0)
        << "the TCP intake could not hand libre a second batch: check LibreAdaptation.h against this libre";
    TcpPeer after(s.port);
    ASSERT_TRUE(after.send(options(after.port, "near-cap-after", ";branch=z9hG4bK-near-cap-after")));
    EXPECT_EQ(code(after.finalAnswer()), 200);
}

// libre by itself reads 8,192 bytes of a datagram; the intake takes its UDP
// sockets over through libre's private layout. A libre laid out otherwise
// must fail here, not lose large requests in the field.
TEST(StackIntakeTest, UdpIntakeReadsEveryAddressPastLibresOwnReadSize)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(logCount("cannot be read on every address"), 0)
        << "the UDP intake fell back to libre's 8,192-byte reads: check LibreAdaptation.h against this libre";
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int localPort = 0;
    ASSERT_TRUE(connectUdp(fd, s.port, localPort));
    std::string text = options(localPort, "large", ";branch=z9hG4bK-large", 30000);
    text.replace(text.find("SIP/2.0/TCP"), 11, "SIP/2.0/UDP");
    ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    std::string answer;
    auto end = std::chrono::steady_clock::now() + 3s;
    while (answer.empty() && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = ::poll(&p, 1, 100) == 1 ? ::recv(fd, buf, sizeof buf, 0) : 0;
        if (n > 0 && std::string(buf, static_cast<size_t>(n)).find("Call-ID: large\r\n") != std::string::npos)
            answer.assign(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(code(answer), 200) << "a 30,000-byte datagram is answered";
}

// While the loop is held up the kernel queues what arrives; a burst far past
// the system's default queue (about 200 KB) is answered whole once the loop
// runs again, not cut to what the default holds.
TEST(StackIntakeTest, BurstWhileTheLoopIsHeldUpIsAnsweredWhole)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    const int kBurst = 2000;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    // The test's own socket takes the burst of answers the same way.
    if (zqUdpSocketRaiseReceiveBuffer(fd, 4 << 20) < (4 << 20)) {
        ::close(fd);
        GTEST_SKIP() << "this process may not raise a socket's receive buffer past the system's cap";
    }
    int localPort = 0;
    ASSERT_TRUE(connectUdp(fd, s.port, localPort));

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    ASSERT_TRUE(s.stack.post([&held, released] {
        held = true;
        released.wait();
    }));
    ASSERT_TRUE(kvrtest::waitUntil("the loop held", [&] { return held.load(); }, 5s));
    for (int i = 0; i < kBurst; ++i) {
        std::string text = options(localPort, "burst-" + std::to_string(i),
                                   ";branch=z9hG4bK-burst" + std::to_string(i), 450);
        text.replace(text.find("SIP/2.0/TCP"), 11, "SIP/2.0/UDP");
        ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    release.set_value();

    int answered = 0;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (answered < kBurst && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        ssize_t n = ::poll(&p, 1, 200) == 1 ? ::recv(fd, buf, sizeof buf, 0) : 0;
        if (n > 0 && code(std::string(buf, static_cast<size_t>(n))) == 200)
            ++answered;
    }
    ::close(fd);
    EXPECT_EQ(answered, kBurst);
    // The held loop's late datagrams would make it look behind to the next
    // test's INVITEs: they leave the lag window first.
    EXPECT_TRUE(kvrtest::waitUntil("the late datagrams out of the lag window",
                                   [&] { return s.stack.loadReport().lagP50Ms < 50; }, 10s));
}

TEST(StackIntakeTest, StreamsOfClosedConnectionsAreLetGo)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    auto open = [&] {
        size_t n = 0;
        EXPECT_TRUE(s.stack.runSync([&] { n = siptk::tcpIntakeCount(); }));
        return n;
    };
    {
        TcpPeer a(s.port), b(s.port);
        ASSERT_TRUE(a.send(options(a.port, "open-a", ";branch=z9hG4bK-open-a")));
        ASSERT_TRUE(b.send(options(b.port, "open-b", ";branch=z9hG4bK-open-b")));
        EXPECT_EQ(code(a.finalAnswer()), 200);
        EXPECT_EQ(code(b.finalAnswer()), 200);
        EXPECT_GE(open(), 2u);
    }
    EXPECT_TRUE(kvrtest::waitUntil("the closed streams let go", [&] { return open() == 0; }, 5s));
}

// The cutting of a stream into messages, as bytes arrive.
TEST(StackIntakeTest, StreamIsCutIntoWholeMessages)
{
    const std::string a = "OPTIONS sip:a SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nl: 3\r\n\r\nabc";
    const std::string b = "OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK2\r\n"
                          "Content-Length : 0\r\n\r\n";
    std::string stream = "\r\n\r\n" + a + b;
    // Byte by byte: each message leaves whole, once.
    std::string pending, out;
    std::vector<std::string> answers;
    for (char c : stream) {
        pending += c;
        ASSERT_TRUE(siptk::takeMessages(pending, out, answers));
    }
    EXPECT_EQ(out, stream);
    EXPECT_EQ(pending, "");
    // A folded header line and a request without branch are prepared.
    pending = "OPTIONS sip:c SIP/2.0\r\nVia: SIP/2.0/TCP h\r\nSubject: one\r\n  two\r\nContent-Length: 0\r\n\r\n";
    out.clear();
    ASSERT_TRUE(siptk::takeMessages(pending, out, answers));
    EXPECT_NE(out.find("Subject: one two\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(";branch=z9hG4bK-2543-"), std::string::npos) << out;
    // Too large, by its head or by its announced body.
    pending = "OPTIONS sip:d SIP/2.0\r\nContent-Length: 70000\r\n\r\n";
    out.clear();
    EXPECT_FALSE(siptk::takeMessages(pending, out, answers));
    pending = "OPTIONS sip:e SIP/2.0\r\nX: " + std::string(siptk::kMaxMessageSize, 'x');
    EXPECT_FALSE(siptk::takeMessages(pending, out, answers));
    // Past the most libre takes at once: the rest whole for the next batch.
    const std::string large = options(5060, "f", ";branch=z9hG4bK-f", siptk::kMaxMessageSize - 100);
    const std::string small = options(5060, "g", ";branch=z9hG4bK-g");
    pending = large + small + small.substr(0, 20);
    out.clear();
    bool more = false;
    ASSERT_TRUE(siptk::takeMessages(pending, out, answers, &more));
    EXPECT_EQ(out, large);
    EXPECT_TRUE(more);
    out.clear();
    ASSERT_TRUE(siptk::takeMessages(pending, out, answers, &more));
    EXPECT_EQ(out, small);
    EXPECT_FALSE(more);
    EXPECT_EQ(pending, small.substr(0, 20));
}

} // namespace

namespace {

// A peer on UDP or TCP, its socket connected to the stack; reads whole
// messages (over TCP by their Content-Length).
class Wire {
public:
    Wire(bool tcp, int gwPort) : tcp(tcp)
    {
        m_fd = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!tcp)
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_port = htons(static_cast<uint16_t>(gwPort));
        ok = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Wire() { ::close(m_fd); }
    bool send(const std::string& text)
    {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // The next final answer whose CSeq line is cseq; empty after 3 s.
    std::string answer(const std::string& cseq)
    {
        auto end = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < end) {
            std::string m = next();
            if (m.empty())
                continue;
            if (m.compare(0, 8, "SIP/2.0 ") == 0 && m[8] >= '2' && m.find("\r\nCSeq: " + cseq + "\r\n") != std::string::npos)
                return m;
        }
        return std::string();
    }
    std::string via() const { return std::string(tcp ? "SIP/2.0/TCP" : "SIP/2.0/UDP") + " 127.0.0.1:" + std::to_string(port); }
    bool tcp;
    bool ok = false;
    int port = 0;

private:
    std::string next()
    {
        if (tcp) {
            size_t head = m_buffer.find("\r\n\r\n");
            if (head != std::string::npos) {
                size_t at = m_buffer.find("\r\nContent-Length: ");
                size_t body = at != std::string::npos && at < head ? std::stoul(m_buffer.substr(at + 18)) : 0;
                if (m_buffer.size() >= head + 4 + body) {
                    std::string m = m_buffer.substr(0, head + 4 + body);
                    m_buffer.erase(0, head + 4 + body);
                    return m;
                }
            }
        }
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1)
            return std::string();
        char buf[8192];
        ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        if (n <= 0)
            return std::string();
        if (!tcp)
            return std::string(buf, static_cast<size_t>(n));
        m_buffer.append(buf, static_cast<size_t>(n));
        return std::string();
    }
    int m_fd = -1;
    std::string m_buffer;
};

std::string toTag(const std::string& answer)
{
    size_t to = answer.find("\r\nTo: ");
    size_t tag = to == std::string::npos ? to : answer.find(";tag=", to);
    if (tag == std::string::npos)
        return std::string();
    return answer.substr(tag + 5, answer.find_first_of(";\r", tag + 5) - tag - 5);
}

} // namespace

TEST(StackIntakeTest, RequestsLibreTakesBeforeTheGatewayAreCheckedToo)
{
    StackThread& s = stackThread();
    ASSERT_TRUE(s.ok);
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "TCP" : "UDP");
        Wire w(tcp, s.port);
        ASSERT_TRUE(w.ok);
        const std::string id = std::string("dialog-") + (tcp ? "tcp" : "udp");
        auto request = [&](const std::string& method, const std::string& branch, const std::string& cseqs,
                           const std::string& tag, const std::string& body) {
            return method + " sip:gw@127.0.0.1:" + std::to_string(s.port) + " SIP/2.0\r\nVia: " + w.via() +
                   ";branch=z9hG4bK-" + branch + "\r\nFrom: <sip:t@127.0.0.1>;tag=f1\r\nTo: <sip:gw@127.0.0.1>" +
                   (tag.empty() ? "" : ";tag=" + tag) + "\r\nCall-ID: " + id + "\r\n" + cseqs +
                   "Contact: <sip:t@127.0.0.1:" + std::to_string(w.port) + (tcp ? ";transport=tcp" : "") +
                   ">\r\nMax-Forwards: 70\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        };
        ASSERT_TRUE(w.send(request("INVITE", id + "-1", "CSeq: 1 INVITE\r\n", "", sdp)));
        std::string ok = w.answer("1 INVITE");
        ASSERT_EQ(ok.rfind("SIP/2.0 200", 0), 0u) << ok;
        std::string tag = toTag(ok);
        ASSERT_FALSE(tag.empty()) << ok;
        ASSERT_TRUE(w.send(request("ACK", id + "-1a", "CSeq: 1 ACK\r\n", tag, "")));

        // CANCEL of the answered INVITE, a re-INVITE and a BYE, each with two
        // CSeq headers: 400, and the call stays.
        struct Case {
            const char* method;
            std::string branch, cseqs, tag, body, answerCseq;
        } cases[] = {
            {"CANCEL", id + "-1", "CSeq: 1 CANCEL\r\nCSeq: 7 CANCEL\r\n", "", "", "1 CANCEL"},
            {"INVITE", id + "-2", "CSeq: 2 INVITE\r\nCSeq: 3 INVITE\r\n", tag, sdp, "2 INVITE"},
            {"BYE", id + "-3", "CSeq: 4 BYE\r\nCSeq: 5 BYE\r\n", tag, "", "4 BYE"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.method);
            ASSERT_TRUE(w.send(request(c.method, c.branch, c.cseqs, c.tag, c.body)));
            std::string answer = w.answer(c.answerCseq);
            EXPECT_EQ(answer.rfind("SIP/2.0 400", 0), 0u) << answer;
        }
        // The call was not ended by the refused BYE: a proper one ends it.
        ASSERT_TRUE(w.send(request("BYE", id + "-4", "CSeq: 6 BYE\r\n", tag, "")));
        std::string bye = w.answer("6 BYE");
        EXPECT_EQ(bye.rfind("SIP/2.0 200", 0), 0u) << bye;
    }
}
