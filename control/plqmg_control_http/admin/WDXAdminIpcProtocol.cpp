/*
 * Tracks the sessions of core processes and gives each new channel its transport. A session is
 * filed twice: by process id in m_coreSessions, and in the record of its vhost, application,
 * instance and key inside the WDXProcessScope of its adaptor. addCoreSession and removeCoreSession
 * change both under m_lock, so lookups see them in step. The scope's own lock is taken inside
 * m_lock, and that order must be kept. Incoming data passes through onReadComplete, which picks
 * the transport from the first byte and then forwards the buffer.
 */
#include "control/plqmg_control_http/admin/WDXAdminIpcProtocol.h"

#include "PLQMGUtils/ZQAssert.h"
#include "control/plqmg_control_http/admin/WDXCoreRegistry.h"
#include "control/plqmg_control_http/admin/WDXServerSession.h"
#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"
#include "control/plqmg_control_http/util/WDXClientTransport.h"

namespace {

const char kSource[] = "admin/WDXAdminIpcProtocol";

// Empty parts keep their slashes, so ("vh", "", "", "k1") gives "vh///k1" and the parts stay in
// position.
ZQString scopeKeyOf(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& key)
{
    return vhost + u"/" + app + u"/" + inst + u"/" + key;
}

class AccpLimitLookup : public IResourceLimitLookup {
public:
    bool getResourceLimit(const ZQConfigNodePtr& node, const char* key, ZQString& out) override
    {
        // A value below the Admin child wins over the same key directly on the node: with 4 in
        // Admin and 8 outside it, out is 4. After trimming, a blank value counts as missing and
        // the search moves on.
        for (const ZQConfigNodePtr& where : {ZQConfigNode::SafeFindNode(node, ZQString(u"Admin")), node}) {
            ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(where, ZQString(key)), out);
            out.trim();
            if (!out.isEmpty())
                return true;
        }
        return false;
    }
};

}  // namespace

WDXCoreInfo::WDXCoreInfo(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& key)
    : parts{vhost, app, inst, key}
{
}

namespace {

WDXProcessSettings settingsOfKind(int processKind)
{
    WDXProcessSettings settings;
    settings.processKind = processKind;
    return settings;
}

} // namespace

WDXProcessScope::WDXProcessScope(const ZQString& adaptor, const ZQString& confDir, int processKind)
    : m_adaptorName(adaptor), m_rules(new WDXCoreRegistry(confDir, adaptor, settingsOfKind(processKind)))
{
}

WDXProcessScope::~WDXProcessScope() = default;

ZQString WDXProcessScope::computeDistributionKey(const ZQString& vhost, const ZQString& app, const ZQString& inst)
{
    // The rules keep their own lock and read the application's file
    // without it; this scope's records are not touched.
    ZQString key;
    // A failure is reported as an empty key. Callers must tell that apart, since getCoreSessions
    // reads an empty key as every key of the instance.
    if (!m_rules->getProcessSuffix(vhost, app, inst, ZQString(), key))
        key.clear();
    return key;
}

// Returns a copy. An unknown core yields a new record that is not in the map, so changes to its
// fields are lost unless storeCore follows. The pidMap is held by pointer, so changes to an
// existing map's contents reach the stored record too.
WDXCoreInfo WDXProcessScope::findCore(const ZQString& vhost, const ZQString& app, const ZQString& inst,
                                      const ZQString& key)
{
    ZQMutexLock lock(m_lock);
    const ZQString scopeKey = scopeKeyOf(vhost, app, inst, key);
    auto it = m_cores.find(scopeKey);
    if (it != m_cores.end())
        return it->second;
    WDXCoreInfo info(vhost, app, inst, key);
    info.scopeKey = scopeKey;
    return info;
}

std::vector<WDXCoreInfo> WDXProcessScope::findCores(const ZQString& vhost, const ZQString& app, const ZQString& inst)
{
    std::vector<WDXCoreInfo> out;
    ZQMutexLock lock(m_lock);
    for (auto& entry : m_cores) {
        const WDXCoreInfo& c = entry.second;
        if (c.parts[0].equalsIgnoreCase(vhost) && c.parts[1].equalsIgnoreCase(app) && c.parts[2].equalsIgnoreCase(inst))
            out.push_back(c);
    }
    return out;
}

void WDXProcessScope::storeCore(const WDXCoreInfo& info)
{
    ZQMutexLock lock(m_lock);
    // emplace leaves an existing entry alone, so without the erase an update would be dropped
    // silently.
    m_cores.erase(info.scopeKey);
    m_cores.emplace(info.scopeKey, info);
}

