#include "PLQMGUtils/ZQStrUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

namespace {

std::string utf8(const ZQString& s)
{
    ZQMBString m = s.toMultiByte();
    return std::string(m.c_str(), m.size());
}

typedef char* (*Tokenizer)(char**);

std::vector<std::string> tokens(Tokenizer next, const char* text, char** endCursor = nullptr, std::string* buffer = nullptr)
{
    static std::string storage;
    std::string& buf = buffer != nullptr ? *buffer : storage;
    buf.assign(text);
    char* cursor = buf.data();
    std::vector<std::string> out;
    while (char* t = next(&cursor))
        out.push_back(t);
    if (endCursor != nullptr)
        *endCursor = cursor;
    EXPECT_EQ(*cursor, 0) << "cursor not left on the terminator";
    EXPECT_EQ(cursor, buf.data() + buf.size());
    return out;
}

TEST(ZQStrUtilTest, TokenizersFollowTheirSeparatorGroupAndCommentRules)
{
    struct Case {
        const char* name;
        Tokenizer next;
        const char* text;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        { "field", ZQStrUtil::getNextField, "a \"b c\";d=(x,y) e", { "a", "b c", "d", "e" } },
        { "field angle", ZQStrUtil::getNextField, "<sip:a@b;x=1>;tag=9", { "sip:a@b;x=1", "tag", "9" } },
        { "field escaped quote", ZQStrUtil::getNextField, "\"a\\\"b\" c", { "a\\\"b", "c" } },
        { "field unclosed", ZQStrUtil::getNextField, "x \"open to end", { "x", "open to end" } },
        { "field unclosed comment", ZQStrUtil::getNextField, "x (never closed", { "x" } },
        { "lws", ZQStrUtil::getNextLWSToken, "  GET\t/x  HTTP/1.0 ", { "GET", "/x", "HTTP/1.0" } },
        { "lws no groups", ZQStrUtil::getNextLWSToken, "\"a b\"", { "\"a", "b\"" } },
        { "lws blanks", ZQStrUtil::getNextLWSToken, "  ", {} },
        { "pair", ZQStrUtil::getNextPair, "x=1;z", { "x=1", "z" } },
        { "pair quoted comma", ZQStrUtil::getNextPair, "a=1,\"b,c\";d", { "a=1", "b,c", "d" } },
        { "pair blanks kept", ZQStrUtil::getNextPair, ";;k = v ,", { "k = v " } },
        { "param", ZQStrUtil::getNextParam, "a,b;c=\"x;y\";;d", { "a,b", "c=\"x", "y\"", "d" } },
        { "param group at start", ZQStrUtil::getNextParam, "\"x;y\";d", { "x;y", "d" } },
        { "element", ZQStrUtil::getNextElement, "<d,e> f, g", { "<d,e> f", "g" } },
        { "element quoted", ZQStrUtil::getNextElement, " \"a,b\" <c,d>, e (f,g)h", { "\"a,b\" <c,d>", "e (f", "g)h" } },
        { "element comment at start", ZQStrUtil::getNextElement, "(a,b)c,d", { "(a,b)c", "d" } },
        { "empty", ZQStrUtil::getNextElement, "", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tokens(c.next, c.text), c.expected);
    }
}

TEST(ZQStrUtilTest, TokenizersAnswerNullCursor)
{
    char* cursor = nullptr;
    EXPECT_EQ(ZQStrUtil::getNextField(&cursor), nullptr);
    EXPECT_EQ(ZQStrUtil::getNextLWSToken(&cursor), nullptr);
    EXPECT_EQ(ZQStrUtil::getNextPair(&cursor), nullptr);
    EXPECT_EQ(ZQStrUtil::getNextParam(&cursor), nullptr);
    EXPECT_EQ(ZQStrUtil::getNextElement(&cursor), nullptr);
}

TEST(ZQStrUtilTest, TokenizerEndsTokenInPlaceAndStepsOverDelimiter)
{
    char buf[] = "ab;cd";
    char* cursor = buf;
    char* t = ZQStrUtil::getNextParam(&cursor);
    EXPECT_EQ(t, buf);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(cursor, buf + 3);
}

TEST(ZQStrUtilTest, IsValidURIAppliesClassesAndSegmentRules)
{
    struct Case {
        const char16_t* uri;
        unsigned char mask;
        bool valid;
    };
    const Case cases[] = {
        { u"/app/inst", 0x01, true },
        { u"/app//inst", 0x01, false },
        { u"/app/../inst", 0x01, false },
        { u"/app/./inst", 0x01, false },
        { u"../inst", 0x01, false },
        { u"/app/.", 0x01, false },
        { u"/app/a.b", 0x01, true },
        { u"/app/x.", 0x01, false },
        { u"", 0x01, false },
        { u"/my app", 0x01, false },
        { u"/my app", 0x04, true },
        { u"/a%20b", 0x01, true },
        { u"/a%20b", 0x02, true },
        { u"/caf\u00e9", 0x01, false },
        { u"/caf\u00e9", 0x02, true },
        { u"/\u0080", 0x02, false },
        { u"/a?b=c", 0x08, true },
        { u"/a?b=c", 0x01, false },
        { u"/a\"b", 0x0F, false },
        { u"/a<b>", 0x0F, false },
        { u"/a\\b", 0x0F, false },
        { u"/a|b", 0x0F, false },
        { u"/a\u007fb", 0x0F, false },
        { u"/app/../inst", 0x08, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(ZQString(c.uri)) + " mask " + std::to_string(c.mask));
        EXPECT_EQ(ZQStrUtil::isValidURI(ZQString(c.uri), c.mask), c.valid);
    }
}

TEST(ZQStrUtilTest, EscapeURIWritesUtf8BytesOfEverythingOutsideTheClass)
{
    struct Case {
        const char16_t* in;
        const char* out;
    };
    const Case cases[] = {
        { u"a b%c", "a%20b%25c" },
        { u"/app/x.y:1?q=*", "/app/x.y:1?q=*" },
        { u"\u00e9", "%c3%a9" },
        { u"\u4e2d", "%e4%b8%ad" },
        { u"\U0001F600", "%f0%9f%98%80" },
        { u"<\"|\\>#", "%3c%22%7c%5c%3e%23" },
        { u"\x01", "%01" },
        { u"", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        ZQString uri(c.in);
        EXPECT_TRUE(ZQStrUtil::escapeURI(uri));
        EXPECT_EQ(utf8(uri), c.out);
        // Unescaping restores the original text.
        ZQMBString back(c.out);
        back.unescape();
        EXPECT_EQ(utf8(ZQString(back.c_str())), utf8(ZQString(c.in)));
    }
}

TEST(ZQStrUtilTest, URIResourceAndArgsSplitAtFirstQuestionMark)
{
    EXPECT_EQ(utf8(ZQStrUtil::getURIResource(ZQString("/a/b?x=1?y"))), "/a/b");
    EXPECT_EQ(utf8(ZQStrUtil::getURIArgs(ZQString("/a/b?x=1?y"))), "x=1?y");
    EXPECT_EQ(utf8(ZQStrUtil::getURIResource(ZQString("/a/b"))), "/a/b");
    EXPECT_EQ(utf8(ZQStrUtil::getURIArgs(ZQString("/a/b"))), "");
}

TEST(ZQStrUtilTest, FormatBufferDumpsPrintableAndHexBytes)
{
    const unsigned char bytes[] = { 0x41, 0x00, 0x7F, 0x20, 0xFF };
    EXPECT_EQ(utf8(ZQStrUtil::formatBuffer(bytes, sizeof bytes)), "A 00 7F   FF ");
    EXPECT_EQ(utf8(ZQStrUtil::formatBuffer(nullptr, 10)), "");
    std::vector<unsigned char> big(2000, 'x');
    EXPECT_EQ(ZQStrUtil::formatBuffer(big.data(), big.size()).length(), 2048);
}

TEST(ZQStrUtilTest, IsStringNeedQuoteEscapesQuotesAndFindsSpecials)
{
    struct Case {
        const char* value;
        const char* specials;
        bool needQuote;
        bool result;
        const char* after;
    };
    const Case cases[] = {
        { "say \"hi\"", " ", false, true, "say \\\"hi\\\"" },
        { "say \"hi\"", "", false, false, "say \"hi\"" },
        { "plain", " \t", false, false, "plain" },
        { "tab\there", " \t", false, true, "tab\there" },
        { "plain", " ", true, true, "plain" },
        { "", " ", true, false, "" },
        { "\"", "x", false, false, "\\\"" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ZQString value(c.value);
        EXPECT_EQ(ZQStrUtil::isStringNeedQuote(value, ZQString(c.specials), c.needQuote), c.result);
        EXPECT_EQ(utf8(value), c.after);
    }
}

TEST(ZQStrUtilTest, HexStrToIntReadsEveryCharacterAsADigitPosition)
{
    struct Case {
        const char* text;
        int value;
    };
    const Case cases[] = {
        { "ff", 255 }, { "FF", 255 }, { "0x1F", 31 }, { "1G", 16 }, { "", 0 },
        { "7fffffff", 0x7fffffff }, { "deadBEEF", static_cast<int>(0xdeadbeefu) }, { "10", 16 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ZQStrUtil::hexStrToInt(ZQString(c.text)), c.value);
        if (std::strlen(c.text) > 0 && std::strspn(c.text, "0123456789abcdefABCDEF") == std::strlen(c.text)) {
            EXPECT_EQ(static_cast<unsigned>(ZQStrUtil::hexStrToInt(ZQString(c.text))), std::strtoul(c.text, nullptr, 16));
        }
    }
}

}
