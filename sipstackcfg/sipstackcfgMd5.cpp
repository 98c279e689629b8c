// MD5 message digest (RFC 1321) with its reference interface: the context
// layout {state, bit count low word first, 64-byte buffer} is part of the
// library's interface.
#include "sipstackcfg/sipstackcfg_internal.h"

#include <cstdio>
#include <cstring>

namespace {

// n must be 1 to 31: with 0 the right shift would be by 32, which is undefined. The shifts in
// kShift run from 4 to 23.
inline uint32_t rotl(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Per-round shift amounts and the sine-derived constants of RFC 1321 3.4.
const int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void transform(uint32_t state[4], const uint8_t block[64])
{
    // The words are assembled low byte first, whatever the host's byte order or the block's
    // alignment: bytes 01 02 03 04 become 0x04030201.
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8
             | uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            // Each round visits all 16 words in its own order: step 16 reads word 81 % 16 = 1, and
            // step 17 reads word 86 % 16 = 6.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The old d is saved first and stored in a last, because the sum for b still needs the old
        // a.
        uint32_t next = d;
        d = c;
        c = b;
        b = b + rotl(a + f + kSine[i] + x[g], kShift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

SIPSTACKCFG_API void SipstackcfgMD5Init(SipstackcfgMD5Ctx* ctx)
{
    ctx->count[0] = ctx->count[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

SIPSTACKCFG_API void SipstackcfgMD5Update(SipstackcfgMD5Ctx* ctx, const uint8_t* input, uint32_t length)
{
    // The number of bytes waiting in the buffer, taken from the bit count.
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    uint32_t bitsLow = length << 3;
    ctx->count[0] += bitsLow;
    // A sum smaller than its addend has wrapped: 0xfffffff8 + 16 gives 8, so one is carried into
    // the high word.
    if (ctx->count[0] < bitsLow)
        ++ctx->count[1];
    // Adds the top three bits that length << 3 lost.
    ctx->count[1] += length >> 29;

    uint32_t partLength = 64 - index;
    uint32_t i = 0;
    // With 60 bytes waiting and 10 new ones, 4 complete the block and the other 6 start the next
    // one.
    if (length >= partLength) {
        std::memcpy(ctx->buffer + index, input, partLength);
        transform(ctx->state, ctx->buffer);
        for (i = partLength; i + 63 < length; i += 64)
            transform(ctx->state, input + i);
        index = 0;
    }
    if (length > i)
        std::memcpy(ctx->buffer + index, input + i, length - i);
}

SIPSTACKCFG_API void SipstackcfgMD5Final(uint8_t digest[16], SipstackcfgMD5Ctx* ctx)
{
    // The length is saved before padding, since the Update calls below change the count.
    uint8_t bits[8];
    for (int i = 0; i < 8; ++i)
        bits[i] = uint8_t(ctx->count[i / 4] >> (8 * (i % 4)));
    static const uint8_t padding[64] = {0x80};
    uint32_t index = (ctx->count[0] >> 3) & 0x3f;
    // Padding runs up to byte 56 of a block, leaving 8 for the length. 55 waiting bytes need 1,
    // while 56 need 64, the whole padding array.
    uint32_t padLength = index < 56 ? 56 - index : 120 - index;
    SipstackcfgMD5Update(ctx, padding, padLength);
    SipstackcfgMD5Update(ctx, bits, 8);
    for (int i = 0; i < 16; ++i)
        digest[i] = uint8_t(ctx->state[i / 4] >> (8 * (i % 4)));
    // The context is wiped, so it needs SipstackcfgMD5Init before it is used again.
    std::memset(ctx, 0, sizeof *ctx);
}

// text must have room for 33 characters: two per byte and the terminator.
SIPSTACKCFG_API void SipstackcfgMD5toString(const uint8_t digest[16], char* text)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0xf];
    }
    text[32] = '\0';
}
