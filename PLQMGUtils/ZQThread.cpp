#include "PLQMGUtils/ZQThread.h"

#include <atomic>
#include <cstdint>
#include <map>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQCrashDump.h"
#include "PLQMGUtils/ZQException.h"
#include "platform/zqPthread.h"

namespace {

// Slots with a meaning of their own to the thread entry.
constexpr TLSID_t kSlotRunningFiber = 5;
constexpr TLSID_t kSlotOwnFiber = 6;
constexpr TLSID_t kSlotWorker = 7;

// The registry. Group keys are start arguments, compared as addresses.
struct ThreadRegistry {
    ZQThreadOnlyMutex mutex;
    std::map<ZQThreadPtr, void*> threads GUARDED_BY(mutex);
    std::map<uintptr_t, std::map<unsigned long, ZQThreadPtr>> groups GUARDED_BY(mutex);
};

// Process-wide and never destroyed: detached threads may still unregister
// while the process exits.
ThreadRegistry& registry()
{
    static ThreadRegistry* instance = new ThreadRegistry;
    return *instance;
}

// Sequentially consistent, as the interlocked calls it stands for.
std::atomic<long> g_runningThreads{0};

std::atomic<ZQFiberToThreadFn> g_fiberToThread{nullptr};

// One per created thread; the new thread frees it.
struct StartRecord {
    int (*function)(void*);
    void* argument;
    unsigned long reservedWord; // kept, never read
    int result;
    ZQThreadPtr thread;
};

void termSlotTable(ZQThreadSlotTable* table);

// Threads that end without the wrapper (not started by zqCreateThread) get
// their slots cleaned up when they exit.
void cleanupAtThreadExit(void* value);

struct TlsIndex {
    bool valid = false;
    zqPlatformTlsIndex index = 0;
};

// Allocated on first need, once for the process, never freed.
const TlsIndex& tlsIndex()
{
    static const TlsIndex index = [] {
        TlsIndex result;
        result.valid = zqPlatformTlsAlloc(&result.index, cleanupAtThreadExit);
        return result;
    }();
    return index;
}

ZQThreadSlotTable* currentTable()
{
    const TlsIndex& index = tlsIndex();
    if (!index.valid)
        return nullptr;
    return static_cast<ZQThreadSlotTable*>(zqPlatformTlsGet(index.index));
}

void termSlotTable(ZQThreadSlotTable* table)
{
    // A destructor may fill a slot again; a few more passes catch that.
    for (int pass = 0; pass < 4; ++pass) {
        bool ranAny = false;
        for (int slot = 0; slot < ZQ_THREAD_SLOTS; ++slot) {
            ZQThreadSlotEntry* entry = table->slots[slot];
            if (entry == nullptr)
                continue;
            table->slots[slot] = nullptr;
            if (entry->destructor != nullptr)
                entry->destructor(entry->value);
            delete entry;
            ranAny = true;
        }
        if (!ranAny)
            break;
    }
}

void cleanupAtThreadExit(void* value)
{
    // The platform has already cleared the thread's value; put it back so
    // that destructors that read slots see the table, then clean up.
    if (zqPlatformTlsSet(tlsIndex().index, value))
        zqTermThreadSpecific();
}

void giveUpOwnFiber()
{
    void* ownFiber = zqGetThreadSpecific(kSlotOwnFiber);
    if (ownFiber == nullptr)
        return;
    const ZQFiberToThreadFn handler = g_fiberToThread.load();
    if (handler != nullptr)
        handler(ownFiber);
    zqSetThreadSpecific(kSlotOwnFiber, nullptr, nullptr);
}

ZQThreadOnlyMutex& initThreadMutex()
{
    // Built once even when new threads arrive together; never destroyed,
    // since detached threads may run past the process's static destructors.
    static ZQThreadOnlyMutex* mutex = new ZQThreadOnlyMutex;
    return *mutex;
}

// Runs on the new thread before its creator goes on: the record, slot 7,
// registration and the count, so the id zqCreateThread returns names a
// registered thread.
void threadStart(void* param)
{
    auto* start = static_cast<StartRecord*>(param);
    start->thread = ZQThreadPtr(new ZQThread);
    zqInitThread(start->thread);
    zqRegisterThread(start->thread, start->argument);
    g_runningThreads.fetch_add(1);
}

void runBody(StartRecord* start)
{
    ZQCrashGuard guard;
    start->result = 0;
    const int value = start->function(start->argument);
    // A body that leaves while a fiber still runs on this thread leaves no
    // result of its own.
    if (zqGetThreadSpecific(kSlotRunningFiber) == nullptr)
        start->result = value;
}

void threadRun(void* param)
{
    auto* start = static_cast<StartRecord*>(param);
    try {
        runBody(start);
    } catch (const ZQThrowable&) {
        DiagnosticLogger::Instance()->log(ErrorMessage(258, static_cast<int>(0xC0000455), ZQString("__ZQThreadEntry")),
                                          nullptr);
    }
    g_runningThreads.fetch_sub(1);
    zqUnregisterThread(start->thread);
    giveUpOwnFiber();
    zqTermThreadSpecific();
    // Detached threads have no exit code anyone could read; the result is
    // kept in the record only.
    ZQThreadPtr thread = start->thread;
    delete start;
    thread->releaseGuard();
}

} // namespace

