// WDXAdminServer: the administration server of the control plug-in. The
// plug-in's root runs it in three steps on its control thread: startup
// (configuration, the administration adaptor with its listening sockets,
// the core protocol object with the virtual-host registry, the queue
// "__KVR_REGISTRY__"), run (the adaptor accepts, the queue receives, the
// processes of sub-type 2 are told) and shutdown (adaptor and queue
// stopped). What the server needs of the root (configuration, scheduler,
// the root's own queue, start-up variables, the monitor) comes through
// IAdminRoot.
//
// Listening: every AdminServer/HostPort address, or 127.0.0.1:2222 when none
// is configured. A port that cannot be opened is logged and skipped; with no
// listener at all startup fails (the gateway runs on without the plug-in).
// Without an administrator who can log in (a User with a password in a
// users file), startup fails with the reason logged.
//
// Threads: startup, run and shutdown on the control thread; onIpcMessage on
// the receiver threads of the two queues; sampleBandwidth on the monitor's
// thread. The bandwidth sample is kept under one lock.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINSERVER_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINSERVER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/WDXAdminIpcProtocol.h"
#include "control/plqmg_control_http/admin/WDXAdminLogin.h"
#include "control/plqmg_control_http/admin/amf/ZQAmfValue.h"
#include "control/plqmg_control_http/util/ZQEventScheduler.h"
#include "control/plqmg_control_http/util/ZQServerStats.h"

// What the administration server uses of the plug-in's root.
class IAdminRoot {
public:
    virtual ~IAdminRoot() = default;
    // The main tree of the server configuration and the path of its file.
    virtual ZQConfigNodePtr configRoot() = 0;
    virtual ZQString configFile() = 0;
    // The root's event scheduler (the adaptor's expiry pass runs on it).
    virtual ZQEventScheduler* scheduler() = 0;
    // The root's own inter-process queue; null when it has none.
    virtual ZQIpcQueue* rootQueue() = 0;
    // A start-up variable ("WDX_APP", "WDX_ADAPTOR", "WDX_NAME").
    virtual ZQString startupVariable(const char16_t* name) = 0;
    // Asks the root's monitor to call the server's onMonitor(kind) every
    // period seconds.
    virtual void addMonitorWatch(int seconds, int kind) = 0;
    // A message of the queues that the server does not handle itself.
    virtual void onRootIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                                  unsigned length) = 0;
    // The root's process kind (3: a core process, whose scope rules log).
    virtual int processKind() { return 0; }
};

class WDXAdminServer {
public:
    static constexpr int kBandwidthWatch = 6;

    // statsName: the shared statistics' name (tests give their own).
    explicit WDXAdminServer(IAdminRoot* root, const ZQString& statsName = ZQServerStats::DEFAULT_NAME);
    virtual ~WDXAdminServer();
    WDXAdminServer(const WDXAdminServer&) = delete;
    WDXAdminServer& operator=(const WDXAdminServer&) = delete;

    // The one server of the process (null before it is made and after it
    // is destroyed).
    static WDXAdminServer* instance();