void WDXProcessScope::removeCore(const WDXCoreInfo& info)
{
    ZQMutexLock lock(m_lock);
    m_cores.erase(info.scopeKey);
}

WDXAdminIpcProtocol::WDXAdminIpcProtocol(const ZQString& confDir)
    : WDXChannelAdaptor(ZQString(u"WDXAdminIpcProtocol")), m_vhostMgr(new WDXAdminVHostMgr(confDir, this)),
      m_confDir(confDir)
{
}

WDXAdminIpcProtocol::~WDXAdminIpcProtocol()
{
    // Input stops first, then the virtual-host manager goes, as it was built with a pointer to
    // this object and must not outlive it. The maps are cleared last.
    stop();
    m_vhostMgr.reset();
    ZQMutexLock lock(m_lock);
    m_coreSessions.clear();
    m_adaptorScopes.clear();
}

bool WDXAdminIpcProtocol::init(const ZQConfigNodePtr& root, const std::vector<SockAddrStore>& addresses)
{
    ZQConfigNodePtr limits = ZQConfigNode::SafeFindNode(ZQConfigNode::SafeFindNode(root, ZQString(u"Server")),
                                                        ZQString(u"ResourceLimits"));
    ZQConfigNodePtr accp = ZQConfigNode::SafeFindNode(ZQConfigNode::SafeFindNode(limits, ZQString(u"Protocol")),
                                                      ZQString(u"ACCP"));
    // Starting values for the limits, which the lookup may replace from the ACCP node.
    int minIO = -2, maxIO = 16, table = 1000, buckets = 64;
    AccpLimitLookup lookup;
    readIOResourceLimits(&lookup, accp, &minIO, &maxIO, nullptr, nullptr, nullptr, nullptr, nullptr, &table,
                         &buckets, nullptr);
    ZQIOSettings io;
    ZQProtocolAdaptor::readSettings(limits, ZQString(u"ACCP"), io);
    // Set after readSettings so that these four values are the ones start sees. A thread count of
    // zero or below becomes 1; a minIO still at -2, for example, gives one thread.
    io.iocpThreads = unsigned(minIO > 0 ? minIO : 1);
    io.maxThreads = unsigned(maxIO > 0 ? maxIO : 1);
    io.slotCount = table;
    io.stripeCount = buckets;
    return start(io, addresses);
}

// The caller must hold m_lock, because a scope is created and inserted on first use. Even a pure
// query for an unknown adaptor therefore adds a scope.
WDXProcessScope* WDXAdminIpcProtocol::getAdaptorScope(const ZQString& adaptor)
{
    auto it = m_adaptorScopes.find(adaptor);
    if (it != m_adaptorScopes.end())
        return it->second.get();
    WDXProcessScope* scope = new WDXProcessScope(adaptor, m_confDir, m_processKind);
    m_adaptorScopes.emplace(adaptor, std::unique_ptr<WDXProcessScope>(scope));
    return scope;
}

ZQString WDXAdminIpcProtocol::getDistributionKey(const ZQString& adaptor, const ZQString& vhost, const ZQString& app,
                                                 const ZQString& inst)
{
    WDXProcessScope* scope;
    {
        ZQMutexLock lock(m_lock);
        scope = getAdaptorScope(adaptor);
    }
    // Scopes live as long as the adaptor; the key is made without its lock.
    return scope->computeDistributionKey(vhost, app, inst);
}

// out is left unchanged when no session has this process id.
bool WDXAdminIpcProtocol::findCoreSession(int pid, IAdminCoreSessionPtr& out)
{
    ZQMutexLock lock(m_lock);
    auto it = m_coreSessions.find(pid);
    if (it == m_coreSessions.end())
        return false;
    out = it->second;
    return true;
}

void WDXAdminIpcProtocol::getCoreSessions(const ZQString& adaptor, const ZQString& vhost, const ZQString& app,
                                          const ZQString& inst, const ZQString& key,
                                          std::vector<IAdminCoreSessionPtr>& out)
{
    ZQMutexLock lock(m_lock);
    WDXProcessScope* scope = getAdaptorScope(adaptor);
    std::vector<WDXCoreInfo> records;
    // An empty key collects the sessions of every key of the instance, a given key those of one
    // record. Results are appended; out is not cleared first.
    if (!key.isEmpty())
        records.push_back(scope->findCore(vhost, app, inst, key));
    else
        records = scope->findCores(vhost, app, inst);
    for (const WDXCoreInfo& r : records) {
        if (!r.pidMap)
            continue;
        for (auto& c : r.pidMap->cores)
            out.push_back(c.second);
    }
}

