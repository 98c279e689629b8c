/*
 * Turns a virtual host, application and instance into the id of the core process that serves them,
 * and records which ids have a registered core and which are still awaited. loadScope reads an
 * application's process rules and caches them; suffixLocked then picks a process slot from the
 * cached rules, and lookupLocked finds the id or reports it as new. The maps share m_lock, which
 * callers of the methods ending in Locked must already hold. loadScope comes first for a pair,
 * since the locked methods consult only the cache. Virtual hosts are switched on and off by
 * renaming their configuration file.
 */
#include "control/plqmg_control_http/admin/WDXCoreRegistry.h"

#include <cstdlib>
#include <ctime>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "control/plqmg_control_http/admin/WDXAdminAuth.h"
#include "control/plqmg_control_http/util/ZQStreamUrl.h"

using plq::util::ZQFileUtil;

namespace {

// The facilities of the scope rules' messages: one text, and a setting's
// name, value and what became of it.
const int kScopeFacility = 277;
const int kSettingFacility = 269;

const char16_t kVHostFile[] = u"Vhost.xml";
const char16_t kVHostFileOff[] = u"Vhost.xml.disabled";

ZQString trimmed(const ZQString& s)
{
    ZQString out(s);
    out.trimSlashes();
    return out;
}

// A name that may become one path component: no separator, no "..", no NUL.
bool isSafeName(const ZQString& name)
{
    return WDXAdminAuth::isPathComponent(name) && name.indexOf(u"..") < 0;
}

ZQString nodeText(const ZQConfigNodePtr& node, const char16_t* name)
{
    ZQString out;
    ZQConfigNode::GetNodeDataStr(ZQConfigNode::SafeFindNode(node, ZQString(name)), out);
    out.trim();
    return out;
}

bool oneOf(const ZQString& text, std::initializer_list<const char16_t*> names)
{
    for (const char16_t* n : names)
        if (text.equalsIgnoreCase(ZQString(n)))
            return true;
    return false;
}

// The number after the first underscore: "_3" gives 3, and a text without an underscore gives 0.
// With a roll-over period in front, as in "_28_2", atoi stops at the second underscore and the
// result is the period, 28.
int suffixNumber(const ZQString& suffix)
{
    const int at = suffix.indexOf(u'_');
    return at < 0 ? 0 : std::atoi(suffix.substring(at + 1, -1).toMultiByte().c_str());
}

} // namespace

