// The text utilities of ZQStrUtil: in-place tokenizers for header-like byte
// text, URI checks and escaping, a byte dump, the quoting test for log
// fields and a hexadecimal parser.
#include "PLQMGUtils/ZQStrUtil.h"

#include <cctype>
#include <cstdio>
#include <cstdint>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

namespace {

// URI character classes, one entry of class bits per character 0x20-0x7F.
struct UriClasses {
    unsigned char bits[0x80] = {};

    void add(unsigned char mask, const char* chars)
    {
        for (const char* c = chars; *c != 0; ++c)
            bits[static_cast<unsigned char>(*c)] |= mask;
    }

    UriClasses()
    {
        const char* alnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        add(0x01, alnum);
        add(0x01, "%+-/@_");
        add(0x02, alnum);
        add(0x02, "+-/@_");
        add(0x04, alnum);
        add(0x04, " !#$%&'()+,-/;=@[]^_{}~`");
        add(0x08, alnum);
        add(0x08, "!$&'()*+,-./:;=?@_");
    }

    bool has(unsigned int c, unsigned char mask) const
    {
        return c >= 0x20 && c <= 0x7F && (bits[c] & mask) != 0;
    }
};

const UriClasses& uriClasses()
{
    static const UriClasses classes;
    return classes;
}

// From the opening character of a group at p to its closing one (or the
// terminator); a backslash takes the next character into the group.
char* groupEnd(char* p, char close)
{
    for (++p; *p != 0 && *p != close; ++p) {
        if (*p == '\\' && p[1] != 0)
            ++p;
    }
    return p;
}

// Ends the token at p, moves the cursor behind the delimiter (or leaves it on
// the terminator) and returns the token.
char* finish(char** cursor, char* token, char* end)
{
    if (*end != 0) {
        *end = 0;
        *cursor = end + 1;
    } else {
        *cursor = end;
    }
    return token;
}

typedef bool (*SeparatorTest)(char c);

bool fieldSeparator(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == ';' || c == '=';
}

bool pairSeparator(char c)
{
    return c == ',' || c == ';';
}

bool paramSeparator(char c)
{
    return c == ';';
}

bool spaceSeparator(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The tokenizer with quoted and angle-bracket groups and comments.
char* nextGrouped(char** cursor, SeparatorTest separator)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* p = *cursor;
    for (;;) {
        while (*p != 0 && separator(*p))
            ++p;
        if (*p != '(')
            break;
        p = groupEnd(p, ')');
        if (*p != 0)
            ++p;
    }
    if (*p == 0) {
        *cursor = p;
        return nullptr;
    }
    if (*p == '"' || *p == '<') {
        char* end = groupEnd(p, *p == '"' ? '"' : '>');
        return finish(cursor, p + 1, end);
    }
    char* end = p;
    while (*end != 0 && !separator(*end))
        ++end;
    return finish(cursor, p, end);
}

}

char* ZQStrUtil::getNextField(char** cursor)
{
    return nextGrouped(cursor, fieldSeparator);
}

char* ZQStrUtil::getNextLWSToken(char** cursor)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* p = *cursor;
    while (*p != 0 && spaceSeparator(*p))
        ++p;
    if (*p == 0) {
        *cursor = p;
        return nullptr;
    }
    char* end = p;
    while (*end != 0 && !spaceSeparator(*end))
        ++end;
    return finish(cursor, p, end);
}

char* ZQStrUtil::getNextPair(char** cursor)
{
    return nextGrouped(cursor, pairSeparator);
}

char* ZQStrUtil::getNextParam(char** cursor)
{
    return nextGrouped(cursor, paramSeparator);
}

char* ZQStrUtil::getNextElement(char** cursor)
{
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    char* p = *cursor;
    while (*p != 0 && (spaceSeparator(*p) || *p == ','))
        ++p;
    if (*p == 0) {
        *cursor = p;
        return nullptr;
    }
    char* end = p;
    // Groups at the start of the element are passed over whole, so their
    // commas do not end it.
    for (;;) {
        while (*end != 0 && spaceSeparator(*end) && end != p)
            ++end;
        if (*end == '"')
            end = groupEnd(end, '"');
        else if (*end == '<')
            end = groupEnd(end, '>');
        else if (*end == '(')
            end = groupEnd(end, ')');
        else
            break;
        if (*end != 0)
            ++end;
    }
    while (*end != 0 && *end != ',')
        ++end;
    return finish(cursor, p, end);
}

