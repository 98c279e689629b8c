/*
 * Runs the life of a server process root. main() reads options and configuration, then startup()
 * builds the queue, scheduler and monitor, run() starts the queue and makes the thread pools, and
 * wait() blocks until a stop is requested and then calls shutdown(). The running counter, stop
 * counter and published root pointer live in one static state shared by all threads. While running
 * is nonzero, queueAPC() and queueFiber() accept work for the pools or the scheduler. Monitor
 * watches call onMonitor(), which samples load and starts the collect methods.
 */
#include "control/plqmg_control_http/admin/root/WDXRoot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQCommBridge.h"
#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQFiber.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMessageCatalogue.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQSysInfo.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQThreadPool.h"
#include "PLQMGUtils/ZQTime.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQPool.h"
#include "control/plqmg_control_http/util/ZQEventScheduler.h"
#include "control/plqmg_control_http/util/ZQProcessInfo.h"
#include "platform/zqProcessSpawn.h"

namespace {

// Catalogue ids and facilities of the root's messages.
constexpr int kFacilityRoot = 257;
constexpr int kFacilityNet = 258;
constexpr int kMsgStarting = 0x400003F3;
constexpr int kMsgStopped = 0x400003F4;
constexpr int kMsgRunning = 0x40000457;
constexpr int kMsgEndedWithError = static_cast<int>(0xC0000462);
constexpr int kMsgQueueFailed = static_cast<int>(0xC000053C);
// Stays unsigned for the comparison with the exception's code; the catalogue lookup casts it to
// int.
constexpr unsigned kCodeHeapFull = 0xC000053B;
constexpr int kMsgMemoryHigh = static_cast<int>(0x80000493);
constexpr int kMsgMemoryBack = 0x40000494;
constexpr int kMsgNetStack = 0x40000495;
constexpr int kMsgCronRefused = static_cast<int>(0xC000044F);

// The process-wide state of the root: the running counter, the stop
// counter, the stop signal and the root mutex around the wait. A static of
// the plug-in's library: it goes when the library is unloaded, after unload
// has joined every thread that could touch it. Sequentially consistent
// counters: the wait tests both under the root mutex, and a request raises
// the counter before it signals.
struct RootState {
    // Raised by run() and zeroed by stop() and shutdown(). At zero, queueAPC(), queueAPCAt() and
    // queueFiber() refuse work.
    std::atomic<int> running{0};
    // Goes back to zero only through the test reset, so a stop requested before wait() begins
    // still ends the wait.
    std::atomic<int> stopCount{0};
    ZQConditionSignal stopSignal;
    ZQThreadOnlyMutex rootMutex{false};
    std::atomic<WDXRoot*> root{nullptr};
    std::atomic<unsigned> readBufferSize{4096};
    std::atomic<unsigned> readBufferThreshold{70};
    // Set when a thread could not be brought to an end, and kept until the test reset clears it.
    std::atomic<bool> undrained{false};
};

RootState& state()
{
    // Built on first use; the language makes that first construction thread-safe.
    static RootState s;
    return s;
}

DiagnosticLogger* diag()
{
    return DiagnosticLogger::Instance();
}

void logMessage(const DiagnosticMessage& message)
{
    DiagnosticLogger* logger = diag();
    if (logger != nullptr)
        logger->log(message);
}

// A missing node and an empty one both give an empty string, so callers apply their default to
// either.
ZQString childText(const ZQConfigNodePtr& node, const char16_t* name)
{
    ZQConfigNodePtr child = ZQConfigNode::SafeFindNode(node, ZQString(name));
    return child ? child->getData() : ZQString();
}

// The default covers empty text only. Text without leading digits, such as "abc", gives 0, which
// is why most callers treat 0 as a case of its own.
unsigned toUnsigned(const ZQString& text, unsigned defaultValue)
{
    if (text.isEmpty())
        return defaultValue;
    return static_cast<unsigned>(std::strtoul(text.toMultiByte().c_str(), nullptr, 10));
}

int toInt(const ZQString& text, int defaultValue)
{
    if (text.isEmpty())
        return defaultValue;
    return static_cast<int>(std::strtol(text.toMultiByte().c_str(), nullptr, 10));
}

// One APC: the function, the object (held from the request until the call
// is deleted) and the word.
class APCCall {
public:
    APCCall(ZQAPCFunction function, ZQObject* object, unsigned word)
        : m_function(function), m_object(object), m_word(word)
    {
    }
    void call() { m_function(m_object, m_word); }

private:
    ZQAPCFunction m_function;
    ZQObjectPtr m_object;
    unsigned m_word;
};

// A pool work item that runs one APC.
class QueueAPC : public ZQThreadPoolHandler {
public:
    QueueAPC(ZQAPCFunction function, ZQObject* object, unsigned word) : m_call(function, object, word) {}
    void run() override { m_call.call(); }

private:
    APCCall m_call;
};

// A scheduled APC.
class ZQAPCSchedule : public ZQScheduleEvent {
public:
    ZQAPCSchedule(ZQAPCFunction function, ZQObject* object, unsigned word) : m_call(function, object, word) {}
    void run() override { m_call.call(); }

private:
    APCCall m_call;
};

// A pool work item that runs one fiber task and gives its reference back.
class QueueFiber : public ZQThreadPoolHandler {
public:
    explicit QueueFiber(ZQFiberTask* task) : m_task(task) {}
    void run() override
    {
        // The reference is given back only after a run. An item deleted without running leaves the
        // reference with whoever queued the task.
        if (m_task != nullptr) {
            m_task->run();
            m_task->_release();
        }
    }

private:
    ZQFiberTask* m_task;
};

// The queue index of the timed APCs of one object: bits 4 to 29 of its
// address, so all of them keep their order in one scheduler queue.
int queueOf(const ZQObject* object)
{
    // -1 stands for no particular queue and cannot clash with a real index, since the mask below
    // leaves 26 bits and so a value that is never negative.
    if (object == nullptr)
        return -1;
    // An object at 0x12345670 gets index 0x1234567. Two objects may share an index, which only
    // puts their calls in one order.
    return static_cast<int>((reinterpret_cast<uintptr_t>(object) >> 4) & 0x3FFFFFF);
}

// Converts to units of 100 nanoseconds: 1.5 seconds becomes 15000000 units after the epoch. A
// fraction below one unit is cut off.
plq::util::Time timeFromSeconds(double seconds)
{
    plq::util::Time t = plq::util::Time::unixEpoch();
    t += plq::util::TimeSpan::hectonanos() * static_cast<int64_t>(seconds * 1000.0 * 1000.0 * 10.0);
    return t;
}

} // namespace

