/*
 * Holds text as one pointer to a pool block: a change hands the current block to the pool and
 * stores the pointer that comes back. The empty string is one shared address outside that
 * exchange, so helpers test for it before they read a block's stored length or type. Byte text
 * passes through the UTF-8 decoder into scratch memory or a private block first, and numbers and
 * formatted text come from the wide formatter. Comparisons and searches stop at the first zero
 * unit, while copies and appends between strings use the stored length, so the two can differ for
 * text with an embedded zero.
 */
#include "PLQMGUtils/ZQString.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <memory>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQStrUtil_internal.h"
#include "PLQMGUtils/ZQStringPool.h"
#include "PLQMGUtils/ZQStringPool_internal.h"
#include "PLQMGUtils/ZQString_internal.h"
#include "platform/zqCodePage.h"

// The default constructor only takes an address and the destructor skips the shared empty string,
// so this object never needs the pool.
const ZQString ZQString::EMPTY;

namespace {

// The pool once it exists, without a call; poolInstance builds it.
inline ZQStringPool* pool()
{
    // Acquire ordering lets a thread that sees the pointer also see what was written before a
    // release store of it.
    ZQStringPool* p = __atomic_load_n(&ZQStrUtil::m_gStringPool, __ATOMIC_ACQUIRE);
    return p != nullptr ? p : ZQStrUtil::poolInstance();
}

inline const char16_t* nullString()
{
    return &ZQStringPool::g_chNull;
}

// The stored length of a block (0 for the empty string).
inline int unitsOf(const char16_t* p)
{
    // This can exceed the distance to the first zero unit, because a string built with an explicit
    // count may contain zeros.
    return p == nullString() ? 0 : zqpool::storedLength(p);
}

// A block with p's characters, as ZQStringPool::get gives it: a private
// block, made here without the call, for what is too long to be interned.
inline const char16_t* copyBlock(const char16_t* p)
{
    if (p == nullString())
        return p;
    // Taking the stored length rather than scanning keeps units that follow an embedded zero.
    const int n = zqpool::storedLength(p);
    if (n <= ZQStringPool::s_maxPoolStringSize)
        return pool()->get(p, n);
    char16_t* q = zqpool::newPrivate<char16_t>(n);
    std::memcpy(q, p, static_cast<size_t>(n) * sizeof(char16_t));
    return q;
}

// Gives p back to the pool; a private block is freed here at once, as
// ZQStringPool::release would.
inline void releaseBlock(const char16_t* p)
{
    // The shared empty string belongs to no single object and must not be given back.
    if (p == nullptr || p == nullString())
        return;
    if (zqpool::storedType(p) == ZQStringPool::TYPE_PRIVATE)
        zqpool::freeBlock(p);
    else
        pool()->release(p);
}

using zqstr::parseEscape;
using WideScratch = zqstr::Scratch<char16_t, 1024>;

// Decodes n bytes of UTF-8 into buf (n + 1 units) and terminates it; the
// unit count, below 1 for empty or invalid text. What UTF8ToWideChar gives
// with that room, with runs of ASCII bytes taken without the per-sequence
// call.
int decodeUtf8(const char* s, int n, char16_t* buf)
{
    // Null gives -1 and n = 0 gives 0, so callers test for a count below 1 and need no separate
    // error path.
    if (s == nullptr || n < 0)
        return -1;
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    int units = 0;
    int i = 0;
    while (i < n) {
        if (b[i] < 0x80) {
            // Eight ASCII bytes at once; else byte by byte up to the
            // sequence among the next eight (or the end).
            std::uint64_t word = 0;
            // The mask picks the top bit of each of the eight bytes, so zero means all are ASCII
            // whatever the byte order. The memcpy avoids an unaligned read, and i + 8 <= n keeps
            // it inside the input.
            if (i + 8 <= n && (std::memcpy(&word, b + i, 8), (word & 0x8080808080808080ULL) == 0)) {
                for (int k = 0; k < 8; ++k)
                    buf[units + k] = b[i + k];
                units += 8;
                i += 8;
                continue;
            }
            // For the five bytes a b c C3 A9, stop is 5: the inner loop copies three units, and
            // the next pass decodes C3 A9 as one, which makes four units in all.
            const int stop = n - i < 8 ? n : i + 8;
            while (i < stop && b[i] < 0x80)
                buf[units++] = b[i++];
            continue;
        }
        // A room of 2 always holds a sequence: buf keeps n + 1 - units units,
        // and units never passes i.
        int used = _UTF8ToWideChar(s + i, n - i, buf + units, 2);
        // One bad sequence rejects the whole text. buf then holds a partial result without a
        // terminator, so it must not be read after a negative return.
        if (used == 0)
            return -1;
        // A four-byte sequence became a surrogate pair; any shorter one became a single unit.
        units += used == 4 ? 2 : 1;
        i += used;
    }
    buf[units] = 0;
    return units;
}

// Compares raw units, with null counting as empty. The order is not that of code points: U+10000
// starts with the unit D800 and so sorts before U+FFFD.
int ordinal(const char16_t* a, const char16_t* b)
{
    if (a == nullptr)
        a = nullString();
    if (b == nullptr)
        b = nullString();
    // Testing only a for the end is enough, since a zero in b alone already makes the units
    // differ.
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    if (*a == *b)
        return 0;
    return *a < *b ? -1 : 1;
}

// ASCII letters fold the same way in every locale; other units follow the process locale. A result
// too large for one unit leaves c as it was.
inline char16_t foldLower(char16_t c)
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    std::wint_t w = std::towlower(c);
    return w > 0xFFFF ? c : static_cast<char16_t>(w);
}

