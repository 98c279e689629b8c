/*
 * Resolves a virtual host's folder and configuration file while the object is built, collects its
 * application folders and names from there, then keeps its counters and passes messages to its
 * core sessions. The manager builds a host while holding its own lock, so the constructor and the
 * stream manager factory it calls must not look up hosts. Statistics and application names are
 * copied in or out under the host's lock, while core sessions are fetched from the directory on
 * each call and not kept. A failed folder or file lookup still yields a host, one with no
 * directory and no applications.
 */
#include "control/plqmg_control_http/admin/WDXAdminVHost.h"

#include <strings.h>

#include <mutex>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "control/plqmg_control_http/admin/WDXAdminAuth.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"

using namespace kvr_admin_facility;

namespace {

const char kSource[] = "admin/WDXAdminVHost";

// Held both while the factory is replaced and while it runs, so a factory must not call
// setStreamMgrFactory: a std::mutex cannot be taken twice by one thread.
std::mutex g_factoryMutex;
std::function<IAdminStreamMgr*(WDXAdminVHost*)>& streamMgrFactory()
{
    // Created on first use and not deleted, so neither the order of static initialisation nor that
    // of destruction can leave callers with a dead object. An empty function means that no factory
    // is set.
    static auto* f = new std::function<IAdminStreamMgr*(WDXAdminVHost*)>();
    return *f;
}

}  // namespace

// A counter added to the struct needs a line here too, or it is missing from the totals. The
// 32-bit counters wrap: 4294967295 plus 2 gives 1. Takes no lock itself; addStats holds the host's
// lock around it.
void WDXAdminVHostStats::add(const WDXAdminVHostStats& o)
{
    bwIn += o.bwIn;
    bwOut += o.bwOut;
    bytesIn += o.bytesIn;
    bytesOut += o.bytesOut;
    msgIn += o.msgIn;
    msgOut += o.msgOut;
    msgDropped += o.msgDropped;
    totalConnects += o.totalConnects;
    totalDisconnects += o.totalDisconnects;
    accepted += o.accepted;
    rejected += o.rejected;
    normalConnects += o.normalConnects;
    virtualConnects += o.virtualConnects;
    groupConnects += o.groupConnects;
    serviceConnects += o.serviceConnects;
    serviceRequests += o.serviceRequests;
    adminConnects += o.adminConnects;
    debugConnects += o.debugConnects;
    totalApps += o.totalApps;
    totalInstancesLoaded += o.totalInstancesLoaded;
    totalInstancesUnloaded += o.totalInstancesUnloaded;
    for (int i = 0; i < 2; ++i)
        reserved64[i] += o.reserved64[i];
    for (int i = 0; i < 4; ++i)
        reserved32[i] += o.reserved32[i];
    swfAttempts += o.swfAttempts;
    swfExceptions += o.swfExceptions;
    swfFailures += o.swfFailures;
    swfUnsupportedRejects += o.swfUnsupportedRejects;
    swfMatches += o.swfMatches;
    swfRemoteMisses += o.swfRemoteMisses;
    serverBytesIn += o.serverBytesIn;
    serverBytesOut += o.serverBytesOut;
}

