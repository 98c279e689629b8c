/*
 * Runs the gateway's SIP side as a whole: brings the stack up on a thread of its own, keeps its
 * settings and shared addresses, and reports its state. start launches the thread, and runSipStack
 * then waits for a local address, reads the configuration, builds the stack and its managers,
 * registers the profiles and stays in the stack's loop until running is cleared. Callers on other
 * threads reach the stack through work posted to it or run on it, and several methods can be
 * called before it exists, so they test their pointers first. stackInitialized, stored with
 * release and loaded with acquire, is the sign that the stack and the managers are fully written.
 * Shared settings are atomics, while the default address and the interface cache share one mutex.
 */
#include "protocols/sip/sipManager.h"

#include <atomic>
#include <cstdio>

#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLegManager.h"
#include "platform/zqPthread.h"
#include "platform/zqResolver.h"
#include "protocols/sip/CallSessionManager.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/RTPSession.h"
#include "protocols/sip/RegisterSessionManager.h"
#include "protocols/sip/SDPSession.h"
#include "protocols/sip/SipCallEvents.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/SipRegistrar.h"
#include "protocols/sip/SipResolver.h"
#include "protocols/sip/SipStackLog.h"
#include "protocols/sip/SipTransactionManager.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

// Null until the first getInstance call. peekInstance hands it out as it is, so its callers must
// be ready for null.
sipManager* g_instance = nullptr;

const unsigned kLoopCheckMs = 2000;
// Used twice in runSipStack: between tries to find a local address, and once more after an address
// has turned up late.
const int kAddressRetryMs = 4000;
const int kShutdownWaitMs = 3000;
const unsigned kLogFiltersDebug = 0x1F;
const unsigned kLogFiltersNormal = 0x1C;

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// Sleeps in short steps so a shut-down is seen soon after the wait.
void sleepMs(int milliseconds)
{
    plq::util::msleep(static_cast<double>(milliseconds));
}

// The parent gets the child by raw pointer through addChild, so nothing here deletes it.
void addText(ZQConfigNode* parent, const char* name, const ZQString& text)
{
    ZQConfigNode* child = new ZQConfigNode(ZQString(name));
    child->setData(text);
    parent->addChild(child);
}

} // namespace

// Derives the stack's pool sizes from the leg limit, taking at least 20 legs. A limit of 100 gives
// 150 call legs, 300 transactions, 100 register clients, 100 connections and a queue of 410; a
// limit of 5 counts as 20 and gives 30, 60, 20, 20 and 90.
SipStackSizing computeStackSizing(unsigned legLimit, int messageQueueSize, int processingThreads, bool debugSIP)
{
    int n = legLimit < 20 ? 20 : static_cast<int>(legLimit);
    SipStackSizing s;
    s.maxCallLegs = n + n / 2;
    s.maxTransactions = 3 * n;
    s.maxRegClients = n;
    s.maxConnections = n;
    // A configured queue size wins over the derived one; zero or less means "derive it".
    s.processingQueueSize = messageQueueSize > 0 ? messageQueueSize : 4 * n + 10;
    // Read buffers are asked for only with processing threads, and follow the final queue size: a
    // queue of 410 gives 205 of them, also when 410 was configured by hand.
    s.numOfReadBuffers = processingThreads > 0 ? s.processingQueueSize / 2 : 0;
    s.logFilters = debugSIP ? kLogFiltersDebug : kLogFiltersNormal;
    return s;
}

