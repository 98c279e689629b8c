// ZQPool<T>: free lists of reference-counted elements (memory blocks,
// segment tables, messages) for reuse, with one lock-free cache per thread
// and a shared list under one lock from which the caches refill in batches
// and to which they give back their surplus. Every limit and counter is in
// the element type's accounted size; the statistics are 64-bit.
//
// T supplies: `static T* newForPool(uint32_t size, ZQPool<T>* pool)` (a new
// element holding the pool's reference), `static uint64_t
// accountedSizeFor(uint32_t size)`, `uint64_t accountedSize() const`,
// `void prepareForReuse(uint32_t size)` (reset, grown to size when smaller),
// `T* getNext() const`, `void setNext(T*)`, and a `_release` that hands the
// element to `release` when only the pool's reference is left.
//
// Threads: `allocate` and `release` on any thread; each runs on the calling
// thread's cache, which only that thread touches. The shared list, the
// totals and the tuned values are guarded by the pool's lock, taken once
// per batch. The pool must outlive every thread that used it: a thread's
// cache goes back to the pool when the thread ends. Destroying the pool
// gives back the calling thread's cache and deletes the shared list.
#ifndef KVR_PLQMGUTILS_ZQPOOL_H
#define KVR_PLQMGUTILS_ZQPOOL_H

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// Statistics of a pool or of one thread cache: (count, bytes) pairs of
// accounted sizes. A cache's record holds the change since its last report,
// so its held counters may go below zero (two's complement in 64 bits).
struct ZQPoolStats {
    enum Counter {
        ALLOCATED, ALLOCATED_BYTES,       // served from a free list
        HELD, HELD_BYTES,                 // lying in free lists
        CREATED, CREATED_BYTES,           // made from the heap
        DELETED, DELETED_BYTES,           // deleted to the heap
        KEPT, KEPT_BYTES,                 // never counted
        TO_CACHES, TO_CACHES_BYTES,       // shared list -> caches
        FROM_CACHES, FROM_CACHES_BYTES,   // caches -> shared list
        OVERSIZE_ALLOC, OVERSIZE_ALLOC_BYTES,
        OVERSIZE_RELEASE, OVERSIZE_RELEASE_BYTES,
        COUNTERS
    };
    uint64_t counters[COUNTERS];
    uint32_t spare;

    ZQPoolStats() { reset(); }
    void reset()
    {
        for (uint64_t& c : counters)
            c = 0;
        spare = 0;
    }
    void add(const ZQPoolStats& other)
    {
        for (int i = 0; i < COUNTERS; ++i)
            counters[i] += other.counters[i];
    }
    // Adds one element of accounted size s to the pair starting at c.
    void count(Counter c, uint64_t s, int64_t n = 1)
    {
        counters[c] += static_cast<uint64_t>(n);
        counters[c + 1] += static_cast<uint64_t>(n) * s;
    }
    int64_t value(Counter c) const { return static_cast<int64_t>(counters[c]); }
};

template <class T>
class ZQPool {
public:
    // slot: the thread slot (0-4) under which each thread keeps its cache;
    // sizeLimit: largest accounted size kept; blockLimit and byteLimit: the
    // shared list keeps at most min(blockLimit, byteLimit / average size)
    // elements; batchFraction: initial batch per cache in 1/1024 of that;
    // flushInterval: allocations after which a cache reports its record.
    ZQPool(TLSID_t slot, uint32_t sizeLimit, uint32_t blockLimit, uint32_t byteLimit, uint32_t batchFraction,
           uint32_t flushInterval)
        : m_slot(slot), m_sizeLimit(sizeLimit), m_blockLimit(blockLimit), m_byteLimit(byteLimit),
          m_batchFraction(batchFraction), m_flushInterval(flushInterval)
    {
        ZQMutexLock lock(m_lock);
        retune();
    }
    ZQPool(const ZQPool&) = delete;
    ZQPool& operator=(const ZQPool&) = delete;

    ~ZQPool()
    {
        Cache* cache = static_cast<Cache*>(zqGetThreadSpecific(m_slot));
        if (cache != nullptr && cache->pool == this)
            (void)zqSetThreadSpecific(m_slot, nullptr, nullptr);
        ZQMutexLock lock(m_lock);
        while (m_head != nullptr) {
            T* e = popShared();
            e->_release();
        }
    }

