// The SIP call pieces that need no network: the checks of outside text that
// goes into an INVITE, the extra headers, hang-up causes and the codec
// choice of an answer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "protocols/sip/SIPCallLeg.h"
#include "protocols/sip/SipCallEvents.h"
#include "protocols/sip/callLegSession.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

// The bytes are copied into the returned string before the temporary from toMultiByte() goes away,
// so the result can be kept and compared freely.
std::string s(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

std::string offer(const std::string& media)
{
    return "v=0\r\no=alice 1 1 IN IP4 10.0.0.9\r\ns=call\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n" + media;
}

// Only the status code varies. The blank line after Content-Length: 0 ends the message, and the
// caller owns what decode returns: response(486).get() is valid only until the end of that
// statement.
std::unique_ptr<siptk::Message> response(int code)
{
    std::string text = "SIP/2.0 " + std::to_string(code) +
                       " X\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\nFrom: <sip:a@b>;tag=1\r\n"
                       "To: <sip:c@d>;tag=2\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    return siptk::Message::decode(text.data(), text.size());
}

// A request in the same dialog as response(), with the same Call-ID and tags. Its first line
// carries a method where a response has its status code.
std::unique_ptr<siptk::Message> bye()
{
    std::string text = "BYE sip:c@d SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
                       "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>;tag=2\r\nCall-ID: x\r\nCSeq: 2 BYE\r\n"
                       "Content-Length: 0\r\n\r\n";
    return siptk::Message::decode(text.data(), text.size());
}

} // namespace

TEST(SipCallTextTest, UsersHostsAndHeaders)
{
    // Pairs that differ by little mark the rule: the complete escape in "a%20b" passes, the cut
    // one in "a%2" does not. A CR LF would start a new header line, and @, <, >, quote or colon
    // would break out of the user part of the URI.
    struct UserCase {
        const char* user;
        bool valid;
    } users[] = {{"1000", true},         {"alice.b-c_d", true}, {"a%20b", true},   {"+4930;x=1", true},
                 {"", false},            {"a b", false},        {"a%2", false},    {"a\r\nX: y", false},
                 {"a@b", false},         {"<a>", false},        {"a\"b", false},   {"a:b", false}};
    for (const UserCase& c : users)
        EXPECT_EQ(c.valid, isValidSipUser(ZQString(c.user))) << c.user;
    // 129 characters are too many; no row pins the longest length that is still accepted.
    EXPECT_FALSE(isValidSipUser(ZQString(std::string(129, 'a').c_str())));

    // A port is optional but must lie in 1 to 65535 when the colon is there: 0, 65536 and an empty
    // port all fail. Text that would add a URI parameter or close the bracket is refused, and so
    // is an IPv6 literal.
    struct HostCase {
        const char* host;
        bool valid;
    } hosts[] = {{"10.0.0.5", true},     {"10.0.0.5:5070", true}, {"sip.example.com", true}, {"a-b.c", true},
                 {"10.0.0.5:0", false},  {"10.0.0.5:65536", false}, {"10.0.0.5:", false},   {"-a.b", false},
                 {"a..b", false},        {"a b", false},          {"a;transport=tcp", false}, {"a>b", false},
                 {"host\r\nVia: x", false}, {"", false},           {"[::1]", false}};
    for (const HostCase& c : hosts)
        EXPECT_EQ(c.valid, isValidSipHost(ZQString(c.host))) << c.host;

    // The rows from "Via" to "Proxy-Authorization" are refused for their name, and "call-id" shows
    // that letter case does not matter. "X-Inject" has an acceptable name and fails for the line
    // break in its value.
    struct HeaderCase {
        const char* name;
        const char* value;
        bool allowed;
    } headers[] = {{"X-Account", "42", true},         {"P-Asserted-Identity", "<sip:a@b>", true},
                   {"Via", "x", false},               {"call-id", "x", false},
                   {"Contact", "<sip:x@y>", false},   {"Content-Type", "text/plain", false},
                   {"Route", "<sip:x>", false},       {"Proxy-Authorization", "Digest", false},
                   {"X Bad", "1", false},             {"", "1", false},
                   {"X-Inject", "1\r\nVia: x", false}};
    for (const HeaderCase& c : headers)
        EXPECT_EQ(c.allowed, isAllowedExtraHeader(c.name, c.value)) << c.name;
    // Kept out of the table because a const char* would end at the null and pass on just "a"; the
    // explicit length 3 keeps the null and the "b".
    EXPECT_FALSE(isAllowedExtraHeader("X-Null", std::string("a\0b", 3)));
}