// The scheduler's handler of one event; deleting the handler deletes the
// event.
class ZQScheduleHandler : public IZQScheduleHandler {
public:
    explicit ZQScheduleHandler(ZQScheduleEvent* event) : m_event(event) {}
    ~ZQScheduleHandler() override { delete m_event; }
    // The handler owns its event, so a copy would delete it twice.
    ZQScheduleHandler(const ZQScheduleHandler&) = delete;
    ZQScheduleHandler& operator=(const ZQScheduleHandler&) = delete;
    void handle() override
    {
        if (m_event != nullptr)
            m_event->run();
    }

private:
    ZQScheduleEvent* m_event;
};

// Kind, own id and IPC word are read from the root here, so a derived root must have set them
// before startup() creates the queue.
WDXRoot::IpcQ::IpcQ(WDXRoot* root, unsigned heapSize, int maxQueueSize, int conditionPoolSize)
    : ZQIpcQueue(WDXConstants::ADMIN_QUEUE, heapSize, maxQueueSize, root->getKind(), root->getOwnId(),
                 conditionPoolSize, nullptr, 0, root->getIpcWord()),
      m_root(root)
{
}

void WDXRoot::IpcQ::onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                                 unsigned length)
{
    m_root->onIpcMessage(senderPid, type, subType, data, length);
}

WDXRoot::IpcQ::~IpcQ()
{
    // The receiver ends before this part of the object goes.
    stop();
}

WDXRoot::WDXRoot()
    : m_ownId(u"NotSet"), m_commBridge(new ZQCommBridge(2)), m_cpuCount(static_cast<int>(zqGetProcessorCount()))
{
    // The count is a divisor in getCpuUsage() and a factor in the thread limits, so it must be at
    // least 1.
    if (m_cpuCount < 1)
        m_cpuCount = 1;
    try {
        m_programDir = plq::util::ZQFileUtil::getCurDir();
    } catch (...) {
        m_programDir = ZQString();
    }
    // Cleared first so that the field holds zeros if the lookup writes nothing.
    std::memset(m_macAddress, 0, sizeof m_macAddress);
    SockAddrStore::getMACAddress(m_macAddress);
}

// After shutdown() the queue, both thread pools and the bridge are already null, and the scheduler
// and monitor are stopped but still allocated, so they are freed here. A root that never reached
// shutdown() has its parts stopped here as well.
WDXRoot::~WDXRoot()
{
    delete m_ipcQueue;
    if (m_workerPool != nullptr) {
        m_workerPool->destroy(true, 10000);
        delete m_workerPool;
    }
    if (m_fiberThreadPool != nullptr) {
        m_fiberThreadPool->destroy(true, 10000);
        delete m_fiberThreadPool;
    }
    if (m_scheduler != nullptr) {
        m_scheduler->stop();
        delete m_scheduler;
    }
    if (m_monitor != nullptr) {
        m_monitor->stop();
        delete m_monitor;
    }
    // Its watcher calls handlers of the plug-in's code: it ends here. A
    // watcher that does not end keeps its monitor, and the library stays
    // mapped.
    if (m_fileMonitor != nullptr && !m_fileMonitor->stop())
        noteUndrained();
    else
        delete m_fileMonitor;
    delete m_commBridge;
    // The fiber pool goes with the root: the plug-in's code that made it is
    // unloaded after the root.
    if (m_fiberPool != nullptr) {
        // The static pointer is withdrawn only if it still names this pool; a pool set by someone
        // else stays in place.
        if (PLQFiber::s_pFiberPool == m_fiberPool)
            PLQFiber::s_pFiberPool = nullptr;
        m_fiberPool->stop();
        delete m_fiberPool;
    }
    // A root published later by another object is left alone.
    if (state().root.load() == this)
        state().root.store(nullptr);
}

void WDXRoot::requestStop()
{
    state().stopCount.fetch_add(1);
    state().stopSignal.signalCondition();
}

bool WDXRoot::stopRequested()
{
    return state().stopCount.load() != 0;
}

bool WDXRoot::isRunning()
{
    return state().running.load() != 0;
}

WDXRoot* WDXRoot::getRoot()
{
    return state().root.load();
}

void WDXRoot::setRoot(WDXRoot* root)
{
    state().root.store(root);
}

