// 3GPP AKA: authentication vectors, the client's response and the
// sequence-number re-synchronisation, on the Milenage functions
// (TS 35.206) over AES-128.
#include "sipstackcfg/sipstackcfg_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/zqRandom.h"
#include "sipstackcfg/sipstackcfgAka_internal.h"
#include "sipstackcfg/sstToolkit_internal.h"

namespace {

// The operator variant. No value is built in: it comes from the environment
// (read once) or from AkaUseConfiguredOP.
enum class OpState { Unread, Configured, Missing };
// The state leaves Unread on the first haveOp call or through AkaUseConfiguredOP. Missing is
// remembered as well, so setting the environment variable after that call changes nothing.
OpState g_opState = OpState::Unread;
bool g_missingReported = false;
// Valid only in state Configured: a parse that fails partway may already have overwritten the
// first bytes.
uint8_t g_op[16];

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool parseOp(const char* text, uint8_t op[16])
{
    if (text == nullptr || std::strlen(text) != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        int high = hexDigit(text[2 * i]);
        int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // Two digits make one byte: "8f" gives 8 << 4 | 15 = 143.
        op[i] = uint8_t(high << 4 | low);
    }
    return true;
}

// True when an OP is set; otherwise says so once.
bool haveOp()
{
    if (g_opState == OpState::Unread)
        g_opState = parseOp(std::getenv("SIPSTACKCFG_AKA_OP"), g_op) ? OpState::Configured : OpState::Missing;
    if (g_opState == OpState::Configured)
        return true;
    if (!g_missingReported) {
        std::printf("AKA OP is not configured\n");
        std::fflush(stdout);
        g_missingReported = true;
    }
    return false;
}

const uint8_t kResyncAmf[2] = {0, 0};

} // namespace

// ---- Milenage -------------------------------------------------------------