TEST(SipCallTextTest, ExtraHeadersOfProfileAndVariable)
{
    std::vector<std::string> out;
    // Of the five profile entries only the first survives, trimmed to "X-One: 1"; the others lack
    // a colon, a name or a value, or name a reserved header. The true adds the Privacy line, which
    // comes first, and the variable's header follows the profile's.
    buildExtraHeaders({ZQString("  X-One :  1 "), ZQString("no colon"), ZQString(" : empty name"),
                       ZQString("X-Empty: "), ZQString("Via: 1.2.3.4")},
                      ZQString("X-Var: v"), true, out);
    std::vector<std::string> expected = {"Privacy: id;user", "X-One: 1", "X-Var: v"};
    EXPECT_EQ(expected, out);
    out.clear();
    buildExtraHeaders({}, ZQString("novalue"), false, out);
    EXPECT_TRUE(out.empty());
}

TEST(SipCallTextTest, HangUpCauses)
{
    // The status of a final response becomes the cause unchanged, whatever reason comes with it.
    EXPECT_EQ(486, disconnectCause(response(486).get(), siptk::CALL_LEG_REASON_REMOTE_REJECTED));
    EXPECT_EQ(603, disconnectCause(response(603).get(), siptk::CALL_LEG_REASON_REMOTE_REJECTED));
    EXPECT_EQ(200, disconnectCause(response(200).get(), siptk::CALL_LEG_REASON_LOCAL_DISCONNECTED));
    // Causes expected when no status is at hand. The last two rows, a remote cancel and a network
    // error, both end as 500.
    struct Case {
        int reason;
        int cause;
    } cases[] = {{siptk::CALL_LEG_REASON_REMOTE_DISCONNECTED, 200},
                 {siptk::CALL_LEG_REASON_REMOTE_DISCONNECT_REQUESTED, 200},
                 {siptk::CALL_LEG_REASON_LOCAL_TIME_OUT, 408},
                 {siptk::CALL_LEG_REASON_503_RECEIVED, 503},
                 {siptk::CALL_LEG_REASON_GIVE_UP_DNS, 503},
                 {siptk::CALL_LEG_REASON_OUT_OF_RESOURCES, 503},
                 {siptk::CALL_LEG_REASON_FORKED_CALL_NO_FINAL_RESPONSE, 504},
                 {siptk::CALL_LEG_REASON_REMOTE_CANCELED, 500},
                 {siptk::CALL_LEG_REASON_NETWORK_ERROR, 500}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.cause, disconnectCause(nullptr, c.reason)) << c.reason;
        // A request (the BYE) has no status: the reason decides.
        EXPECT_EQ(c.cause, disconnectCause(bye().get(), c.reason)) << c.reason;
    }
}

namespace {

// Binding to port 0 lets the system pick a port, which getsockname then reads back. The socket is
// closed so that the session can bind that number itself; 0 means that no port was found.
int freeUdpPort()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Members are destroyed in reverse order, so session goes before manager, whose address the
// SDPSession given to that session was created with.
struct Negotiation {
    SdpManager manager{4};
    callLegSessionPtr session{new callLegSession(1)};
};

} // namespace

TEST(SipCallNegotiationTest, FirstSupportedFormatOfTheOfferIsChosen)
{
    // The order of the offer beats that of the profile: with G711u, G711a configured, "8 0" yields
    // G711a, as 8 is A-law and 0 is mu-law. The clock rate counts too: speex/16000 is passed over
    // and payload 0 taken. An empty codec means no common format, and dtmf -1 means no
    // telephone-event in the offer.
    struct Case {
        std::vector<const char*> profile;
        const char* media;
        const char* codec;
        int dtmf;
    } cases[] = {
        {{"G711u", "G711a"}, "m=audio 4000 RTP/AVP 8 0\r\n", "G711a", -1},
        {{"G711u", "G711a"}, "m=audio 4000 RTP/AVP 0 8\r\n", "G711u", -1},
        {{"G711u"}, "m=audio 4000 RTP/AVP 8 0\r\n", "G711u", -1},
        {{"G711u", "speex"}, "m=audio 4000 RTP/AVP 97 0 101\r\na=rtpmap:97 speex/8000\r\n"
                             "a=rtpmap:101 telephone-event/8000\r\n", "speex", 101},
        {{"G711u", "speex"}, "m=audio 4000 RTP/AVP 97 0\r\na=rtpmap:97 speex/16000\r\n", "G711u", -1},
        {{"speex"}, "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 speex/16000\r\n", "", -1},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so no codec, stream or port carries over from the row before.
        Negotiation m;
        SIPProfilesPtr prof(new SIPProfiles());
        for (const char* name : c.profile)
            prof->codecs.push_back(ZQString(name));
        prof->profileID = ZQString("p");
        // Media opens on loopback only: the offer points there too.
        prof->localAddress = ZQString("127.0.0.1");
        m.session->setProfile(prof);
        m.session->audioPort = freeUdpPort();
        SDPSessionPtr sdpSession(new SDPSession(&m.manager));
        // The setup steps use ASSERT because each one builds on the one before; the checks of the
        // outcome use EXPECT, so one row can report several mismatches.
        ASSERT_EQ(0, sdpSession->create(nullptr, ZQString("10.0.0.1"), false));
        ASSERT_EQ(0, m.session->setSdpSession(sdpSession));
        std::string loopbackOffer = offer(c.media);
        for (size_t at; (at = loopbackOffer.find("10.0.0.9")) != std::string::npos;)
            loopbackOffer.replace(at, 8, "127.0.0.1");
        ASSERT_EQ(0, sdpSession->takeReceivedBody(loopbackOffer)) << c.media;
        // Returns 0 even for the last row, which has no common codec, so success here does not
        // prove a choice; the codec names below do.
        EXPECT_EQ(0, m.session->OpenUpdateStreams(0)) << c.media;
        EXPECT_EQ(c.codec, s(m.session->readCodecName)) << c.media;
        EXPECT_EQ(c.codec, s(m.session->writeCodecName)) << c.media;
        EXPECT_EQ(c.dtmf >= 0, m.session->dtmfNegotiated) << c.media;
        if (c.dtmf >= 0) {
            EXPECT_EQ(c.dtmf, m.session->dtmfPayloadType);
        }
        // Skipped for the row without a codec, which has no name to look up.
        if (*c.codec != '\0') {
            EXPECT_GE(m.session->negotiatedPayload(ZQString(c.codec)), 0);
        }
    }
}

