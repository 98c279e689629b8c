/*
 * Implements the pool's operations once, as templates over the character unit, and binds them to
 * the public char and char16_t overloads. A public call forwards to ZQStringPoolSide, where the
 * unit type picks the side's two arrays and the string length is the index into both. Only get
 * adds table entries; copy falls back on get, while append and toMutable build private blocks.
 * Each operation decides from the pointer alone: first the address of g_chNull, then the type byte
 * in the header. That order matters, because g_chNull has no header to read. The shared instance
 * is built by the first poolInstance call, and shutdown empties it without deleting it.
 */
#include "PLQMGUtils/ZQStringPool.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQStringPool_internal.h"

using namespace zqpool;

const char16_t ZQStringPool::g_chNull = 0;
int ZQStringPool::s_maxPoolStringSize = 0;
ZQStringPool* ZQStrUtil::m_gStringPool = nullptr;

// The operations of one side of the pool; T is the unit (char or char16_t).
struct ZQStringPoolSide {
    template <class T>
    static ZQStringSubPool* subPools(ZQStringPool& pool);
    template <class T>
    static ZQStringTable** tables(ZQStringPool& pool);

    template <class T>
    static int measure(const T* s)
    {
        int n = 0;
        while (s[n] != 0)
            ++n;
        return n;
    }

    // Bytes usable at p, worked out from the stored length because the allocated size is not
    // recorded. A private UTF-16 block of length 40 gives 41 / 32 + 1 = 2 steps, so 64 units or
    // 128 bytes. After a block was shortened in place the result can be less than was allocated,
    // which costs at most an early reallocation.
    template <class T>
    static size_t capacity(const T* p)
    {
        if (isNull(p))
            return 0;
        int n = storedLength(p);
        return storedType(p) == ZQStringPool::TYPE_PRIVATE ? privateBytes(n, sizeof(T)) : n * sizeof(T);
    }

    // One char16_t zero also reads as a zero byte, so both sides can share this address as their
    // empty string. The cast only fits the return type: the object is const and must not be
    // written through the result.
    template <class T>
    static T* nullBlock()
    {
        return reinterpret_cast<T*>(const_cast<char16_t*>(&ZQStringPool::g_chNull));
    }

    template <class T>
    static T* get(ZQStringPool& pool, const T* s, int n)
    {
        if (n == -1)
            n = measure(s);
        if (n == 0)
            return nullBlock<T>();
        // Long strings bypass the tables and take no lock, so equal texts get separate blocks.
        // newPrivate has already written the terminator.
        if (n > ZQStringPool::s_maxPoolStringSize) {
            T* p = newPrivate<T>(n);
            std::memcpy(p, s, n * sizeof(T));
            return p;
        }
        ZQStringSubPool& sub = subPools<T>(pool)[n];
        ZQMutexLock lock(sub.m_mutex);
        // A reference to the array slot, so that the table created below on first use is stored in
        // the pool. The lock must be held before the slot is read, since term can delete the table
        // and clear the slot.
        ZQStringTable*& table = tables<T>(pool)[n];
        const auto* key = reinterpret_cast<const unsigned char*>(s);
        if (table != nullptr) {
            auto it = table->entries.find(key);
            if (it != table->entries.end()) {
                // The count may be 0 here: a released block that is still in the table is taken
                // into use again without a new allocation.
                ++it->second;
                ++sub.m_found;
                return reinterpret_cast<T*>(const_cast<unsigned char*>(it->first));
            }
        }
        // The table's key is the new block itself, not s, so the key lives as long as the entry
        // and does not depend on the caller's buffer. Lookups compare exactly n units, so s needs
        // no terminator when n is given.
        T* p = allocate<T>((n + 1) * sizeof(T), n, ZQStringPool::TYPE_INTERNED);
        std::memcpy(p, s, n * sizeof(T));
        p[n] = 0;
        // Creating the table or the entry can throw. The block is in no table then, so it is freed
        // here before the exception goes on.
        try {
            if (table == nullptr)
                table = new ZQStringTable(n * sizeof(T));
            table->entries.emplace(reinterpret_cast<const unsigned char*>(p), 1);
        } catch (...) {
            freeBlock(p);
            throw;
        }
        ++sub.m_created;
        sub.m_units += n;
        return p;
    }

    template <class T>
    static void release(ZQStringPool& pool, const T* p)
    {
        if (isNull(p))
            return;
        if (storedType(p) != ZQStringPool::TYPE_INTERNED) {
            freeBlock(p);
            return;
        }
        // The header can be read before locking because the caller's reference keeps the block
        // from being collected. Its length leads back to the slot where get entered the block.
        int n = storedLength(p);
        ZQStringSubPool& sub = subPools<T>(pool)[n];
        ZQMutexLock lock(sub.m_mutex);
        ZQStringTable* table = tables<T>(pool)[n];
        if (table == nullptr)
            return;
        auto it = table->entries.find(reinterpret_cast<const unsigned char*>(p));
        // A block dropped from the tables by term may share its characters
        // with a newer entry; only the block itself is counted down.
        if (it != table->entries.end() && it->first == reinterpret_cast<const unsigned char*>(p))
            --it->second;
    }