unsigned WDXRoot::getReadBufferSize()
{
    return state().readBufferSize.load(std::memory_order_relaxed);
}

unsigned WDXRoot::getReadBufferThreshold()
{
    return state().readBufferThreshold.load(std::memory_order_relaxed);
}

// Polls every 5 ms with no time limit, so call it only after the group's threads have been told to
// end; otherwise it never returns.
void WDXRoot::waitThreadGone(void* group)
{
    for (;;) {
        std::set<ZQThreadPtr> threads;
        zqGetAllThreads(threads, group);
        if (threads.empty())
            return;
        plq::util::msleep(5);
    }
}

void WDXRoot::noteUndrained()
{
    state().undrained.store(true);
}

bool WDXRoot::undrained()
{
    return state().undrained.load();
}

void WDXRoot::resetProcessStateForTests()
{
    state().undrained.store(false);
    state().running.store(0);
    state().stopCount.store(0);
}

int WDXRoot::main(int argc, char** argv)
{
    // Stays 100 unless wait() is reached, so each failure before that point is logged as an error
    // end and returned.
    m_result = 100;
    bool started = false;
    try {
        parseOptions(argc, argv);
        if (m_serverConfig.Initialize()) {
            ZQConfigNodePtr server = ZQConfigNode::SafeFindNode(m_serverConfig.GetConfigNode(0), ZQString(u"Server"));
            ZQConfigNodePtr ipv6 = ZQConfigNode::SafeFindNode(server, ZQString(u"NetworkingIPv6"));
            bool wantIPv6 = false;
            if (ipv6)
                wantIPv6 = ipv6->getAttribute(ZQString(u"enable")).equalsIgnoreCase(ZQString(u"true"));
            // Must come before startup(), which logs the protocol stack and may ask the store for
            // a loopback address.
            SockAddrStore::Init(wantIPv6);
            try {
                if (startup(argc, argv) && run()) {
                    // Set before the hook is called, so the hook gets one call per main(): 0 here
                    // or EIO further down, not both, even if wait() throws.
                    started = true;
                    if (m_startedHook)
                        m_startedHook(0);
                    m_result = wait();
                }
            } catch (const ZQIpcQException& e) {
                onIpcQueueException(e);
            }
        }
    } catch (const ZQThrowable&) {
    }
    if (!started && m_startedHook)
        m_startedHook(EIO);
    if (m_result != 0)
        logMessage(ErrorMessage(kFacilityRoot, kMsgEndedWithError, ZQString()));
    return m_result;
}

// Each word starting with a dash opens a key, and the words after it are joined with spaces as its
// value. "-conf my file.xml" gives WDX_CONF the value "my file.xml". Words before the first dash
// collect under the empty key.
void WDXRoot::parseOptions(int argc, char** argv)
{
    ZQString key;
    for (int i = 0; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr)
            continue;
        ZQString word(argv[i]);
        if (word.charAt(0) == u'-') {
            key = ZQString(u"WDX_") + word.substring(1, word.length() - 1);
            key.toUpperCase();
            // Storing an empty value makes a bare switch visible to the count() tests below. It
            // also clears the value when the same key appears twice.
            m_options[key] = ZQString();
        } else {
            ZQString& value = m_options[key];
            if (value.isEmpty())
                value = word;
            else
                value += ZQString(u" ") + word;
        }
    }
    // "-conf" names the configuration in the words of a stand-alone server;
    // the gateway's root gets no words and reads ZQ_CONF_FILE or the
    // default, so the path is only made native here.
    auto conf = m_options.find(ZQString(u"WDX_CONF"));
    if (conf != m_options.end())
        plq::util::ZQFileUtil::nameToNative(conf->second);
    if (m_options.count(ZQString(u"WDX_CONSOLE")) != 0)
        m_console = true;
    if (m_options.count(ZQString(u"WDX_ASSERT")) != 0)
        ZQAssertBreak = true;
}

void WDXRoot::logNetworkStack()
{
    DiagnosticLogger* logger = diag();
    if (logger == nullptr)
        return;
    if (SockAddrStore::isOSIPV6()) {
        logger->trace(InformationMessage(kFacilityNet, kMsgNetStack, ZQString(u"PLQ detected IPv6 protocol stack!")),
                      1);
        ZQString configured;
        configured.format(u"PLQ config <%S enable=%S>", u"NetworkingIPv6",
                          SockAddrStore::isPLQIPV6() ? u"true" : u"false");
        logger->trace(InformationMessage(kFacilityNet, kMsgNetStack, configured), 1);
        ZQString mode;
        mode.format(u"PLQ running in %S protocol stack mode!", SockAddrStore::isIPV6() ? u"IPv6" : u"IPv4");
        logger->trace(InformationMessage(kFacilityNet, kMsgNetStack, mode), 1);
    }
    // Addresses the store reports as empty are left out, so a host with IPv4 alone logs no IPv6
    // part.
    ZQString host = ZQString(u"Host: ") + SockAddrStore::getName();
    const ZQString& v4 = SockAddrStore::getSelfIP(AF_INET);
    if (!v4.isEmpty())
        host += ZQString(u" IPv4: ") + v4;
    const ZQString& v6 = SockAddrStore::getSelfIP(AF_INET6);
    if (!v6.isEmpty())
        host += ZQString(u" IPv6: ") + v6;
    logger->trace(InformationMessage(kFacilityNet, kMsgNetStack, host), 1);
}

