// The checks every received request passes before a transaction or a call
// starts, on the real stack thread in this process against a UDP socket of
// the test: each message, its answer, and nothing left behind. Then the
// sizes the stack reads: a datagram up to 65,507 bytes is answered, and
// Expires values that do not fit 32 bits never wrap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "protocols/sip/SipConfigTestSupport.h"
#include "protocols/sip/SipDigest.h"
#include "protocols/sip/SipCallEvents.h"
#include "protocols/sip/SipRegistrar.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/SipPeerTestSupport.h"
#include "protocols/sip/StackTestSupport.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/UdpIntake.h"
#include "tests/WaitSupport.h"
#include "tests/core/LogCapture.h"

namespace {

// A loopback UDP peer of the test: sends one message, reads the first final
// answer.
class Peer {
public:
    explicit Peer(const char* address = "127.0.0.1") : host(address)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        int size = 1 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    ~Peer() { ::close(m_fd); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool send(int gwPort, const std::string& text)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(gwPort));
        return ::sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(text.size());
    }
    // The first final answer within the time, or an empty text.
    std::string finalAnswer(int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (!stacktest::readable(m_fd, deadline))
                return std::string();
            std::string buffer(70000, '\0');
            ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got <= 12)
                continue;
            buffer.resize(static_cast<size_t>(got));
            if (buffer.compare(0, 8, "SIP/2.0 ") == 0 && buffer[8] >= '2')
                return buffer;
        }
    }
    static int code(const std::string& answer) { return answer.size() > 11 ? std::stoi(answer.substr(8, 3)) : 0; }

    std::string host;
    int port = 0;

private:
    int m_fd = -1;
};

using stacktest::TcpPeer;

std::string headerLine(const std::string& message, const std::string& name)
{
    size_t at = message.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return std::string();
    size_t end = message.find("\r\n", at + 2);
    return message.substr(at + 2, end - at - 2);
}

// One stack thread for the suite: the SIP manager runs once per process.
struct Gateway {
    Gateway()
    {
        manager = sipManager::getInstance();
        // The suite's set-up waits on the stack being up.
        sippeer::runStackOnFreePort(port, thread, [this](int picked) {
            conf.writeSip("<PLQMGConfig><SipPort>" + std::to_string(picked) +
                          "</SipPort><tcpEnable>true</tcpEnable></PLQMGConfig><CodecList><codecID>G711u</codecID>"
                          "</CodecList><Profiles><Profile><profileID>dyn</profileID><userName>alice</userName>"
                          "<password>pw-7731</password></Profile></Profiles>");
            return manager->runSipStack();
        }, [this] { return manager->stackInitialized.load(); });
    }
    ~Gateway()
    {
        manager->shutdown();
        if (thread.joinable())
            thread.join();
    }
    SipConfigDir conf;
    sipManager* manager = nullptr;
    std::thread thread;
    int port = 0;
};

std::string quotedParam(const std::string& header, const std::string& name)
{
    size_t at = header.find(name + "=\"");
    if (at == std::string::npos)
        return std::string();
    at += name.size() + 2;
    return header.substr(at, header.find('"', at) - at);
}

class SipMessageCheckTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_gateway = new Gateway(); }
    static void TearDownTestSuite()
    {
        delete s_gateway;
        s_gateway = nullptr;
    }
    void SetUp() override
    {
        m_manager = s_gateway->manager;
        m_gwPort = s_gateway->port;
        ASSERT_TRUE(kvrtest::waitUntil("the stack thread", [this] { return m_manager->stackInitialized.load(); },
                                       std::chrono::seconds(20)));
    }

    static Gateway* s_gateway;
    // A request from the peer; the Via names the peer's port.
    std::string request(const std::string& method, const std::string& extra, const std::string& uri = "",
                        const std::string& branch = ";branch=z9hG4bK-") const
    {
        ++m_count;
        std::string n = std::to_string(m_count);
        std::string target = uri.empty() ? "sip:gw@127.0.0.1:" + std::to_string(m_gwPort) : uri;
        return method + " " + target + " SIP/2.0\r\nVia: " + via() +
               branch + (branch.empty() ? "" : n) + "\r\nMax-Forwards: 70\r\nFrom: <sip:t@127.0.0.1>;tag=f" + n +
               "\r\nTo: <sip:gw@127.0.0.1>\r\nCall-ID: check-" + n + "\r\n" + extra;
    }
    // The Via sent-by of the peer the requests come from.
    std::string via() const
    {
        return m_viaTcpPort != 0 ? "SIP/2.0/TCP 127.0.0.1:" + std::to_string(m_viaTcpPort)
                                 : "SIP/2.0/UDP " + m_from->host + ":" + std::to_string(m_from->port);
    }
    // A whole message text of a case: VIA, N (a number of its own) and GW
    // (the gateway's address) put in.
    std::string fill(std::string text) const
    {
        ++m_count;
        const std::pair<std::string, std::string> fields[] = {
            {"%VIA%", via()}, {"%N%", std::to_string(m_count)}, {"%GW%", "127.0.0.1:" + std::to_string(m_gwPort)}};
        for (const auto& f : fields) {
            for (size_t at = text.find(f.first); at != std::string::npos; at = text.find(f.first, at))
                text.replace(at, f.first.size(), f.second);
        }
        return text;
    }
    // CSeq and Content-Length unless the case brings its own.
    std::string finish(const std::string& head, const std::string& method, const std::string& extra) const
    {
        std::string text = head;
        if (extra.find("CSeq:") == std::string::npos)
            text += "CSeq: 1 " + method + "\r\n";
        if (extra.find("Content-Length:") == std::string::npos)
            text += "Content-Length: 0\r\n";
        return text + "\r\n";
    }
    std::string registerText(const std::string& extra, const std::string& expires, size_t contacts,
                             size_t padTo) const
    {
        std::string head = request("REGISTER", "", "sip:127.0.0.1");
        head.replace(head.find("To: <sip:gw@"), 12, "To: <sip:alice@");
        head.replace(head.find("From: <sip:t@"), 13, "From: <sip:alice@");
        std::string text = head + "CSeq: " + std::to_string(m_count) + " REGISTER\r\n";
        for (size_t i = 0; i < contacts; ++i)
            text += "Contact: <sip:alice@" + m_from->host + ":" + std::to_string(m_from->port) +
                    ";line=" + std::to_string(i) + ">\r\n";
        text += "Expires: " + expires + "\r\n" + extra;
        const std::string end = "Content-Length: 0\r\n\r\n";
        if (padTo > 0)
            text += "X-Filler: " + std::string(padTo - text.size() - 12 - end.size(), 'f') + "\r\n";
        return text + end;
    }
    // A REGISTER of alice from the peer, challenged and then sent with the
    // digest of password; the final answer to the second one.
    std::string registerAlice(Peer& peer, const char* password, const std::string& expires = "60",
                              size_t contacts = 1, size_t padTo = 0)
    {
        m_from = &peer;
        std::string challenge;
        if (peer.send(m_gwPort, registerText("", expires, contacts, padTo)))
            challenge = peer.finalAnswer(3000);
        std::string nonce = quotedParam(headerLine(challenge, "WWW-Authenticate"), "nonce");
        if (Peer::code(challenge) != 401 || nonce.empty()) {
            m_from = &m_peer;
            return challenge;
        }
        char ha1[33], response[33];
        computeDigestHA1("md5", "alice", "KVR", password, nonce.c_str(), nullptr, ha1);
        computeDigestResponse(ha1, nonce.c_str(), "00000001", "c0ffee", "auth", "REGISTER", "sip:127.0.0.1", nullptr,
                              response);
        std::string credentials = "Authorization: Digest username=\"alice\", realm=\"KVR\", nonce=\"" + nonce +
                                  "\", uri=\"sip:127.0.0.1\", response=\"" + response +
                                  "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\"\r\n";
        std::string answer;
        if (peer.send(m_gwPort, registerText(credentials, expires, contacts, padTo)))
            answer = peer.finalAnswer(3000);
        m_from = &m_peer;
        return answer;
    }
    siptk::Resources resources()
    {
        siptk::Resources r;
        m_manager->runOnStackThread([&] { r = m_manager->stack()->resources(); });
        return r;
    }

    LogCapture m_log;
    sipManager* m_manager = nullptr;
    int m_gwPort = 0;
    Peer m_peer;
    Peer* m_from = &m_peer; // the peer whose address the requests name
    int m_viaTcpPort = 0;   // not 0: the requests come over TCP from this port
    // Across the suite: a Call-ID, tag and CSeq never come back (a request
    // like an earlier one with another branch is a merged request, 482).
    static int m_count;
    std::string m_lastAnswer;
};

