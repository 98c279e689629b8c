// Process mutexes over the named kernel mutex of the Linux layer.
#include "PLQMGUtils/ZQProcessMutex.h"

#include <cstdlib>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQMBString.h"
#include "platform/zqNamedMutex.h"

namespace {

const int kFacility = 258;
const int kMutexCreateFailed = static_cast<int>(0xC00004CCu);
const char kSource[] = "PLQMGUtils/ZQProcess";

zqNamedMutex* handleOf(void* handle) { return static_cast<zqNamedMutex*>(handle); }

} // namespace

ZQProcessMutex::ZQProcessMutex(const ZQString& name, int)
    : m_handle(nullptr), m_threadMutex(false), m_abandoned(false)
{
    m_handle = zqOpenNamedMutex(name.toMultiByte().c_str());
    if (m_handle == nullptr) {
        DumpAssertMessage(kSource, 160);
        ErrorMessage message(kFacility, kMutexCreateFailed);
        DiagnosticLogger::Instance()->log(message);
        // There is no way to go on without the lock.
        std::exit(100);
    }
}

ZQProcessMutex::~ZQProcessMutex()
{
    if (m_handle != nullptr)
        zqCloseNamedMutex(handleOf(m_handle));
}

// The thread level is held for as long as the process lock, across calls,
// which the lock analysis cannot follow.
bool ZQProcessMutex::lockMutex() NO_THREAD_SAFETY_ANALYSIS
{
    m_threadMutex.lockMutex();
    uint32_t rc = zqLockNamedMutex(handleOf(m_handle));
    if (rc == ZQ_NAMED_WAIT_FAILED) {
        DumpAssertMessage(kSource, 292);
        return false;
    }
    // Only the first level of a re-entrant hold decides: an inner
    // acquisition cannot take over anything.
    if (zqCsDepth(static_cast<CRITICAL_SECTION*>(m_threadMutex)) == 1)
        m_abandoned = rc == ZQ_NAMED_WAIT_ABANDONED;
    if (rc == ZQ_NAMED_WAIT_ABANDONED)
        DumpAssertMessage(kSource, 293);
    return true;
}

bool ZQProcessMutex::unlockMutex() NO_THREAD_SAFETY_ANALYSIS
{
    bool released = zqUnlockNamedMutex(handleOf(m_handle));
    if (!released)
        DumpAssertMessage(kSource, 304);
    m_threadMutex.unlockMutex();
    return released;
}

bool ZQProcessMutex::isLinked() const
{
    return m_handle != nullptr && zqNamedMutexIsLinked(handleOf(m_handle));
}

ZQProcessMutex::operator void**()
{
    return &m_handle;
}
