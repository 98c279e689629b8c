#include "control/plqmg_control_http/util/WDXMonitor.h"

#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQTime.h"

WDXMonitor::WDXMonitor() : m_stopRequested(true), m_running(false), m_lastId(0) {}

WDXMonitor::~WDXMonitor()
{
    stop();
}

bool WDXMonitor::start()
{
    {
        ZQMutexLock lock(m_mutex);
        if (m_running && !m_stopRequested)
            return true;
        m_stopRequested = false;
        // Set here, so stop waits for a thread that has not begun yet.
        m_running = true;
    }
    if (zqCreateThread(0, &WDXMonitor::threadMain, this, 0) != 0)
        return true;
    ZQMutexLock lock(m_mutex);
    m_stopRequested = true;
    m_running = false;
    return false;
}

bool WDXMonitor::stop()
{
    {
        ZQMutexLock lock(m_mutex);
        if (!m_stopRequested) {
            m_stopRequested = true;
            m_signal.signalCondition();
        }
    }
    for (int i = 0; i < 60; ++i) {
        {
            ZQMutexLock lock(m_mutex);
            if (!m_running)
                return true;
            m_signal.signalCondition();
        }
        plq::util::msleep(i == 0 ? 1 : 1000);
    }
    ZQMutexLock lock(m_mutex);
    return !m_running;
}

uint32_t WDXMonitor::addWatch(uint32_t periodSeconds, uint32_t code, IMonitor* target)
{
    ZQMutexLock lock(m_mutex);
    uint32_t id = ++m_lastId;
    m_watches[id] = Watch{id, code, 0, periodSeconds * 1000, target};
    return id;
}

void WDXMonitor::removeWatch(uint32_t id)
{
    ZQMutexLock lock(m_mutex);
    m_watches.erase(id);
}

void WDXMonitor::removeAll()
{
    ZQMutexLock lock(m_mutex);
    m_watches.clear();
}

bool WDXMonitor::isRunning()
{
    ZQMutexLock lock(m_mutex);
    return m_running && !m_stopRequested;
}

int WDXMonitor::threadMain(void* arg)
{
    static_cast<WDXMonitor*>(arg)->run();
    return 0;
}

void WDXMonitor::run()
{
    m_mutex.lockMutex();
    while (!m_stopRequested) {
        m_signal.waitForCondition(m_mutex, 1000);
        if (m_stopRequested)
            break;
        std::map<uint32_t, Watch> copy = m_watches;
        m_mutex.unlockMutex();
        for (auto& entry : copy) {
            Watch& w = entry.second;
            {
                ZQMutexLock lock(m_mutex);
                if (m_stopRequested || !m_running)
                    break;
            }
            uint32_t now = uint32_t(ZQTime::GetTime());
            if (w.lastRun == 0)
                w.lastRun = now;
            if (now - w.lastRun > w.period) {
                w.target->onMonitor(w.code, w.lastRun, w.period);
                w.lastRun = now;
            }
        }
        m_mutex.lockMutex();
        for (auto& entry : copy) {
            auto it = m_watches.find(entry.first);
            if (it != m_watches.end())
                it->second.lastRun = entry.second.lastRun;
        }
    }
    // Last touch of the object: stop may return and the owner delete it.
    m_running = false;
    m_mutex.unlockMutex();
}
