/*
 * Formats printf-style UTF-16 text into caller buffers or onto streams, and converts between
 * UTF-16 and the bytes of the current code page. The entry points meet in zqFormatWide, where
 * formatAll parses each conversion into a Conversion, reads its argument and hands both to a
 * helper that writes into a Sink. The Sink keeps counting after the buffer is full, so one pass
 * gives the full length; vsnprintf detects truncation from it, and formatAlloc uses it to size a
 * second pass. Stream output formats first, then converts the text to bytes and writes them in one
 * call. Numbers go through the C library except for a few common shapes, which are formatted here.
 */
#include "PLQMGUtils/ZQStrUtil.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <langinfo.h>
#include <memory>
#include <string>
#include <sys/types.h>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStrUtil_internal.h"
#include "platform/zqCodePage.h"

bool ZQStrUtil::m_ConsoleOutputEnabled = true;

namespace {

// Collects formatted units; counts everything, stores what fits in front of
// the terminator.
class Sink {
public:
    // One unit is held back for the terminator, so size 4 gives room for 3. Size 0 gives room 0,
    // which makes the Sink a pure counter that stores nothing.
    Sink(char16_t* buf, size_t size) : m_buf(buf), m_size(size), m_room(size > 0 ? size - 1 : 0) {}

    void put(char16_t c)
    {
        // The count grows even when the unit is dropped; finish relies on that to report the
        // untruncated length.
        if (m_n < m_room)
            m_buf[m_n] = c;
        ++m_n;
    }
    void put(const char16_t* s, size_t k)
    {
        // The test comes before the subtraction because m_room - m_n is unsigned and would wrap to
        // a huge length once the count has passed the room.
        if (m_n < m_room)
            std::memcpy(m_buf + m_n, s, std::min(k, m_room - m_n) * sizeof(char16_t));
        m_n += k;
    }
    void putAscii(const char* s, size_t k)
    {
        if (m_n < m_room) {
            size_t m = std::min(k, m_room - m_n);
            // Widens byte by byte through unsigned char, so a byte is not sign-extended. It gives
            // correct text for ASCII only; other bytes need the code page conversion first.
            for (size_t i = 0; i < m; ++i)
                m_buf[m_n + i] = static_cast<unsigned char>(s[i]);
        }
        m_n += k;
    }
    void pad(char16_t c, size_t k)
    {
        if (m_n < m_room) {
            size_t m = std::min(k, m_room - m_n);
            for (size_t i = 0; i < m; ++i)
                m_buf[m_n + i] = c;
        }
        m_n += k;
    }
    size_t finish()
    {
        // The terminator goes behind the text, or into the reserved last unit when the text was
        // cut. With size 4 and 10 units counted, it lands at index 3.
        if (m_buf != nullptr && m_size > 0)
            m_buf[std::min(m_n, m_room)] = 0;
        return m_n;
    }

private:
    char16_t* m_buf;
    size_t m_size;
    size_t m_room;
    // Units requested so far, not units stored; it may exceed m_room.
    size_t m_n = 0;
};

enum class Len { None, HH, H, L, LL, BigL, J, Z, T, W, I32, I64, I };

// One parsed conversion. A width or precision of -1 means absent, which differs from an explicit
// 0: "%.0f" prints no decimals, while "%f" prints six.
struct Conversion {
    bool minus = false, plus = false, space = false, hash = false, zero = false, quote = false;
    long long width = -1;
    int prec = -1;
    Len len = Len::None;
};

// Widths beyond this are padded here; below it the C library formats the
// whole conversion, so the numbers are exactly glibc's.
const long long kLibcWidthLimit = 4096;

// Reads decimal digits and leaves f on the first character that is no digit; no digits at all give
// 0, so "%.f" has precision 0.
long long readNumber(const char16_t*& f)
{
    long long v = 0;
    while (*f >= u'0' && *f <= u'9') {
        // Further digits are consumed but ignored once the value reaches 2^40, so a long run of
        // digits cannot overflow the signed value and the parser still ends up behind it.
        if (v < (1LL << 40))
            v = v * 10 + (*f - u'0');
        ++f;
    }
    return v;
}

// Writes k units through put, padded with blanks to the field width.
template <class Put>
void padAround(Sink& out, const Conversion& sp, size_t k, Put put)
{
    // Absent (-1) and 0 both mean no padding. A field narrower than its content does not cut it;
    // only a precision does.
    size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
    size_t fill = w > k ? w - k : 0;
    if (!sp.minus)
        out.pad(u' ', fill);
    put();
    if (sp.minus)
        out.pad(u' ', fill);
}

void padded(Sink& out, const Conversion& sp, const char16_t* s, size_t k)
{
    padAround(out, sp, k, [&] { out.put(s, k); });
}

// Bytes of a trailing UTF-8 sequence that a precision cut left incomplete.
size_t incompleteTail(const char* s, size_t n)
{
    // Steps back over at most three continuation bytes to find the lead byte, then compares the
    // length the lead announces with the bytes present. For E2 82, the start of a three-byte
    // character, back is 1 and need is 3, so the result is 2 and both bytes are dropped.
    size_t back = 0;
    while (back < n && back < 3 && (static_cast<unsigned char>(s[n - 1 - back]) & 0xC0) == 0x80)
        ++back;
    // No lead byte was found, or the text is empty; nothing is trimmed, and the index below would
    // otherwise run in front of the string.
    if (back == n)
        return 0;
    unsigned char lead = static_cast<unsigned char>(s[n - 1 - back]);
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return need > back + 1 ? back + 1 : 0;
}

void formatByteString(Sink& out, const Conversion& sp, const char* s)
{
    if (s == nullptr)
        s = "(null)";
    // With a precision, no byte beyond that count is read, so such an argument need not be
    // terminated.
    size_t n = sp.prec >= 0 ? strnlen(s, static_cast<size_t>(sp.prec)) : std::strlen(s);
    bool ascii = true;
    for (size_t i = 0; i < n && ascii; ++i)
        ascii = static_cast<unsigned char>(s[i]) < 0x80;
    // For ASCII, bytes and units match one to one, so neither conversion nor a temporary string is
    // needed.
    if (ascii) {
        padAround(out, sp, n, [&] { out.putAscii(s, n); });
        return;
    }
    // The precision counts bytes and may split a character; the split character is dropped whole
    // instead of being converted from half its bytes.
    if (sp.prec >= 0 && zqCodePageIsUtf8())
        n -= incompleteTail(s, n);
    std::u16string wide;
    zqAppendLocaleBytes(s, n, wide);
    // The width applies to converted units, not to bytes: a two-byte character that becomes one
    // unit gets four blanks under "%5s".
    padded(out, sp, wide.data(), wide.size());
}

void formatWideString(Sink& out, const Conversion& sp, const char16_t* s)
{
    if (s == nullptr)
        s = u"(null)";
    size_t n = 0;
    size_t limit = sp.prec >= 0 ? static_cast<size_t>(sp.prec) : SIZE_MAX;
    // The limit is tested before the unit is read, so a precision also bounds the access to an
    // unterminated wide string.
    while (n < limit && s[n] != 0)
        ++n;
    padded(out, sp, s, n);
}

// Pads a conversion the C library formatted without its (very large) width.
void padNumber(Sink& out, const Conversion& sp, const char* text, size_t k, char conv)
{
    // formatNumber calls this only for widths of at least kLibcWidthLimit, so the value is
    // positive and the cast keeps it.
    size_t w = static_cast<size_t>(sp.width);
    size_t fill = w > k ? w - k : 0;
    if (sp.minus) {
        out.putAscii(text, k);
        out.pad(u' ', fill);
        return;
    }
    bool isFloat = std::strchr("eEfFgGaA", conv) != nullptr;
    bool finite = !isFloat || std::strpbrk(text, "iInN") == nullptr;
    // Follows the C rules for the '0' flag: infinities and NaNs are padded with blanks, and an
    // integer precision cancels zero padding. '-' has already won above.
    bool zeroPad = sp.zero && finite && (isFloat || (sp.prec < 0 && conv != 'p'));
    if (!zeroPad) {
        out.pad(u' ', fill);
        out.putAscii(text, k);
        return;
    }
    // Zeros belong between the sign or 0x prefix and the digits. For -42 in width 5000, k is 3, so
    // '-' is followed by 4997 zeros and then 42.
    size_t prefix = 0;
    if (k > 0 && (text[0] == '-' || text[0] == '+' || text[0] == ' '))
        prefix = 1;
    if (k >= prefix + 2 && text[prefix] == '0' && (text[prefix + 1] == 'x' || text[prefix + 1] == 'X'))
        prefix += 2;
    out.putAscii(text, prefix);
    out.pad(u'0', fill);
    out.putAscii(text + prefix, k - prefix);
}

// The modifier must name the same type that formatSigned or formatUnsigned took from the argument
// list, as the C library reads the value by this text. BigL on an integer therefore becomes "ll".
// For floating conversions 'l' has no effect and is left out.
const char* lengthText(Len len, bool integer)
{
    switch (len) {
    case Len::HH: return "hh";
    case Len::H: return "h";
    case Len::L: return integer ? "l" : "";
    case Len::LL:
    case Len::I64: return integer ? "ll" : "";
    case Len::BigL: return integer ? "ll" : "L";
    case Len::J: return "j";
    case Len::Z: return "z";
    case Len::T:
    case Len::I: return "t";
    default: return "";
    }
}

// Rebuilds the conversion as a narrow pattern and lets snprintf format the single value. V must be
// the type that the pattern's length modifier and letter describe.
template <class V>
void formatNumber(Sink& out, const Conversion& sp, char conv, V value)
{
    // An absent width (-1) also counts as one the C library handles; the pattern then simply
    // carries none. From 4096 up, the width is left out and padNumber applies it.
    bool libcWidth = sp.width < kLibcWidthLimit;
    char pattern[48];
    char* p = pattern;
    *p++ = '%';
    if (sp.minus) *p++ = '-';
    if (sp.plus) *p++ = '+';
    if (sp.space) *p++ = ' ';
    if (sp.hash) *p++ = '#';
    if (sp.zero) *p++ = '0';
    if (sp.quote) *p++ = '\'';
    if (libcWidth && sp.width >= 0)
        p += std::snprintf(p, 16, "%lld", sp.width);
    if (sp.prec >= 0)
        p += std::snprintf(p, 16, ".%d", sp.prec);
    bool integer = std::strchr("diouxX", conv) != nullptr;
    const char* lt = lengthText(sp.len, integer);
    while (*lt)
        *p++ = *lt++;
    *p++ = conv;
    *p = 0;

    char local[512];
    // snprintf returns the full length even when it truncates, so 512 or more means that local
    // lacks room and the value is formatted again into an exact heap buffer.
    int k = std::snprintf(local, sizeof local, pattern, value);
    if (k < 0)
        return;
    const char* text = local;
    std::unique_ptr<char[]> big;
    if (static_cast<size_t>(k) >= sizeof local) {
        big.reset(new char[static_cast<size_t>(k) + 1]);
        std::snprintf(big.get(), static_cast<size_t>(k) + 1, pattern, value);
        text = big.get();
    }
    if (libcWidth)
        out.putAscii(text, static_cast<size_t>(k));
    else
        padNumber(out, sp, text, static_cast<size_t>(k), conv);
}

void formatSigned(Sink& out, const Conversion& sp, char conv, va_list* ap)
{
    switch (sp.len) {
    case Len::L: formatNumber(out, sp, conv, va_arg(*ap, long)); break;
    case Len::LL:
    case Len::I64:
    case Len::BigL: formatNumber(out, sp, conv, va_arg(*ap, long long)); break;
    case Len::J: formatNumber(out, sp, conv, va_arg(*ap, intmax_t)); break;
    case Len::Z: formatNumber(out, sp, conv, va_arg(*ap, ssize_t)); break;
    case Len::T:
    case Len::I: formatNumber(out, sp, conv, va_arg(*ap, ptrdiff_t)); break;
    // Covers char and short too, as variadic calls promote them to int. The "hh" or "h" in the
    // pattern narrows the value again: 300 under "%hhd" prints 44.
    default: formatNumber(out, sp, conv, va_arg(*ap, int)); break;
    }
}

void formatUnsigned(Sink& out, const Conversion& sp, char conv, va_list* ap)
{
    switch (sp.len) {
    case Len::L: formatNumber(out, sp, conv, va_arg(*ap, unsigned long)); break;
    case Len::LL:
    case Len::I64:
    case Len::BigL: formatNumber(out, sp, conv, va_arg(*ap, unsigned long long)); break;
    case Len::J: formatNumber(out, sp, conv, va_arg(*ap, uintmax_t)); break;
    case Len::Z: formatNumber(out, sp, conv, va_arg(*ap, size_t)); break;
    case Len::T:
    case Len::I: formatNumber(out, sp, conv, va_arg(*ap, ptrdiff_t)); break;
    default: formatNumber(out, sp, conv, va_arg(*ap, unsigned int)); break;
    }
}

// The plain "%d" and "%u" without flags, width or precision are the bulk of
// the system's formats; they skip the C library.
bool isPlain(const Conversion& sp)
{
    return !sp.minus && !sp.plus && !sp.space && !sp.hash && !sp.zero && !sp.quote && sp.width < 0 &&
           sp.prec < 0;
}

void putDecimal(Sink& out, unsigned long long v, bool negative)
{
    // Digits are produced from the last to the first, so the buffer is filled from its end. 20
    // digits for the largest 64-bit value plus a sign fit in 24.
    char digits[24];
    char* p = digits + sizeof digits;
    // The loop body runs at least once, so 0 prints as "0".
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    if (negative)
        *--p = '-';
    out.putAscii(p, static_cast<size_t>(digits + sizeof digits - p));
}

// "%f" of a double with at most a width, a precision and the '-' or '0'
// flag, formatted without the C library's stream machinery: std::to_chars
// gives exactly printf's digits in the C locale. False (nothing written)
// for anything else, which then goes to the C library.
bool formatFixedFast(Sink& out, const Conversion& sp, double v)
{
    // These limits also bound the output: a double has at most 309 digits before the point, which
    // with 30 decimals, the point and a sign stays below the 400 bytes.
    if (sp.plus || sp.space || sp.hash || sp.quote || sp.width >= 64 || sp.prec > 30 || !std::isfinite(v))
        return false;
    // Another numeric locale may use another decimal point.
    const char* radix = nl_langinfo(RADIXCHAR);
    if (radix == nullptr || radix[0] != '.' || radix[1] != 0)
        return false;
    char digits[400];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed,
                                           sp.prec < 0 ? 6 : sp.prec);
    if (r.ec != std::errc())
        return false;
    const size_t k = static_cast<size_t>(r.ptr - digits);
    const size_t w = sp.width > 0 ? static_cast<size_t>(sp.width) : 0;
    const size_t fill = w > k ? w - k : 0;
    if (sp.minus) {
        out.putAscii(digits, k);
        out.pad(u' ', fill);
    } else if (sp.zero) {
        // The sign goes in front of the zeros: -3.5 under "%08.2f" has 5 characters, so three
        // zeros follow the '-' and the result is -0003.50.
        const size_t sign = digits[0] == '-' ? 1 : 0;
        out.putAscii(digits, sign);
        out.pad(u'0', fill);
        out.putAscii(digits + sign, k - sign);
    } else {
        out.pad(u' ', fill);
        out.putAscii(digits, k);
    }
    return true;
}