namespace WDXCoreId {

// Separators are written even around empty parts, so parse can tell the parts apart:
// "live:chat|room1>_2", or "live:|>" for a virtual host alone.
ZQString make(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& suffix)
{
    return vhost + u":" + app + u"|" + inst + u">" + suffix;
}

ZQString forScope(int scope, const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& suffix)
{
    // Parts finer than the scope are blanked, so all requests that share a process get the same
    // id. With application scope, instances room1 and room2 of chat both become "live:chat|>" plus
    // the suffix.
    switch (scope) {
    case SCOPE_INSTANCE:
        return make(vhost, app, inst, suffix);
    case SCOPE_APP:
        return make(vhost, app, ZQString(), suffix);
    case SCOPE_ADAPTOR:
        return make(ZQString(), ZQString(), ZQString(), suffix);
    default:
        return make(vhost, ZQString(), ZQString(), suffix);
    }
}

WDXCoreInfo parse(const ZQString& id)
{
    // Takes the parts off from the right, undoing make. "live:chat|room1>_2" gives suffix "_2",
    // then instance "room1", application "chat" and virtual host "live". A missing separator
    // leaves its part empty, and a further colon stays in the virtual host: "a:b:chat|>" gives
    // "a:b".
    ZQString rest = id, vhost, app, inst, suffix;
    int at = rest.lastIndexOf(u'>');
    if (at >= 0) {
        suffix = rest.substring(at + 1, -1);
        rest = rest.substring(0, at);
    }
    at = rest.lastIndexOf(u'|');
    if (at >= 0) {
        inst = rest.substring(at + 1, -1);
        rest = rest.substring(0, at);
    }
    at = rest.lastIndexOf(u':');
    if (at >= 0) {
        app = rest.substring(at + 1, -1);
        rest = rest.substring(0, at);
    }
    vhost = rest;
    WDXCoreInfo info(vhost, app, inst, suffix);
    info.scopeKey = id;
    // Only a preset: lookupLocked replaces it with the real result, while listStale returns it
    // unchanged.
    info.state = CORE_FOUND;
    return info;
}

bool lessBySuffix(const WDXCoreInfo& a, const WDXCoreInfo& b)
{
    // Orders by the first number only, so with roll-over two slots of the same period compare as
    // equal.
    return suffixNumber(a.parts[3]) < suffixNumber(b.parts[3]);
}

bool sameSlot(const ZQString& a, const ZQString& b)
{
    const int i = a.indexOf(u'_'), j = b.indexOf(u'_');
    // Compares everything after the first underscore, period included: "_28_2" and "_29_2" differ.
    // Two empty suffixes do not match either, because both sides need an underscore.
    return i >= 0 && j >= 0 && a.substring(i + 1, -1).equalsIgnoreCase(b.substring(j + 1, -1));
}

int scopeKind(const ZQString& text)
{
    if (oneOf(text, {u"adaptor"}))
        return SCOPE_ADAPTOR;
    if (oneOf(text, {u"app", u"application"}))
        return SCOPE_APP;
    if (oneOf(text, {u"inst", u"instance"}))
        return SCOPE_INSTANCE;
    // Missing or unknown text ends here, so virtual host scope is the default.
    return SCOPE_VHOST;
}

int distributeKind(const ZQString& text)
{
    if (oneOf(text, {u"vhosts", u"vhost"}))
        return DISTRIBUTE_VHOSTS;
    if (oneOf(text, {u"apps", u"app", u"applications", u"application"}))
        return DISTRIBUTE_APPS;
    if (oneOf(text, {u"insts", u"inst", u"instances", u"instance"}))
        return DISTRIBUTE_INSTANCES;
    if (oneOf(text, {u"clients", u"client"}))
        return DISTRIBUTE_CLIENTS;
    return DISTRIBUTE_DEFAULT;
}

const char* scopeName(int kind)
{
    // Indexed by the scope number, so the order must follow the constants. loadScope and
    // suffixLocked also rely on this numbering when they compare scopes with distributions.
    static const char* const names[] = {"0 (unknown)", "1 (unknown)", "inst", "app", "vhost", "adaptor"};
    return kind >= 0 && kind <= 5 ? names[kind] : "unknown";
}

const char* distributeName(int kind)
{
    static const char* const names[] = {"default", "clients", "insts", "apps", "vhosts", "5 (unknown)"};
    return kind >= 0 && kind <= 5 ? names[kind] : "unknown";
}

} // namespace WDXCoreId

WDXCoreRegistry::WDXCoreRegistry(const ZQString& confDir, const ZQString& adaptor, const WDXProcessSettings& settings,
                                 AppLoader loader)
    : m_confDir(confDir), m_adaptor(adaptor), m_settings(settings), m_loader(std::move(loader))
{
}

int64_t WDXCoreRegistry::now() const
{
    // A clock put in place of the system's must count in seconds as well, because ageSeconds is
    // subtracted from its result.
    return m_clock ? m_clock() : int64_t(std::time(nullptr));
}

bool WDXCoreRegistry::vhostFile(const ZQString& adaptor, const ZQString& vhost, const char16_t* name,
                                ZQString& path) const
{
    ZQString adaptorDir, vhostDir;
    // Both names are checked before they are used to search the folders. The file itself is not
    // required to exist, since switching needs the path of a file that is yet to be created by the
    // rename.
    if (!isSafeName(adaptor) || !isSafeName(vhost) || !WDXAdminAuth::findEntry(m_confDir, adaptor, true, adaptorDir) ||
        !WDXAdminAuth::findEntry(adaptorDir, vhost, true, vhostDir))
        return false;
    path = vhostDir + u"/" + name;
    return true;
}

