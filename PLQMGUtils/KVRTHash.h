// KVRTHash: an ordered table from ZQString keys to values of one type T,
// with one built-in walking cursor.
//
// Keys are kept in ascending ZQString order (code unit by code unit,
// case-sensitive, a prefix before the longer key). The table never owns what
// a pointer value points to: removing an entry, or the whole table, forgets
// the pointer only. Lookups and walks answer "nothing" with the null value
// of T (an empty string, a null pointer), so a stored null value cannot be
// told from a missing key and ends a value walk early.
//
// No lock of its own: the user guards the table. Because the cursor is part
// of the table, two walks of one table must never overlap, even on one
// thread.
#ifndef KVR_PLQMGUTILS_KVRTHASH_H
#define KVR_PLQMGUTILS_KVRTHASH_H

#include <cstdint>
#include <map>

#include "PLQMGUtils/ZQString.h"

// Result of the gateway's operations; 0 is success.
#ifndef KVR_STATUS_DEFINED
#define KVR_STATUS_DEFINED
typedef int32_t KVRStatus;
#endif

template <class T>
class KVRTHash {
public:
    KVRTHash() : m_cursor(m_entries.end()), m_positioned(false) {}

    // Copies every entry (pointer values are shared, not duplicated); the
    // copy's cursor is unpositioned.
    KVRTHash(const KVRTHash& other) : m_entries(other.m_entries), m_cursor(m_entries.end()), m_positioned(false) {}

    // Replaces every entry by a copy of the other's. A walk in progress on
    // this table must begin again.
    KVRTHash& operator=(const KVRTHash& other)
    {
        if (this != &other) {
            m_entries = other.m_entries;
            forgetCursor();
        }
        return *this;
    }

    ~KVRTHash() = default;

    // Stores the value under the key, replacing (not deleting) the value
    // that was there. Always 0; the cursor is not disturbed.
    KVRStatus hashInsert(ZQString key, T value)
    {
        m_entries.insert_or_assign(key, value);
        return 0;
    }

    // The value under the key, or the null value.
    T hashFind(ZQString key)
    {
        auto it = m_entries.find(key);
        return it != m_entries.end() ? it->second : returnNull();
    }

    // Removes the key's entry; a missing key is no error. Always 0.
    KVRStatus hashDelete(ZQString key)
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return 0;
        if (m_positioned && it == m_cursor)
            forgetCursor();
        m_entries.erase(it);
        return 0;
    }

    // Removes every entry. Always 0. A walk in progress must begin again.
    KVRStatus hashDestroy()
    {
        m_entries.clear();
        forgetCursor();
        return 0;
    }

    // The value walk: the first entry's value, then each next one, then the
    // null value (again on every further call).
    T hashFirst()
    {
        rewind();
        return currentValue();
    }
    T hashNext()
    {
        advance();
        return currentValue();
    }

    // The key walk over the same cursor; the process-wide empty string at
    // the end. A key stays valid until its entry is removed.
    const ZQString& hashFirstKey()
    {
        rewind();
        return currentKey();
    }
    const ZQString& hashNextKey()
    {
        advance();
        return currentKey();
    }

    // The null value of T.
    T returnNull() { return T(); }

private:
    using Entries = std::map<ZQString, T>;

    void rewind()
    {
        m_cursor = m_entries.begin();
        m_positioned = true;
    }
    // A cursor whose entry has been removed, or that no walk has placed, is
    // kept at the end rather than left dangling.
    void forgetCursor()
    {
        m_cursor = m_entries.end();
        m_positioned = false;
    }
    void advance()
    {
        if (m_positioned && m_cursor != m_entries.end())
            ++m_cursor;
    }
    T currentValue()
    {
        return m_positioned && m_cursor != m_entries.end() ? m_cursor->second : returnNull();
    }
    const ZQString& currentKey() const
    {
        return m_positioned && m_cursor != m_entries.end() ? m_cursor->first : ZQString::EMPTY;
    }

    Entries m_entries;
    typename Entries::iterator m_cursor;
    bool m_positioned;
};

// The instances KVRCore itself provides.
extern template class KVRTHash<ZQString>;
extern template class KVRTHash<void*>;

#endif