// One unit always maps to one unit, which lets toUpperCase work in place without changing the
// length.
inline char16_t foldUpper(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    std::wint_t w = std::towupper(c);
    return w > 0xFFFF ? c : static_cast<char16_t>(w);
}

// Returns the difference of the first folded units that differ, so callers may use only its sign.
// Folding goes to lower case, which matters for the characters between Z and a: "_" against "A"
// gives 0x5F - 0x61 = -2, although "_" is the greater one in ordinal order.
int noCase(const char16_t* a, const char16_t* b)
{
    if (a == nullptr)
        a = nullString();
    if (b == nullptr)
        b = nullString();
    for (;; ++a, ++b) {
        char16_t x = foldLower(*a);
        char16_t y = foldLower(*b);
        if (x != y || x == 0)
            return static_cast<int>(x) - static_cast<int>(y);
    }
}

// Whether the terminated text s stands in p at i.
bool standsAt(const char16_t* p, int i, const char16_t* s)
{
    // The scan cannot run past the end of p, because p's terminator never equals a nonzero s[k].
    int k = 0;
    while (s[k] != 0 && p[i + k] == s[k])
        ++k;
    return s[k] == 0;
}

inline bool isWideSpace(char16_t c)
{
    // The range from tab to carriage return covers codes 9 to 13.
    if (c < 0x80)
        return c == u' ' || (c >= u'\t' && c <= u'\r');
    return std::iswspace(c) != 0;
}

} // namespace

// ---- converters ----------------------------------------------------------

int _WideCharToUTF8(char16_t c, char* out, int room)
{
    int need = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
    // This test comes before the room check, since 0 asks for the size and out may then be null.
    if (room == 0)
        return need;
    if (room < need)
        return 0;
    if (need == 1) {
        out[0] = static_cast<char>(c);
    } else if (need == 2) {
        // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
    }
    return need;
}