Gateway* SipMessageCheckTest::s_gateway = nullptr;
int SipMessageCheckTest::m_count = 0;

} // namespace

// RFC 4475 torture messages, written from the defects its sections
// describe; each is one whole request (see fill).
const char* const kWsinv = // 3.1.1.1: valid, with unusual spacing and folding
    "INVITE sip:gw@%GW%;unknownparam SIP/2.0\r\n"
    "TO :\r\n sip:gw@127.0.0.1\r\n"
    "from   : \"J Rosenberg \\\\\\\"\"       <sip:t@127.0.0.1>\r\n  ;\r\n  tag = 98asjd8-%N%\r\n"
    "MaX-fOrWaRdS: 0068\r\n"
    "Call-ID: wsinv.%N%@127.0.0.1\r\n"
    "Content-Length   : 0\r\n"
    "cseq: 0009\r\n  INVITE\r\n"
    "Via  : %VIA%\r\n    ;branch=z9hG4bK-wsinv%N%\r\n"
    "s :\r\n"
    "NewFangledHeader:   newfangled value\r\n continued newfangled value\r\n"
    "UnknownHeaderWithUnusualValue: ;;,,;;,;\r\n"
    "m:\"Quoted string \\\"\\\"\" <sip:t@127.0.0.1> ; newparam =\r\n      newvalue ;\r\n  secondparam ; q = 0.33\r\n"
    "\r\n";
const char* const kBadinv01 = // 3.1.2.1: empty parameters in Via and Contact
    "INVITE sip:gw@%GW% SIP/2.0\r\nTo: sip:gw@127.0.0.1\r\nFrom: sip:t@127.0.0.1;tag=b%N%\r\n"
    "Max-Forwards: 7\r\nCall-ID: badinv01.%N%\r\nCSeq: 8 INVITE\r\n"
    "Via: %VIA%;branch=z9hG4bK-b%N%;;,;,,\r\nContact: \"Joe\" <sip:t@127.0.0.1>;;;;\r\n"
    "Content-Length: 0\r\n\r\n";
const char* const kNcl = // 3.1.2.3: a negative Content-Length
    "INVITE sip:gw@%GW% SIP/2.0\r\nMax-Forwards: 254\r\nTo: <sip:gw@127.0.0.1>\r\n"
    "From: <sip:t@127.0.0.1>;tag=n%N%\r\nCall-ID: ncl.%N%\r\nCSeq: 1 INVITE\r\n"
    "Via: %VIA%;branch=z9hG4bK-ncl%N%\r\nContent-Type: application/sdp\r\nContent-Length: -999\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
const char* const kQuotbal = // 3.1.2.6: quoted display names left open
    "INVITE sip:gw@%GW% SIP/2.0\r\nTo: \"Mr. J. User <sip:gw@127.0.0.1>\r\n"
    "From: \"Bell, Alexander <sip:t@127.0.0.1>;tag=q%N%\r\nCall-ID: quotbal.%N%\r\nCSeq: 1 INVITE\r\n"
    "Max-Forwards: 70\r\nVia: %VIA%;branch=z9hG4bK-quot%N%\r\nContent-Length: 0\r\n\r\n";
const char* const kInsuf = // 3.3.1: no Call-ID, From or To
    "INVITE sip:gw@%GW% SIP/2.0\r\nCSeq: 193942 INVITE\r\nVia: %VIA%;branch=z9hG4bK-insuf%N%\r\n"
    "Content-Type: application/sdp\r\nl: 0\r\n\r\n";

