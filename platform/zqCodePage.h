// The process code page: byte text of the platform (console, environment,
// %s arguments) in the charset of the process locale (LC_CTYPE), reached
// through iconv. This stands in for the Windows OEM/ANSI code pages.
//
// Under the C/POSIX locale (no LANG, as in CI) byte text is taken as UTF-8,
// so non-ASCII text survives instead of failing the conversion. Callers use
// their own UTF-8 codec when zqCodePageIsUtf8() is true and these iconv
// paths otherwise.
//
// Every function may be called from any thread; each call opens its own
// conversion state.
#ifndef KVR_PLATFORM_ZQCODEPAGE_H
#define KVR_PLATFORM_ZQCODEPAGE_H

#include <cstddef>
#include <string>

// True when the locale's charset is UTF-8 or the plain ASCII of the C/POSIX
// locale (read at each call, so a later setlocale is seen).
bool zqCodePageIsUtf8();

// The n bytes at s from the locale charset into UTF-16. strict: false at the
// first invalid or incomplete sequence (out is then undefined); otherwise
// each invalid byte becomes U+FFFD and the conversion goes on.
// charset: an iconv name, or null for the locale's.
bool zqCodePageToWide(const char* s, size_t n, std::u16string& out, bool strict, const char* charset = nullptr);

// The n units at s from UTF-16 into the locale charset; characters it cannot
// hold become '?'. false when no conversion to the charset exists.
bool zqCodePageFromWide(const char16_t* s, size_t n, std::string& out, const char* charset = nullptr);

// One byte of the locale charset as one unit; a byte that is no character by
// itself gives U+FFFD.
char16_t zqCodePageByteToWide(unsigned char c);

// setlocale of the Windows ".ACP"/".OCP" choice: the charset (LC_CTYPE) of
// the process becomes the one of its environment (LANG, LC_ALL, LC_CTYPE);
// the C/POSIX locale when the environment names none that exists. Numbers
// and collation stay those of the C locale, so parsing and formatting do not
// change with the user's language. The name of the locale set.
std::string zqSetProcessLocale();

#endif