// Copies the manager's settings and the computed sizes into the toolkit's configuration. It has to
// run after localPorts was filled from the configured port, as the addresses and ports are taken
// over as they stand at this moment.
void fillStackConfig(sipManager& m, const SipStackSizing& sizing, siptk::StackConfig& c)
{
    c.udpAddresses = m.localAddresses;
    c.udpPorts = m.localPorts;
    c.tcpEnabled = m.tcpEnable.load(std::memory_order_relaxed);
    // TCP listens on the same addresses and ports as UDP. With TCP off its lists are left as the
    // caller passed them.
    if (c.tcpEnabled) {
        c.tcpAddresses = m.localAddresses;
        c.tcpPorts = m.localPorts;
    }
    c.maxCallLegs = sizing.maxCallLegs;
    c.maxTransactions = sizing.maxTransactions;
    c.maxRegClients = sizing.maxRegClients;
    c.maxConnections = sizing.maxConnections;
    c.processingQueueSize = sizing.processingQueueSize;
    c.numOfReadBuffers = sizing.numOfReadBuffers;
    c.numberOfProcessingThreads = m.processingThreads.load(std::memory_order_relaxed);
    // One mask serves the default and each module's filter, so debugSIP switches them all
    // together.
    c.defaultLogFilters = c.msgLogFilters = c.transportLogFilters = c.transactionLogFilters = c.callLogFilters =
        c.stackLogFilters = c.regClientLogFilters = c.transmitterLogFilters = sizing.logFilters;
    c.logEntry = &SipStackLog::logEntry;
    // The log entry function is set in both cases; a null context tells it that no log was opened
    // at start.
    c.logContext = m.stackLog != nullptr && m.stackLog->openedAtStart() ? m.stackLog : nullptr;
    c.generalLingerTimer = 8000;
    c.inviteLingerTimer = 8000;
    c.enableServerAuth = true;
    c.enableInviteProceedingTimeoutState = true;
}

// Creates the manager on first use. The allocation does not throw, so null comes back when memory
// is short, and the next call tries again.
sipManager* sipManager::getInstance()
{
    if (g_instance == nullptr)
        g_instance = new (std::nothrow) sipManager();
    return g_instance;
}

sipManager* sipManager::peekInstance()
{
    return g_instance;
}

// Sets up only what is needed before the stack thread runs. The stack, the registrar and the other
// managers are built in runSipStack, which is why other methods check those pointers.
sipManager::sipManager()
{
    // May end up null; runSipStack, reload and getStatusXml each test for it before they read a
    // configuration.
    configReader = new (std::nothrow) ConfigReader();
    localAddresses.reserve(10);
}

sipManager::~sipManager()
{
    closeLocalAddresses();
    // The inner block matters: it gives the lock back before the registrar is deleted further
    // down, since a mutex must not be destroyed while it is held.
    if (registrar != nullptr) {
        // A running registrar event finishes before the registrar goes.
        ZQMutexLock lock(registrar->lock);
    }
    // The RTP module is ended before it or any of the managers is deleted.
    if (rtpModule != nullptr)
        rtpModule->end();
    delete rtpModule;
    delete transcMgr;
    delete callSessionMgr;
    delete sdpManager;
    delete regSessionMgr;
    delete registrar;
    delete configReader;
}

// True means only that the thread was created. The stack may still be waiting for an address or
// fail later; stackInitialized tells when it is ready. zqCreateThread reports failure with 0.
bool sipManager::start()
{
    if (zqCreateThread(0, &sipManager::stackThreadMain, nullptr, 0) == 0) {
        logger()->log(SIP, ERROR, "cannot create message thread!!!\n");
        return false;
    }
    return true;
}

// Three times the weight of a thread at the default nice value.
const int kSignallingThreadNice = -5;

// Raises the calling thread's priority when it is not high enough yet. A refusal is not an error:
// the thread goes on at its present weight.
void sipManager::favourSignallingThread()
{
    static std::atomic<bool> told{false};
    if (zqPlatformThreadNice() <= kSignallingThreadNice || zqPlatformSetThreadNice(kSignallingThreadNice))
        return;
    // exchange returns the old value, so of all threads that are refused exactly one writes the
    // message.
    if (!told.exchange(true))
        logger()->log(SIP, INFO, "SIP signalling threads run at the default scheduling weight: nice %d needs "
                                 "CAP_SYS_NICE\n",
                      kSignallingThreadNice);
}

