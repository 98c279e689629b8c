#include "PLQMGUtils/ZQActiveObject.h"

#include "PLQMGUtils/ZQAssert.h"

ActiveObject::ActiveObject(IMutex* mutex) : m_activations(0), m_mutex(mutex)
{
    if (mutex == nullptr)
        DumpAssertMessage("PLQMGUtils/ZQObject", 69);
}

namespace {

// Holds the object's mutex for a scope; without one (already reported at
// construction) the count is kept unguarded rather than crash.
class OptionalLock {
public:
    explicit OptionalLock(IMutex* mutex) : m_mutex(mutex)
    {
        if (m_mutex != nullptr)
            m_mutex->lockMutex();
    }
    ~OptionalLock()
    {
        if (m_mutex != nullptr)
            m_mutex->unlockMutex();
    }
    OptionalLock(const OptionalLock&) = delete;
    OptionalLock& operator=(const OptionalLock&) = delete;

private:
    IMutex* m_mutex;
};

} // namespace

void ActiveObject::activate()
{
    OptionalLock lock(m_mutex);
    if (++m_activations == 1)
        onActivate();
}

void ActiveObject::deactivate()
{
    OptionalLock lock(m_mutex);
    if (--m_activations == 0)
        onDeactivate();
}

bool ActiveObject::isActive()
{
    OptionalLock lock(m_mutex);
    return m_activations > 0;
}