bool WDXCoreRegistry::loadApp(const ZQString& vhost, const ZQString& app, ZQConfigNodePtr& out) const
{
    // A loader replaces the file search altogether, name checks included, and its result is passed
    // on as it is.
    if (m_loader)
        return m_loader(vhost, app, out);
    ZQString adaptorDir, vhostDir, appDir, file;
    if (!isSafeName(m_adaptor) || !isSafeName(vhost) || !isSafeName(app) ||
        !WDXAdminAuth::findEntry(m_confDir, m_adaptor, true, adaptorDir) ||
        !WDXAdminAuth::findEntry(adaptorDir, vhost, true, vhostDir))
        return false;
    // The application's own folder comes first; without a folder, or without a file in it, the
    // Application.xml of the virtual host's folder serves instead.
    if (!(WDXAdminAuth::findEntry(vhostDir, app, true, appDir) &&
          WDXAdminAuth::findEntry(appDir, ZQString(u"Application.xml"), false, file)) &&
        !WDXAdminAuth::findEntry(vhostDir, ZQString(u"Application.xml"), false, file))
        return false;
    out = ZQConfig::processFile(file, false);
    return bool(out);
}

bool WDXCoreRegistry::scopeLocked(const ZQString& vhost, const ZQString& app, WDXProcessScopeRecord*& out)
{
    auto cached = m_scopes.find(vhost + u":" + app);
    if (cached == m_scopes.end())
        return false;
    // Points into the map, so it may be used only while the lock is held. suffixLocked advances
    // the round-robin counter through it.
    out = &cached->second;
    return true;
}

// Returns true once a record for the pair is cached. A failed load stores nothing, so the next
// call tries the file again.
bool WDXCoreRegistry::loadScope(const ZQString& vhost, const ZQString& app)
{
    const ZQString key = vhost + u":" + app;
    {
        ZQMutexLock lock(m_lock);
        if (m_scopes.find(key) != m_scopes.end())
            return true;
    }
    // The application's file is read with no lock held.
    WDXProcessScopeRecord rec;
    // This application needs no file: it gets application scope and the record's default values
    // for the rest.
    if (app.equalsIgnoreCase(ZQString(u"registry"))) {
        rec.scope = SCOPE_APP;
    } else {
        ZQConfigNodePtr config;
        // Only the file search uses the substitute name; the cache key keeps the empty virtual
        // host, so later lookups with an empty name find the record.
        if (!loadApp(vhost.isEmpty() ? ZQString(u"_defaultVHost_") : vhost, app, config))
            return false;
        ZQConfigNodePtr process = ZQConfigNode::SafeFindNode(config, ZQString(u"Process"));
        rec.scope = WDXCoreId::scopeKind(nodeText(process, u"Scope"));
        const bool forced = m_settings.serverProcess == 1;
        const bool logs = m_settings.processKind == 3;
        // The forced case comes first and so overrides both the file and the allow settings.
        // Otherwise a scope that is not allowed falls back to the virtual host, with a warning for
        // instance and application scope and silently for adaptor scope.
        if (forced) {
            rec.scope = SCOPE_ADAPTOR;
        } else if ((rec.scope == SCOPE_INSTANCE && !m_settings.allowInstanceScope) ||
                   (rec.scope == SCOPE_APP && !m_settings.allowAppScope)) {
            if (logs)
                DiagnosticLogger::Instance()->log(
                    WarningMessage(kScopeFacility, int(rec.scope == SCOPE_INSTANCE ? 0x8000051F : 0x8000051E),
                                   vhost + u":" + app));
            rec.scope = SCOPE_VHOST;
        } else if (rec.scope == SCOPE_ADAPTOR && !m_settings.allowAdaptorScope) {
            rec.scope = SCOPE_VHOST;
        }
        ZQConfigNodePtr distribute = ZQConfigNode::SafeFindNode(process, ZQString(u"Distribute"));
        ZQString distText;
        ZQConfigNode::GetNodeDataStr(distribute, distText);
        distText.trim();
        rec.distribute = WDXCoreId::distributeKind(distText);
        // A distribution must be finer than the scope it spreads.
        if (rec.distribute >= rec.scope) {
            // With application scope (3), "vhosts" (4) is reset here while "insts" (2) stays.
            // After the reset, suffixLocked uses the level just below the scope.
            rec.distribute = DISTRIBUTE_DEFAULT;
            if (logs)
                DiagnosticLogger::Instance()->log(ErrorMessage(
                    kSettingFacility, int(0xC00004A8), ZQString(u"Application/Process/Distribute"), distText,
                    ZQString(WDXCoreId::distributeName(DISTRIBUTE_DEFAULT)) + u" to be compatible with " +
                        ZQString(WDXCoreId::scopeName(rec.scope)) + u"."));
        }
        // Text that is no number gives 0, which suffixLocked treats like a single process.
        if (distribute)
            rec.numProcs = std::atoi(distribute->getAttribute(ZQString(u"numprocs")).toMultiByte().c_str());
        // Must follow the attribute's reading, or the file's number would win over the forced
        // single process.
        if (forced)
            rec.numProcs = 1;
        ZQConfigNodePtr lifeTime = ZQConfigNode::SafeFindNode(process, ZQString(u"LifeTime"));
        rec.rollOver = nodeText(lifeTime, u"RollOver").atoi();
        rec.maxCores = nodeText(lifeTime, u"MaxCores").atoi();
        // A roll-over period raises a missing or lower MaxCores to 1; without one the value stays
        // as read.
        if (rec.rollOver > 0 && rec.maxCores < 1)
            rec.maxCores = 1;
        // The roll-over is only reported here, not cleared: the suffix still carries its period.
        if (rec.distribute != DISTRIBUTE_CLIENTS) {
            if (rec.rollOver > 0 && logs)
                DiagnosticLogger::Instance()->log(ErrorMessage(
                    kSettingFacility, int(0xC0000579), ZQString(u"Application/Process/MaxCores"),
                    ZQString::toString(rec.maxCores),
                    ZQString(u"rolling over plqcore processes even though distribution is not set to clients")));
            // One instance never spreads over several processes.
            if (rec.scope == SCOPE_INSTANCE && rec.numProcs >= 2) {
                if (logs)
                    DiagnosticLogger::Instance()->log(ErrorMessage(
                        kSettingFacility, int(0xC00004A8), ZQString(u"Application/Process/Scope.numprocs"),
                        ZQString::toString(rec.numProcs),
                        ZQString(u"1, to prevent app inst getting split among multiple processes")));
                // Otherwise a default distribution would come out as scope 2 minus 1, which is
                // clients, and the calls for one instance would be dealt out in turn over several
                // processes.
                rec.numProcs = 1;
            }
        }
    }
    ZQMutexLock lock(m_lock);
    // A record another thread stored meanwhile stays.
    m_scopes.emplace(key, rec);
    return true;
}

