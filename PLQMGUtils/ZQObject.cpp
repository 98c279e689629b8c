#include "PLQMGUtils/ZQObject.h"

#include <cstdint>

long ZQObject::_get()
{
    return m_refCount.fetch_add(0);
}

long ZQObject::_use()
{
    return m_refCount.fetch_add(1) + 1;
}

long ZQObject::_release()
{
    int32_t count = m_refCount.fetch_sub(1) - 1;
    if (count > 0)
        return count;
    // Only the one release that saw the count reach 0 (or an uncounted
    // object wrongly released) gets here.
    delete this;
    return 0;
}

int ZQObject::hashCode() const
{
    return static_cast<int>(reinterpret_cast<intptr_t>(this));
}

ZQObject::~ZQObject() = default;

bool ZQObject::logMessage(const ZQString&)
{
    return true;
}

void ZQObject::print() const
{
}
