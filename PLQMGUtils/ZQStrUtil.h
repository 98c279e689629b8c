// ZQStrUtil: static operations over the string types.
//
// Defined in ZQStrUtil.cpp: the string pool access (poolInstance, shutdown,
// m_gStringPool), the formatting core with the system's format convention
// (vsnprintf, fixFormatSpec, printf, fprintf, enableConsoleOutput,
// m_ConsoleOutputEnabled). The format convention is described in
// PLQMGUtils/ZQString.h: %s byte string, %S wide string, %c byte character,
// %C wide character.
// Defined beside their own units: the text utilities (tokenizers, URI
// checks, formatBuffer, quoting, hexStrToInt) in ZQStrUtilText.cpp, the
// shared-heap transfers with the shared-memory heap, collectGarbage with the
// pool's garbage collection.
//
// Threads: every operation may be called from any thread.
#ifndef PLQMGUTILS_ZQSTRUTIL_H
#define PLQMGUTILS_ZQSTRUTIL_H

#include <cstdarg>
#include <cstdio>

class ZQString;
class ZQMBString;
class ZQStringPool;
class ZQShrMemHeap;

class ZQStrUtil {
public:
    // The process-wide pool, built on first use and never destroyed.
    static ZQStringPool* poolInstance();
    // term of the pool when it exists; the pool object stays.
    static void shutdown();
    // Frees interned blocks that nobody holds; the units freed.
    static long collectGarbage();

    // Formats into buf (size units with the terminator). Returns the units
    // written without the terminator, or -1 when the text and its
    // terminator do not fit (buf then holds a truncated, terminated text
    // when size is above 0).
    static int vsnprintf(char16_t* buf, unsigned int size, const char16_t* fmt, va_list args);
    // Exchanges s<->S and c<->C after each '%' (a "%%" is stepped over), for
    // formatters that read the letters the other way; returns fmt. Our own
    // formatter reads the system's convention directly and needs no
    // exchange.
    static char16_t* fixFormatSpec(char16_t* fmt, int n);
    // Formats to standard output in the process locale's encoding; 0 when
    // console output is off; else the units written, negative on error.
    static int printf(const char16_t* fmt, ...);
    // The same to a stream, whatever the console switch says.
    static int fprintf(FILE* stream, const char16_t* fmt, ...);
    static void enableConsoleOutput(bool on);

    static char* getNextField(char** cursor);
    static char* getNextLWSToken(char** cursor);
    static char* getNextPair(char** cursor);
    static char* getNextParam(char** cursor);
    static char* getNextElement(char** cursor);
    static bool isValidURI(const ZQString& uri, unsigned char mask);
    static ZQString getURIResource(const ZQString& uri);
    static ZQString getURIArgs(const ZQString& uri);
    static bool escapeURI(ZQString& uri);
    static ZQString formatBuffer(const unsigned char* data, unsigned long len);
    static bool isStringNeedQuote(ZQString& value, const ZQString& specials, bool needQuote);
    static int hexStrToInt(const ZQString& s);

    static bool convert(ZQShrMemHeap* heap, const ZQMBString& s, unsigned int& offset);
    static bool convert(ZQShrMemHeap* heap, const ZQString& s, unsigned int& offset);
    static bool convert(ZQShrMemHeap* heap, unsigned int offset, ZQMBString& s);
    static bool convert(ZQShrMemHeap* heap, unsigned int offset, ZQString& s);

    static ZQStringPool* m_gStringPool;
    static bool m_ConsoleOutputEnabled;
};

#endif
