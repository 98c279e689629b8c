/*
 * Keeps the gateway's links to its media servers: it reads rtmp.xml, holds connections to the
 * configured registries and creates the leg and control services that a registry or an
 * administrator's command asks for. Both kinds of request become the same four-parameter message
 * in m_queue, so services are created on the message thread. That thread hands each task to the
 * service found by its key and category, and between tasks drops ended services, reconnects
 * registries and passes on changes of the system state. Where the service lock and the registry
 * lock are held together, the service lock comes first.
 */
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"

#include <cstdio>
#include <new>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/zqSplitString.h"
#include "core/KVRConfigDirs.h"
#include "core/KVRLogger.h"
#include "core/KVRRuntime.h"
#include "core/KVRSystemStats.h"
#include "platform/zqClock.h"

RtmpManagerSettings g_rtmpManagerSettings;
// The scheme put in front of registry and profile URLs; readTree sets it before it builds any of
// them.
ZQString RTMPConnectionManager::s_connectionProtocol("rtmp");

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// The millisecond clock of the message thread and the reconnect pass.
uint32_t tickMillis()
{
    // The 32-bit value wraps after about 49.7 days. Callers must only subtract two readings as
    // unsigned numbers: from 4294967000 to 200 gives 496 ms, whereas comparing them directly would
    // fail.
    return static_cast<uint32_t>(zqClockMonotonicMillis());
}

ZQString trimmed(ZQString text)
{
    text.trim();
    return text;
}

// The written (unsubstituted) text of a child, trimmed; empty when absent.
ZQString childText(const ZQConfigNodePtr& parent, const char* name, bool* present = nullptr, bool trim = true)
{
    ZQConfigNodePtr node = ZQConfigNode::SafeFindNode(parent, ZQString(name));
    if (present != nullptr)
        *present = node ? true : false;
    if (!node)
        return ZQString();
    ZQString text = node->getWrittenData();
    if (trim)
        text.trim();
    return text;
}

ZQString numbered(size_t index)
{
    return ZQString("_") + ZQString::toString(static_cast<unsigned int>(index));
}

ZQConfigNode* addTextChild(ZQConfigNode* parent, const char* name, const ZQString& text)
{
    ZQConfigNode* child = new ZQConfigNode(ZQString(name));
    child->setData(text, false, true);
    parent->addChild(child, -1);
    return child;
}

// The value under key, or an empty pointer.
template <class Table>
typename Table::mapped_type lookup(const Table& table, const ZQString& key)
{
    auto it = table.find(key);
    // Returns a copy of the pointer, so the caller's reference keeps the object alive after the
    // table's lock is let go.
    return it != table.end() ? it->second : typename Table::mapped_type();
}

