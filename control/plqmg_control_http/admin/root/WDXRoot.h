// WDXRoot: the root object of the administration server, one per process.
// It owns the server configuration (http.xml and Admin.xml), the global
// inter-process queue "__KVRAdmin__", the event scheduler, the monitor
// thread, the worker and fiber-thread pools and the fiber pool, and the
// processor and memory measurements. main runs the whole life of the
// server on the calling thread: configuration, start-up, run, a blocking
// wait until a stop is requested, and shutdown.
//
// The derived administration server replaces startup, run, shutdown and
// onIpcMessage and calls the versions here; its constructor publishes it as
// the process-wide root (setRoot).
//
// The root changes nothing process-wide beyond its own state: no signal
// handlers (the host's already stop the gateway, which unloads the control
// plug-in), no locale and no error mode.
//
// Threads: main, startup, run, wait and shutdown run on the one thread that
// calls main. requestStop and stop may come from any thread; they touch only
// the two counters and the stop signal. onIpcMessage runs on the queue's
// receiver thread, onMonitor on the monitor thread, scheduled work on the
// scheduler's and the pools' threads. The measurements are single words
// written by the monitor thread and read by any thread without a lock.
//
// Ownership: shutdown stops every thread the root started (queue receiver,
// scheduler, monitor, both pools) and waits for them; the destructor frees
// what shutdown left (scheduler, monitor, fiber pool), so nothing the root
// made outlives it. Once main has
// returned, no thread of the root runs any more.
#ifndef KVR_CONTROL_HTTP_ADMIN_ROOT_WDXROOT_H
#define KVR_CONTROL_HTTP_ADMIN_ROOT_WDXROOT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>

#include "PLQMGUtils/PlqTime.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQServerConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"
#include "control/plqmg_control_http/util/WDXConstants.h"
#include "control/plqmg_control_http/util/WDXMonitor.h"
#include "control/plqmg_control_http/util/ZQFileChangeMonitor.h"

class PLQFiberPool;
class ZQCommBridge;
class ZQMemory;
template <class T>
class ZQPool;
class ZQEventScheduler;
class ZQThreadPool;

// A function run for an object with one word: the APC of the root.
typedef void (*ZQAPCFunction)(ZQObjectPtr& object, unsigned word);

// An event run by the scheduler; the root owns it from the schedule call on.
// Virtual operations in slot order: destructor, run.
class ZQScheduleEvent {
public:
    virtual ~ZQScheduleEvent() = default;
    virtual void run() = 0;
};

// A task for the fiber-thread pool: a counted object with a run operation.
class ZQFiberTask : public ZQObject {
public:
    virtual void run() = 0;
};

// The pure part of the root that other parts of the control module use.
class IRoot : public WDXConstants {
public:
    virtual ~IRoot() = default;
    virtual int getKind() = 0;
    virtual int getIpcWord() = 0;
    virtual ZQString& getName() = 0;
    virtual ZQString& getOwnId() = 0;
    virtual int main(int argc, char** argv) = 0;
    virtual bool startup(int argc, char** argv) = 0;
    virtual bool run() = 0;
    virtual bool stop() = 0;
    virtual int wait() = 0;
    virtual ZQServerConfig& getServerConfig() = 0;
    virtual bool isLowMemory() = 0;
    virtual void setLowMemory(bool low) = 0;
};

// Virtual operations are kept in the system's slot order (as far as the
// root declares them).
class WDXRoot : public IRoot, public IMonitor, public IResourceLimitLookup {
public:
    class IpcQ : public ZQIpcQueue {
    public:
        IpcQ(WDXRoot* root, unsigned heapSize, int maxQueueSize, int conditionPoolSize);
        void onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                          unsigned length) override;
        ~IpcQ() override;

