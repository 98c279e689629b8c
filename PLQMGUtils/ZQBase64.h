// Base64: encoder and decoder between bytes and the 64-character text
// alphabet of RFC 4648, in the standard alphabet or a variant whose 64th
// character is '-' instead of '/'. The decoder accepts both spellings of
// that character whatever the alphabet.
//
// Decoding stops at the first character outside the alphabet ('=' and line
// breaks included): a group cut there yields the bytes its leading
// characters carry, and a group with fewer than two leading characters
// makes the text malformed.
//
// Threads: an object holds only its alphabet; any thread may use it.
// Buffers returned by encode and decode are the caller's, freed with
// std::free.
#ifndef KVR_PLQMGUTILS_ZQBASE64_H
#define KVR_PLQMGUTILS_ZQBASE64_H

#include "PLQMGUtils/ZQMBString.h"

class Base64 {
public:
    // What the character lookup gives for '=' and for a character outside
    // the alphabet.
    static const unsigned char PAD = 64;
    static const unsigned char INVALID = 127;

    // standard true: "A-Za-z0-9+/"; false: "A-Za-z0-9+-".
    explicit Base64(bool standard);
    virtual ~Base64();

    // The characters for *length bytes, zero-terminated; *length becomes the
    // number of characters (4 per started group of three, '=' padded).
    // Null, and nothing changed, when bytes or length is null.
    char* encode(const unsigned char* bytes, int* length) const;
    // The bytes of a zero-terminated text, followed by one zero byte. On
    // entry *size is the capacity to start the buffer with (0 is fine); on
    // return the number of bytes decoded. A malformed text gives null and
    // *size 0; a null text or size gives null.
    unsigned char* decode(const char* text, int* size) const;

    // encode over every byte of s, zero bytes included.
    ZQMBString encode(const ZQMBString& s) const;
    // The decoded bytes of s up to the first zero byte; empty when malformed.
    ZQMBString decode(const ZQMBString& s) const;

    // A second codec over whole groups, always in the variant alphabet: each
    // three bytes b0 b1 b2 become four characters, the first carrying the
    // top two bits of b0, b1 and b2 (as its bits 5-4, 3-2, 1-0) and the
    // others the low six bits of b0, b1, b2. No padding; decoding checks no
    // character. groups counts groups of 3 bytes / 4 characters. True.
    static bool encodeBlocks(const unsigned char* source, char* destination, int groups);
    static bool decodeBlocks(const char* source, unsigned char* destination, int groups);

    // The lookup of one character: 0-63, PAD or INVALID.
    static unsigned char lookup(char c);

private:
    const char* m_alphabet;
};

#endif
