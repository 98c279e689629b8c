#include "PLQMGUtils/ZQMBString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <new>
#include <string>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStringPool.h"

namespace {

std::string bytes(const ZQMBString& s)
{
    return std::string(s.c_str(), s.size());
}

} // namespace

TEST(ZQMBStringTest, ConstructionCopyAndAppend)
{
    EXPECT_EQ(bytes(ZQMBString(static_cast<const char*>(nullptr))), "");
    EXPECT_EQ(bytes(ZQMBString("abc", -1)), "abc");
    EXPECT_EQ(bytes(ZQMBString("abc", 2)), "ab");
    ZQMBString zero("a\0b", 3);
    EXPECT_EQ(zero.size(), 3);
    EXPECT_EQ(zero.indexOf('b'), -1);  // the zero-terminated view ends at 'a'

    ZQMBString s("abc");
    ZQMBString t(s);
    EXPECT_NE(s.c_str(), t.c_str());
    t = *&t; // self-assignment through a pointer, so no compiler warns about it
    EXPECT_EQ(bytes(t), "abc");
    t += s;
    t += '!';
    EXPECT_EQ(bytes(t), "abcabc!");
    t.copyString(2, "xyz");
    EXPECT_EQ(bytes(t), "xy");
    t.clear();
    EXPECT_TRUE(t.isEmpty());
    EXPECT_EQ(t.size(), 0);
}

TEST(ZQMBStringTest, DestructorLeavesANullPointerThatReadsAsEmpty)
{
    // The storage outlives the object, so the bytes the destructor left
    // behind can be inspected without touching a released pool block.
    alignas(ZQMBString) unsigned char storage[sizeof(ZQMBString)];
    for (const char* text : {"", "a string with a block of its own"}) {
        SCOPED_TRACE(text);
        auto* s = new (storage) ZQMBString(text);
        ASSERT_STREQ(s->c_str(), text);
        s->~ZQMBString();
        const char* left = reinterpret_cast<const char*>(&ZQStringPool::g_chNull);
        std::memcpy(&left, storage, sizeof left);
        EXPECT_EQ(left, nullptr);
        const ZQMBString* stale = std::launder(reinterpret_cast<ZQMBString*>(storage));
        EXPECT_TRUE(stale->isEmpty());
        EXPECT_EQ(stale->size(), 0);
    }
}

TEST(ZQMBStringTest, ClearGivesBackThePrivateBlockForTheSharedEmptyString)
{
    ZQMBString s("0123456789");
    s.clear();
    EXPECT_EQ(s.c_str(), reinterpret_cast<const char*>(&ZQStringPool::g_chNull));
    EXPECT_EQ(s.size(), 0);
    s += "ab";
    EXPECT_STREQ(s.c_str(), "ab");
}

TEST(ZQMBStringTest, SubstringSearchAndCharAt)
{
    ZQMBString abc("abc");
    EXPECT_EQ(bytes(abc.substring(2)), "ab");
    EXPECT_EQ(bytes(abc.substring(1, -1)), "bc");
    EXPECT_EQ(bytes(abc.substring(4, 1)), "");
    EXPECT_EQ(abc.charAt(5), 0);
    EXPECT_EQ(abc.charAt(-1), 0);
    EXPECT_EQ(abc.charAt(1), 'b');

    struct Case {
        const char* hay;
        const char* needle;
        int first, last;
    } cases[] = {{"aaa", "aa", 0, 1}, {"abc", "", 0, 0}, {"abc", nullptr, 0, 0},
                 {"xabxab", "ab", 1, 4}, {"abc", "abcd", -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hay);
        ZQMBString s(c.hay);
        if (c.needle != nullptr) {
            EXPECT_EQ(s.indexOf(c.needle), c.first);
        }
        EXPECT_EQ(s.lastIndexOf(c.needle), c.last);
    }
    ZQMBString p("a.b.c");
    EXPECT_EQ(p.indexOf('.'), 1);
    EXPECT_EQ(p.lastIndexOf('.'), 3);
    EXPECT_EQ(p.lastIndexOf('x'), -1);
}