// The thread's entry point. The catch-all keeps an exception from leaving the thread function,
// which would bring the whole process down instead of just the SIP side.
int sipManager::stackThreadMain(void*)
{
    favourSignallingThread();
    try {
        sipManager* manager = sipManager::getInstance();
        if (manager != nullptr)
            manager->runSipStack();
    } catch (...) {
        logger()->log(SIP, ERROR, "SIP stack thread ended by an exception\n");
    }
    return 0;
}

// Builds the SIP side step by step and then serves it, returning only when the loop ends or a step
// fails. The order counts: the address comes before the ports, the configuration before the
// sizing, the stack before the managers that take it, and the event handlers before the loop that
// delivers events.
bool sipManager::runSipStack()
{
    KVRLogger* log = logger();
    unsigned limit = KVRCallLegManager::getInstance()->getLimit();
    maxLegs.store(limit, std::memory_order_relaxed);
    stackLog = SipStackLog::getInstance();

    bool failedOnce = false;
    while (localAddressCount == 0) {
        getLocalAddresses(localAddresses, localAddressCount);
        if (localAddressCount == 0) {
            log->log(SIP, DEBUG, "No Interface address found to bind SIP to.. Would try again in 4 secs!!");
            sleepMs(kAddressRetryMs);
            failedOnce = true;
        } else if (failedOnce) {
            // An address that shows up only after a failed try is given one more wait before it is
            // used. Found on the third try, that makes two waits between tries and one after, 12
            // seconds in all; found on the first try, there is no wait.
            sleepMs(kAddressRetryMs);
        }
        // Tested on each pass, so a shutdown during the address wait ends the thread before any
        // stack is built; stackInitialized then stays false.
        if (!running.load(std::memory_order_acquire))
            return true;
    }
    localPorts.assign(localAddressCount, static_cast<uint16_t>(sipPort.load(std::memory_order_relaxed)));

    if (configReader == nullptr) {
        log->log(SIP, ERROR, "Error : Sip Configuration Manager not Loaded");
        return false;
    }
    char host[80];
    // On failure the buffer holds nothing defined, so it is ended by hand before it is read as a
    // string.
    if (!zqGetHostName(host, sizeof host))
        host[0] = '\0';
    setDefaultMgAddress(getHostAddress(ZQString(host)));

    if (!configReader->read(false)) {
        log->log(SIP, DEBUG, "Corrupt sip xml file\n");
        return false;
    }
    // SipPort comes from the read: the ports are known only now.
    localPorts.assign(localAddressCount, static_cast<uint16_t>(sipPort.load(std::memory_order_relaxed)));

    SipStackSizing sizing = computeStackSizing(limit, messageQueueSize.load(std::memory_order_relaxed),
                                               processingThreads.load(std::memory_order_relaxed),
                                               debugSIP.load(std::memory_order_relaxed));
    siptk::StackConfig config;
    fillStackConfig(*this, sizing, config);
    // Kept in a local until construct succeeds. A failed stack is deleted here and m_stack stays
    // null, the value other methods take to mean "no stack".
    siptk::Stack* stackObject = new siptk::Stack();
    int status = stackObject->construct(config);
    if (status != siptk::SIPTK_OK) {
        log->log(SIP, ERROR, "Error : Sip stack could not be constructed : %d\n", status);
        delete stackObject;
        return false;
    }
    m_stack = stackObject;
    // Applies a limit set before the stack existed; setMaxStackLag had only stored it then.
    m_stack->setLagLimit(maxStackLag.load(std::memory_order_relaxed));
    timerEngineReady.store(true, std::memory_order_release);

    regSessionMgr = new (std::nothrow) RegisterSessionManager(m_stack);
    if (regSessionMgr == nullptr) {
        log->log(SIP, ERROR, "Error : Registration manager could not be constructed\n");
        return false;
    }
    transcMgr = new (std::nothrow) SipTransactionManager(m_stack);
    if (transcMgr == nullptr) {
        log->log(SIP, ERROR, "Error : Transaction manager could not be constructed\n");
        return false;
    }
    registrar = new (std::nothrow) SipRegistrar(m_stack);
    if (registrar == nullptr) {
        log->log(SIP, ERROR, "Error : Registrar could not be constructed\n");
        return false;
    }
    // Handlers go in before run is entered and before the profiles below send their first
    // registrations.
    regSessionMgr->installEventHandlers();
    transcMgr->installTransactionHandlers();
    sdpManager = new SdpManager(sizing.maxCallLegs);
    rtpModule = new RtpModule();
    rtpModule->init();
    callSessionMgr = new CallSessionManager();
    setCallLegEvHandlers(m_stack);
    registrar->startSweep();
    registrar->warnOpenProfiles();

    {
        // Holds the profile table still while it is walked. Pings start for each profile;
        // registrations go out only for those with doRegister set, and the default profile is left
        // out.
        ZQMutexLock lock(configReader->lock);
        for (auto& entry : configReader->profiles)
            entry.second->startPing();
        for (auto& entry : configReader->profiles) {
            if (entry.second->doRegister && !entry.second->isDefault)
                regSessionMgr->registerProfile(entry.second);
        }
    }
    // The release store makes the writes above, m_stack and the managers among them, visible to a
    // thread that reads this flag as true with acquire. Anything other threads rely on must be set
    // before it.
    stackInitialized.store(true, std::memory_order_release);
    log->log(SIP, INFO, "SIP stack running on port %d\n", sipPort.load(std::memory_order_relaxed));

    // Blocks for the life of the SIP side. The loop goes on while the function given here returns
    // true, so clearing running is what ends it.
    m_stack->run([this] { return running.load(std::memory_order_acquire); }, kLoopCheckMs);
    timerEngineReady.store(false, std::memory_order_release);
    return true;
}