    template <class T>
    static T* copy(ZQStringPool& pool, const T* target, const T* s, int n)
    {
        if (n == -1)
            n = measure(s);
        // The comparison is strict so that the capacity derived from the new length never exceeds
        // the present one. With length 30 the room is 32 units: a new length of 30 needs 31 and
        // fits, but 31 needs 32 and is refused, since a stored length of 31 would later be read as
        // 64 units of room. A private target stays private even when n is 0.
        if (!isNull(target) && storedType(target) == ZQStringPool::TYPE_PRIVATE &&
            capacity(target) > (n + 1) * sizeof(T)) {
            T* t = const_cast<T*>(target);
            // s may overlap target, hence memmove, and the terminator is written only after the
            // characters have been moved.
            if (n > 0)
                std::memmove(t, s, n * sizeof(T));
            writeHeader(header(t), n, ZQStringPool::TYPE_PRIVATE);
            t[n] = 0;
            return t;
        }
        // The new block is obtained before target is given up: s may point into target, and if get
        // throws, the caller still holds target. When s is target's own interned text, the count
        // goes up and down again and the same block comes back.
        T* p = get(pool, s, n);
        release(pool, target);
        return p;
    }

    template <class T>
    static T* append(ZQStringPool& pool, const T* target, const T* s, int n)
    {
        if (n == -1)
            n = measure(s);
        int len = length(target);
        int total = len + n;
        if (!isNull(target) && storedType(target) == ZQStringPool::TYPE_PRIVATE &&
            capacity(target) > (static_cast<size_t>(total) + 1) * sizeof(T)) {
            T* t = const_cast<T*>(target);
            if (n > 0)
                std::memmove(t + len, s, n * sizeof(T));
            writeHeader(header(t), total, ZQStringPool::TYPE_PRIVATE);
            t[total] = 0;
            return t;
        }
        // Reached for an interned, empty or full target. Even a total of 0 gives a private block
        // here, not g_chNull. Both parts are copied before target is released, because s may lie
        // inside it.
        T* p = newPrivate<T>(total);
        if (len > 0)
            std::memcpy(p, target, len * sizeof(T));
        if (n > 0)
            std::memcpy(p + len, s, n * sizeof(T));
        release(pool, target);
        return p;
    }

    template <class T>
    static T* toMutable(ZQStringPool& pool, const T* p)
    {
        // A private block is returned as it is, and the caller's reference simply carries over.
        // Otherwise the caller gets a copy, so that writing to it cannot change text shared with
        // other holders or the key order of a table.
        if (!isNull(p) && storedType(p) == ZQStringPool::TYPE_PRIVATE)
            return const_cast<T*>(p);
        int n = length(p);
        T* q = newPrivate<T>(n);
        if (n > 0)
            std::memcpy(q, p, n * sizeof(T));
        release(pool, p);
        return q;
    }

    template <class T>
    static int length(const T* p)
    {
        return isNull(p) ? 0 : storedLength(p);
    }

    template <class T>
    static int type(const T* p)
    {
        return isNull(p) ? ZQStringPool::TYPE_NULL : storedType(p);
    }

    template <class T>
    static int updateLength(const T* p)
    {
        if (isNull(p))
            return 0;
        // Counts to the first zero unit, so the result can be below the stored length if get was
        // given units containing a zero. For an interned block that smaller value is returned but
        // not stored.
        int n = measure(p);
        if (storedType(p) == ZQStringPool::TYPE_PRIVATE)
            setLength(p, n);
        return n;
    }

    template <class T>
    static void setLength(const T* p, int n)
    {
        // An interned block's header must not change: release uses its length to find the table,
        // and other holders read the same header.
        if (isNull(p) || storedType(p) != ZQStringPool::TYPE_PRIVATE)
            return;
        writeHeader(header(p), n, ZQStringPool::TYPE_PRIVATE);
        const_cast<T*>(p)[n] = 0;
    }

    template <class T>
    static void term(ZQStringPool& pool)
    {
        for (int n = 0; n <= ZQStringPool::s_maxPoolStringSize; ++n) {
            ZQStringSubPool& sub = subPools<T>(pool)[n];
            ZQMutexLock lock(sub.m_mutex);
            ZQStringTable*& table = tables<T>(pool)[n];
            if (table == nullptr)
                continue;
            // Blocks are freed while the map still holds their addresses as keys. This works
            // because nothing is looked up or inserted before the delete, and destroying a map
            // does not compare keys.
            for (auto& [block, count] : table->entries) {
                sub.m_units -= n;
                if (count == 0)
                    freeBlock(block);
            }
            delete table;
            table = nullptr;
        }
    }
};

// These specialisations link a unit type to its arrays. They must stand before the forwarding
// methods below, whose calls instantiate the templates that use them.
template <>
ZQStringSubPool* ZQStringPoolSide::subPools<char>(ZQStringPool& pool)
{
    return pool.m_utf8SubPools;
}
template <>
ZQStringSubPool* ZQStringPoolSide::subPools<char16_t>(ZQStringPool& pool)
{
    return pool.m_ucs2SubPools;
}
template <>
ZQStringTable** ZQStringPoolSide::tables<char>(ZQStringPool& pool)
{
    return pool.m_utf8Tables;
}
template <>
ZQStringTable** ZQStringPoolSide::tables<char16_t>(ZQStringPool& pool)
{
    return pool.m_ucs2Tables;
}