    bool startup();
    // True when the last startup found no administrator who can log in
    // (the configuration itself was read).
    bool noAdministrator() const { return m_noAdministrator; }
    bool run();
    bool shutdown();
    void onIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data, unsigned length);
    void onMonitor(int kind);
    void sampleBandwidth();

    // A statistics message (type 200) of a core: adaptor, virtual host and
    // the counters of its object. False, after an assertion report, when
    // it does not hold exactly those three values with a non-empty object.
    static bool readVHostStats(const unsigned char* data, unsigned length, ZQString& adaptor, ZQString& vhost,
                               WDXAdminVHostStats& stats);
    // A core-close message (type 410): adaptor, virtual host, core pid.
    static bool readCloseCore(const unsigned char* data, unsigned length, ZQString& adaptor, ZQString& vhost,
                              int& pid);
    // The one service startServer acts on: AdminServer/ServiceName, else
    // "KVR" (the gateway's unit).
    const ZQString& getServiceName() const { return m_serviceName; }

    // The listening addresses of the AdminServer/HostPort elements of root
    // (the fallback 127.0.0.1:2222 when none gives a usable address).
    static std::vector<SockAddrStore> configuredAddresses(const ZQConfigNodePtr& root, bool* fallback = nullptr);

    // The core protocol's address, AdminServer/IpcHostPort: host and port
    // (11110 when the value gives none); false when the host does not
    // resolve. No listener is made for it.
    static bool ipcAddress(const ZQConfigNodePtr& root, SockAddrStore& out);
    // The address startup read (empty when it did not resolve).
    const std::vector<SockAddrStore>& getIpcAddress() const { return m_ipcAddress; }

    // The port of the fallback listener on 127.0.0.1 (2222; tests use a
    // port of their own).
    void setFallbackPort(int port) { m_fallbackPort = port; }

    WDXAdminAdaptor* getAdaptor() const { return m_adaptor.get(); }
    // The connection factory the adaptor made in startup uses (set before).
    void setConnectionFactory(IAdminConnectionFactory* factory) { m_factory = factory; }
    WDXAdminIpcProtocol* getIpcProtocol() const { return m_ipc.get(); }
    WDXAdminVHostMgr* getVHostMgr() const { return m_ipc ? m_ipc->getVHostMgr() : nullptr; }
    WDXAdminLogin* getLogin() const { return m_login.get(); }
    ZQServerStats& serverStats() { return *m_stats; }
    IAdminRoot* getRoot() const { return m_root; }
    const ZQString& getServerName() const { return m_serverName; }
    const ZQString& getConfigDir() const { return m_configDir; }
    bool isRegistry() const { return m_registry; }
    void getBandwidth(uint32_t& in, uint32_t& out);
    ZQIpcQueue* getAdminQueue() const;

private:
    bool m_noAdministrator = false;
    class AdminQueue;
    IAdminConnectionFactory* m_factory = nullptr;
    bool createListeners(const ZQString& name);
    bool createIpcQueue();
    void reapProcess();
    void onVHostStats(const unsigned char* data, unsigned length);
    void onCloseCore(const unsigned char* data, unsigned length);

    IAdminRoot* m_root;
    std::unique_ptr<WDXAdminAdaptor> m_adaptor;
    std::unique_ptr<WDXAdminIpcProtocol> m_ipc;
    std::vector<SockAddrStore> m_ipcAddress;
    std::unique_ptr<WDXAdminLogin> m_login;
    ZQString m_serverName;
    ZQString m_configDir;
    std::unique_ptr<ZQServerStats> m_stats;
    std::unique_ptr<AdminQueue> m_queue;
    ZQString m_adaptorName;
    ZQString m_instanceName;
    ZQString m_serviceName = u"KVR";
    bool m_registry = false;
    int m_fallbackPort = 2222;

    ZQThreadOnlyMutex m_bandwidthLock;
    uint32_t m_bytesInRate GUARDED_BY(m_bandwidthLock) = 0;
    uint32_t m_bytesOutRate GUARDED_BY(m_bandwidthLock) = 0;
    uint64_t m_lastBytesIn GUARDED_BY(m_bandwidthLock) = 0;
    uint64_t m_lastBytesOut GUARDED_BY(m_bandwidthLock) = 0;
    double m_lastSample GUARDED_BY(m_bandwidthLock);
};

// Result records of administration methods: {level, code, timestamp} in an
// object value; "data" or a named ECMA array appended; an error record.
ZQDataArray* createResult(ZQAmfValue& out, bool ok, uint32_t messageId);
ZQDataArray* addDataArray(ZQDataArray* object);
ZQDataArray* addArray(ZQDataArray* object, const char* name);
void setErrorResult(const char* parameter, uint32_t codeId, uint32_t descriptionId, ZQDataArray* object);

#endif