// Moves the ended services out of the table into ended.
template <class Table, class List>
void takeEnded(Table& table, List& ended)
{
    for (auto it = table.begin(); it != table.end();) {
        if (it->second->isEnded()) {
            // Copied before the erase, so that the table's reference is not the last one and no
            // destructor runs inside this loop.
            ended.push_back(it->second);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

int messageThread(void* argument)
{
    static_cast<RTMPConnectionManager*>(argument)->runMessageThread();
    return 0;
}

// Guards the pointer and makes creation a single event: a second caller waits until the
// configuration has been read.
ZQThreadOnlyMutex g_instanceLock;
RTMPConnectionManager* g_instance = nullptr;

} // namespace

// ---------------------------------------------------------------- start-up

RTMPConnectionManagerPtr RTMPConnectionManager::getInstance(IkvrPluginManager* pluginManager)
{
    // The plug-in manager given by the first caller is the one that stays; later arguments are
    // ignored. The pointer is set before the thread starts, and the thread before the registries
    // connect, so their first messages have a reader.
    ZQMutexLock guard(g_instanceLock);
    if (g_instance == nullptr) {
        RTMPConnectionManager* manager = new RTMPConnectionManager(pluginManager);
        manager->_use(); // never destroyed: the message thread runs until the process ends
        g_instance = manager;
        manager->startThread();
        manager->loadConfig();
    }
    return RTMPConnectionManagerPtr(g_instance);
}

RTMPConnectionManagerPtr RTMPConnectionManager::peekInstance()
{
    ZQMutexLock guard(g_instanceLock);
    return RTMPConnectionManagerPtr(g_instance);
}

RTMPConnectionManager::RTMPConnectionManager(IkvrPluginManager* pluginManager)
    : m_defaultContext("default"), m_lastSystemState(static_cast<KVRSysState>(0)), m_pluginManager(pluginManager)
{
    m_causes.fill();
    // Has to exist before readTree runs, because makeRegistry gives this one queue to every
    // registry connection.
    m_queue = RtmpMGMessageQueuePtr(new RtmpMGMessageQueue());
}

// The reference is taken before the thread is created, since the new thread may use the object
// before zqCreateThread returns. When no thread starts, nobody else would give it back, so it is
// released here.
bool RTMPConnectionManager::startThread()
{
    _use(); // the thread's reference
    if (zqCreateThread(0, messageThread, this, 0) == 0) {
        logger()->log(RTMP, ERROR, "rtmpMsgReadThread: Cannot create thread!\n");
        _release();
        return false;
    }
    return true;
}

// ------------------------------------------------------------ configuration

void RTMPConnectionManager::loadConfig()
{
    ZQString path;
    // When the configuration directory gives no path, the bare name is used, which is relative to
    // the working directory.
    if (!plq::util::ZQFileUtil::resolvePath(KVRConfigCONFIG_DIR, ZQString("rtmp.xml"), path, true, false))
        path = ZQString("rtmp.xml");
    loadConfigFile(path);
}

void RTMPConnectionManager::loadConfigFile(const ZQString& path)
{
    if (!plq::util::ZQFileUtil::fileExists(path)) {
        logger()->log(RTMP, ERROR, "File not found: %S", path.c_str());
        logger()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", "RTMPConnectionManager", __LINE__);
        return;
    }
    ZQConfigNodePtr root = ZQConfig::processFile(path, true, true);
    if (!root) {
        logger()->log(RTMP, ERROR, "Invalid xml file: %S", path.c_str());
        logger()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", "RTMPConnectionManager", __LINE__);
        return;
    }
    // Kept because getCallLegsNode and getAuxConnectionPoolNode look their sections up in this
    // tree later. The early returns above leave it as it was.
    m_config = root;
    readTree(root);
}

void RTMPConnectionManager::readTree(const ZQConfigNodePtr& root)
{
    // Both locks are held for the whole read, so a request or a reconnect pass cannot see
    // half-filled tables. Messages from registries that connect meanwhile wait in the queue.
    ZQMutexLock services(m_serviceLock);
    ZQMutexLock registries(m_registryLock);
    // Read first, because the registry and profile URLs below begin with it. Case is ignored in
    // the test but kept in the value.
    ZQString protocol = childText(root, "ConnectionProtocolType");
    if (protocol.equalsIgnoreCase(ZQString("rtmp")) || protocol.equalsIgnoreCase(ZQString("rtmps")))
        s_connectionProtocol = protocol;
    else
        logger()->log(RTMP, ERROR, "rtmp.xml <ConnectionProtocolType>: Using default value - rtmp");
    readRegistries(root, true);
    readProfiles(root);
    readRegistries(root, false);
}

void RTMPConnectionManager::readRegistries(const ZQConfigNodePtr& root, bool leg)
{
    const char* section = leg ? "LegService" : "ControlService";
    ZQConfigNodePtr registrations = ZQConfigNode::SafeFindNode(root, ZQString("Registrations"));
    ZQConfigNodePtr list = ZQConfigNode::SafeFindNode(registrations, ZQString(section));
    if (!list)
        return;
    auto& table = leg ? m_legRegistries : m_controlRegistries;
    for (ZQConfigNode* server : list->getNodes(ZQString("Server"))) {
        ZQString host;
        server->getWrittenAttribute(ZQString("host"), host);
        host.trim();
        if (host.isEmpty()) {
            logger()->log(RTMP, ERROR, "rtmp.xml <%s>: A host attribute is empty; entry discarded", section);
            continue;
        }
        ZQString name = trimmed(server->getWrittenData());
        if (name.isEmpty()) {
            logger()->log(RTMP, ERROR, "rtmp.xml <%s>: A Servicename value attribute is empty; entry discarded",
                          section);
            continue;
        }
        ZQString url = s_connectionProtocol + ZQString("://") + host + ZQString("/registry/") + name;
        // getStatus takes the key apart again at the first "@", so the order name, "@", host must
        // stay. A repeated pair replaces the earlier connection.
        table[name + ZQString("@") + host] =
            makeRegistry(url, leg ? RTMP_CATEGORY_LEG_REGISTRY : RTMP_CATEGORY_CONTROL_REGISTRY);
    }
}

// An absent child and an empty one differ: without <Instance> the profile gets "_definst_", but an
// empty <Instance> stays empty, and the URL then ends in a slash. The same holds for the context
// and the passcode.
void RTMPConnectionManager::readProfiles(const ZQConfigNodePtr& root)
{
    ZQConfigNodePtr profiles = ZQConfigNode::SafeFindNode(root, ZQString("Profiles"));
    // Only the exact lower-case text switches automatic profiles on; "True" or "1" leaves them
    // off.
    m_autoProfile = childText(profiles, "EnableAutoProfile") == ZQString("true");
    ZQString context = childText(profiles, "DefaultContext");
    if (!context.isEmpty())
        m_defaultContext = context;
    m_defaultPasscode = childText(profiles, "DefaultPassCode");
    // Everything goes, including profiles that findProfileByUrl made on its own.
    m_profiles.clear();
    if (!profiles)
        return;
    for (ZQConfigNode* entry : profiles->getNodes(ZQString("Profile"))) {
        ZQConfigNodePtr node(entry);
        RtmpProfilePtr profile(new RtmpProfile());
        bool present = false;
        profile->ProfileID = childText(node, "ProfileID");
        profile->Server = childText(node, "Server");
        profile->Application = childText(node, "Application");
        profile->Instance = childText(node, "Instance", &present);
        if (!present)
            profile->Instance = ZQString("_definst_");
        profile->Context = childText(node, "Context", &present);
        if (!present)
            profile->Context = ZQString("default");
        // Read untrimmed, because blanks may belong to a passcode.
        profile->PassCode = childText(node, "PassCode", &present, false);
        if (!present)
            profile->PassCode = m_defaultPasscode;
        if (profile->ProfileID.isEmpty() || profile->Server.isEmpty() || profile->Application.isEmpty()) {
            logger()->log(RTMP, ERROR,
                          "rtmp.xml: some mandetory entriy in a <Profile> tag is/are invalid or empty. Discarding it");
            continue;
        }
        profile->URL = s_connectionProtocol + ZQString("://") + profile->Server + ZQString("/") +
                       profile->Application + ZQString("/") + profile->Instance;
        if (m_profiles.count(profile->ProfileID) != 0)
            logger()->log(RTMP, ERROR, "rtmp.xml: There exist duplicate <profileID>: %S . Only one of them will be active.",
                          profile->ProfileID.c_str());
        // Written after the duplicate test, so of two entries with the same ProfileID the later
        // one counts.
        m_profiles[profile->ProfileID] = profile;
    }
}

// The non-empty passcode makes the connection announce itself as a service. Since m_queue is
// shared, messages of the registries come together in onMessage, which tells them apart by
// sourceId and kind.
RTMPConnectionPtr RTMPConnectionManager::makeRegistry(const ZQString& url, int category)
{
    return RTMPConnectionPtr(new RTMPConnection(url, ZQString("service"), category, m_queue));
}

RtmpProfilePtr RTMPConnectionManager::findProfileById(const ZQString& id)
{
    ZQMutexLock guard(m_serviceLock);
    return lookup(m_profiles, id);
}

RtmpProfilePtr RTMPConnectionManager::findProfileByUrl(const ZQString& url)
{
    ZQMutexLock guard(m_serviceLock);
    // The table is keyed by ProfileID, so a URL needs a walk through it. The match is exact:
    // another case or an added port counts as a different URL.
    for (const auto& [id, profile] : m_profiles)
        if (profile->URL == url)
            return profile;
    if (!m_autoProfile)
        return RtmpProfilePtr();
    RtmpProfilePtr profile(new RtmpProfile());
    int scheme = url.indexOf(u"://");
    ZQString rest = url.substring(scheme + 3, url.length());
    int slash = rest.indexOf(u'/');
    if (slash >= 0) {
        profile->Server = rest.substring(slash);
        rest = rest.substring(slash + 1, rest.length());
    } else {
        profile->Server = rest;
    }
    slash = rest.indexOf(u'/');
    profile->Application = slash >= 0 ? rest.substring(slash) : rest;
    profile->Instance = slash >= 0 ? rest.substring(slash + 1, rest.length()) : rest;
    profile->ProfileID = url;
    profile->URL = url;
    // Marks the profile as not configured. isControlUrlAllowed passes over such profiles;
    // otherwise a URL could admit itself merely by having been looked up.
    profile->automatic = true;
    profile->Context = m_defaultContext;
    profile->PassCode = m_defaultPasscode;
    // Stored under its URL, so the next lookup finds this profile in the loop above and does not
    // make a second one.
    m_profiles[url] = profile;
    return profile;
}

ZQConfigNodePtr RTMPConnectionManager::getCallLegsNode()
{
    return ZQConfigNode::SafeFindNode(m_config, ZQString("CallLegs"));
}

ZQConfigNodePtr RTMPConnectionManager::getAuxConnectionPoolNode()
{
    return ZQConfigNode::SafeFindNode(m_config, ZQString("AuxConnectionPool"));
}

bool RTMPConnectionManager::autoProfiles()
{
    ZQMutexLock guard(m_serviceLock);
    return m_autoProfile;
}

ZQString RTMPConnectionManager::defaultContext()
{
    ZQMutexLock guard(m_serviceLock);
    return m_defaultContext;
}

ZQString RTMPConnectionManager::defaultPasscode()
{
    ZQMutexLock guard(m_serviceLock);
    return m_defaultPasscode;
}

// ---------------------------------------------------------------- lookups

RTMPCallLegServicePtr RTMPConnectionManager::findLegService(const ZQString& url)
{
    ZQMutexLock guard(m_serviceLock);
    return lookup(m_legServices, url);
}

RtmpCallControlServicePtr RTMPConnectionManager::findControlService(const ZQString& url)
{
    ZQMutexLock guard(m_serviceLock);
    return lookup(m_controlServices, url);
}

RTMPCallLegServicePtr RTMPConnectionManager::findConnectedLegService(const ZQString& url)
{
    // The service lock is already free when the service is asked for its state; the returned
    // reference keeps the service alive meanwhile.
    RTMPCallLegServicePtr service = findLegService(url);
    return service && service->isConnected() ? service : RTMPCallLegServicePtr();
}

// Finds the reader of a task. Registry and manager messages go to this object whatever the key.
// Auxiliary connections share the leg service's URL as key and so reach the same service as its
// main connection. An unknown key gives an empty pointer, and runMessageThread then skips the
// task.
RTMPServicePtr RTMPConnectionManager::getService(const ZQString& key, int category)
{
    switch (category) {
    case RTMP_CATEGORY_LEG_REGISTRY:
    case RTMP_CATEGORY_CONTROL_REGISTRY:
    case kMGTaskCategoryManager:
        return RTMPServicePtr(this);
    case RTMP_CATEGORY_LEG_SERVICE:
    case RTMP_CATEGORY_AUX_LEG_SERVICE:
        return RTMPServicePtr(findLegService(key).Ptr());
    case RTMP_CATEGORY_CONTROL_SERVICE:
        return RTMPServicePtr(findControlService(key).Ptr());
    default:
        return RTMPServicePtr();
    }
}

size_t RTMPConnectionManager::legServiceCount()
{
    ZQMutexLock guard(m_serviceLock);
    return m_legServices.size();
}

size_t RTMPConnectionManager::controlServiceCount()
{
    ZQMutexLock guard(m_serviceLock);
    return m_controlServices.size();
}

std::map<ZQString, RTMPConnectionPtr> RTMPConnectionManager::legRegistries()
{
    ZQMutexLock guard(m_registryLock);
    // A copy whose references keep the connections alive, so a caller can walk it without the lock
    // while reconnectRegistries replaces entries in the original.
    return m_legRegistries;
}

std::map<ZQString, RTMPConnectionPtr> RTMPConnectionManager::controlRegistries()
{
    ZQMutexLock guard(m_registryLock);
    return m_controlRegistries;
}

bool RTMPConnectionManager::isStopping()
{
    ZQMutexLock guard(m_serviceLock);
    return m_stopping;
}

// ---------------------------------------------------------- message thread

void RTMPConnectionManager::runMessageThread()
{
    MGMessageTaskQueue* tasks = MGMessageTaskQueue::getInstance();
    uint32_t lastHousekeeping = tickMillis();
    // Waits at most readinessPolls seconds for the core and then goes on regardless. Tasks that
    // arrive before that stay queued.
    for (int polls = 0; !KVRRuntime::getInstance()->isReady() && polls < g_rtmpManagerSettings.readinessPolls; ++polls)
        plq::util::msleep(1000);
    for (;;) {
        // Returns early for a task and at the latest after the housekeeping interval, so an idle
        // plug-in still gets its housekeeping.
        tasks->wait(static_cast<long>(g_rtmpManagerSettings.housekeepingMillis));
        while (!tasks->empty()) {
            MGMessageTaskPtr task = tasks->pop();
            if (!task)
                break;
            // The service is looked up anew for each task, so a task whose service has left the
            // tables in the meantime does no harm. The reference keeps the service alive during
            // onMessage.
            RTMPServicePtr service = getService(task->key, task->category);
            if (service)
                service->onMessage();
        }
        uint32_t now = tickMillis();
        // A wake-up for a task does not mean that the interval has passed, so the clock decides.
        // The new start is read after the work, which leaves a full interval between two passes.
        if (now - lastHousekeeping >= g_rtmpManagerSettings.housekeepingMillis) {
            housekeeping();
            lastHousekeeping = tickMillis();
        }
    }
}

void RTMPConnectionManager::housekeeping()
{
    {
        // Ended services are released after the lock is let go.
        std::vector<RTMPCallLegServicePtr> endedLegs;
        std::vector<RtmpCallControlServicePtr> endedControls;
        {
            ZQMutexLock guard(m_serviceLock);
            // Once stopping, ended services stay in their tables.
            if (!m_stopping) {
                takeEnded(m_legServices, endedLegs);
                takeEnded(m_controlServices, endedControls);
            }
        }
    }
    reconnectRegistries();
    ZQMutexLock guard(m_serviceLock);
    KVRSysState state = KVRGetState();
    // Services hear only of changes. A state equal to the stored one ends the pass, so they are
    // not told the same state at every interval.
    if (state == m_lastSystemState)
        return;
    m_lastSystemState = state;
    for (auto& [url, service] : m_legServices)
        service->onSystemState(state);
}

KVRSysState RTMPConnectionManager::lastSystemState()
{
    ZQMutexLock guard(m_serviceLock);
    return m_lastSystemState;
}

namespace {

// Scheme (lower case), host (lower case) and port of a URL; the port is
// the scheme's when the URL names none. False when it does not parse.
bool urlOrigin(const ZQString& url, std::string& origin)
{
    std::string text = url.toMultiByte().c_str();
    size_t scheme = text.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return false;
    size_t start = scheme + 3;
    size_t end = text.find_first_of("/?#", start);
    std::string authority = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User data in front of the host makes the URL unacceptable, so text before an "@" cannot be
    // taken for the host.
    if (authority.find('@') != std::string::npos)
        return false;
    std::string head = text.substr(0, scheme);
    for (char& c : head)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (char& c : authority)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    std::string host = authority;
    std::string port;
    // A colon counts as the port separator only after a closing bracket, if there is one. "[::1]"
    // stays whole as the host, while "[::1]:1936" splits into "[::1]" and "1936".
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty())
        return false;
    if (port.empty())
        port = head == "rtmps" ? "443" : head == "rtmpt" ? "80" : "1935";
    origin = head + "://" + host + ":" + port;
    return true;
}

} // namespace

// A control service may be opened only to an origin that rtmp.xml names, as a control registry or
// as a configured profile. Scheme, host and port must all match, so an rtmps entry does not admit
// an rtmp URL; the path is free. A URL that does not parse is refused.
bool RTMPConnectionManager::isControlUrlAllowed(const ZQString& url)
{
    std::string wanted;
    if (!urlOrigin(url, wanted))
        return false;
    std::string origin;
    // Walks a copy, so the registry lock is free again before the comparison. origin is read only
    // when urlOrigin succeeded, because a failed call leaves the previous entry's text in it.
    for (const auto& [key, connection] : controlRegistries())
        if (urlOrigin(connection->getURL(), origin) && origin == wanted)
            return true;
    ZQMutexLock guard(m_serviceLock);
    for (const auto& [id, profile] : m_profiles)
        if (!profile->automatic && urlOrigin(profile->URL, origin) && origin == wanted)
            return true;
    return false;
}

// Replaces registry connections that were lost or refused. A connection object connects only once,
// in its constructor, so a new one with the same URL and category takes its place.
void RTMPConnectionManager::reconnectRegistries()
{
    static bool passed = false;
    uint32_t now = tickMillis();
    // The first pass runs whatever the clock says, since m_lastReconnect holds no real reading
    // yet.
    if (passed && now - m_lastReconnect < g_rtmpManagerSettings.reconnectMillis)
        return;
    passed = true;
    m_lastReconnect = now;
    // Takes the service lock, so it has to come before the registry lock below.
    if (isStopping())
        return;
    std::vector<RTMPConnectionPtr> replaced; // released after the lock
    {
        ZQMutexLock guard(m_registryLock);
        for (auto* table : {&m_legRegistries, &m_controlRegistries}) {
            for (auto& [key, connection] : *table) {
                // Without a first status the connect attempt is still under way; replacing it now
                // would start over at each pass and might never let a slow server answer.
                if (connection->isConnected() || !connection->hasFirstResponse())
                    continue;
                // Keeps the old connection past the assignment below. Its destructor ends the
                // library's threads, which may take time and should not happen under the registry
                // lock.
                replaced.push_back(connection);
                connection = makeRegistry(connection->getURL(), connection->getCategory());
            }
        }
    }
    replaced.clear();
    // Read again, so the interval counts from the end of the pass and a slow release is not
    // followed at once by another pass.
    m_lastReconnect = tickMillis();
}

// Empties the whole queue on each call, so later tasks for messages already read here simply find
// it empty. Housekeeping runs first, which clears ended services away before new requests for
// their URLs are handled.
void RTMPConnectionManager::onMessage()
{
    housekeeping();
    for (;;) {
        RtmpMGMessagePtr message = m_queue->pop();
        if (!message)
            return;
        // Asked again for each message, so a stop in the middle of a long queue holds from the
        // next one on.
        bool stopping = isStopping();
        const std::vector<ZQString>& params = message->params;
        // handleServiceRequest reads params[1] to params[3] without checking, so the exact count
        // is its precondition. While stopping, requests fall through to the drop message.
        if (!stopping && params.size() == 4 && params[0] == ZQString("onRequest")) {
            handleServiceRequest(message);
        } else if (!params.empty() && params[0] == ZQString("onStatus")) {
            if (params.size() > 1 && params[1] == ZQString("NetConnection.Connect.Success"))
                logger()->log(RTMP, INFO, "Success: Registry Connection to %S ",
                              RTMPConnection::maskUrl(message->sourceId).c_str());
            else
                logger()->log(RTMP, INFO, "Connection Failed: Registry Connection to %S ",
                              RTMPConnection::maskUrl(message->sourceId).c_str());
        } else {
            logger()->log(RTMP, INFO, "Connection Manager- Message Dropped, type not recognized");
        }
        // Counted after the handling and whatever its outcome, so rejected and dropped requests
        // count too, and a raised number means that the request has been dealt with.
        if (params.size() == 4 && params[0] == ZQString("onRequest"))
            m_requestsTaken.fetch_add(1);
    }
}

// Creates the service a request names, at most one live service per URL. An ended service that
// housekeeping has not yet removed does not block the URL but is replaced. The lock is held from
// the lookup to the entry, so the table cannot change in between.
void RTMPConnectionManager::handleServiceRequest(const RtmpMGMessagePtr& message)
{
    const ZQString& url = message->params[2];
    const ZQString& serviceName = message->params[1];
    const ZQString& passcode = message->params[3];
    if (message->kind == MG_KIND_LEG_SERVICE_REQUEST) {
        RTMPCallLegServicePtr former; // an ended one goes outside the lock
        ZQMutexLock guard(m_serviceLock);
        auto it = m_legServices.find(url);
        if (it != m_legServices.end() && !it->second->isEnded()) {
            logger()->log(RTMP, ERROR, "Request Rejected, Call Leg Service already exists for %S\n",
                          RTMPConnection::maskUrl(url).c_str());
            return;
        }
        ZQString dumpBase;
        if (m_pluginManager != nullptr && m_pluginManager->needToDumpAudioData(url))
            dumpBase = m_pluginManager->getAudioDumpBasePath();
        // Declared before the guard and therefore destroyed after it: this reference keeps the old
        // service's destructor from running under the lock when the entry is overwritten.
        if (it != m_legServices.end())
            former = it->second;
        // Constructing the service already starts its connection. Without a profile for the URL it
        // ends at once, and a later housekeeping pass removes it again.
        m_legServices[url] =
            RTMPCallLegServicePtr(new RTMPCallLegService(url, serviceName, passcode, dumpBase, findProfileByUrl(url)));
        return;
    }
    if (message->kind == MG_KIND_CONTROL_SERVICE_REQUEST) {
        RtmpCallControlServicePtr former;
        ZQMutexLock guard(m_serviceLock);
        auto it = m_controlServices.find(url);
        if (it != m_controlServices.end() && !it->second->isEnded()) {
            logger()->log(RTMP, ERROR, "Request Rejected, Control Service already exists for %S\n",
                          RTMPConnection::maskUrl(url).c_str());
            return;
        }
        // Tested before anything is created, so a refused URL is never connected to. Leg services
        // have no such test; for them the profile decides.
        if (!isControlUrlAllowed(url)) {
            logger()->log(CONTROL, ERROR,
                          "Control service request refused: %S is not a control registry or profile of rtmp.xml",
                          RTMPConnection::maskUrl(url).c_str());
            return;
        }
        if (it != m_controlServices.end())
            former = it->second;
        m_controlServices[url] = RtmpCallControlServicePtr(new RtmpCallControlService(url));
        return;
    }
    logger()->log(RTMP, INFO, "Incoming message dropped, invalid Service Type requested or Invalid number of arguments");
}

// Closes the registry connections once; a second call finds the flag set and returns. The entries
// stay in their tables, so getStatus still lists them, as disconnected.
void RTMPConnectionManager::closeRegistries()
{
    ZQMutexLock services(m_serviceLock);
    ZQMutexLock registries(m_registryLock);
    if (m_stopping)
        return;
    for (auto* table : {&m_legRegistries, &m_controlRegistries})
        for (auto& [key, connection] : *table)
            connection->close();
    // From here on requests are dropped, and reconnect passes return early instead of reopening
    // what was just closed.
    m_stopping = true;
}

// ------------------------------------------------------------ commands

bool RTMPConnectionManager::changePluginConf(const ZQString& arguments)
{
    // Fields between commas: two in a row give an empty field, a lone one
    // at either end none.
    std::vector<ZQString> fields;
    size_t count = static_cast<size_t>(zqSplitString(arguments, fields, u',', true));
    if (count == 0) {
        logger()->log(RTMP, ERROR, "ChangeConfig: Argument found: %d", 0);
        return false;
    }
    // Blanks around every field go, the passcode's included, so "createService , LegService" is
    // understood as well.
    for (ZQString& field : fields)
        field.trim();
    if (fields[0].equalsIgnoreCase(ZQString("addNode")) || fields[0].equalsIgnoreCase(ZQString("deleteNode"))) {
        logger()->log(RTMP, ERROR, "RTMP plugin command: %S is disabled", fields[0].c_str());
        return false;
    }
    if (!fields[0].equalsIgnoreCase(ZQString("createService"))) {
        // The fourth field is the passcode: it never reaches the log.
        ZQString shown;
        for (size_t i = 0; i < fields.size(); ++i) {
            if (i > 0)
                shown += ZQString(",");
            shown += i == 3 ? ZQString("***") : fields[i];
        }
        logger()->log(RTMP, ERROR, "RTMP>changePluginConf> Invalid cmd: %S", shown.c_str());
        return false;
    }
    if (count < 3 || count > 5) {
        logger()->log(RTMP, ERROR, "RequestServiceConnection: Argument found: %d - Aborted", static_cast<int>(count));
        logger()->log(RTMP, ERROR,
                      "arguments expected: createservice,legService/controlservice,<rtmpURL>,<passcode>,<servicename>");
        return false;
    }
    int category;
    if (fields[1].equalsIgnoreCase(ZQString("LegService")))
        category = RTMP_CATEGORY_LEG_SERVICE;
    else if (fields[1].equalsIgnoreCase(ZQString("ControlService")))
        category = RTMP_CATEGORY_CONTROL_SERVICE;
    else {
        logger()->log(RTMP, ERROR, "RTMP>RequestServiceConnection> Invalid service type %S, Aborted.", fields[1].c_str());
        return false;
    }
    ZQString passcode = count > 3 ? fields[3] : ZQString();
    ZQString serviceName = count > 4 ? fields[4] : ZQString();
    // True means only that the request was queued. Whether a service comes of it is decided later
    // on the message thread and appears only in the log.
    return RequestServiceConnection(category, fields[2], passcode, serviceName);
}

// Builds the same four parameters that readRequest makes from a registry's call, so both go
// through handleServiceRequest. Unlike there, the URL is taken as given and the passcode may be
// filled.
bool RTMPConnectionManager::RequestServiceConnection(int category, const ZQString& url, const ZQString& passcode,
                                                     const ZQString& serviceName)
{
    RtmpMGMessage* message = new (std::nothrow) RtmpMGMessage();
    if (message == nullptr)
        return false;
    RtmpMGMessagePtr holder(message);
    message->sourceId = ZQString("AdminAPI");
    message->kind = category == RTMP_CATEGORY_LEG_SERVICE ? MG_KIND_LEG_SERVICE_REQUEST : MG_KIND_CONTROL_SERVICE_REQUEST;
    message->addParam(ZQString("onRequest"));
    message->addParam(serviceName.isEmpty() ? ZQString("admin") : serviceName);
    message->addParam(url);
    message->addParam(passcode);
    // The category alone leads the task to the manager in getService, so the key can stay empty.
    m_queue->post(holder, ZQString(), kMGTaskCategoryManager);
    return true;
}

// Builds a fresh tree on each call: both registry lists with host, name and state, then the number
// and the URLs of the leg services. Entries are called "_0", "_1" and so on in the order of the
// table's keys, so a number is no lasting name for an entry.
ZQConfigNodePtr RTMPConnectionManager::getStatus()
{
    ZQConfigNodePtr status(new ZQConfigNode(ZQString("Status")));
    ZQConfigNode* registrations = new ZQConfigNode(ZQString("Registrations"));
    status->addChild(registrations, -1);
    for (int leg = 1; leg >= 0; --leg) {
        ZQConfigNode* list = new ZQConfigNode(ZQString(leg ? "LegService" : "ControlService"));
        registrations->addChild(list, -1);
        std::map<ZQString, RTMPConnectionPtr> table = leg ? legRegistries() : controlRegistries();
        size_t index = 0;
        for (const auto& [key, connection] : table) {
            ZQConfigNode* entry = new ZQConfigNode(numbered(index++));
            list->addChild(entry, -1);
            // Undoes the key made by readRegistries: "ivr@h1:1935" gives the host "h1:1935" and
            // the service name "ivr".
            int at = key.indexOf(u'@');
            addTextChild(entry, "Host", at >= 0 ? key.substring(at + 1, key.length()) : ZQString());
            addTextChild(entry, "ServiceName", at >= 0 ? key.substring(at) : key);
            bool connected;
            {
                ZQMutexLock guard(m_registryLock);
                connected = connection->isConnected();
            }
            addTextChild(entry, "Status", ZQString(connected ? "Connected" : "Disconnected"));
        }
    }
    // Held to the end, so the count and the list of URLs describe the same moment.
    ZQMutexLock guard(m_serviceLock);
    addTextChild(status.Ptr(), "LegServicesCount", ZQString::toString(static_cast<unsigned int>(m_legServices.size())));
    ZQConfigNode* services = new ZQConfigNode(ZQString("LegServices"));
    status->addChild(services, -1);
    size_t index = 0;
    for (const auto& [url, service] : m_legServices) {
        ZQConfigNode* entry = new ZQConfigNode(numbered(index++));
        services->addChild(entry, -1);
        addTextChild(entry, "Url", url);
    }
    return status;
}