// Zero or a negative value selects the toolkit's default. The set-up gauge gets the same limit at
// once; the stack gets it here only when it is up, and otherwise from runSipStack.
void sipManager::setMaxStackLag(int milliseconds)
{
    maxStackLag.store(milliseconds > 0 ? milliseconds : siptk::kDefaultLagLimitMs, std::memory_order_relaxed);
    setupGauge.setLimit(maxStackLag.load(std::memory_order_relaxed));
    if (stackInitialized.load(std::memory_order_acquire) && m_stack != nullptr)
        m_stack->setLagLimit(maxStackLag.load(std::memory_order_relaxed));
}

// Blocks its caller for the full three seconds, even when there was nothing to un-register, and
// returns without waiting for the stack thread to end.
void sipManager::shutdown()
{
    // Un-registrations go out on the stack thread; the wait lets them be
    // answered before the loop ends. The stack thread writes the stack and
    // the managers before it sets stackInitialized (release): read only
    // after it (acquire), as a gateway may stop while its stack still
    // starts.
    if (stackInitialized.load(std::memory_order_acquire) && regSessionMgr != nullptr && configReader != nullptr &&
        m_stack != nullptr) {
        // The profile lock is taken when the work runs on the stack thread, not by the caller, who
        // holds no lock while it sleeps.
        m_stack->post([this] {
            ZQMutexLock lock(configReader->lock);
            for (auto& entry : configReader->profiles) {
                if (entry.second->doRegister)
                    regSessionMgr->unregisterProfile(entry.second);
            }
        });
    }
    sleepMs(kShutdownWaitMs);
    running.store(false, std::memory_order_release);
}

// Returns 0 on success and 1 on failure. The open-profile warnings are repeated because the
// profiles may have changed with the read.
int sipManager::reload()
{
    if (configReader == nullptr) {
        logger()->log(SIP, ERROR, "Error : Sip Configuration Manager not Loaded");
        return 1;
    }
    logger()->log(SIP, DEBUG, "Reloading Sip Configurations");
    if (!configReader->read(true)) {
        logger()->log(SIP, ERROR, "Error Reloading Sip Configurations");
        return 1;
    }
    if (registrar != nullptr)
        registrar->warnOpenProfiles();
    return 0;
}

