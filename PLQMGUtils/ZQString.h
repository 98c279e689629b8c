// ZQString: the system's text type, a sequence of UTF-16 code units
// (char16_t) held as one pointer to a block of the string pool's UCS-2 side
// (PLQMGUtils/ZQStringPool.h). Text comes in as UTF-16 or UTF-8 and goes out
// as UTF-16 or UTF-8 (toMultiByte). Characters above U+FFFF are surrogate
// pairs; UTF-8 input with 4-byte sequences becomes a pair and a valid pair
// becomes one 4-byte sequence on output. Invalid UTF-8 gives the empty
// string.
//
// Also here: the UTF-8 <-> UTF-16 converters and the comparison function
// objects used as key orders of the system's maps.
//
// Format convention of every printf-style operation (format, formatV,
// ZQStrUtil::vsnprintf/printf/fprintf): the format is wide text; %s takes a
// byte string (const char*, process-locale bytes, UTF-8 under the C locale),
// %S a wide string (const char16_t*), %c a byte character (int), %C a wide
// character (int); h forces bytes and l/w force wide for s and c; all other
// conversions are those of the C printf family.
//
// Threads: an object is not synchronised; one thread may change it while no
// other uses it. Distinct objects are independent, also when they share an
// interned block.
#ifndef PLQMGUTILS_ZQSTRING_H
#define PLQMGUTILS_ZQSTRING_H

#include <cstdarg>

class ZQMBString;

class ZQString {
public:
    ZQString();
    ZQString(const ZQString& s);
    // Takes s's block; s is then empty.
    ZQString(ZQString&& s) noexcept;
    ZQString(const char16_t* s);
    // Exactly n units; n = -1 measures s up to its terminator.
    ZQString(const char16_t* s, int n);
    ZQString(char16_t c);
    // s taken as UTF-8; null, empty or invalid gives the empty string.
    ZQString(const char* s);
    // Exactly n bytes taken as UTF-8; n below 0 counts as 0.
    ZQString(const char* s, int n);
    ZQString(const unsigned char* s);
    ~ZQString();

    const ZQString& operator=(const ZQString& s);
    // As the copy, except that an empty string takes s's block where a copy
    // would hold an equal one (s is then empty): a private block with room
    // is still overwritten in place.
    const ZQString& operator=(ZQString&& s);
    const ZQString& operator=(const char16_t* s);
    const ZQString& operator=(const char* s);
    const ZQString& operator=(const unsigned char* s);
    const ZQString& operator=(char16_t c);
    // The byte is converted by the process locale (C locale: ASCII; a byte
    // that cannot stand alone becomes U+FFFD).
    const ZQString& operator=(char c);

    void copyString(int n, const char16_t* s);
    // n bytes taken as UTF-8; invalid UTF-8 or n below 1 gives empty.
    void copyString(int n, const char* s);
    void clear();

    ZQString& operator+=(const ZQString& s);
    ZQString& operator+=(const char16_t* s);
    ZQString& operator+=(const char* s);
    ZQString& operator+=(char16_t c);
    ZQString& operator+=(char c);

    int length() const;
    // 2 x length: bytes of the characters without the terminator.
    int getBufferSize() const;
    bool isEmpty() const;
    // Valid until the string changes or ends.
    const char16_t* c_str() const { return m_pStr; }
    operator const char16_t*() const { return m_pStr; }

    // Unit i; 0 outside the string.
    char16_t charAt(int i) const;
    // Searches work on the zero-terminated view; -1 when absent; an empty
    // text is found at 0.
    int indexOf(char16_t c) const;
    int indexOf(const char16_t* s) const;
    int lastIndexOf(char16_t c) const;
    int lastIndexOf(const char16_t* s) const;

    bool equals(const ZQString& o) const;
    bool equalsIgnoreCase(const ZQString& o) const;
    // -1, 0 or 1, unit by unit as unsigned values.
    int compareTo(const char16_t* s) const;
    // Negative, 0 or positive, letters folded by the process locale.
    int compareIgnoreCaseTo(const char16_t* s) const;

    // Units from start, at most count (-1: the rest).
    ZQString substring(int start, int count) const;
    // The FIRST min(n, length) units; n = -1 gives the whole string.
    ZQString substring(int n) const;
    void erase(int start, int count);
    void trim();
    void trimSlashes();
    void toUpperCase();
    void toLowerCase();
    void replace(const char16_t& from, const char16_t& to);
    // Decodes %XY escapes in place; escaped bytes that form valid UTF-8
    // combine into one character, others become one unit each.
    void unescape();

