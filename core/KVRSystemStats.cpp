#include "core/KVRSystemStats.h"

#include "PLQMGUtils/ZQSysInfo.h"
#include "core/KVRLogger.h"
#include "core/KVRMainLoop.h"
#include "platform/zqClock.h"
#include "platform/zqProcFs.h"
#include "platform/zqProcStat.h"

namespace {

// Beyond these the gateway counts as overloaded whatever the cut-offs say.
const int kLimitProcessCpu = 90;
const int kLimitTotalCpu = 95;
const int kLimitThreads = 1600;
// Closer readings of the machine's times say too little.
const int64_t kTotalCpuMinIntervalMs = 251;

} // namespace

KVRSystemStats* pSystemManager = new KVRSystemStats();

KVRSysState KVRGetState()
{
    return pSystemManager->getState();
}

KVRSystemStats::KVRSystemStats()
    : m_processorCount(static_cast<int>(zqGetProcessorCount())),
      m_processCpu(0),
      m_totalCpu(0),
      m_memLoad(0),
      m_workingSet(0),
      m_lock(false),
      m_maxCutoffCpu(70),
      m_minCutoffCpu(50),
      m_maxMemThreshold(90),
      m_minMemThreshold(70),
      m_handleCount(0),
      m_threadCount(0),
      m_sampler{0, 0, 0, -1, 0},
      m_state(KVR_SYS_NORMAL)
{
    if (m_processorCount < 1)
        m_processorCount = 1;
}

KVRSystemStats::~KVRSystemStats() = default;

void KVRSystemStats::collectStats()
{
    KVRStatsSample sample;
    sample.processCpu = zqGetProcessCpuUsage() / m_processorCount;
    sample.memLoad = zqGetProcessMemoryPercent();
    ZQProcessMemory memory;
    sample.workingSet = zqReadProcessMemory(&memory) ? memory.workingSet : 0;
    sample.handles = zqProcessHandleCount();
    sample.threads = getNumThreads();
    ZQMutexLock lock(m_lock);
    sample.totalCpu = sampleTotalCpu();
    collectStats(sample);
}

void KVRSystemStats::collectStats(const KVRStatsSample& sample)
{
    ZQMutexLock lock(m_lock);
    m_processCpu = sample.processCpu;
    m_memLoad = sample.memLoad;
    m_workingSet = sample.workingSet;
    m_totalCpu = static_cast<int16_t>(sample.totalCpu);
    m_handleCount = sample.handles;
    m_threadCount = sample.threads;
    m_sampled.store(true, std::memory_order_relaxed);

    KVRSysState state = m_state.load(std::memory_order_relaxed);
    if (state == KVR_SYS_DEACTIVATED)
        return;
    if (m_processCpu < m_minCutoffCpu && m_memLoad < m_minMemThreshold)
        state = KVR_SYS_NORMAL;
    else if (m_processCpu > m_maxCutoffCpu)
        state = m_memLoad > m_maxMemThreshold ? KVR_SYS_BLOCKED : KVR_SYS_BUSY_CPU;
    else if (m_memLoad > m_maxMemThreshold)
        state = KVR_SYS_BUSY_MEMORY;
    // Between the cut-offs the previous state holds.

    if (m_processCpu > kLimitProcessCpu || m_totalCpu >= kLimitTotalCpu || m_threadCount > kLimitThreads) {
        state = KVR_SYS_BLOCKED;
        KVRLogger::getInstance()->log(CORE, ERROR,
                                      "Resource Limit Reached - \nCPU Usage       ==> %d%%\nTotal CPU Usage ==> "
                                      "%d%%\nNum Threads     ==> %d\nMemory Usage    ==> %d%%\n",
                                      m_processCpu, m_totalCpu, m_threadCount, m_memLoad);
    }
    m_state.store(state, std::memory_order_relaxed);
}

void KVRSystemStats::ensureSampled()
{
    if (!m_sampled.load(std::memory_order_relaxed))
        collectStats();
}

int KVRSystemStats::sampleTotalCpu()
{
    int64_t now = zqClockMonotonicMillis();
    if (m_sampler.tick != 0 && now - m_sampler.tick < kTotalCpuMinIntervalMs)
        return m_sampler.last;
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
    if (!zqReadSystemTimes(&idle, &kernel, &user))
        return m_sampler.last;
    if (m_sampler.tick != 0) {
        // The kernel time includes the idle time.
        uint64_t total = (kernel - m_sampler.kernel) + (user - m_sampler.user);
        uint64_t idleDelta = idle - m_sampler.idle;
        if (total != 0 && idleDelta <= total)
            m_sampler.last = static_cast<int16_t>((total - idleDelta) * 100 / total);
    }
    m_sampler.idle = idle;
    m_sampler.kernel = kernel;
    m_sampler.user = user;
    // A clock that reads 0 would look like "no previous reading".
    m_sampler.tick = now != 0 ? now : 1;
    return m_sampler.last;
}

int KVRSystemStats::getCPUUsage()
{
    ZQMutexLock lock(m_lock);
    return m_processCpu;
}

int KVRSystemStats::getTotalCPUUsage()
{
    ZQMutexLock lock(m_lock);
    return m_totalCpu;
}

int KVRSystemStats::getMemLoad()
{
    ZQMutexLock lock(m_lock);
    return m_memLoad;
}

int KVRSystemStats::getPhyMem()
{
    ZQMutexLock lock(m_lock);
    return static_cast<int>(m_workingSet / 1048576);
}

uint64_t KVRSystemStats::getPhyMemBytes()
{
    ZQMutexLock lock(m_lock);
    return m_workingSet;
}

int KVRSystemStats::getHandleCount()
{
    ZQMutexLock lock(m_lock);
    return m_handleCount;
}

int KVRSystemStats::getThreadCount()
{
    ZQMutexLock lock(m_lock);
    return m_threadCount;
}

KVRSysState KVRSystemStats::getState()
{
    ZQMutexLock lock(m_lock);
    return m_state.load(std::memory_order_relaxed);
}

void KVRSystemStats::setState(KVRSysState state)
{
    ZQMutexLock lock(m_lock);
    m_state.store(state, std::memory_order_relaxed);
}

void KVRSystemStats::setMaxCutoffCPUUsage(int percent)
{
    ZQMutexLock lock(m_lock);
    m_maxCutoffCpu = percent;
}

void KVRSystemStats::setMinCutoffCPUUsage(int percent)
{
    ZQMutexLock lock(m_lock);
    m_minCutoffCpu = percent;
}

int KVRSystemStats::getNumThreads()
{
    return zqProcessThreadCount();
}

bool KVRSystemStats::isBlocked()
{
    if (m_state.load(std::memory_order_relaxed) == KVR_SYS_BLOCKED)
        return true;
    return KVRShutdownControl::getInstance(0)->isShutdown();
}