    // An element with room for at least size (bytes or entries), holding
    // the pool's reference; the caller's pointer takes its own.
    T* allocate(uint32_t size)
    {
        Cache* cache = cacheOf();
        uint64_t s = T::accountedSizeFor(size);
        if (cache == nullptr) {
            T* e = T::newForPool(size, this);
            ZQMutexLock lock(m_lock);
            m_poolRecord.count(ZQPoolStats::CREATED, s);
            if (s > m_sizeLimit)
                m_poolRecord.count(ZQPoolStats::OVERSIZE_ALLOC, s);
            return e;
        }
        if (size > m_sizeLimit) {
            cache->record.count(ZQPoolStats::CREATED, s);
            cache->record.count(ZQPoolStats::OVERSIZE_ALLOC, s);
            return T::newForPool(size, this);
        }
        // The batch is sized on what the thread held before this request, so
        // a thread's first refill takes the initial batch.
        int64_t before = cache->outstanding++;
        if (cache->head != nullptr) {
            T* e = takeHead(cache, size);
            cache->record.count(ZQPoolStats::ALLOCATED, s);
            if (cache->record.counters[ZQPoolStats::ALLOCATED] > m_flushInterval)
                reportStats(cache->record);
            return e;
        }
        int64_t wanted = before > 0 ? 2 * before : m_initialBatch;
        int64_t batch = std::min<int64_t>(m_maxPerCache, wanted);
        cache->lastBatch = batch;
        if (batch > 0 && refill(static_cast<uint32_t>(batch), cache, cache->record) > 0) {
            T* e = takeHead(cache, size);
            cache->record.count(ZQPoolStats::ALLOCATED, s);
            return e;
        }
        for (int64_t i = 1; i < batch; ++i) {
            T* e = T::newForPool(size, this);
            pushTail(cache, e);
            cache->record.count(ZQPoolStats::HELD, e->accountedSize());
        }
        cache->record.count(ZQPoolStats::CREATED, s, std::max<int64_t>(batch, 1));
        return T::newForPool(size, this);
    }

    // Called by an element's _release when only the pool's reference is
    // left: keeps the element on the calling thread's cache or deletes it.
    void release(T* e)
    {
        Cache* cache = cacheOf();
        uint64_t s = e->accountedSize();
        if (cache == nullptr) {
            e->_release();
            ZQMutexLock lock(m_lock);
            m_poolRecord.count(ZQPoolStats::DELETED, s);
            if (s > m_sizeLimit)
                m_poolRecord.count(ZQPoolStats::OVERSIZE_RELEASE, s);
            return;
        }
        if (s > m_sizeLimit) {
            cache->record.count(ZQPoolStats::OVERSIZE_RELEASE, s);
            cache->record.count(ZQPoolStats::DELETED, s);
            e->_release();
            return;
        }
        --cache->outstanding;
        pushTail(cache, e);
        cache->record.count(ZQPoolStats::HELD, s);
        if (cache->count > m_maxPerCache)
            takeBack(cache, cache->record);
        else if (cache->record.counters[ZQPoolStats::ALLOCATED] > m_flushInterval)
            reportStats(cache->record);
    }

    // The largest share of the memory left to the process that the pool may
    // hold (1 = no limit, the default).
    void setMemoryShare(float share) { m_memoryShare.store(share, std::memory_order_relaxed); }
    // The memory-pressure collection: when the pool's bytes (handed out plus
    // free) are a larger share of those bytes plus availableBytes than the
    // memory share, the byte limit falls to that share of the sum and free
    // elements go until the shared list fits; otherwise the configured
    // limit is back in force. A collection already running makes a second
    // one return at once.
    void doGC(uint64_t availableBytes)
    {
        int idle = 0;
        if (!m_collecting.compare_exchange_strong(idle, 1))
            return;
        {
            ZQMutexLock lock(m_lock);
            ZQPoolStats all = m_poolRecord;
            all.add(m_cacheTotals);
            uint64_t created = all.counters[ZQPoolStats::CREATED_BYTES];
            uint64_t deleted = all.counters[ZQPoolStats::DELETED_BYTES];
            uint64_t bytes = created > deleted ? created - deleted : 0;
            if (bytes != 0 || availableBytes != 0) {
                double total = static_cast<double>(bytes) + static_cast<double>(availableBytes);
                float share = m_memoryShare.load(std::memory_order_relaxed);
                if (static_cast<double>(bytes) / total > share)
                    m_currentByteLimit = static_cast<uint64_t>(total * share);
                else
                    m_currentByteLimit = m_byteLimit;
                retune();
            }
        }
        m_collecting.store(0);
    }
    uint64_t currentByteLimit()
    {
        ZQMutexLock lock(m_lock);
        return m_currentByteLimit;
    }

