// AKA on Milenage: the TS 35.207 / 35.208 test sets through the exports (f1*
// and f5* through the Milenage functions beneath them), and osmo-auc-gen as
// an independent peer on random keys. The starting OP comes from
// SIPSTACKCFG_AKA_OP (test set 1's OP), set by the test registration.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "sipstackcfg/sipstackcfgAka_internal.h"

namespace {

// Reads two digits at a time, so "b9b9" gives the bytes b9 and b9. The bound i + 1 < size drops an
// odd last digit instead of reading past the end, and an empty text gives an empty vector.
std::vector<uint8_t> hex(const std::string& text)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Writes two lower-case digits per byte. The literals in kSets and the output read from
// osmo-auc-gen are compared with it as plain text, so the letter case matters.
std::string hexOf(const uint8_t* bytes, size_t size)
{
    std::string out;
    // Two digits and the terminator that snprintf adds.
    char digits[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

// The fields hold hex text. The sets below are filled by position, so the order here is binding:
// f5 stands before f3 and f4, and a swap would still compile.
struct TestSet {
    const char *k, *rand, *sqn, *amf, *op, *opc, *f1, *f1star, *f2, *f5, *f3, *f4, *f5star;
};

// TS 35.208 test sets 1 to 4 (set 1 is also the implementors' set of TS 35.207).
const TestSet kSets[] = {
    {"465b5ce8b199b49faa5f0a2ee238a6bc", "23553cbe9637a89d218ae64dae47bf35", "ff9bb4d0b607", "b9b9",
     "cdc202d5123e20f62b6d676ac72cb318", "cd63cb71954a9f4e48a5994e37a02baf", "4a9ffac354dfafb3", "01cfaf9ec4e871e9",
     "a54211d5e3ba50bf", "aa689c648370", "b40ba9a3c58b2a05bbf0d987b21bf8cb", "f769bcd751044604127672711c6d3441",
     "451e8beca43b"},
    {"0396eb317b6d1c36f19c1c84cd6ffd16", "c00d603103dcee52c4478119494202e8", "fd8eef40df7d", "af17",
     "ff53bade17df5d4e793073ce9d7579fa", "53c15671c60a4b731c55b4a441c0bde2", "5df5b31807e258b0", "a8c016e51ef4a343",
     "d3a628ed988620f0", "c47783995f72", "58c433ff7a7082acd424220f2b67c556", "21a8c1f929702adb3e738488b9f5c5da",
     "30f1197061c1"},
    {"fec86ba6eb707ed08905757b1bb44b8f", "9f7c8d021accf4db213ccff0c7f71a6a", "9d0277595ffc", "725c",
     "dbc59adcb6f9a0ef735477b7fadf8374", "1006020f0a478bf6b699f15c062e42b3", "9cabc3e99baf7281", "95814ba2b3044324",
     "8011c48c0c214ed2", "33484dc2136b", "5dbdbb2954e8f3cde665b046179a5098", "59a92d3b476a0443487055cf88b2307b",
     "deacdd848cc6"},
    {"9e5944aea94b81165c82fbf9f32db751", "ce83dbc54ac0274a157c17f80d017bd6", "0b604a81eca8", "9e09",
     "223014c5806694c007ca1eeef57f004f", "a64a507ae1a2a98bb88eb4210135dc87", "74a58220cba84c49", "ac2cc74a96871837",
     "f365cd683cd92e96", "f0b9c08ad02e", "e203edb3971574f5a94b0d61b816345d", "0c4524adeac041c4dd830d20854fc46b",
     "6085a86c6f63"},
};

// Runs the peer and turns its "name: value" lines into a map. A pipe that does not open gives an
// empty map, and a tool that is not installed gives no known names, so callers test for the field
// they need before they use it. The 2>&1 sends error lines through the same parser and keeps them
// off the test's own output.
std::map<std::string, std::string> runOsmo(const std::string& arguments)
{
    std::map<std::string, std::string> fields;
    std::FILE* pipe = popen(("osmo-auc-gen -3 -a milenage " + arguments + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return fields;
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        size_t colon = text.find(':');
        // Lines without a colon, such as blank ones, carry no field.
        if (colon == std::string::npos)
            continue;
        std::string value = text.substr(colon + 1);
        // A value of blanks only is erased whole, because find_first_not_of then returns npos. In
        // the next line npos + 1 wraps to 0, so an empty value stays empty and does not throw.
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t\n") + 1);
        // Cut at the first colon, so a value may hold colons itself. A name that comes twice keeps
        // its last value.
        fields[text.substr(0, colon)] = value;
    }
    pclose(pipe);
    return fields;
}

// Reads the six bytes with the most significant first, the order SQN has inside AUTN. The bytes 00
// 00 01 02 03 04 give 0x01020304, or 16909060.
uint64_t sqnNumber(const uint8_t sqn[6])
{
    uint64_t n = 0;
    for (int i = 0; i < 6; ++i)
        n = n << 8 | sqn[i];
    return n;
}

} // namespace

// First in the file: nothing has called AkaUseConfiguredOP yet.
TEST(SipstackcfgAkaTest, StartingOpComesFromTheEnvironment)
{
    // RES depends on the OP, so a match with f2 of set 1 shows that the OP in force at the start
    // is that set's. The OP stays in the process once it is set. A test placed above this one that
    // sets an OP, or a shuffled run, would break the premise.
    const TestSet& s = kSets[0];
    uint8_t av[80] = {0};
    // The vector is 80 bytes: IK at 0, CK at 16, AUTN at 32, RAND at 48 and RES at 64, with 8
    // bytes left over at 72. AkaCreateAV reads RAND from its place in the vector, so it must be
    // there before the call.
    std::memcpy(av + 48, hex(s.rand).data(), 16);
    AkaCreateAV(hex(s.k).data(), hex(s.sqn).data(), hex(s.amf).data(), av);
    EXPECT_EQ(hexOf(av + 64, 8), s.f2);
}

TEST(SipstackcfgAkaTest, ConformanceTestSets)
{
    for (const TestSet& s : kSets) {
        SCOPED_TRACE(s.k);
        std::vector<uint8_t> k = hex(s.k), rand = hex(s.rand), sqn = hex(s.sqn), amf = hex(s.amf), op = hex(s.op);
        // The Aka exports take no OP argument, so the set's OP has to be in force before they run
        // in this round.
        AkaUseConfiguredOP(op.data());

        MilenageAes aes(k.data());
        uint8_t opc[16];
        // The Milenage functions take OPc and not OP. It is worked out here from the same K and
        // OP, which keeps these checks apart from the OP held by the exports.
        milenageOpc(aes, op.data(), opc);
        EXPECT_EQ(hexOf(opc, 16), s.opc);
        uint8_t macA[8], macS[8], akStar[6];
        milenageF1(aes, opc, rand.data(), sqn.data(), amf.data(), macA, macS);
        EXPECT_EQ(hexOf(macA, 8), s.f1);
        EXPECT_EQ(hexOf(macS, 8), s.f1star);
        // Null stands for an output that is not wanted; only AK* is asked for here, and it is used
        // again for AUTS below.
        milenageF2345(aes, opc, rand.data(), nullptr, nullptr, nullptr, nullptr, akStar);
        EXPECT_EQ(hexOf(akStar, 6), s.f5star);

        uint8_t av[80];
        // A fill that is neither zero nor part of the results, so the check at offset 72 can tell
        // bytes left alone from bytes cleared.
        std::memset(av, 0xee, sizeof av);
        std::memcpy(av + 48, rand.data(), 16);
        AkaCreateAV(k.data(), sqn.data(), amf.data(), av);
        EXPECT_EQ(hexOf(av, 16), s.f4);
        EXPECT_EQ(hexOf(av + 16, 16), s.f3);
        std::vector<uint8_t> ak = hex(s.f5);
        // AUTN is SQN xor AK (6 bytes), AMF (2) and MAC-A (8). For set 1, ff9bb4d0b607 xor
        // aa689c648370 is 55f328b43577, followed by b9b9 and 4a9ffac354dfafb3.
        uint8_t sqnXorAk[6];
        for (int i = 0; i < 6; ++i)
            sqnXorAk[i] = sqn[size_t(i)] ^ ak[size_t(i)];
        EXPECT_EQ(hexOf(av + 32, 16), hexOf(sqnXorAk, 6) + s.amf + s.f1);
        EXPECT_EQ(hexOf(av + 48, 16), s.rand);
        EXPECT_EQ(hexOf(av + 64, 8), s.f2);
        EXPECT_EQ(hexOf(av + 72, 8), "eeeeeeeeeeeeeeee");

        // The client side accepts the network's AUTN and derives the same keys.
        uint8_t client[80];
        // Starts at a value that is neither answer, so the checks show that the call writes it.
        int matches = -1;
        EXPECT_EQ(AkaCreateClientRES(rand.data(), k.data(), av + 32, client, &matches), 1);
        EXPECT_EQ(matches, 1);
        EXPECT_EQ(hexOf(client + 64, 8), s.f2);
        EXPECT_EQ(hexOf(client, 32), hexOf(av, 32));
        // Bytes 32 to 63 are the AUTN and RAND the client was given, so its vector equals the
        // network's up to RES.
        EXPECT_EQ(hexOf(client + 32, 32), hexOf(av + 32, 32));
        uint8_t badAutn[16];
        std::memcpy(badAutn, av + 32, 16);
        // Byte 15 of AUTN is the last of MAC-A, so one wrong bit there must be enough for a
        // refusal.
        badAutn[15] ^= 0x01;
        EXPECT_EQ(AkaCreateClientRES(rand.data(), k.data(), badAutn, client, &matches), 0);
        EXPECT_EQ(matches, 0);
        // RES comes from K, OP and RAND and not from AUTN, so it is the right one here too.
        EXPECT_EQ(hexOf(client + 64, 8), s.f2);

        // Re-synchronisation: AUTS = SQN_MS xor AK*, MAC-S over AMF 0000.
        const uint8_t sqnMs[6] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04};
        uint8_t auts[14];
        AkaCreateAutsParameter(rand.data(), k.data(), av + 32, sqnMs, auts);
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(auts[i], sqnMs[i] ^ akStar[i]);
        // MAC-S is computed over an AMF of zeros, not over the AMF of the set, and f1 must be
        // given the same to agree. The null skips MAC-A.
        const uint8_t zeroAmf[2] = {0, 0};
        milenageF1(aes, opc, rand.data(), sqnMs, zeroAmf, nullptr, macS);
        EXPECT_EQ(hexOf(auts + 6, 8), hexOf(macS, 8));
        uint8_t recovered[6];
        EXPECT_EQ(AkaGetNewSqnFromAutsParameter(rand.data(), k.data(), auts, recovered), 1);
        EXPECT_EQ(hexOf(recovered, 6), hexOf(sqnMs, 6));
        // Byte 13 is the last of the eight MAC-S bytes that follow the six of the hidden SQN. With
        // a wrong MAC the output is zeroed, so the caller is not handed an unproved number.
        auts[13] ^= 0x80;
        EXPECT_EQ(AkaGetNewSqnFromAutsParameter(rand.data(), k.data(), auts, recovered), 0);
        EXPECT_EQ(hexOf(recovered, 6), "000000000000");
    }
}

TEST(SipstackcfgAkaTest, AnotherOpChangesTheVector)
{
    const TestSet& s = kSets[0];
    uint8_t first[80] = {0}, second[80] = {0};
    std::memcpy(first + 48, hex(s.rand).data(), 16);
    std::memcpy(second + 48, hex(s.rand).data(), 16);
    // K, RAND, SQN and AMF are the same for both vectors and only the OP changes between the two
    // calls. Keys, AUTN and RES must then differ, while RAND is passed through as given.
    AkaUseConfiguredOP(hex(s.op).data());
    AkaCreateAV(hex(s.k).data(), hex(s.sqn).data(), hex(s.amf).data(), first);
    AkaUseConfiguredOP(hex(kSets[1].op).data());
    AkaCreateAV(hex(s.k).data(), hex(s.sqn).data(), hex(s.amf).data(), second);
    EXPECT_NE(hexOf(first, 48), hexOf(second, 48));
    EXPECT_NE(hexOf(first + 64, 8), hexOf(second + 64, 8));
    EXPECT_EQ(hexOf(first + 48, 16), hexOf(second + 48, 16));
}

TEST(SipstackcfgAkaTest, VectorWithFreshRand)
{
    const TestSet& s = kSets[2];
    AkaUseConfiguredOP(hex(s.op).data());
    uint8_t a[80], b[80];
    std::memset(a, 0xee, sizeof a);
    std::memset(b, 0xee, sizeof b);
    AkaCreateAVAndRand(hex(s.k).data(), hex(s.sqn).data(), hex(s.amf).data(), a);
    AkaCreateAVAndRand(hex(s.k).data(), hex(s.sqn).data(), hex(s.amf).data(), b);
    EXPECT_NE(hexOf(a + 48, 16), hexOf(b + 48, 16));
    // This export clears the last 8 bytes, unlike AkaCreateAV, which leaves them as they were.
    EXPECT_EQ(hexOf(a + 72, 8), "0000000000000000");
    // Starts at zero because AkaCreateAV does not touch the last 8 bytes, and the comparison below
    // covers the whole 80. The second call with the RAND drawn for a must give the same vector.
    uint8_t again[80] = {0};
    std::memcpy(again + 48, a + 48, 16);
    AkaCreateAV(hex(s.k).data(), hex(s.sqn).data(), hex(s.amf).data(), again);
    EXPECT_EQ(hexOf(again, 80), hexOf(a, 80));
}

TEST(SipstackcfgAkaTest, SequenceNumberFromTheClocks)
{
    uint8_t sqn[6];
    SipstackcfgAuthGenerateSQNValue(sqn);
    // Both parts are stored low byte first: 16 bits of seconds in bytes 0 and 1, then 32 bits of
    // milliseconds in bytes 2 to 5.
    uint32_t millis = uint32_t(sqn[2]) | uint32_t(sqn[3]) << 8 | uint32_t(sqn[4]) << 16 | uint32_t(sqn[5]) << 24;
    uint32_t seconds = uint32_t(sqn[0]) | uint32_t(sqn[1]) << 8;
    // Both come from the monotonic clock, read one after the other.
    EXPECT_LE(SipstackcfgGetTickCount() - millis, 1000u);
    // The seconds are kept modulo 65536, so the milliseconds are cut down the same way. Masking
    // the difference covers the wrap: 65536 s becomes 0, and 0 minus 65535 is 1 after the mask.
    // The seconds may lag by one but not lead.
    EXPECT_LE((((millis / 1000) & 0xffff) - seconds) & 0xffff, 1u);
}

TEST(SipstackcfgAkaTest, AgreesWithOsmoAucGen)
{
    // A fixed seed makes the rounds the same in each run, so a failure can be repeated.
    std::mt19937_64 rng(35207);
    auto randomBytes = [&](size_t n) {
        std::vector<uint8_t> out(n);
        for (uint8_t& b : out)
            b = uint8_t(rng());
        return out;
    };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint8_t> k = randomBytes(16), op = randomBytes(16), rand = randomBytes(16), amf = randomBytes(2);
        std::vector<uint8_t> sqn = randomBytes(6);
        // Clears the top bit, which keeps the number below 2^47.
        sqn[0] &= 0x7f;
        AkaUseConfiguredOP(op.data());
        std::string common = "-k " + hexOf(k.data(), 16) + " -O " + hexOf(op.data(), 16) + " -r "
                           + hexOf(rand.data(), 16) + " -f " + hexOf(amf.data(), 2);
        // The peer takes SQN as a decimal number, while the other arguments are hex.
        auto peer = runOsmo(common + " -s " + std::to_string(sqnNumber(sqn.data())));
        // Stops here if the tool is missing; otherwise peer["SQN"] would insert an empty text and
        // std::stoull would throw.
        ASSERT_TRUE(peer.count("AUTN")) << "osmo-auc-gen (libosmocore-utils) did not answer";
        // The vector for the SQN the peer reports it used.
        uint64_t used = std::stoull(peer["SQN"]);
        // The reverse of sqnNumber: byte 0 takes the bits from 40 up and byte 5 the lowest eight.
        uint8_t usedSqn[6];
        for (int i = 0; i < 6; ++i)
            usedSqn[i] = uint8_t(used >> (8 * (5 - i)));
        uint8_t av[80] = {0};
        std::memcpy(av + 48, rand.data(), 16);
        AkaCreateAV(k.data(), usedSqn, amf.data(), av);
        EXPECT_EQ(hexOf(av + 32, 16), peer["AUTN"]);
        EXPECT_EQ(hexOf(av, 16), peer["IK"]);
        EXPECT_EQ(hexOf(av + 16, 16), peer["CK"]);
        EXPECT_EQ(hexOf(av + 64, 8), peer["RES"]);

        // Our AUTS makes the peer re-synchronise to our SQN.
        std::vector<uint8_t> sqnMs = randomBytes(6);
        sqnMs[0] &= 0x7f;
        uint8_t auts[14];
        AkaCreateAutsParameter(rand.data(), k.data(), av + 32, sqnMs.data(), auts);
        auto resync = runOsmo(common + " -A " + hexOf(auts, 14) + " -s 0");
        ASSERT_TRUE(resync.count("SQN.MS")) << "no re-synchronisation: " << resync.size();
        EXPECT_EQ(std::stoull(resync["SQN.MS"]), sqnNumber(sqnMs.data()));
        // Byte 7 lies in MAC-S, so the peer must reject the AUTS and print no SQN.MS.
        auts[7] ^= 0x04;
        EXPECT_FALSE(runOsmo(common + " -A " + hexOf(auts, 14) + " -s 0").count("SQN.MS"));
    }
}
