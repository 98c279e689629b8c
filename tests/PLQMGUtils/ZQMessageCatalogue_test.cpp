#include "PLQMGUtils/ZQMessageCatalogue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"

namespace {

std::u16string formatted(const char16_t* templ, const std::vector<const char16_t*>& args)
{
    ZQString s = ZQMessageCatalogue::format(templ, args.data(), static_cast<int>(args.size()));
    return std::u16string(s.c_str(), s.length());
}

TEST(ZQMessageCatalogueTest, FormatFollowsTheInsertGrammar)
{
    struct Case {
        const char16_t* templ;
        std::vector<const char16_t*> args;
        const char16_t* expected;
    } cases[] = {
        {u"%1", {u"whole line"}, u"whole line"},
        {u"%2 before %1", {u"a", u"b"}, u"b before a"},
        {u"%1%1", {u"x"}, u"xx"},
        {u"[%1!s!] [%1!5s!] [%1!-5s!] [%1!.2s!]", {u"abc"}, u"[abc] [  abc] [abc  ] [ab]"},
        {u"%1!d!", {u"17"}, u"17"},
        {u"line%nnext%ttab%rcr", {u""}, u"line\nnext\ttab\rcr"},
        {u"100%% sure%. %! % x", {u"p"}, u"100% sure. !  x"},
        {u"kept%0 cut off", {u"p"}, u"kept"},
        {u"%q stays, trailing %", {u"p"}, u"%q stays, trailing %"},
        // A parameter that was not given inserts nothing.
        {u"a%2b", {u"x"}, u"ab"},
        {u"%10.", {u"1", u"2", u"3", u"4", u"5", u"6", u"7", u"8", u"9", u"ten"}, u"ten."},
        // Parameter text is never formatted again.
        {u"%1", {u"%2 %% %n"}, u"%2 %% %n"},
        // An unclosed !fmt! is plain text after the insert.
        {u"%1!s", {u"v"}, u"v!s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZQString(c.templ).toMultiByte().c_str());
        EXPECT_EQ(formatted(c.templ, c.args), c.expected);
    }
}

TEST(ZQMessageCatalogueTest, WithoutParametersTheTextStaysAsWritten)
{
    ZQString s = ZQMessageCatalogue::format(u"%1 at 100%% %n", nullptr, 0);
    EXPECT_EQ(std::u16string(s.c_str()), u"%1 at 100%% %n");
}

TEST(ZQMessageCatalogueTest, LookupGivesOurTextsAndNullForUnknownIds)
{
    const ZQString* plain = ZQMessageCatalogue::lookup(0x40000495);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::u16string(plain->c_str()), u"%1");
    const ZQString* assertText = ZQMessageCatalogue::lookup(static_cast<int>(0xC00004FFu));
    ASSERT_NE(assertText, nullptr);
    EXPECT_NE(std::u16string(assertText->c_str()).find(u"%2"), std::u16string::npos);
    EXPECT_EQ(ZQMessageCatalogue::lookup(0x40001234), nullptr);
    EXPECT_EQ(ZQMessageCatalogue::lookup(0), nullptr);
}

} // namespace
