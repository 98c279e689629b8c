#include "PLQMGUtils/ZQString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQStringPool.h"
#include "platform/zqEnvironment.h"

namespace {

std::u16string units(const ZQString& s)
{
    return std::u16string(s.c_str(), s.length());
}

std::string utf8(const ZQString& s)
{
    ZQMBString m = s.toMultiByte();
    return std::string(m.c_str(), m.size());
}

std::string hex(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string hex16(const std::u16string& u)
{
    std::string le;
    for (char16_t c : u) {
        le += static_cast<char>(c & 0xFF);
        le += static_cast<char>(c >> 8);
    }
    return hex(le);
}

bool havePython()
{
    return std::system("python3 -c 'pass' >/dev/null 2>&1") == 0;
}

// Decodes each line of hex bytes with python3's UTF-8 codec (surrogatepass,
// as encoded surrogates are accepted as units) and returns, per line, the
// UTF-16LE hex or "ERR".
std::vector<std::string> pythonDecode(const std::vector<std::string>& inputs)
{
    char in[] = "/tmp/kvr_utf8_inXXXXXX";
    int fd = mkstemp(in);
    close(fd);
    std::string out = std::string(in) + ".out";
    {
        std::ofstream f(in);
        for (const auto& s : inputs)
            f << hex(s) << '\n';
    }
    std::string script =
        "import sys\n"
        "out = open(sys.argv[2], 'w')\n"
        "for line in open(sys.argv[1]):\n"
        "    b = bytes.fromhex(line.strip())\n"
        "    try:\n"
        "        out.write(b.decode('utf-8', 'surrogatepass').encode('utf-16-le', 'surrogatepass').hex() + '\\n')\n"
        "    except UnicodeDecodeError:\n"
        "        out.write('ERR\\n')\n";
    std::string cmd = "python3 -c \"$KVR_PY\" " + std::string(in) + " " + out;
    EXPECT_TRUE(zqPlatformSetEnv("KVR_PY", script.c_str()));
    int rc = std::system(cmd.c_str());
    std::vector<std::string> result;
    if (rc == 0) {
        std::ifstream f(out);
        for (std::string line; std::getline(f, line);)
            result.push_back(line);
    }
    unlink(in);
    unlink(out.c_str());
    return result;
}

} // namespace

// ---- UTF-8 conversion -----------------------------------------------------

TEST(ZQStringTest, Utf8AcceptAndRejectAgreeWithPython)
{
    if (!havePython())
        GTEST_SKIP() << "python3 not installed";
    std::vector<std::string> inputs;
    // Every one- and two-byte sequence.
    for (int a = 0; a < 256; ++a) {
        inputs.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b)
            inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    // Three-byte sequences around every boundary of the second and third byte.
    const int edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int a = 0xC0; a < 0x100; ++a)
        for (int b : edges)
            for (int c : edges)
                inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
    // Four-byte sequences: every lead from F0 with the same edges.
    for (int a = 0xF0; a < 0x100; ++a)
        for (int b : edges)
            for (int c : {0x7F, 0x80, 0xBF, 0xC0})
                for (int d : {0x7F, 0x80, 0xBF, 0xC0})
                    inputs.push_back({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                      static_cast<char>(d)});
    // Truncated and mixed texts.
    inputs.push_back("a\xC3\xA9z\xF0\x9F\x98\x80!");
    inputs.push_back("\xF0\x9F\x98");
    inputs.push_back("\xED\xA0\x80\xED\xB0\x80");

    std::vector<std::string> expect = pythonDecode(inputs);
    ASSERT_EQ(expect.size(), inputs.size());
    int mismatches = 0;
    for (size_t i = 0; i < inputs.size() && mismatches < 10; ++i) {
        ZQString s(inputs[i].data(), static_cast<int>(inputs[i].size()));
        std::string ours = s.length() == 0 ? "ERR" : hex16(units(s));
        if (ours != expect[i]) {
            ++mismatches;
            ADD_FAILURE() << "input " << hex(inputs[i]) << ": ours " << ours << ", python " << expect[i];
        }
    }
}

