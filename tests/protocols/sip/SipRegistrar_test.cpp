// The registrar on an offline stack: challenges, digest checks with the
// gateway's nonces, bindings with their expiry, and what the pings and the
// status document see of them.
#include <gtest/gtest.h>

#include "protocols/sip/SipConfigTestSupport.h"
#include "protocols/sip/SipDigest.h"
#include "protocols/sip/SipRegistrar.h"
#include "protocols/sip/SipTransactionManager.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "tests/core/LogCapture.h"

namespace {

// Password of alice's profile, and also the text TearDown() looks for in the captured log. It has
// to stay a string that no ordinary log line contains.
const char* kPassword = "S3ntinel-pw-7731";

// The last reply the stack's header sink reported. A code of 0 means no reply has come since
// send() reset it.
struct Reply {
    int code = 0;
    std::vector<std::string> headers;
    // Gives the text after the colon unchanged, so the blank behind it stays and tests compare
    // with " 60", not "60". The name is matched with its case, the first match wins, and a missing
    // header gives an empty string.
    std::string header(const std::string& name) const
    {
        for (const std::string& h : headers) {
            // The colon is part of the comparison, so a longer header name that starts with the
            // same letters does not match.
            if (h.compare(0, name.size() + 1, name + ":") == 0)
                return h.substr(name.size() + 1);
        }
        return std::string();
    }
};

// Reads a quoted parameter, as in nonce="...". Unquoted ones such as algorithm=MD5 or stale=true
// give an empty string here, which is why the tests look for those with find().
std::string param(const std::string& header, const std::string& name)
{
    size_t at = header.find(name + "=\"");
    if (at == std::string::npos)
        return std::string();
    // Skips the name, the equals sign and the opening quote: 5 + 2 = 7 characters for nonce.
    at += name.size() + 2;
    return header.substr(at, header.find('"', at) - at);
}

// Runs the registrar without a network or waiting: requests go in as text through send(), the
// reply comes back through the sink, and time is m_now, which a test moves forward itself.
class SipRegistrarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Three kinds of profile: dyn has a password and no fixed host, so alice can register;
        // open has an empty password; fixed has its own remote host. RefusedRegistrations relies
        // on the last two being turned away.
        m_conf.writeSip("<CodecList><codecID>G711u</codecID></CodecList><Profiles>"
                        "<Profile><profileID>dyn</profileID><userName>alice</userName><password>" +
                        std::string(kPassword) +
                        "</password></Profile>"
                        "<Profile><profileID>open</profileID><userName>bob</userName><password></password></Profile>"
                        "<Profile><profileID>fixed</profileID><userName>carol</userName><password>p</password>"
                        "<remoteSipHost>10.0.0.5:5060</remoteSipHost></Profile>"
                        "</Profiles>");
        ASSERT_TRUE(SipConfigDir::reader()->read(false));
        siptk::StackConfig config;
        config.maxTransactions = 16;
        config.maxCallLegs = 1;
        config.maxConnections = 4;
        m_stack.constructOffline(config, nullptr);
        // send() reads m_reply straight after feed(), so the reply has to reach this sink before
        // feed() returns.
        m_stack.setOfflineHeaderSink([this](int code, const std::vector<std::string>& headers) {
            m_reply.code = code;
            m_reply.headers = headers;
        });
        m_manager = new SipTransactionManager(&m_stack);
        m_manager->installTransactionHandlers();
        m_registrar = new SipRegistrar(&m_stack);
        // The lambda reads m_now at each call, so adding to m_now is enough to let nonces and
        // bindings age.
        m_registrar->setClock([this] { return m_now; });
        sipManager::getInstance()->registrar = m_registrar;
    }
    void TearDown() override
    {
        // The manager singleton outlives the fixture, so it must let go of the registrar before
        // the delete, or it would keep a dangling pointer into the next test.
        sipManager::getInstance()->registrar = nullptr;
        delete m_registrar;
        delete m_manager;
        // Runs after each test of this fixture, so whatever path a test takes, the password must
        // not have reached the log.
        for (const std::string& line : m_log.lines())
            EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }

    std::string request(const std::string& user, const std::string& extra, int expires = 60,
                        std::string contact = "")
    {
        if (contact.empty())
            contact = "<sip:" + user + "@127.0.0.1:5099>";
        else if (contact == "none")
            contact.clear();
        // The counter goes into both the branch and the CSeq, so each built request is a new
        // transaction. To repeat a request exactly, a test has to keep the text and send it twice.
        ++m_cseq;
        std::string text = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-" +
                           std::to_string(m_cseq) +
                           "\r\n"
                           "From: <sip:" +
                           user + "@127.0.0.1>;tag=1\r\nTo: <sip:" + user +
                           "@127.0.0.1>\r\nCall-ID: reg-1\r\nCSeq: " + std::to_string(m_cseq) + " REGISTER\r\n";
        if (!contact.empty())
            text += "Contact: " + contact + "\r\n";
        if (expires >= 0)
            text += "Expires: " + std::to_string(expires) + "\r\n";
        return text + extra + "Content-Length: 0\r\n\r\n";
    }
    // Computes the digest as a client would, for the method and URI that request() writes; a
    // change to one needs the same change in the other. Without qop the header carries no nc and
    // no cnonce.
    static std::string authorization(const std::string& nonce, const std::string& nc, const char* password = kPassword,
                                     bool qop = true, const std::string& user = "alice")
    {
        // 32 hex digits of an MD5 value and the terminating null.
        char ha1[33], response[33];
        computeDigestHA1("md5", user.c_str(), "KVR", password, nonce.c_str(), nullptr, ha1);
        computeDigestResponse(ha1, nonce.c_str(), nc.c_str(), "c0ffee", qop ? "auth" : nullptr, "REGISTER",
                              "sip:127.0.0.1", nullptr, response);
        std::string text = "Authorization: Digest username=\"" + user + "\", realm=\"KVR\", nonce=\"" + nonce +
                           "\", uri=\"sip:127.0.0.1\", response=\"" + response + "\", algorithm=MD5";
        if (qop)
            text += ", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\"";
        return text + "\r\n";
    }
    Reply send(const std::string& text)
    {
        // Without this reset a request that gets no answer would seem to have the previous reply.
        m_reply = Reply();
        EXPECT_EQ(m_stack.feed(text.data(), text.size()), siptk::SIPTK_OK);
        return m_reply;
    }
    // Sends a request without credentials and takes the nonce from the 401. The check is an EXPECT
    // because gtest's fatal ASSERT cannot be used in a function that returns a value.
    std::string challengeNonce(const std::string& user = "alice")
    {
        Reply r = send(request(user, ""));
        EXPECT_EQ(r.code, 401);
        return param(r.header("WWW-Authenticate"), "nonce");
    }
    SIPProfilesPtr dyn() { return SipConfigDir::reader()->findProfile(ZQString("dyn")); }

    // Members are destroyed in reverse order and after TearDown(), so the stack still exists while
    // the manager and the registrar are deleted, and the log capture goes last.
    LogCapture m_log;
    SipConfigDir m_conf;
    siptk::Stack m_stack;
    SipTransactionManager* m_manager = nullptr;
    SipRegistrar* m_registrar = nullptr;
    Reply m_reply;
    // Milliseconds, while Expires counts seconds: adding 20000 turns 60 seconds left into 40.
    long long m_now = 1000000;
    int m_cseq = 0;
};

} // namespace

