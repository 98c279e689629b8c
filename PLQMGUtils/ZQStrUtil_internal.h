// The wide formatter behind ZQStrUtil::vsnprintf, ZQString::formatV and the
// stream printf operations, and the byte-text decoding they share.
#ifndef PLQMGUTILS_ZQSTRUTIL_INTERNAL_H
#define PLQMGUTILS_ZQSTRUTIL_INTERNAL_H

#include <cstdarg>
#include <cstddef>
#include <string>

// Formats fmt into buf (size units; at most size - 1 units and a terminator
// are written when size is above 0). Returns the number of units of the
// whole text without the terminator, whether it fitted or not.
size_t zqFormatWide(char16_t* buf, size_t size, const char16_t* fmt, va_list args);

// Appends the n bytes at s, process-locale text (UTF-8 under the C locale),
// to out; an invalid byte becomes U+FFFD.
void zqAppendLocaleBytes(const char* s, size_t n, std::u16string& out);

// UTF-16 text in the process locale's bytes; unmappable characters become
// '?'.
std::string zqToLocaleBytes(const char16_t* s, size_t n);

#endif