bool WDXAdminVHostStats::setByName(const char* key, int64_t v)
{
    // One row per key, with exactly one of the two member pointers set according to the counter's
    // width. The assignment below tests only u32, so a row with both null would write through a
    // null member pointer.
    struct Field {
        const char* name;
        uint32_t WDXAdminVHostStats::*u32;
        uint64_t WDXAdminVHostStats::*u64;
    };
    static const Field fields[] = {
        {"bw_in", &WDXAdminVHostStats::bwIn, nullptr},
        {"bw_out", &WDXAdminVHostStats::bwOut, nullptr},
        {"bytes_in", nullptr, &WDXAdminVHostStats::bytesIn},
        {"bytes_out", nullptr, &WDXAdminVHostStats::bytesOut},
        {"msg_in", &WDXAdminVHostStats::msgIn, nullptr},
        {"msg_out", &WDXAdminVHostStats::msgOut, nullptr},
        {"msg_dropped", &WDXAdminVHostStats::msgDropped, nullptr},
        {"total_connects", &WDXAdminVHostStats::totalConnects, nullptr},
        {"total_disconnects", &WDXAdminVHostStats::totalDisconnects, nullptr},
        {"accepted", &WDXAdminVHostStats::accepted, nullptr},
        {"rejected", &WDXAdminVHostStats::rejected, nullptr},
        {"normal_connects", &WDXAdminVHostStats::normalConnects, nullptr},
        {"virtual_connects", &WDXAdminVHostStats::virtualConnects, nullptr},
        {"group_connects", &WDXAdminVHostStats::groupConnects, nullptr},
        {"service_connects", &WDXAdminVHostStats::serviceConnects, nullptr},
        {"service_requests", &WDXAdminVHostStats::serviceRequests, nullptr},
        {"admin_connects", &WDXAdminVHostStats::adminConnects, nullptr},
        {"debug_connects", &WDXAdminVHostStats::debugConnects, nullptr},
        {"total_apps", &WDXAdminVHostStats::totalApps, nullptr},
        {"total_instances_loaded", &WDXAdminVHostStats::totalInstancesLoaded, nullptr},
        {"total_instances_unloaded", &WDXAdminVHostStats::totalInstancesUnloaded, nullptr},
        {"swf_verification_attempts", &WDXAdminVHostStats::swfAttempts, nullptr},
        {"swf_verification_exceptions", &WDXAdminVHostStats::swfExceptions, nullptr},
        {"swf_verification_failures", &WDXAdminVHostStats::swfFailures, nullptr},
        {"swf_verification_unsupported_rejects", &WDXAdminVHostStats::swfUnsupportedRejects, nullptr},
        {"swf_verification_matches", &WDXAdminVHostStats::swfMatches, nullptr},
        {"swf_verification_remote_misses", &WDXAdminVHostStats::swfRemoteMisses, nullptr},
        {"server_bytes_in", nullptr, &WDXAdminVHostStats::serverBytesIn},
        {"server_bytes_out", nullptr, &WDXAdminVHostStats::serverBytesOut},
    };
    if (key == nullptr)
        return false;
    for (const Field& f : fields) {
        if (strcasecmp(key, f.name) != 0)
            continue;
        // Overwrites the counter instead of adding to it. A 32-bit counter keeps the low 32 bits
        // of the value: 4294967301 is stored as 5.
        if (f.u32 != nullptr)
            this->*f.u32 = uint32_t(v);
        else
            this->*f.u64 = uint64_t(v);
        return true;
    }
    return false;
}

WDXAdminVHost::WDXAdminVHost(const ZQString& confDir, const ZQString& adaptor, const ZQString& vhost,
                             IAdminCoreDirectory* cores)
    : m_adaptor(adaptor), m_name(vhost), m_cores(cores)
{
    {
        // The factory sees a host that has its names but still an empty directory and no
        // applications, because the configuration is read afterwards. The unique_ptr takes
        // ownership of what it returns.
        std::lock_guard<std::mutex> g(g_factoryMutex);
        if (streamMgrFactory())
            m_streamMgr.reset(streamMgrFactory()(this));
    }
    ZQString adaptorDir, vhostDir, file;
    // Each lookup supplies the folder for the next one, so the order matters. The disabled file is
    // tried only when Vhost.xml is not found, which lets a switched-off host still list its
    // applications.
    if (!WDXAdminAuth::findEntry(confDir, adaptor, true, adaptorDir) ||
        !WDXAdminAuth::findEntry(adaptorDir, vhost, true, vhostDir) ||
        (!WDXAdminAuth::findEntry(vhostDir, ZQString(u"Vhost.xml"), false, file) &&
         !WDXAdminAuth::findEntry(vhostDir, ZQString(u"Vhost.xml.disabled"), false, file))) {
        DumpAssertMessage(kSource, __LINE__);
        return;
    }
    ZQConfigNodePtr tree = ZQConfig::processFile(file);
    if (!tree) {
        DumpAssertMessage(kSource, __LINE__);
        return;
    }
    // Set only after the file has been parsed, so a non-empty directory tells that the
    // configuration was read.
    m_directory = vhostDir;
    ZQString list;
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(tree, ZQString(u"AppsDir")), list);
    int start = 0;
    // The test is <= so that the text after the last semicolon is handled too. "/a;/b" has length
    // 5: the pieces start at 0 and 3, then start becomes 6 and the loop ends. An empty list passes
    // once with an empty piece, which is skipped.
    while (start <= list.length()) {
        int end = start;
        while (end < list.length() && list.charAt(end) != u';')
            ++end;
        ZQString piece = list.substring(start, end - start);
        piece.trim();
        plq::util::ZQFileUtil::nameToNative(piece);
        if (!piece.isEmpty() && plq::util::ZQFileUtil::dirExists(piece))
            m_appDirs.push_back(piece);
        start = end + 1;
    }
    // Reached with no AppsDir text, or when none of its folders exists: the applications are then
    // looked for beside the virtual host's own file.
    if (m_appDirs.empty())
        m_appDirs.push_back(vhostDir);
    scanApps();
}

WDXAdminVHost::~WDXAdminVHost() = default;