// Builds the status tree: one Profile node for each profile but the default, then a Load node once
// the stack is up. Null without a configuration reader. The profile lock is held until the return,
// so the load part is gathered under it too.
ZQConfigNodePtr sipManager::getStatusXml()
{
    if (configReader == nullptr)
        return ZQConfigNodePtr();
    ZQConfigNodePtr root(new ZQConfigNode(ZQString("Status")));
    ZQConfigNode* registrations = new ZQConfigNode(ZQString("Registrations"));
    root->addChild(registrations);
    ZQConfigNode* list = new ZQConfigNode(ZQString("Profiles"));
    registrations->addChild(list);

    ZQMutexLock lock(configReader->lock);
    for (auto& entry : configReader->profiles) {
        SIPProfilesPtr p = entry.second;
        if (p->isDefault)
            continue;
        SIPProfilesPtr r;
        // Profiles that register are looked up among the gateway's own registrations, the others
        // among the bindings clients made here. r stays null when there is no entry or the manager
        // is not built yet.
        if (p->doRegister && regSessionMgr != nullptr)
            r = regSessionMgr->getRegisteredProfile(p->profileID);
        else if (!p->doRegister && registrar != nullptr)
            r = registrar->getClientBinding(p->profileID);
        bool registered = r && r->registered;
        ZQString status = registered ? ZQString("Registered") : ZQString("UnRegistered");
        ZQString availability = p->availability == SIP_AVAILABILITY_UP ? ZQString("Up") : ZQString("Down");
        // Without registration two cases differ. A fixed remote host needs no binding, so its
        // status is NA, and its availability too when the second address part is "*". A host of
        // "*" depends on a client's binding: without one it shows UnRegistered with availability
        // NA.
        if (!p->doRegister) {
            ZQString host = p->getRemoteAddressPart(1);
            if (host != u"*") {
                status = ZQString("NA");
                if (p->getRemoteAddressPart(2) == u"*")
                    availability = ZQString("NA");
                r = p;
            } else if (!registered) {
                availability = ZQString("NA");
            }
        }
        // With nothing found, the configured profile stands in, so r can be used below without a
        // test.
        if (!r)
            r = p;
        ZQConfigNode* element = new ZQConfigNode(ZQString("Profile"));
        list->addChild(element);
        addText(element, "ProfileID", p->profileID);
        addText(element, "UserName", p->userName);
        addText(element, "Host", r->registered ? r->getRemoteAddress() : r->getRemoteAddressPart(1));
        addText(element, "Context", p->context);
        addText(element, "RegistrationStatus", status);
        addText(element, "Availability", availability);
    }
    if (stackInitialized.load(std::memory_order_acquire) && m_stack != nullptr) {
        // The stack loop's lag over the last seconds and the INVITEs it cost.
        siptk::LoadReport load = m_stack->loadReport();
        ZQConfigNode* node = new ZQConfigNode(ZQString("Load"));
        root->addChild(node);
        // Reused for each number. The longest 64-bit count has 20 digits and fits, and snprintf
        // never writes past the size it is given.
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", load.lagP99Ms);
        addText(node, "StackLagP99Ms", ZQString(text));
        std::snprintf(text, sizeof text, "%.1f", load.lagMaxMs);
        addText(node, "StackLagMaxMs", ZQString(text));
        std::snprintf(text, sizeof text, "%d", load.lagLimitMs);
        addText(node, "StackLagLimitMs", ZQString(text));
        std::snprintf(text, sizeof text, "%d", load.busyPercent);
        addText(node, "StackBusyPercent", ZQString(text));
        // Every INVITE refused for load, and by cause.
        siptk::SetupReport setup = setupGauge.read(siptk::monotonicMs());
        // The stack counts its own refusals for lag, the gauge those for the other causes. The
        // total starts from the stack's count and adds the gauge's from REFUSED_LEG_LIMIT on; the
        // list by cause below picks its source the same way.
        unsigned long long refused = load.refusedInvites;
        for (int cause = siptk::REFUSED_LEG_LIMIT; cause < siptk::LOAD_REFUSALS; ++cause)
            refused += setup.refused[cause];
        std::snprintf(text, sizeof text, "%llu", refused);
        addText(node, "RefusedInvites", ZQString(text));
        ZQConfigNode* causes = new ZQConfigNode(ZQString("RefusedBy"));
        node->addChild(causes);
        for (int cause = 0; cause < siptk::LOAD_REFUSALS; ++cause) {
            unsigned long long n = cause == siptk::REFUSED_STACK_LAG ? load.refusedInvites : setup.refused[cause];
            std::snprintf(text, sizeof text, "%llu", n);
            addText(causes, siptk::CallSetupGauge::refusalName(cause), ZQString(text));
        }
        // What new calls waited for on the gateway's side.
        for (int stage = 0; stage < siptk::SETUP_STAGES; ++stage) {
            ZQConfigNode* wait = new ZQConfigNode(ZQString(siptk::CallSetupGauge::stageName(stage)));
            node->addChild(wait);
            std::snprintf(text, sizeof text, "%.1f", setup.p99Ms[stage]);
            addText(wait, "P99Ms", ZQString(text));
            std::snprintf(text, sizeof text, "%.1f", setup.maxMs[stage]);
            addText(wait, "MaxMs", ZQString(text));
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(setup.waiting[stage]));
            addText(wait, "Waiting", ZQString(text));
        }
    }
    return root;
}

