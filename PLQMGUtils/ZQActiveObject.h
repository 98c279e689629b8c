// ActiveObject: a counted object with an activation count and two hooks:
// the first activation calls onActivate, the last deactivation calls
// onDeactivate. Offered to plug-ins, which derive from it.
//
// Threads: any thread may activate and deactivate. The count is guarded by
// the mutex given to the constructor (not owned; it must outlive the
// object), and the hooks run with that mutex held, so a hook must not wait
// for another thread that activates the same object.
#ifndef KVR_PLQMGUTILS_ZQACTIVEOBJECT_H
#define KVR_PLQMGUTILS_ZQACTIVEOBJECT_H

#include <cstdint>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

// Virtual operations: those of ZQObject in their order, then onActivate and
// onDeactivate.
class ActiveObject : public ZQObject {
public:
    // A null mutex is reported as an assertion; the object is still built
    // and then keeps its count without a lock.
    explicit ActiveObject(IMutex* mutex);
    ActiveObject(const ActiveObject&) = delete;
    ActiveObject& operator=(const ActiveObject&) = delete;

    virtual void onActivate() = 0;
    virtual void onDeactivate() = 0;

    // The mutex is released also when a hook throws.
    void activate();
    void deactivate();
    bool isActive();

private:
    int32_t m_activations;
    IMutex* m_mutex;
};

#endif