MilenageAes::MilenageAes(const uint8_t key[16]) : m_ctx(EVP_CIPHER_CTX_new())
{
    // ECB keeps no state between blocks, so one context serves all the independent E_K calls of a
    // computation. On failure the pointer becomes null, which encrypt tests for.
    if (m_ctx != nullptr
        && (EVP_EncryptInit_ex(m_ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1
            || EVP_CIPHER_CTX_set_padding(m_ctx, 0) != 1)) {
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
}

MilenageAes::~MilenageAes()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

void MilenageAes::encrypt(const uint8_t in[16], uint8_t out[16])
{
    int length = 0;
    if (m_ctx == nullptr || EVP_EncryptUpdate(m_ctx, out, &length, in, 16) != 1 || length != 16)
        std::memset(out, 0, 16);
}

// op is read again after opc has been written, so the two arrays must not overlap.
void milenageOpc(MilenageAes& aes, const uint8_t op[16], uint8_t opc[16])
{
    aes.encrypt(op, opc);
    for (int i = 0; i < 16; ++i)
        opc[i] ^= op[i];
}

// OUT = E_K(rot(TEMP xor OPc, r) xor c) xor OPc, with r in bytes and c
// XORed into the last byte.
static void milenageOut(MilenageAes& aes, const uint8_t opc[16], const uint8_t temp[16], int rotateBytes,
                        uint8_t constant, uint8_t out[16])
{
    uint8_t block[16];
    for (int j = 0; j < 16; ++j) {
        // A left rotation by whole bytes: with rotateBytes 4, block[0] takes byte 4 and block[12]
        // takes byte 0.
        int i = (j + rotateBytes) % 16;
        block[j] = temp[i] ^ opc[i];
    }
    // Applied after the rotation, so that the constant lands in the last byte of the rotated
    // block.
    block[15] ^= constant;
    aes.encrypt(block, out);
    for (int i = 0; i < 16; ++i)
        out[i] ^= opc[i];
}

// TEMP = E_K(RAND xor OPc), the first step shared by milenageF1 and milenageF2345.
static void milenageTemp(MilenageAes& aes, const uint8_t opc[16], const uint8_t rand[16], uint8_t temp[16])
{
    uint8_t block[16];
    for (int i = 0; i < 16; ++i)
        block[i] = rand[i] ^ opc[i];
    aes.encrypt(block, temp);
}

void milenageF1(MilenageAes& aes, const uint8_t opc[16], const uint8_t rand[16], const uint8_t sqn[6],
                const uint8_t amf[2], uint8_t macA[8], uint8_t macS[8])
{
    uint8_t temp[16];
    milenageTemp(aes, opc, rand, temp);
    uint8_t in1[16];
    std::memcpy(in1, sqn, 6);
    std::memcpy(in1 + 6, amf, 2);
    // IN1 is SQN, AMF, SQN, AMF. This copy doubles the first half, so it must follow the two
    // above.
    std::memcpy(in1 + 8, in1, 8);
    // rot(IN1 xor OPc, r1 = 64 bits), then TEMP and c1 = 0.
    uint8_t block[16];
    for (int j = 0; j < 16; ++j) {
        int i = (j + 8) % 16;
        // IN1 and OPc are rotated but TEMP is not, so milenageOut, which rotates TEMP, cannot do
        // this step.
        block[j] = temp[j] ^ in1[i] ^ opc[i];
    }
    uint8_t out[16];
    aes.encrypt(block, out);
    for (int i = 0; i < 16; ++i)
        out[i] ^= opc[i];
    if (macA != nullptr)
        std::memcpy(macA, out, 8);
    if (macS != nullptr)
        std::memcpy(macS, out + 8, 8);
}

void milenageF2345(MilenageAes& aes, const uint8_t opc[16], const uint8_t rand[16], uint8_t res[8],
                   uint8_t ck[16], uint8_t ik[16], uint8_t ak[6], uint8_t akStar[6])
{
    uint8_t temp[16];
    milenageTemp(aes, opc, rand, temp);
    uint8_t out[16];
    // One block yields two results: AK is bytes 0 to 5 and RES is bytes 8 to 15. Both are copied
    // out before the f5* step reuses the buffer.
    milenageOut(aes, opc, temp, 0, 1, out);
    if (res != nullptr)
        std::memcpy(res, out + 8, 8);
    if (ak != nullptr)
        std::memcpy(ak, out, 6);
    if (ck != nullptr)
        milenageOut(aes, opc, temp, 4, 2, ck);
    if (ik != nullptr)
        milenageOut(aes, opc, temp, 8, 4, ik);
    if (akStar != nullptr) {
        milenageOut(aes, opc, temp, 12, 8, out);
        std::memcpy(akStar, out, 6);
    }
}

namespace {

// E_K and OPc of one computation under the configured OP.
struct MilenageContext {
    // Reads g_op, so haveOp must have returned true before a context is built.
    explicit MilenageContext(const uint8_t k[16]) : aes(k) { milenageOpc(aes, g_op, opc); }
    MilenageAes aes;
    uint8_t opc[16];
};

// SQN xor AK (either way round), over the 6 bytes of a sequence number.
void xorSqn(uint8_t out[6], const uint8_t a[6], const uint8_t b[6])
{
    for (int i = 0; i < 6; ++i)
        out[i] = a[i] ^ b[i];
}

} // namespace

// ---- Exports --------------------------------------------------------------

SIPSTACKCFG_API void AkaUseConfiguredOP(const uint8_t op[16])
{
    // Replaces a value read from the environment and also ends the Missing state.
    std::memcpy(g_op, op, 16);
    g_opState = OpState::Configured;
}

// Fills av around the RAND that the caller has already placed at offset 48: IK goes to 0, CK to
// 16, AUTN to 32 and XRES to 64.
SIPSTACKCFG_API void AkaCreateAV(const uint8_t k[16], const uint8_t sqn[6], const uint8_t amf[2], uint8_t* av)
{
    uint8_t* ik = av;
    uint8_t* ck = av + 16;
    uint8_t* autn = av + 32;
    const uint8_t* rand = av + 48;
    uint8_t* xres = av + 64;
    if (!haveOp()) {
        // Clears the 48 bytes before RAND and the 8 after it; RAND itself stays as the caller set
        // it.
        std::memset(av, 0, 48);
        std::memset(xres, 0, 8);
        return;
    }
    MilenageContext m(k);
    uint8_t ak[6];
    milenageF2345(m.aes, m.opc, rand, xres, ck, ik, ak, nullptr);
    uint8_t macA[8];
    milenageF1(m.aes, m.opc, rand, sqn, amf, macA, nullptr);
    // AUTN is 6 bytes of SQN xor AK, 2 of AMF and 8 of MAC-A, 16 in all.
    xorSqn(autn, sqn, ak);
    std::memcpy(autn + 6, amf, 2);
    std::memcpy(autn + 8, macA, 8);
}

SIPSTACKCFG_API void AkaCreateAVAndRand(const uint8_t k[16], const uint8_t sqn[6], const uint8_t amf[2], uint8_t* av)
{
    std::memset(av, 0, SIPSTACKCFG_AKA_AV_SIZE);
    if (!haveOp())
        return;
    if (!zqRandomBytes(av + 48, 16)) {
        std::memset(av, 0, SIPSTACKCFG_AKA_AV_SIZE);
        std::printf("AKA random source failed\n");
        return;
    }
    AkaCreateAV(k, sqn, amf, av);
}

SIPSTACKCFG_API int AkaCreateClientRES(const uint8_t rand[16], const uint8_t k[16], const uint8_t autn[16],
                                       uint8_t* av, int* macMatches)
{
    // The record is cleared before the inputs are read, so rand and autn must not point into av.
    std::memset(av, 0, SIPSTACKCFG_AKA_AV_SIZE);
    *macMatches = 0;
    if (!haveOp())
        return 0;
    std::memcpy(av + 48, rand, 16);
    std::memcpy(av + 32, autn, 16);
    MilenageContext m(k);
    uint8_t ak[6];
    milenageF2345(m.aes, m.opc, rand, av + 64, av + 16, av, ak, nullptr);
    uint8_t sqn[6];
    // XOR undoes itself: the first 6 bytes of AUTN xor AK give back the SQN, which f1 needs to
    // rebuild the MAC.
    xorSqn(sqn, autn, ak);
    uint8_t xmac[8];
    milenageF1(m.aes, m.opc, rand, sqn, autn + 6, xmac, nullptr);
    *macMatches = CRYPTO_memcmp(xmac, autn + 8, 8) == 0 ? 1 : 0;
    // RES, CK and IK stay in av even when the MAC differs, so callers must go by this result
    // before using them.
    return *macMatches;
}

SIPSTACKCFG_API void AkaCreateAutsParameter(const uint8_t rand[16], const uint8_t k[16], const uint8_t* /*autn*/,
                                            const uint8_t sqnMs[6], uint8_t auts[14])
{
    std::memset(auts, 0, 14);
    if (!haveOp())
        return;
    MilenageContext m(k);
    uint8_t akStar[6];
    milenageF2345(m.aes, m.opc, rand, nullptr, nullptr, nullptr, nullptr, akStar);
    // MAC-S is computed over the dummy AMF 0x0000 of re-synchronisation.
    milenageF1(m.aes, m.opc, rand, sqnMs, kResyncAmf, nullptr, auts + 6);
    // AUTS is 6 bytes of SQN xor AK* followed by the 8 bytes of MAC-S written above.
    xorSqn(auts, sqnMs, akStar);
}

SIPSTACKCFG_API int AkaGetNewSqnFromAutsParameter(const uint8_t rand[16], const uint8_t k[16],
                                                  const uint8_t auts[14], uint8_t sqn[6])
{
    std::memset(sqn, 0, 6);
    if (!haveOp())
        return 0;
    MilenageContext m(k);
    uint8_t akStar[6];
    milenageF2345(m.aes, m.opc, rand, nullptr, nullptr, nullptr, nullptr, akStar);
    uint8_t sqnMs[6];
    xorSqn(sqnMs, auts, akStar);
    uint8_t xmacS[8];
    milenageF1(m.aes, m.opc, rand, sqnMs, kResyncAmf, nullptr, xmacS);
    // sqn is still all zero here. A result of 0 stands for a missing OP as well as for a MAC that
    // differs.
    if (CRYPTO_memcmp(xmacS, auts + 6, 8) != 0)
        return 0;
    std::memcpy(sqn, sqnMs, 6);
    return 1;
}

SIPSTACKCFG_API void SipstackcfgAuthGenerateSQNValue(uint8_t sqn[6])
{
    uint32_t seconds = sstTimeInSecondsGet();
    uint32_t millis = sstTimeInMilliGet();
    // The low 16 bits of the seconds come first, then all 32 bits of the milliseconds, each low
    // byte first: seconds ending in 0x5678 give 0x78, 0x56.
    sqn[0] = uint8_t(seconds);
    sqn[1] = uint8_t(seconds >> 8);
    for (int i = 0; i < 4; ++i)
        sqn[2 + i] = uint8_t(millis >> (8 * i));
}