TEST_F(SipRegistrarTest, ChallengeThenRegisterWithDigest)
{
    Reply r = send(request("alice", ""));
    ASSERT_EQ(r.code, 401);
    std::string challenge = r.header("WWW-Authenticate");
    EXPECT_EQ(param(challenge, "realm"), "KVR");
    EXPECT_EQ(param(challenge, "qop"), "auth");
    EXPECT_NE(challenge.find("algorithm=MD5"), std::string::npos);
    EXPECT_EQ(challenge.find("stale"), std::string::npos);
    std::string nonce = param(challenge, "nonce");
    EXPECT_EQ(m_registrar->verifier().check(nonce, m_now), SipNonceVerifier::NONCE_OK);

    // The nonce count is eight hex digits and starts at 1; later requests with the same nonce must
    // raise it.
    r = send(request("alice", authorization(nonce, "00000001")));
    ASSERT_EQ(r.code, 200);
    EXPECT_EQ(r.header("Expires"), " 60");
    EXPECT_EQ(r.header("Contact"), " <sip:127.0.0.1:5099>;expires=60");
    EXPECT_NE(r.header("Date").find(" GMT"), std::string::npos);
    ASSERT_TRUE(m_registrar->getClientBinding(ZQString("dyn")));
    EXPECT_TRUE(dyn()->registered);
    EXPECT_EQ(narrow(dyn()->resolvedAddress), "127.0.0.1:5099");
    EXPECT_EQ(m_log.count("Digest response of user name alice matched"), 1);

    // The status document and the pings see the client.
    std::string xml = narrow(sipManager::getInstance()->getStatusXml()->toString());
    size_t at = xml.find("<ProfileID>dyn</ProfileID>");
    ASSERT_NE(at, std::string::npos);
    // This text is also the end of "UnRegistered</RegistrationStatus>", so it proves little alone.
    // The next check adds that the first UnRegistered after dyn is the one after open, hence not
    // dyn's own.
    EXPECT_NE(xml.find("Registered</RegistrationStatus>", at), std::string::npos);
    EXPECT_EQ(xml.find("UnRegistered", at), xml.find("UnRegistered", xml.find("<ProfileID>open")));
    EXPECT_NE(m_manager->sendOptionsPing(dyn()), -8) << "a ping goes to the bound client";

    // A query gives the time left; the next count refreshes.
    m_now += 20000;
    // Neither Contact nor Expires is sent, so this changes nothing and reports what is left of the
    // 60 seconds.
    r = send(request("alice", authorization(nonce, "00000002"), -1, "none"));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header("Expires"), " 40");
    r = send(request("alice", authorization(nonce, "00000003"), 7200));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header("Expires"), " 3600") << "at most an hour is granted";
}