// Builds what run() needs: settings first, then the queue, the scheduler and the monitor. The
// queue does not receive until run() starts it, whereas the scheduler and monitor are already
// working when this returns.
bool WDXRoot::startup(int /*argc*/, char** /*argv*/)
{
    if (m_console) {
        DiagnosticLogger* logger = diag();
        if (logger != nullptr)
            logger->logToConsole(true);
        std::printf("%s %s (%s) [%s.%s]\nConsole mode.\n", "Norhaven", "Palqen", m_name.toMultiByte().c_str(),
                    "5.0.4", "r115");
    }
    logNetworkStack();
    if (logsLifecycle())
        logMessage(InformationMessage(kFacilityRoot, kMsgStarting));

    ZQConfigNodePtr server = ZQConfigNode::SafeFindNode(m_serverConfig.GetConfigNode(0), ZQString(u"Server"));
    readServerSettings(server);

    ZQConfigNodePtr limits = ZQConfigNode::SafeFindNode(server, ZQString(u"ResourceLimits"));
    ZQConfigNodePtr queues = ZQConfigNode::SafeFindNode(limits, ZQString(u"IPCQueues"));
    ZQConfigNodePtr global = ZQConfigNode::SafeFindNode(queues, ZQString(u"GlobalQueue"));
    // The setting is in KiB: the default of 100 becomes 102400 bytes below. Zero, which is also
    // what unreadable text gives, falls back to 100.
    unsigned heapKb = toUnsigned(childText(global, u"HeapSize"), 100);
    if (heapKb == 0)
        heapKb = 100;
    int maxQueue = toInt(childText(global, u"MaxQueueSize"), 100);
    // -1 and -2 are passed on to the queue as they are; 0 and anything below -2 become 100.
    if (maxQueue == 0 || maxQueue < -2)
        maxQueue = 100;
    int conditionPool = toInt(childText(global, u"ConditionPoolSize"), -1);
    if (conditionPool <= 0)
        conditionPool = -1;
    m_ipcQueue = new IpcQ(this, heapKb * 1024, maxQueue, conditionPool);
    onIpcQueueCreated();

    // Event-queue threads; the comparisons are unsigned as the settings
    // were always read.
    ZQString text;
    // A negative setting counts per processor: -2 on 4 processors gives 8 threads.
    int minThreads = getResourceLimit(limits, "MinEventQueueThreads", text) ? toInt(text, 1) : 1;
    if (minThreads == 0)
        minThreads = 1;
    else if (minThreads < 0)
        minThreads = -minThreads * m_cpuCount;
    int maxThreads = getResourceLimit(limits, "MaxEventQueueThreads", text) ? toInt(text, 0) : 0;
    // Without a maximum, the larger of the minimum and the processor count is taken: a minimum of
    // 1 on 4 processors gives 4.
    if (maxThreads == 0)
        maxThreads = static_cast<unsigned>(minThreads) > static_cast<unsigned>(m_cpuCount) ? minThreads : m_cpuCount;
    else if (maxThreads < 0) {
        int scaled = -maxThreads * m_cpuCount;
        maxThreads = static_cast<unsigned>(minThreads) > static_cast<unsigned>(scaled) ? minThreads : scaled;
    }
    // The cap comes before the minimum is fitted under it. A minimum of 150 with no maximum first
    // gives a maximum of 150, then 100 for both.
    if (static_cast<unsigned>(maxThreads) > 100u)
        maxThreads = 100;
    if (static_cast<unsigned>(minThreads) > static_cast<unsigned>(maxThreads))
        minThreads = maxThreads;
    if (static_cast<unsigned>(maxThreads) < static_cast<unsigned>(minThreads))
        maxThreads = minThreads;
    int schedQueues = getResourceLimit(limits, "NumSchedQueues", text) ? toInt(text, 8) : 8;
    if (schedQueues == 0)
        schedQueues = 8;
    m_eventMin = minThreads;
    m_eventMax = maxThreads;
    if (minThreads != 0 && schedQueues != 0) {
        m_scheduler = new ZQEventScheduler(static_cast<int16_t>(schedQueues));
        // The maximum is the first argument here, the reverse of the order the thread pools take.
        m_scheduler->start(maxThreads, minThreads);
    } else {
        DumpAssertMessage("control/plqmg_control_http/admin/root/WDXRoot", __LINE__);
    }

    m_monitor = new WDXMonitor();
    // The second argument is the code that onMonitor() switches on, so the two lists must agree.
    // Watches are added before the monitor thread starts.
    m_monitor->addWatch(0, 0, this);
    // The settings multiplied by 60 are in minutes, so the default of 20 means 1200 seconds.
    // SocketGC below is given in seconds and is not multiplied.
    m_monitor->addWatch(60 * getResourceLimitInt(ZQConfigNodePtr(), "ThreadPoolGC", 20), 1, this);
    m_monitor->addWatch(60 * getResourceLimitInt(ZQConfigNodePtr(), "MemPoolGC", 1), 4, this);
    m_monitor->addWatch(60 * getResourceLimitInt(ZQConfigNodePtr(), "StringGC", 60), 3, this);
    m_monitor->addWatch(getResourceLimitInt(ZQConfigNodePtr(), "SocketGC", 60), 2, this);
    m_monitor->start();
    return true;
}

