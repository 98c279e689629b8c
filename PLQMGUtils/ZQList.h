// ZQList: a list of values that keeps its own element count, used as the
// record queues of the log files (one filling, one draining).
//
// Threads: not synchronised; the owner of the list guards it.
#ifndef KVR_PLQMGUTILS_ZQLIST_H
#define KVR_PLQMGUTILS_ZQLIST_H

#include <list>
#include <utility>

template <class T>
class ZQList {
public:
    ZQList() : m_count(0) {}
    ZQList(const ZQList& other) = default;
    ZQList& operator=(const ZQList& other) = default;
    virtual ~ZQList() = default;

    int count() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }

    void pushBack(const T& value)
    {
        m_items.push_back(value);
        ++m_count;
    }
    void pushBack(T&& value)
    {
        m_items.push_back(std::move(value));
        ++m_count;
    }
    // REQUIRES: not empty.
    const T& front() const { return m_items.front(); }
    // Drops the first value; nothing on an empty list.
    void popFront()
    {
        if (m_count == 0)
            return;
        m_items.pop_front();
        --m_count;
    }
    // Moves every value of other to the end of this list; other is empty
    // afterwards.
    void splice(ZQList& other)
    {
        m_items.splice(m_items.end(), other.m_items);
        m_count += other.m_count;
        other.m_count = 0;
    }
    void clear()
    {
        m_items.clear();
        m_count = 0;
    }
    void swap(ZQList& other)
    {
        m_items.swap(other.m_items);
        std::swap(m_count, other.m_count);
    }

    typename std::list<T>::const_iterator begin() const { return m_items.begin(); }
    typename std::list<T>::const_iterator end() const { return m_items.end(); }

private:
    std::list<T> m_items;
    int m_count;
};

#endif
