// Character-width-independent pieces of ZQString (UTF-16) and ZQMBString
// (bytes): searching, trimming, substring bounds and "%XY" escapes.
#ifndef PLQMGUTILS_ZQSTRING_INTERNAL_H
#define PLQMGUTILS_ZQSTRING_INTERNAL_H

#include <cstddef>
#include <memory>

namespace zqstr {

// A scratch buffer on the stack for small texts, on the heap for the rest.
template <class T, size_t N>
class Scratch {
public:
    explicit Scratch(size_t n)
    {
        if (n > N) {
            m_heap.reset(new T[n]);
            m_p = m_heap.get();
        } else {
            m_p = m_local;
        }
    }
    T* get() { return m_p; }

private:
    T m_local[N];
    std::unique_ptr<T[]> m_heap;
    T* m_p;
};

template <class C>
int hexValue(C c)
{
    if (c >= C('0') && c <= C('9'))
        return c - C('0');
    if (c >= C('A') && c <= C('F'))
        return c - C('A') + 10;
    if (c >= C('a') && c <= C('f'))
        return c - C('a') + 10;
    return -1;
}

// The escape "%XY" (or "%X" as the last two units) at p[r]; the byte value
// and the units it takes, or -1 when p[r] starts no escape.
template <class C>
int parseEscape(const C* p, int r, int len, int& used)
{
    if (r + 1 >= len || p[r] != C('%'))
        return -1;
    int x = hexValue(p[r + 1]);
    if (x < 0)
        return -1;
    if (r + 2 >= len) {
        used = 2;
        return 16 * x;
    }
    int y = hexValue(p[r + 2]);
    if (y < 0)
        return -1;
    used = 3;
    return 16 * x + y;
}

// First and last index of c in the terminated text p; -1 when absent.
template <class C>
int indexOf(const C* p, C c)
{
    for (int i = 0;; ++i) {
        if (p[i] == c)
            return i;
        if (p[i] == 0)
            return -1;
    }
}

template <class C>
int lastIndexOf(const C* p, C c)
{
    int found = -1;
    for (int i = 0;; ++i) {
        if (p[i] == c)
            found = i;
        if (p[i] == 0)
            return found;
    }
}

// The units of p[0..len) left when units that match strip are taken off
// both ends; their first index goes to first.
template <class C, class Pred>
int trimmedRange(const C* p, int len, Pred strip, int& first)
{
    int b = 0;
    int e = len - 1;
    while (e >= 0 && strip(p[e]))
        --e;
    while (b <= e && strip(p[b]))
        ++b;
    first = b;
    return e >= b ? e - b + 1 : 0;
}

// The unit count of substring(start, count) of a text of len units: 0 for
// an empty result, -1 for all that follows start.
inline int substringUnits(int len, int start, int count)
{
    if (start > len || count == 0)
        return 0;
    return count == -1 ? -1 : (len - start < count ? len - start : count);
}

template <class C>
void replaceUnits(C* p, int len, C from, C to)
{
    for (int i = 0; i < len; ++i)
        if (p[i] == from)
            p[i] = to;
}

} // namespace zqstr

#endif
