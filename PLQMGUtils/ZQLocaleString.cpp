/*
 * Converts text between the wide pooled strings and an own zero-terminated byte buffer in the
 * charset of the process locale. Each constructor ends in one of the two init functions, which
 * allocate m_pStr with new[]; the destructor frees it, and once constructed the object never holds
 * null. When the code page is UTF-8 the string classes' own conversion does the work, otherwise
 * the zqCodePage functions. A conversion that fails yields empty text, not an error.
 */
#include "PLQMGUtils/ZQLocaleString.h"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStrUtil_internal.h"
#include "platform/zqCodePage.h"

namespace {

// Even the empty string needs a heap byte of its own, because isEmpty reads m_pStr[0] unchecked
// and the destructor hands the pointer to delete[].
char* emptyBuffer()
{
    char* p = new char[1];
    p[0] = 0;
    return p;
}

} // namespace

ZQLocaleString::ZQLocaleString(const char* s) : m_pStr(nullptr)
{
    init(s);
}

ZQLocaleString::ZQLocaleString(const ZQLocaleString& s) : m_pStr(nullptr)
{
    init(s.m_pStr);
}

ZQLocaleString::ZQLocaleString(const ZQString& s) : m_pStr(nullptr)
{
    init(s);
}

ZQLocaleString::ZQLocaleString(const ZQMBString& s) : m_pStr(nullptr)
{
    init(ZQString(s.c_str()));
}

ZQLocaleString::~ZQLocaleString()
{
    delete[] m_pStr;
}

ZQLocaleString& ZQLocaleString::operator=(const ZQLocaleString& s)
{
    // The copy is allocated before the old buffer is given up, so a throwing new leaves this
    // object as it was, and self-assignment works.
    ZQLocaleString copy(s);
    swap(copy);
    return *this;
}

void ZQLocaleString::swap(ZQLocaleString& s)
{
    std::swap(m_pStr, s.m_pStr);
}

bool ZQLocaleString::isEmpty() const
{
    return m_pStr[0] == 0;
}

void ZQLocaleString::init(const char* s)
{
    size_t n = s != nullptr ? std::strlen(s) : 0;
    if (n > 2147483646u) {
        m_pStr = emptyBuffer();
        return;
    }
    m_pStr = new char[n + 1];
    if (n > 0)
        std::memcpy(m_pStr, s, n);
    m_pStr[n] = 0;
}

void ZQLocaleString::init(const ZQString& s)
{
    int len = s.length();
    if (zqCodePageIsUtf8()) {
        // Six bytes for each unit plus the terminator: a length of 10 gives 61.
        size_t size = 6 * static_cast<size_t>(len) + 1;
        m_pStr = new char[size];
        if (WideCharToUTF8(s.c_str(), m_pStr, static_cast<int>(size)) == 0)
            m_pStr[0] = 0;
        return;
    }
    int n = 0;
    while (s.c_str()[n] != 0)
        ++n;
    std::string bytes;
    if (!zqCodePageFromWide(s.c_str(), static_cast<size_t>(n), bytes)) {
        m_pStr = emptyBuffer();
        return;
    }
    m_pStr = new char[bytes.size() + 1];
    std::memcpy(m_pStr, bytes.data(), bytes.size());
    m_pStr[bytes.size()] = 0;
}

ZQString ZQLocaleString::toZQString() const
{
    size_t n = std::strlen(m_pStr);
    if (n == 0)
        return ZQString();
    if (zqCodePageIsUtf8()) {
        if (n > 2147483646u)
            return ZQString();
        return ZQString(m_pStr, static_cast<int>(n));
    }
    std::u16string wide;
    if (!zqCodePageToWide(m_pStr, n, wide, true))
        return ZQString();
    // The units up to the first zero, as the platform conversion gives them.
    return ZQString(wide.c_str());
}

ZQMBString ZQLocaleString::toZQMBString() const
{
    return toZQString().toMultiByte();
}