TEST_F(SipMessageCheckTest, MalformedRequestsAreAnsweredAndStartNothing)
{
    struct Case {
        const char* name;
        const char* method;
        std::string extra;
        std::string uri;
        std::string branch;
        int code; // -1: the answer of a well-formed INVITE (403 here: no default profile)
        const char* header; // an answer header line that must be there
        const char* whole = nullptr; // the whole request instead of one built from the fields above
    } cases[] = {
        {"two Call-IDs", "INVITE", "Call-ID: other\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"two Call-IDs, one compact", "OPTIONS", "i: other\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"two CSeqs", "OPTIONS", "CSeq: 1 OPTIONS\r\nCSeq: 2 OPTIONS\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"two Froms", "REGISTER", "From: <sip:x@127.0.0.1>;tag=x\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"two Tos", "INVITE", "To: <sip:y@127.0.0.1>\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"CSeq above 2^31 - 1", "INVITE", "CSeq: 2147483648 INVITE\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"CSeq of 2^32 + 1", "OPTIONS", "CSeq: 4294967297 OPTIONS\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"CSeq of another method", "OPTIONS", "CSeq: 1 INVITE\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"CSeq method in another case", "INVITE", "CSeq: 1 invite\r\n", "", ";branch=z9hG4bK-", 400, nullptr},
        {"two different Content-Lengths", "INVITE", "Content-Length: 0\r\nl: 4\r\n", "", ";branch=z9hG4bK-", 400,
         nullptr},
        {"Require of an unknown option", "OPTIONS", "Require: foo-bar\r\n", "", ";branch=z9hG4bK-", 420,
         "Unsupported: foo-bar"},
        {"Require on an INVITE", "INVITE", "Require: 100rel, timer\r\n", "", ";branch=z9hG4bK-", 420,
         "Unsupported: 100rel, timer"},
        {"tel Request-URI", "OPTIONS", "", "tel:+15551234", ";branch=z9hG4bK-", 416, nullptr},
        {"http Request-URI", "INVITE", "", "http://127.0.0.1/", ";branch=z9hG4bK-", 416, nullptr},
        {"RFC 2543 OPTIONS without branch", "OPTIONS", "", "", "", 200, nullptr},
        {"RFC 2543 OPTIONS with an old branch", "OPTIONS", "", "", ";branch=1.", 200, nullptr},
        {"RFC 2543 INVITE without branch", "INVITE", "", "", "", -1, nullptr},
        {"well-formed OPTIONS", "OPTIONS", "", "", ";branch=z9hG4bK-", 200, nullptr},
        {"two equal Content-Lengths", "OPTIONS", "Content-Length: 0\r\nContent-Length: 0\r\n", "",
         ";branch=z9hG4bK-", 200, nullptr},
        {"RFC 4475 wsinv", "INVITE", "", "", "", -1, nullptr, kWsinv},
        {"RFC 4475 badinv01", "INVITE", "", "", "", 400, nullptr, kBadinv01},
        {"RFC 4475 ncl", "INVITE", "", "", "", 400, nullptr, kNcl},
        {"RFC 4475 quotbal", "INVITE", "", "", "", 400, nullptr, kQuotbal},
        {"RFC 4475 insuf", "INVITE", "", "", "", 400, nullptr, kInsuf},
    };
    std::string invite = finish(request("INVITE", ""), "INVITE", "");
    ASSERT_TRUE(m_peer.send(m_gwPort, invite));
    int inviteCode = Peer::code(m_peer.finalAnswer(3000));
    ASSERT_GE(inviteCode, 400) << "a well-formed INVITE is answered";
    for (bool tcp : {false, true}) {
        for (Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tcp ? " over TCP" : " over UDP"));
            int expected = c.code == -1 ? inviteCode : c.code;
            // Over TCP a connection of its own: a broken message may leave
            // the rest of its stream unreadable.
            std::unique_ptr<TcpPeer> stream;
            if (tcp) {
                stream = std::make_unique<TcpPeer>(m_gwPort);
                ASSERT_TRUE(stream->ok);
                m_viaTcpPort = stream->port;
            }
            std::string text =
                c.whole != nullptr ? fill(c.whole) : finish(request(c.method, c.extra, c.uri, c.branch), c.method, c.extra);
            m_viaTcpPort = 0;
            ASSERT_TRUE(tcp ? stream->send(text) : m_peer.send(m_gwPort, text));
            std::string answer = tcp ? stream->finalAnswer(3000) : m_peer.finalAnswer(3000);
            EXPECT_EQ(Peer::code(answer), expected) << answer;
            if (c.header != nullptr) {
                std::string name = std::string(c.header).substr(0, std::string(c.header).find(':'));
                EXPECT_EQ(headerLine(answer, name), c.header) << answer;
            }
            stream.reset();
            EXPECT_TRUE(kvrtest::waitUntil("no transaction or leg left", [&] {
                siptk::Resources r = resources();
                return r.transactions.created == 0 && r.callLegs.created == 0;
            }, std::chrono::seconds(5)));
        }
    }
}

