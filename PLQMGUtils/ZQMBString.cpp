/*
 * Implements a byte string whose single pointer is either the shared null byte or a block obtained
 * from the string pool. Operations that change the text hand the pointer to the pool and store the
 * one that comes back, so a pointer taken earlier from c_str() must not be used after a change.
 * The length comes from the pool, while searches, comparisons and number parsing use C string
 * functions and stop at the first zero byte. The comparison operators and both comparators go
 * through two helpers that read null as empty text.
 */
#include "PLQMGUtils/ZQMBString.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include <boost/lexical_cast.hpp>

#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStringPool.h"
#include "PLQMGUtils/ZQString_internal.h"

// Default construction only takes the address of the shared null byte and the destructor skips it,
// so this static object calls the pool neither at start-up nor at exit.
const ZQMBString ZQMBString::EMPTY;

namespace {

inline ZQStringPool* pool()
{
    return ZQStrUtil::poolInstance();
}

inline const char* nullString()
{
    return reinterpret_cast<const char*>(&ZQStringPool::g_chNull);
}

// Reduces the result of strcmp to -1, 0 or 1; null equals the empty string and sorts before other
// text.
int bytewise(const char* a, const char* b)
{
    if (a == nullptr)
        a = nullString();
    if (b == nullptr)
        b = nullString();
    int r = std::strcmp(a, b);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int noCase(const char* a, const char* b)
{
    return strcasecmp(a != nullptr ? a : nullString(), b != nullptr ? b : nullString());
}

// Space and the bytes 9 to 13, tested directly: isspace would depend on the locale and must not be
// given a negative char.
inline bool isByteSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

ZQMBString::ZQMBString() : m_pStr(nullString()) {}

ZQMBString::ZQMBString(const ZQMBString& s) : m_pStr(pool()->get(s.m_pStr, s.size())) {}

ZQMBString::ZQMBString(const char* s) : m_pStr(nullString())
{
    if (s != nullptr)
        m_pStr = pool()->get(s, -1);
}

ZQMBString::ZQMBString(const char* s, int n) : m_pStr(nullString())
{
    if (s != nullptr && n != 0)
        m_pStr = pool()->get(s, n);
}

ZQMBString::~ZQMBString()
{
    // The shared null byte is no block of this string, so it is not released here. operator= and
    // clear make no such test and rely on the pool accepting it.
    if (m_pStr != nullptr && m_pStr != nullString())
        pool()->release(m_pStr);
    // A store to an object whose lifetime ends here is dead to the
    // optimiser; through a volatile lvalue it must be kept, so a stale
    // reference reads a null (empty) string, never a released block.
    *static_cast<const char* volatile*>(&m_pStr) = nullptr;
}

ZQMBString& ZQMBString::operator=(const ZQMBString& s)
{
    if (this == &s)
        return *this;
    // The new block is obtained before the old one is released: both strings may hold the same
    // block, and releasing first could free the text about to be taken.
    const char* block = pool()->get(s.m_pStr, s.size());
    pool()->release(m_pStr);
    m_pStr = block;
    return *this;
}

void ZQMBString::copyString(int n, const char* s)
{
    if (s == nullptr)
        n = 0;
    m_pStr = pool()->copy(m_pStr, s != nullptr ? s : nullString(), n);
}

void ZQMBString::clear()
{
    // A cleared string gives its block back and holds the shared empty
    // string, as a new one does.
    pool()->release(m_pStr);
    m_pStr = nullString();
}

ZQMBString& ZQMBString::operator+=(const ZQMBString& s)
{
    m_pStr = pool()->append(m_pStr, s.m_pStr, s.size());
    return *this;
}

ZQMBString& ZQMBString::operator+=(char c)
{
    m_pStr = pool()->append(m_pStr, &c, 1);
    return *this;
}

int ZQMBString::size() const
{
    return m_pStr == nullptr ? 0 : pool()->length(m_pStr);
}

bool ZQMBString::isEmpty() const
{
    // Looks at the first byte only, so text that begins with a zero byte counts as empty whatever
    // size() says.
    return m_pStr == nullptr || m_pStr[0] == 0;
}

char ZQMBString::charAt(int i) const
{
    return (i < 0 || i >= size()) ? 0 : m_pStr[i];
}

int ZQMBString::indexOf(char c) const
{
    return zqstr::indexOf(m_pStr, c);
}

int ZQMBString::indexOf(const char* s) const
{
    if (s == nullptr || *s == 0)
        return 0;
    const char* hit = std::strstr(m_pStr, s);
    return hit != nullptr ? static_cast<int>(hit - m_pStr) : -1;
}

int ZQMBString::lastIndexOf(char c) const
{
    return zqstr::lastIndexOf(m_pStr, c);
}

// An empty or null search text gives 0, as in indexOf, not the end of the string.
int ZQMBString::lastIndexOf(const char* s) const
{
    if (s == nullptr || *s == 0)
        return 0;
    int found = -1;
    // The search resumes one byte after each hit, so overlapping hits count: "aa" in "aaa" is
    // found at 0, then at 1, and 1 is returned.
    for (const char* hit = std::strstr(m_pStr, s); hit != nullptr; hit = std::strstr(hit + 1, s))
        found = static_cast<int>(hit - m_pStr);
    return found;
}

bool ZQMBString::equals(const ZQMBString& o) const
{
    if (m_pStr == o.m_pStr)
        return true;
    ZQStringPool* p = pool();
    // Two interned blocks at different addresses hold different text, so the bytes need no
    // comparison. If either block is not interned, equal text may lie at two addresses and strcmp
    // decides.
    if (p->type(m_pStr) == ZQStringPool::TYPE_INTERNED && p->type(o.m_pStr) == ZQStringPool::TYPE_INTERNED)
        return false;
    return std::strcmp(m_pStr, o.m_pStr) == 0;
}

bool ZQMBString::equalsIgnoreCase(const ZQMBString& o) const
{
    return m_pStr == o.m_pStr || noCase(m_pStr, o.m_pStr) == 0;
}

ZQMBString ZQMBString::substring(int start, int count) const
{
    int k = zqstr::substringUnits(size(), start, count);
    if (k == 0)
        return ZQMBString();
    return ZQMBString(m_pStr + start, k);
}

ZQMBString ZQMBString::substring(int n) const
{
    return substring(0, n);
}

void ZQMBString::trim()
{
    int len = size();
    int b = 0;
    int n = zqstr::trimmedRange(m_pStr, len, isByteSpace, b);
    // The source lies inside the string's own block, so the pool's copy has to cope with that. For
    // "  ab " len is 5, b is 2 and n is 2; with nothing to trim the block is left alone.
    if (n != len)
        m_pStr = pool()->copy(m_pStr, m_pStr + b, n);
}

int ZQMBString::atoi() const
{
    return static_cast<int>(std::strtol(m_pStr, nullptr, 10));
}

long ZQMBString::atol() const
{
    return std::strtol(m_pStr, nullptr, 10);
}

long long ZQMBString::atoi64() const
{
    return std::strtoll(m_pStr, nullptr, 10);
}

double ZQMBString::atof() const
{
    return std::strtod(m_pStr, nullptr);
}

namespace {

template <class V>
ZQMBString printed(const char* fmt, V v)
{
    char buf[64];
    // snprintf returns the length the full text would have, not what it stored, so a format used
    // here must fit in 63 characters. An encoding error gives a negative n and thus the empty
    // string.
    int n = std::snprintf(buf, sizeof buf, fmt, v);
    return ZQMBString(buf, n > 0 ? n : 0);
}

} // namespace

ZQMBString ZQMBString::toString(short v) { return printed("%hd", v); }
ZQMBString ZQMBString::toString(int v) { return printed("%d", v); }
ZQMBString ZQMBString::toString(unsigned int v) { return printed("%u", v); }
ZQMBString ZQMBString::toString(long v) { return printed("%ld", v); }
ZQMBString ZQMBString::toString(const void* p) { return printed("%p", p); }

ZQMBString ZQMBString::toString(double v)
{
    try {
        std::string s = boost::lexical_cast<std::string>(v);
        return ZQMBString(s.c_str(), static_cast<int>(s.size()));
    } catch (const boost::bad_lexical_cast&) {
        return ZQMBString();
    }
}

// Decodes within one buffer: the write index w never passes the read index r, since an escape of
// several bytes shrinks to one. "a%20b" goes from 5 bytes to 3. A '%' that starts no valid escape
// is kept as an ordinary character.
void ZQMBString::unescape()
{
    if (isEmpty())
        return;
    ZQStringPool* pl = pool();
    // The block may be shared with other strings, so a writable one is needed before the first
    // store, and m_pStr must follow it at once.
    char* p = pl->toMutable(m_pStr);
    m_pStr = p;
    int len = pl->length(p);
    bool met = false;
    int w = 0;
    int r = 0;
    while (r < len) {
        if (p[r] != '%') {
            p[w++] = p[r++];
            continue;
        }
        met = true;
        int used = 0;
        int byte = zqstr::parseEscape(p, r, len, used);
        if (byte < 0) {
            p[w++] = p[r++];
            continue;
        }
        p[w++] = static_cast<char>(byte);
        r += used;
    }
    // Without any '%' each byte was written back to its own place, so terminator and stored length
    // still hold.
    if (met) {
        p[w] = 0;
        pl->updateLength(p);
    }
}

ZQMBString ZQMBString::escape(bool escapeSpace) const
{
    int len = size();
    if (len == 0)
        return ZQMBString();
    // Worst case: each byte becomes three, plus one spare; 10 bytes need 31.
    size_t need = 3 * static_cast<size_t>(len) + 1;
    zqstr::Scratch<char, 1024> buf(need);
    char* out = buf.get();
    static const char hex[] = "0123456789abcdef";
    int w = 0;
    for (int i = 0; i < len; ++i) {
        // As a signed char, a byte of 0x80 or above is negative and passes the c < 0x1A test, so
        // UTF-8 sequences are copied unchanged, as are 0x00 to 0x19. A '/' (0x2F) becomes "%2f".
        auto c = static_cast<signed char>(m_pStr[i]);
        bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (c < 0x1A || alnum || (c == ' ' && !escapeSpace)) {
            out[w++] = static_cast<char>(c);
            continue;
        }
        out[w++] = '%';
        out[w++] = hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        out[w++] = hex[static_cast<unsigned char>(c) & 0xF];
    }
    return ZQMBString(out, w);
}

void ZQMBString::replace(const char& from, const char& to)
{
    if (isEmpty())
        return;
    // The arguments are references and may point into this string's own block, which toMutable can
    // replace, so their values are taken first.
    char f = from;
    char t = to;
    char* p = pool()->toMutable(m_pStr);
    m_pStr = p;
    zqstr::replaceUnits(p, pool()->length(p), f, t);
}

// The overloads for plain pointers compare without building a temporary string in the pool.
bool operator==(const ZQMBString& a, const ZQMBString& b) { return bytewise(a.c_str(), b.c_str()) == 0; }
bool operator==(const ZQMBString& a, const char* b) { return bytewise(a.c_str(), b) == 0; }
bool operator==(const char* a, const ZQMBString& b) { return bytewise(a, b.c_str()) == 0; }
bool operator!=(const ZQMBString& a, const char* b) { return bytewise(a.c_str(), b) != 0; }
bool operator!=(const char* a, const ZQMBString& b) { return bytewise(a, b.c_str()) != 0; }
bool operator<(const ZQMBString& a, const ZQMBString& b) { return bytewise(a.c_str(), b.c_str()) < 0; }
bool operator<(const ZQMBString& a, const char* b) { return bytewise(a.c_str(), b) < 0; }
bool operator<(const char* a, const ZQMBString& b) { return bytewise(a, b.c_str()) < 0; }
bool operator>(const ZQMBString& a, const char* b) { return bytewise(a.c_str(), b) > 0; }
bool operator>(const char* a, const ZQMBString& b) { return bytewise(a, b.c_str()) > 0; }
bool operator<=(const ZQMBString& a, const ZQMBString& b) { return bytewise(a.c_str(), b.c_str()) <= 0; }
bool operator<=(const ZQMBString& a, const char* b) { return bytewise(a.c_str(), b) <= 0; }
bool operator<=(const char* a, const ZQMBString& b) { return bytewise(a, b.c_str()) <= 0; }
bool operator>=(const ZQMBString& a, const ZQMBString& b) { return bytewise(a.c_str(), b.c_str()) >= 0; }
bool operator>=(const ZQMBString& a, const char* b) { return bytewise(a.c_str(), b) >= 0; }
bool operator>=(const char* a, const ZQMBString& b) { return bytewise(a, b.c_str()) >= 0; }

bool ZQMBStringCompare::operator()(const ZQMBString& a, const ZQMBString& b) const
{
    return bytewise(a.c_str(), b.c_str()) < 0;
}

// Keys that differ only in the case of letters are equivalent, so a map or set using this order
// keeps one entry for "Abc" and "ABC".
bool ZQMBStringCompareNoCase::operator()(const ZQMBString& a, const ZQMBString& b) const
{
    return noCase(a.c_str(), b.c_str()) < 0;
}
