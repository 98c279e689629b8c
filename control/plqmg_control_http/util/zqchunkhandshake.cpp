// The accepting side of the chunk stream handshake: version answers, the
// digest schemes, the reply forms and the key exchange with its ciphers.
#include "control/plqmg_control_http/util/zqchunkstream.h"

#include <cstring>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQChannelSecurity.h"
#include "PLQMGUtils/ZQChunkFormat.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/util/zqchunkstream_internal.h"

namespace zqhandshake {

namespace {

// Each constant is the exclusive-or of its two tables; peers depend on the
// combined values.
const uint8_t kConnectingA[30] = {
    0x18, 0x19, 0x51, 0x81, 0xe2, 0x7f, 0xfc, 0xdb, 0x04, 0xb6, 0xde, 0xfc,
    0x5b, 0x98, 0xc6, 0xb3, 0x18, 0x73, 0x00, 0x46, 0xd0, 0x94, 0x19, 0x07,
    0x88, 0x63, 0x2e, 0x9b, 0xf2, 0xd9,
};
const uint8_t kConnectingB[30] = {
    0x5f, 0x7c, 0x3f, 0xf4, 0x8b, 0x11, 0x99, 0xfb, 0x45, 0xd2, 0xb1, 0x9e,
    0x3e, 0xb8, 0x80, 0xdf, 0x79, 0x00, 0x68, 0x66, 0x80, 0xf8, 0x78, 0x7e,
    0xed, 0x11, 0x0e, 0xab, 0xc2, 0xe8,
};
const uint8_t kAcceptingA[36] = {
    0xae, 0x76, 0xc1, 0xfe, 0x98, 0xfe, 0x13, 0x75, 0x34, 0xfa, 0x0f, 0xe0,
    0xc2, 0xdb, 0x4c, 0xa6, 0xb0, 0x70, 0x03, 0x04, 0x79, 0x64, 0x2f, 0x76,
    0xa1, 0xd5, 0x6d, 0xb5, 0x9f, 0xdc, 0x0d, 0xd6, 0xda, 0x1a, 0x92, 0x8e,
};
const uint8_t kAcceptingB[36] = {
    0xe9, 0x13, 0xaf, 0x8b, 0xf1, 0x90, 0x76, 0x55, 0x75, 0x9e, 0x60, 0x82,
    0xa7, 0xfb, 0x0a, 0xca, 0xd1, 0x03, 0x6b, 0x24, 0x34, 0x01, 0x4b, 0x1f,
    0xc0, 0xf5, 0x3e, 0xd0, 0xed, 0xaa, 0x68, 0xa4, 0xfa, 0x2a, 0xa2, 0xbf,
};
const uint8_t kSuffixA[32] = {
    0x7c, 0xfc, 0x1c, 0xfe, 0x53, 0xe4, 0x7c, 0x14, 0xb8, 0xe0, 0xe4, 0xbf,
    0x38, 0x86, 0x9b, 0xbf, 0x9a, 0x40, 0x67, 0x0e, 0x8f, 0x92, 0x9f, 0x29,
    0xb1, 0xfb, 0x5e, 0xc0, 0x6d, 0x8f, 0xe3, 0xed,
};
const uint8_t kSuffixB[32] = {
    0x8c, 0x12, 0xde, 0xb4, 0xd3, 0x8c, 0xc2, 0xfc, 0x96, 0xe0, 0x34, 0x6e,
    0x3a, 0x18, 0xe5, 0xe8, 0xf4, 0xac, 0x3a, 0x23, 0xa6, 0x12, 0xf0, 0x82,
    0x22, 0x43, 0xb8, 0xf6, 0xa2, 0x64, 0xd2, 0x43,
};

void xorInto(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i)
        out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

inline uint32_t sum4(const uint8_t* p)
{
    return uint32_t(p[0]) + p[1] + p[2] + p[3];
}

} // namespace

uint32_t combine(Constant which, uint8_t* out)
{
    switch (which) {
    case CONNECTING_KEY:
        xorInto(out, kConnectingA, kConnectingB, 30);
        return 30;
    case ACCEPTING_KEY:
        xorInto(out, kAcceptingA, kAcceptingB, 36);
        return 36;
    case SUFFIX:
        xorInto(out, kSuffixA, kSuffixB, 32);
        return 32;
    case CONNECTING_FULL:
        xorInto(out, kConnectingA, kConnectingB, 30);
        xorInto(out + 30, kSuffixA, kSuffixB, 32);
        return 62;
    case ACCEPTING_FULL:
        xorInto(out, kAcceptingA, kAcceptingB, 36);
        xorInto(out + 36, kSuffixA, kSuffixB, 32);
        return 68;
    }
    return 0;
}

uint32_t digestPosition(const uint8_t* block, int scheme)
{
    return scheme == 1 ? sum4(block + 8) % 728 + 12 : sum4(block + 772) % 728 + 776;
}

uint32_t keyPosition(const uint8_t* block, int scheme)
{
    return scheme == 1 ? sum4(block + 1532) % 632 + 772 : sum4(block + 768) % 632 + 8;
}

bool blockDigest(const uint8_t* block, uint32_t position, Constant key, uint8_t* out)
{
    if (position + DIGEST > BLOCK)
        return false;
    uint8_t rest[BLOCK - DIGEST];
    std::memcpy(rest, block, position);
    std::memcpy(rest + position, block + position + DIGEST, BLOCK - DIGEST - position);
    uint8_t secret[68];
    uint32_t length = combine(key, secret);
    bool ok = CalcHMACSHA256(rest, sizeof rest, secret, length, out);
    std::memset(secret, 0, sizeof secret);
    return ok;
}

} // namespace zqhandshake

