// Digest values, the parser of Authorization headers, the realms the
// gateway answers and the gateway's nonces.
#include <gtest/gtest.h>

#include "protocols/sip/SipDigest.h"
#include "protocols/sip/sipProfile.h"

TEST(SipDigestTest, Rfc2617Vectors)
{
    char ha1[33], response[33];
    computeDigestHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life", "ignored", "ignored", ha1);
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    struct Case {
        const char* nc;
        const char* cnonce;
        const char* qop;
        const char* expected;
    } cases[] = {
        {"00000001", "0a4f113b", "auth", "6629fae49393a05397450978507c4ef1"},
        // Without qop nonce count and client nonce are not part of it.
        {"00000001", "0a4f113b", nullptr, "670fd8c2df070c60b045671b8b24ff02"},
        {nullptr, nullptr, "", "670fd8c2df070c60b045671b8b24ff02"},
    };
    for (const Case& c : cases) {
        computeDigestResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", c.nc, c.cnonce, c.qop, "GET",
                              "/dir/index.html", nullptr, response);
        EXPECT_STREQ(response, c.expected) << (c.qop != nullptr ? c.qop : "null");
    }
    // Lower-case hex over exactly the given bytes (a NUL inside counts).
    EXPECT_EQ(md5Hex("a\0b", 3), "70350f6027bce3713f6b76473084309b");
    EXPECT_TRUE(digestEquals("abc", "abc"));
    EXPECT_FALSE(digestEquals("abc", "abd"));
    EXPECT_FALSE(digestEquals("abc", "abcd"));
}

TEST(SipDigestTest, AuthorizationFields)
{
    DigestCredentials c;
    ASSERT_TRUE(parseDigestCredentials("Digest username=\"alice\",realm=\"KVR\", nonce=\"n1\", uri=\"sip:127.0.0.1\", "
                                       "response=\"ABCDEF\", algorithm=MD5, qop=auth, nc=00000002, cnonce=\"x\\\"y\"",
                                       c));
    EXPECT_EQ(c.userName, "alice");
    EXPECT_EQ(c.realm, "KVR");
    EXPECT_EQ(c.nonce, "n1");
    EXPECT_EQ(c.uri, "sip:127.0.0.1");
    EXPECT_EQ(c.response, "ABCDEF");
    EXPECT_EQ(c.algorithm, "MD5");
    EXPECT_EQ(c.qop, "auth");
    EXPECT_EQ(c.nonceCount, "00000002");
    EXPECT_EQ(c.clientNonce, "x\"y");
    for (const char* bad : {"", "Basic abc", "Digest", "Digest username=\"unterminated", "Digestusername=a",
                            "Digest =x"})
        EXPECT_FALSE(parseDigestCredentials(bad, c)) << bad;
}

TEST(SipDigestTest, RealmsTheProfileAnswers)
{
    SIPProfiles p;
    struct Case {
        const char* domain;
        const char* remote;
        const char* realm;
        bool accepted;
    } cases[] = {
        {"example.org", "10.0.0.5:5070", "example.org", true},
        {"example.org", "10.0.0.5:5070", "EXAMPLE.ORG", true},
        {"example.org", "10.0.0.5:5070", "10.0.0.5", true},
        {"example.org", "10.0.0.5:5070", "evil.org", false},
        {"", "sip.example.org", "Sip.Example.Org", true},
        {"", "sip.example.org", "other", false},
        {"", "", "anything", true},
    };
    for (const Case& c : cases) {
        p.sipDomain = ZQString(c.domain);
        p.remoteAddress = ZQString(c.remote);
        EXPECT_EQ(realmAccepted(p, c.realm), c.accepted) << c.domain << " " << c.remote << " " << c.realm;
    }
}

TEST(SipDigestTest, NonceChecks)
{
    SipNonceVerifier v;
    const long long t0 = 1000000;
    std::string nonce = v.issue(t0);
    ASSERT_EQ(nonce.size(), 76u);
    EXPECT_NE(v.issue(t0), nonce) << "random part";
    EXPECT_EQ(v.check(nonce, t0 + 1000), SipNonceVerifier::NONCE_OK);
    EXPECT_EQ(v.check(nonce, t0 + 299999), SipNonceVerifier::NONCE_OK);
    EXPECT_EQ(v.check(nonce, t0 + 300000), SipNonceVerifier::NONCE_STALE);

    std::string tampered = nonce;
    tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(v.check(tampered, t0), SipNonceVerifier::NONCE_BAD);
    EXPECT_EQ(v.check("", t0), SipNonceVerifier::NONCE_BAD);
    EXPECT_EQ(v.check(nonce.substr(0, 40), t0), SipNonceVerifier::NONCE_BAD);
    SipNonceVerifier other;
    EXPECT_EQ(other.check(nonce, t0), SipNonceVerifier::NONCE_BAD) << "another key";

    // With qop the count must grow.
    EXPECT_EQ(v.accept(nonce, true, "00000001", t0), SipNonceVerifier::NONCE_OK);
    EXPECT_EQ(v.accept(nonce, true, "00000001", t0), SipNonceVerifier::NONCE_REPLAYED);
    EXPECT_EQ(v.accept(nonce, true, "00000003", t0), SipNonceVerifier::NONCE_OK);
    EXPECT_EQ(v.accept(nonce, true, "00000002", t0), SipNonceVerifier::NONCE_REPLAYED);
    EXPECT_EQ(v.accept(nonce, false, "", t0), SipNonceVerifier::NONCE_REPLAYED);
    for (const char* bad : {"", "0", "zz", "123456789"})
        EXPECT_EQ(v.accept(v.issue(t0), true, bad, t0), SipNonceVerifier::NONCE_REPLAYED) << bad;
    EXPECT_EQ(v.accept(nonce, true, "00000009", t0 + 300000), SipNonceVerifier::NONCE_STALE);

    // Without qop a nonce serves once.
    std::string once = v.issue(t0);
    EXPECT_EQ(v.accept(once, false, "", t0), SipNonceVerifier::NONCE_OK);
    EXPECT_EQ(v.accept(once, false, "", t0 + 10), SipNonceVerifier::NONCE_REPLAYED);
    EXPECT_EQ(v.accept(once, true, "00000001", t0 + 10), SipNonceVerifier::NONCE_REPLAYED);
}

TEST(SipDigestTest, NonceTableStaysBoundedAndRefusesWhatItForgot)
{
    SipNonceVerifier v(4, 300000);
    const long long t0 = 5000;
    std::vector<std::string> nonces;
    for (int i = 0; i < 6; ++i)
        nonces.push_back(v.issue(t0 + i));
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(v.accept(nonces[i], false, "", t0 + 10), SipNonceVerifier::NONCE_OK) << i;
    EXPECT_LE(v.size(), 4u);
    // The first ones were pushed out: they are not accepted again.
    EXPECT_NE(v.accept(nonces[0], false, "", t0 + 20), SipNonceVerifier::NONCE_OK);
    EXPECT_EQ(v.accept(nonces[5], false, "", t0 + 20), SipNonceVerifier::NONCE_REPLAYED);
    // Past their age they leave the table.
    EXPECT_EQ(v.accept(v.issue(t0 + 400000), false, "", t0 + 400000), SipNonceVerifier::NONCE_OK);
    EXPECT_EQ(v.size(), 1u);
}