// Walks the format once. Arguments are taken in the order width, precision, value, and ap is a
// pointer so that what a helper consumes is also consumed here. Any step that skips an argument
// would shift all the later ones.
size_t formatAll(Sink& out, const char16_t* f, va_list* ap)
{
    // A null format yields empty, terminated text.
    if (f == nullptr)
        return out.finish();
    while (*f != 0) {
        if (*f != u'%') {
            const char16_t* run = f;
            while (*f != 0 && *f != u'%')
                ++f;
            out.put(run, static_cast<size_t>(f - run));
            continue;
        }
        // start stays on the '%' so that an incomplete or unknown conversion can be copied out as
        // written.
        const char16_t* start = f++;
        if (*f == u'%') {
            out.put(u'%');
            ++f;
            continue;
        }
        Conversion sp;
        // Flags may come in any order and may repeat. A leading 0 is taken here, before the width
        // is read: "%08d" gives the zero flag and width 8.
        for (;; ++f) {
            if (*f == u'-') sp.minus = true;
            else if (*f == u'+') sp.plus = true;
            else if (*f == u' ') sp.space = true;
            else if (*f == u'#') sp.hash = true;
            else if (*f == u'0') sp.zero = true;
            else if (*f == u'\'') sp.quote = true;
            else break;
        }
        if (*f == u'*') {
            int w = va_arg(*ap, int);
            // A negative '*' width means left alignment with its magnitude. It is widened before
            // the negation, because the smallest int has no positive counterpart.
            if (w < 0) {
                sp.minus = true;
                sp.width = -static_cast<long long>(w);
            } else {
                sp.width = w;
            }
            ++f;
        } else if (*f >= u'0' && *f <= u'9') {
            sp.width = readNumber(f);
        }
        if (*f == u'.') {
            ++f;
            if (*f == u'*') {
                int pr = va_arg(*ap, int);
                // A negative '*' precision counts as no precision at all, as in C.
                sp.prec = pr < 0 ? -1 : pr;
                ++f;
            } else {
                long long pr = readNumber(f);
                // Caps a written precision at 16777216, which also keeps the value within int.
                sp.prec = pr > (1 << 24) ? (1 << 24) : static_cast<int>(pr);
            }
        }
        switch (*f) {
        case u'h':
            ++f;
            sp.len = Len::H;
            if (*f == u'h') { sp.len = Len::HH; ++f; }
            break;
        case u'l':
            ++f;
            sp.len = Len::L;
            if (*f == u'l') { sp.len = Len::LL; ++f; }
            break;
        case u'L': sp.len = Len::BigL; ++f; break;
        case u'q': sp.len = Len::LL; ++f; break;
        case u'j': sp.len = Len::J; ++f; break;
        case u'z': sp.len = Len::Z; ++f; break;
        case u't': sp.len = Len::T; ++f; break;
        case u'w': sp.len = Len::W; ++f; break;
        case u'I':
            ++f;
            // f[1] is looked at only after f[0] has matched, so the test does not read past the
            // terminator when the format ends behind the 'I'.
            if (f[0] == u'6' && f[1] == u'4') { sp.len = Len::I64; f += 2; }
            else if (f[0] == u'3' && f[1] == u'2') { sp.len = Len::I32; f += 2; }
            else sp.len = Len::I;
            break;
        default: break;
        }
        char16_t conv = *f;
        // The format ended inside a conversion: "abc%5" yields "abc%5". No switch encloses this
        // break, so it leaves the main loop.
        if (conv == 0) {
            out.put(start, static_cast<size_t>(f - start));
            break;
        }
        // f moves past the letter before the dispatch, so the copy in the default case includes
        // that letter.
        ++f;
        bool wideArg = sp.len == Len::L || sp.len == Len::W;
        switch (conv) {
        case u'd':
        case u'i':
            if (isPlain(sp) && (sp.len == Len::None || sp.len == Len::I32)) {
                int v = va_arg(*ap, int);
                // Negating in unsigned arithmetic gives the magnitude of every int, including the
                // smallest: for -5, 0 minus (2^64 - 5) wraps to 5.
                putDecimal(out, v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v),
                           v < 0);
            } else {
                formatSigned(out, sp, static_cast<char>(conv), ap);
            }
            break;
        case u'u':
            if (isPlain(sp) && (sp.len == Len::None || sp.len == Len::I32))
                putDecimal(out, va_arg(*ap, unsigned int), false);
            else
                formatUnsigned(out, sp, 'u', ap);
            break;
        case u'o':
        case u'x':
        case u'X':
            formatUnsigned(out, sp, static_cast<char>(conv), ap);
            break;
        case u'e': case u'E': case u'f': case u'F':
        case u'g': case u'G': case u'a': case u'A':
            if (sp.len == Len::BigL) {
                formatNumber(out, sp, static_cast<char>(conv), va_arg(*ap, long double));
            } else {
                double v = va_arg(*ap, double);
                // The value is read once and tried on the fast path first. A refusal has written
                // nothing, so the same value can go to the C library.
                if (conv != u'f' || !formatFixedFast(out, sp, v))
                    formatNumber(out, sp, static_cast<char>(conv), v);
            }
            break;
        case u'p': {
            // The length modifier is cleared because the argument is a void* whatever the format
            // says, and the pattern for 'p' must not carry one.
            Conversion ps = sp;
            ps.len = Len::None;
            formatNumber(out, ps, 'p', va_arg(*ap, void*));
            break;
        }
        case u'c':
        case u'C': {
            // 'C' is wide unless 'h' precedes it; 'c' is a byte unless 'l' or 'w' does. The
            // argument is read as int in both cases, since character types are promoted.
            bool wide = conv == u'C' ? sp.len != Len::H : wideArg;
            int v = va_arg(*ap, int);
            char16_t c = wide ? static_cast<char16_t>(v) : zqCodePageByteToWide(static_cast<unsigned char>(v));
            padded(out, sp, &c, 1);
            break;
        }
        case u's':
            if (wideArg)
                formatWideString(out, sp, va_arg(*ap, const char16_t*));
            else
                formatByteString(out, sp, va_arg(*ap, const char*));
            break;
        case u'S':
            if (sp.len == Len::H)
                formatByteString(out, sp, va_arg(*ap, const char*));
            else
                formatWideString(out, sp, va_arg(*ap, const char16_t*));
            break;
        // Reached when flags, a width or the like stand between the two signs: "%5%" prints a
        // single '%' without padding.
        case u'%':
            out.put(u'%');
            break;
        case u'n':
            // Writing through an argument is a classic format-string attack;
            // the count is not stored (as with the Windows default).
            (void)va_arg(*ap, void*);
            break;
        default:
            // Not a conversion: the text stays as written.
            out.put(start, static_cast<size_t>(f - start));
            break;
        }
    }
    return out.finish();
}