bool WDXCoreRegistry::suffixLocked(const ZQString& vhost, const ZQString& app, const ZQString& inst,
                                   const ZQString& clientKey, ZQString& out)
{
    (void)clientKey;
    WDXProcessScopeRecord* rec = nullptr;
    if (!scopeLocked(vhost, app, rec))
        return false;
    out.clear();
    // One process without roll-over needs no slot, so the empty suffix is a success and not a
    // failure.
    if (rec->rollOver <= 0 && rec->numProcs <= 1)
        return true;
    out = ZQString(u"_");
    // The period number changes every rollOver seconds and with it the id, which leads new
    // requests to a new process. At second 7250 with a roll-over of 3600 the text is "_2_", and an
    // index follows only when there are several processes.
    if (rec->rollOver > 0)
        out += ZQString::toString((long long)(now() / rec->rollOver)) + u"_";
    const int n = rec->numProcs;
    if (n > 1) {
        // Without an explicit distribution the level just below the scope is used: virtual host
        // scope (4) spreads by application (3), application scope (3) by instance (2).
        const int effective = rec->distribute != DISTRIBUTE_DEFAULT ? rec->distribute : rec->scope - 1;
        unsigned index;
        if (effective == DISTRIBUTE_CLIENTS) {
            // Clients take the slots in turn: with three processes 0, 1, 2, then 0 again. Each
            // call uses up a slot, even a mere query through getProcessSuffix. The unsigned
            // arithmetic lets the counter wrap where a signed increment would overflow.
            index = unsigned(rec->roundRobin) % unsigned(n);
            rec->roundRobin = int(unsigned(rec->roundRobin) + 1);
        } else {
            // The key grows with the fineness of the distribution: "live", then "live|chat", then
            // "live|chat:room1". Equal keys hash to the same index, so an instance keeps its
            // process as long as numProcs and the period stay the same.
            ZQString key = vhost;
            if (effective <= DISTRIBUTE_APPS)
                key += ZQString(u"|") + app;
            if (effective <= DISTRIBUTE_INSTANCES)
                key += ZQString(u":") + inst;
            index = hashString(key.toMultiByte().c_str()) % unsigned(n);
        }
        out += ZQString::toString(index);
    }
    return true;
}

