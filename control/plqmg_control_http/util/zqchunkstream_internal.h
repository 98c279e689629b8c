// What the chunk stream writer's two halves and its tests share: the
// handshake's key constants and the digest schemes' positions.
//
// The constants are kept as two stored tables each and combined at run
// time by exclusive-or; a combined constant is a key, never text: it is not
// printed, logged or decoded anywhere.
#ifndef KVR_CONTROL_HTTP_UTIL_ZQCHUNKSTREAM_INTERNAL_H
#define KVR_CONTROL_HTTP_UTIL_ZQCHUNKSTREAM_INTERNAL_H

#include <cstdint>

namespace zqhandshake {

const uint32_t BLOCK = 1536;
const uint32_t DIGEST = 32;
const uint32_t KEY = 128;

enum Constant {
    CONNECTING_KEY = 0, // 30 bytes: the connecting side's, accepted on the peer's blocks
    ACCEPTING_KEY = 1,  // 36 bytes: ours, signing our first block
    SUFFIX = 2,         // 32 bytes
    CONNECTING_FULL = 3, // 62 bytes: the connecting key and the suffix
    ACCEPTING_FULL = 4  // 68 bytes: the accepting key and the suffix
};

// Writes the constant into out (room for 68 bytes); returns its length.
uint32_t combine(Constant which, uint8_t* out);

// Digest and public key positions of schemes 1 and 2 in a block.
uint32_t digestPosition(const uint8_t* block, int scheme);
uint32_t keyPosition(const uint8_t* block, int scheme);

// HMAC-SHA256 over the block's 1504 bytes around position, keyed with the
// constant, into out (32 bytes).
bool blockDigest(const uint8_t* block, uint32_t position, Constant key, uint8_t* out);

} // namespace zqhandshake

#endif
