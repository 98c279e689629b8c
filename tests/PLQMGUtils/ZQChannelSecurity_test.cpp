// The channel-security primitives against published test vectors (RFC
// 4231, RFC 6229, NIST SP 800-38A), against the openssl tool, and the
// Diffie-Hellman key agreement with its refusals.
#include "PLQMGUtils/ZQChannelSecurity.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Reads two digits per byte; a single digit left over at the end is dropped, so "abc" gives only
// AB.
std::vector<uint8_t> hex(const std::string& s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Writes the high half of each byte first, in lower case, as the expected texts are written.
// Comparing such texts makes a failed check print readable values instead of raw bytes.
std::string toHex(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The 256 digits are the 128 bytes of p, highest byte first. The test of refused peer keys derives
// its limits from them, so the value has to equal the modulus that DiffieHellman uses.
const char kPrimeHex[] = "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879"
                         "8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B"
                         "0BFF5CB6F406B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

} // namespace

TEST(ChannelSecurityTest, HmacSha256MatchesRfc4231)
{
    struct Case {
        std::vector<uint8_t> key;
        std::vector<uint8_t> data;
        const char* mac;
    };
    // Takes the characters without the terminating zero, which would change the MAC.
    auto text = [](const char* s) { return std::vector<uint8_t>(s, s + std::string(s).size()); };
    std::vector<uint8_t> key4;
    for (uint8_t b = 1; b <= 25; ++b)
        key4.push_back(b);
    // The 131-byte keys are longer than the 64-byte block of SHA-256, so they take the path where
    // HMAC hashes the key first; the other keys are used directly.
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), text("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {key4, std::vector<uint8_t>(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        // Published truncated to 128 bits.
        {std::vector<uint8_t>(20, 0x0c), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {std::vector<uint8_t>(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {std::vector<uint8_t>(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
              "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    int number = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(number++);
        uint8_t mac[32];
        ASSERT_TRUE(CalcHMACSHA256(c.data.data(), c.data.size(), c.key.data(), c.key.size(), mac));
        std::string expected = c.mac;
        // Compares only as many digits as the vector has: the truncated one has 32, so it checks
        // the first 16 bytes of the MAC.
        EXPECT_EQ(toHex(mac, 32).substr(0, expected.size()), expected);
    }
}

TEST(ChannelSecurityTest, Rc4KeystreamsMatchRfc6229)
{
    struct Case {
        const char* key;
        const char* first32;
    };
    const Case cases[] = {
        {"0102030405", "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10", "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<uint8_t> key = hex(c.key);
        RC4 rc4(key.data(), static_cast<int>(key.size()), true);
        // Encrypting zeros yields the bare keystream, since RC4 combines the two by exclusive or.
        // Using one array for input and output also covers encryption in place.
        uint8_t stream[32] = {};
        // Holds the room in the output on entry and the number of bytes written on return.
        int n = sizeof stream;
        ASSERT_TRUE(rc4.encrypt(stream, 32, stream, &n));
        EXPECT_EQ(n, 32);
        EXPECT_EQ(toHex(stream, 32), c.first32);
        EXPECT_EQ(rc4.getKeyLen(), static_cast<int>(key.size()));
    }
}

TEST(ChannelSecurityTest, Rc4SplitEqualsOneRunAndTheOpensslTool)
{
    std::vector<uint8_t> key = hex("00112233445566778899aabbccddeeff");
    std::string plain = "thirty bytes of plain text....";
    ASSERT_EQ(plain.size(), 30u);
    // One object encrypts both parts, so the second call has to carry on at keystream byte 10.
    // Starting over there would spoil the last 20 bytes.
    RC4 enc(key.data(), 16, true);
    uint8_t out[30];
    int n = 10;
    ASSERT_TRUE(enc.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), 10, out, &n));
    // Set again before the second call because it now has to state the room for 20 bytes.
    n = 20;
    ASSERT_TRUE(enc.encrypt(reinterpret_cast<const uint8_t*>(plain.data()) + 10, 20, out + 10, &n));

    // OpenSSL 3 keeps RC4 in its legacy provider, and naming a provider stops the default one from
    // loading by itself, so both are named. The plain text must not contain a single quote, which
    // would end the shell quoting.
    std::string command = "printf '%s' '" + plain +
                          "' | openssl enc -rc4 -K 00112233445566778899aabbccddeeff -provider legacy -provider default";
    FILE* tool = popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    uint8_t expected[64];
    size_t got = fread(expected, 1, sizeof expected, tool);
    // The exit status of the shell comes through here, so a missing tool or one that rejects the
    // options fails the test instead of skipping it.
    ASSERT_EQ(pclose(tool), 0);
    ASSERT_EQ(got, 30u);
    EXPECT_EQ(toHex(out, 30), toHex(expected, 30));

    // Decryption needs an object of its own that starts at the first keystream byte; enc has
    // already moved on by 30.
    RC4 dec(key.data(), 16, false);
    uint8_t back[30];
    n = 30;
    ASSERT_TRUE(dec.decrypt(out, 30, back, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 30), plain);
}

TEST(ChannelSecurityTest, Rc4RefusesTheOtherDirectionAndShortOutput)
{
    std::vector<uint8_t> key(16, 7);
    uint8_t buf[8] = {};
    // The last constructor argument fixes the direction for the life of the object, and the
    // opposite call returns false.
    RC4 enc(key.data(), 16, true), dec(key.data(), 16, false);
    int n = 8;
    EXPECT_FALSE(enc.decrypt(buf, 8, buf, &n));
    EXPECT_FALSE(dec.encrypt(buf, 8, buf, &n));
    // One byte less room than the 8 bytes of input, so encrypt must refuse rather than write a
    // part.
    n = 7;
    EXPECT_FALSE(enc.encrypt(buf, 8, buf, &n));
    EXPECT_EQ(std::vector<uint8_t>(enc.getKey(), enc.getKey() + 16), key);
}

TEST(ChannelSecurityTest, AesCounterModeMatchesSp80038a)
{
    std::vector<uint8_t> key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    // The last byte is FF, so the first increment has to carry into the byte before it: FE FF
    // becomes FF 00. An increment of the last byte alone would break the second block.
    std::vector<uint8_t> counter = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    std::vector<uint8_t> plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const char* cipher = "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
                         "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee";
    AES128CTR aes(key.data(), counter.data(), true);
    std::vector<uint8_t> out(64);
    // 17 bytes use up one block and one byte of the next, which leaves the position at 1. The
    // remaining 47 continue inside that block and end at 64, a multiple of 16, so the position
    // returns to 0.
    aes.process(plain.data(), out.data(), 17);
    EXPECT_EQ(aes.getPosition(), 1u);
    aes.process(plain.data() + 17, out.data() + 17, 47);
    EXPECT_EQ(aes.getPosition(), 0u);
    EXPECT_EQ(toHex(out.data(), 64), cipher);

    // The same state, explicit: no position, no output.
    unsigned bad = 16;
    uint8_t ks[16], ctr[16];
    // A position must lie below the block size of 16. The call has to return before it uses its
    // other arguments, since the fourth is null and ctr and ks have not been given values.
    AES128CTR::process(plain.data(), out.data(), 1, nullptr, ctr, ks, &bad);
    EXPECT_EQ(bad, 16u);
}

TEST(ChannelSecurityTest, DiffieHellmanPeersAgree)
{
    DiffieHellman a, b;
    uint8_t pa[128], pb[128], sa[128], sb[128];
    // Each length is the room on entry and the size written on return, and keys and secrets both
    // take the full 128 bytes.
    int la = 128, lb = 128, lsa = 128, lsb = 128;
    ASSERT_TRUE(a.getPublicKey(pa, &la));
    ASSERT_TRUE(b.getPublicKey(pb, &lb));
    EXPECT_EQ(la, 128);
    ASSERT_TRUE(a.computeSecret(pb, 128, sa, &lsa));
    ASSERT_TRUE(b.computeSecret(pa, 128, sb, &lsb));
    EXPECT_EQ(lsa, 128);
    EXPECT_EQ(toHex(sa, 128), toHex(sb, 128));
    EXPECT_NE(toHex(pa, 128), toHex(pb, 128));
    // One byte too few for a 128-byte result. The value is set again before the second refusal so
    // that both calls start from the same room.
    int small = 127;
    EXPECT_FALSE(a.getPublicKey(pa, &small));
    small = 127;
    EXPECT_FALSE(a.computeSecret(pb, 128, sa, &small));
}

TEST(ChannelSecurityTest, DiffieHellmanRefusesWeakPeerKeys)
{
    // No public key is requested from this object, so computeSecret has to work straight after
    // construction.
    DiffieHellman a;
    std::vector<uint8_t> p = hex(kPrimeHex);
    ASSERT_EQ(p.size(), 128u);
    std::vector<uint8_t> zero(128, 0), one(128, 0), two(128, 0), pMinus1 = p, pMinus2 = p;
    // The numbers are stored highest byte first, so index 127 is the lowest byte.
    one[127] = 1;
    two[127] = 2;
    // The lowest byte of p is FF, so taking off 1 or 2 gives FE or FD without a borrow.
    pMinus1[127] -= 1;
    pMinus2[127] -= 2;
    struct Case {
        const char* name;
        std::vector<uint8_t> key;
        bool accepted;
    };
    // Accepted keys run from 2 to p - 2. Outside that range the secret would be known beforehand:
    // 0 and p always give 0, 1 gives 1, and p - 1 gives 1 or p - 1 whatever the private key is.
    const Case cases[] = {{"0", zero, false},     {"1", one, false},         {"p - 1", pMinus1, false},
                          {"p", p, false},         {"2", two, true},          {"p - 2", pMinus2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t secret[128];
        int n = 128;
        EXPECT_EQ(a.computeSecret(c.key.data(), 128, secret, &n), c.accepted);
    }
    uint8_t secret[128];
    int n = 128;
    EXPECT_FALSE(a.computeSecret(two.data(), 127, secret, &n));
}

TEST(ChannelSecurityTest, ShortPublicKeyComesBackZeroPadded)
{
    // About one key in 256 has a zero top byte.
    bool found = false;
    // Each round makes a new key pair. At a chance of 1 in 256 per round, 5000 rounds without a
    // hit happen about three times in a billion runs.
    for (int i = 0; i < 5000 && !found; ++i) {
        DiffieHellman dh;
        uint8_t pub[128];
        int n = 128;
        ASSERT_TRUE(dh.getPublicKey(pub, &n));
        // The top byte has to be written as zero and still counted in n; leaving it out would
        // shift the other bytes and the peer would read a different number.
        if (pub[0] == 0) {
            found = true;
            EXPECT_EQ(n, 128);
            // The secret with a peer is padded the same way.
            DiffieHellman peer;
            uint8_t peerPub[128], s1[128], s2[128];
            int pn = 128, n1 = 128, n2 = 128;
            ASSERT_TRUE(peer.getPublicKey(peerPub, &pn));
            ASSERT_TRUE(dh.computeSecret(peerPub, 128, s1, &n1));
            // The peer receives the padded key and must arrive at the same secret, which shows
            // that the leading zero does not change the value.
            ASSERT_TRUE(peer.computeSecret(pub, 128, s2, &n2));
            EXPECT_EQ(toHex(s1, 128), toHex(s2, 128));
        }
    }
    EXPECT_TRUE(found);
}

TEST(ChannelSecurityTest, RandomBytesFillTheBuffer)
{
    uint8_t a[64] = {}, b[64] = {};
    GetRandomBytes(a, sizeof a);
    GetRandomBytes(b, sizeof b);
    // Two equal draws of 64 random bytes are practically impossible, so equal texts would mean
    // that the arrays were left at zero or filled alike.
    EXPECT_NE(toHex(a, 64), toHex(b, 64));
    // A null pointer is accepted when the length is zero.
    GetRandomBytes(nullptr, 0);
}
