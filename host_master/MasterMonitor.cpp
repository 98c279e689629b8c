// The master's supervision of the gateway process.
#include "host_master/MasterMonitor.h"

#include <cstdarg>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQProcess.h"
#include "PLQMGUtils/ZQSleep.h"
#include "host_master/KVRMasterService.h"
#include "platform/zqClock.h"
#include "platform/zqPthread.h"

namespace {

const int kFacility = 258;
const int kMessageId = 0x40000495;
const short kTraceLevel = DiagnosticMessage::INFORMATION;

const unsigned kShutdown = 100;
const unsigned kKeepAliveRequest = 101;
const unsigned kKeepAliveAnswer = 102;
const unsigned kRestart = 103;

const long kStepMs = 1000;
const unsigned kMaxRestarts = 5;
const uint32_t kMinMeanFailureMs = 120000;
const uint32_t kAverageIntervals = 6;

// timeGetTime: milliseconds that wrap at 32 bits.
uint32_t timeGetTime()
{
    return static_cast<uint32_t>(zqClockMonotonicMillis());
}

ZQString defaultChildPath()
{
    try {
        return plq::util::ZQFileUtil::getCurDir() + u"KVRMain";
    } catch (const ZQException&) {
        return ZQString(u"KVRMain");
    }
}

} // namespace

FailureHistory::FailureHistory(uint32_t start)
{
    m_times.push_back(start);
}

void FailureHistory::add(uint32_t t)
{
    ZQMutexLock guard(m_lock);
    m_times.push_back(t);
    if (m_times.size() > 100) {
        while (m_times.size() > 50)
            m_times.pop_front();
    }
}

uint32_t FailureHistory::average(uint32_t n)
{
    ZQMutexLock guard(m_lock);
    if (m_times.size() < 2)
        return 0xFFFFFFFFu;
    const uint32_t k = m_times.size() > n ? n : static_cast<uint32_t>(m_times.size() - 1);
    const uint32_t newest = m_times.back();
    const uint32_t before = m_times[m_times.size() - 1 - k];
    return (newest - before) / k;
}

size_t FailureHistory::size()
{
    ZQMutexLock guard(m_lock);
    return m_times.size();
}

IPCQueue::IPCQueue(MasterMonitor* monitor)
    : ZQIpcQueue(ZQString(u"__KVR__"), 20000, 100, 1, ZQString(u"KVRMaster"), 50000, nullptr, 0, 0),
      m_monitor(monitor)
{
}

void IPCQueue::onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                            unsigned length)
{
    m_monitor->onIpcMessage(senderPid, type, subType, data, length);
}

IPCQueue::~IPCQueue()
{
    // The receiver must be gone before this object's part is.
    stop();
}

MasterMonitor::MasterMonitor()
    : m_childPath(defaultChildPath()),
      m_stopping(false),
      m_stopWait(15000),
      m_killWait(2000),
      m_queueName(u"KVRMaster"),
      m_restartCount(0),
      m_restartRequested(false),
      m_queue(nullptr),
      m_childPid(0),
      m_failures(new FailureHistory(timeGetTime())),
      m_ownPid(zqPlatformProcessId())
{
    try {
        m_queue = new IPCQueue(this);
    } catch (...) {
        delete m_failures;
        throw;
    }
    if (!m_queue->start()) {
        // Without its receiver the master would never hear the gateway: the
        // service does not start.
        trace(u"The master's queue receiver could not be started");
        delete m_queue;
        m_queue = nullptr;
        delete m_failures;
        throw ZQException(ZQString(u"the master's queue receiver could not be started"));
    }
}

MasterMonitor::~MasterMonitor()
{
    if (m_queue != nullptr) {
        m_queue->reapProcess(m_ownPid);
        m_queue->stop();
        delete m_queue;
    }
    delete m_failures;
}

void MasterMonitor::trace(const char16_t* format, ...)
{
    ZQString text;
    va_list args;
    va_start(args, format);
    text.formatV(format, args);
    va_end(args);
    DiagnosticLogger::Instance()->trace(InformationMessage(kFacility, kMessageId, text), kTraceLevel);
}

int MasterMonitor::getChildPid()
{
    ZQMutexLock guard(m_lock);
    return m_childPid;
}

unsigned MasterMonitor::getRestartCount()
{
    ZQMutexLock guard(m_lock);
    return m_restartCount;
}

void MasterMonitor::run()
{
    launchMain();
    monitorLoop();
}

int MasterMonitor::startChild(bool first)
{
    ZQString commandLine(first ? u"KVRMGMain " : u"KVRMain ");
    commandLine += u"-KVRMaster ";
    commandLine += ZQString::toString(m_ownPid);
    return zqCreateProcess(m_childPath.c_str(), commandLine.c_str(), false);
}

bool MasterMonitor::launchMain()
{
    ZQMutexLock guard(m_lock);
    m_childPid = startChild(true);
    return true;
}

void MasterMonitor::reapChild(int pid)
{
    m_queue->reapProcess(pid);
    zqCleanupProcessFiles(pid, false);
}