using namespace zqhandshake;
using namespace zqchunk;

namespace {

inline void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// HMAC-SHA256 of data keyed with a constant.
bool constantHmac(const uint8_t* data, size_t length, Constant key, uint8_t* out)
{
    uint8_t secret[68];
    uint32_t n = combine(key, secret);
    bool ok = CalcHMACSHA256(data, length, secret, n, out);
    std::memset(secret, 0, sizeof secret);
    return ok;
}

// The digest form of a reply: random bytes signed, in the last 32, with a
// key made from the digest being answered.
bool signReply(uint8_t* reply, const uint8_t* answeredDigest, Constant key)
{
    uint8_t signingKey[DIGEST];
    if (!constantHmac(answeredDigest, DIGEST, key, signingKey))
        return false;
    bool ok = CalcHMACSHA256(reply, BLOCK - DIGEST, signingKey, DIGEST, reply + BLOCK - DIGEST);
    std::memset(signingKey, 0, sizeof signingKey);
    return ok;
}

bool replySigned(const uint8_t* reply, const uint8_t* answeredDigest, Constant key)
{
    uint8_t signingKey[DIGEST];
    uint8_t expected[DIGEST];
    if (!constantHmac(answeredDigest, DIGEST, key, signingKey))
        return false;
    bool ok = CalcHMACSHA256(reply, BLOCK - DIGEST, signingKey, DIGEST, expected) &&
              std::memcmp(expected, reply + BLOCK - DIGEST, DIGEST) == 0;
    std::memset(signingKey, 0, sizeof signingKey);
    return ok;
}

// A peer whose version field announces kind 1 from 3.0.1 or kind 2 from
// 9.0.116 on expects the digest form of the reply.
bool recentPeer(const uint8_t* block)
{
    uint32_t version = uint32_t(block[4]) << 16 | uint32_t(block[5]) << 8 | block[6];
    if (block[7] == 1)
        return version >= (3u << 16 | 0u << 8 | 1u);
    if (block[7] == 2)
        return version >= (9u << 16 | 0u << 8 | 116u);
    return false;
}

void discardKeystream(RC4& cipher, uint32_t count, bool encrypting)
{
    uint8_t scratch[BLOCK];
    while (count > 0) {
        uint32_t n = count < BLOCK ? count : BLOCK;
        std::memset(scratch, 0, n);
        int out = static_cast<int>(n);
        bool ok = encrypting ? cipher.encrypt(scratch, static_cast<int>(n), scratch, &out)
                             : cipher.decrypt(scratch, static_cast<int>(n), scratch, &out);
        if (!ok || out != static_cast<int>(n))
            DumpAssertMessage(__FILE__, __LINE__);
        count -= n;
    }
}

} // namespace

void ZQChunkOutputStream::raise(int event, intptr_t arg1, intptr_t arg2)
{
    if (m_event != nullptr)
        m_event(m_eventContext, event, arg1, arg2);
}

