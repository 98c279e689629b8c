// Reference-counted memory blocks (ZQMemory) and the windows onto them
// (ZQBuffer) in which the network layer passes its bytes around.
//
// A block's count, fill and aborted words change only atomically, so any
// thread may take and release references and read the fill of a block that
// another thread fills. A ZQBuffer value is not synchronised: one owner uses
// it at a time. Broken window invariants are reported through the assertion
// log and execution goes on with the values given.
#ifndef KVR_PLQMGUTILS_ZQBUFFER_H
#define KVR_PLQMGUTILS_ZQBUFFER_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/ZQObject.h"

template <class T>
class ZQPool;

// One heap byte array with its capacity, the fill and aborted words its
// users keep, and the links a pool needs. A block made for a pool holds one
// extra reference standing for the pool; when only that one is left the
// block goes back to its pool instead of being deleted.
class ZQMemory : public ZQObject {
public:
    // A new array of capacity bytes (uninitialised).
    ZQMemory(uint32_t capacity, ZQPool<ZQMemory>* pool);
    // Adopts array, which the caller allocated with new[] and gives up.
    ZQMemory(uint8_t* array, uint32_t length);
    ZQMemory(const ZQMemory&) = delete;
    ZQMemory& operator=(const ZQMemory&) = delete;

    // The new count; at 0 the block is deleted, at 1 with a pool it goes
    // back to the pool with its reuse count raised.
    long _release() override;

    // Replaces the array by one of n bytes when n exceeds the capacity; the
    // old content is not kept.
    void ensureCapacity(uint32_t n);
    // Clears the pool link, the fill and the aborted word.
    void resetForReuse();

    uint8_t* getData() const { return m_data; }
    uint32_t getCapacity() const { return m_capacity; }
    uint32_t getFill() const { return m_fill.load(); }
    // Atomic exchange, so a watcher sees the fill only after the bytes.
    void setFill(uint32_t n) { m_fill.exchange(n); }
    uint32_t getAborted() const { return m_aborted.load(); }
    void setAborted(uint32_t v) { m_aborted.exchange(v); }
    ZQPool<ZQMemory>* getPool() const { return m_pool; }
    uint32_t getReuseCount() const { return m_reuseCount; }

    // Pool element interface (ZQPool.h).
    static ZQMemory* newForPool(uint32_t size, ZQPool<ZQMemory>* pool);
    // Capacity plus the block's own 36 bytes.
    static uint64_t accountedSizeFor(uint32_t capacity) { return uint64_t(capacity) + 36; }
    uint64_t accountedSize() const { return accountedSizeFor(m_capacity); }
    void prepareForReuse(uint32_t size);
    ZQMemory* getNext() const { return m_next; }
    void setNext(ZQMemory* next) { m_next = next; }

protected:
    // A view onto bytes another block owns: capacity and fill = length, no
    // pool, and the bytes are never freed by this block.
    struct ViewOf {};
    ZQMemory(uint8_t* data, uint32_t length, ViewOf);
    ~ZQMemory() override;

private:
    bool m_owned = true;
    uint8_t* m_data;
    uint32_t m_capacity;
    // Sequentially consistent, as the Win32 interlocked calls are.
    std::atomic<uint32_t> m_fill;
    std::atomic<uint32_t> m_aborted;
    ZQPool<ZQMemory>* m_pool;
    uint32_t m_reuseCount;
    ZQMemory* m_next;
};

class ZQMemoryPtr : public ZQPtr<ZQMemory> {
public:
    ZQMemoryPtr(ZQMemory* ptr = nullptr) : ZQPtr<ZQMemory>(ptr) {}
    // A block of capacity bytes: from the pool when one is given, else a
    // new heap block.
    ZQMemoryPtr(uint32_t capacity, ZQPool<ZQMemory>* pool);
    ZQMemoryPtr(const ZQMemoryPtr& other) = default;
    ZQMemoryPtr& operator=(const ZQMemoryPtr& other) = default;
    ~ZQMemoryPtr() override = default;
};

// Grows the block behind ptr to hold n bytes: the new capacity is (n with
// its two low bits cleared) + 4, always a multiple of 4 above n. Nothing
// changes when that equals the current capacity; otherwise a new heap block
// takes the old content (as much as both hold), its fill and aborted word,
// and replaces the old one in ptr. An empty ptr gets a new block. False
// when the new array cannot be allocated (ptr unchanged).
[[nodiscard]] bool zqGrowMemory(ZQMemoryPtr& ptr, uint32_t n);

// A window (start, end) onto one block. Invariant: start <= end <=
// capacity; the valid bytes are data + start to data + end, the free room
// data + end to data + capacity.
class ZQBuffer {
public:
    ZQBuffer();
    ZQBuffer(const ZQBuffer& other) = default;
    ZQBuffer& operator=(const ZQBuffer& other) = default;

    // Takes the source's block (a reference of its own) and the window.
    void set(const ZQBuffer& source, uint32_t start, uint32_t end);
    void set(const ZQMemoryPtr& memory, uint32_t start, uint32_t end);
    void setEnd(uint32_t end);
    // end + n, after a read of n bytes into the free room.
    void extend(uint32_t n);
    // Moves start forward by n (at most to end).
    void consume(uint32_t n);
    uint32_t length() const { return m_end - m_start; }
    // start = end = 0, the block kept.
    void clear();
    // start = end = 0 and the block dropped.
    void reset();

    const ZQMemoryPtr& getMemory() const { return m_memory; }
    uint8_t* getData() const { return m_data; }
    uint32_t getCapacity() const { return m_capacity; }
    uint32_t getStart() const { return m_start; }
    uint32_t getEnd() const { return m_end; }
    // The first valid byte.
    uint8_t* begin() const { return m_data + m_start; }
    // Free room behind the valid bytes, and where it starts.
    uint32_t room() const { return m_capacity - m_end; }
    uint8_t* writePos() const { return m_data + m_end; }
    // Copies min(n, room) bytes behind the valid bytes; the count copied.
    uint32_t write(const void* bytes, uint32_t n);
    // i >= 0: the byte at start + i; i < 0: the byte at end + i. An index
    // outside the valid bytes is reported and reads as 0.
    uint8_t at(int32_t i) const;

private:
    void takeMemory(const ZQMemoryPtr& memory, uint32_t start, uint32_t end);

    ZQMemoryPtr m_memory;
    uint8_t* m_data;
    uint32_t m_capacity;
    uint32_t m_start;
    uint32_t m_end;
};

#endif