bool WDXAdminIpcProtocol::addCoreSession(const IAdminCoreSessionPtr& session)
{
    if (!session)
        return false;
    ZQMutexLock lock(m_lock);
    // Scope part 0 is the adaptor, and parts 1 to 4 are vhost, application, instance and key, in
    // the order findCore takes them.
    WDXProcessScope* scope = getAdaptorScope(session->getScopePart(0));
    WDXCoreInfo info =
        scope->findCore(session->getScopePart(1), session->getScopePart(2), session->getScopePart(3),
                        session->getScopePart(4));
    // A record in state 0 takes no session. The state is not set here, so it must have been stored
    // before the core's session is added.
    if (info.state == 0)
        return false;
    if (!info.pidMap)
        info.pidMap = PlqPIDMapPtr(new PlqPIDMap);
    // A second session with the same process id replaces the first in both maps.
    info.pidMap->cores[session->getCorePid()] = session;
    // Needed because info is a copy: a pidMap created just above would otherwise vanish with it.
    scope->storeCore(info);
    m_coreSessions[session->getCorePid()] = session;
    return true;
}

void WDXAdminIpcProtocol::removeCoreSession(const IAdminCoreSessionPtr& session)
{
    if (!session)
        return;
    ZQMutexLock lock(m_lock);
    WDXProcessScope* scope = getAdaptorScope(session->getScopePart(0));
    WDXCoreInfo info =
        scope->findCore(session->getScopePart(1), session->getScopePart(2), session->getScopePart(3),
                        session->getScopePart(4));
    // Takes effect without storeCore, since the copy and the stored record share this map. When
    // its last session goes, the whole record is removed, its state included.
    if (info.pidMap)
        info.pidMap->cores.erase(session->getCorePid());
    if (!info.pidMap || info.pidMap->cores.empty())
        scope->removeCore(info);
    m_coreSessions.erase(session->getCorePid());
}

bool WDXAdminIpcProtocol::queueWrite(const ZQObjectPtr&)
{
    // Writes are not expected on this object, so a call leaves an assertion message and reports
    // failure.
    DumpAssertMessage(kSource, 110);
    return false;
}

void WDXAdminIpcProtocol::onWriteComplete(const ZQObjectPtr&, uint32_t)
{
    DumpAssertMessage(kSource, 158);
}

void WDXAdminIpcProtocol::onReadComplete(const ZQObjectPtr& channelObject, const ZQBuffer& buffer, uint32_t bytes)
{
    ZQChannelPtr channel(static_cast<ZQChannel*>(channelObject.Ptr()));
    ZQTransportPtr transport = channel->getTransport();
    // Runs while the channel still has its null transport, when the protocol is not yet settled.
    // Once setTransport has replaced it, reads go straight to the last call.
    if (transport->isNull()) {
        // An empty read has no first byte to look at.
        if (bytes == 0 || buffer.length() == 0) {
            transport->close();
            return;
        }
        if (isCoreFirstByte(buffer.begin()[0])) {
            ZQObjectPtr made = createTransport(ZQString(u"RTMPTransport"), channelObject);
            // made keeps the new object alive until the ZQTransportPtr below takes its own
            // reference.
            ZQTransport* created = dynamic_cast<ZQTransport*>(made.Ptr());
            if (created != nullptr) {
                transport = ZQTransportPtr(created);
                channel->setTransport(transport);
            }
        } else {
            DumpAssertMessage(kSource, 136);
        }
        // The transport learns its channel id before it sees data. The first byte was just looked
        // at, not consumed, so the call below passes on the complete buffer.
        transport->onConnect(channel->getId());
    }
    transport->onReadComplete(buffer, bytes);
}

ZQObjectPtr WDXAdminIpcProtocol::createTransport(const ZQString&, const ZQObjectPtr&)
{
    // Both arguments are ignored: whatever name is asked for, the result is a WDXServerTransport.
    return ZQObjectPtr(new WDXServerTransport(this));
}

IWDXServerSession* WDXAdminIpcProtocol::newServerSession()
{
    // This object fills both constructor parameters. The session is not recorded here; it appears
    // in the lookups after addCoreSession.
    return new WDXServerSession(this, this);
}
