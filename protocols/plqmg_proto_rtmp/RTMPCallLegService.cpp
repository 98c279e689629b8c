/*
 * Runs one application's leg service over its main connection: it keeps the table of call legs,
 * reports the service's status and turns server requests into new legs. onMessage drains the
 * connection's queue into handleMessage, which picks a leg, the service or the connection handling
 * by destination type. A successful connect builds the auxiliary pool and makes the service ready;
 * a close request, or a main connection status naming anything but success, disconnects it, hangs
 * up its legs and ends it. The legs lock guards the leg table, the status lock the flags, status
 * and pool; where both are held, the legs lock comes first.
 */
#include "protocols/plqmg_proto_rtmp/RTMPCallLegService.h"

#include <new>

#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQTime.h"
#include "core/KVRLogger.h"
#include "core/KVRNativeError.h"
#include "core/PLQMGCallLegManager.h"
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"
#include "protocols/plqmg_proto_rtmp/rtmp/ParsedUrl.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

std::string mb(const ZQString& text)
{
    // The copy is needed: toMultiByte returns a temporary, and a bare pointer into it would dangle
    // once this function returns. The text ends at the first zero byte.
    return std::string(text.toMultiByte().c_str());
}

const char* statusText(int status)
{
    // Indexed by the LEG_SERVICE_ values, so the order of the texts must follow them and a new
    // status needs its text here.
    static const char* const kTexts[] = {
        "legService.status.init",  "legService.status.ready",  "legService.status.active",
        "legService.status.busy",  "legService.status.blocked", "legService.status.failed",
        "legService.status.shutdown", "legService.status.closed",
    };
    // Null marks a value outside 0 to LEG_SERVICE_CLOSED; sendStatus relies on it to refuse bad
    // codes.
    return status >= 0 && status <= LEG_SERVICE_CLOSED ? kTexts[status] : nullptr;
}

// Reads the second parameter without a size check, so the caller has to make sure there are at
// least two, as handleMessage does.
bool isSuccess(const RtmpMGMessagePtr& message)
{
    return message->params[1] == ZQString("NetConnection.Connect.Success");
}

// One name segment of a dump directory: letters, digits, "-", "_" and "."
// stay, everything else becomes "_".
std::string safeSegment(const std::string& text)
{
    std::string out = text;
    // Works byte by byte, so a character that takes several bytes becomes several "_". Different
    // names can meet in one result: "room 1" and "room_1" both give "room_1". Since dots stay,
    // ".." passes unchanged and the caller must reject it itself.
    for (char& c : out) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
        if (!keep)
            c = '_';
    }
    return out;
}

// The scheme's port when the URL names none, as the connection picks it.
int defaultPort(const std::string& url)
{
    // Without "://" the whole text counts as the scheme. Only the scheme is put in lower case, so
    // "RTMPS" gives 443 like "rtmps"; a scheme not tested below gets 1935.
    std::string scheme = url.substr(0, url.find("://"));
    for (char& c : scheme)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme == "rtmps")
        return 443;
    if (scheme == "rtmpt")
        return 80;
    return 1935;
}

} // namespace

// ------------------------------------------------------------ construction

