#include "core/KVRMainLoop.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQProcess.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQTime.h"
#include "core/KVRLogger.h"
#include "core/KVRSystemStats.h"
#include "core/PLQMGPlugins.h"

namespace {

const unsigned int kMsgShutdown = 100;
const unsigned int kMsgRestart = 103;
const long kWatchPeriodMs = 5000;
const int kConsoleWaitMs = 5000;
const unsigned int kLineMax = 1023;

// Written only by the main thread; the watch thread reads it.
std::atomic<bool> g_running(true);

// Lets the main loop wake the watch thread from its 5000 ms pause and wait
// for it to end, so no thread of the loop outlives the runtime's shutdown.
// Never destroyed: a watch thread that misses the deadline may still use it.
struct WatchSync {
    ZQThreadOnlyMutex lock{false};
    ZQConditionSignal wake;
    ZQConditionSignal ended;
    bool stopRequested GUARDED_BY(lock) = false;
    bool done GUARDED_BY(lock) = false;
};
WatchSync* g_watch = new WatchSync();

const long kWatchJoinMs = 10000;

// A test's pause, or null. Stored before the watch thread starts (release)
// and read by it on each pass (acquire).
std::atomic<KVRWatchPause> g_watchPause(nullptr);

int KVRWatchThread(void* argument)
{
    int masterPid = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    KVRShutdownControl* control = KVRShutdownControl::getInstance(masterPid);
    while (g_running.load()) {
        if (control->isShutdown())
            break;
        if (masterPid != 0 && !zqIsProcessAlive(masterPid, nullptr)) {
            KVRLogger::getInstance()->log(CORE, ERROR,
                                          "\nKVRMaster (PID: %d) doesn't exit anymore;\t\t\t\t\t\t\t\t\t\t  "
                                          "triggering shutdown",
                                          masterPid);
            control->setShutdown(true);
            continue;
        }
        // Every pass samples, the first at once: the pause below is the
        // period. (Timing the pause against it would skip the passes whose
        // pause measured exactly the period.)
        pSystemManager->collectStats();
        KVRWatchPause pause = g_watchPause.load(std::memory_order_acquire);
        if (pause != nullptr) {
            pause(kWatchPeriodMs);
            continue;
        }
        ZQMutexLock lock(g_watch->lock);
        if (!g_watch->stopRequested)
            g_watch->wake.waitForCondition(g_watch->lock, kWatchPeriodMs);
    }
    // Final: no leg is admitted any more.
    pSystemManager->setState(KVR_SYS_DEACTIVATED);
    ZQMutexLock lock(g_watch->lock);
    g_watch->done = true;
    g_watch->ended.signalCondition();
    return 0;
}

void stopWatchThread()
{
    ZQMutexLock lock(g_watch->lock);
    g_watch->stopRequested = true;
    g_watch->wake.signalCondition();
    long long deadline = ZQTime::GetTime64() + kWatchJoinMs;
    while (!g_watch->done) {
        long long left = deadline - ZQTime::GetTime64();
        if (left <= 0)
            break;
        g_watch->ended.waitForCondition(g_watch->lock, static_cast<long>(left));
    }
}

// Standard input read as lines without blocking the loop: a wait ends when a
// whole line is there, when the time is up, or at the end of input. Bytes of
// an unfinished line are kept for the next call.
class ConsoleReader {
public:
    enum Result { LINE, NOTHING, END };

    Result next(std::string& line, int timeoutMs)
    {
        long long deadline = ZQTime::GetTime64() + timeoutMs;
        for (;;) {
            if (takeLine(line))
                return LINE;
            if (m_ended) {
                if (m_pending.empty())
                    return END;
                line.swap(m_pending);
                m_pending.clear();
                return LINE;
            }
            long long left = deadline - ZQTime::GetTime64();
            if (left <= 0)
                return NOTHING;
            struct pollfd fd = {STDIN_FILENO, POLLIN, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(left));
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                m_ended = true;
                continue;
            }
            if (ready == 0)
                return NOTHING;
            char buffer[1024];
            ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0)
                m_pending.append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                m_ended = true;
        }
    }

    bool ended() const { return m_ended && m_pending.empty(); }