TEST_F(SipMessageCheckTest, LargeRegistersAreAnsweredAndExpiresNeverWraps)
{
    // 200 Contacts with credentials: well past the 8,192 bytes libre reads.
    std::string answer = registerAlice(m_peer, "pw-7731", "60", 200);
    EXPECT_EQ(Peer::code(answer), 200) << answer;
    EXPECT_EQ(headerLine(answer, "Expires"), "Expires: 60");
    // A datagram of the largest size UDP carries.
    EXPECT_EQ(Peer::code(registerAlice(m_peer, "pw-7731", "60", 1, siptk::kMaxDatagram)), 200);
    // Values past 32 bits are the cap, never 0 and never wrapped.
    for (const char* expires : {"4294967296", "4294967297", "99999999999999999999"}) {
        SCOPED_TRACE(expires);
        answer = registerAlice(m_peer, "pw-7731", expires);
        EXPECT_EQ(Peer::code(answer), 200) << answer;
        EXPECT_EQ(headerLine(answer, "Expires"), "Expires: 3600");
        SIPProfilesPtr bound;
        ASSERT_TRUE(m_manager->runOnStackThread([&] { bound = m_manager->registrar->getClientBinding(ZQString("dyn")); }));
        EXPECT_TRUE(bound) << "the binding is kept";
    }
    EXPECT_EQ(m_log.count("dropped"), 0);
}

TEST_F(SipMessageCheckTest, GuessesAreRefusedWithoutChecksAfterTheFifthFailure)
{
    // Loopback answers on all of 127.0.0.0/8: each peer its own address.
    Peer guesser("127.0.0.3");
    int checksBefore = m_log.count("did not match");
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        std::string answer = registerAlice(guesser, "wrong");
        EXPECT_EQ(Peer::code(answer), 403) << answer;
    }
    EXPECT_EQ(m_log.count("did not match") - checksBefore, 5);
    EXPECT_EQ(m_log.count("5 failed digest checks from 127.0.0.3"), 1);
    // Blocked: even the right password is refused, and nothing is checked.
    EXPECT_EQ(Peer::code(registerAlice(guesser, "wrong")), 403);
    EXPECT_EQ(Peer::code(registerAlice(guesser, "pw-7731")), 403);
    EXPECT_EQ(m_log.count("did not match") - checksBefore, 5);
    EXPECT_EQ(m_log.count("Digest response of user name alice matched"), 0);
    EXPECT_EQ(m_log.count("5 failed digest checks from 127.0.0.3"), 1) << "one warning per block";
    // Another address still registers.
    Peer other("127.0.0.2");
    EXPECT_EQ(Peer::code(registerAlice(other, "pw-7731")), 200);

    // Twenty failures for one user name from four addresses block the user.
    for (int a = 4; a < 8; ++a) {
        Peer p(("127.0.0." + std::to_string(a)).c_str());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Peer::code(registerAlice(p, "wrong")), 403);
    }
    // The five of 127.0.0.3 count for the user as well: twenty were reached.
    EXPECT_EQ(m_log.count("20 failed digest checks for user name alice"), 1);
    Peer late("127.0.0.9");
    EXPECT_EQ(Peer::code(registerAlice(late, "pw-7731")), 403) << "the user name is blocked";
    for (const std::string& line : m_log.lines())
        EXPECT_EQ(line.find("pw-7731"), std::string::npos) << line;
    ASSERT_TRUE(m_manager->runOnStackThread([&] { m_manager->registrar->guesses().clear(); }));
}