RTMPCallLegService::RTMPCallLegService(const ZQString& url, const ZQString& serviceName, const ZQString& passcode,
                                       const ZQString& audioDumpBase, const RtmpProfilePtr& profile)
    : m_url(url), m_streamPrefix(ZQString("kvr/") + serviceName), m_profile(profile), m_serviceName(serviceName),
      m_passcode(passcode), m_audioDumpBase(audioDumpBase)
{
    // Without a profile the service is born ended and has no connection. That is why m_profile and
    // m_connection are tested before use further down.
    if (!m_profile) {
        ZQMBString text = RTMPConnection::maskUrl(url).toMultiByte();
        logger()->log(RTMP, ERROR, "NO Valid RTMP profile found for %s!\n", text.c_str());
        logger()->log(RTMP, ERROR, "cleaning up the service. \n");
        ZQMutexLock guard(m_statusLock);
        m_ended = true;
        return;
    }
    // A passcode given by the caller wins; the profile's is only the fallback.
    if (m_passcode.isEmpty())
        m_passcode = m_profile->PassCode;
    // Encoded once; the pool's connections send the same bytes.
    ZQMBString name = m_serviceName.toMultiByte();
    ZQMBString code = m_passcode.toMultiByte();
    // Each string takes 3 bytes ahead of its text: a name of 5 bytes and a passcode of 8 need 3 +
    // 5 + 3 + 8 = 19 bytes.
    size_t needed = 3 + static_cast<size_t>(name.size()) + 3 + static_cast<size_t>(code.size());
    // Checked before anything is written: the total must fit the connect arguments and each string
    // must stay within what the codec can write. A refused service ends up like one without a
    // profile, ended and with no connection.
    if (needed > kConnectArgumentsSize || static_cast<size_t>(name.size()) > MGCodec::kMaxStringBytes ||
        static_cast<size_t>(code.size()) > MGCodec::kMaxStringBytes) {
        logger()->log(RTMP, ERROR, "Leg service request for %s refused: service name and passcode take %u bytes, "
                                   "more than %u",
                      mb(RTMPConnection::maskUrl(url)).c_str(), static_cast<unsigned>(needed),
                      static_cast<unsigned>(kConnectArgumentsSize));
        ZQMutexLock guard(m_statusLock);
        m_ended = true;
        return;
    }
    m_connectArguments.resize(needed);
    size_t position = 0;
    MGCodec::writeString(name.c_str(), static_cast<size_t>(name.size()), m_connectArguments.data(), position, needed);
    MGCodec::writeString(code.c_str(), static_cast<size_t>(code.size()), m_connectArguments.data(), position, needed);
    m_connection = RTMPConnectionPtr(new RTMPConnection(url, ZQString(), RTMP_CATEGORY_LEG_SERVICE,
                                                        m_connectArguments.data(),
                                                        static_cast<uint32_t>(m_connectArguments.size())));
}

RTMPCallLegService::~RTMPCallLegService() = default;

// ------------------------------------------------------------------ state

bool RTMPCallLegService::isConnected()
{
    ZQMutexLock guard(m_statusLock);
    return m_connected;
}

bool RTMPCallLegService::isEnded()
{
    ZQMutexLock guard(m_statusLock);
    return m_ended;
}

bool RTMPCallLegService::isForcedBlocked()
{
    ZQMutexLock guard(m_statusLock);
    return m_forcedBlocked;
}

int RTMPCallLegService::getStatus()
{
    ZQMutexLock guard(m_statusLock);
    return m_status;
}

size_t RTMPCallLegService::legCount()
{
    ZQMutexLock guard(m_legsLock);
    return m_legs.size();
}

// Hands out a counted copy, so a caller can go on using the pool after the lock is released, even
// if a new connect puts another one in its place.
RTMPAuxConnectionPoolPtr RTMPCallLegService::getPool()
{
    ZQMutexLock guard(m_statusLock);
    return m_pool;
}

