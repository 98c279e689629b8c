// ZQFileChangeMonitor: watches files by polling. A watcher thread wakes every
// poll interval, examines each registered file and tells its handler when the
// modification time moved forward; a file that can no longer be examined is
// dropped without a call. Files may be registered and removed while it runs.
//
// Threads: addFile, removeFile and stop from any thread; handlers run on the
// watcher thread without the monitor's lock, so they may register or remove
// files. A context stays alive during its handler call.
#ifndef KVR_CONTROL_UTIL_ZQFILECHANGEMONITOR_H
#define KVR_CONTROL_UTIL_ZQFILECHANGEMONITOR_H

#include <cstdint>
#include <map>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class ZQFileChangeHandler : public ZQObject {
public:
    virtual void fileChanged(const ZQString& path) = 0;
};

class ZQFileChangeHandlerPtr : public ZQPtr<ZQFileChangeHandler> {
public:
    ZQFileChangeHandlerPtr(ZQFileChangeHandler* ptr = nullptr) : ZQPtr<ZQFileChangeHandler>(ptr) {}
    ZQFileChangeHandlerPtr(const ZQFileChangeHandlerPtr& other) = default;
    ZQFileChangeHandlerPtr& operator=(const ZQFileChangeHandlerPtr& other) = default;
    ~ZQFileChangeHandlerPtr() override = default;
};

// One watched file and its last modification time (seconds and
// nanoseconds; -1 when the file could not be examined).
class ZQFileChangeCtx : public ZQObject {
public:
    ZQFileChangeCtx(const ZQString& path, const ZQFileChangeHandlerPtr& handler);
    // Examines the file: false when it cannot be examined; otherwise true,
    // with changed set when the time moved forward (the new time is kept).
    bool examine(bool& changed);
    const ZQString& getPath() const { return m_path; }
    const ZQFileChangeHandlerPtr& getHandler() const { return m_handler; }

private:
    ZQString m_path;
    ZQFileChangeHandlerPtr m_handler;
    int64_t m_seconds = -1;
    int64_t m_nanos = 0;
};

class ZQFileChangeCtxPtr : public ZQPtr<ZQFileChangeCtx> {
public:
    ZQFileChangeCtxPtr(ZQFileChangeCtx* ptr = nullptr) : ZQPtr<ZQFileChangeCtx>(ptr) {}
    ZQFileChangeCtxPtr(const ZQFileChangeCtxPtr& other) = default;
    ZQFileChangeCtxPtr& operator=(const ZQFileChangeCtxPtr& other) = default;
    ~ZQFileChangeCtxPtr() override = default;
};

class ZQFileChangeMonitor {
public:
    // An interval of 0 starts no watcher.
    explicit ZQFileChangeMonitor(uint32_t pollSeconds);
    virtual ~ZQFileChangeMonitor();
    ZQFileChangeMonitor(const ZQFileChangeMonitor&) = delete;
    ZQFileChangeMonitor& operator=(const ZQFileChangeMonitor&) = delete;

    // Replaces an entry of the same path (any case). False once stopping or
    // when the watcher could not start.
    bool addFile(const ZQString& path, const ZQFileChangeHandlerPtr& handler);
    // True also for a path never registered; false once stopping.
    bool removeFile(const ZQString& path);
    // Empties the table, wakes the watcher and waits up to 60 s for it;
    // false when it has not ended. The watcher is a tracked thread
    // (ZQTrackedThread.h): the unload of the module waits until it has left
    // the module's code.
    bool stop();
    bool isRunning();

private:
    static int watcherMain(void* arg);
    void watch();

    bool m_running;
    bool m_stopping = false;
    bool m_threadStarted = false;
    ZQThreadOnlyMutex m_lock;
    ZQConditionSignal m_wake;
    std::map<ZQString, ZQFileChangeCtxPtr, ZQStringCompareNoCase> m_files;
    uint32_t m_interval;
};

#endif