using Side = ZQStringPoolSide;

ZQStringPool::ZQStringPool()
    : m_utf8SubPools(nullptr), m_utf8Tables(nullptr), m_ucs2SubPools(nullptr), m_ucs2Tables(nullptr),
      m_gcCounter(0)
{
    // The limit has to be settled before the arrays are sized from it. A negative value is
    // ignored, and text without a leading number counts as 0.
    if (const char* v = std::getenv("PLQ_STRING_POOL")) {
        int limit = std::atoi(v);
        if (limit >= 0)
            s_maxPoolStringSize = limit;
    }
    // One slot more than the limit lets a length serve directly as index: a limit of 20 gives
    // slots 0 to 20. Slot 0 stays without a table because get answers empty strings earlier. The
    // tables are value-initialised, as get and term take a null slot to mean no table yet.
    size_t slots = static_cast<size_t>(s_maxPoolStringSize) + 1;
    m_utf8SubPools = new ZQStringSubPool[slots];
    m_utf8Tables = new ZQStringTable*[slots]();
    m_ucs2SubPools = new ZQStringSubPool[slots];
    m_ucs2Tables = new ZQStringTable*[slots]();
}

ZQStringPool::~ZQStringPool()
{
    // Must run first, since it still needs the locks and tables deleted below.
    term();
    delete[] m_utf8SubPools;
    delete[] m_utf8Tables;
    delete[] m_ucs2SubPools;
    delete[] m_ucs2Tables;
}

char16_t* ZQStringPool::get(const char16_t* s, int n) { return Side::get(*this, s, n); }
char* ZQStringPool::get(const char* s, int n) { return Side::get(*this, s, n); }
char16_t* ZQStringPool::copy(const char16_t* t, const char16_t* s, int n) { return Side::copy(*this, t, s, n); }
char* ZQStringPool::copy(const char* t, const char* s, int n) { return Side::copy(*this, t, s, n); }
char16_t* ZQStringPool::append(const char16_t* t, const char16_t* s, int n) { return Side::append(*this, t, s, n); }
char* ZQStringPool::append(const char* t, const char* s, int n) { return Side::append(*this, t, s, n); }
void ZQStringPool::release(const char16_t* p) { Side::release(*this, p); }
void ZQStringPool::release(const char* p) { Side::release(*this, p); }
char16_t* ZQStringPool::makePrivate(int n) { return newPrivate<char16_t>(n); }
char16_t* ZQStringPool::toMutable(const char16_t* p) { return Side::toMutable(*this, p); }
char* ZQStringPool::toMutable(const char* p) { return Side::toMutable(*this, p); }
int ZQStringPool::length(const char16_t* p) { return Side::length(p); }
int ZQStringPool::length(const char* p) { return Side::length(p); }
int ZQStringPool::type(const char16_t* p) { return Side::type(p); }
int ZQStringPool::type(const char* p) { return Side::type(p); }
int ZQStringPool::updateLength(const char16_t* p) { return Side::updateLength(p); }
int ZQStringPool::updateLength(const char* p) { return Side::updateLength(p); }
void ZQStringPool::setLength(const char16_t* p, int n) { Side::setLength(p, n); }
void ZQStringPool::setLength(const char* p, int n) { Side::setLength(p, n); }

void ZQStringPool::term()
{
    Side::term<char16_t>(*this);
    Side::term<char>(*this);
}

void ZQStringPool::dumpStats() {}

ZQStringPool* ZQStrUtil::poolInstance()
{
    // Acquire pairs with the release store below: a caller that sees the
    // pointer also sees the finished pool.
    ZQStringPool* pool = __atomic_load_n(&m_gStringPool, __ATOMIC_ACQUIRE);
    if (pool != nullptr)
        return pool;
    static std::atomic<int> creation{0};
    for (;;) {
        // Several threads may read 0, but only one fetch_add returns 0, and that thread builds the
        // pool. A second one gets 1, so 1 + 1 == 1 fails and it yields until the pointer appears.
        // The plain load first keeps waiting threads from raising the counter on every round.
        if (creation.load() == 0 && creation.fetch_add(1) + 1 == 1) {
            pool = new ZQStringPool();
            __atomic_store_n(&m_gStringPool, pool, __ATOMIC_RELEASE);
            return pool;
        }
        pool = __atomic_load_n(&m_gStringPool, __ATOMIC_ACQUIRE);
        if (pool != nullptr)
            return pool;
        plq::util::schedulerYield();
    }
}

// Does nothing if no pool was ever created. The pointer stays set, so later calls reach the same
// pool, and get creates tables again as needed.
void ZQStrUtil::shutdown()
{
    if (ZQStringPool* pool = __atomic_load_n(&m_gStringPool, __ATOMIC_ACQUIRE))
        pool->term();
}