    // Inspection, for the owner's statistics and for tests.
    ZQPoolStats poolRecord()
    {
        ZQMutexLock lock(m_lock);
        return m_poolRecord;
    }
    ZQPoolStats cacheTotals()
    {
        ZQMutexLock lock(m_lock);
        return m_cacheTotals;
    }
    uint32_t sharedCount()
    {
        ZQMutexLock lock(m_lock);
        return m_sharedCount;
    }
    uint32_t cacheCount()
    {
        ZQMutexLock lock(m_lock);
        return m_cacheCount;
    }
    int64_t maxPerCache() const { return m_maxPerCache; }
    int64_t initialBatch() const { return m_initialBatch; }
    uint64_t averageSize() const { return m_averageSize; }
    // The batch the calling thread's last refill asked for, its free-list
    // length and its outstanding count.
    int64_t lastBatch()
    {
        Cache* cache = cacheOf();
        return cache == nullptr ? 0 : cache->lastBatch;
    }
    uint32_t threadCacheLength()
    {
        Cache* cache = cacheOf();
        return cache == nullptr ? 0 : cache->count;
    }
    int64_t threadOutstanding()
    {
        Cache* cache = cacheOf();
        return cache == nullptr ? 0 : cache->outstanding;
    }

private:
    struct Cache {
        T* head = nullptr;
        T* tail = nullptr;
        uint32_t count = 0;
        int64_t outstanding = 0;
        int64_t lastBatch = 0;
        ZQPoolStats record;
        ZQPool* pool = nullptr;
    };

    Cache* cacheOf()
    {
        void* v = zqGetThreadSpecific(m_slot);
        if (v != nullptr) {
            Cache* cache = static_cast<Cache*>(v);
            // A slot that another pool uses leaves this one on the heap.
            return cache->pool == this ? cache : nullptr;
        }
        Cache* cache = new Cache;
        cache->pool = this;
        {
            ZQMutexLock lock(m_lock);
            ++m_cacheCount;
        }
        if (!zqSetThreadSpecific(m_slot, cache, &Cache_exit)) {
            endCache(cache);
            return nullptr;
        }
        return cache;
    }

    // Thread-exit clean-up of a cache (and of the destructor's own one).
    static void Cache_exit(void* v)
    {
        Cache* cache = static_cast<Cache*>(v);
        cache->pool->endCache(cache);
    }

    void endCache(Cache* cache)
    {
        {
            ZQMutexLock lock(m_lock);
            --m_cacheCount;
        }
        takeBack(cache, cache->record);
        while (cache->head != nullptr) {
            T* e = cache->head;
            cache->head = e->getNext();
            e->setNext(nullptr);
            e->_release();
        }
        delete cache;
    }

    T* takeHead(Cache* cache, uint32_t size)
    {
        T* e = cache->head;
        if (e == nullptr) {
            DumpAssertMessage(__FILE__, __LINE__);
            return T::newForPool(size, this);
        }
        cache->head = e->getNext();
        if (cache->head == nullptr)
            cache->tail = nullptr;
        --cache->count;
        cache->record.count(ZQPoolStats::HELD, e->accountedSize(), -1);
        e->setNext(nullptr);
        e->prepareForReuse(size);
        return e;
    }

    static void pushTail(Cache* cache, T* e)
    {
        e->setNext(nullptr);
        if (cache->tail != nullptr)
            cache->tail->setNext(e);
        else
            cache->head = e;
        cache->tail = e;
        ++cache->count;
    }

    T* popShared() REQUIRES(m_lock)
    {
        T* e = m_head;
        m_head = e->getNext();
        if (m_head == nullptr)
            m_tail = nullptr;
        --m_sharedCount;
        e->setNext(nullptr);
        return e;
    }

    // The opening of every pool-side step: the cache's record joins the
    // totals and the budget is divided again.
    void absorb(ZQPoolStats& record) REQUIRES(m_lock)
    {
        m_cacheTotals.add(record);
        record.reset();
        retune();
    }

    uint32_t refill(uint32_t batch, Cache* cache, ZQPoolStats& record)
    {
        ZQMutexLock lock(m_lock);
        absorb(record);
        uint32_t moved = 0;
        while (moved < batch && m_head != nullptr) {
            T* e = popShared();
            uint64_t s = e->accountedSize();
            m_poolRecord.count(ZQPoolStats::HELD, s, -1);
            m_cacheTotals.count(ZQPoolStats::HELD, s);
            m_poolRecord.count(ZQPoolStats::TO_CACHES, s);
            pushTail(cache, e);
            ++moved;
        }
        return moved;
    }

