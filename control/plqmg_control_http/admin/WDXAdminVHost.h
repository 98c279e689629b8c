// Virtual hosts of the administration server: one WDXAdminVHost per
// (adaptor, virtual host) pair that an administrator or a core process has
// named, made on the first lookup and kept for the life of the registry
// WDXAdminVHostMgr. A virtual host reads its Vhost.xml (or, when switched
// off, Vhost.xml.disabled) once, lists the applications of its application
// folders, adds up the statistics core processes report for it, owns its
// log-stream manager and finds the core sessions that serve it.
//
// Names are matched without regard to case. A name that is no single path
// component, or a folder that does not exist, gives a virtual host without
// folders or applications: a lookup never reaches outside the
// configuration tree.
//
// Threads: the registry's lock serialises lookups (construction included);
// each virtual host's lock guards its statistics and application set.
// Callbacks run without either lock.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINVHOST_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINVHOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/zqmessage.h"

// Counters reported by core processes for one virtual host.
struct WDXAdminVHostStats {
    uint32_t bwIn = 0, bwOut = 0;
    uint64_t bytesIn = 0, bytesOut = 0;
    uint32_t msgIn = 0, msgOut = 0, msgDropped = 0;
    uint32_t totalConnects = 0, totalDisconnects = 0, accepted = 0, rejected = 0;
    uint32_t normalConnects = 0, virtualConnects = 0, groupConnects = 0, serviceConnects = 0;
    uint32_t serviceRequests = 0, adminConnects = 0, debugConnects = 0;
    uint32_t totalApps = 0, totalInstancesLoaded = 0, totalInstancesUnloaded = 0;
    // Kept by the record, filled by no key.
    uint64_t reserved64[2] = {0, 0};
    uint32_t reserved32[4] = {0, 0, 0, 0};
    uint32_t swfAttempts = 0, swfExceptions = 0, swfFailures = 0, swfUnsupportedRejects = 0;
    uint32_t swfMatches = 0, swfRemoteMisses = 0;
    uint64_t serverBytesIn = 0, serverBytesOut = 0;

    void add(const WDXAdminVHostStats& other);
    // The counter named key (case-insensitive, as in a core's statistics
    // message); false for an unknown key.
    bool setByName(const char* key, int64_t value);
};

// A core process's session as the virtual hosts see it.
class IAdminCoreSession : public ZQObject {
public:
    virtual int getCorePid() const = 0;
    // The scope the core named: 0 adaptor, 1 virtual host, 2 application,
    // 3 instance, 4 distribution key.
    virtual ZQString getScopePart(int index) const = 0;
    virtual bool send(const plq::ZQMessagePtr& message) = 0;
    virtual void close() = 0;
};
class IAdminCoreSessionPtr : public ZQPtr<IAdminCoreSession> {
public:
    IAdminCoreSessionPtr(IAdminCoreSession* ptr = nullptr) : ZQPtr<IAdminCoreSession>(ptr) {}
    IAdminCoreSessionPtr(const IAdminCoreSessionPtr& other) = default;
    IAdminCoreSessionPtr& operator=(const IAdminCoreSessionPtr& other) = default;
    ~IAdminCoreSessionPtr() override = default;
};

// Where the virtual hosts find the cores: the inter-process protocol.
class IAdminCoreDirectory {
public:
    virtual ~IAdminCoreDirectory() = default;
    virtual void getCoreSessions(const ZQString& adaptor, const ZQString& vhost, const ZQString& app,
                                 const ZQString& inst, const ZQString& key, std::vector<IAdminCoreSessionPtr>& out) = 0;
    virtual bool findCoreSession(int pid, IAdminCoreSessionPtr& out) = 0;
};

// A virtual host's log-stream manager (built with the log streams); the
// virtual host only owns it.
class IAdminStreamMgr {
public:
    virtual ~IAdminStreamMgr() = default;
    // A core's log message for the administration stream its "stream"
    // member names.
    virtual void onLog(const plq::ZQMessagePtr& message) { (void)message; }
};

class WDXAdminVHost : public ZQObject {
public:
    // confDir: the folder of the server's main configuration file.
    WDXAdminVHost(const ZQString& confDir, const ZQString& adaptor, const ZQString& vhost,
                  IAdminCoreDirectory* cores);
    ~WDXAdminVHost() override;

    const ZQString& getAdaptor() const { return m_adaptor; }
    const ZQString& getName() const { return m_name; }
    const ZQString& getDirectory() const { return m_directory; }
    std::vector<ZQString> getAppDirectories() const { return m_appDirs; }
    std::set<ZQString> getApplications();
    IAdminStreamMgr* getStreamMgr() const { return m_streamMgr.get(); }

    // Rebuilds the application set from the application folders.
    void scanApps();
    void getStats(WDXAdminVHostStats& out);
    void addStats(const WDXAdminVHostStats& in);
    void forEachCore(const std::function<void(const IAdminCoreSessionPtr&)>& callback);
    void getCores(const ZQString& app, const ZQString& inst, const ZQString& key,
                  std::vector<IAdminCoreSessionPtr>& out);
    bool sendToCores(const plq::ZQMessagePtr& message);

    // Makes each new virtual host's log-stream manager (set once by the
    // plug-in; none: no manager).
    static void setStreamMgrFactory(std::function<IAdminStreamMgr*(WDXAdminVHost*)> factory);

private:
    ZQString m_adaptor;
    ZQString m_name;
    IAdminCoreDirectory* m_cores;
    ZQThreadOnlyMutex m_lock;
    std::unique_ptr<IAdminStreamMgr> m_streamMgr;
    WDXAdminVHostStats m_stats GUARDED_BY(m_lock);
    ZQString m_directory;
    std::vector<ZQString> m_appDirs;
    std::set<ZQString> m_apps GUARDED_BY(m_lock);
};

class WDXAdminVHostPtr : public ZQPtr<WDXAdminVHost> {
public:
    WDXAdminVHostPtr(WDXAdminVHost* ptr = nullptr) : ZQPtr<WDXAdminVHost>(ptr) {}
    WDXAdminVHostPtr(const WDXAdminVHostPtr& other) = default;
    WDXAdminVHostPtr& operator=(const WDXAdminVHostPtr& other) = default;
    ~WDXAdminVHostPtr() override = default;
};

class WDXAdminVHostMgr {
public:
    WDXAdminVHostMgr(const ZQString& confDir, IAdminCoreDirectory* cores);
    virtual ~WDXAdminVHostMgr();

    // Never null: made on the first lookup of the pair.
    WDXAdminVHostPtr getVHost(const ZQString& adaptor, const ZQString& vhost);
    // Every virtual host (adaptor empty) or those of one adaptor, called
    // without the registry's lock.
    void forEach(const std::function<void(const WDXAdminVHostPtr&)>& callback, const ZQString& adaptor = ZQString());

private:
    struct NoCase {
        bool operator()(const ZQString& a, const ZQString& b) const { return a.compareIgnoreCaseTo(b.c_str()) < 0; }
    };
    ZQString m_confDir;
    IAdminCoreDirectory* m_cores;
    ZQThreadOnlyMutex m_lock;
    std::map<ZQString, std::map<ZQString, WDXAdminVHostPtr, NoCase>, NoCase> m_hosts GUARDED_BY(m_lock);
};

#endif