bool ZQStrUtil::isValidURI(const ZQString& uri, unsigned char mask)
{
    const UriClasses& classes = uriClasses();
    const char16_t* s = uri.c_str();
    int n = uri.length();
    int run = 0;
    int runStart = 0;
    for (int i = 0; i < n; ++i) {
        char16_t c = s[i];
        bool pass = ((mask & 0x02) != 0 && c > 0x80) || classes.has(c, mask);
        if (!pass) {
            if (c != u'.' && c != u':' && c != u'%')
                return false;
            if (run == 0)
                runStart = i;
            ++run;
            continue;
        }
        if (c == u'/') {
            if (i > 0 && s[i - 1] == u'/')
                return false;
            // "/../", "/./" and a leading "../" are refused.
            if (run > 0 && (runStart == 0 || s[runStart - 1] == u'/'))
                return false;
        }
        run = 0;
    }
    return n > 0 && run == 0;
}

ZQString ZQStrUtil::getURIResource(const ZQString& uri)
{
    int q = uri.indexOf(u'?');
    return q < 0 ? uri : uri.substring(q);
}

ZQString ZQStrUtil::getURIArgs(const ZQString& uri)
{
    int q = uri.indexOf(u'?');
    return q < 0 ? ZQString() : uri.substring(q + 1, -1);
}

bool ZQStrUtil::escapeURI(ZQString& uri)
{
    // Characters outside the class are written as the percent-escaped bytes
    // of their UTF-8 form, so that any URI reader decodes them back.
    const UriClasses& classes = uriClasses();
    ZQMBString bytes = uri.toMultiByte();
    ZQString out;
    char escaped[4];
    for (int i = 0; i < bytes.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(bytes.charAt(i));
        if (classes.has(b, 0x08)) {
            out += static_cast<char16_t>(b);
        } else {
            std::snprintf(escaped, sizeof escaped, "%%%02x", b);
            out += escaped;
        }
    }
    uri = out;
    return true;
}

ZQString ZQStrUtil::formatBuffer(const unsigned char* data, unsigned long len)
{
    ZQString out;
    if (data == nullptr)
        return out;
    unsigned long n = len < 1024 ? len : 1024;
    char item[4];
    for (unsigned long i = 0; i < n; ++i) {
        unsigned char b = data[i];
        if (b >= 0x20 && b <= 0x7E)
            std::snprintf(item, sizeof item, "%c ", b);
        else
            std::snprintf(item, sizeof item, "%02X ", b);
        out += item;
    }
    return out;
}

bool ZQStrUtil::isStringNeedQuote(ZQString& value, const ZQString& specials, bool needQuote)
{
    if (value.isEmpty() || specials.isEmpty())
        return false;
    const char16_t* sp = specials.c_str();
    int spLen = specials.length();
    const char16_t* v = value.c_str();
    int n = value.length();
    ZQString out;
    int quotes = 0;
    for (int i = n - 1; i >= 0; --i) {
        char16_t c = v[i];
        if (c == u'"')
            ++quotes;
        for (int k = 0; !needQuote && k < spLen; ++k)
            if (c == sp[k])
                needQuote = true;
    }
    if (quotes > 0) {
        for (int i = 0; i < n; ++i) {
            if (v[i] == u'"')
                out += u'\\';
            out += v[i];
        }
        value = out;
    }
    return needQuote;
}

int ZQStrUtil::hexStrToInt(const ZQString& s)
{
    // Every character takes one digit position; one that is no hexadecimal
    // digit counts as 0 there ("0x1F" is 31). Unsigned, so that texts longer
    // than 8 digits wrap instead of overflowing.
    uint32_t value = 0;
    const char16_t* p = s.c_str();
    for (int i = 0; i < s.length(); ++i) {
        char16_t c = p[i];
        uint32_t d = 0;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        value = value * 16 + d;
    }
    return static_cast<int>(value);
}