// ---- PLQThreadMutexDelegate ----

PLQThreadMutexDelegate::PLQThreadMutexDelegate()
    : m_guardOwner(zqPlatformThreadId()), m_waitObject(nullptr), m_resumed(false)
{
    m_guard.lockMutex();
}

PLQThreadMutexDelegate::PLQThreadMutexDelegate(const PLQThreadMutexDelegate& other)
    : IWorker(other), m_guardOwner(zqPlatformThreadId()), m_waitObject(nullptr), m_resumed(false)
{
    m_guard.lockMutex();
}

PLQThreadMutexDelegate& PLQThreadMutexDelegate::operator=(const PLQThreadMutexDelegate& other)
{
    IWorker::operator=(other);
    return *this;
}

PLQThreadMutexDelegate::~PLQThreadMutexDelegate()
{
    releaseGuard();
}

void PLQThreadMutexDelegate::releaseGuard() NO_THREAD_SAFETY_ANALYSIS
{
    if (m_guardOwner != 0 && m_guardOwner == zqPlatformThreadId()) {
        m_guardOwner = 0;
        m_guard.unlockMutex();
    }
}

bool PLQThreadMutexDelegate::suspend() NO_THREAD_SAFETY_ANALYSIS
{
    // The owner already holds the guard.
    while (!m_resumed)
        m_wake.waitForCondition(m_guard);
    m_resumed = false;
    return true;
}

bool PLQThreadMutexDelegate::restore()
{
    ZQMutexLock lock(m_guard);
    m_resumed = true;
    m_wake.signalCondition();
    return true;
}

void PLQThreadMutexDelegate::resume()
{
    restore();
}

void PLQThreadMutexDelegate::setState(eRunState) {}

void PLQThreadMutexDelegate::setWaitObject(IMutex* mutex)
{
    m_waitObject = mutex;
}

void PLQThreadMutexDelegate::__destroyContext(void* value)
{
    if (value != nullptr)
        static_cast<PLQThreadMutexDelegate*>(value)->_release();
}

// ---- ZQThread ----

ZQThread::ZQThread()
    : m_threadId(static_cast<uint32_t>(zqPlatformThreadId())), m_processId(zqPlatformProcessId()), m_lastCPU(0)
{
}

ZQThread::ZQThread(const ZQThread& other)
    : PLQThreadMutexDelegate(other), m_threadId(other.m_threadId), m_processId(other.m_processId),
      m_lastCPU(other.m_lastCPU)
{
}

ZQThread& ZQThread::operator=(const ZQThread& other)
{
    m_threadId = other.m_threadId;
    m_processId = other.m_processId;
    m_lastCPU = other.m_lastCPU;
    return *this;
}

ZQThread::~ZQThread() = default;

// ---- thread functions ----

unsigned long zqCreateThread(long, int (*function)(void*), void* argument, unsigned long reservedWord)
{
    auto* start = new StartRecord{function, argument, reservedWord, 0, ZQThreadPtr()};
    const unsigned long id = zqPlatformStartThread(threadStart, threadRun, start);
    if (id == 0)
        delete start;
    return id;
}

