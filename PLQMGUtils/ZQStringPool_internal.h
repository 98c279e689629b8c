// Internals of ZQStringPool shared by the pool and its garbage collection:
// the per-length sub-pools and tables and the block header accessors.
#ifndef PLQMGUTILS_ZQSTRINGPOOL_INTERNAL_H
#define PLQMGUTILS_ZQSTRINGPOOL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>

#include "PLQMGUtils/ZQStringPool.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// One per side and length. The counters are guarded by the mutex.
struct ZQStringSubPool {
    ZQStringSubPool() { m_mutex.SetSpinCount(1000); }
    ZQThreadOnlyMutex m_mutex;
    int32_t m_units = 0;   // units interned
    int32_t m_found = 0;   // lookups that found an entry
    int32_t m_created = 0; // entries created
};

// Orders blocks of one length by their characters as unsigned bytes.
struct ZQStringContentLess {
    size_t bytes;
    bool operator()(const unsigned char* a, const unsigned char* b) const
    {
        return std::memcmp(a, b, bytes) < 0;
    }
};

// Interned blocks of one side and length with their reference counts.
struct ZQStringTable {
    explicit ZQStringTable(size_t bytes) : entries(ZQStringContentLess{bytes}) {}
    std::map<const unsigned char*, int32_t, ZQStringContentLess> entries;
};

namespace zqpool {

inline unsigned char* header(const void* p)
{
    return const_cast<unsigned char*>(static_cast<const unsigned char*>(p)) - ZQStringPool::HEADER_SIZE;
}

inline bool isNull(const void* p)
{
    return p == static_cast<const void*>(&ZQStringPool::g_chNull);
}

inline int storedLength(const void* p)
{
    const unsigned char* h = header(p);
    return (h[0] << 16) | (h[1] << 8) | h[2];
}

inline int storedType(const void* p)
{
    return header(p)[3];
}

// Room in bytes of a private block for length n: a multiple of 32 units
// that always exceeds n.
inline size_t privateBytes(int n, size_t unit)
{
    return unit * 32 * (static_cast<size_t>(n + 1) / 32 + 1);
}

inline void writeHeader(unsigned char* h, int n, int type)
{
    h[0] = static_cast<unsigned char>(n >> 16);
    h[1] = static_cast<unsigned char>(n >> 8);
    h[2] = static_cast<unsigned char>(n);
    h[3] = static_cast<unsigned char>(type);
}

template <class T>
T* allocate(size_t bytes, int n, int type)
{
    if (n > ZQStringPool::MAX_LENGTH)
        throw std::length_error("string longer than the pool's length limit");
    auto* h = static_cast<unsigned char*>(::operator new(ZQStringPool::HEADER_SIZE + bytes));
    writeHeader(h, n, type);
    return reinterpret_cast<T*>(h + ZQStringPool::HEADER_SIZE);
}

// A private block of length n, terminated, its units left to the caller.
template <class T>
T* newPrivate(int n)
{
    T* p = allocate<T>(privateBytes(n, sizeof(T)), n, ZQStringPool::TYPE_PRIVATE);
    p[n] = 0;
    return p;
}

// Frees a block allocated by the pool.
inline void freeBlock(const void* p)
{
    ::operator delete(header(p));
}

} // namespace zqpool

#endif
