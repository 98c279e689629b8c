/*
 * Builds the re-entrant mutex, its scope guards and the raw section helpers on the platform
 * critical section. Every unlock path ends in leaveChecked, which reports a section the caller
 * does not hold instead of leaving it. Optional lock counting runs beside this in a thread-local
 * counter, and needs both the process-wide switch and the mutex's own flag.
 */
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

#include <cstdio>

namespace {

// Source name and lines under which the lock checks report.
constexpr const char* kReportSource = "PLQMGUtils/PLQThreadUtils";
// Fixed identifiers passed to the hook, not positions in this source, so edits here leave the
// reports unchanged.
constexpr int kForeignUnlockLine = 84;
constexpr int kCountLeftAtExitLine = 274;
constexpr int kCountUnderflowLine = 325;

void reportToStderr(const char* file, int line)
{
    std::fprintf(stderr, "assertion failed: %s(%d)\n", file, line);
}

// The calling thread's lock count, made on its first counted lock; the
// holder's destructor hands it to __destroyContext when the thread ends.
struct LockCountSlot {
    int* count = nullptr;
    ~LockCountSlot()
    {
        if (count != nullptr)
            ZQThreadOnlyMutex::__destroyContext(count);
    }
};
thread_local LockCountSlot t_lockCount;

void report(int line)
{
    // Copied once so that the null test and the call use the same value; a null hook silences
    // reports.
    ZQLockReportFn hook = zqLockReportHook;
    if (hook != nullptr)
        hook(kReportSource, line);
}

// The owner check shared by every unlock path: a foreign or null section is
// reported and not left, since the underlying mutex cannot be released by a
// thread that does not hold it.
void leaveChecked(CRITICAL_SECTION* cs)
{
    if (cs == nullptr || !zqCsOwnedByCaller(cs)) {
        report(kForeignUnlockLine);
        return;
    }
    zqCsLeave(cs);
}

} // namespace

// Constant-initialised, so a mutex used during another unit's static construction already finds
// the hook set.
ZQLockReportFn zqLockReportHook = &reportToStderr;

// Changing this while counted locks are held unbalances the counts: a lock taken with it off and
// released with it on can be reported as an underflow.
bool ZQThreadOnlyMutex::s_enableLockCount = false;

ZQThreadOnlyMutex::ZQThreadOnlyMutex(bool countLocks) : m_countLocks(countLocks)
{
    zqCsInit(&m_criticalSection);
}

ZQThreadOnlyMutex::ZQThreadOnlyMutex(const ZQThreadOnlyMutex& other) : IMutex(), m_countLocks(other.m_countLocks)
{
    zqCsInit(&m_criticalSection);
}

ZQThreadOnlyMutex& ZQThreadOnlyMutex::operator=(const ZQThreadOnlyMutex& other)
{
    // The critical section is not assigned: whoever holds this mutex goes on holding it.
    m_countLocks = other.m_countLocks;
    return *this;
}

ZQThreadOnlyMutex::~ZQThreadOnlyMutex()
{
    zqCsDestroy(&m_criticalSection);
}

bool ZQThreadOnlyMutex::lockMutex()
{
    zqCsEnter(&m_criticalSection);
    // Counted after entry, so a thread still waiting has not counted the lock.
    incLockCount();
    return true;
}

bool ZQThreadOnlyMutex::trylockMutex()
{
    if (!zqCsTryEnter(&m_criticalSection))
        return false;
    incLockCount();
    return true;
}

bool ZQThreadOnlyMutex::unlockMutex()
{
    decLockCount();
    leaveChecked(&m_criticalSection);
    return true;
}

// Levels taken through this pointer with the raw helpers bypass the lock count.
ZQThreadOnlyMutex::operator CRITICAL_SECTION*()
{
    return &m_criticalSection;
}

void ZQThreadOnlyMutex::SetSpinCount(long spinCount)
{
    zqCsSetSpinCount(&m_criticalSection, spinCount);
}

void ZQThreadOnlyMutex::incLockCount()
{
    if (!s_enableLockCount || !m_countLocks)
        return;
    if (t_lockCount.count == nullptr)
        t_lockCount.count = new int(0);
    // One count covers all counted mutexes and levels: locking one twice and another once gives 3.
    ++*t_lockCount.count;
}

void ZQThreadOnlyMutex::decLockCount()
{
    if (!s_enableLockCount || !m_countLocks)
        return;
    int* count = t_lockCount.count;
    // The count stops at 0 instead of going negative; null means this thread has not counted a
    // lock yet.
    if (count == nullptr || *count <= 0) {
        report(kCountUnderflowLine);
        return;
    }
    --*count;
}

void ZQThreadOnlyMutex::__destroyContext(void* count)
{
    int* value = static_cast<int*>(count);
    if (value == nullptr)
        return;
    if (*value != 0)
        report(kCountLeftAtExitLine);
    delete value;
}

int zqGetThreadLockCount()
{
    int* count = t_lockCount.count;
    return count != nullptr ? *count : 0;
}

// Keeps a reference, so the mutex must outlive the guard.
ZQMutexLock::ZQMutexLock(IMutex& mutex) : m_mutex(mutex)
{
    m_mutex.lockMutex();
}

ZQMutexLock::~ZQMutexLock()
{
    m_mutex.unlockMutex();
}

int zqEnterCriticalSection(CRITICAL_SECTION* cs)
{
    zqCsEnter(cs);
    return 0;
}

int zqLeaveCriticalSection(CRITICAL_SECTION* cs)
{
    leaveChecked(cs);
    return 0;
}

ZQCriticalSectionLock::ZQCriticalSectionLock(CRITICAL_SECTION* cs) : m_cs(cs)
{
    // A null section is skipped here, but the destructor still passes it to leaveChecked, which
    // reports it.
    if (m_cs != nullptr)
        zqCsEnter(m_cs);
}

ZQCriticalSectionLock::~ZQCriticalSectionLock()
{
    leaveChecked(m_cs);
}
