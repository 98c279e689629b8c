// ZQLocaleString: a zero-terminated byte string in the process locale's
// charset (the console encoding; under the C/POSIX locale UTF-8), in a plain
// heap buffer outside the string pool. It carries text between ZQString and
// byte interfaces of the platform, such as environment values.
//
// Threads: shares nothing; an object is not synchronised.
#ifndef PLQMGUTILS_ZQLOCALESTRING_H
#define PLQMGUTILS_ZQLOCALESTRING_H

class ZQString;
class ZQMBString;

class ZQLocaleString {
public:
    // A copy of the bytes; null gives the empty string.
    ZQLocaleString(const char* s);
    ZQLocaleString(const ZQLocaleString& s);
    // Converted to the locale charset; characters it cannot hold become '?';
    // a failed conversion gives the empty string.
    ZQLocaleString(const ZQString& s);
    // s taken as UTF-8 (invalid gives empty), then converted as above.
    ZQLocaleString(const ZQMBString& s);
    ~ZQLocaleString();

    ZQLocaleString& operator=(const ZQLocaleString& s);
    void swap(ZQLocaleString& s);

    const char* c_str() const { return m_pStr; }
    operator const char*() const { return m_pStr; }
    bool isEmpty() const;

    // The bytes converted from the locale charset; bytes invalid in it give
    // the empty string.
    ZQString toZQString() const;
    ZQMBString toZQMBString() const;

private:
    void init(const char* s);
    void init(const ZQString& s);

    char* m_pStr;
};

#endif