WDXCoreInfo WDXCoreRegistry::lookupLocked(const ZQString& id, bool registerFlag)
{
    auto held = m_registered.find(id);
    if (held != m_registered.end()) {
        // The stored record is changed as well, so a core registered as new is reported as found
        // from its first lookup on.
        if (held->second.state == CORE_NEW)
            held->second.state = CORE_FOUND;
        return held->second;
    }
    WDXCoreInfo info = WDXCoreId::parse(id);
    info.state = CORE_NEW;
    ZQString file;
    // Ids without a virtual host, as adaptor scope makes them, skip this test. A host that has
    // only the disabled file counts as off, because only Vhost.xml is looked for.
    if (!info.parts[0].isEmpty() &&
        !(vhostFile(m_adaptor, info.parts[0], kVHostFile, file) && ZQFileUtil::fileExists(file)))
        info.state = CORE_VHOST_OFF;
    // Each flagged lookup renews the time, so listStale measures from the latest request and not
    // from the first.
    if (registerFlag)
        m_pending[id] = now();
    return info;
}

WDXCoreInfo WDXCoreRegistry::getCore(const ZQString& vhostIn, const ZQString& appIn, const ZQString& instIn,
                                     bool registerFlag)
{
    const ZQString vhost = trimmed(vhostIn), app = trimmed(appIn), inst = trimmed(instIn);
    // Called before the lock is taken, since it locks for itself and reads files. Its result can
    // be ignored: a pair that did not load has no cached scope, and the test below catches that.
    loadScope(vhost, app);
    ZQMutexLock lock(m_lock);
    WDXProcessScopeRecord* rec = nullptr;
    ZQString suffix;
    if (!scopeLocked(vhost, app, rec) || !suffixLocked(vhost, app, inst, ZQString(), suffix)) {
        WDXCoreInfo empty{ZQString(), ZQString(), ZQString(), ZQString()};
        // The parts are empty in both cases; the state alone tells a missing application name from
        // one whose rules could not be loaded.
        empty.state = app.isEmpty() ? CORE_NO_APP : CORE_APP_UNREADABLE;
        return empty;
    }
    return lookupLocked(WDXCoreId::forScope(rec->scope, vhost, app, inst, suffix), registerFlag);
}

bool WDXCoreRegistry::find(const ZQString& vhost, const ZQString& app, const ZQString& inst, const ZQString& suffix,
                           WDXCoreInfo& out)
{
    ZQMutexLock lock(m_lock);
    // Looks only at registered cores and, unlike lookup, neither changes a state nor marks the id
    // as pending.
    auto it = m_registered.find(WDXCoreId::make(vhost, app, inst, suffix));
    if (it == m_registered.end())
        return false;
    out = it->second;
    return true;
}

void WDXCoreRegistry::registerCore(const WDXCoreInfo& in)
{
    WDXCoreInfo info(in);
    // Trimmed in the way getCore trims its names, so that the key stored here matches the id a
    // later lookup builds.
    for (ZQString& part : info.parts)
        part.trimSlashes();
    info.scopeKey.trimSlashes();
    ZQMutexLock lock(m_lock);
    // The old entry has to go first because emplace keeps an existing one, and a core that
    // registers again would stay with its old record.
    m_registered.erase(info.scopeKey);
    m_registered.emplace(info.scopeKey, info);
    m_pending.erase(info.scopeKey);
}

void WDXCoreRegistry::removeCore(const WDXCoreInfo& info)
{
    ZQMutexLock lock(m_lock);
    m_registered.erase(info.scopeKey);
    m_pending.erase(info.scopeKey);
}

