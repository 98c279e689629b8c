// The connecting side of the chunk stream handshake for tests and fuzzing:
// first blocks with a version field, a digest and a public key placed by a
// scheme, the digest-form answer to the server's first block, and the
// ciphers of the encrypted variant.
#ifndef KVR_TESTS_CONTROL_HTTP_UTIL_CHUNK_TEST_CLIENT_H
#define KVR_TESTS_CONTROL_HTTP_UTIL_CHUNK_TEST_CLIENT_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "PLQMGUtils/ZQChannelSecurity.h"
#include "control/plqmg_control_http/util/zqchunkstream_internal.h"

namespace chunkout {

using namespace zqhandshake;

// A connecting side's first block: version field, and a digest (and a
// public key) placed by scheme 1 under the connecting side's key.
inline std::vector<uint8_t> clientBlock(uint8_t v4, uint8_t v5, uint8_t v6, uint8_t v7, bool digest = true,
                                 const DiffieHellman* dh = nullptr, int scheme = 1)
{
    std::vector<uint8_t> b(BLOCK);
    GetRandomBytes(b.data(), BLOCK);
    b[4] = v4;
    b[5] = v5;
    b[6] = v6;
    b[7] = v7;
    if (dh != nullptr) {
        int length = KEY;
        // A failure leaves a block the server refuses, which the tests see.
        if (!dh->getPublicKey(b.data() + keyPosition(b.data(), scheme), &length))
            b[0] ^= 1;
    }
    if (digest) {
        uint32_t pos = digestPosition(b.data(), scheme);
        if (!blockDigest(b.data(), pos, CONNECTING_KEY, b.data() + pos))
            b[pos] ^= 1;
    }
    return b;
}

// The connecting side's digest-form answer to the server's first block.
inline std::vector<uint8_t> clientReply(const std::vector<uint8_t>& serverFirst, int scheme)
{
    std::vector<uint8_t> reply(BLOCK);
    GetRandomBytes(reply.data(), BLOCK);
    uint8_t k[68];
    uint32_t n = combine(CONNECTING_FULL, k);
    uint8_t signingKey[32];
    uint32_t pos = digestPosition(serverFirst.data(), scheme);
    if (!CalcHMACSHA256(serverFirst.data() + pos, 32, k, n, signingKey) ||
        !CalcHMACSHA256(reply.data(), BLOCK - 32, signingKey, 32, reply.data() + BLOCK - 32))
        reply[BLOCK - 1] ^= 1;
    return reply;
}

// The connecting side of the encrypted variant: its key pair, the keys of
// both directions once the server's first block is known.
struct EncryptedClient {
    DiffieHellman dh;
    std::vector<uint8_t> first;
    uint8_t secret[128] = {};
    uint8_t serverKey[128] = {};
    std::unique_ptr<RC4> out;
    std::unique_ptr<RC4> in;

    EncryptedClient() { first = clientBlock(128, 0, 7, 2, true, &dh); }
    bool keysFrom(const std::vector<uint8_t>& serverFirst)
    {
        std::memcpy(serverKey, serverFirst.data() + keyPosition(serverFirst.data(), 1), 128);
        int length = 128;
        if (!dh.computeSecret(serverKey, 128, secret, &length))
            return false;
        uint8_t own[128];
        length = 128;
        if (!dh.getPublicKey(own, &length))
            return false;
        uint8_t k[32];
        CalcHMACSHA256(serverKey, 128, secret, 128, k);
        out.reset(new RC4(k, 16, true));
        CalcHMACSHA256(own, 128, secret, 128, k);
        in.reset(new RC4(k, 16, false));
        std::vector<uint8_t> skip(1536);
        int n = 1536;
        return out->encrypt(skip.data(), 1536, skip.data(), &n) && in->decrypt(skip.data(), 1536, skip.data(), &n);
    }
};

} // namespace chunkout

#endif
