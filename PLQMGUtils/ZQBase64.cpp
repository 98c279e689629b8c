#include "PLQMGUtils/ZQBase64.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kVariant[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

// The decoder grows its buffer in steps of this many zero-filled bytes.
const int kGrowStep = 256;

unsigned char variantReverse(unsigned char c)
{
    const char* p = c != 0 ? std::strchr(kVariant, c) : nullptr;
    return p != nullptr ? static_cast<unsigned char>(p - kVariant) : 255;
}

} // namespace

Base64::Base64(bool standard) : m_alphabet(standard ? kStandard : kVariant)
{
}

Base64::~Base64() = default;

unsigned char Base64::lookup(char ch)
{
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned char>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned char>(c - 'a' + 26);
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0' + 52);
    if (c == '+')
        return 62;
    if (c == '/' || c == '-')
        return 63;
    if (c == '=')
        return PAD;
    return INVALID;
}

char* Base64::encode(const unsigned char* bytes, int* length) const
{
    if (bytes == nullptr || length == nullptr)
        return nullptr;
    int n = *length > 0 ? *length : 0;
    int outLen = (n + 2) / 3 * 4;
    char* out = static_cast<char*>(std::malloc(static_cast<size_t>(outLen) + 1));
    if (out == nullptr)
        return nullptr;
    char* o = out;
    int i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *o++ = m_alphabet[(v >> 18) & 63];
        *o++ = m_alphabet[(v >> 12) & 63];
        *o++ = m_alphabet[(v >> 6) & 63];
        *o++ = m_alphabet[v & 63];
    }
    if (n - i == 2) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        *o++ = m_alphabet[(v >> 18) & 63];
        *o++ = m_alphabet[(v >> 12) & 63];
        *o++ = m_alphabet[(v >> 6) & 63];
        *o++ = '=';
    } else if (n - i == 1) {
        unsigned v = bytes[i] << 16;
        *o++ = m_alphabet[(v >> 18) & 63];
        *o++ = m_alphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    }
    *o = '\0';
    *length = outLen;
    return out;
}

unsigned char* Base64::decode(const char* text, int* size) const
{
    if (text == nullptr || size == nullptr)
        return nullptr;
    int capacity = *size > 0 ? *size : 0;
    unsigned char* out = static_cast<unsigned char*>(std::calloc(static_cast<size_t>(capacity) + 1, 1));
    if (out == nullptr) {
        *size = 0;
        return nullptr;
    }
    int used = 0;
    const char* p = text;
    bool malformed = false;
    for (;;) {
        // Room for a whole group and the zero byte that always follows.
        if (capacity - used < 4) {
            unsigned char* grown = static_cast<unsigned char*>(
                std::realloc(out, static_cast<size_t>(capacity) + kGrowStep + 1));
            if (grown == nullptr) {
                std::free(out);
                *size = 0;
                return nullptr;
            }
            out = grown;
            std::memset(out + capacity + 1, 0, kGrowStep);
            capacity += kGrowStep;
        }
        if (p[0] == '\0')
            break;
        unsigned char v[4];
        int have = 0;
        while (have < 4 && p[have] != '\0') {
            v[have] = lookup(p[have]);
            ++have;
        }
        // The end of the text counts as a character outside the alphabet.
        for (int k = have; k < 4; ++k)
            v[k] = INVALID;
        if (v[0] > 63 || v[1] > 63) {
            malformed = true;
            break;
        }
        out[used++] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
        if (v[2] > 63)
            break;
        out[used++] = static_cast<unsigned char>((v[1] << 4) | (v[2] >> 2));
        if (v[3] > 63)
            break;
        out[used++] = static_cast<unsigned char>((v[2] << 6) | v[3]);
        p += 4;
    }
    if (malformed) {
        std::free(out);
        *size = 0;
        return nullptr;
    }
    out[used] = 0;
    *size = used;
    return out;
}

ZQMBString Base64::encode(const ZQMBString& s) const
{
    int length = s.size();
    char* text = encode(reinterpret_cast<const unsigned char*>(s.c_str()), &length);
    if (text == nullptr)
        return ZQMBString();
    ZQMBString result(text, length);
    std::free(text);
    return result;
}

ZQMBString Base64::decode(const ZQMBString& s) const
{
    int size = 0;
    unsigned char* bytes = decode(s.c_str(), &size);
    if (bytes == nullptr)
        return ZQMBString();
    ZQMBString result(reinterpret_cast<const char*>(bytes));
    std::free(bytes);
    return result;
}

bool Base64::encodeBlocks(const unsigned char* source, char* destination, int groups)
{
    for (int g = 0; g < groups; ++g) {
        const unsigned char* b = source + 3 * g;
        char* d = destination + 4 * g;
        d[0] = kVariant[((b[0] >> 6) << 4) | ((b[1] >> 6) << 2) | (b[2] >> 6)];
        d[1] = kVariant[b[0] & 63];
        d[2] = kVariant[b[1] & 63];
        d[3] = kVariant[b[2] & 63];
    }
    return true;
}

bool Base64::decodeBlocks(const char* source, unsigned char* destination, int groups)
{
    for (int g = 0; g < groups; ++g) {
        const char* s = source + 4 * g;
        unsigned char* b = destination + 3 * g;
        unsigned char top = variantReverse(static_cast<unsigned char>(s[0]));
        b[0] = static_cast<unsigned char>(((top << 2) & 0xC0) | (variantReverse(static_cast<unsigned char>(s[1])) & 63));
        b[1] = static_cast<unsigned char>(((top << 4) & 0xC0) | (variantReverse(static_cast<unsigned char>(s[2])) & 63));
        b[2] = static_cast<unsigned char>(((top << 6) & 0xC0) | (variantReverse(static_cast<unsigned char>(s[3])) & 63));
    }
    return true;
}