// Runs in two modes: with room 0 it only counts and dst may be null, otherwise it writes. Both
// walk the same text, so the count from the first mode is the exact size of the output, though a
// writing call needs more room than that.
int WideCharToUTF8(const char16_t* src, char* dst, int room)
{
    if (src == nullptr || room < 0)
        return 0;
    int bytes = 0;
    const char16_t* p = src;
    // A run of ASCII with room to spare: one byte per unit, checked once.
    if (room != 0) {
        // Uses the same six-byte reserve as the main loop, so when space runs short this loop just
        // stops and the main loop reports the failure.
        while (*p != 0 && *p < 0x80 && room - bytes >= 6) {
            dst[bytes++] = static_cast<char>(*p);
            ++p;
        }
    }
    for (; *p != 0; ++p) {
        // The reserve is checked before each character, so a text can be refused although its
        // bytes would fit: "ab" with room 6 fails at b, where five bytes are left.
        if (room != 0 && room - bytes < 6)
            return 0;
        char16_t c = *p;
        if (c < 0x80) {
            // The common case, without the call.
            if (room != 0)
                dst[bytes] = static_cast<char>(c);
            ++bytes;
            continue;
        }
        // Reading p[1] is within the text because *p is not the terminator. A half without its
        // partner falls through and is encoded alone in three bytes.
        if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // A valid surrogate pair is one character of four bytes.
            unsigned cp = 0x10000 + ((static_cast<unsigned>(c) - 0xD800) << 10) + (p[1] - 0xDC00);
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, written as F0 9F 98 80.
            if (room != 0) {
                dst[bytes] = static_cast<char>(0xF0 | (cp >> 18));
                dst[bytes + 1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                dst[bytes + 2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                dst[bytes + 3] = static_cast<char>(0x80 | (cp & 0x3F));
            }
            bytes += 4;
            // Steps over the second half; the loop's own increment then passes the first.
            ++p;
            continue;
        }
        bytes += _WideCharToUTF8(c, room != 0 ? dst + bytes : nullptr, room != 0 ? room - bytes : 0);
    }
    // With room 0 this condition always holds, so the measured size is returned before dst is
    // touched.
    if (bytes >= room)
        return room != 0 ? 0 : bytes + 1;
    dst[bytes] = 0;
    return bytes + 1;
}

int _UTF8ToWideChar(const char* s, int avail, char16_t* out, int room)
{
    if (avail < 1)
        return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(s);
    unsigned lead = b[0];
    auto cont = [](unsigned x) { return (x & 0xC0) == 0x80; };
    if (lead < 0x80) {
        if (room != 0)
            out[0] = static_cast<char16_t>(lead);
        return 1;
    }
    // 80 to BF can only continue a sequence, and C0 and C1 could only start an overlong form of an
    // ASCII character.
    if (lead < 0xC2)
        return 0;
    if (lead < 0xE0) {
        // A sequence cut off by the end of the input is refused in both modes, before any byte
        // after the lead is read.
        if (avail < 2)
            return 0;
        if (room != 0) {
            if (!cont(b[1]))
                return 0;
            out[0] = static_cast<char16_t>(((lead & 0x1F) << 6) | (b[1] & 0x3F));
        }
        return 2;
    }
    if (lead < 0xF0) {
        if (avail < 3)
            return 0;
        if (room != 0) {
            // After E0 a second byte below A0 would encode a value under 0x800, which has a
            // shorter form.
            if (!cont(b[1]) || !cont(b[2]) || (lead == 0xE0 && b[1] < 0xA0))
                return 0;
            out[0] = static_cast<char16_t>(((lead & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F));
        }
        return 3;
    }
    if (lead < 0xF5) {
        if (avail < 4)
            return 0;
        if (room != 0) {
            if (room < 2 || !cont(b[1]) || !cont(b[2]) || !cont(b[3]))
                return 0;
            // F0 followed by less than 90 would be a value below U+10000, and F4 followed by more
            // than 8F one above U+10FFFF.
            if ((lead == 0xF0 && b[1] < 0x90) || (lead == 0xF4 && b[1] > 0x8F))
                return 0;
            unsigned cp = ((lead & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
            // Leaves a 20-bit value whose upper and lower ten bits fill the two halves: 0x1F600
            // becomes 0xF600, which gives D800 + 3D = D83D and DC00 + 200 = DE00.
            cp -= 0x10000;
            out[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
        return 4;
    }
    return 0;
}

// A count obtained with room 0 does not prove the text valid, because continuation bytes are not
// tested then: C3 28 measures as 2, but the writing call returns 0.
int UTF8ToWideChar(const char* src, int srcLen, char16_t* dst, int room)
{
    if (src == nullptr || srcLen < 0 || room < 0)
        return 0;
    int units = 0;
    int i = 0;
    while (i < srcLen) {
        if (room != 0 && units >= room)
            return 0;
        int used = _UTF8ToWideChar(src + i, srcLen - i, room != 0 ? dst + units : nullptr,
                                   room != 0 ? room - units : 0);
        if (used == 0)
            return 0;
        units += used == 4 ? 2 : 1;
        i += used;
    }
    // The terminator needs a unit of its own: three ASCII bytes fail with room 3 and return 4 with
    // room 4.
    if (units >= room)
        return room != 0 ? 0 : units + 1;
    dst[units] = 0;
    return units + 1;
}

// ---- construction and assignment ----------------------------------------

ZQString::ZQString() : m_pStr(nullString()) {}

// A short text goes through the pool's get, while a long one is duplicated into memory of its own.
ZQString::ZQString(const ZQString& s) : m_pStr(copyBlock(s.m_pStr)) {}

namespace {

// True when a copy of p would hold a block like p's own: the shared empty
// string, an interned block (a copy finds the same one), or a private block
// too long to be interned. Only then may a move take p's block.
bool blockTransfers(const char16_t* p)
{
    if (p == nullString())
        return true;
    const int type = pool()->type(p);
    if (type == ZQStringPool::TYPE_INTERNED)
        return true;
    return type == ZQStringPool::TYPE_PRIVATE && pool()->length(p) > ZQStringPool::s_maxPoolStringSize;
}

} // namespace

// Takes the block whatever its type, unlike the move assignment. Resetting s is what keeps two
// destructors from releasing the same block.
ZQString::ZQString(ZQString&& s) noexcept : m_pStr(s.m_pStr)
{
    s.m_pStr = nullString();
}

ZQString::ZQString(const char16_t* s) : m_pStr(nullString())
{
    if (s != nullptr)
        m_pStr = pool()->get(s, -1);
}

ZQString::ZQString(const char16_t* s, int n) : m_pStr(nullString())
{
    // The test is for nonzero rather than positive, because n = -1 must reach the pool to have s
    // measured.
    if (s != nullptr && n != 0)
        m_pStr = pool()->get(s, n);
}

ZQString::ZQString(char16_t c) : m_pStr(pool()->get(&c, 1)) {}

ZQString::ZQString(const char* s) : m_pStr(nullString())
{
    if (s != nullptr)
        assignUtf8(s, static_cast<int>(std::strlen(s)));
}

ZQString::ZQString(const char* s, int n) : m_pStr(nullString())
{
    // The upper limit is one below the largest int, so n plus a terminator still fits an int.
    if (s != nullptr && n > 0 && n <= 2147483646)
        assignUtf8(s, n);
}

ZQString::ZQString(const unsigned char* s) : ZQString(reinterpret_cast<const char*>(s)) {}

ZQString::~ZQString()
{
    releaseBlock(m_pStr);
}

// Replaces the content with the decoded text; null, empty and invalid input all end as the empty
// string. Text must be fully decoded before the pool sees it, since validity is known only at the
// end.
void ZQString::assignUtf8(const char* s, int n)
{
    if (s == nullptr || n <= 0) {
        m_pStr = pool()->copy(m_pStr, nullString(), 0);
        return;
    }
    // A text too long to be interned is decoded straight into a block of
    // its own (never more units than bytes); a new string has no block to
    // reuse.
    if (m_pStr == nullString() && n > ZQStringPool::s_maxPoolStringSize && n <= ZQStringPool::MAX_LENGTH) {
        ZQStringPool* strings = pool();
        // decodeUtf8 may write n units and a terminator, so the block must have a place for the
        // terminator beyond the n units asked for.
        char16_t* block = strings->makePrivate(n);
        int units = decodeUtf8(s, n, block);
        // The unit count can be far below the byte count: 2,000 bytes of two-byte sequences give
        // 1,000 units. The limit is therefore tested again, and a text that turned out short takes
        // the normal route through the pool.
        if (units > ZQStringPool::s_maxPoolStringSize) {
            strings->setLength(block, units);
            m_pStr = block;
            return;
        }
        // On invalid input nothing is stored, and the string stays empty as it was on entry.
        if (units >= 1)
            m_pStr = strings->copy(m_pStr, block, units);
        // Must follow the copy, which reads from this block.
        strings->release(block);
        return;
    }
    WideScratch buf(static_cast<size_t>(n) + 1);
    int units = decodeUtf8(s, n, buf.get());
    m_pStr = pool()->copy(m_pStr, buf.get(), units < 1 ? 0 : units);
}

void ZQString::appendUtf8(const char* s, int n)
{
    if (s == nullptr || n <= 0)
        return;
    WideScratch buf(static_cast<size_t>(n) + 1);
    int units = decodeUtf8(s, n, buf.get());
    // Invalid input appends nothing and keeps the present content, where assignUtf8 would empty
    // the string.
    if (units >= 1)
        m_pStr = pool()->append(m_pStr, buf.get(), units);
}

const ZQString& ZQString::operator=(const ZQString& s)
{
    // Passing the stored length carries embedded zeros over; the assignment from a plain pointer
    // measures with -1 and stops at the first one.
    m_pStr = pool()->copy(m_pStr, s.m_pStr, unitsOf(s.m_pStr));
    return *this;
}

const ZQString& ZQString::operator=(ZQString&& s)
{
    if (this != &s && m_pStr == nullString() && blockTransfers(s.m_pStr)) {
        m_pStr = s.m_pStr;
        s.m_pStr = nullString();
        return *this;
    }
    // On this path s keeps its text, so callers must not count on a moved-from string being empty.
    m_pStr = pool()->copy(m_pStr, s.m_pStr, unitsOf(s.m_pStr));
    return *this;
}

const ZQString& ZQString::operator=(const char16_t* s)
{
    m_pStr = pool()->copy(m_pStr, s != nullptr ? s : nullString(), s != nullptr ? -1 : 0);
    return *this;
}

const ZQString& ZQString::operator=(const char* s)
{
    assignUtf8(s, s != nullptr ? static_cast<int>(std::strlen(s)) : 0);
    return *this;
}

const ZQString& ZQString::operator=(const unsigned char* s)
{
    return *this = reinterpret_cast<const char*>(s);
}

const ZQString& ZQString::operator=(char16_t c)
{
    m_pStr = pool()->copy(m_pStr, &c, 1);
    return *this;
}

const ZQString& ZQString::operator=(char c)
{
    // A single byte goes through the code page conversion, not the UTF-8 decoder that the const
    // char* overload uses.
    char16_t u = zqCodePageByteToWide(static_cast<unsigned char>(c));
    m_pStr = pool()->copy(m_pStr, &u, 1);
    return *this;
}

void ZQString::copyString(int n, const char16_t* s)
{
    copy(n, s);
}

void ZQString::copyString(int n, const char* s)
{
    assignUtf8(s, n);
}

void ZQString::clear()
{
    // A cleared string gives its block back and holds the shared empty
    // string, as a new one does.
    pool()->release(m_pStr);
    m_pStr = nullString();
}

ZQString& ZQString::operator+=(const ZQString& s)
{
    m_pStr = pool()->append(m_pStr, s.m_pStr, unitsOf(s.m_pStr));
    return *this;
}

ZQString& ZQString::operator+=(const char16_t* s)
{
    if (s != nullptr)
        m_pStr = pool()->append(m_pStr, s, -1);
    return *this;
}

ZQString& ZQString::operator+=(const char* s)
{
    if (s != nullptr)
        appendUtf8(s, static_cast<int>(std::strlen(s)));
    return *this;
}

ZQString& ZQString::operator+=(char16_t c)
{
    m_pStr = pool()->append(m_pStr, &c, 1);
    return *this;
}

ZQString& ZQString::operator+=(char c)
{
    char16_t u = zqCodePageByteToWide(static_cast<unsigned char>(c));
    m_pStr = pool()->append(m_pStr, &u, 1);
    return *this;
}

// ---- protected helpers ---------------------------------------------------

void ZQString::init(const char16_t* s)
{
    // The old pointer is overwritten without a release, so this is only for an object that holds
    // no block of its own.
    m_pStr = s != nullptr ? pool()->get(s, -1) : nullString();
}

void ZQString::init(const char16_t* s, int n)
{
    m_pStr = (s != nullptr && n != 0) ? pool()->get(s, n) : nullString();
}

void ZQString::initString()
{
    m_pStr = nullString();
}

void ZQString::copy(int n, const char16_t* s)
{
    if (s == nullptr)
        n = 0;
    m_pStr = pool()->copy(m_pStr, s != nullptr ? s : nullString(), n);
}

// Replaces the content with first followed by second, rather than adding to it. The result is
// built in a separate block, so both parts may point into this string.
void ZQString::append(int firstCount, const char16_t* first, int secondCount, const char16_t* second)
{
    ZQStringPool* p = pool();
    char16_t* block = p->get(first, first != nullptr ? firstCount : 0);
    try {
        block = p->append(block, second, second != nullptr ? secondCount : 0);
    } catch (...) {
        // The half-built block has no owner yet and would be lost if the second part could not be
        // added; m_pStr is still unchanged here.
        p->release(block);
        throw;
    }
    // Only now have both parts been read, so the old block can go.
    cleanUp(m_pStr);
    m_pStr = block;
}

void ZQString::concatInPlace(int n, const char16_t* s)
{
    if (s != nullptr)
        m_pStr = pool()->append(m_pStr, s, n);
}

void ZQString::cleanUp(const char16_t* p)
{
    releaseBlock(p);
}

// ---- access and search ---------------------------------------------------

int ZQString::length() const
{
    return unitsOf(m_pStr);
}

int ZQString::getBufferSize() const
{
    return 2 * length();
}

bool ZQString::isEmpty() const
{
    // Looks at the first unit, not the stored length, so text that begins with a zero unit counts
    // as empty.
    return m_pStr[0] == 0;
}

char16_t ZQString::charAt(int i) const
{
    return (i < 0 || i >= length()) ? 0 : m_pStr[i];
}

int ZQString::indexOf(char16_t c) const
{
    return zqstr::indexOf(m_pStr, c);
}

int ZQString::indexOf(const char16_t* s) const
{
    if (s == nullptr || *s == 0)
        return 0;
    for (int i = 0; m_pStr[i] != 0; ++i)
        if (standsAt(m_pStr, i, s))
            return i;
    return -1;
}

int ZQString::lastIndexOf(char16_t c) const
{
    return zqstr::lastIndexOf(m_pStr, c);
}

int ZQString::lastIndexOf(const char16_t* s) const
{
    if (s == nullptr || *s == 0)
        return 0;
    // Scans forward and keeps the latest match, overlapping ones included: "aa" in "aaa" is found
    // at 1.
    int found = -1;
    for (int i = 0; m_pStr[i] != 0; ++i)
        if (standsAt(m_pStr, i, s))
            found = i;
    return found;
}

// ---- comparison ----------------------------------------------------------

bool ZQString::equals(const ZQString& o) const
{
    if (m_pStr == o.m_pStr)
        return true;
    ZQStringPool* p = pool();
    // Interning keeps one block per content, so two interned blocks differ.
    if (p->type(m_pStr) == ZQStringPool::TYPE_INTERNED && p->type(o.m_pStr) == ZQStringPool::TYPE_INTERNED)
        return false;
    // At least one block is not interned here, so different addresses say nothing about the
    // content.
    return ordinal(m_pStr, o.m_pStr) == 0;
}

bool ZQString::equalsIgnoreCase(const ZQString& o) const
{
    return m_pStr == o.m_pStr || noCase(m_pStr, o.m_pStr) == 0;
}

int ZQString::compareTo(const char16_t* s) const
{
    return ordinal(m_pStr, s);
}

int ZQString::compareIgnoreCaseTo(const char16_t* s) const
{
    return noCase(m_pStr, s);
}

bool operator==(const ZQString& a, const ZQString& b)
{
    // Units equal over equal stored lengths are equal views; any other case
    // (a zero unit inside either string can end a view early) is decided on
    // the views themselves.
    const char16_t* p = a.c_str();
    const char16_t* q = b.c_str();
    // Comparing lengths first keeps memcmp from reading beyond the shorter block.
    const int n = unitsOf(p);
    if (n == unitsOf(q) && std::memcmp(p, q, static_cast<size_t>(n) * sizeof(char16_t)) == 0)
        return true;
    // The units a, 0, b and the text "a" differ in length, yet both views read "a" and compare
    // equal.
    return ordinal(p, q) == 0;
}
// Like the relational operators after it, this rests on ordinal: a null pointer equals an empty
// string, and units after an embedded zero play no part.
bool operator==(const ZQString& a, const char16_t* b) { return ordinal(a.c_str(), b) == 0; }
bool operator==(const char16_t* a, const ZQString& b) { return ordinal(a, b.c_str()) == 0; }
bool operator!=(const ZQString& a, const char16_t* b) { return ordinal(a.c_str(), b) != 0; }
bool operator!=(const char16_t* a, const ZQString& b) { return ordinal(a, b.c_str()) != 0; }
bool operator<(const ZQString& a, const ZQString& b) { return ordinal(a.c_str(), b.c_str()) < 0; }
bool operator<(const ZQString& a, const char16_t* b) { return ordinal(a.c_str(), b) < 0; }
bool operator<(const char16_t* a, const ZQString& b) { return ordinal(a, b.c_str()) < 0; }
bool operator>(const ZQString& a, const char16_t* b) { return ordinal(a.c_str(), b) > 0; }
bool operator>(const char16_t* a, const ZQString& b) { return ordinal(a, b.c_str()) > 0; }
bool operator<=(const ZQString& a, const ZQString& b) { return ordinal(a.c_str(), b.c_str()) <= 0; }
bool operator<=(const ZQString& a, const char16_t* b) { return ordinal(a.c_str(), b) <= 0; }
bool operator<=(const char16_t* a, const ZQString& b) { return ordinal(a, b.c_str()) <= 0; }
bool operator>=(const ZQString& a, const ZQString& b) { return ordinal(a.c_str(), b.c_str()) >= 0; }
bool operator>=(const ZQString& a, const char16_t* b) { return ordinal(a.c_str(), b) >= 0; }
bool operator>=(const char16_t* a, const ZQString& b) { return ordinal(a, b.c_str()) >= 0; }

ZQString operator+(const ZQString& a, const ZQString& b)
{
    ZQString r(a);
    r += b;
    return r;
}

ZQString operator+(const ZQString& a, const char16_t* b)
{
    ZQString r(a);
    r += b;
    return r;
}

// A null a counts as empty, so the result is then just b.
ZQString operator+(const char16_t* a, const ZQString& b)
{
    ZQString r(a);
    r += b;
    return r;
}

ZQString operator+(const ZQString& a, char16_t b)
{
    ZQString r(a);
    r += b;
    return r;
}

ZQString operator+(char16_t a, const ZQString& b)
{
    ZQString r(a);
    r += b;
    return r;
}

bool ZQStringCompare::operator()(const ZQString& a, const ZQString& b) const
{
    return ordinal(a.c_str(), b.c_str()) < 0;
}

// Strings that differ only in case are one key. The order depends on the process locale, so a
// container sorted with it needs that locale to stay the same while it is in use.
bool ZQStringCompareNoCase::operator()(const ZQString& a, const ZQString& b) const
{
    return noCase(a.c_str(), b.c_str()) < 0;
}

// Orders by the text, not the address. The container holds bare pointers, so the text behind each
// key must outlive its entry and stay unchanged.
bool StringPtrCompare::operator()(const char16_t* a, const char16_t* b) const
{
    return ordinal(a, b) < 0;
}

bool StringPtrCompareNoCase::operator()(const char16_t* a, const char16_t* b) const
{
    return noCase(a, b) < 0;
}

// ---- substrings and in-place changes -------------------------------------

ZQString ZQString::substring(int start, int count) const
{
    int k = zqstr::substringUnits(length(), start, count);
    if (k == 0)
        return ZQString();
    return ZQString(m_pStr + start, k);
}

ZQString ZQString::substring(int n) const
{
    return substring(0, n);
}

void ZQString::erase(int start, int count)
{
    int len = length();
    // With length 5, erasing 10 units from 3 cuts the count to 2. A start of 7 gives a count of 0
    // and is then moved to 5, so nothing is removed.
    if (start + count > len)
        count = len - start > 0 ? len - start : 0;
    if (start > len)
        start = len;
    ZQString rest;
    rest.append(start, m_pStr, len - start - count, m_pStr + start + count);
    // rest has its own block, so the current one can be overwritten without disturbing the source.
    m_pStr = pool()->copy(m_pStr, rest.m_pStr, rest.length());
}

void ZQString::trim()
{
    int len = length();
    int b = 0;
    // b receives the offset of the first unit kept and n the number kept: "ab" after two blanks
    // gives b = 2 and n = 2.
    int n = zqstr::trimmedRange(m_pStr, len, isWideSpace, b);
    // The source lies inside the block being replaced, so the pool's copy has to accept an
    // overlap. An unchanged length means there is nothing to do.
    if (n != len)
        m_pStr = pool()->copy(m_pStr, m_pStr + b, n);
}

void ZQString::trimSlashes()
{
    int len = length();
    int b = 0;
    int n = zqstr::trimmedRange(m_pStr, len, [](char16_t c) { return c == u'/'; }, b);
    if (n != len)
        m_pStr = pool()->copy(m_pStr, m_pStr + b, n);
}

void ZQString::toUpperCase()
{
    // An interned block is shared between equal strings and must not be written, hence the request
    // for a mutable one. The pointer returned is stored at once, because p moves on in the loop.
    char16_t* p = pool()->toMutable(m_pStr);
    m_pStr = p;
    for (; *p != 0; ++p)
        *p = foldUpper(*p);
}

void ZQString::toLowerCase()
{
    char16_t* p = pool()->toMutable(m_pStr);
    m_pStr = p;
    for (; *p != 0; ++p)
        *p = foldLower(*p);
}

void ZQString::replace(const char16_t& from, const char16_t& to)
{
    // The references may point into this very string, so both values are taken before the block
    // can change.
    char16_t f = from;
    char16_t t = to;
    char16_t* p = pool()->toMutable(m_pStr);
    m_pStr = p;
    zqstr::replaceUnits(p, pool()->length(p), f, t);
}

void ZQString::unescape()
{
    if (isEmpty())
        return;
    ZQStringPool* pl = pool();
    char16_t* p = pl->toMutable(m_pStr);
    m_pStr = p;
    int len = pl->length(p);
    bool met = false;
    // w is the write position and r the read position. An escape is longer than what it decodes
    // to, so w never passes r and the work can be done in place.
    int w = 0;
    int r = 0;
    while (r < len) {
        if (p[r] != u'%') {
            p[w++] = p[r++];
            continue;
        }
        met = true;
        int used = 0;
        int byte = parseEscape(p, r, len, used);
        // A percent sign that starts no valid escape is kept as ordinary text.
        if (byte < 0) {
            p[w++] = p[r++];
            continue;
        }
        // Escaped bytes that form one UTF-8 sequence become its character.
        int more = (byte >= 0xC2 && byte <= 0xDF) ? 1 : (byte >= 0xE0 && byte <= 0xEF) ? 2
                 : (byte >= 0xF0 && byte <= 0xF4) ? 3 : 0;
        // more is the number of continuation bytes the lead byte calls for; ASCII, stray
        // continuation bytes and impossible leads give 0 and are stored directly.
        if (more > 0) {
            char seq[4] = {static_cast<char>(byte)};
            int at = r + used;
            int got = 0;
            // Only further escapes are collected; a plain character or the end of the text stops
            // the search. r stays put meanwhile, so after a failure the later escapes are read
            // again on their own.
            while (got < more) {
                int u = 0;
                int b = parseEscape(p, at, len, u);
                if (b < 0)
                    break;
                seq[++got] = static_cast<char>(b);
                at += u;
            }
            char16_t units[2];
            // For %C3%A9, more is 1 and the decoder uses 2 bytes, so one unit 00E9 is written and
            // r moves six units on. For %C3x the sequence is incomplete: C3 becomes the unit 00C3
            // and x follows as plain text.
            if (got == more && _UTF8ToWideChar(seq, more + 1, units, 2) == more + 1) {
                p[w++] = units[0];
                if (more == 3)
                    p[w++] = units[1];
                r = at;
                continue;
            }
        }
        p[w++] = static_cast<char16_t>(byte);
        r += used;
    }
    // Without a percent sign every unit was copied onto itself and the length still holds.
    // Otherwise the terminator must be written first, as updateLength is given only the pointer.
    if (met) {
        p[w] = 0;
        pl->updateLength(p);
    }
}

// ---- conversion and numbers ----------------------------------------------

ZQMBString ZQString::toMultiByte() const
{
    int len = length();
    // Six bytes per unit satisfy the reserve that WideCharToUTF8 insists on, though a unit never
    // needs more than three: five units get 31 bytes.
    size_t size = 6 * static_cast<size_t>(len) + 1;
    zqstr::Scratch<char, 1024> buf(size);
    int r = WideCharToUTF8(m_pStr, buf.get(), static_cast<int>(size));
    // The converter's count includes the terminator, which is taken off here.
    return ZQMBString(buf.get(), r > 0 ? r - 1 : 0);
}

int ZQString::atoi() const
{
    // The temporary lives until the end of the full expression, so its pointer is valid during the
    // call. Leading blanks are skipped, parsing stops at the first unit that does not fit, and
    // text without a number gives 0.
    return static_cast<int>(std::strtol(toMultiByte().c_str(), nullptr, 10));
}

long ZQString::atol() const
{
    return std::strtol(toMultiByte().c_str(), nullptr, 10);
}

long long ZQString::atoi64() const
{
    return std::strtoll(toMultiByte().c_str(), nullptr, 10);
}

double ZQString::atof() const
{
    // strtod expects the decimal separator of the process locale.
    return std::strtod(toMultiByte().c_str(), nullptr);
}

namespace {

// v passes through a variable argument list without a type check, so each caller's conversion must
// match V exactly.
template <class V>
ZQString formatted(const char16_t* fmt, V v)
{
    ZQString s;
    s.format(fmt, v);
    return s;
}

} // namespace

ZQString ZQString::toString(short v) { return formatted(u"%hd", v); }
ZQString ZQString::toString(int v) { return formatted(u"%d", v); }
ZQString ZQString::toString(unsigned int v) { return formatted(u"%u", v); }
ZQString ZQString::toString(long v) { return formatted(u"%ld", v); }
// %f always prints six decimals: 0.1 becomes 0.100000 and 0.0000001 becomes 0.000000.
ZQString ZQString::toString(double v) { return formatted(u"%f", v); }
ZQString ZQString::toString(long long v) { return formatted(u"%lld", v); }
ZQString ZQString::toString(unsigned long long v) { return formatted(u"%llu", v); }
ZQString ZQString::toString(const void* p) { return formatted(u"%p", p); }

void ZQString::format(const char16_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    formatV(fmt, args);
    va_end(args);
}

void ZQString::formatV(const char16_t* fmt, va_list args)
{
    // The first buffer serves nearly every call; longer texts take the
    // first of 5,120, 6,144, ... 65,536 units that holds them.
    const size_t first = 2048;
    const size_t last = 65536;
    char16_t local[first];
    va_list ap;
    // Formatting uses up an argument list, so each pass works on its own copy and args stays fresh
    // for a second one.
    va_copy(ap, args);
    size_t n = zqFormatWide(local, first, fmt, ap);
    va_end(ap);
    const char16_t* text = local;
    std::unique_ptr<char16_t[]> big;
    // n leaves out the terminator, hence n + 1. A text of 3,000 units is formatted again into
    // 5,120, one of 5,120 needs 6,144, and 65,535 is the longest that still passes.
    if (n + 1 > first && n + 1 <= last) {
        size_t size = 5120;
        while (size < n + 1)
            size += 1024;
        big.reset(new char16_t[size]);
        va_copy(ap, args);
        zqFormatWide(big.get(), size, fmt, ap);
        va_end(ap);
        text = big.get();
    }
    const char16_t* block = n + 1 > last ? nullString() : pool()->get(text, -1);
    // The old block is released only after formatting and after the new block exists, since
    // arguments may point into it; if the pool throws, the old content remains.
    cleanUp(m_pStr);
    m_pStr = block;
}