    private:
        WDXRoot* m_root;
    };

    WDXRoot();
    ~WDXRoot() override;
    WDXRoot(const WDXRoot&) = delete;
    WDXRoot& operator=(const WDXRoot&) = delete;

    int getKind() override { return m_kind; }
    int getIpcWord() override { return m_ipcWord; }
    ZQString& getName() override { return m_name; }
    ZQString& getOwnId() override { return m_ownId; }
    // 0 after a normal stop; 100 when the configuration does not load or
    // start-up or run fails (ErrorMessage 257/0xC0000462 logged once).
    int main(int argc, char** argv) override;
    bool startup(int argc, char** argv) override;
    bool run() override;
    // Ends the wait: running counter 0, stop counter raised, signal. True.
    bool stop() override;
    // Blocks until a stop request; runs shutdown. Always 0.
    int wait() override;
    // Called once by main: 0 once start-up and run are done (the
    // listeners accept), else an errno value when the server did not come
    // up. Set before main.
    void setStartedHook(std::function<void(int error)> hook) { m_startedHook = std::move(hook); }
    IpcQ* getIpcQueue() { return m_ipcQueue; }
    virtual void onIpcMessage(int pid, unsigned type, unsigned subType, const void* data, unsigned length);
    ZQString& getProgramDir() { return m_programDir; }
    // Enables the start, started and stopped messages.
    virtual bool logsLifecycle() = 0;
    // Whether a failed start-up came from a configuration that names no
    // administrator (as the default installation's does).
    virtual bool noAdministrator() { return false; }
    ZQServerConfig& getServerConfig() override { return m_serverConfig; }

    // Resource limits: a null node is "ResourceLimits" under "Server"; a
    // child named like the server (getName) takes precedence.
    bool getResourceLimit(const ZQConfigNodePtr& node, const char* key, ZQString& out) override;
    bool getResourceLimitBool(const ZQConfigNodePtr& node, const char* key, bool defaultValue);
    int getResourceLimitIntInRange(const ZQConfigNodePtr& node, const char* key, int defaultValue, int min,
                                   int max);
    int getResourceLimitIntAtLeast(const ZQConfigNodePtr& node, const char* key, int defaultValue, int min);
    int getResourceLimitInt(const ZQConfigNodePtr& node, const char* key, int defaultValue);
    WDXMonitor* getMonitor() { return m_monitor; }

    // Scheduling services. APCs: -2 handed to the worker pool at once, -1
    // refused (not running, no pool, null function), else the scheduler's
    // id. Schedules: the event belongs to the root from the call on when a
    // scheduler exists; -1 without one (an assertion report).
    int queueAPCAt(ZQAPCFunction function, ZQObject* object, unsigned word, plq::util::Time at);
    int queueAPCAt(ZQAPCFunction function, ZQObject* object, unsigned word, double at);
    int queueAPC(ZQAPCFunction function, ZQObject* object, unsigned word, plq::util::TimeSpan delay);
    int queueAPC(ZQAPCFunction function, ZQObject* object, unsigned word, int delayMs);
    bool cancelAPC(int id) { return cancelSchedule(id); }
    int scheduleAt(plq::util::Time at, ZQScheduleEvent* event, int queue);
    int scheduleAt(double secondsSince1970, ZQScheduleEvent* event, int queue);
    int scheduleAfter(plq::util::TimeSpan delay, int value, ZQScheduleEvent* event, int queue);
    int scheduleAfter(int delayMs, int value, ZQScheduleEvent* event, int queue);
    int scheduleCron(const ZQString& cron, ZQScheduleEvent* event, int queue);
    bool cancelSchedule(int id);

    const unsigned char* getMacAddress() const { return m_macAddress; }
    int getCpuCount() const { return m_cpuCount; }
    int getCpuUsage(bool perProcessor) const;
    int getProcessMemory() const { return m_processMemory.load(std::memory_order_relaxed); }
    int getSystemMemory() const { return m_systemMemory.load(std::memory_order_relaxed); }
    bool isLowMemory() override { return m_lowMemory.load(std::memory_order_relaxed); }
    void setLowMemory(bool low) override { m_lowMemory.store(low, std::memory_order_relaxed); }
    // A new pool owned by the caller, or null (an assertion report) when
    // the minimum comes to 0.
    ZQThreadPool* createThreadPool(int minDefault, int maxDefault, const char* minKey, const char* maxKey,
                                   int idleSeconds, bool fiberize);
    PLQFiberPool* getFiberPool() { return m_fiberPool; }
    // The block pools (nothing in the gateway makes them): sizes below the
    // split come from the small one.
    ZQPool<ZQMemory>* getSmallBlockPool() { return m_smallBlockPool; }
    ZQPool<ZQMemory>* getLargeBlockPool() { return m_largeBlockPool; }
    ZQPool<ZQMemory>* getBlockPool(unsigned size) { return size < m_blockSplit ? m_smallBlockPool : m_largeBlockPool; }
    // The root's file-change monitor (polling every 5 s), made on first use
    // and stopped with the root.
    ZQFileChangeMonitor* getFileMonitor();
    // Two further pool slots of the root; no pool is ever made for them.
    ZQPool<ZQMemory>* getPoolC() { return nullptr; }
    ZQPool<ZQMemory>* getPoolD() { return nullptr; }
    // Ends the process at once with exit code 100 (no shutdown, no exit
    // handlers: other threads may still run). Nothing in the gateway calls it.
    [[noreturn]] void exitProcess();
    // Every value is accepted. Nothing in the system calls it.
    bool acceptsValue(uint32_t) const { return true; }
    // Pools of the caller's, collected by collectPools; set before main.
    void setBlockPools(ZQPool<ZQMemory>* small, ZQPool<ZQMemory>* large);
    ZQEventScheduler* getEventScheduler() { return m_scheduler; }
    // 0 accepted, -1 refused (the task is then neither run nor released).
    int queueFiber(ZQFiberTask* task);
    int getMemoryThreshold() const { return m_memoryThreshold.load(std::memory_order_relaxed); }
    void setMemoryThreshold(int percent) { m_memoryThreshold.store(percent, std::memory_order_relaxed); }
    bool isConsole() const { return m_console; }
    void parseOptions(int argc, char** argv);
    virtual int shutdown();
    virtual void onIpcQueueCreated() {}
    virtual void checkMemory();
    virtual void collectThreadPools() {}
    virtual void collectSockets() {}
    virtual void collectStrings();
    virtual void collectPools();
    virtual void collectAll();
    virtual void onIpcQueueException(const ZQIpcQException& exception);
    virtual void configureFibers(const ZQConfigNodePtr& fibers);

    // IMonitor: watch 0 measures and checks memory, 1-4 the collections.
    void onMonitor(uint32_t code, uint32_t lastRun, uint32_t periodMs) override;

    const std::map<ZQString, ZQString>& getOptions() const { return m_options; }
    ZQThreadPool* getWorkerPool() { return m_workerPool; }
    ZQThreadPool* getFiberThreadPool() { return m_fiberThreadPool; }
    int getResult() const { return m_result; }
    // The event-queue threads and scheduler queues start-up chose.
    int getEventThreadsMin() const { return m_eventMin; }
    int getEventThreadsMax() const { return m_eventMax; }

    // The process-wide state shared with the control plug-in's loader.
    // requestStop raises the stop counter, then signals the stop signal.
    static void requestStop();
    static bool stopRequested();
    static bool isRunning();
    static WDXRoot* getRoot();
    static void setRoot(WDXRoot* root);
    static unsigned getReadBufferSize();
    static unsigned getReadBufferThreshold();
    // Waits until no thread started with the argument group is registered
    // any more: the thread is back in the core's thread wrapper and runs no
    // code of the plug-in.
    static void waitThreadGone(void* group);
    // Something that may still run the plug-in's code did not end when it
    // was stopped (a pool that did not drain, a listener, scheduler or
    // monitor thread that did not stop): the plug-in's library must stay
    // mapped. Noted by whoever saw it; read by the loader's unload.
    static void noteUndrained();
    static bool undrained();
    // Tests only: counters back to 0, so one test program can run several
    // roots one after another (the gateway never resets them).
    static void resetProcessStateForTests();

