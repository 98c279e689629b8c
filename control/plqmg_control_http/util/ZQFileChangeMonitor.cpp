#include "control/plqmg_control_http/util/ZQFileChangeMonitor.h"

#include <sys/stat.h>

#include <vector>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "control/plqmg_control_http/util/ZQTrackedThread.h"

ZQFileChangeCtx::ZQFileChangeCtx(const ZQString& path, const ZQFileChangeHandlerPtr& handler)
    : m_path(path), m_handler(handler)
{
    bool changed = false;
    examine(changed);
}

bool ZQFileChangeCtx::examine(bool& changed)
{
    changed = false;
    struct ::stat st;
    if (plq::util::ZQFileUtil::stat(m_path, &st) != 0)
        return false;
    const int64_t s = int64_t(st.st_mtim.tv_sec);
    const int64_t ns = int64_t(st.st_mtim.tv_nsec);
    if (m_seconds >= 0 && (m_seconds < s || (m_seconds == s && m_nanos < ns)))
        changed = true;
    if (m_seconds < 0 || changed) {
        m_seconds = s;
        m_nanos = ns;
    }
    return true;
}

ZQFileChangeMonitor::ZQFileChangeMonitor(uint32_t pollSeconds) : m_running(true), m_interval(pollSeconds)
{
    if (pollSeconds == 0)
        return;
    if (zqStartTrackedThread(&ZQFileChangeMonitor::watcherMain, this) == 0) {
        m_running = false;
        return;
    }
    m_threadStarted = true;
}

ZQFileChangeMonitor::~ZQFileChangeMonitor()
{
    stop();
    if (isRunning() && m_threadStarted)
        DumpAssertMessage("ZQFileChangeMonitor", 80);
}

bool ZQFileChangeMonitor::isRunning()
{
    ZQMutexLock lock(m_lock);
    return m_running;
}

int ZQFileChangeMonitor::watcherMain(void* arg)
{
    static_cast<ZQFileChangeMonitor*>(arg)->watch();
    return 0;
}

void ZQFileChangeMonitor::watch()
{
    m_lock.lockMutex();
    while (!m_stopping) {
        m_wake.waitForCondition(m_lock, long(m_interval) * 1000);
        if (m_stopping)
            break;
        std::vector<ZQFileChangeCtxPtr> changed;
        changed.reserve(m_files.size());
        for (auto it = m_files.begin(); it != m_files.end();) {
            ZQFileChangeCtxPtr ctx = it->second;
            bool moved = false;
            if (!ctx->examine(moved)) {
                it = m_files.erase(it);
                continue;
            }
            if (moved)
                changed.push_back(ctx);
            ++it;
        }
        m_lock.unlockMutex();
        for (const ZQFileChangeCtxPtr& ctx : changed) {
            if (ctx->getHandler())
                ctx->getHandler()->fileChanged(ctx->getPath());
        }
        m_lock.lockMutex();
    }
    // Last touch of the monitor: stop may destroy it once running is false.
    m_running = false;
    m_lock.unlockMutex();
}

bool ZQFileChangeMonitor::addFile(const ZQString& path, const ZQFileChangeHandlerPtr& handler)
{
    ZQMutexLock lock(m_lock);
    if (!m_running || m_stopping)
        return false;
    m_files[path] = ZQFileChangeCtxPtr(new ZQFileChangeCtx(path, handler));
    auto it = m_files.find(path);
    if (it != m_files.end() && !it->first.equals(path)) {
        // Keep the newest spelling of the path as the key.
        ZQFileChangeCtxPtr ctx = it->second;
        m_files.erase(it);
        m_files.emplace(path, ctx);
    }
    return true;
}

bool ZQFileChangeMonitor::removeFile(const ZQString& path)
{
    ZQMutexLock lock(m_lock);
    if (!m_running || m_stopping)
        return false;
    m_files.erase(path);
    return true;
}

bool ZQFileChangeMonitor::stop()
{
    {
        ZQMutexLock lock(m_lock);
        if (m_stopping)
            return !m_running;
        m_stopping = true;
        m_files.clear();
    }
    m_wake.signalCondition();
    if (!m_threadStarted) {
        ZQMutexLock lock(m_lock);
        m_running = false;
        return true;
    }
    ZQThreadOnlyMutex privateLock;
    ZQConditionSignal never;
    for (int pass = 0; pass < 600 && isRunning(); ++pass) {
        ZQMutexLock lock(privateLock);
        never.waitForCondition(privateLock, 100L);
    }
    return !isRunning();
}