TEST(ZQStringTest, Utf8EncodingAgreesWithPythonForEveryCharacter)
{
    if (!havePython())
        GTEST_SKIP() << "python3 not installed";
    // Python encodes each code point; our decoding must give the same units
    // and our encoding the same bytes.
    std::vector<std::string> inputs;
    std::vector<std::u16string> wide;
    for (char32_t cp = 1; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
        std::u16string u;
        if (cp < 0x10000) {
            u.push_back(static_cast<char16_t>(cp));
        } else {
            u.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            u.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
        wide.push_back(u);
        inputs.push_back(utf8(ZQString(u.c_str())));
    }
    std::vector<std::string> expect = pythonDecode(inputs);
    ASSERT_EQ(expect.size(), inputs.size());
    int mismatches = 0;
    for (size_t i = 0; i < wide.size() && mismatches < 10; ++i) {
        if (expect[i] != hex16(wide[i])) {
            ++mismatches;
            ADD_FAILURE() << "unit " << hex16(wide[i]) << " encoded as " << hex(inputs[i]);
        }
        ZQString back(inputs[i].c_str());
        if (units(back) != wide[i]) {
            ++mismatches;
            ADD_FAILURE() << "bytes " << hex(inputs[i]) << " decoded wrongly";
        }
    }
}

TEST(ZQStringTest, ConstructionFromBytes)
{
    struct Case {
        const char* bytes;
        int n;
        std::u16string expect;
    } cases[] = {
        {"\xC3\xA9", -2, u"\u00E9"},
        {"\xC0\x80", -2, u""},
        {"\x80", -2, u""},
        {"\xF0\x9F\x98\x80", -2, u"\U0001F600"},
        {"\xED\xA0\x80", -2, u"\xD800"},          // a lone surrogate stays a unit
        {"abc", -1, u""},                          // -1 is not "measure" here
        {"abc", 2, u"ab"},
        {"abc", 0, u""},
        {nullptr, -2, u""},
        {"x\xC3", -2, u""},                         // cut sequence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes != nullptr ? hex(c.bytes) : "null");
        ZQString s = c.n == -2 ? ZQString(c.bytes) : ZQString(c.bytes, c.n);
        EXPECT_EQ(units(s), c.expect);
        ZQString t(u"old");
        t = c.n == -2 ? c.bytes : std::string(c.bytes ? c.bytes : "", c.n > 0 ? c.n : 0).c_str();
        if (c.n == -2) {
            EXPECT_EQ(units(t), c.expect);
        }
    }
    ZQString app(u"a");
    app += "\xC3\xA9";
    app += "\xFF";
    app += static_cast<const char*>(nullptr);
    EXPECT_EQ(units(app), u"a\u00E9");
}

TEST(ZQStringTest, SurrogatePairsBecomeFourByteUtf8)
{
    struct Case {
        std::u16string text;
        std::string bytes;
    } cases[] = {
        {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"a\U00010000z", "a\xF0\x90\x80\x80z"},
        {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xED\xA0\x80x"},   // lone high
        {std::u16string(1, char16_t(0xDC00)), "\xED\xB0\x80"},          // lone low
        {u"\u00E9\u0800", "\xC3\xA9\xE0\xA0\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.bytes));
        EXPECT_EQ(utf8(ZQString(c.text.c_str())), c.bytes);
    }
}

TEST(ZQStringTest, ConverterRoomRules)
{
    char buf[8];
    struct Case {
        int room;
        int expect;
    } wide[] = {{6, 0}, {7, 3}, {0, 3}, {-1, 0}};
    for (const Case& c : wide) {
        SCOPED_TRACE(c.room);
        std::memset(buf, 'X', sizeof buf);
        EXPECT_EQ(WideCharToUTF8(u"ab", buf, c.room), c.expect);
        if (c.room == 0) {
            EXPECT_EQ(buf[0], 'X');
        }
    }
    EXPECT_EQ(WideCharToUTF8(nullptr, buf, 8), 0);
    EXPECT_EQ(WideCharToUTF8(u"", buf, 0), 1);
    EXPECT_EQ(_WideCharToUTF8(u'\u00E9', buf, 1), 0);
    EXPECT_EQ(_WideCharToUTF8(u'\u0800', buf, 0), 3);

    char16_t out[4];
    EXPECT_EQ(UTF8ToWideChar("abc", 3, out, 4), 4);
    EXPECT_EQ(UTF8ToWideChar("abc", 3, out, 3), 0);
    EXPECT_EQ(UTF8ToWideChar("abc", 3, out, 0), 4);
    EXPECT_EQ(UTF8ToWideChar("\xF0\x9F\x98\x80", 4, out, 0), 3);
    EXPECT_EQ(UTF8ToWideChar("\xF0\x9F\x98\x80", 4, out, 2), 0);
    EXPECT_EQ(UTF8ToWideChar(nullptr, 0, out, 4), 0);
    EXPECT_EQ(UTF8ToWideChar("x", -1, out, 4), 0);
    EXPECT_EQ(_UTF8ToWideChar("\xC3\xA9", 1, out, 1), 0);
}

// ---- access, search, substrings --------------------------------------------

TEST(ZQStringTest, SubstringCharAtAndSearch)
{
    ZQString abc(u"abc");
    EXPECT_EQ(units(abc.substring(1)), u"a");
    EXPECT_EQ(units(abc.substring(-1)), u"abc");
    EXPECT_EQ(units(abc.substring(9)), u"abc");
    EXPECT_EQ(units(abc.substring(1, -1)), u"bc");
    EXPECT_EQ(units(abc.substring(1, 1)), u"b");
    EXPECT_EQ(units(abc.substring(5, 2)), u"");
    EXPECT_EQ(units(abc.substring(3, 2)), u"");
    EXPECT_EQ(units(abc.substring(0, 0)), u"");
    EXPECT_EQ(abc.charAt(3), 0);
    EXPECT_EQ(abc.charAt(-1), 0);
    EXPECT_EQ(abc.charAt(2), u'c');

    struct Case {
        const char16_t* hay;
        const char16_t* needle;
        int first, last;
    } cases[] = {
        {u"abc", u"", 0, 0},     {u"abc", nullptr, 0, 0}, {u"abcabc", u"bc", 1, 4},
        {u"aaa", u"aa", 0, 1},   {u"abc", u"abcd", -1, -1}, {u"", u"a", -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZQString(c.hay).toMultiByte().c_str());
        ZQString s(c.hay);
        EXPECT_EQ(s.indexOf(c.needle), c.first);
        EXPECT_EQ(s.lastIndexOf(c.needle), c.last);
    }
    ZQString s(u"a/b/c");
    EXPECT_EQ(s.indexOf(u'/'), 1);
    EXPECT_EQ(s.lastIndexOf(u'/'), 3);
    EXPECT_EQ(s.indexOf(u'x'), -1);
    EXPECT_EQ(s.indexOf(char16_t(0)), 5);
    EXPECT_EQ(s.getBufferSize(), 10);
}

TEST(ZQStringTest, EraseTrimAndCase)
{
    struct EraseCase {
        int start, count;
        std::u16string expect;
    } erases[] = {{1, 100, u"a"}, {10, 2, u"abcdef"}, {0, 2, u"cdef"}, {2, 2, u"abef"}, {6, 1, u"abcdef"}};
    for (const EraseCase& c : erases) {
        SCOPED_TRACE(c.start);
        ZQString s(u"abcdef");
        s.erase(c.start, c.count);
        EXPECT_EQ(units(s), c.expect);
    }
    struct TrimCase {
        std::u16string in, trimmed, slashes;
    } trims[] = {
        {u"  a b \t\r\n", u"a b", u"  a b \t\r\n"},
        {u" \t\v\f ", u"", u" \t\v\f "},
        {u"/a/b/", u"/a/b/", u"a/b"},
        {u"///", u"///", u""},
        {u"", u"", u""},
    };
    for (const TrimCase& c : trims) {
        SCOPED_TRACE(ZQString(c.in.c_str()).toMultiByte().c_str());
        ZQString t(c.in.c_str());
        t.trim();
        EXPECT_EQ(units(t), c.trimmed);
        ZQString u(c.in.c_str());
        u.trimSlashes();
        EXPECT_EQ(units(u), c.slashes);
    }
    ZQString mixed(u"MiXeD 09");
    mixed.toUpperCase();
    EXPECT_EQ(units(mixed), u"MIXED 09");
    mixed.toLowerCase();
    EXPECT_EQ(units(mixed), u"mixed 09");
    mixed.replace(u' ', u'_');
    EXPECT_EQ(units(mixed), u"mixed_09");
}

TEST(ZQStringTest, ComparisonIsOrdinalOnUnsignedUnits)
{
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int ordinal;
        int noCase;  // sign
    } cases[] = {
        {u"abc", u"abc", 0, 0},   {u"ab", u"abc", -1, -1},    {u"abd", u"abc", 1, 1},
        {u"ABC", u"abc", -1, 0},  {u"\uFFFF", u"a", 1, 1},    {u"", u"", 0, 0},
        {u"Zeta", u"alpha", -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZQString(c.a).toMultiByte().c_str());
        ZQString a(c.a), b(c.b);
        EXPECT_EQ(a.compareTo(c.b), c.ordinal);
        int nc = a.compareIgnoreCaseTo(c.b);
        EXPECT_EQ((nc > 0) - (nc < 0), c.noCase);
        EXPECT_EQ(a == b, c.ordinal == 0);
        EXPECT_EQ(a == c.b, c.ordinal == 0);
        EXPECT_EQ(c.a != b, c.ordinal != 0);
        EXPECT_EQ(a < b, c.ordinal < 0);
        EXPECT_EQ(c.a > b, c.ordinal > 0);
        EXPECT_EQ(a <= b, c.ordinal <= 0);
        EXPECT_EQ(a >= c.b, c.ordinal >= 0);
        EXPECT_EQ(a.equals(b), c.ordinal == 0);
        EXPECT_EQ(a.equalsIgnoreCase(b), c.noCase == 0);
        EXPECT_EQ(ZQStringCompare()(a, b), c.ordinal < 0);
        EXPECT_EQ(ZQStringCompareNoCase()(a, b), c.noCase < 0);
        EXPECT_EQ(StringPtrCompare()(c.a, c.b), c.ordinal < 0);
    }
    std::map<ZQString, int, ZQStringCompareNoCase> m;
    m[ZQString(u"Key")] = 1;
    m[ZQString(u"KEY")] = 2;
    EXPECT_EQ(m.size(), 1u);
}

TEST(ZQStringTest, AssignmentAndAppendReuseThePrivateBlock)
{
    ZQString s(u"0123456789");
    const char16_t* before = s.c_str();
    s = u"abc";
    EXPECT_EQ(s.c_str(), before);
    s += s;
    EXPECT_EQ(units(s), u"abcabc");
    ZQString t;
    for (int i = 0; i < 100; ++i)
        t += u'x';
    EXPECT_EQ(t.length(), 100);
    ZQString sum = ZQString(u"a") + u"b" + u'c' + ZQString(u"d");
    EXPECT_EQ(units(u'>' + sum), u">abcd");
    EXPECT_EQ(units(static_cast<const char16_t*>(nullptr) + sum), u"abcd");
    ZQString z(u"x");
    z = static_cast<const char16_t*>(nullptr);
    EXPECT_TRUE(z.isEmpty());
    ZQString withZero(u"a\0b", 3);
    EXPECT_EQ(withZero.length(), 3);
    EXPECT_EQ(withZero.indexOf(u"b"), -1);  // searches end at the zero unit
    EXPECT_EQ(units(ZQString(u"abc", -1)), u"abc");
}

TEST(ZQStringTest, ClearGivesBackThePrivateBlockForTheSharedEmptyString)
{
    ZQString s(u"0123456789");
    s.clear();
    EXPECT_EQ(s.c_str(), &ZQStringPool::g_chNull);
    EXPECT_TRUE(s.isEmpty());
    s.clear();
    EXPECT_EQ(s.c_str(), &ZQStringPool::g_chNull);
    s += u"ab";
    EXPECT_EQ(units(s), u"ab");
}

TEST(ZQStringTest, MovesTakeTheBlockOnlyWhereAnAssignmentWouldNotReuseOne)
{
    ZQString source(u"0123456789");
    const char16_t* block = source.c_str();
    ZQString moved(std::move(source));
    EXPECT_EQ(moved.c_str(), block);
    EXPECT_EQ(source.c_str(), &ZQStringPool::g_chNull);  // NOLINT: moved-from is empty
    ZQString empty;
    empty = std::move(moved);
    EXPECT_EQ(empty.c_str(), block);
    EXPECT_TRUE(moved.isEmpty());
    // A private block with room is overwritten in place, as by a copy.
    ZQString target(u"abcdefghijkl");
    const char16_t* kept = target.c_str();
    target = ZQString(u"xyz");
    EXPECT_EQ(target.c_str(), kept);
    EXPECT_EQ(units(target), u"xyz");
    std::vector<ZQString> grown;
    for (int i = 0; i < 100; ++i)
        grown.push_back(ZQString::toString(i));
    EXPECT_EQ(units(grown[42]), u"42");
}

TEST(ZQStringTest, UnescapeCombinesEscapedUtf8)
{
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"%41%4a", u"AJ"},
        {u"%C3%A9", u"\u00E9"},
        {u"caf%c3%a9!", u"caf\u00E9!"},
        {u"%F0%9F%98%80", u"\U0001F600"},
        {u"%E2%82%AC", u"\u20AC"},
        {u"%C3", u"\u00C3"},              // not a whole sequence: one unit per byte
        {u"%C3%41", u"\u00C3A"},
        {u"%E9t%E9", u"\u00E9t\u00E9"},    // Latin-1 style escapes stay units
        {u"%C0%80", u"\u00C0\u0080"},      // overlong: no combination
        {u"100%", u"100%"},
        {u"a%4", u"a@"},
        {u"%zz", u"%zz"},
        {u"a%00b", u"a"},                  // a decoded zero ends the string
        {u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZQString(c.in.c_str()).toMultiByte().c_str());
        ZQString s(c.in.c_str());
        s.unescape();
        EXPECT_EQ(units(s), c.out);
    }
}

