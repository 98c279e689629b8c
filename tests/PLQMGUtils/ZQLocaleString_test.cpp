#include "PLQMGUtils/ZQLocaleString.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "platform/zqCodePage.h"

namespace {

std::u16string units(const ZQString& s)
{
    return std::u16string(s.c_str(), s.length());
}

// Runs the body under the given LC_CTYPE and restores the previous one.
class LocaleScope {
public:
    explicit LocaleScope(const char* name)
    {
        m_old = std::setlocale(LC_CTYPE, nullptr);
        m_ok = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~LocaleScope() { std::setlocale(LC_CTYPE, m_old.c_str()); }
    bool ok() const { return m_ok; }

private:
    std::string m_old;
    bool m_ok;
};

} // namespace

TEST(ZQLocaleStringTest, BytesAreCopiedAndOwned)
{
    ZQLocaleString a("abc");
    ZQLocaleString b(a);
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_STREQ(b.c_str(), "abc");
    ZQLocaleString n(static_cast<const char*>(nullptr));
    EXPECT_TRUE(n.isEmpty());
    n = a;
    n = *&n; // self-assignment through a pointer, so no compiler warns about it
    EXPECT_STREQ(n, "abc");
    ZQLocaleString c("xyz");
    c.swap(a);
    EXPECT_STREQ(a.c_str(), "xyz");
    EXPECT_STREQ(c.c_str(), "abc");
}

// The C/POSIX locale (no LANG, as in CI) and the C.UTF-8 locale both carry
// byte text as UTF-8.
TEST(ZQLocaleStringTest, Utf8LocalesConvertBothWays)
{
    for (const char* name : {"C", "C.UTF-8"}) {
        LocaleScope scope(name);
        if (!scope.ok())
            continue;
        SCOPED_TRACE(name);
        EXPECT_TRUE(zqCodePageIsUtf8());
        EXPECT_STREQ(ZQLocaleString(ZQString(u"plain ascii")).c_str(), "plain ascii");
        EXPECT_STREQ(ZQLocaleString(ZQString(u"caf\u00E9 \U0001F600")).c_str(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
        EXPECT_EQ(units(ZQLocaleString("caf\xC3\xA9").toZQString()), u"caf\u00E9");
        EXPECT_EQ(units(ZQLocaleString("bad\xFF").toZQString()), u"");
        EXPECT_STREQ(ZQLocaleString("\xC3\xA9t\xC3\xA9").toZQMBString().c_str(), "\xC3\xA9t\xC3\xA9");
        EXPECT_STREQ(ZQLocaleString(ZQMBString("\xC3\xA9")).c_str(), "\xC3\xA9");
        EXPECT_TRUE(ZQLocaleString(ZQMBString("\xC3")).isEmpty());
    }
}

// Other charsets go through iconv; the test names the charset directly, as
// the machine may have no such locale installed.
TEST(ZQLocaleStringTest, Latin1CharsetGoesThroughIconv)
{
    std::u16string wide;
    ASSERT_TRUE(zqCodePageToWide("caf\xE9", 4, wide, true, "ISO-8859-1"));
    EXPECT_EQ(wide, u"caf\u00E9");
    std::string bytes;
    ASSERT_TRUE(zqCodePageFromWide(u"\u00E9\u20AC\U0001F600z", 5, bytes, "ISO-8859-1"));
    EXPECT_EQ(bytes, "\xE9??z");  // no Latin-1 form: the default character
    EXPECT_FALSE(zqCodePageToWide("a\x81", 2, wide, true, "CP1252"));
    ASSERT_TRUE(zqCodePageToWide("a\x81z", 3, wide, false, "CP1252"));
    EXPECT_EQ(wide, u"a\uFFFDz");
    EXPECT_FALSE(zqCodePageToWide("a", 1, wide, true, "NO-SUCH-CHARSET"));
}

TEST(ZQLocaleStringTest, NonUtf8LocaleWhenInstalled)
{
    LocaleScope scope("en_US.ISO-8859-1");
    if (!scope.ok())
        GTEST_SKIP() << "no ISO-8859-1 locale installed";
    EXPECT_FALSE(zqCodePageIsUtf8());
    EXPECT_STREQ(ZQLocaleString(ZQString(u"caf\u00E9")).c_str(), "caf\xE9");
    EXPECT_EQ(units(ZQLocaleString("caf\xE9").toZQString()), u"caf\u00E9");
}