// Formats into local and, if that is too small, into a heap buffer. text points into whichever
// holds the result, so the caller must keep both local and the returned owner alive while using
// it. The owner is null when local sufficed.
std::unique_ptr<char16_t[]> formatAlloc(const char16_t* fmt, va_list args, char16_t* local, size_t localSize,
                                        char16_t*& text, size_t& n)
{
    va_list ap;
    // An argument list can be walked only once, so each pass gets its own copy and args stays
    // unread.
    va_copy(ap, args);
    n = zqFormatWide(local, localSize, fmt, ap);
    va_end(ap);
    text = local;
    std::unique_ptr<char16_t[]> big;
    // The terminator needs room as well: with 1024 units, a text of 1023 fits and one of 1024 goes
    // to the heap.
    if (n + 1 > localSize) {
        big.reset(new char16_t[n + 1]);
        va_copy(ap, args);
        zqFormatWide(big.get(), n + 1, fmt, ap);
        va_end(ap);
        text = big.get();
    }
    return big;
}

int printTo(FILE* stream, const char16_t* fmt, va_list args)
{
    char16_t local[1024];
    char16_t* text;
    size_t n;
    auto big = formatAlloc(fmt, args, local, 1024, text, n);
    std::string bytes = zqToLocaleBytes(text, n);
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size())
        return -1;
    // Reports UTF-16 units, not the bytes written, which differ once the text is not plain ASCII.
    return static_cast<int>(n);
}

} // namespace

