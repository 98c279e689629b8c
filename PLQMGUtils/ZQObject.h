// Reference-counted objects and the smart pointers that hold them.
//
// ZQObject carries an intrusive count that starts at 0; the _release that
// brings it to 0 deletes the object through its virtual destructor, so an
// object is always freed by the code of the library that made it. A new
// object has no owner: put it into a ZQPtr-derived pointer on the line that
// creates it. _get, _use and _release may be called from any thread at once;
// a single ZQPtr object, however, is not guarded (one thread must not assign
// or destroy it while another reads or copies it).
#ifndef KVR_PLQMGUTILS_ZQOBJECT_H
#define KVR_PLQMGUTILS_ZQOBJECT_H

#include <atomic>
#include <cstdint>

class ZQString;

// Virtual operations are kept in the system's slot order.
class ZQObject {
public:
    ZQObject() : m_refCount(0) {}
    // The count belongs to the object, not to its value: a copy starts at 0
    // and assignment leaves the target's count alone.
    ZQObject(const ZQObject&) : m_refCount(0) {}
    ZQObject& operator=(const ZQObject&) { return *this; }

    // The current count.
    virtual long _get();
    // Takes a reference; returns the new count.
    virtual long _use();
    // Gives a reference back; returns the new count, or 0 after deleting the
    // object when the count reached 0 or below.
    virtual long _release();
    // The object's address as an integer.
    virtual int hashCode() const;
    virtual ~ZQObject();
    // Does nothing and returns true; a derived class may log the text.
    virtual bool logMessage(const ZQString& text);
    // Does nothing.
    virtual void print() const;

private:
    // Every change is one atomic read-modify-write with the default
    // (sequentially consistent) order, the strength of the Win32 interlocked
    // calls: the final _release must see every write made to the object
    // before the other references were given back.
    std::atomic<int32_t> m_refCount;
};

// Holds one reference on its pointee while the pointee is not null. Only
// named pointer types (derived classes) build one from a raw pointer.
template <class X>
class ZQPtr {
public:
    ZQPtr(const ZQPtr& other) : m_ptr(other.m_ptr) { use(); }

    // The other's pointee is taken before the former one is given back, so
    // assigning from a pointer that the former pointee owns is safe.
    ZQPtr& operator=(const ZQPtr& other)
    {
        if (this != &other) {
            X* former = m_ptr;
            if (other.m_ptr != nullptr)
                other.m_ptr->_use();
            m_ptr = other.m_ptr;
            if (former != nullptr)
                former->_release();
        }
        return *this;
    }

    virtual ~ZQPtr() { release(); }

    // The raw pointee, possibly null; no check.
    X* operator->() const { return m_ptr; }
    X* Ptr() const { return m_ptr; }
    // For tests against null.
    operator void*() const { return m_ptr; }
    // Orders by the pointees' addresses, so pointers can key ordered sets.
    bool operator<(const ZQPtr& other) const
    {
        return reinterpret_cast<uintptr_t>(m_ptr) < reinterpret_cast<uintptr_t>(other.m_ptr);
    }

protected:
    explicit ZQPtr(X* ptr = nullptr) : m_ptr(ptr) { use(); }

    void use()
    {
        if (m_ptr != nullptr)
            m_ptr->_use();
    }
    void release()
    {
        if (m_ptr != nullptr)
            m_ptr->_release();
    }
    // Takes the other's pointee with its reference, the count untouched,
    // and gives the former pointee back; the other is left empty. The move
    // operations of named pointers use it.
    void takeFrom(ZQPtr& other) noexcept
    {
        if (this == &other)
            return;
        X* former = m_ptr;
        m_ptr = other.m_ptr;
        other.m_ptr = nullptr;
        if (former != nullptr)
            former->_release();
    }

    X* m_ptr;
};

// The named pointer over ZQObject itself.
class ZQObjectPtr : public ZQPtr<ZQObject> {
public:
    ZQObjectPtr(ZQObject* ptr = nullptr) : ZQPtr<ZQObject>(ptr) {}
    ZQObjectPtr(const ZQObjectPtr& other) = default;
    ZQObjectPtr& operator=(const ZQObjectPtr& other) = default;
    ~ZQObjectPtr() override = default;
};

#endif
