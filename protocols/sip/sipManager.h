// sipManager: the SIP plug-in's singleton. It owns the SIP stack (through
// the toolkit layer), the out-of-dialog transaction manager, the sip.xml
// reader with the profile table, the global SIP settings and the choice of
// local addresses.
//
// Threads: the loader's thread makes it and starts the stack thread
// (runSipStack), which builds everything and then runs the event loop;
// every stack event runs there. Settings are written under the profile-table
// lock during a sip.xml read and read anywhere without it (atomics, relaxed:
// no other data is published through them). running, stackInitialized and
// timerEngineReady use acquire/release: the handles and managers written
// before them are read after them.
#ifndef KVR_PROTOCOLS_SIP_SIPMANAGER_H
#define KVR_PROTOCOLS_SIP_SIPMANAGER_H

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/sipProfile.h"
#include "protocols/sip/toolkit/LoadMeter.h"

class CallSessionManager;
class ConfigReader;
class RegisterSessionManager;
class RtpModule;
class SdpManager;
class SipRegistrar;
class SipStackLog;
class SipTransactionManager;
namespace siptk {
class Stack;
class Transaction;
struct StackConfig;
} // namespace siptk

// The values the stack is built with, from the settings and the leg limit.
struct SipStackSizing {
    int maxCallLegs;
    int maxTransactions;
    int maxRegClients;
    int maxConnections;
    int processingQueueSize;
    int numOfReadBuffers; // 0: the layer's default
    unsigned logFilters;
};
SipStackSizing computeStackSizing(unsigned legLimit, int messageQueueSize, int processingThreads, bool debugSIP);

class sipManager : public ZQObject {
public:
    // The singleton, made on the first call (the loader's thread, before any
    // other thread reaches the plug-in).
    static sipManager* getInstance();
    // The singleton, or null before it was made.
    static sipManager* peekInstance();

    sipManager();
    ~sipManager() override;

    // Starts the stack thread; false (logged) when it was not created.
    bool start();
    static int stackThreadMain(void* argument);
    // Gives the calling signalling thread (the stack thread, the call
    // starter) more weight than the call legs' media threads, so that the
    // threads it wakes do not keep preempting it; logged once when the
    // system refuses (the process lacks CAP_SYS_NICE).
    static void favourSignallingThread();
    bool runSipStack();

    // Un-registers, waits 3000 ms, ends the event loop.
    void shutdown();
    // Re-reads sip.xml: 0 success, 1 failure.
    int reload();
    // The status document; null without a configuration reader.
    ZQConfigNodePtr getStatusXml();

    bool setRtpPortRange(int lower, int upper);
    void setInfoTime(int seconds);
    // The overload limit on the stack loop's lag (ms; 0 or less: the default).
    void setMaxStackLag(int milliseconds);
    void setDefaultMgAddress(const ZQString& address);
    ZQString getDefaultMgAddress();

    // Stack thread (or the first read): one profile's change after a read.
    void applyProfileChange(SIPProfilesPtr profile, int change);
    // The local IPv4 address toward a host or host:port.
    ZQString getInterfaceForDestination(const ZQString& destination);
    void logResourceUsage();
    void removeCallLegEntry(const ZQString& uuid);
    void closeLocalAddresses();

    // Runs fn on the stack thread and waits (inline on it, or when no stack
    // was built yet); false when the stack exists but its loop is not
    // running.
    bool runOnStackThread(std::function<void()> fn);
    bool onStackThread() const;
    siptk::Stack* stack() const { return m_stack; }

    // The stack, the managers and the address lists are written
    // by the stack thread before stackInitialized.
    std::map<ZQString, ZQString> interfaceCache; // guarded by mutex
    siptk::Stack* m_stack = nullptr;
    SipTransactionManager* transcMgr = nullptr;
    SdpManager* sdpManager = nullptr;
    RtpModule* rtpModule = nullptr;
    CallSessionManager* callSessionMgr = nullptr;
    SipRegistrar* registrar = nullptr;
    RegisterSessionManager* regSessionMgr = nullptr;
    ConfigReader* configReader = nullptr;
    std::vector<std::string> localAddresses;
    unsigned localAddressCount = 0;
    std::vector<uint16_t> localPorts;
    std::atomic<int> rtpPortUpper{11000};
    std::atomic<int> rtpPortLower{10000};
    std::atomic<int> pingTime{60};
    std::atomic<int> infoTime{10};
    std::atomic<int> dtmfTime{80};
    std::atomic<int> maxStackLag{siptk::kDefaultLagLimitMs}; // ms; overload above it
    // New calls' waits on the gateway's own work, and the INVITEs refused
    // for load by cause; its limit is maxStackLag.
    siptk::CallSetupGauge& setupGauge = siptk::callSetupGauge();
    ZQString gatewayName{"KVR"};
    ZQThreadOnlyMutex mutex; // guards interfaceCache and defaultMgAddress; no other lock is taken under it
    std::atomic<bool> tcpEnable{false};
    std::atomic<bool> running{true};
    std::atomic<bool> debugSIP{false};
    std::atomic<int> registrationExpiration{120};
    std::atomic<int> sessionExpires{3600};
    std::atomic<int> messageQueueSize{0};
    std::atomic<int> processingThreads{0};
    std::atomic<unsigned> maxLegs{0};
    SipStackLog* stackLog = nullptr;
    std::atomic<bool> stackInitialized{false};
    std::atomic<int> sipPort{5060};
    std::atomic<int> rtpTimeout{2};
    // Set while stack timers can be armed (the stack is built, its loop has
    // not ended).
    std::atomic<bool> timerEngineReady{false};
    unsigned regTimers[4] = {1000, 1000000, 300, 432000000};

private:
    ZQString m_defaultMgAddress;
};

// The local address to announce in an answer to a request received on the
// transaction. Stack thread.
ZQString getMGAddressToUse(siptk::Transaction* transaction);

// Builds the layer's configuration from the manager's settings.
void fillStackConfig(sipManager& manager, const SipStackSizing& sizing, siptk::StackConfig& config);

#endif