TEST_F(SipRegistrarTest, RefusedRegistrations)
{
    std::string nonce = challengeNonce();
    // The codes also fix the order of the checks. The star contact, valid only with Expires 0,
    // gives 400 and not 401 though no credentials are sent, and bob and carol get 403 without a
    // challenge. Ending a binding that does not exist is answered 200, also without a challenge.
    struct Case {
        const char* name;
        std::string text;
        int code;
    } cases[] = {
        {"wrong password", request("alice", authorization(nonce, "00000001", "wrong")), 403},
        {"profile without password", request("bob", ""), 403},
        {"fixed remote host", request("carol", ""), 403},
        {"unknown user", request("dave", ""), 404},
        {"star with expires", request("alice", "", 3600, "*"), 400},
        {"To in another domain",
         "REGISTER sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5099;branch=z9hG4bK-d\r\n"
         "From: <sip:alice@10.1.1.1>;tag=1\r\nTo: <sip:alice@10.1.1.1>\r\nCall-ID: d\r\nCSeq: 1 REGISTER\r\n"
         "Contact: <sip:alice@127.0.0.1:5099>\r\nContent-Length: 0\r\n\r\n",
         404},
        {"unregistration without binding", request("alice", "", 0), 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(send(c.text).code, c.code) << c.name;
    // The 200 of the last case must not have created a binding either.
    EXPECT_EQ(m_registrar->bindingCount(), 0u);
    EXPECT_GE(m_log.count("did not match"), 1);
}

TEST_F(SipRegistrarTest, NoncesCannotBeReplayed)
{
    std::string nonce = challengeNonce();
    // Kept in a variable because a second call of request() would give another CSeq and branch.
    std::string accepted = request("alice", authorization(nonce, "00000001"));
    EXPECT_EQ(send(accepted).code, 200);
    EXPECT_EQ(send(accepted).code, 403) << "byte-for-byte replay";

    // Without qop a nonce serves once.
    std::string plain = challengeNonce();
    // Both requests differ in CSeq, but without a nonce count nothing tells a repeated digest from
    // a new one, so the nonce is used up by the first.
    EXPECT_EQ(send(request("alice", authorization(plain, "", kPassword, false))).code, 200);
    EXPECT_EQ(send(request("alice", authorization(plain, "", kPassword, false))).code, 403);

    // A tampered nonce is no nonce of ours: a fresh challenge.
    std::string tampered = challengeNonce();
    // Picks A or B depending on what is there, so the character changes whatever the nonce holds.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
    Reply r = send(request("alice", authorization(tampered, "00000001")));
    EXPECT_EQ(r.code, 401);
    EXPECT_EQ(r.header("WWW-Authenticate").find("stale"), std::string::npos);

    // An old one is stale.
    std::string old = challengeNonce();
    m_now += 300000;
    // The digest itself is correct; only the nonce's age of 300 seconds makes this a 401. The
    // stale flag tells the client that it may try again with the same password.
    r = send(request("alice", authorization(old, "00000001")));
    EXPECT_EQ(r.code, 401);
    EXPECT_NE(r.header("WWW-Authenticate").find("stale=true"), std::string::npos);
}

TEST_F(SipRegistrarTest, BindingsEndAtTheirExpiry)
{
    std::string nonce = challengeNonce();
    ASSERT_EQ(send(request("alice", authorization(nonce, "00000001"), 5)).code, 200);
    // The binding lasts 5000 ms: at 4000 the sweep must keep it, at 5500 it must remove it.
    m_now += 4000;
    m_registrar->sweep();
    EXPECT_TRUE(m_registrar->getClientBinding(ZQString("dyn")));
    m_now += 1500;
    m_registrar->sweep();
    EXPECT_FALSE(m_registrar->getClientBinding(ZQString("dyn")));
    EXPECT_FALSE(dyn()->registered);
    // Losing the binding also resets the profile: the address goes back to "*", and the ping then
    // returns -8.
    EXPECT_EQ(narrow(dyn()->resolvedAddress), "*");
    EXPECT_EQ(m_manager->sendOptionsPing(dyn()), -8) << "no pings to a vanished client";
}

TEST_F(SipRegistrarTest, UnregistrationOnlyFromTheBoundAddress)
{
    std::string nonce = challengeNonce();
    ASSERT_EQ(send(request("alice", authorization(nonce, "00000001"))).code, 200);
    // A contact without a port is bound at 5060; from elsewhere nothing ends.
    Reply r = send(request("alice", authorization(nonce, "00000002"), 0, "<sip:alice@127.0.0.2:5099>"));
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.header("Expires"), " 0");
    EXPECT_TRUE(m_registrar->getClientBinding(ZQString("dyn")));
    EXPECT_EQ(send(request("alice", authorization(nonce, "00000003"), 0)).code, 200);
    EXPECT_FALSE(m_registrar->getClientBinding(ZQString("dyn")));
    EXPECT_EQ(narrow(dyn()->resolvedAddress), "*");
    EXPECT_EQ(m_manager->sendOptionsPing(dyn()), -8);

    // The nonce outlives the binding: its count simply goes on with 4.
    ASSERT_EQ(send(request("alice", authorization(nonce, "00000004"), 60, "<sip:alice@127.0.0.1>")).code, 200);
    EXPECT_EQ(narrow(dyn()->port), "5060");
}

TEST(SipRegistrarHelpersTest, HostNamesAndDates)
{
    for (const char* good : {"a", "example.org", "a-b.c1", "x1.y2.z3"})
        EXPECT_TRUE(isValidHostName(good)) << good;
    for (const char* bad : {"", "-a", "a-", "a..b", ".a", "a b", "a_b", "a;b", "a\r\nb"})
        EXPECT_FALSE(isValidHostName(bad)) << bad;
    // A label may have 63 characters, not 64.
    EXPECT_TRUE(isValidHostName(std::string(63, 'a') + ".b"));
    EXPECT_FALSE(isValidHostName(std::string(64, 'a')));
    std::string longName;
    // Each turn adds nine characters. The cut at 254 leaves 28 whole labels (252 characters) and
    // "ab", all valid, so only the total length can be the reason for the refusal.
    while (longName.size() < 254)
        longName += "abcdefgh.";
    EXPECT_FALSE(isValidHostName(longName.substr(0, 254)));
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHttpDate(1709210096), "Thu, 29 Feb 2024 12:34:56 GMT");
}

