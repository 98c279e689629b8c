// The hub of the RTMP plug-in: a process-wide singleton that owns the
// registry connections named in rtmp.xml, the leg and control services the
// applications ask for, the RTMP profiles, the cause texts and the one
// message thread (rtmpMsgReadThread). The thread hands each queued message
// to the service that owns its connection, handles the registries' own
// messages (service requests, status) and runs the housekeeping every 10 s:
// ended services are dropped, failed registries reconnected and the core's
// system state passed on.
//
// Locks: the service lock guards both service tables, the profile table
// and the last system state (the stopping flag is read under it); the
// registry lock guards both registry tables and the reconnect pass (the
// stopping flag is set under it). Whoever holds both takes the service
// lock first. Both are re-entrant.
#ifndef KVR_PROTO_RTMP_RTMPCONNECTIONMANAGER_H
#define KVR_PROTO_RTMP_RTMPCONNECTIONMANAGER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "core/IkvrPluginManager.h"
#include "core/KVRTypes.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLegService.h"
#include "protocols/plqmg_proto_rtmp/RTMPServices.h"
#include "protocols/plqmg_proto_rtmp/RtmpCallControlService.h"
#include "protocols/plqmg_proto_rtmp/RtmpCauseTable.h"

// Numbers tests change; set before the manager starts.
struct RtmpManagerSettings {
    int readinessPolls = 91;        // 1000 ms sleeps waiting for the runtime
    uint32_t housekeepingMillis = 10000;
    uint32_t reconnectMillis = 10000;
};
extern RtmpManagerSettings g_rtmpManagerSettings;

class RTMPConnectionManager;
class RTMPConnectionManagerPtr : public ZQPtr<RTMPConnectionManager> {
public:
    RTMPConnectionManagerPtr(RTMPConnectionManager* manager = nullptr) : ZQPtr<RTMPConnectionManager>(manager) {}
    RTMPConnectionManagerPtr(const RTMPConnectionManagerPtr& other) = default;
    RTMPConnectionManagerPtr& operator=(const RTMPConnectionManagerPtr& other) = default;
    ~RTMPConnectionManagerPtr() override = default;
};

class RTMPConnectionManager : public RTMPService {
public:
    // The first call makes and starts the manager (cause table, queue,
    // message thread, rtmp.xml of the configuration directory); later calls
    // ignore their argument.
    static RTMPConnectionManagerPtr getInstance(IkvrPluginManager* pluginManager = nullptr);
    // The manager when it exists, without making it.
    static RTMPConnectionManagerPtr peekInstance();

    // A manager of its own for tests: the cause table and the queue, but no
    // thread and no configuration read.
    explicit RTMPConnectionManager(IkvrPluginManager* pluginManager);
    // Starts rtmpMsgReadThread; false (logged) when it cannot be made.
    bool startThread();

    // rtmp.xml of the gateway's configuration directory, or the file given.
    void loadConfig();
    void loadConfigFile(const ZQString& path);

    // Housekeeping, then the manager's own queue (message thread).
    void onMessage() override;
    void housekeeping();
    // Closes the connected registries once and stops honouring requests.
    void closeRegistries();
    bool isStopping();

    // "changePluginConf_rtmp": true when a service request was posted.
    bool changePluginConf(const ZQString& arguments);
    bool RequestServiceConnection(int category, const ZQString& url, const ZQString& passcode,
                                  const ZQString& serviceName);
    // The status document of "getPluginStatus_rtmp".
    ZQConfigNodePtr getStatus();

    // Lookups; none when nothing matches.
    RTMPCallLegServicePtr findLegService(const ZQString& url);
    RtmpCallControlServicePtr findControlService(const ZQString& url);
    RTMPCallLegServicePtr findConnectedLegService(const ZQString& url);
    RTMPServicePtr getService(const ZQString& key, int category);
    RtmpProfilePtr findProfileById(const ZQString& id);
    RtmpProfilePtr findProfileByUrl(const ZQString& url);
    ZQConfigNodePtr getCallLegsNode();
    ZQConfigNodePtr getAuxConnectionPoolNode();
    ZQString getCauseText(int cause) const { return m_causes.getCauseText(cause); }
    // The plug-in manager given at creation (codecs, audio dumps); may be
    // null in tests.
    IkvrPluginManager* getPluginManager() const { return m_pluginManager; }
    // The core's state last passed to the leg services.
    KVRSysState lastSystemState();
    // Whether a control service may be made for url: its scheme, host and
    // port are those of a control registry or a profile written in
    // rtmp.xml.
    bool isControlUrlAllowed(const ZQString& url);

    RtmpMGMessageQueuePtr getMessageQueue() const { return m_queue; }
    // Service requests ("onRequest") the message thread has taken off the
    // queue, honoured or refused: lets tests wait until one was dealt with.
    uint64_t serviceRequestsTakenForTest() const { return m_requestsTaken.load(); }
    size_t legServiceCount();
    size_t controlServiceCount();
    // Copies of the registry tables, key to connection.
    std::map<ZQString, RTMPConnectionPtr> legRegistries();
    std::map<ZQString, RTMPConnectionPtr> controlRegistries();
    bool autoProfiles();
    ZQString defaultContext();
    ZQString defaultPasscode();

    // The message thread's body; never returns.
    void runMessageThread();

    // The scheme of every URL the manager builds ("rtmp" or "rtmps").
    static ZQString s_connectionProtocol;

private:
    void readTree(const ZQConfigNodePtr& root);
    void readRegistries(const ZQConfigNodePtr& root, bool leg) REQUIRES(m_registryLock);
    void readProfiles(const ZQConfigNodePtr& root) REQUIRES(m_serviceLock);
    RTMPConnectionPtr makeRegistry(const ZQString& url, int category);
    void reconnectRegistries();
    void handleServiceRequest(const RtmpMGMessagePtr& message);

    std::map<ZQString, RTMPCallLegServicePtr> m_legServices GUARDED_BY(m_serviceLock);
    std::map<ZQString, RtmpCallControlServicePtr> m_controlServices GUARDED_BY(m_serviceLock);
    std::map<ZQString, RTMPConnectionPtr> m_legRegistries GUARDED_BY(m_registryLock);
    std::map<ZQString, RTMPConnectionPtr> m_controlRegistries GUARDED_BY(m_registryLock);
    RtmpMGMessageQueuePtr m_queue;
    std::atomic<uint64_t> m_requestsTaken{0};
    bool m_autoProfile GUARDED_BY(m_serviceLock) = false;
    ZQString m_defaultContext GUARDED_BY(m_serviceLock);
    ZQString m_defaultPasscode GUARDED_BY(m_serviceLock);
    bool m_stopping = false; // written under both locks, read under either
    ZQThreadOnlyMutex m_serviceLock;
    ZQThreadOnlyMutex m_registryLock;
    KVRSysState m_lastSystemState GUARDED_BY(m_serviceLock);
    std::map<ZQString, RtmpProfilePtr> m_profiles GUARDED_BY(m_serviceLock);
    ZQConfigNodePtr m_config;
    IkvrPluginManager* m_pluginManager;
    RtmpCauseTable m_causes;
    uint32_t m_lastReconnect = 0;
};

#endif
