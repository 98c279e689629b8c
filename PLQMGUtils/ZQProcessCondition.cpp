// Process conditions over the named event of the Linux layer.
#include "PLQMGUtils/ZQProcessCondition.h"

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQProcessMutex.h"
#include "platform/zqNamedMutex.h"

namespace {

const char kSource[] = "PLQMGUtils/ZQProcess";

zqNamedEvent* eventOf(void* event) { return static_cast<zqNamedEvent*>(event); }

} // namespace

ZQProcessCondition::ZQProcessCondition(const ZQString& name, int)
    : m_event(zqOpenNamedEvent(name.toMultiByte().c_str()))
{
    if (m_event == nullptr)
        DumpAssertMessage(kSource, 580);
}

ZQProcessCondition::~ZQProcessCondition()
{
    zqCloseNamedEvent(eventOf(m_event));
}

int ZQProcessCondition::waitForCondition(ZQProcessMutex& mutex)
{
    if (m_event == nullptr)
        return 0;
    mutex.unlockMutex();
    uint32_t rc = zqWaitNamedEvent(eventOf(m_event), ZQ_NAMED_INFINITE);
    mutex.lockMutex();
    if (rc == ZQ_NAMED_WAIT_OBJECT_0)
        return 1;
    return rc == ZQ_NAMED_WAIT_TIMEOUT ? 2 : 0;
}

void ZQProcessCondition::signalCondition()
{
    zqSetNamedEvent(eventOf(m_event));
}

void ZQProcessCondition::cleanup()
{
}

bool ZQProcessCondition::isLinked() const
{
    return m_event != nullptr && zqNamedEventIsLinked(eventOf(m_event));
}