unsigned long zqGetThreadID()
{
    return zqPlatformThreadId();
}

int zqGetPID()
{
    return zqPlatformProcessId();
}

long zqGetThreadCount()
{
    return g_runningThreads.load();
}

bool zqInitThread(const ZQThreadPtr& thread)
{
    ZQMutexLock lock(initThreadMutex());
    zqInitThreadSpecific();
    zqSetThreadSpecific(kSlotWorker, thread.Ptr(), nullptr);
    return true;
}

void zqRegisterThread(const ZQThreadPtr& thread, void* group)
{
    ThreadRegistry& reg = registry();
    ZQMutexLock lock(reg.mutex);
    reg.threads[thread] = group;
    reg.groups[reinterpret_cast<uintptr_t>(group)][thread->getThreadID()] = thread;
}

void zqUnregisterThread(const ZQThreadPtr& thread)
{
    ThreadRegistry& reg = registry();
    ZQMutexLock lock(reg.mutex);
    auto found = reg.threads.find(thread);
    if (found == reg.threads.end())
        return;
    auto group = reg.groups.find(reinterpret_cast<uintptr_t>(found->second));
    if (group != reg.groups.end()) {
        group->second.erase(thread->getThreadID());
        if (group->second.empty())
            reg.groups.erase(group);
    }
    reg.threads.erase(found);
}

void zqGetAllThreads(std::set<ZQThreadPtr>& threads, void* group)
{
    ThreadRegistry& reg = registry();
    ZQMutexLock lock(reg.mutex);
    if (group == nullptr) {
        for (const auto& [key, members] : reg.groups)
            for (const auto& [id, record] : members)
                threads.insert(record);
        return;
    }
    auto found = reg.groups.find(reinterpret_cast<uintptr_t>(group));
    if (found == reg.groups.end())
        return;
    for (const auto& [id, record] : found->second)
        threads.insert(record);
}

void zqUpdateThreadCPU(unsigned long threadId, int64_t cpu)
{
    ThreadRegistry& reg = registry();
    ZQMutexLock lock(reg.mutex);
    for (auto& [key, members] : reg.groups) {
        auto found = members.find(threadId);
        if (found != members.end()) {
            found->second->setLastCPU(cpu);
            return;
        }
    }
}

void zqTermThread()
{
    giveUpOwnFiber();
    zqTermThreadSpecific();
}

void zqSetFiberToThreadHandler(ZQFiberToThreadFn handler)
{
    g_fiberToThread.store(handler);
}

// ---- slots ----

ZQThreadSlotTable* zqInitThreadSpecific()
{
    const TlsIndex& index = tlsIndex();
    if (!index.valid)
        return nullptr;
    auto* table = static_cast<ZQThreadSlotTable*>(zqPlatformTlsGet(index.index));
    if (table != nullptr)
        return table;
    table = new ZQThreadSlotTable{};
    if (!zqPlatformTlsSet(index.index, table)) {
        delete table;
        return nullptr;
    }
    return table;
}

void* zqGetThreadSpecific(TLSID_t slot)
{
    if (slot < 0 || slot >= ZQ_THREAD_SLOTS)
        return nullptr;
    ZQThreadSlotTable* table = currentTable();
    if (table == nullptr || table->slots[slot] == nullptr)
        return nullptr;
    return table->slots[slot]->value;
}

bool zqSetThreadSpecific(TLSID_t slot, void* value, ZQSlotDestructor destructor)
{
    if (slot < 0 || slot >= ZQ_THREAD_SLOTS)
        return false;
    ZQThreadSlotTable* table = zqInitThreadSpecific();
    if (table == nullptr)
        return false;
    if (ZQThreadSlotEntry* old = table->slots[slot]) {
        // Cleared first: a destructor that reads its own slot sees it empty.
        table->slots[slot] = nullptr;
        if (old->destructor != nullptr)
            old->destructor(old->value);
        delete old;
    }
    table->slots[slot] = new ZQThreadSlotEntry{destructor, value};
    return true;
}

void zqTermThreadSpecific()
{
    ZQThreadSlotTable* table = currentTable();
    if (table == nullptr)
        return;
    termSlotTable(table);
    delete table;
    (void)zqPlatformTlsSet(tlsIndex().index, nullptr);
}