// Takes the bounds in either order, rounds them to even ports and stores them only when all checks
// pass, so a refused range leaves the old one in force.
bool sipManager::setRtpPortRange(int lower, int upper)
{
    KVRLogger* log = logger();
    if (lower < 1 || lower > 65535) {
        log->log(SIP, ERROR, "Error : Invalid lower port num(%d)\n", lower);
        return false;
    }
    if (upper < 1 || upper > 65535) {
        log->log(SIP, ERROR, "Error : Invalid upper port num(%d)\n", upper);
        return false;
    }
    if (lower >= upper) {
        log->log(SIP, ERROR,
                 "Error : Invalid lower port range, lower higher than upper(%d -- %d) will try swiching these\n",
                 lower, upper);
        std::swap(lower, upper);
    }
    // Odd bounds move up to the next even port: 10001 to 20001 becomes 10002 to 20002.
    lower += lower % 2;
    // An odd 65535 would become 65536, past the last port: the highest even
    // port is 65534.
    upper = upper == 65535 ? 65534 : upper + upper % 2;
    // Checked after rounding, as rounding can close the gap: 5001 to 5002 becomes 5002 to 5002 and
    // is refused, while 5000 to 5001 becomes 5000 to 5002 and passes. Equal even bounds also end
    // here.
    if (upper - lower < 2) {
        log->log(SIP, ERROR, "Range of ports too small (%d)\n", upper - lower);
        return false;
    }
    rtpPortLower.store(lower, std::memory_order_relaxed);
    rtpPortUpper.store(upper, std::memory_order_relaxed);
    // Before the call session manager exists the range is just stored. Mind the argument order:
    // the upper port goes first.
    if (callSessionMgr != nullptr)
        callSessionMgr->setMediaPortRange(static_cast<unsigned>(upper), static_cast<unsigned>(lower));
    return true;
}

// Values from 1 to 9 are raised to 10, so 5 is stored as 10; zero, negative values and 10 or more
// are stored unchanged.
void sipManager::setInfoTime(int seconds)
{
    infoTime.store(seconds >= 1 && seconds <= 9 ? 10 : seconds, std::memory_order_relaxed);
}

void sipManager::setDefaultMgAddress(const ZQString& address)
{
    ZQMutexLock lock(mutex);
    m_defaultMgAddress = address;
}

ZQString sipManager::getDefaultMgAddress()
{
    ZQMutexLock lock(mutex);
    return m_defaultMgAddress;
}