// ---- numbers ---------------------------------------------------------------

TEST(ZQStringTest, NumberTextBothWays)
{
    EXPECT_EQ(units(ZQString::toString(3.5)), u"3.500000");
    EXPECT_EQ(units(ZQString::toString(-5)), u"-5");
    EXPECT_EQ(units(ZQString::toString(short(-32768))), u"-32768");
    EXPECT_EQ(units(ZQString::toString(4294967295u)), u"4294967295");
    EXPECT_EQ(units(ZQString::toString(-9223372036854775807LL - 1)), u"-9223372036854775808");
    EXPECT_EQ(units(ZQString::toString(18446744073709551615ULL)), u"18446744073709551615");
    char p[32];
    std::snprintf(p, sizeof p, "%p", static_cast<void*>(p));
    EXPECT_EQ(utf8(ZQString::toString(static_cast<const void*>(p))), p);

    struct Case {
        const char16_t* text;
        long long i;
        double f;
    } cases[] = {{u"  42abc", 42, 42}, {u"-17", -17, -17}, {u"x1", 0, 0}, {u"2.5e3", 2, 2500},
                 {u"9000000000", 9000000000LL, 9e9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(ZQString(c.text).toMultiByte().c_str());
        ZQString s(c.text);
        EXPECT_EQ(s.atoi64(), c.i);
        EXPECT_DOUBLE_EQ(s.atof(), c.f);
        if (c.i == static_cast<int>(c.i)) {
            EXPECT_EQ(s.atoi(), c.i);
        }
    }
}

// ---- formatting ------------------------------------------------------------

namespace {

std::string wideFormat(const char16_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    ZQString s;
    s.formatV(fmt, ap);
    va_end(ap);
    return utf8(s);
}

std::string byteFormat(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string out(n > 0 ? n : 0, '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, again);
    va_end(again);
    va_end(ap);
    return out;
}

} // namespace

#define SAME_AS_LIBC(fmt, ...) {fmt, wideFormat(u"" fmt, __VA_ARGS__), byteFormat(fmt, __VA_ARGS__)}

TEST(ZQStringTest, NumericConversionsEqualGlibc)
{
    struct Case {
        const char* fmt;
        std::string ours, libc;
    } cases[] = {
        SAME_AS_LIBC("%d|%i|%u", -42, 7, 4000000000u),
        SAME_AS_LIBC("%5d|%-5d|%05d|%+d|% d", 42, 42, -42, 42, 42),
        SAME_AS_LIBC("%.3d|%8.3d|%-+8.3d|%08.3d", 7, -7, 7, 7),
        SAME_AS_LIBC("%hd|%hu|%hhd|%hhu", 70000, 70000, 300, 300),
        SAME_AS_LIBC("%ld|%lu|%lld|%llu", -1L, ~0UL, -9223372036854775807LL, ~0ULL),
        SAME_AS_LIBC("%zu|%zd|%jd|%td", size_t(123), ssize_t(-4), intmax_t(-5), ptrdiff_t(6)),
        SAME_AS_LIBC("%x|%X|%#x|%#o|%o|%02X|%08x", 255u, 255u, 255u, 8u, 0u, 10u, 0xBEEFu),
        SAME_AS_LIBC("%#.0o|%#x|%.0d|%.0x", 0u, 0u, 0, 0u),
        SAME_AS_LIBC("%f|%.0f|%.2f|%10.3f|%-10.1f|%+f", 3.14159, 2.5, -0.005, 1.0, 2.25, 0.0),
        SAME_AS_LIBC("%e|%E|%.3e|%g|%G|%g|%#g", 12345.678, 0.00012, 1e300, 0.0001, 1e-10, 100000.0, 1.0),
        SAME_AS_LIBC("%a|%A|%.2a", 1.0, -0.5, 3.0),
        SAME_AS_LIBC("%f|%F|%5.1f|%e|%010f", 1.0 / 0.0, -1.0 / 0.0, 0.0 / 0.0, -0.0, -1.0 / 0.0),
        SAME_AS_LIBC("%Lf|%.3Lg", 1.5L, 123456.0L),
        SAME_AS_LIBC("%f|%.20f", 1e308, 0.1),
        SAME_AS_LIBC("%*d|%-*d|%.*f|%*.*d", 6, 1, -6, 2, 2, 3.14159, 7, 3, 5),
        SAME_AS_LIBC("%p|%20p|%-20p|", static_cast<void*>(nullptr), reinterpret_cast<void*>(0x1234),
                     reinterpret_cast<void*>(0xabc)),
        SAME_AS_LIBC("%d%%|%%d|100%%|%5%", 5),
        SAME_AS_LIBC("%03lld:%02lld|%09lld", 7LL, 5LL, -123LL),
        SAME_AS_LIBC("%'d|%8.8d", 1234567, 42),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(c.ours, c.libc);
    }
}

TEST(ZQStringTest, FixedPointDoublesEqualGlibcForEveryWidthPrecisionAndFlag)
{
    // Halfway cases (rounded on the exact binary value), signed zero,
    // subnormals, the largest values and a spread of others.
    std::vector<double> values = {0.0,  -0.0,   0.5,    1.5,     2.5,    0.125,   0.375,  -2.5,
                                  1e-7, 5e-324, 1e15,   1e22,    1e308,  -1e308,  0.1,    2.675,
                                  3.25, -0.005, 999.9995, 123456789.987654321, 4.35, 1.0 / 3.0};
    unsigned long long seed = 12345;
    for (int i = 0; i < 200; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        double mantissa = static_cast<double>(seed >> 11) / static_cast<double>(1ULL << 53);
        values.push_back((i % 2 != 0 ? -1 : 1) * mantissa * std::pow(10.0, static_cast<int>(seed % 40) - 20));
    }
    const char* const shapes[] = {"%f", "%.0f", "%.1f", "%.3f", "%.6f", "%.10f", "%.17f", "%.30f",
                                  "%12.3f", "%-12.3f|", "%012.3f", "%08.3f", "%-08.2f|", "%1.0f", "%040.20f"};
    for (const char* shape : shapes) {
        std::u16string wide(shape, shape + std::strlen(shape));
        for (double v : values) {
            char expect[512];
            std::snprintf(expect, sizeof expect, shape, v);
            std::string ours = wideFormat(wide.c_str(), v);
            if (ours != expect) {
                ADD_FAILURE() << shape << " of " << v << ": " << ours << " / " << expect;
                return;
            }
        }
    }
}

TEST(ZQStringTest, FormatWidthsBeyondTheLibraryPathPadLikeGlibc)
{
    // Very wide fields are padded by the formatter itself.
    struct Case {
        const char* fmt;
        std::string ours, libc;
    } cases[] = {
        SAME_AS_LIBC("%5000d", -42),      SAME_AS_LIBC("%-5000d|", 42),
        SAME_AS_LIBC("%05000d", -42),     SAME_AS_LIBC("%#05000x", 255u),
        SAME_AS_LIBC("%05000.3d", 7),     SAME_AS_LIBC("%05000f", -1.0 / 0.0),
        SAME_AS_LIBC("%+05000.2f", 2.5),  SAME_AS_LIBC("% 05000d", 9),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(c.ours.size(), c.libc.size());
        EXPECT_TRUE(c.ours == c.libc) << "first 40: " << c.ours.substr(0, 40) << " / " << c.libc.substr(0, 40)
                                      << "; last 40: " << c.ours.substr(c.ours.size() - 40) << " / "
                                      << c.libc.substr(c.libc.size() - 40);
    }
}

TEST(ZQStringTest, StringAndCharacterLettersFollowTheSystemConvention)
{
    struct Case {
        std::string ours;
        std::string expect;
    } cases[] = {
        {wideFormat(u"%s|%S", "bytes", u"wide"), "bytes|wide"},
        {wideFormat(u"%hs|%ls|%ws|%hS", "b", u"w", u"w2", "b2"), "b|w|w2|b2"},
        {wideFormat(u"%c|%C|%hc|%lc|%hC", 'x', u'\u03C9', 'y', u'\u00E9', 'z'), "x|\xCF\x89|y|\xC3\xA9|z"},
        {wideFormat(u"[%5s][%-5S][%.2s][%.1S][%3c]", "ab", u"cd", "efgh", u"ij", 'k'), "[   ab][cd   ][ef][i][  k]"},
        {wideFormat(u"%s|%S", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
         "(null)|(null)"},
        // Byte strings are process-locale text: UTF-8 under the C locale; an
        // invalid byte costs one character, never the line.
        {wideFormat(u"%s", "caf\xC3\xA9"), "caf\xC3\xA9"},
        {wideFormat(u"<%s>", "a\xFFz"), "<a\xEF\xBF\xBDz>"},
        {wideFormat(u"%.4s|", "caf\xC3\xA9"), "caf|"},
        {wideFormat(u"%S", u"\U0001F600"), "\xF0\x9F\x98\x80"},
        {wideFormat(u"%y|%"), "%y|%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(c.ours, c.expect);
    }
    int count = 99;
    EXPECT_EQ(wideFormat(u"ab%n", &count), "ab");
    EXPECT_EQ(count, 99);  // %n never writes
}

TEST(ZQStringTest, FormatBufferLadderAndOverlongResults)
{
    struct Case {
        int length;
        int expect;
    } cases[] = {{2047, 2047}, {2048, 2048}, {5119, 5119}, {5120, 5120}, {30000, 30000},
                 {65535, 65535}, {65536, 0}, {70000, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ZQString s(u"previous");
        s.format(u"%*d", c.length, 1);
        EXPECT_EQ(s.length(), c.expect);
        if (c.expect > 0) {
            EXPECT_EQ(s.charAt(c.expect - 1), u'1');
            EXPECT_EQ(s.charAt(0), c.expect > 1 ? u' ' : u'1');
        }
    }
    std::string big(70000, 'x');
    ZQString s;
    s.format(u"%s", big.c_str());
    EXPECT_TRUE(s.isEmpty());
    ZQString self(u"me");
    self.format(u"%S and %S", self.c_str(), self.c_str());
    EXPECT_EQ(units(self), u"me and me");
}

namespace {

int callVsnprintf(char16_t* buf, unsigned int size, const char16_t* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = ZQStrUtil::vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return r;
}

} // namespace

TEST(ZQStringTest, VsnprintfReportsTextsThatDoNotFit)
{
    char16_t buf[8];
    struct Case {
        unsigned int size;
        int expect;
        std::u16string text;
    } cases[] = {{8, 5, u"12345"}, {6, 5, u"12345"}, {5, -1, u"1234"}, {1, -1, u""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(callVsnprintf(buf, c.size, u"%d", 12345), c.expect);
        EXPECT_EQ(std::u16string(buf), c.text);
    }
    EXPECT_EQ(callVsnprintf(buf, 0, u"x"), -1);
}

TEST(ZQStringTest, FixFormatSpecExchangesTheStringLetters)
{
    struct Case {
        std::u16string in, out;
        int n;
    } cases[] = {{u"%s %S %c %C", u"%S %s %C %c", 100}, {u"%%s %d", u"%%s %d", 100},
                 {u"%s%s", u"%S%s", 2}, {u"%s", u"%s", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(ZQString(c.in.c_str()).toMultiByte().c_str());
        std::u16string f = c.in;
        EXPECT_EQ(ZQStrUtil::fixFormatSpec(f.data(), c.n), f.data());
        EXPECT_EQ(f, c.out);
    }
}

TEST(ZQStringTest, ConsolePrintfHonoursTheSwitchAndWritesLocaleBytes)
{
    char path[] = "/tmp/kvr_printfXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w+");
    EXPECT_EQ(ZQStrUtil::fprintf(f, u"%S=%d %s\n", u"k\u00E9y", 5, "v"), 8);
    std::fflush(f);
    std::rewind(f);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "k\xC3\xA9y=5 v\n");
    std::fclose(f);
    unlink(path);

    ZQStrUtil::enableConsoleOutput(false);
    EXPECT_EQ(ZQStrUtil::printf(u"hidden %d\n", 1), 0);
    ZQStrUtil::enableConsoleOutput(true);
    EXPECT_TRUE(ZQStrUtil::m_ConsoleOutputEnabled);
}