bool WDXCoreRegistry::isPending(const WDXCoreInfo& info)
{
    ZQMutexLock lock(m_lock);
    auto it = m_pending.find(info.scopeKey);
    return it != m_pending.end() && it->second != 0;
}

WDXCoreInfo WDXCoreRegistry::lookup(const ZQString& vhost, const ZQString& app, const ZQString& inst,
                                    const ZQString& suffix, bool registerFlag)
{
    ZQMutexLock lock(m_lock);
    return lookupLocked(WDXCoreId::make(vhost, app, inst, suffix), registerFlag);
}

std::vector<WDXCoreInfo> WDXCoreRegistry::listMatching(const ZQString& vhost, const ZQString& app,
                                                       const ZQString& inst)
{
    std::vector<WDXCoreInfo> out;
    ZQMutexLock lock(m_lock);
    for (const auto& entry : m_registered) {
        const WDXCoreInfo& c = entry.second;
        // An empty name matches everything, so three empty names list all registered cores.
        if ((vhost.isEmpty() || c.parts[0].equalsIgnoreCase(vhost)) &&
            (app.isEmpty() || c.parts[1].equalsIgnoreCase(app)) &&
            (inst.isEmpty() || c.parts[2].equalsIgnoreCase(inst)))
            out.push_back(c);
    }
    return out;
}

std::vector<WDXCoreInfo> WDXCoreRegistry::listStale(int64_t ageSeconds)
{
    std::vector<WDXCoreInfo> out;
    ZQMutexLock lock(m_lock);
    // With the clock at 1000 and an age of 60 the limit is 940: a request from 939 is listed, one
    // from 940 is not. Listed ids stay pending until registerCore or removeCore takes them out.
    const int64_t limit = now() - ageSeconds;
    for (const auto& entry : m_pending)
        if (entry.second < limit)
            out.push_back(WDXCoreId::parse(entry.first));
    return out;
}

bool WDXCoreRegistry::getProcessScope(const ZQString& vhost, const ZQString& app, WDXProcessScopeRecord& out)
{
    if (!loadScope(vhost, app))
        return false;
    ZQMutexLock lock(m_lock);
    WDXProcessScopeRecord* rec = nullptr;
    if (!scopeLocked(vhost, app, rec))
        return false;
    // Handed out as a copy, since the cached record may be used only under the lock.
    out = *rec;
    return true;
}

bool WDXCoreRegistry::getProcessSuffix(const ZQString& vhost, const ZQString& app, const ZQString& inst,
                                       const ZQString& clientKey, ZQString& out)
{
    if (!loadScope(vhost, app))
        return false;
    ZQMutexLock lock(m_lock);
    return suffixLocked(vhost, app, inst, clientKey, out);
}

bool WDXCoreRegistry::switchOff(const ZQString& adaptor, const ZQString& vhost)
{
    ZQString on, off;
    // Renames only when the active file exists and the disabled one does not, so neither is
    // overwritten and a second call returns false. Cores already registered for the host stay
    // registered.
    return vhostFile(adaptor, vhost, kVHostFile, on) && vhostFile(adaptor, vhost, kVHostFileOff, off) &&
           ZQFileUtil::fileExists(on) && !ZQFileUtil::fileExists(off) && ZQFileUtil::rename(on, off) == 0;
}

bool WDXCoreRegistry::switchOn(const ZQString& adaptor, const ZQString& vhost)
{
    ZQString on, off;
    // The mirror image of switchOff: it needs the disabled file and refuses when an active one is
    // already there.
    return vhostFile(adaptor, vhost, kVHostFile, on) && vhostFile(adaptor, vhost, kVHostFileOff, off) &&
           ZQFileUtil::fileExists(off) && !ZQFileUtil::fileExists(on) && ZQFileUtil::rename(off, on) == 0;
}

bool WDXCoreRegistry::isSwitchedOn(const ZQString& adaptor, const ZQString& vhost)
{
    ZQString on;
    // Also false for an unknown host or a name that is not acceptable, so false alone does not
    // prove that a disabled file exists.
    return vhostFile(adaptor, vhost, kVHostFile, on) && ZQFileUtil::fileExists(on);
}