void WDXRoot::readServerSettings(const ZQConfigNodePtr& server)
{
    unsigned size = toUnsigned(childText(server, u"ReadBufferSize"), 4096);
    // Bounds the size to 128 to 65536 bytes: 64 becomes 128, 100000 becomes 65536, and unreadable
    // text reads as 0 and so also ends at 128.
    if (size < 128)
        size = 128;
    if (size > 65536)
        size = 65536;
    // Relaxed order is enough, since each of the two values is read by itself and guards no other
    // data.
    state().readBufferSize.store(size, std::memory_order_relaxed);
    unsigned threshold = toUnsigned(childText(server, u"ReadBufferThreshold"), 70);
    if (threshold > 100)
        threshold = 100;
    state().readBufferThreshold.store(threshold, std::memory_order_relaxed);

    configureFibers(ZQConfigNode::SafeFindNode(server, ZQString(u"Fibers")));

    // With no configured name the loopback address is used. The public address has no such
    // fallback and is set only when configured.
    ZQString localhost = childText(server, u"Localhost");
    if (localhost.isEmpty())
        localhost = SockAddrStore::getLoopBack(0);
    SockAddrStore::setLocalhost(localhost);
    ZQString publicIP = childText(server, u"PublicIP");
    if (!publicIP.isEmpty())
        SockAddrStore::setPublicIP(publicIP);
}

void WDXRoot::configureFibers(const ZQConfigNodePtr& fibers)
{
    ZQString text = fibers ? fibers->getData() : ZQString();
    text.trim();
    // Fibers are on unless the text is the word "false" in any case, so a missing node leaves them
    // on.
    ZQThread::s_bUseFibers = !text.equalsIgnoreCase(ZQString(u"false"));
    // An existing pool is kept, so a second call can change the flag above but not the pool or its
    // sizes.
    if (m_fiberPool != nullptr || !ZQThread::s_bUseFibers)
        return;
    uint32_t ceiling = 1500;
    if (fibers) {
        unsigned commit = toUnsigned(fibers->getAttribute(ZQString(u"commit_size")), 0);
        unsigned stack = toUnsigned(fibers->getAttribute(ZQString(u"stack_size")), 0);
        unsigned limit = toUnsigned(fibers->getAttribute(ZQString(u"ceiling")), 0);
        // A missing or zero attribute leaves the size already in the static unchanged.
        if (commit != 0)
            PLQFiber::s_uCommitSize = commit;
        if (stack != 0)
            PLQFiber::s_uStackSize = stack;
        if (limit != 0)
            ceiling = limit;
    }
    m_fiberPool = new PLQFiberPool(ceiling);
    // Shared with the fiber code through this static; the destructor withdraws it before deleting
    // the pool.
    PLQFiber::s_pFiberPool = m_fiberPool;
}

bool WDXRoot::run()
{
    if (m_ipcQueue != nullptr)
        m_ipcQueue->start();
    // Negative defaults count per processor, so on 4 processors they mean 8 to 32 threads. Idle
    // time is 600 seconds. Of the two pools, only this one is made with the fiberize flag.
    m_workerPool = createThreadPool(-2, -8, "MinWorkerThreads", "MaxWorkerThreads", 600, true);
    // The second key is spelled with a capital "I", as installed files have it.
    m_fiberThreadPool = createThreadPool(-2, -8, "MinFiberThreads", "MaxFIberThreads", 600, false);
    // Raised once the pools exist, so whoever sees the root running finds
    // them.
    state().running.fetch_add(1);
    return true;
}

// Settles one pool bound: the configured number, or the default when it is missing or zero, with
// negative values multiplied by the processor count.
int WDXRoot::threadCount(const char* key, int defaultValue)
{
    ZQString text;
    int value = getResourceLimit(ZQConfigNodePtr(), key, text) ? text.atoi() : 0;
    // The sign is taken off by hand and the digits parsed alone. "-2" gives -2 here and, on 4
    // processors, 8 at the end.
    if (!text.isEmpty() && text.charAt(0) == u'-')
        value = -ZQString(text.substring(1, text.length() - 1)).atoi();
    if (value == 0)
        value = defaultValue;
    if (value < 0)
        value = -value * m_cpuCount;
    return value;
}

ZQThreadPool* WDXRoot::createThreadPool(int minDefault, int maxDefault, const char* minKey, const char* maxKey,
                                        int idleSeconds, bool fiberize)
{
    unsigned minimum = static_cast<unsigned>(threadCount(minKey, minDefault));
    unsigned maximum = static_cast<unsigned>(threadCount(maxKey, maxDefault));
    // The cap matters on larger machines: with 16 processors the default maximum of 8 each would
    // be 128 and becomes 100, while the minimum stays at 32.
    if (maximum > 100)
        maximum = 100;
    if (minimum > maximum)
        minimum = maximum;
    if (maximum < minimum)
        maximum = minimum;
    // A null pool is allowed for: the queue methods test for it and return -1.
    if (minimum == 0) {
        DumpAssertMessage("control/plqmg_control_http/admin/root/WDXRoot", __LINE__);
        return nullptr;
    }
    return new ZQThreadPool(static_cast<int>(minimum), static_cast<int>(maximum), -1,
                            static_cast<unsigned long>(idleSeconds) * 1000UL, false, fiberize);
}

// Created on first request, under the lock so that two callers cannot make two monitors. The root
// keeps ownership and deletes it in its destructor.
ZQFileChangeMonitor* WDXRoot::getFileMonitor()
{
    ZQMutexLock lock(m_fileMonitorLock);
    if (m_fileMonitor == nullptr)
        m_fileMonitor = new ZQFileChangeMonitor(5);
    return m_fileMonitor;
}

