// WDXCoreRegistry: the core processes an administration adaptor knows, and
// the rules that decide which core process runs an application instance.
//
// Each application names a process scope (one process per adaptor, virtual
// host, application or instance), a distribution (how one scope's work is
// spread over several processes) and a process count; the registry turns
// these into a core-process identifier "vhost:app|inst>suffix" (the parts
// the scope does not use left empty) and hands out descriptors
// (WDXCoreInfo) for it: registered ones, or new ones it remembers as
// pending until the core registers.
//
// Beside it stand the virtual-host switches, which rename a virtual host's
// Vhost.xml to Vhost.xml.disabled and back. Adaptor and virtual-host names
// must be single path components (no '/', '\', "..", NUL): a name taken from
// a request never reaches outside the configuration tree.
//
// Nothing in the gateway starts the inter-process adaptor this serves.
//
// Threads: one lock guards the tables, the scope cache and the round-robin
// counters; the application loader is called under it.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXCOREREGISTRY_H
#define KVR_CONTROL_HTTP_ADMIN_WDXCOREREGISTRY_H

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/WDXAdminIpcProtocol.h"

// Descriptor states handed out by the registry.
enum WDXCoreState {
    CORE_NO_APP = -1,         // the request named no application
    CORE_APP_UNREADABLE = -2, // the application's configuration is missing or unreadable
    CORE_VHOST_OFF = 0,       // its virtual host is switched off
    CORE_NEW = 2,             // made by a lookup
    CORE_FOUND = 3,           // a registered descriptor a lookup found again (or parsed from an identifier)
};

enum WDXScopeKind { SCOPE_INSTANCE = 2, SCOPE_APP = 3, SCOPE_VHOST = 4, SCOPE_ADAPTOR = 5 };
enum WDXDistributeKind {
    DISTRIBUTE_DEFAULT = 0,
    DISTRIBUTE_CLIENTS = 1,
    DISTRIBUTE_INSTANCES = 2,
    DISTRIBUTE_APPS = 3,
    DISTRIBUTE_VHOSTS = 4
};

struct WDXProcessScopeRecord {
    int scope = SCOPE_VHOST;
    int distribute = DISTRIBUTE_DEFAULT;
    int numProcs = 0;
    int roundRobin = 0;
    int rollOver = 0; // seconds
    int maxCores = 0;
};

// The server-wide switches the scope rules consult.
struct WDXProcessSettings {
    // 1 forces adaptor scope and one process.
    int serverProcess = 0;
    bool allowInstanceScope = true;
    bool allowAppScope = true;
    bool allowAdaptorScope = true;
    // The root's process kind: the rules' warnings are logged only in a
    // process of kind 3.
    int processKind = 0;
};

// Core-process identifier texts and descriptors.
namespace WDXCoreId {
// "vhost:app|inst>suffix".
ZQString make(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& suffix);
// The identifier of the scope kind: instance: all four parts; application:
// "vhost:app|>suffix"; virtual host: "vhost:|>suffix"; adaptor ":|>suffix".
ZQString forScope(int scope, const ZQString& vhost, const ZQString& app, const ZQString& inst,
                  const ZQString& suffix);
// A descriptor with the parts of an identifier, state 3.
WDXCoreInfo parse(const ZQString& id);
// Descriptor order: by the number after the first '_' of the suffixes.
bool lessBySuffix(const WDXCoreInfo& a, const WDXCoreInfo& b);
// Whether two suffixes name one process slot: both hold '_' and the texts
// after their first '_' are equal without regard to case.
bool sameSlot(const ZQString& a, const ZQString& b);
int scopeKind(const ZQString& text);
int distributeKind(const ZQString& text);
const char* scopeName(int kind);
const char* distributeName(int kind);
} // namespace WDXCoreId

class WDXCoreRegistry {
public:
    // Loads an application's configuration for a virtual host; false when
    // it is missing or unreadable.
    using AppLoader = std::function<bool(const ZQString& vhost, const ZQString& app, ZQConfigNodePtr& out)>;
    using Clock = std::function<int64_t()>;

    // confDir: the server's configuration folder; adaptor: the adaptor
    // whose virtual hosts lie below it. Without a loader, an application's
    // Application.xml is read from its folder below the virtual host's
    // folder, else the virtual host's own Application.xml.
    WDXCoreRegistry(const ZQString& confDir, const ZQString& adaptor, const WDXProcessSettings& settings = {},
                    AppLoader loader = nullptr);

    // The descriptor serving (vhost, app, inst); register: remember its
    // identifier as handed out.
    WDXCoreInfo getCore(const ZQString& vhost, const ZQString& app, const ZQString& inst, bool registerFlag);
    bool find(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& suffix,
              WDXCoreInfo& out);
    void registerCore(const WDXCoreInfo& info);
    void removeCore(const WDXCoreInfo& info);
    bool isPending(const WDXCoreInfo& info);
    WDXCoreInfo lookup(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& suffix,
                       bool registerFlag);
    // Registered descriptors matching the names (empty matches anything).
    std::vector<WDXCoreInfo> listMatching(const ZQString& vhost, const ZQString& app, const ZQString& inst);
    // Descriptors of the identifiers handed out more than age seconds ago.
    std::vector<WDXCoreInfo> listStale(int64_t ageSeconds);

    bool getProcessScope(const ZQString& vhost, const ZQString& app, WDXProcessScopeRecord& out);
    // The process suffix for a client of (vhost, app, inst); false when the
    // application's configuration cannot be loaded.
    bool getProcessSuffix(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& clientKey,
                          ZQString& out);

    // Virtual-host switches; false for a refused name or a failed rename.
    bool switchOff(const ZQString& adaptor, const ZQString& vhost);
    bool switchOn(const ZQString& adaptor, const ZQString& vhost);
    bool isSwitchedOn(const ZQString& adaptor, const ZQString& vhost);

    // For tests: the clock in whole seconds.
    void setClock(Clock clock) { m_clock = std::move(clock); }

private:
    // The cached record of (vhost, app); false when loadScope has none.
    bool scopeLocked(const ZQString& vhost, const ZQString& app, WDXProcessScopeRecord*& out) REQUIRES(m_lock);
    // Reads the application's process settings into the cache unless they
    // are there; the file is read with no lock held. False when they cannot
    // be read.
    bool loadScope(const ZQString& vhost, const ZQString& app) EXCLUDES(m_lock);
    bool suffixLocked(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& clientKey,
                      ZQString& out) REQUIRES(m_lock);
    WDXCoreInfo lookupLocked(const ZQString& id, bool registerFlag) REQUIRES(m_lock);
    bool vhostFile(const ZQString& adaptor, const ZQString& vhost, const char16_t* name, ZQString& path) const;
    bool loadApp(const ZQString& vhost, const ZQString& app, ZQConfigNodePtr& out) const;
    int64_t now() const;

    ZQString m_confDir;
    ZQString m_adaptor;
    WDXProcessSettings m_settings;
    AppLoader m_loader;
    Clock m_clock;
    ZQThreadOnlyMutex m_lock;
    std::map<ZQString, WDXProcessScopeRecord> m_scopes GUARDED_BY(m_lock);
    std::map<ZQString, WDXCoreInfo> m_registered GUARDED_BY(m_lock);
    std::map<ZQString, int64_t> m_pending GUARDED_BY(m_lock);
};

#endif