TEST(ZQMBStringTest, EscapeUnescapeTrimReplace)
{
    struct Unescape {
        std::string in, out;
    } unescapes[] = {{"a%20b", "a b"}, {"%C3%A9", "\xC3\xA9"}, {"50%", "50%"}, {"%41%4a", "AJ"},
                     {"x%4", "x@"}, {"%zz", "%zz"}, {"a%00b", "a"}};
    for (const Unescape& c : unescapes) {
        SCOPED_TRACE(c.in);
        ZQMBString s(c.in.c_str());
        s.unescape();
        EXPECT_EQ(bytes(s), c.out);
    }
    struct Escape {
        std::string in;
        bool space;
        std::string out;
    } escapes[] = {{"a b/Z?", false, "a b%2fZ%3f"}, {"a b/Z?", true, "a%20b%2fZ%3f"},
                   {"\xC3\xA9\x01\x1A~", false, "\xC3\xA9\x01%1a%7e"}, {"", true, ""}};
    for (const Escape& c : escapes) {
        SCOPED_TRACE(c.in);
        ZQMBString s(c.in.c_str());
        EXPECT_EQ(bytes(s.escape(c.space)), c.out);
        EXPECT_EQ(bytes(s), c.in);
    }
    std::string longText(1000, '/');
    EXPECT_EQ(ZQMBString(longText.c_str()).escape(false).size(), 3000);

    ZQMBString t("  \xC3\xA9\t");
    t.trim();
    EXPECT_EQ(bytes(t), "\xC3\xA9");
    ZQMBString blanks(" \r\n ");
    blanks.trim();
    EXPECT_TRUE(blanks.isEmpty());

    ZQMBString r("a-b-c");
    ZQMBString keep(r);
    r.replace('-', '+');
    EXPECT_EQ(bytes(r), "a+b+c");
    EXPECT_EQ(bytes(keep), "a-b-c");
}

TEST(ZQMBStringTest, NumbersAndText)
{
    EXPECT_EQ(bytes(ZQMBString::toString(0.1)), "0.10000000000000001");
    EXPECT_EQ(bytes(ZQMBString::toString(1.0)), "1");
    EXPECT_EQ(bytes(ZQMBString::toString(-5)), "-5");
    EXPECT_EQ(bytes(ZQMBString::toString(short(-7))), "-7");
    EXPECT_EQ(bytes(ZQMBString::toString(4000000000u)), "4000000000");
    EXPECT_EQ(bytes(ZQMBString::toString(-3L)), "-3");
    EXPECT_EQ(ZQMBString(" 12x").atoi(), 12);
    EXPECT_EQ(ZQMBString("-9000000000").atoi64(), -9000000000LL);
    EXPECT_EQ(ZQMBString("77").atol(), 77L);
    EXPECT_DOUBLE_EQ(ZQMBString("2.5e1").atof(), 25.0);
    EXPECT_EQ(ZQMBString("none").atoi(), 0);
}

TEST(ZQMBStringTest, OrderIsByteWiseOnUnsignedBytes)
{
    struct Case {
        const char* a;
        const char* b;
        int order;
    } cases[] = {{"abc", "abc", 0}, {"ab", "abc", -1}, {"\xC3", "z", 1}, {"B", "a", -1}, {"", "", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a);
        ZQMBString a(c.a), b(c.b);
        EXPECT_EQ(a == b, c.order == 0);
        EXPECT_EQ(a == c.b, c.order == 0);
        EXPECT_EQ(c.a != b, c.order != 0);
        EXPECT_EQ(a < b, c.order < 0);
        EXPECT_EQ(a > c.b, c.order > 0);
        EXPECT_EQ(c.a <= b, c.order <= 0);
        EXPECT_EQ(a >= b, c.order >= 0);
        EXPECT_EQ(a.equals(b), c.order == 0);
        EXPECT_EQ(ZQMBStringCompare()(a, b), c.order < 0);
    }
    EXPECT_TRUE(ZQMBString("HeLLo").equalsIgnoreCase(ZQMBString("hello")));
    std::map<ZQMBString, int, ZQMBStringCompareNoCase> m;
    m[ZQMBString("Key")] = 1;
    m[ZQMBString("KEY")] = 2;
    EXPECT_EQ(m.size(), 1u);
    std::map<ZQMBString, int> ordered{{ZQMBString("b"), 2}, {ZQMBString("a"), 1}};
    EXPECT_EQ(bytes(ordered.begin()->first), "a");
}

TEST(ZQMBStringTest, WideStringRoundTrip)
{
    ZQString wide(u"gr\u00FC\u00DF \U0001F600");
    ZQMBString m = wide.toMultiByte();
    EXPECT_EQ(bytes(m), "gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
    EXPECT_TRUE(ZQString(m.c_str()) == wide);
}