protected:
    // The measurement samplers, replaceable by tests.
    virtual int sampleCpuUsage();
    virtual int sampleProcessMemory();
    virtual int sampleSystemMemory();

    int m_kind = 0;
    int m_ipcWord = 0;
    ZQString m_name;
    ZQString m_ownId;

private:
    void logNetworkStack();
    void readServerSettings(const ZQConfigNodePtr& server);
    int scheduleHandler(class ZQScheduleHandler* handler, int kind, plq::util::Time at,
                        plq::util::TimeSpan delay, int value, const ZQString& cron, int queue);
    int threadCount(const char* key, int defaultValue);

    ZQCommBridge* m_commBridge;
    std::map<ZQString, ZQString> m_options;
    bool m_console = false;
    ZQString m_programDir;
    ZQServerConfig m_serverConfig;
    std::atomic<bool> m_lowMemory{false};
    int m_cpuCount;
    std::atomic<int> m_cpuUsage{0};
    std::atomic<int> m_processMemory{0};
    std::atomic<int> m_systemMemory{0};
    std::atomic<int> m_memoryThreshold{90};
    std::atomic<bool> m_memoryAlarm{false};
    IpcQ* m_ipcQueue = nullptr;
    ZQPool<ZQMemory>* m_smallBlockPool = nullptr;
    ZQPool<ZQMemory>* m_largeBlockPool = nullptr;
    unsigned m_blockSplit = 4096;
    PLQFiberPool* m_fiberPool = nullptr;
    ZQThreadPool* m_workerPool = nullptr;
    ZQThreadPool* m_fiberThreadPool = nullptr;
    ZQEventScheduler* m_scheduler = nullptr;
    ZQThreadOnlyMutex m_fileMonitorLock;
    ZQFileChangeMonitor* m_fileMonitor = nullptr;
    WDXMonitor* m_monitor = nullptr;
    unsigned char m_macAddress[6];
    int m_result = 100;
    std::function<void(int)> m_startedHook;
    int m_eventMin = 0;
    int m_eventMax = 0;
};

#endif