namespace {

// Call-leg events that end every incoming INVITE with disconnect.
class Disconnecting : public stacktest::QuietCalls {
public:
    void callLegStateChanged(siptk::CallLeg& leg, void*, int state, int) override
    {
        if (state == siptk::CALL_LEG_STATE_OFFERING)
            result = leg.disconnect(486);
    }
    int result = -1;
};

} // namespace

TEST_F(SipMessageCheckTest, DisconnectOfAnInviteNotKeptSendsTheFinalAnswer)
{
    Disconnecting events;
    ASSERT_TRUE(m_manager->runOnStackThread([&] { m_manager->stack()->setCallLegEvents(&events); }));
    ASSERT_TRUE(m_peer.send(m_gwPort, finish(request("INVITE", ""), "INVITE", "")));
    std::string answer = m_peer.finalAnswer(3000);
    ASSERT_TRUE(m_manager->runOnStackThread([&] { setCallLegEvHandlers(m_manager->stack()); }));
    EXPECT_EQ(Peer::code(answer), 486) << answer;
    EXPECT_EQ(events.result, siptk::SIPTK_OK);
    EXPECT_TRUE(kvrtest::waitUntil("no leg left", [&] { return resources().callLegs.created == 0; },
                                   std::chrono::seconds(5)));
}

TEST_F(SipMessageCheckTest, GuessesAtACallersPasswordAreRefusedWithoutChecksAfterTheFifthFailure)
{
    // An INVITE from alice (a dynamic profile with a password) is challenged;
    // each attempt on a socket of its own on 127.0.0.5, unacknowledged.
    auto call = [&](const char* password) {
        Peer first("127.0.0.5");
        m_from = &first;
        std::string head = request("INVITE", "");
        head.replace(head.find("From: <sip:t@"), 13, "From: <sip:alice@");
        first.send(m_gwPort, finish(head, "INVITE", ""));
        std::string challenge = first.finalAnswer(3000);
        m_from = &m_peer;
        std::string nonce = quotedParam(headerLine(challenge, "Proxy-Authenticate"), "nonce");
        if (Peer::code(challenge) != 407 || nonce.empty())
            return Peer::code(challenge);
        Peer second("127.0.0.5");
        m_from = &second;
        std::string uri = "sip:gw@127.0.0.1:" + std::to_string(m_gwPort);
        char ha1[33], response[33];
        computeDigestHA1("md5", "alice", "KVR", password, nonce.c_str(), nullptr, ha1);
        computeDigestResponse(ha1, nonce.c_str(), "00000001", "c0ffee", "auth", "INVITE", uri.c_str(), nullptr,
                              response);
        std::string credentials = "Proxy-Authorization: Digest username=\"alice\", realm=\"KVR\", nonce=\"" + nonce +
                                  "\", uri=\"" + uri + "\", response=\"" + response +
                                  "\", algorithm=MD5, qop=auth, nc=00000001, cnonce=\"c0ffee\"\r\n";
        head = request("INVITE", credentials);
        head.replace(head.find("From: <sip:t@"), 13, "From: <sip:alice@");
        second.send(m_gwPort, finish(head, "INVITE", credentials));
        std::string answer = second.finalAnswer(3000);
        m_from = &m_peer;
        return Peer::code(answer);
    };
    int checksBefore = m_log.count("did not match");
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(call("wrong"), 403) << i;
    EXPECT_EQ(m_log.count("did not match") - checksBefore, 5);
    EXPECT_EQ(m_log.count("5 failed digest checks from 127.0.0.5"), 1);
    EXPECT_EQ(call("pw-7731"), 403) << "blocked: refused without a check";
    EXPECT_EQ(m_log.count("did not match") - checksBefore, 5);
    EXPECT_EQ(m_log.count("Digest response of user name alice matched"), 0);
    ASSERT_TRUE(m_manager->runOnStackThread([&] { m_manager->registrar->guesses().clear(); }));
}
