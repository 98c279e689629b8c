// WDXAdminIpcProtocol: the adaptor of the core protocol ("ACCP") through
// which core processes of a media server would connect to the
// administration server, and the owner of the virtual-host registry. The
// gateway builds it at start-up and never starts it: its core tables stay
// empty and the registry is what the administration connections use.
//
// When started, a connection whose first byte is an RTMP handshake version
// (0x00-0x03 or 0x80-0xFF) gets the RTMP transport; a core registers under
// its process id and its scope, and the virtual hosts find their cores here.
//
// Threads: the core tables under one lock (then a scope record's lock, in
// that order); the registry has its own lock.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINIPCPROTOCOL_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINIPCPROTOCOL_H

#include <map>
#include <memory>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/WDXAdminVHost.h"
#include "control/plqmg_control_http/admin/WDXChannelAdaptor.h"
#include "control/plqmg_control_http/util/WDXSession.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

// The cores that serve one scope, by process id.
class PlqPIDMap : public ZQObject {
public:
    std::map<int, IAdminCoreSessionPtr> cores;
};
class PlqPIDMapPtr : public ZQPtr<PlqPIDMap> {
public:
    PlqPIDMapPtr(PlqPIDMap* ptr = nullptr) : ZQPtr<PlqPIDMap>(ptr) {}
    PlqPIDMapPtr(const PlqPIDMapPtr& other) = default;
    PlqPIDMapPtr& operator=(const PlqPIDMapPtr& other) = default;
    ~PlqPIDMapPtr() override = default;
};

// One scope's record: its four scope texts, whether a core may serve it
// (state 0: none may), and the cores that do.
struct WDXCoreInfo {
    WDXCoreInfo(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& key);
    virtual ~WDXCoreInfo() = default;
    WDXCoreInfo(const WDXCoreInfo&) = default;
    WDXCoreInfo& operator=(const WDXCoreInfo&) = default;

    ZQString parts[4];
    int state = 1;
    PlqPIDMapPtr pidMap;
    int second = 0;
    ZQString scopeKey;
};

// The process-scope records of one adaptor name.
class WDXCoreRegistry;

class WDXProcessScope {
public:
    // confDir: the server's configuration folder, where the scope rules
    // find each application's process settings.
    // processKind: the root's process kind, for the rules' messages.
    explicit WDXProcessScope(const ZQString& adaptor, const ZQString& confDir = ZQString(), int processKind = 0);
    ~WDXProcessScope();
    // A copy of the record of the scope (a new, unfiled one when absent).
    WDXCoreInfo findCore(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& key);
    // The records under (vhost, app, inst), in key order.
    std::vector<WDXCoreInfo> findCores(const ZQString& vhost, const ZQString& app, const ZQString& inst);
    void storeCore(const WDXCoreInfo& info);
    void removeCore(const WDXCoreInfo& info);
    const ZQString& getAdaptorName() const { return m_adaptorName; }
    // The distribution key that the application's process settings give
    // (virtual host, application, instance): the process suffix of the
    // scope rules; empty when the application's configuration cannot be
    // read or it spreads over one process.
    ZQString computeDistributionKey(const ZQString& vhost, const ZQString& app, const ZQString& inst);

private:
    struct NoCase {
        bool operator()(const ZQString& a, const ZQString& b) const { return a.compareIgnoreCaseTo(b.c_str()) < 0; }
    };
    ZQThreadOnlyMutex m_lock;
    ZQString m_adaptorName;
    std::map<ZQString, WDXCoreInfo, NoCase> m_cores GUARDED_BY(m_lock);
    // Made with the scope, never replaced; locks itself.
    const std::unique_ptr<WDXCoreRegistry> m_rules;
};

class WDXAdminIpcProtocol : public WDXChannelAdaptor, public IAdminCoreDirectory, public IWDXSessionMaker {
public:
    // confDir: the server's configuration folder (the virtual hosts' root).
    explicit WDXAdminIpcProtocol(const ZQString& confDir);
    ~WDXAdminIpcProtocol() override;

    // Reads Server/ResourceLimits/Protocol/ACCP of root and starts the
    // engine and the listeners of addresses (nothing in the gateway calls it).
    bool init(const ZQConfigNodePtr& root, const std::vector<SockAddrStore>& addresses);
    // The root's process kind, handed to the scope rules made afterwards.
    void setProcessKind(int kind) { m_processKind = kind; }
    // The distribution key of (virtual host, application, instance) in the
    // scope of the adaptor name.
    ZQString getDistributionKey(const ZQString& adaptor, const ZQString& vhost, const ZQString& app,
                                const ZQString& inst);

    bool findCoreSession(int pid, IAdminCoreSessionPtr& out) override;
    void getCoreSessions(const ZQString& adaptor, const ZQString& vhost, const ZQString& app, const ZQString& inst,
                         const ZQString& key, std::vector<IAdminCoreSessionPtr>& out) override;
    bool addCoreSession(const IAdminCoreSessionPtr& session);
    void removeCoreSession(const IAdminCoreSessionPtr& session);
    WDXAdminVHostMgr* getVHostMgr() { return m_vhostMgr.get(); }

    // Cores are written to through their transport, never here.
    bool queueWrite(const ZQObjectPtr& channel) override;
    void onReadComplete(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes) override;
    void onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes) override;
    ZQObjectPtr createTransport(const ZQString& name, const ZQObjectPtr& channel) override;
    IWDXClientSession* newClientSession() override { return nullptr; }
    // The session of a core's connection (made only once the protocol is
    // started, which the gateway never does).
    IWDXServerSession* newServerSession() override;

    // Whether a first byte opens a core connection (plain RTMP handshakes).
    static bool isCoreFirstByte(uint8_t byte) { return int8_t(byte) <= 3; }

private:
    WDXProcessScope* getAdaptorScope(const ZQString& adaptor) REQUIRES(m_lock);

    ZQThreadOnlyMutex m_lock;
    std::map<ZQString, std::unique_ptr<WDXProcessScope>> m_adaptorScopes GUARDED_BY(m_lock);
    std::map<int, IAdminCoreSessionPtr> m_coreSessions GUARDED_BY(m_lock);
    std::unique_ptr<WDXAdminVHostMgr> m_vhostMgr;
    ZQString m_confDir;
    int m_processKind = 0;
};

#endif