void WDXAdminVHost::setStreamMgrFactory(std::function<IAdminStreamMgr*(WDXAdminVHost*)> factory)
{
    // Affects only hosts built later; those that exist keep the manager they were given.
    std::lock_guard<std::mutex> g(g_factoryMutex);
    streamMgrFactory() = std::move(factory);
}

std::set<ZQString> WDXAdminVHost::getApplications()
{
    ZQMutexLock lock(m_lock);
    return m_apps;
}

void WDXAdminVHost::scanApps()
{
    // Held over the whole rebuild, folder listing included, so getApplications cannot return a
    // half-filled set. A folder that cannot be listed is skipped and the others still count.
    ZQMutexLock lock(m_lock);
    m_apps.clear();
    for (const ZQString& dir : m_appDirs) {
        std::vector<ZQString> names;
        if (!WDXAdminAuth::listFolders(dir, names))
            continue;
        for (const ZQString& name : names) {
            if (name.equalsIgnoreCase(u"admin"))
                continue;
            // The same name in a second folder is reported but adds no second entry. A folder
            // named twice in AppsDir therefore gives a warning for its application names.
            if (!m_apps.insert(name).second)
                DiagnosticLogger::Instance()->log(WarningMessage(kVHostFacility, int(0x80000561), name));
        }
    }
}

void WDXAdminVHost::getStats(WDXAdminVHostStats& out)
{
    ZQMutexLock lock(m_lock);
    out = m_stats;
}

void WDXAdminVHost::addStats(const WDXAdminVHostStats& in)
{
    ZQMutexLock lock(m_lock);
    m_stats.add(in);
}

void WDXAdminVHost::getCores(const ZQString& app, const ZQString& inst, const ZQString& key,
                             std::vector<IAdminCoreSessionPtr>& out)
{
    // Without a directory the caller's vector is left as it was.
    if (m_cores != nullptr)
        m_cores->getCoreSessions(m_adaptor, m_name, app, inst, key, out);
}

void WDXAdminVHost::forEachCore(const std::function<void(const IAdminCoreSessionPtr&)>& callback)
{
    // The list is complete before the first callback and the host's lock is not held, so a
    // callback may use getStats or addStats.
    std::vector<IAdminCoreSessionPtr> cores;
    getCores(ZQString(), ZQString(), ZQString(), cores);
    for (const IAdminCoreSessionPtr& c : cores)
        callback(c);
}

bool WDXAdminVHost::sendToCores(const plq::ZQMessagePtr& message)
{
    std::vector<IAdminCoreSessionPtr> cores;
    // Collected before the lock is taken, so the directory is not called with the host's lock
    // held. The lock then keeps two messages sent at the same moment from interleaving among the
    // cores.
    getCores(ZQString(), ZQString(), ZQString(), cores);
    ZQMutexLock lock(m_lock);
    for (const IAdminCoreSessionPtr& c : cores) {
        if (c)
            c->send(message);
    }
    // Says that the sends were tried, not that they arrived: it is also true when there are no
    // cores.
    return true;
}

WDXAdminVHostMgr::WDXAdminVHostMgr(const ZQString& confDir, IAdminCoreDirectory* cores)
    : m_confDir(confDir), m_cores(cores)
{
}

WDXAdminVHostMgr::~WDXAdminVHostMgr() = default;

WDXAdminVHostPtr WDXAdminVHostMgr::getVHost(const ZQString& adaptor, const ZQString& vhost)
{
    // Search and construction share one lock, so two threads asking for the same new pair get the
    // same object. The price is that other lookups wait while the first one reads its files.
    ZQMutexLock lock(m_lock);
    auto& hosts = m_hosts[adaptor];
    auto it = hosts.find(vhost);
    if (it != hosts.end())
        return it->second;
    WDXAdminVHostPtr made(new WDXAdminVHost(m_confDir, adaptor, vhost, m_cores));
    // The first spelling becomes the host's name: after a lookup of "Live", one for "live" returns
    // that same host. A host made before its folder existed is kept as well and does not read its
    // file again.
    hosts.emplace(vhost, made);
    return made;
}

void WDXAdminVHostMgr::forEach(const std::function<void(const WDXAdminVHostPtr&)>& callback, const ZQString& adaptor)
{
    // A snapshot whose pointers are used after the lock is released, so a callback may call
    // getVHost. Hosts it creates are not visited in this pass.
    std::vector<WDXAdminVHostPtr> selected;
    {
        ZQMutexLock lock(m_lock);
        for (auto& a : m_hosts) {
            if (!adaptor.isEmpty() && !a.first.equalsIgnoreCase(adaptor))
                continue;
            for (auto& v : a.second)
                selected.push_back(v.second);
        }
    }
    for (const WDXAdminVHostPtr& v : selected)
        callback(v);
}
