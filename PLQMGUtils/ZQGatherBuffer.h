// Gather lists: ZQSegments, a table of socket buffer descriptors with the
// block that keeps each entry's bytes alive, and ZQGatherBuffer, the list
// of pieces one gather send takes, built on a table without copying the
// pieces whose block can be referenced.
//
// A table's count is atomic (any thread may release it); a ZQGatherBuffer
// value is not synchronised: one owner (a connection and the operation in
// flight on it) uses it at a time. Broken invariants are reported through
// the assertion log and execution goes on.
#ifndef KVR_PLQMGUTILS_ZQGATHERBUFFER_H
#define KVR_PLQMGUTILS_ZQGATHERBUFFER_H

#include <cstdint>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQObject.h"
#include "platform/zqIoVec.h"

template <class T>
class ZQPool;

// capacity descriptors (length 0, no pointer at construction), an owner
// slot per descriptor, and a 1024-byte scratch block into which a gather
// list copies small pieces. Pooled like ZQMemory.
class ZQSegments : public ZQObject {
public:
    ZQSegments(uint32_t capacity, ZQPool<ZQSegments>* pool);
    ZQSegments(const ZQSegments&) = delete;
    ZQSegments& operator=(const ZQSegments&) = delete;

    // As ZQMemory::_release.
    long _release() override;

    uint32_t getCapacity() const { return m_capacity; }
    ZQWSABUF* getEntries() const { return m_entries; }
    ZQMemory** getOwners() const { return m_owners; }
    ZQMemoryPtr& getScratch() { return m_scratch; }
    uint32_t getReuseCount() const { return m_reuseCount; }

    // Pool element interface (ZQPool.h). Both arrays are made anew when a
    // reused table is too small.
    static ZQSegments* newForPool(uint32_t size, ZQPool<ZQSegments>* pool);
    // (entries + 4) x 20 bytes.
    static uint64_t accountedSizeFor(uint32_t entries) { return (uint64_t(entries) + 4) * 20; }
    uint64_t accountedSize() const { return accountedSizeFor(m_capacity); }
    void prepareForReuse(uint32_t size);
    ZQSegments* getNext() const { return m_next; }
    void setNext(ZQSegments* next) { m_next = next; }

protected:
    ~ZQSegments() override;

private:
    void allocateArrays(uint32_t capacity);

    uint32_t m_capacity;
    uint32_t m_word;
    ZQWSABUF* m_entries;
    ZQMemory** m_owners;
    ZQMemoryPtr m_scratch;
    ZQPool<ZQSegments>* m_pool;
    uint32_t m_reuseCount;
    ZQSegments* m_next;
};

class ZQSegmentsPtr : public ZQPtr<ZQSegments> {
public:
    ZQSegmentsPtr(ZQSegments* ptr = nullptr) : ZQPtr<ZQSegments>(ptr) {}
    // A table of capacity entries: from the pool when given, else new.
    ZQSegmentsPtr(uint32_t capacity, ZQPool<ZQSegments>* pool);
    ZQSegmentsPtr(const ZQSegmentsPtr& other) = default;
    ZQSegmentsPtr& operator=(const ZQSegmentsPtr& other) = default;
    ~ZQSegmentsPtr() override = default;
};

// The used entries are first to last (exclusive); the entries below first
// are head room for prepending. The list holds one reference on the owner
// of every used entry until the entry is consumed, cleared or merged.
class ZQGatherBuffer {
public:
    // Flags of setEntry, append and prepend.
    enum {
        // The caller keeps the bytes alive until the list is consumed; no
        // owner may be given.
        CALLER_OWNED = 0x01,
        // The list adopts the caller's new[] array; no owner may be given.
        ADOPT = 0x02,
        // Copy the bytes even when an owner is given.
        COPY = 0x04,
        // The table may grow and a large copy may get a block of its own.
        GROW = 0x80
    };
    // The largest table a list grows to: first and last are 16-bit.
    static const uint32_t MAX_ENTRIES = 0xFFFF;

    ZQGatherBuffer();
    // Two lists never share a table: content moves (transfer) or is
    // appended, never copied as a value.
    ZQGatherBuffer(const ZQGatherBuffer&) = delete;
    ZQGatherBuffer& operator=(const ZQGatherBuffer&) = delete;
    ZQGatherBuffer(ZQGatherBuffer&& other) noexcept;
    ZQGatherBuffer& operator=(ZQGatherBuffer&& other) noexcept;
    ~ZQGatherBuffer();

    // Gives the list the table (its scratch block becomes the tail) and
    // empties it: first = last = capacity / 16. A null table leaves the
    // list without one.
    void setSegments(const ZQSegmentsPtr& segments);
    const ZQSegmentsPtr& getSegments() const { return m_segments; }

    // Places one piece at index: ADOPT wraps the bytes in a new owner,
    // CALLER_OWNED records none, an owner without COPY is shared, and
    // anything else is copied into the tail (or into a block of its own
    // with GROW when the tail is too small). Returns the bytes placed,
    // which may be fewer than length when a copy meets a full tail
    // without GROW.
    uint32_t setEntry(uint32_t index, const void* data, uint32_t length, ZQMemory* owner, int flags);
    // At last, merging with the entry before when the bytes continue it in
    // the same block. 0 bytes with no data counts as an empty entry; 0
    // bytes with data places nothing.
    uint32_t append(const void* data, uint32_t length, ZQMemory* owner, int flags);
    // At first - 1, merging with the entry at first likewise.
    uint32_t prepend(const void* data, uint32_t length, ZQMemory* owner, int flags);
    // The buffer's valid bytes, its block as owner, with GROW.
    uint32_t append(const ZQBuffer& buffer);
    // Every used entry of other with its owner (bytes in other's tail are
    // copied), with GROW; returns other's total.
    uint32_t append(const ZQGatherBuffer& other);

    // Drops n bytes from the front after a send.
    void consume(uint32_t n);
    // Releases every used entry's owner; first = last = capacity / 16.
    void clear();
    // Moves the used entries to a larger table (2048 entries up to 128,
    // else + 1024), leaving capacity / 16 entries of head room. False when
    // the table is already at MAX_ENTRIES.
    bool grow();
    // Takes other's content without copying; other is left empty and
    // without a table.
    void transfer(ZQGatherBuffer& other);

    uint32_t count() const;
    // The first used descriptor: the argument of a gather send.
    ZQWSABUF* current() const { return m_entries == nullptr ? nullptr : m_entries + m_first; }
    bool hasTable() const { return m_segments; }
    uint32_t getTotal() const { return m_total; }
    uint32_t getFirst() const { return m_first; }
    uint32_t getLast() const { return m_last; }
    ZQMemory* ownerAt(uint32_t index) const { return m_owners == nullptr ? nullptr : m_owners[index]; }
    const ZQBuffer& getTail() const { return m_tail; }

private:
    void releaseUsed();
    void dropSlot(uint32_t index);

    ZQSegmentsPtr m_segments;
    ZQBuffer m_tail;
    ZQWSABUF* m_entries;
    ZQMemory** m_owners;
    uint16_t m_first;
    uint16_t m_last;
    uint32_t m_total;
};

#endif