void MasterMonitor::monitorLoop()
{
    trace(u"Starting KVRMaster Loop");
    {
        ZQMutexLock guard(m_lock);
        m_restartCount = 0;
    }
    for (;;) {
        plq::util::msleep(kStepMs);
        bool goOn;
        {
            ZQMutexLock guard(m_lock);
            if (zqIsProcessAlive(m_childPid, nullptr))
                continue;
            // Only a death counts as a failure: a child that the master
            // stopped itself (for a restart the gateway asked for, or for
            // the service's stop) did not fail.
            if (!m_stopping) {
                ++m_restartCount;
                m_failures->add(timeGetTime());
                const uint32_t average = m_failures->average(kAverageIntervals);
                trace(u"m_restartCount %u avgTimeToFailure: %u ms", m_restartCount, average);
                if (m_restartCount > kMaxRestarts && average < kMinMeanFailureMs) {
                    trace(u"Fatal Error: Too many failures!! Will not restart process KVRMain");
                    m_stopping = true;
                }
            }
            goOn = relaunchMain();
        }
        if (!goOn) {
            StopService(KVR_SERVICE_CONTROL_STOP);
            return;
        }
    }
}

bool MasterMonitor::relaunchMain()
{
    if (!m_stopping) {
        trace(u"Error: KVRMain failure detected, trying to relaunch");
        if (m_childPid != 0)
            reapChild(m_childPid);
        m_childPid = startChild(false);
        if (m_childPid == 0) {
            trace(u"Error: Could not start process KVRMGMain");
            return false;
        }
        return true;
    }
    trace(u"KVRMain has exited");
    if (!m_restartRequested)
        return false;
    m_stopping = false;
    m_restartRequested = false;
    m_childPid = startChild(true);
    if (m_childPid == 0) {
        trace(u"Error: Could not start process KVRMGMain");
        return false;
    }
    return true;
}

bool MasterMonitor::stopMain()
{
    ZQMutexLock stopGuard(m_stopLock);
    int pid;
    {
        ZQMutexLock guard(m_lock);
        // A stop that ended while this one waited for its turn has done
        // the work (or the master gave up and the child is gone).
        if (m_stopping)
            return true;
        // Set also without a child, so the watch loop does not start one
        // behind the stop.
        m_stopping = true;
        pid = m_childPid;
        if (pid == 0)
            return true;
        m_queue->post(pid, kShutdown, 0);
    }
    waitForMainExit(pid);
    return true;
}

void MasterMonitor::waitForMainExit(int pid)
{
    trace(u"Waiting for KVRMain.exe to shutdown");
    long waited = 0;
    for (;;) {
        {
            ZQMutexLock guard(m_waitMutex);
            m_waitCondition.waitForCondition(m_waitMutex, kStepMs);
        }
        waited += kStepMs;
        const bool timeUp = m_stopWait != -1 && waited > m_stopWait;
        if (timeUp)
            break;
        if (!zqIsProcessAlive(pid, nullptr)) {
            trace(u"KVR has shutdown");
            zqCleanupProcessFiles(pid, false);
            return;
        }
    }
    trace(u"KVRMain.exe has failed to shutdown, terminating KVRMain.exe");
    trace(u"Terminating process %d", pid);
    zqKillProcess(pid);
    // The kill wait ends early once the process is gone, as a wait on the
    // process would.
    const long step = 100;
    for (long killWaited = 0; killWaited < m_killWait && zqIsProcessAlive(pid, nullptr); killWaited += step) {
        ZQMutexLock guard(m_waitMutex);
        m_waitCondition.waitForCondition(m_waitMutex, step);
    }
    // Its queue record is reaped only once it is gone: until then it may
    // still be using its message list.
    if (zqIsProcessAlive(pid, nullptr)) {
        trace(u"Could not terminate process %d", pid);
        zqCleanupProcessFiles(pid, false);
    } else {
        reapChild(pid);
    }
}

void MasterMonitor::requestMainShutdown(bool postOnly)
{
    bool underWay;
    {
        ZQMutexLock guard(m_lock);
        // The service stops: a restart the gateway asked for must not start
        // a new gateway behind the stop.
        m_restartRequested = false;
        underWay = m_stopping;
        if (!underWay && postOnly) {
            m_stopping = true;
            if (m_childPid != 0)
                m_queue->post(m_childPid, kShutdown, 0);
            return;
        }
    }
    if (underWay) {
        // A stop under way on another thread (a restart the gateway asked
        // for) ends first, so the service does not report itself stopped
        // while the gateway still runs.
        if (!postOnly) {
            ZQMutexLock waitForIt(m_stopLock);
        }
        return;
    }
    stopMain();
}

void MasterMonitor::onIpcMessage(int, unsigned type, unsigned, const unsigned char*, unsigned)
{
    bool stopService = false;
    bool restart = false;
    {
        ZQMutexLock guard(m_lock);
        if (m_stopping)
            return;
        switch (type) {
        case kShutdown:
            stopService = true;
            break;
        case kKeepAliveRequest:
            m_queue->post(m_childPid, kKeepAliveAnswer, 0);
            break;
        case kKeepAliveAnswer:
            trace(u"got keepalive request");
            break;
        case kRestart:
            m_restartRequested = true;
            restart = true;
            break;
        default:
            break;
        }
    }
    // Without m_lock: the stop takes the locks itself and waits.
    if (stopService)
        StopService(KVR_SERVICE_CONTROL_STOP);
    else if (restart)
        stopMain();
}