namespace {

// What the leg's execute loop tests before it clears a cause for a new
// match: a state below HANGUP with a cause set. Taken under the state lock
// as that loop takes it, over and over, until the leg is in HANGUP.
// True when such a moment was seen.
bool sawCauseBeforeHangup(KVRCallLeg& leg, std::atomic<bool>& watching)
{
    bool seen = false;
    // The only way out is a leg in HANGUP, so a caller that joins this thread must be sure to
    // bring the leg there.
    for (;;) {
        leg.lockStateMutex();
        KVRCallLegState state = leg.getState();
        KVRCause cause = leg.getCause();
        leg.unlockStateMutex();
        // Set after a complete look at the leg, so whoever sees it true knows that watching has
        // really begun.
        watching.store(true, std::memory_order_release);
        // Tested before the cause: a cause first seen together with HANGUP is the wanted outcome
        // and must not count as early.
        if (state >= CS_HANGUP)
            return seen;
        if (cause != KVR_CAUSE_NONE)
            seen = true;
    }
}

} // namespace

// A hang-up from the SIP side (the far end's, or a failed answer) gives the
// leg its cause and HANGUP in one step: a new match of the workflow in
// between would clear the cause, and the leg would end with 200.
TEST(SipCallLegHangupTest, CauseAndHangupComeTogether)
{
    struct Case {
        const char* name;
        // The lambdas capture nothing, so they convert to a plain function pointer and get all
        // they work on as arguments.
        void (*end)(ProtoSIPLeg& leg, const callLegSessionPtr& session);
        KVRCause cause;
    } cases[] = {
        {"far end", [](ProtoSIPLeg&, const callLegSessionPtr& s) { s->hangup(static_cast<KVRCause>(603)); },
         static_cast<KVRCause>(603)},
        {"answer refused", [](ProtoSIPLeg& l, const callLegSessionPtr&) { l.indicate(KVR_IND_ANSWER); },
         static_cast<KVRCause>(500)},
        {"remote answer refused", [](ProtoSIPLeg& l, const callLegSessionPtr&) { l.indicate(KVR_IND_REMOTE_ANSWER); },
         static_cast<KVRCause>(500)},
    };
    // The watcher may miss a short gap between cause and HANGUP on one leg, so the race is run
    // many times and a single sighting fails the case.
    const int kLegs = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int early = 0;
        for (int i = 0; i < kLegs; ++i) {
            ProtoSIPLeg leg;
            leg.setFlag(INBOUND);
            // No call manager: the session cannot answer.
            callLegSessionPtr session(new callLegSession(1));
            session->leg = &leg;
            leg.setCallSession(session);
            // The leg has to be in a state below HANGUP before the watcher starts, or the watcher
            // would return at its first look.
            leg.setState(CS_EXEC);
            leg.lockStateMutex();
            leg.processState();
            leg.unlockStateMutex();
            std::atomic<bool> watching{false};
            // A plain bool is enough: the watcher thread writes it, and it is read only after
            // join().
            bool seen = false;
            std::thread watcher([&] { seen = sawCauseBeforeHangup(leg, watching); });
            while (!watching.load(std::memory_order_acquire))
                std::this_thread::yield();
            // Runs only once the watcher has looked at the leg, so the whole change from no cause
            // to HANGUP falls within its watch.
            c.end(leg, session);
            watcher.join();
            if (seen)
                ++early;
            EXPECT_EQ(leg.getCause(), c.cause);
            // The leg is a local that dies at the end of this pass, so the session must not keep
            // its address.
            session->leg = nullptr;
        }
        EXPECT_EQ(early, 0) << "of " << kLegs << " legs";
    }
}