    // The UTF-8 form; never fails for a live string.
    ZQMBString toMultiByte() const;
    int atoi() const;
    long atol() const;
    long long atoi64() const;
    double atof() const;

    static ZQString toString(short v);
    static ZQString toString(int v);
    static ZQString toString(unsigned int v);
    static ZQString toString(long v);
    static ZQString toString(double v);
    static ZQString toString(long long v);
    static ZQString toString(unsigned long long v);
    static ZQString toString(const void* p);

    // The content becomes the formatted text; empty when it needs more than
    // 65,535 units. Arguments may point into this string.
    void format(const char16_t* fmt, ...);
    void formatV(const char16_t* fmt, va_list args);

    static const ZQString EMPTY;

protected:
    void init(const char16_t* s);
    void init(const char16_t* s, int n);
    // Sets the empty string without releasing anything.
    void initString();
    void copy(int n, const char16_t* s);
    void append(int firstCount, const char16_t* first, int secondCount, const char16_t* second);
    void concatInPlace(int n, const char16_t* s);
    static void cleanUp(const char16_t* p);

private:
    void assignUtf8(const char* s, int n);
    void appendUtf8(const char* s, int n);

    const char16_t* m_pStr;
};

ZQString operator+(const ZQString& a, const ZQString& b);
ZQString operator+(const ZQString& a, const char16_t* b);
ZQString operator+(const char16_t* a, const ZQString& b);
ZQString operator+(const ZQString& a, char16_t b);
ZQString operator+(char16_t a, const ZQString& b);

bool operator==(const ZQString& a, const ZQString& b);
bool operator==(const ZQString& a, const char16_t* b);
bool operator==(const char16_t* a, const ZQString& b);
bool operator!=(const ZQString& a, const char16_t* b);
bool operator!=(const char16_t* a, const ZQString& b);
bool operator<(const ZQString& a, const ZQString& b);
bool operator<(const ZQString& a, const char16_t* b);
bool operator<(const char16_t* a, const ZQString& b);
bool operator>(const ZQString& a, const char16_t* b);
bool operator>(const char16_t* a, const ZQString& b);
bool operator<=(const ZQString& a, const ZQString& b);
bool operator<=(const ZQString& a, const char16_t* b);
bool operator<=(const char16_t* a, const ZQString& b);
bool operator>=(const ZQString& a, const ZQString& b);
bool operator>=(const ZQString& a, const char16_t* b);
bool operator>=(const char16_t* a, const ZQString& b);

// Converters. room is the capacity of the output buffer in units.
// Bytes that the one unit c needs (1-3); 0 when room is smaller; nothing is
// written when room is 0. A surrogate pair is encoded by WideCharToUTF8,
// which sees both halves.
int _WideCharToUTF8(char16_t c, char* out, int room);
// src up to its terminator into dst with a terminator; the bytes written
// plus 1; room 0: the bytes needed plus 1; 0 for a null src, a negative room
// or when the text does not fit (at least 6 bytes must stay free per unit).
int WideCharToUTF8(const char16_t* src, char* dst, int room);
// Decodes the one sequence at s (avail bytes remain): the bytes used (1-4)
// or 0 when invalid. A 4-byte sequence needs room for two units (a pair is
// written to out[0], out[1]); with room 0 only the lead byte and the
// available count are tested.
int _UTF8ToWideChar(const char* s, int avail, char16_t* out, int room);
// Exactly srcLen bytes into dst with a terminator; the units written plus
// 1; room 0: the units needed plus 1; 0 on an invalid sequence, a null src,
// a negative srcLen or when the units and terminator do not fit.
int UTF8ToWideChar(const char* src, int srcLen, char16_t* dst, int room);

struct ZQStringCompare {
    bool operator()(const ZQString& a, const ZQString& b) const;
};
struct ZQStringCompareNoCase {
    bool operator()(const ZQString& a, const ZQString& b) const;
};
struct ZQMBStringCompare {
    bool operator()(const ZQMBString& a, const ZQMBString& b) const;
};
struct ZQMBStringCompareNoCase {
    bool operator()(const ZQMBString& a, const ZQMBString& b) const;
};
struct StringPtrCompare {
    bool operator()(const char16_t* a, const char16_t* b) const;
};
struct StringPtrCompareNoCase {
    bool operator()(const char16_t* a, const char16_t* b) const;
};

#endif