// Brings registrations and client bindings in line with one profile's change. The default profile,
// a null one and an unknown change code are left alone.
void sipManager::applyProfileChange(SIPProfilesPtr profile, int change)
{
    if (!profile || profile->isDefault)
        return;
    const char* kind = nullptr;
    switch (change) {
    case SIP_PROFILE_NEW: kind = "New profile"; break;
    case SIP_PROFILE_SERVER_REGISTRATION_CHANGE: kind = "Server registration profile change"; break;
    case SIP_PROFILE_CLIENT_REGISTRATION_CHANGE: kind = "client registration profile change"; break;
    case SIP_PROFILE_DELETED: kind = "Profile Deleted"; break;
    case SIP_PROFILE_NO_CHANGE: kind = "No change"; break;
    default: return;
    }
    // The text becomes a format string: %S is filled with the profile id by the log call, and the
    // added kind must therefore hold no percent sign.
    std::string text = std::string("Reloading Profile : %S - Change - ") + kind;
    logger()->log(SIP, DEBUG, text.c_str(), profile->profileID.c_str());
    if (regSessionMgr != nullptr) {
        bool on = profile->doRegister;
        if (change == SIP_PROFILE_NO_CHANGE && on) {
            // A changed server registration is withdrawn first and made anew only if the profile
            // still registers; a deleted one is just withdrawn. The withdrawal does not look at
            // doRegister, so a profile that has stopped registering loses its old registration as
            // well.
            regSessionMgr->updateProfile(profile);
        } else if (change == SIP_PROFILE_SERVER_REGISTRATION_CHANGE || change == SIP_PROFILE_DELETED) {
            regSessionMgr->unregisterProfile(profile);
            if (on && change == SIP_PROFILE_SERVER_REGISTRATION_CHANGE)
                regSessionMgr->registerProfile(profile);
        } else if (on && (change == SIP_PROFILE_CLIENT_REGISTRATION_CHANGE || change == SIP_PROFILE_NEW)) {
            regSessionMgr->registerProfile(profile);
        }
    }
    // For a profile that does not register itself, an unchanged one keeps its client binding with
    // the new profile data; any other change drops the binding.
    if (!profile->doRegister && registrar != nullptr) {
        if (change == SIP_PROFILE_NO_CHANGE)
            registrar->updateClientProfile(profile);
        else
            registrar->removeBinding(profile->profileID);
    }
}

ZQString sipManager::getInterfaceForDestination(const ZQString& destination)
{
    if (destination.isEmpty())
        return getDefaultMgAddress();
    int colon = destination.indexOf(u':');
    ZQString host = colon < 0 ? destination : destination.substring(0, colon);
    ZQMutexLock lock(mutex);
    auto it = interfaceCache.find(host);
    if (it != interfaceCache.end())
        return it->second;
    ZQString target = host;
    if (isHostName(host)) {
        // A name: the address its last lookup gave; never a lookup here.
        std::vector<std::string> found;
        target = sipres::lastResult(sipres::LOOKUP_HOST_NAME, toBytes(host), found, true) && !found.empty()
                     ? fromBytes(found.front())
                     : ZQString();
    }
    char local[32];
    // The fallback is not cached, so a name whose lookup result arrives later gets its proper
    // interface on the next call. m_defaultMgAddress is read directly because the mutex is already
    // held.
    if (target.isEmpty() || !getLocalInterface(target, local)) {
        logger()->log(SIP, DEBUG, "Could not get Local Interface addr - default MG Address : %S is used",
                      m_defaultMgAddress.c_str());
        return m_defaultMgAddress;
    }
    logger()->log(SIP, DEBUG, "Local Interface : %s will be used for dest ip : %S", local, host.c_str());
    ZQString result(local);
    // Stored under the host as it was asked for, not under the address a name gave, so the next
    // call with that name is answered without the steps above.
    interfaceCache[host] = result;
    return result;
}