    void reportStats(ZQPoolStats& record)
    {
        ZQMutexLock lock(m_lock);
        absorb(record);
    }

    uint32_t takeBack(Cache* cache, ZQPoolStats& record)
    {
        ZQMutexLock lock(m_lock);
        absorb(record);
        uint32_t moved = 0;
        while (cache->head != nullptr) {
            T* e = cache->head;
            cache->head = e->getNext();
            e->setNext(nullptr);
            uint64_t s = e->accountedSize();
            m_cacheTotals.count(ZQPoolStats::HELD, s, -1);
            m_poolRecord.count(ZQPoolStats::FROM_CACHES, s);
            if (m_tail != nullptr)
                m_tail->setNext(e);
            else
                m_head = e;
            m_tail = e;
            ++m_sharedCount;
            m_poolRecord.count(ZQPoolStats::HELD, s);
            ++moved;
        }
        cache->tail = nullptr;
        cache->count = 0;
        return moved;
    }

    void retune() REQUIRES(m_lock)
    {
        uint64_t moved = m_poolRecord.counters[ZQPoolStats::TO_CACHES];
        uint64_t average = moved > 0 ? m_poolRecord.counters[ZQPoolStats::TO_CACHES_BYTES] / moved : 0;
        if (average == 0)
            average = m_sizeLimit > 0 ? m_sizeLimit : 1;
        m_averageSize = average;
        uint64_t maxShared = std::min<uint64_t>(m_blockLimit, m_currentByteLimit / average);
        uint64_t caches = std::max<uint32_t>(m_cacheCount, 1);
        m_initialBatch = static_cast<int64_t>((uint64_t(m_batchFraction) * maxShared / 1024) / caches);
        m_maxPerCache = static_cast<int64_t>(maxShared / caches);
        while (m_sharedCount > maxShared) {
            T* e = popShared();
            uint64_t s = e->accountedSize();
            m_poolRecord.count(ZQPoolStats::HELD, s, -1);
            m_poolRecord.count(ZQPoolStats::DELETED, s);
            e->_release();
        }
    }

    // Constant after construction.
    const TLSID_t m_slot;
    const uint32_t m_sizeLimit;
    const uint32_t m_blockLimit;
    const uint32_t m_byteLimit;
    const uint32_t m_batchFraction;
    const uint32_t m_flushInterval;

    ZQThreadOnlyMutex m_lock;
    // The byte limit in force: the configured one, lower under memory
    // pressure (doGC).
    uint64_t m_currentByteLimit GUARDED_BY(m_lock) = m_byteLimit;
    std::atomic<float> m_memoryShare{1.0f};
    std::atomic<int> m_collecting{0};
    T* m_head GUARDED_BY(m_lock) = nullptr;
    T* m_tail GUARDED_BY(m_lock) = nullptr;
    uint32_t m_sharedCount GUARDED_BY(m_lock) = 0;
    uint32_t m_cacheCount GUARDED_BY(m_lock) = 0;
    ZQPoolStats m_cacheTotals GUARDED_BY(m_lock);
    ZQPoolStats m_poolRecord GUARDED_BY(m_lock);
    // Written under the lock, read by the caches without it: a stale value
    // only sizes one batch differently.
    uint64_t m_averageSize = 0;
    int64_t m_initialBatch = 0;
    int64_t m_maxPerCache = 0;
};

// The _release of an element that may belong to a pool: gives one
// reference back through ZQObject's count (which deletes the element at 0);
// when only the pool's reference is left, runs beforeReturn, raises the
// reuse count and hands the element to its pool. The pool is passed in,
// read by the caller before the count falls, since the element may be gone
// afterwards.
template <class T, class BeforeReturn>
long zqReleaseToPool(T* element, ZQPool<T>* pool, uint32_t& reuseCount, BeforeReturn beforeReturn)
{
    long n = element->ZQObject::_release();
    if (n == 1 && pool != nullptr) {
        beforeReturn();
        ++reuseCount;
        pool->release(element);
    }
    return n;
}

template <class T>
long zqReleaseToPool(T* element, ZQPool<T>* pool, uint32_t& reuseCount)
{
    return zqReleaseToPool(element, pool, reuseCount, [] {});
}

#endif