void WDXRoot::exitProcess()
{
    zqProcessExitNow(100);
}

// Tears nothing down itself. It closes the door to new work and wakes the thread in wait(), which
// does the shutdown.
bool WDXRoot::stop()
{
    state().running.store(0);
    requestStop();
    return true;
}

int WDXRoot::wait()
{
    if (logsLifecycle())
        logMessage(InformationMessage(kFacilityRoot, kMsgRunning, m_serverConfig.GetConfigFile()));
    RootState& s = state();
    {
        ZQMutexLock lock(s.rootMutex);
        // Both counters are tested again after each wake-up, so a wake-up without cause goes back
        // to sleep, and a stop requested earlier skips the wait altogether.
        while (s.running.load() != 0 && s.stopCount.load() == 0)
            s.stopSignal.waitForCondition(s.rootMutex);
    }
    // Keeps 100 when the wait ended without a stop request; shutdown() is then not called here and
    // the stopped message is not logged.
    int remembered = 100;
    if (s.stopCount.load() != 0)
        remembered = shutdown();
    if (logsLifecycle() && remembered == 0)
        logMessage(InformationMessage(kFacilityRoot, kMsgStopped, ZQString()));
    return 0;
}

// Stops the sources of work first, the queue, scheduler and monitor, and then the pools they feed.
// May be called twice, because what is deleted is set to null. The scheduler and monitor objects
// stay allocated until the destructor.
int WDXRoot::shutdown()
{
    // No APC or fiber task is accepted from here on.
    state().running.store(0);
    if (m_ipcQueue != nullptr)
        m_ipcQueue->stop();
    if (m_scheduler != nullptr && !m_scheduler->stop())
        noteUndrained();
    if (m_monitor != nullptr) {
        // The monitor thread is started with the monitor as its argument.
        if (m_monitor->stop())
            waitThreadGone(m_monitor);
        else
            noteUndrained();
    }
    // A pool whose workers outlast the wait is deleted all the same: its
    // destructor waits for every worker, so no pool thread outlives the
    // root's code.
    if (m_workerPool != nullptr) {
        m_workerPool->destroy(true, 10000);
        delete m_workerPool;
        m_workerPool = nullptr;
    }
    if (m_fiberThreadPool != nullptr) {
        m_fiberThreadPool->destroy(true, 10000);
        delete m_fiberThreadPool;
        m_fiberThreadPool = nullptr;
    }
    // Stopped at the top but deleted only now, so work finishing in the pools still finds the
    // object.
    delete m_ipcQueue;
    m_ipcQueue = nullptr;
    delete m_commBridge;
    m_commBridge = nullptr;
    return 0;
}

// Type 0 is answered by posting a type 0 message back to the sender, and type 107 runs a full
// collection on the calling thread. Other types are ignored.
void WDXRoot::onIpcMessage(int pid, unsigned type, unsigned /*subType*/, const void* /*data*/, unsigned /*length*/)
{
    if (type == 0) {
        if (m_ipcQueue != nullptr)
            m_ipcQueue->post(pid, 0, 0);
    } else if (type == 107) {
        collectAll();
    }
}

void WDXRoot::onIpcQueueException(const ZQIpcQException& exception)
{
    ZQString reason(u"Unknown reason.");
    if (exception.getCode() == kCodeHeapFull) {
        const ZQString* text = ZQMessageCatalogue::lookup(static_cast<int>(kCodeHeapFull));
        if (text != nullptr)
            reason = *text;
    } else if (exception.getCode() != 0xFFFFFFFFu) {
        DumpAssertMessage("control/plqmg_control_http/admin/root/WDXRoot", __LINE__);
    }
    int facility = 258;
    // The server kind picks the facility the error is logged under: a root of kind 4 uses 267, and
    // a kind not listed keeps 258.
    switch (m_kind) {
    case 1: facility = 278; break;
    case 3: facility = 279; break;
    case 2: facility = 280; break;
    case 4: facility = 267; break;
    case 6: facility = 275; break;
    default: break;
    }
    std::vector<ZQString> values{ZQString::toString(zqGetPID()), exception.getQueueName(), reason};
    logMessage(ErrorMessage(facility, kMsgQueueFailed, values));
}

// Looks in the section named after this server first, then in the common one. For a root named
// "Admin", Admin/MaxWorkerThreads under ResourceLimits wins over MaxWorkerThreads directly under
// it. An empty own value counts as missing.
bool WDXRoot::getResourceLimit(const ZQConfigNodePtr& node, const char* key, ZQString& out)
{
    // Cleared up front so that a false result comes with empty text, which threadCount() relies on
    // when it looks for a sign.
    out.clear();
    ZQConfigNodePtr limits = node;
    if (!limits) {
        // With no node given, the configuration of the published root is read, or this object's
        // own if none is published. The section name is still this object's.
        WDXRoot* root = getRoot() != nullptr ? getRoot() : this;
        ZQConfigNodePtr server =
            ZQConfigNode::SafeFindNode(root->m_serverConfig.GetConfigNode(0), ZQString(u"Server"));
        limits = ZQConfigNode::SafeFindNode(server, ZQString(u"ResourceLimits"));
    }
    if (!limits)
        return false;
    ZQString name(key);
    if (!m_name.isEmpty()) {
        ZQConfigNodePtr own = ZQConfigNode::SafeFindNode(limits, m_name);
        if (own)
            out = childText(own, name.c_str());
    }
    if (out.isEmpty())
        out = childText(limits, name.c_str());
    return !out.isEmpty();
}