TEST(SipGuessLimiterTest, BlocksPerAddressAndPerUserForTheBlockTime)
{
    LogCapture log;
    SipGuessLimiter limiter;
    // A counting window of 1000 ms and a block of 500 ms.
    limiter.setTimes(1000, 500);
    long long t = 10000;
    // Four failures, then the window runs out: counting starts again.
    for (int i = 0; i < 4; ++i)
        limiter.failed("10.0.0.1", "alice", t);
    EXPECT_FALSE(limiter.blocked("10.0.0.1", "alice", t));
    // Exactly one window length later the old count no longer matters; otherwise the next four
    // failures would make eight and block the address.
    t += 1000;
    for (int i = 0; i < 4; ++i)
        limiter.failed("10.0.0.1", "alice", t);
    EXPECT_FALSE(limiter.blocked("10.0.0.1", "", t));
    limiter.failed("10.0.0.1", "alice", t);
    EXPECT_TRUE(limiter.blocked("10.0.0.1", "", t));
    // The block holds for the address whatever the user name, up to its last millisecond.
    EXPECT_TRUE(limiter.blocked("10.0.0.1", "bob", t + 499));
    EXPECT_FALSE(limiter.blocked("10.0.0.2", "alice", t + 499)) << "9 failures for alice in two windows";
    EXPECT_FALSE(limiter.blocked("10.0.0.1", "", t + 500)) << "the block time is over";
    EXPECT_EQ(log.count("5 failed digest checks from 10.0.0.1"), 1);

    // Twenty for one user from many addresses, none of them five times.
    t += 2000;
    // Each address fails once, so only carol's own count can reach a limit.
    for (int i = 0; i < 20; ++i)
        limiter.failed("10.1.0." + std::to_string(i), "carol", t);
    // This address has never failed; it is refused for carol's sake alone, and dave gets through
    // from it.
    EXPECT_TRUE(limiter.blocked("10.9.9.9", "carol", t + 1));
    EXPECT_FALSE(limiter.blocked("10.9.9.9", "dave", t + 1));
    EXPECT_FALSE(limiter.blocked("10.1.0.3", "", t + 1));
    EXPECT_EQ(log.count("20 failed digest checks for user name carol"), 1);
    EXPECT_EQ(SipGuessLimiter::sourceHost("127.0.0.2:5060"), "127.0.0.2");
    EXPECT_EQ(SipGuessLimiter::sourceHost("[::1]:5060"), "::1");
}