size_t zqFormatWide(char16_t* buf, size_t size, const char16_t* fmt, va_list args)
{
    // The copy leaves the caller's list unread. It also gives a real va_list object to point at:
    // where va_list is an array type, the parameter args is itself a pointer and &args would have
    // the wrong type.
    va_list ap;
    va_copy(ap, args);
    Sink out(buf, size);
    size_t n = formatAll(out, fmt, &ap);
    va_end(ap);
    return n;
}

// Appends to out, keeping what it already holds. n bounds the input, so s need not be terminated
// and a zero byte does not end it.
void zqAppendLocaleBytes(const char* s, size_t n, std::u16string& out)
{
    if (!zqCodePageIsUtf8()) {
        std::u16string wide;
        zqCodePageToWide(s, n, wide, false);
        out += wide;
        return;
    }
    size_t i = 0;
    while (i < n) {
        char16_t units[2];
        // Offers at most four bytes, the longest UTF-8 sequence, and no more than remain.
        int avail = n - i > 4 ? 4 : static_cast<int>(n - i);
        int used = _UTF8ToWideChar(s + i, avail, units, 2);
        if (used <= 0) {
            // A byte that cannot be decoded becomes one U+FFFD and the scan moves on by that byte
            // alone, so the loop progresses and picks up again at the next valid sequence.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // Only four-byte sequences encode characters above U+FFFF, which take a surrogate pair;
        // shorter ones yield one unit.
        out.append(units, used == 4 ? 2 : 1);
        i += static_cast<size_t>(used);
    }
}

std::string zqToLocaleBytes(const char16_t* s, size_t n)
{
    std::string bytes;
    if (!zqCodePageIsUtf8()) {
        zqCodePageFromWide(s, n, bytes);
        return bytes;
    }
    bytes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        if (c < 0x80) {
            bytes.push_back(static_cast<char>(c));
            continue;
        }
        char enc[4];
        // A high surrogate is joined with the low one behind it, so that the two become one
        // four-byte sequence. The bound on i + 1 keeps a high surrogate at the end from reading
        // past n.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            char16_t pair[3] = {c, s[i + 1], 0};
            char out[5];
            int k = WideCharToUTF8(pair, out, sizeof out);
            // The returned count includes the terminator, which must not get into the output.
            bytes.append(out, k > 0 ? k - 1 : 0);
            // Skips the low surrogate, which was consumed with its partner.
            ++i;
            continue;
        }
        int k = _WideCharToUTF8(c, enc, sizeof enc);
        bytes.append(enc, k);
    }
    return bytes;
}