ZQString RTMPCallLegService::newStreamName()
{
    uint32_t current = m_streamCounter.load(std::memory_order_relaxed);
    uint32_t next;
    // Several threads can ask at once. A failed exchange reloads current, so next is worked out
    // again and no two callers get the same step of the counter. After 4294967294 the count goes
    // back to 1, so 0 and 4294967295 are not handed out. For service "desk" and a counter at 7 the
    // name is "kvr/desk/8".
    do {
        next = current >= 4294967294u ? 1 : current + 1;
    } while (!m_streamCounter.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return m_streamPrefix + ZQString("/") + ZQString::toString(next);
}

// ----------------------------------------------------------------- sending

bool RTMPCallLegService::send(const RtmpMGMessagePtr& message)
{
    if (!isConnected() || !m_connection)
        return false;
    m_connection->sendMGMessage(message);
    return true;
}

// The caller holds the status lock and passes a valid status, since the text is used unchecked.
// send takes the same lock again through isConnected, so the mutex must let its own thread in
// twice. The new status is recorded even when the message cannot go out.
void RTMPCallLegService::setStatus(int status)
{
    m_status = status;
    RtmpMGMessagePtr message(new RtmpMGMessage());
    message->sourceId = m_serviceName;
    message->sourceType = MG_ENDPOINT_LEG_SERVICE;
    message->destinationId = m_serviceName;
    message->destinationType = MG_ENDPOINT_APP_LEG_SERVICE;
    message->kind = MG_KIND_STATUS;
    message->constant = 9;
    message->addParam(ZQString("onStatus"));
    message->addParam(ZQString("legService.status.event"));
    message->addParam(ZQString(statusText(status)));
    message->addParam(m_profile ? m_profile->ProfileID : ZQString());
    send(message);
}

void RTMPCallLegService::sendStatus(int status)
{
    // Tested before the lock is taken, so an invalid code leaves m_status as it was.
    if (statusText(status) == nullptr) {
        logger()->log(RTMP, ERROR,
                      "Invalid outgoing LegService message type, cannot send to \t\t\t\t\t\t\t\t\t App URL: %S; Service "
                      "Name: %S",
                      RTMPConnection::maskUrl(m_url).c_str(), m_serviceName.c_str());
        return;
    }
    ZQMutexLock guard(m_statusLock);
    setStatus(status);
}

void RTMPCallLegService::sendError(const ZQString& legReference, KVRCause cause, const ZQString& callerIdName,
                                   const ZQString& callerIdNumber, const ZQString& destination,
                                   const ZQString& userName)
{
    // The parameters are positional: the two names, the leg reference, the cause as a number and
    // as text, then caller name, caller number, destination and user. An empty value still takes
    // its place, and so does the cause text when there is no connection manager.
    RtmpMGMessagePtr message(new RtmpMGMessage());
    message->sourceId = m_serviceName;
    message->sourceType = MG_ENDPOINT_CALL_LEG;
    message->destinationId = m_serviceName;
    message->destinationType = MG_ENDPOINT_APP_LEG_SERVICE;
    message->kind = MG_KIND_ERROR;
    message->constant = 9;
    message->addParam(ZQString("onError"));
    message->addParam(ZQString("legService.error.createCall"));
    message->addParam(legReference);
    message->addIntParam(cause);
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    message->addParam(manager ? manager->getCauseText(cause) : ZQString());
    message->addParam(callerIdName);
    message->addParam(callerIdNumber);
    message->addParam(destination);
    message->addParam(userName);
    send(message);
}

// ------------------------------------------------------------------- legs

bool RTMPCallLegService::addLeg(const ZQString& uuid, ProtoRTMPLeg* leg)
{
    // Legs lock first, then status lock, as in removeLeg, takeConnection, returnConnection and
    // onSystemState. Taking them the other way round in one place could deadlock two threads.
    ZQMutexLock legs(m_legsLock);
    ZQMutexLock status(m_statusLock);
    // Only READY turns into ACTIVE. A busy or blocked service keeps its status when its first leg
    // arrives, and onSystemState picks ACTIVE or READY from the table once the system is normal
    // again.
    if (m_legs.empty() && m_status == LEG_SERVICE_READY)
        setStatus(LEG_SERVICE_ACTIVE);
    if (!m_connected)
        return false;
    m_legs[uuid] = leg;
    return true;
}

bool RTMPCallLegService::removeLeg(const ZQString& uuid)
{
    ZQMutexLock legs(m_legsLock);
    {
        ZQMutexLock status(m_statusLock);
        if (m_legs.size() == 1 && m_status == LEG_SERVICE_ACTIVE)
            setStatus(LEG_SERVICE_READY);
    }
    // True only when the uuid was in the table, so a second removal of the same leg gives false.
    return m_legs.erase(uuid) > 0;
}

RTMPConnectionPtr RTMPCallLegService::takeConnection()
{
    // With an enabled pool the connection comes from there and the leg limit below does not apply.
    // Otherwise the legs share the main connection.
    RTMPAuxConnectionPoolPtr pool = getPool();
    if (pool && pool->isEnabled())
        return pool->takeConnection();
    ZQMutexLock legs(m_legsLock);
    ZQMutexLock status(m_statusLock);
    size_t count = m_legs.size();
    // Reaching the limit blocks the service but still serves this caller. With a limit of L, L - 1
    // legs get the main connection quietly, L legs get it and block the service, and L + 1 legs
    // get an empty pointer, which the caller must expect.
    if (count >= kCallLegLimit) {
        m_forcedBlocked = true;
        setStatus(LEG_SERVICE_BLOCKED);
        logger()->log(RTMP, ERROR,
                      "Forcing LegService: %S to Blocked state- \t\t\t\t\t\t\t\t\tEnable AuxiliaryConnection to enable "
                      "more call\t\t\t\t\t\t\t\t\tlegs",
                      m_profile ? RTMPConnection::maskUrl(m_profile->URL).c_str() : u"");
    }
    if (count <= kCallLegLimit)
        return m_connection;
    logger()->log(RTMP, ERROR,
                  "Call leg limit(%d) has exceeded; enable auxiliary connection pool to suppor more call legs ",
                  static_cast<int>(kCallLegLimit));
    return RTMPConnectionPtr();
}

void RTMPCallLegService::returnConnection(const RTMPConnectionPtr& connection)
{
    RTMPAuxConnectionPoolPtr pool = getPool();
    if (pool && pool->isEnabled()) {
        pool->returnConnection(connection);
        return;
    }
    bool resume = false;
    {
        ZQMutexLock legs(m_legsLock);
        ZQMutexLock status(m_statusLock);
        // Acts only when the service was blocked by takeConnection and the table now stands
        // exactly one below the limit.
        if (m_legs.size() == kCallLegLimit - 1 && m_forcedBlocked) {
            m_forcedBlocked = false;
            resume = true;
        }
    }
    if (resume) {
        RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
        // The flag has to be cleared before this call, because onSystemState returns at once while
        // it is set. The last known system state decides the new status, so a service whose system
        // is still busy goes to BUSY and not to READY.
        onSystemState(manager ? manager->lastSystemState() : KVR_SYS_NORMAL);
    }
}

void RTMPCallLegService::onSystemState(KVRSysState state)
{
    ZQMutexLock legs(m_legsLock);
    ZQMutexLock status(m_statusLock);
    // A block forced by the leg limit outranks the system state. A state that arrives meanwhile is
    // not applied here; returnConnection fetches the last one when the block ends.
    if (m_forcedBlocked)
        return;
    switch (state) {
    case KVR_SYS_NORMAL:
        setStatus(m_legs.empty() ? LEG_SERVICE_READY : LEG_SERVICE_ACTIVE);
        break;
    case KVR_SYS_BUSY_CPU:
    case KVR_SYS_BUSY_MEMORY:
        setStatus(LEG_SERVICE_BUSY);
        break;
    case KVR_SYS_BLOCKED:
        setStatus(LEG_SERVICE_BLOCKED);
        break;
    case KVR_SYS_DEACTIVATED:
        setStatus(LEG_SERVICE_SHUTDOWN);
        break;
    default:
        logger()->log(RTMP, ERROR, "Invalid input state passed as argument");
    }
}

void RTMPCallLegService::routeToLeg(const RtmpMGMessagePtr& message)
{
    // Held for the whole call into the leg: the table has plain pointers, and removeLeg needs this
    // lock, so the leg cannot leave the table while it handles the message.
    ZQMutexLock guard(m_legsLock);
    auto it = m_legs.find(message->destinationId);
    if (it == m_legs.end()) {
        logger()->log(RTMP, ERROR, "Incoming message dropped, Invalid LegID !");
        return;
    }
    it->second->handleMessage(message);
}

void RTMPCallLegService::hangUpAll(KVRCause cause)
{
    ZQMutexLock guard(m_legsLock);
    // The legs stay in the table. A leg's hangup must not reach removeLeg on this same thread, as
    // that would erase from the map while the loop walks it.
    for (auto& [uuid, leg] : m_legs)
        leg->hangup(cause, __FILE__, __LINE__);
}

// --------------------------------------------------------------- messages

void RTMPCallLegService::onMessage()
{
    // A service refused by the constructor has no connection and so no queue.
    if (!m_connection)
        return;
    RtmpMGMessageQueuePtr queue = m_connection->getMessageQueue();
    for (;;) {
        RtmpMGMessagePtr message = queue->pop();
        // Stops at an empty message or when handleMessage returns false, as it does after the main
        // connection is lost; what is still queued then stays there.
        if (!message || !handleMessage(message))
            return;
    }
}

bool RTMPCallLegService::handleMessage(const RtmpMGMessagePtr& message)
{
    switch (message->destinationType) {
    case MG_ENDPOINT_CALL_LEG:
        routeToLeg(message);
        return true;
    case MG_ENDPOINT_LEG_SERVICE: {
        if (message->params.empty())
            return true;
        const ZQString& request = message->params[0];
        if (request == ZQString("CreateOutGoingCall")) {
            createOutgoingCall(message);
        } else if (request == ZQString("closeService")) {
            {
                ZQMutexLock guard(m_statusLock);
                // Cleared before the legs are hung up: addLeg refuses from here on, and a leg that
                // got in just before is already in the table when hangUpAll gets the legs lock.
                // The status lock is released first, because hangUpAll takes the legs lock and the
                // order is legs before status.
                m_connected = false;
            }
            hangUpAll(KVR_CAUSE_SYSTEM_SHUTDOWN);
            ZQMutexLock guard(m_statusLock);
            // Set last, so whoever sees the service ended knows that its legs have been told to
            // hang up.
            m_ended = true;
        }
        return true;
    }
    case MG_ENDPOINT_CONNECTION_STATUS: {
        // The auxiliary connections report through the same queue as the main one, so their
        // statuses are sorted out by source type and go to the pool. Otherwise the loss of one
        // auxiliary connection would end the whole service.
        if (message->sourceType == RTMP_CATEGORY_AUX_LEG_SERVICE) {
            RTMPAuxConnectionPoolPtr pool = getPool();
            if (!pool || !pool->isEnabled())
                return false;
            pool->onStatus(message);
            return true;
        }
        if (message->params.size() < 2)
            return true;
        if (isSuccess(message)) {
            // A late success must not bring an ended service back to life.
            if (!isEnded())
                onMainConnected();
            return true;
        }
        logger()->log(RTMP, DEBUG, "connection closed- cleaning up all legService instance");
        {
            ZQMutexLock guard(m_statusLock);
            // The same order as for "closeService": refuse new legs, hang up the existing ones,
            // then mark the end.
            m_connected = false;
        }
        hangUpAll(KVR_CAUSE_CRASH);
        ZQMutexLock guard(m_statusLock);
        m_ended = true;
        return false;
    }
    default:
        logger()->log(RTMP, ERROR, "Incoming message dropped, invalid destination type");
        return true;
    }
}

void RTMPCallLegService::onMainConnected()
{
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    // The pool gets the main connection's arguments, queue and URL, so its connections log in the
    // same way and their messages come out in onMessage. It is built before the status lock is
    // taken.
    RTMPAuxConnectionPoolPtr pool(new RTMPAuxConnectionPool(
        manager ? manager->getAuxConnectionPoolNode() : ZQConfigNodePtr(), m_connectArguments, m_serviceName,
        m_connection->getMessageQueue(), m_url));
    ZQMutexLock guard(m_statusLock);
    m_pool = pool;
    // Must be set before the two status calls, as send drops everything while the service is not
    // connected. The server then sees INIT followed by READY.
    m_connected = true;
    setStatus(LEG_SERVICE_INIT);
    setStatus(LEG_SERVICE_READY);
}

void RTMPCallLegService::createOutgoingCall(const RtmpMGMessagePtr& message)
{
    const std::vector<ZQString>& params = message->params;
    // The layout is request name, user, destination, reference, then optionally caller name and
    // number, then the privacy flag. A request of the wrong size is only logged; no error goes
    // back to the server.
    if (params.size() < 4 || params.size() > 7) {
        logger()->log(RTMP, DEBUG, "Request from RTMP to create CreateCallLeg: Invalid Message parameters");
        return;
    }
    const ZQString& userName = params[1];
    const ZQString& destination = params[2];
    const ZQString& reference = params[3];
    ZQString callerIdName, callerIdNumber;
    // Caller name and number count only as a pair: with 5 parameters the fifth is ignored and both
    // stay empty.
    if (params.size() >= 6) {
        callerIdName = params[4];
        callerIdNumber = params[5];
    }
    bool privacy = params.size() == 7 && params[6].equalsIgnoreCase(ZQString("true"));
    // Answers the server with the reference it sent, so that it can match the error to its
    // request. From here on each failure path calls it once, after cleaning up a leg if there is
    // one.
    auto fail = [&](KVRCause cause) {
        sendError(reference, cause, callerIdName, callerIdNumber, destination, userName);
    };

    KVRCallLegManager* legs = KVRCallLegManager::getInstance();
    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* made = legs->request(ZQString("rtmp"), cause);
    if (made == nullptr) {
        logger()->log(RTMP, ERROR, "Cannot create new rtmp call leg");
        fail(cause);
        return;
    }
    ProtoRTMPLeg* leg = dynamic_cast<ProtoRTMPLeg*>(made);
    if (leg == nullptr) {
        logger()->log(RTMP, ERROR, "Cannot create new rtmp call leg");
        // Cleanup goes through the base pointer, since the cast gave null.
        legs->cleanupLeg(made);
        fail(KVR_CAUSE_INTERNAL_SERVER_ERROR);
        return;
    }
    KVRCallerProfile* profile = new KVRCallerProfile(userName, callerIdName, callerIdNumber,
                                                     m_profile ? m_profile->Context : ZQString(), destination);
    profile->setPrivacy(privacy);
    leg->setCallerProfile(profile);
    leg->setType(ZQString("rtmp"));
    leg->setFlag(INBOUND);
    if (!m_audioDumpBase.isEmpty())
        prepareDumpDirectory(leg);
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
    // The leg needs a counted pointer to its service, which this cannot provide, so the service is
    // looked up by its own URL. It may come back empty, and the request then fails.
    RTMPCallLegServicePtr service = manager ? manager->findConnectedLegService(m_url) : RTMPCallLegServicePtr();
    if (!service) {
        logger()->log(RTMPLEG, ERROR, "[LEG ID:%d] - failed: cannot create callLeg as no service is available",
                      static_cast<int>(leg->getId()));
        legs->cleanupLeg(leg);
        fail(KVR_CAUSE_INTERNAL_SERVER_ERROR);
        return;
    }
    // The service has to be bound before setup, which announces the leg through it.
    leg->setLegService(service);
    cause = leg->setup(ZQString("originator"), reference);
    if (cause != KVR_CAUSE_OK) {
        legs->cleanupLeg(leg);
        fail(cause);
        return;
    }
    // The leg starts on its own: it runs the workflow without waiting for
    // the server's "leg.state.init", which the state machine then drops as
    // a second START.
    leg->setState(CS_START);
    if (leg->launch() != 0) {
        logger()->log(RTMPLEG, ERROR, "[LEG ID:%d] - Error while launching new call leg thread (error %S)\n",
                      static_cast<int>(leg->getId()), getLastNativeErrorText().c_str());
        leg->setCause(KVR_CAUSE_INTERNAL_SERVER_ERROR);
        // The leg's thread never started, so no state machine will run the hang-up. It is called
        // by hand, with the cause already set, before the leg is cleaned up.
        leg->hangupHandler();
        legs->cleanupLeg(leg);
        // The server waits for the leg otherwise.
        fail(KVR_CAUSE_INTERNAL_SERVER_ERROR);
    }
}

// ------------------------------------------------------------ audio dumps

bool RTMPCallLegService::buildDumpDirectory(const ZQString& base, const ZQString& url, const ZQString& stamp,
                                            ZQString& directory, ZQString* hostOut, ZQString* urlPathOut)
{
    // Cleared first, so the directory is empty whenever the result is false. Host and path may be
    // filled in by then all the same.
    directory = ZQString();
    // When there is a "?", the text behind the first one is taken as the URL and what stands
    // before it is dropped.
    int question = url.indexOf(u'?');
    ZQString text = question >= 0 ? url.substring(question + 1, url.length()) : url;
    std::string whole = mb(text);
    size_t scheme = whole.find("://");
    if (scheme == std::string::npos || scheme == 0)
        return false;
    // The user name and password never reach the directory.
    size_t authorityStart = scheme + 3;
    size_t authorityEnd = whole.find('/', authorityStart);
    std::string authority = whole.substr(authorityStart, authorityEnd == std::string::npos ? std::string::npos
                                                                                           : authorityEnd - authorityStart);
    // The last "@" ends the login part, so a password that contains "@" itself is cut off whole.
    // Only the part up to the first "/" is searched, and an "@" in the path stays.
    size_t at = authority.rfind('@');
    std::string cleaned = whole.substr(0, authorityStart) + (at != std::string::npos ? authority.substr(at + 1) : authority) +
                          (authorityEnd != std::string::npos ? whole.substr(authorityEnd) : std::string());
    ParsedUrl parsed(cleaned.c_str());
    if (parsed.kind() != ParsedUrl::KIND_RTMP || *parsed.host() == '\0')
        return false;
    if (hostOut != nullptr)
        *hostOut = ZQString(parsed.host());
    if (urlPathOut != nullptr)
        *urlPathOut = ZQString(parsed.path());
    std::string host = parsed.host();
    for (char& c : host)
        if (c == '.')
            c = '_';
    // The port is part of the name, so two servers on one host get separate directories. Host
    // "media.local" without a port and with scheme "rtmp" gives "media_local_1935".
    int port = parsed.port() >= 0 ? parsed.port() : defaultPort(cleaned);
    std::string path = mb(base);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty())
        return false;
    // Kept without trailing slashes for the check at the end. A base of "/" alone stays as it is.
    const std::string root = path;
    path += "/" + safeSegment(host + "_" + std::to_string(port));
    std::string urlPath = parsed.path();
    size_t query = urlPath.find_first_of("?#");
    if (query != std::string::npos)
        urlPath.resize(query);
    size_t position = 0;
    // Takes the path apart at each "/". Empty segments are skipped, so base "/dumps/", the host
    // above and path "live//room 1" give "/dumps/media_local_1935/live/room_1", with the stamp as
    // a last level. The "." and ".." segments fail the whole build, because safeSegment would let
    // them through.
    while (position <= urlPath.size()) {
        size_t next = urlPath.find('/', position);
        std::string segment = urlPath.substr(position, next == std::string::npos ? std::string::npos : next - position);
        if (segment == "." || segment == "..")
            return false;
        if (!segment.empty())
            path += "/" + safeSegment(segment);
        if (next == std::string::npos)
            break;
        position = next + 1;
    }
    path += "/" + safeSegment(mb(stamp));
    // A second check on the finished path: it must still begin with the base and hold no step
    // upwards in the middle.
    if (path.compare(0, root.size() + 1, root + "/") != 0 || path.find("/../") != std::string::npos)
        return false;
    directory = ZQString(path.c_str());
    return true;
}