// Chooses the gateway address for a transaction: the default without one, loopback for a loopback
// peer, else the transaction's own local address. The interface lookup steps in when that address
// cannot be had or is the wildcard.
ZQString getMGAddressToUse(siptk::Transaction* transaction)
{
    sipManager* m = sipManager::getInstance();
    if (transaction == nullptr)
        return m->getDefaultMgAddress();
    ZQString destination = fromBytes(transaction->currentDestAddress());
    if (destination == u"127.0.0.1")
        return destination;
    std::string local;
    int rv = transaction->currentLocalAddress(local);
    if (rv != siptk::SIPTK_OK) {
        ZQString address = m->getInterfaceForDestination(destination);
        logger()->log(SIP, DEBUG, "getMGAddressToUse::rv=%d, Using MG Address=%S", rv, address.c_str());
        return address;
    }
    if (local == "0.0.0.0") {
        ZQString address = m->getInterfaceForDestination(destination);
        logger()->log(SIP, DEBUG, "getMGAddressToUse::localIp not set, Using MG Address=%S", address.c_str());
        return address;
    }
    logger()->log(SIP, DEBUG, "Local Interface : %s will be used", local.c_str());
    return fromBytes(local);
}

// Logs the toolkit's pool use when transactions run short or debugSIP is on, and otherwise stays
// silent.
void sipManager::logResourceUsage()
{
    if (m_stack == nullptr)
        return;
    siptk::Resources r = m_stack->resources();
    KVRLogger* log = logger();
    // True above 90 percent: with 1000 allocated, 901 in use warns and 900 does not. Multiplying
    // in 64 bits avoids both overflow and a division by an allocation of zero.
    bool warn = static_cast<unsigned long long>(r.transactions.created) * 100 >
                static_cast<unsigned long long>(r.transactions.allocated) * 90;
    if (warn)
        log->log(SIP, WARNING, "Number of current transactions is about to reach the limit.");
    if (!warn && !debugSIP.load(std::memory_order_relaxed))
        return;
    // Each entry refers to a count inside r rather than holding its own, so r must outlive the
    // table.
    struct Line {
        const char* format;
        const siptk::ResourceCount& count;
    } lines[] = {
        {"No. of call-legs\tallocated : %d\tcreated : %d", r.callLegs},
        {"No. of Transcs\tallocated : %d\tcreated : %d", r.transactions},
        {"No. of connections\tallocated : %d\tcreated : %d", r.connections},
        {"No. of Readbuffers\tallocated : %d\tcreated : %d", r.readBuffers},
        {"No. of pQueueElem\tallocated : %d\tcreated : %d", r.queueElements},
        {"No. of pQueueEvent\tallocated : %d\tcreated : %d", r.queueEvents},
        {"No. of out-of-resource events\tallocated : %d\tcreated : %d", r.outOfResourceEvents},
        {"No. of msgpool\tallocated : %d\tcreated : %d", r.msgPool},
        {"No. of genpool\tallocated : %d\tcreated : %d", r.genPool},
        {"No. of hdrpool\tallocated : %d\tcreated : %d", r.hdrPool},
        {"No. of timerpool\tallocated : %d\tcreated : %d", r.timerPool},
    };
    for (const Line& line : lines)
        log->log(SIP, DEBUG, line.format, static_cast<int>(line.count.allocated), static_cast<int>(line.count.created));
}

void sipManager::removeCallLegEntry(const ZQString& uuid)
{
    logger()->log(SIP, DEBUG, "Removing Call Leg Entry for UUID %S\n", uuid.c_str());
}

void sipManager::closeLocalAddresses()
{
    // The stack's transports live as long as the stack, which is never
    // destroyed while the process runs.
    if (m_stack == nullptr)
        logger()->log(SIP, DEBUG, "No transport mgr hanlde - cant remove connection\n");
}

// Runs fn on the stack thread and returns when it is done. Called from that thread it runs fn in
// place, as the thread would otherwise wait for itself; with no stack yet it runs fn on the
// caller's thread and returns true.
bool sipManager::runOnStackThread(std::function<void()> fn)
{
    if (m_stack == nullptr || m_stack->isStackThread()) {
        fn();
        return true;
    }
    return m_stack->runSync(std::move(fn));
}

// False on each thread as long as there is no stack.
bool sipManager::onStackThread() const
{
    return m_stack != nullptr && m_stack->isStackThread();
}