TEST(SipGuessLimiterTest, FillingTheTableResetsNoCountAndFullTablesRefuseNewSources)
{
    LogCapture log;
    SipGuessLimiter limiter;
    // The block outlasts the window here, so the test can look at a moment when the counts have
    // ended and the block has not.
    limiter.setTimes(1000, 5000);
    long long t = 10000;
    // The guesser: four failures, one short of its block.
    for (int i = 0; i < 4; ++i)
        limiter.failed("10.0.0.1", "", t);
    // Then it fills the table with other sources of its own, in the same
    // window.
    for (size_t i = 1; i < SipGuessLimiter::kMaxEntries; ++i)
        limiter.failed("10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256), "", t + 1);
    // A new source has no room while every entry lives: refused unchecked.
    EXPECT_TRUE(limiter.blocked("10.9.9.9", "", t + 10));
    limiter.failed("10.9.9.9", "", t + 10);
    // The guesser's count survived: its fifth failure blocks it.
    EXPECT_FALSE(limiter.blocked("10.0.0.1", "", t + 20));
    limiter.failed("10.0.0.1", "", t + 20);
    EXPECT_TRUE(limiter.blocked("10.0.0.1", "", t + 21));
    EXPECT_EQ(log.count("5 failed digest checks from 10.0.0.1"), 1);
    // Once the windows end their entries make room; the block stays.
    EXPECT_FALSE(limiter.blocked("10.9.9.9", "", t + 1001));
    // The window that began at t is over, but the block set at t + 20 runs until t + 5020.
    EXPECT_TRUE(limiter.blocked("10.0.0.1", "", t + 1001));
    EXPECT_FALSE(limiter.blocked("10.0.0.1", "", t + 5020)) << "the block time is over";
}