bool WDXRoot::getResourceLimitBool(const ZQConfigNodePtr& node, const char* key, bool defaultValue)
{
    ZQString text;
    if (!getResourceLimit(node, key, text))
        return defaultValue;
    text.trim();
    // Any set text other than "true" means false, so "yes" is false even where the default is
    // true.
    return text.equalsIgnoreCase(ZQString(u"true"));
}

// The default stands in only for a missing or empty setting; a configured 0 is returned as 0.
int WDXRoot::getResourceLimitInt(const ZQConfigNodePtr& node, const char* key, int defaultValue)
{
    ZQString text;
    if (!getResourceLimit(node, key, text))
        return defaultValue;
    return text.atoi();
}

// A value that is too small is replaced by the default, not raised to the minimum: with minimum 10
// and default 60, a setting of 5 gives 60. The default itself is not checked.
int WDXRoot::getResourceLimitIntAtLeast(const ZQConfigNodePtr& node, const char* key, int defaultValue, int min)
{
    int value = getResourceLimitInt(node, key, defaultValue);
    return value < min ? defaultValue : value;
}

int WDXRoot::getResourceLimitIntInRange(const ZQConfigNodePtr& node, const char* key, int defaultValue, int min,
                                        int max)
{
    int value = getResourceLimitIntAtLeast(node, key, defaultValue, min);
    return value > max ? defaultValue : value;
}

// Returns -1 when refused, -2 when the call went straight to the worker pool, and otherwise the
// scheduler's result. Since cancelSchedule() rejects ids of 0 and below, a call already in the
// pool cannot be cancelled.
int WDXRoot::queueAPC(ZQAPCFunction function, ZQObject* object, unsigned word, plq::util::TimeSpan delay)
{
    if (state().running.load() == 0 || m_workerPool == nullptr || function == nullptr)
        return -1;
    if (!delay) {
        auto* item = new QueueAPC(function, object, word);
        // Once accepted, the item belongs to the pool. If it is refused, deleting it also lets go
        // of the object it holds.
        if (m_workerPool->addWork(item))
            return -2;
        delete item;
        return -1;
    }
    // The queue index comes from the object's address, so delayed calls on one object share a
    // queue.
    return scheduleAfter(delay, 0, new ZQAPCSchedule(function, object, word), queueOf(object));
}

int WDXRoot::queueAPC(ZQAPCFunction function, ZQObject* object, unsigned word, int delayMs)
{
    return queueAPC(function, object, word, plq::util::TimeSpan::millis() * static_cast<int64_t>(delayMs));
}

// Goes through the scheduler for any time, even one that has passed; there is no direct path to
// the pool as with a zero delay.
int WDXRoot::queueAPCAt(ZQAPCFunction function, ZQObject* object, unsigned word, plq::util::Time at)
{
    if (state().running.load() == 0 || m_workerPool == nullptr || function == nullptr)
        return -1;
    return scheduleAt(at, new ZQAPCSchedule(function, object, word), queueOf(object));
}

int WDXRoot::queueAPCAt(ZQAPCFunction function, ZQObject* object, unsigned word, double at)
{
    return queueAPCAt(function, object, word, timeFromSeconds(at));
}

// kind: 0 at a time, 1 after a delay, 2 by a cron text.
int WDXRoot::scheduleHandler(ZQScheduleHandler* handler, int kind, plq::util::Time at, plq::util::TimeSpan delay,
                             int value, const ZQString& cron, int queue)
{
    // Takes a reference before the scheduler sees the handler, so the handler lives through the
    // call whatever the outcome.
    IZQScheduleHandlerPtr held(handler);
    int id = -1;
    if (kind == 0)
        id = m_scheduler->schedule(0, queue, at, held);
    else if (kind == 1)
        id = m_scheduler->schedule(false, value, queue, delay, held);
    else
        id = m_scheduler->schedule(cron, 0, queue, held);
    // Only a refused cron text is logged; for the other kinds the caller has nothing but the
    // returned id to go by.
    if (kind == 2 && id == -1) {
        DiagnosticLogger* logger = diag();
        if (logger != nullptr)
            logger->trace(WarningMessage(kFacilityNet, kMsgCronRefused, cron), 2);
    }
    // A handler the scheduler did not keep goes here, with its event.
    return id;
}

int WDXRoot::scheduleAt(plq::util::Time at, ZQScheduleEvent* event, int queue)
{
    if (m_scheduler == nullptr) {
        DumpAssertMessage("control/plqmg_control_http/admin/root/WDXRoot", __LINE__);
        return -1;
    }
    // From here on the event belongs to the handler, so the caller must not delete it, even when
    // the scheduler refuses it.
    return scheduleHandler(new ZQScheduleHandler(event), 0, at, plq::util::TimeSpan(), 0, ZQString(), queue);
}

int WDXRoot::scheduleAt(double secondsSince1970, ZQScheduleEvent* event, int queue)
{
    return scheduleAt(timeFromSeconds(secondsSince1970), event, queue);
}

int WDXRoot::scheduleAfter(plq::util::TimeSpan delay, int value, ZQScheduleEvent* event, int queue)
{
    if (m_scheduler == nullptr) {
        DumpAssertMessage("control/plqmg_control_http/admin/root/WDXRoot", __LINE__);
        return -1;
    }
    return scheduleHandler(new ZQScheduleHandler(event), 1, plq::util::Time(), delay, value, ZQString(), queue);
}