private:
    bool takeLine(std::string& line)
    {
        size_t end = m_pending.find('\n');
        if (end == std::string::npos) {
            if (m_pending.size() < kLineMax)
                return false;
            line.assign(m_pending, 0, kLineMax);
            m_pending.erase(0, kLineMax);
            return true;
        }
        if (end > kLineMax) {
            line.assign(m_pending, 0, kLineMax);
            m_pending.erase(0, kLineMax);
            return true;
        }
        line.assign(m_pending, 0, end);
        m_pending.erase(0, end + 1);
        return true;
    }

    std::string m_pending;
    bool m_ended = false;
};

} // namespace

void KVRSetWatchPause(KVRWatchPause pause)
{
    g_watchPause.store(pause, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// CoreIPCQueue

CoreIPCQueue::CoreIPCQueue(KVRShutdownControl* owner)
    : ZQIpcQueue(ZQString(u"__KVR__"), 20000, 100, 1, ZQString(u"KVRMain"), 50000, nullptr, 0, 0),
      m_owner(owner)
{
}

CoreIPCQueue::~CoreIPCQueue()
{
    // The receiver must end while this part of the object still exists.
    stop();
}

void CoreIPCQueue::onIpcMessage(int senderPid, unsigned int type, unsigned int, const unsigned char*, unsigned int)
{
    m_owner->onMasterMessage(senderPid, type);
}

// ---------------------------------------------------------------------------
// KVRShutdownControl

namespace {
// Set once, by the first getInstance, after the instance is complete.
std::atomic<KVRShutdownControl*> g_control(nullptr);
} // namespace

KVRShutdownControl* KVRShutdownControl::getInstance(int masterPid)
{
    // Never destroyed: the queue's receiver thread may still run at exit.
    static KVRShutdownControl* instance = new KVRShutdownControl(masterPid);
    g_control.store(instance, std::memory_order_release);
    return instance;
}

void KVRShutdownControl::stopQueueIfMade()
{
    KVRShutdownControl* control = g_control.load(std::memory_order_acquire);
    if (control != nullptr)
        control->stopQueue();
}

KVRShutdownControl::KVRShutdownControl(int masterPid)
    : m_shutdown(false), m_queueName(u"KVRMain"), m_masterPid(masterPid), m_lock(false), m_queue(nullptr)
{
    CoreIPCQueue* queue = nullptr;
    try {
        queue = new CoreIPCQueue(this);
    } catch (const ZQException& e) {
        KVRLogger::getInstance()->log(CORE, ERROR, "Cannot join the queue __KVR__: %s\n",
                                      e.getReason().toMultiByte().c_str());
    } catch (const std::exception& e) {
        KVRLogger::getInstance()->log(CORE, ERROR, "Cannot join the queue __KVR__: %s\n", e.what());
    }
    if (queue != nullptr && !queue->start())
        KVRLogger::getInstance()->log(CORE, ERROR, "Cannot start the receiver of the queue __KVR__\n");
    ZQMutexLock lock(m_lock);
    m_queue = queue;
}

void KVRShutdownControl::setShutdown(bool shutdown)
{
    ZQMutexLock lock(m_lock);
    m_shutdown = shutdown;
}

bool KVRShutdownControl::isShutdown()
{
    ZQMutexLock lock(m_lock);
    return m_shutdown;
}

bool KVRShutdownControl::requestStop(bool restart)
{
    ZQMutexLock lock(m_lock);
    KVRLogger* logger = KVRLogger::getInstance();
    if (m_masterPid != 0) {
        unsigned int type = restart ? kMsgRestart : kMsgShutdown;
        bool posted = m_queue != nullptr && m_queue->post(m_masterPid, type, 0, nullptr, 0);
        if (!posted) {
            logger->log(CORE, ERROR, "Cannot post the %s request to KVR Master (PID: %d)",
                        restart ? "restart" : "stop", m_masterPid);
            return false;
        }
        return true;
    }
    logger->log(CORE, ERROR, "Cannot request stop, KVR Master PID is not present");
    if (restart)
        return false;
    logger->log(CORE, WARNING, "Doing force shutdown\n");
    setShutdown(true);
    return true;
}

void KVRShutdownControl::stopQueue()
{
    CoreIPCQueue* queue;
    {
        ZQMutexLock lock(m_lock);
        queue = m_queue;
        m_queue = nullptr;
    }
    // Outside the lock: the receiver thread being joined may be waiting for
    // it in setShutdown.
    delete queue;
}

void KVRShutdownControl::onMasterMessage(int senderPid, unsigned int type)
{
    if (type != kMsgShutdown)
        return;
    if (m_masterPid == 0 || senderPid != m_masterPid) {
        KVRLogger::getInstance()->log(CORE, WARNING, "Ignored a shutdown request from process %d", senderPid);
        return;
    }
    KVRLogger::getInstance()->log(CORE, WARNING,
                                  "A shutdown request received from Master Process,\t\t\t\t\t\t\t\t\t\t\t"
                                  "initiating immediate shutdown");
    setShutdown(true);
}

// ---------------------------------------------------------------------------
// Main loop

int processConsoleLine(const char* line)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (std::strcmp(line, "shutdown") == 0) {
        logger->log(CORE, DEBUG, "Bye!\n");
        return 0;
    }
    std::string text(line, strnlen(line, 1024));
    size_t cut = text.find('\r');
    if (cut == std::string::npos)
        cut = text.find('\n');
    if (cut != std::string::npos)
        text.erase(cut);
    std::string command = text;
    std::string arguments;
    bool hasArguments = false;
    size_t space = text.find(' ');
    if (space != std::string::npos) {
        command = text.substr(0, space);
        arguments = text.substr(space + 1);
        hasArguments = true;
    }
    if (KVRPluginManager::getInstance()->commandArgumentsSecret(ZQString(command.c_str())))
        logger->log(CORE, DEBUG, "Console Command [%s]\n", command.c_str());
    else
        logger->log(CORE, DEBUG, "Console Command [%s(%s)]\n", command.c_str(), arguments.c_str());
    KVRStatus status = KVRPluginManager::getInstance()->execute(command.c_str(),
                                                                hasArguments ? arguments.c_str() : nullptr, nullptr);
    if (status != 0)
        logger->log(CORE, DEBUG, "Failed Command: %s\n", command.c_str());
    return 1;
}

void KVRMainLoop(bool console, int masterPid)
{
    char host[257] = {0};
    if (::gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    KVRShutdownControl* control = KVRShutdownControl::getInstance(masterPid);

    if (zqCreateThread(0, KVRWatchThread, reinterpret_cast<void*>(static_cast<intptr_t>(masterPid)), 0) == 0) {
        KVRLogger::getInstance()->log(CORE, ERROR, "Cannot create thread!\n");
        return;
    }

    ConsoleReader reader;
    bool lastWaitSawInput = true;
    while (g_running.load()) {
        if (control->isShutdown())
            break;
        if (!console || reader.ended()) {
            // Without a console, or once its input has ended, only wait.
            plq::util::msleep(1000);
            continue;
        }
        if (lastWaitSawInput) {
            std::printf("\nKVR@%s> ", host);
            std::fflush(stdout);
        }
        // The first wait decides the next prompt: a line that comes after a
        // quiet period of 5000 ms gets none. The read itself goes on waiting
        // for the line, in steps, so that a stop still ends the loop without
        // one being typed.
        std::string line;
        ConsoleReader::Result result = reader.next(line, kConsoleWaitMs);
        lastWaitSawInput = result != ConsoleReader::NOTHING;
        while (result == ConsoleReader::NOTHING && g_running.load() && !control->isShutdown())
            result = reader.next(line, kConsoleWaitMs);
        if (result == ConsoleReader::LINE && !line.empty())
            g_running.store(processConsoleLine(line.c_str()) != 0);
    }
    stopWatchThread();
}
