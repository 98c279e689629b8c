#include "platform/zqCodePage.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <iconv.h>
#include <langinfo.h>
#include <clocale>

namespace {

const char16_t kReplacement = 0xFFFD;

// iconv's name for UTF-16 in host order without a byte-order mark.
const char* utf16Name()
{
    return (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) ? "UTF-16LE" : "UTF-16BE";
}

class Converter {
public:
    Converter(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (ok())
            iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

} // namespace

bool zqCodePageIsUtf8()
{
    const char* cs = nl_langinfo(CODESET);
    if (cs == nullptr || *cs == 0)
        return true;
    return std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0 ||
           std::strcmp(cs, "ANSI_X3.4-1968") == 0;
}

bool zqCodePageToWide(const char* s, size_t n, std::u16string& out, bool strict, const char* charset)
{
    out.clear();
    if (n == 0)
        return true;
    Converter conv(utf16Name(), charset != nullptr ? charset : nl_langinfo(CODESET));
    if (!conv.ok())
        return false;
    char* in = const_cast<char*>(s);
    size_t inLeft = n;
    char16_t chunk[256];
    while (inLeft > 0) {
        char* o = reinterpret_cast<char*>(chunk);
        size_t oLeft = sizeof chunk;
        size_t r = iconv(conv.get(), &in, &inLeft, &o, &oLeft);
        int err = (r == static_cast<size_t>(-1)) ? errno : 0;
        out.append(chunk, (sizeof chunk - oLeft) / sizeof(char16_t));
        if (err == 0 || err == E2BIG)
            continue;
        // EILSEQ or EINVAL (a sequence cut off at the end).
        if (strict)
            return false;
        out.push_back(kReplacement);
        ++in;
        --inLeft;
        iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

bool zqCodePageFromWide(const char16_t* s, size_t n, std::string& out, const char* charset)
{
    out.clear();
    if (n == 0)
        return true;
    Converter conv(charset != nullptr ? charset : nl_langinfo(CODESET), utf16Name());
    if (!conv.ok())
        return false;
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(s));
    size_t inLeft = n * sizeof(char16_t);
    char chunk[512];
    while (inLeft > 0) {
        char* o = chunk;
        size_t oLeft = sizeof chunk;
        size_t r = iconv(conv.get(), &in, &inLeft, &o, &oLeft);
        int err = (r == static_cast<size_t>(-1)) ? errno : 0;
        out.append(chunk, sizeof chunk - oLeft);
        if (err == 0 || err == E2BIG)
            continue;
        // The charset cannot hold this character (or a surrogate is alone):
        // the code page's default character takes its place.
        out.push_back('?');
        size_t skip = sizeof(char16_t);
        char16_t u;
        std::memcpy(&u, in, sizeof u);
        if (u >= 0xD800 && u <= 0xDBFF && inLeft >= 2 * sizeof(char16_t)) {
            char16_t lo;
            std::memcpy(&lo, in + sizeof u, sizeof lo);
            if (lo >= 0xDC00 && lo <= 0xDFFF)
                skip = 2 * sizeof(char16_t);
        }
        in += skip;
        inLeft -= skip;
        iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return true;
}

char16_t zqCodePageByteToWide(unsigned char c)
{
    if (c < 0x80)
        return c;
    if (zqCodePageIsUtf8())
        return kReplacement;
    std::wint_t w = std::btowc(c);
    if (w == WEOF || w > 0xFFFF)
        return kReplacement;
    return static_cast<char16_t>(w);
}

std::string zqSetProcessLocale()
{
    const char* name = std::setlocale(LC_CTYPE, "");
    if (name == nullptr)
        name = std::setlocale(LC_CTYPE, "C");
    return name != nullptr ? name : "C";
}