int WDXRoot::scheduleAfter(int delayMs, int value, ZQScheduleEvent* event, int queue)
{
    // The factor is widened to 64 bits before it multiplies the time span.
    return scheduleAfter(plq::util::TimeSpan::millis() * static_cast<int64_t>(delayMs), value, event, queue);
}

int WDXRoot::scheduleCron(const ZQString& cron, ZQScheduleEvent* event, int queue)
{
    if (m_scheduler == nullptr) {
        DumpAssertMessage("control/plqmg_control_http/admin/root/WDXRoot", __LINE__);
        return -1;
    }
    return scheduleHandler(new ZQScheduleHandler(event), 2, plq::util::Time(), plq::util::TimeSpan(), 0, cron,
                           queue);
}

// Ids of 0 and below are turned away here, which covers the -1 and -2 that the queue methods
// return.
bool WDXRoot::cancelSchedule(int id)
{
    if (m_scheduler == nullptr || id <= 0)
        return false;
    return m_scheduler->cancel(id);
}

// On 0 the item owns the caller's reference and releases it after the run. On -1 the reference is
// still the caller's to release.
int WDXRoot::queueFiber(ZQFiberTask* task)
{
    if (state().running.load() == 0 || m_fiberThreadPool == nullptr || task == nullptr)
        return -1;
    auto* item = new QueueFiber(task);
    if (m_fiberThreadPool->addWork(item))
        return 0;
    delete item;
    return -1;
}

// Returns the last sample stored by the monitor, not a fresh reading. With a sample of 200 on 4
// processors, the per-processor figure is 50.
int WDXRoot::getCpuUsage(bool perProcessor) const
{
    int usage = m_cpuUsage.load(std::memory_order_relaxed);
    return perProcessor ? usage / m_cpuCount : usage;
}

int WDXRoot::sampleCpuUsage()
{
    // The control module's shared sample: the core's statistics keep the
    // foundation's reading, whose interval runs from its own previous call.
    return static_cast<int>(plq::zqGetProcessCpuUsage());
}

int WDXRoot::sampleProcessMemory()
{
    return zqGetProcessMemoryPercent();
}

int WDXRoot::sampleSystemMemory()
{
    // Without swap the committed share reads as 0 in the mean.
    return static_cast<int>(zqGetSystemMemoryLoad(false));
}

void WDXRoot::onMonitor(uint32_t code, uint32_t /*lastRun*/, uint32_t /*periodMs*/)
{
    switch (code) {
    case 0:
        // The flag is cleared at the start of each sample, and checkMemory() runs last, once the
        // new readings are stored.
        setLowMemory(false);
        m_cpuUsage.store(sampleCpuUsage(), std::memory_order_relaxed);
        m_processMemory.store(sampleProcessMemory(), std::memory_order_relaxed);
        m_systemMemory.store(sampleSystemMemory(), std::memory_order_relaxed);
        checkMemory();
        break;
    case 1: collectThreadPools(); break;
    case 2: collectSockets(); break;
    case 3: collectStrings(); break;
    case 4: collectPools(); break;
    default: break;
    }
}

// The alarm flag makes each crossing log once. With a threshold of 90, loads of 93, 95 and 88 give
// one warning at 93 and one message at 88. A load equal to the threshold counts as back to normal.
void WDXRoot::checkMemory()
{
    int load = getSystemMemory();
    if (load > getMemoryThreshold()) {
        if (!m_memoryAlarm.load(std::memory_order_relaxed)) {
            setLowMemory(true);
            m_memoryAlarm.store(true, std::memory_order_relaxed);
            logMessage(WarningMessage(kFacilityNet, kMsgMemoryHigh, ZQString::toString(load)));
        }
    } else if (m_memoryAlarm.load(std::memory_order_relaxed)) {
        m_memoryAlarm.store(false, std::memory_order_relaxed);
        logMessage(InformationMessage(kFacilityNet, kMsgMemoryBack, ZQString::toString(load)));
    }
}

void WDXRoot::collectStrings()
{
    // Collects when memory is low or CPU use is below 10. At a CPU reading of 35 with enough
    // memory the pass is skipped, and the next watch or request tries again.
    if (state().running.load() != 0 && (isLowMemory() || m_cpuUsage.load(std::memory_order_relaxed) < 10))
        ZQStrUtil::collectGarbage();
}

// The pools stay the caller's: the root never deletes them, so they must outlive its monitor or be
// set back to null. Null means there is none to collect.
void WDXRoot::setBlockPools(ZQPool<ZQMemory>* small, ZQPool<ZQMemory>* large)
{
    m_smallBlockPool = small;
    m_largeBlockPool = large;
}

void WDXRoot::collectPools()
{
    // The gateway makes none of the object pools, so there only the fiber
    // pool is collected.
    for (ZQPool<ZQMemory>* pool : {m_smallBlockPool, m_largeBlockPool}) {
        if (pool != nullptr)
            pool->doGC(zqGetAvailableVirtualMemory());
    }
    if (m_fiberPool != nullptr)
        m_fiberPool->doGC();
}

// Runs on the monitor's schedule for none of its parts; a type 107 message calls it directly. The
// strings are still subject to the load test in collectStrings(), so they may be left out.
void WDXRoot::collectAll()
{
    collectThreadPools();
    collectSockets();
    collectPools();
    collectStrings();
}
