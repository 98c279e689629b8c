// ZQMBString: a byte string (UTF-8 by convention, never validated) held as
// one pointer to a block of the string pool's UTF-8 side. It is the form in
// which text leaves the system toward byte-oriented peers; ZQString::
// toMultiByte produces it. Positions and lengths are in bytes.
//
// Threads: as ZQString; an object is not synchronised, distinct objects are
// independent.
#ifndef PLQMGUTILS_ZQMBSTRING_H
#define PLQMGUTILS_ZQMBSTRING_H

class ZQMBString {
public:
    ZQMBString();
    ZQMBString(const ZQMBString& s);
    ZQMBString(const char* s);
    // Exactly n bytes; n = -1 measures s.
    ZQMBString(const char* s, int n);
    // Releases the block and leaves the pointer null.
    ~ZQMBString();

    ZQMBString& operator=(const ZQMBString& s);

    void copyString(int n, const char* s);
    void clear();
    ZQMBString& operator+=(const ZQMBString& s);
    ZQMBString& operator+=(char c);

    int size() const;
    bool isEmpty() const;
    const char* c_str() const { return m_pStr; }
    operator const char*() const { return m_pStr; }

    char charAt(int i) const;
    int indexOf(char c) const;
    int indexOf(const char* s) const;
    int lastIndexOf(char c) const;
    int lastIndexOf(const char* s) const;

    bool equals(const ZQMBString& o) const;
    // ASCII letters fold.
    bool equalsIgnoreCase(const ZQMBString& o) const;

    ZQMBString substring(int start, int count) const;
    // The FIRST min(n, length) bytes.
    ZQMBString substring(int n) const;
    void trim();

    int atoi() const;
    long atol() const;
    long long atoi64() const;
    double atof() const;

    static ZQMBString toString(short v);
    static ZQMBString toString(int v);
    static ZQMBString toString(unsigned int v);
    static ZQMBString toString(long v);
    static ZQMBString toString(const void* p);
    // 17 significant digits (0.1 gives 0.10000000000000001).
    static ZQMBString toString(double v);

    // Decodes %XY escapes into bytes in place.
    void unescape();
    // A copy with bytes outside [0-9A-Za-z], the control bytes and the bytes
    // 0x80 and above written as %xx (space only when escapeSpace).
    ZQMBString escape(bool escapeSpace) const;
    void replace(const char& from, const char& to);

    static const ZQMBString EMPTY;

private:
    const char* m_pStr;
};

bool operator==(const ZQMBString& a, const ZQMBString& b);
bool operator==(const ZQMBString& a, const char* b);
bool operator==(const char* a, const ZQMBString& b);
bool operator!=(const ZQMBString& a, const char* b);
bool operator!=(const char* a, const ZQMBString& b);
bool operator<(const ZQMBString& a, const ZQMBString& b);
bool operator<(const ZQMBString& a, const char* b);
bool operator<(const char* a, const ZQMBString& b);
bool operator>(const ZQMBString& a, const char* b);
bool operator>(const char* a, const ZQMBString& b);
bool operator<=(const ZQMBString& a, const ZQMBString& b);
bool operator<=(const ZQMBString& a, const char* b);
bool operator<=(const char* a, const ZQMBString& b);
bool operator>=(const ZQMBString& a, const ZQMBString& b);
bool operator>=(const ZQMBString& a, const char* b);
bool operator>=(const char* a, const ZQMBString& b);

#endif