void ZQChunkOutputStream::abandonKeyExchange()
{
    m_keyExchange.reset();
    std::memset(m_secret, 0, sizeof m_secret);
    // After the peer asked for encryption and we agreed, going on in clear
    // would send what the peer means to hide: stop and have the owner close.
    if (m_encryptionAgreed)
        m_failed = true;
    raise(EVENT_HANDSHAKE_FAIL, m_failed ? 1 : 0, 0);
}

void ZQChunkOutputStream::onVersion(int version)
{
    if (m_handshake == HS_DONE || m_firstPosition > 0 || m_failed)
        return;
    uint8_t v = static_cast<uint8_t>(version);
    switch (v) {
    case 4:
    case 5:
    case 7:
        m_handshake = HS_DONE;
        return;
    case 6:
        m_version = 6;
        m_encryptionAgreed = (m_modeBits & (MODE_SCHEME1 | MODE_SCHEME2)) != 0;
        if (m_encryptionAgreed)
            m_keyExchange.reset(new DiffieHellman());
        m_handshake = HS_FIRST;
        return;
    default:
        m_version = v;
        m_handshake = HS_FIRST;
        return;
    }
}

void ZQChunkOutputStream::buildFirstBlock()
{
    uint8_t* block = m_firstBlock;
    GetRandomBytes(block, BLOCK);
    putBe32(block, static_cast<uint32_t>(ZQTime::GetTime()));
    block[4] = 5;
    block[5] = 0;
    block[6] = 4;
    block[7] = 1;
    int scheme = 1;
    if (m_version == 6) {
        scheme = (m_modeBits & MODE_SCHEME1) != 0 ? 1 : (m_modeBits & MODE_SCHEME2) != 0 ? 2 : 0;
        int length = KEY;
        if (scheme == 0 || !m_keyExchange || !m_keyExchange->getPublicKey(m_ownKey, &length)) {
            abandonKeyExchange();
            scheme = 1;
        } else {
            std::memcpy(block + keyPosition(block, scheme), m_ownKey, KEY);
        }
    }
    m_firstDigest = digestPosition(block, scheme);
    if (!blockDigest(block, m_firstDigest, ACCEPTING_KEY, block + m_firstDigest))
        m_firstDigest = 0;
}

void ZQChunkOutputStream::writeHandshake(bool& wrote)
{
    if (m_handshake == HS_FIRST && !m_firstBlockSent) {
        if (m_send == nullptr)
            return;
        if (m_firstPosition == 0) {
            if (m_version == 6 && (m_modeBits & (MODE_SCHEME1 | MODE_SCHEME2)) == 0) {
                m_version = 3;
                abandonKeyExchange();
            }
            if (m_failed)
                return;
            if (m_version >= 3)
                buildFirstBlock();
            if (m_failed)
                return;
            uint8_t version = m_version;
            uint32_t taken = m_send(m_sendContext, &version, 1, nullptr, SEND_ALL | SEND_HEADER);
            if (taken != 1)
                DumpAssertMessage(__FILE__, __LINE__);
            m_bytesSent += 1;
            m_firstPosition = 1;
            wrote = true;
        }
        if (m_version >= 3) {
            uint32_t taken = m_send(m_sendContext, m_firstBlock, BLOCK, nullptr, SEND_ALL | SEND_HEADER);
            if (taken != BLOCK)
                DumpAssertMessage(__FILE__, __LINE__);
            m_bytesSent += BLOCK;
            m_firstPosition = 1 + BLOCK;
            wrote = true;
        }
        m_firstBlockSent = true;
        m_handshake = (m_version == 3 || m_version == 6) ? HS_REPLY : HS_DONE;
        return;
    }
    if (m_handshake == HS_REPLY && m_reply && m_send != nullptr) {
        uint32_t offset = BLOCK - m_replyLeft;
        uint32_t taken = m_send(m_sendContext, m_reply.get() + offset, m_replyLeft, nullptr, SEND_ALL | SEND_IN_PLACE);
        if (taken > m_replyLeft)
            taken = m_replyLeft;
        if (taken > 0)
            wrote = true;
        m_replyLeft -= taken;
        m_bytesSent += taken;
        if (m_replyLeft > 0)
            return;
        if (m_keyExchange) {
            // Everything after the reply block is encrypted.
            uint8_t key[DIGEST];
            if (CalcHMACSHA256(m_peerKey, KEY, m_secret, KEY, key)) {
                m_outputCipher.reset(new RC4(key, 16, true));
                discardKeystream(*m_outputCipher, BLOCK, true);
            } else {
                abandonKeyExchange();
            }
            std::memset(key, 0, sizeof key);
        }
        m_reply.reset();
        m_handshake = HS_DONE;
    }
}