int ZQStrUtil::vsnprintf(char16_t* buf, unsigned int size, const char16_t* fmt, va_list args)
{
    size_t n = zqFormatWide(buf, size, fmt, args);
    // The terminator counts: with size 4, "abc" returns 3, while "abcd" returns -1 and leaves
    // "abc". Size 0 gives -1 even for empty text.
    if (n + 1 > size)
        return -1;
    return static_cast<int>(n);
}

// Rewrites the caller's text in place, so fmt must be writable. It stops at n units or at the
// terminator, whichever comes first. A second run over the same text restores it.
char16_t* ZQStrUtil::fixFormatSpec(char16_t* fmt, int n)
{
    if (n < 1 || fmt == nullptr)
        return fmt;
    int i = 0;
    while (i < n && fmt[i] != 0) {
        if (fmt[i] != u'%') {
            ++i;
            continue;
        }
        ++i;
        // A '%' may be the last of the n units; the letter behind it is then outside the range and
        // must not be touched.
        if (i >= n)
            break;
        char16_t& c = fmt[i];
        switch (c) {
        case u's': c = u'S'; ++i; break;
        case u'S': c = u's'; ++i; break;
        case u'c': c = u'C'; ++i; break;
        case u'C': c = u'c'; ++i; break;
        // Both signs are stepped over together; otherwise the second would be taken for the start
        // of a conversion and the s in "%%s" would be exchanged.
        case u'%': ++i; break;
        default: break;
        }
    }
    return fmt;
}

int ZQStrUtil::printf(const char16_t* fmt, ...)
{
    // The switch is checked before any formatting, so disabled output costs no conversion and the
    // arguments are not read.
    if (!m_ConsoleOutputEnabled)
        return 0;
    va_list args;
    va_start(args, fmt);
    int r = printTo(stdout, fmt, args);
    va_end(args);
    return r;
}

int ZQStrUtil::fprintf(FILE* stream, const char16_t* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int r = printTo(stream, fmt, args);
    va_end(args);
    return r;
}

void ZQStrUtil::enableConsoleOutput(bool on)
{
    m_ConsoleOutputEnabled = on;
}
