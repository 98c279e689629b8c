// ZQStringPool: the process-wide owner of every character block behind
// ZQString (UCS-2 side, char16_t units) and ZQMBString (UTF-8 side, bytes).
//
// A string holds only the address of the first character of its block; the
// four bytes in front of it carry the length (24-bit big-endian, in units,
// without the terminator) and the block type:
//   0 interned  - shared by content, reference counted per length
//   1 private   - owned by one string, capacity in steps of 32 units
//   3           - ZQStringPool::g_chNull, the shared empty string (no header)
// Strings up to s_maxPoolStringSize units (environment PLQ_STRING_POOL, read
// once; default 0 = nothing is interned) are interned.
//
// Threads: any thread may call any operation. Private blocks belong to one
// string object and are handled without locks; interned blocks of one side
// and length are guarded by that length's sub-pool lock. No operation holds
// two sub-pool locks at once.
//
// Ownership: every pointer returned by get/copy/append/toMutable carries one
// reference that the holder gives back with release (or by passing it to
// copy/append/toMutable, which release it when they return another block).
// Allocation failure throws std::bad_alloc; the caller keeps its old block.
#ifndef PLQMGUTILS_ZQSTRINGPOOL_H
#define PLQMGUTILS_ZQSTRINGPOOL_H

struct ZQStringSubPool;
struct ZQStringTable;

class ZQStringPool {
public:
    ZQStringPool();
    ~ZQStringPool();

    ZQStringPool(const ZQStringPool&) = delete;
    ZQStringPool& operator=(const ZQStringPool&) = delete;

    // A block holding the n units at s; n = -1 measures s up to its
    // terminator; n = 0 gives g_chNull without reading s.
    char16_t* get(const char16_t* s, int n);
    char* get(const char* s, int n);

    // The block now holding the n units at s in place of target: target
    // itself when it is private with room, else a new block (target is then
    // released). s may point into target.
    char16_t* copy(const char16_t* target, const char16_t* s, int n);
    char* copy(const char* target, const char* s, int n);

    // target's characters followed by the n units at s; always private.
    char16_t* append(const char16_t* target, const char16_t* s, int n);
    char* append(const char* target, const char* s, int n);

    // Gives up one reference. Private blocks are freed at once; an interned
    // block's count is lowered and the block stays until a collection or
    // term finds the count at 0.
    void release(const char16_t* p);
    void release(const char* p);

    // A new private block of length n (1 <= n <= MAX_LENGTH) whose units the
    // caller writes before giving it its final length with setLength; the
    // terminator stands after the n units. Never interned, whatever n.
    char16_t* makePrivate(int n);

    // A private block with p's characters that the caller may change.
    char16_t* toMutable(const char16_t* p);
    char* toMutable(const char* p);

    // Stored length (0 for g_chNull) and type byte (3 for g_chNull).
    int length(const char16_t* p);
    int length(const char* p);
    int type(const char16_t* p);
    int type(const char* p);

    // Units before the first zero unit; stored in the header when p is
    // private (called after characters were changed in place).
    int updateLength(const char16_t* p);
    int updateLength(const char* p);

    // Sets a private block's stored length to n and writes the terminator
    // there; interned blocks and g_chNull are left unchanged. n must not
    // exceed the block's capacity.
    void setLength(const char16_t* p, int n);
    void setLength(const char* p, int n);

    // Empties all tables; blocks with count 0 are freed, the others stay with
    // their holders and no longer belong to any table.
    void term();
    // Counters are kept but not reported.
    void dumpStats();
    // Frees interned blocks that nobody holds; returns the units freed.
    long collectGarbage();

    // The shared empty string of both sides; recognised by its address.
    static const char16_t g_chNull;
    // Longest interned length; fixed when the pool is built.
    static int s_maxPoolStringSize;

    // Header fields, for the string types and for tests of the layout.
    static const int HEADER_SIZE = 4;
    static const int MAX_LENGTH = 0xFFFFFF;
    enum { TYPE_INTERNED = 0, TYPE_PRIVATE = 1, TYPE_NULL = 3 };

private:
    ZQStringSubPool* m_utf8SubPools;
    ZQStringTable** m_utf8Tables;
    ZQStringSubPool* m_ucs2SubPools;
    ZQStringTable** m_ucs2Tables;
    // Collections entered; changed only by interlocked increment/decrement.
    volatile int m_gcCounter;
    friend struct ZQStringPoolSide;
};

#endif