void ZQChunkOutputStream::onFirstBlock(const uint8_t* block, uint32_t millis)
{
    if (m_handshake == HS_DONE || m_reply || m_failed)
        return;
    bool allZero = true;
    for (uint32_t i = 0; i < BLOCK && allZero; ++i)
        allZero = block[i] == 0;
    if (allZero)
        abandonKeyExchange();

    // The peer's digest: scheme 1 then 2, each with the connecting side's
    // key and then ours.
    static const struct {
        int scheme;
        Constant key;
    } kTries[4] = {{1, CONNECTING_KEY}, {1, ACCEPTING_KEY}, {2, CONNECTING_KEY}, {2, ACCEPTING_KEY}};
    int matched = 0;
    uint32_t peerDigest = 0;
    for (const auto& attempt : kTries) {
        if (allZero)
            break;
        uint32_t position = digestPosition(block, attempt.scheme);
        uint8_t digest[DIGEST];
        if (blockDigest(block, position, attempt.key, digest) && std::memcmp(digest, block + position, DIGEST) == 0) {
            matched = attempt.scheme;
            peerDigest = position;
            std::memcpy(m_peerKey, block + keyPosition(block, attempt.scheme), KEY);
            break;
        }
    }

    if (m_version == 6 && m_keyExchange) {
        int length = KEY;
        if ((m_modeBits & (MODE_SCHEME1 | MODE_SCHEME2)) == 0 || matched == 0 ||
            !m_keyExchange->computeSecret(m_peerKey, KEY, m_secret, &length))
            abandonKeyExchange();
    } else if (m_version == 6 && !allZero) {
        abandonKeyExchange();
    }
    if (m_failed)
        return;

    m_reply.reset(new uint8_t[BLOCK]);
    m_replyLeft = BLOCK;
    uint8_t* reply = m_reply.get();
    if (recentPeer(block)) {
        GetRandomBytes(reply, BLOCK);
        if (!signReply(reply, matched != 0 ? block + peerDigest : block, ACCEPTING_FULL))
            DumpAssertMessage(__FILE__, __LINE__);
    } else {
        std::memcpy(reply, block, BLOCK);
        putBe32(reply + 4, millis);
    }
}

void ZQChunkOutputStream::onSecondBlock(const uint8_t* block)
{
    if (m_failed)
        return;
    if (m_firstDigest == 0) {
        abandonKeyExchange();
        return;
    }
    bool echoed = std::memcmp(block, m_firstBlock, 4) == 0 && std::memcmp(block + 8, m_firstBlock + 8, BLOCK - 8) == 0;
    if (!echoed && !replySigned(block, m_firstBlock + m_firstDigest, CONNECTING_FULL) &&
        !replySigned(block, m_firstBlock + m_firstDigest, ACCEPTING_FULL)) {
        abandonKeyExchange();
        return;
    }
    if (m_keyExchange) {
        uint8_t material[DIGEST];
        if (CalcHMACSHA256(m_ownKey, KEY, m_secret, KEY, material))
            raise(EVENT_INPUT_KEY, reinterpret_cast<intptr_t>(material), 0);
        else
            abandonKeyExchange();
        std::memset(material, 0, sizeof material);
    }
}

void ZQChunkOutputStream::onPresetKey(const uint8_t* key, uint32_t skip)
{
    if (m_outputCipher) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    m_outputCipher.reset(new RC4(key, 16, true));
    discardKeystream(*m_outputCipher, skip, true);
}

void ZQChunkOutputStream::decryptInput(const uint8_t* key)
{
    ZQMutexLock guard(m_lock);
    if (m_inputCipher || key == nullptr) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    m_inputCipher.reset(new RC4(key, 16, false));
    discardKeystream(*m_inputCipher, BLOCK, false);
}

RC4* ZQChunkOutputStream::inputCipher()
{
    ZQMutexLock guard(m_lock);
    return m_inputCipher.get();
}