// Does its work before setup and has no result: when a step fails, the leg simply gets no dump
// directory from here and the call goes on. Only the masked URL is logged.
void RTMPCallLegService::prepareDumpDirectory(ProtoRTMPLeg* leg)
{
    ZQString shown = RTMPConnection::maskUrl(m_url);
    logger()->log(CORE, INFO, "Trying to crack the rtmp URL %S", shown.c_str());
    ZQString stamp = ZQTime(ZQTime::getCurrentTime()).format(u"%Y%m%d%H%M%S", true);
    ZQString directory, host, urlPath;
    if (!buildDumpDirectory(m_audioDumpBase, m_url, stamp, directory, &host, &urlPath)) {
        logger()->log(CORE, ERROR, "Failed to crack the rtmp URL %S", shown.c_str());
        return;
    }
    logger()->log(CORE, INFO, "Host name : %S", host.c_str());
    logger()->log(CORE, INFO, "URL Path : %S", urlPath.c_str());
    logger()->log(CORE, INFO, "Final Audio Dump Path for this connection : %S", directory.c_str());
    // An existing directory is refused as well, so dumps of two calls do not mix. The stamp counts
    // whole seconds: of two legs for the same URL within one second, the second gets no directory.
    if (plq::util::ZQFileUtil::dirExists(directory) || !plq::util::ZQFileUtil::createDirPlusParents(directory)) {
        logger()->log(CORE, ERROR, "Could not get create the audio dump directory : %S", directory.c_str());
        return;
    }
    logger()->log(CORE, ERROR, "Setting Audio Dump directory for RTMP Leg to %S", directory.c_str());
    leg->setAudioDumpDir(directory);
}
