// Call-session and call-profile tables, the race guard and the media port
// allocator of the SIP calls.
#include "protocols/sip/CallSessionManager.h"

#include <map>
#include <vector>

#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/LoadMeter.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

const KVRCause kProfileDownCause = static_cast<KVRCause>(502);

struct Tables {
    ZQThreadOnlyMutex sessionMutex;
    std::map<SipCallLegHandle, callLegSessionPtr> sessions;
    ZQThreadOnlyMutex profileMutex;
    std::map<SipCallLegHandle, SIPProfilesPtr> profiles;
};

// Made on first use and never destroyed: legs may still reach the tables
// while the process ends.
Tables& tables()
{
    static Tables* instance = new Tables();
    return *instance;
}

} // namespace

CallSessionManager::CallSessionManager()
{
    sipManager* manager = sipManager::peekInstance();
    m_upperLimit = manager != nullptr ? static_cast<unsigned>(manager->rtpPortUpper.load()) : 11000;
    m_lowerLimit = manager != nullptr ? static_cast<unsigned>(manager->rtpPortLower.load()) : 10000;
    m_nextMediaPort = m_lowerLimit;
    Tables& t = tables();
    std::map<SipCallLegHandle, callLegSessionPtr> oldSessions;
    std::map<SipCallLegHandle, SIPProfilesPtr> oldProfiles;
    {
        ZQMutexLock guard(t.profileMutex);
        oldProfiles.swap(t.profiles);
    }
    {
        ZQMutexLock guard(t.sessionMutex);
        oldSessions.swap(t.sessions);
    }
    // The uses the old entries held go back with them.
    for (auto& entry : oldSessions)
        if (entry.second && entry.second->leg != nullptr)
            entry.second->leg->decreaseInUse();
}

callLegSessionPtr CallSessionManager::getCallSession(SipCallLegHandle handle)
{
    Tables& t = tables();
    ZQMutexLock guard(t.sessionMutex);
    auto it = t.sessions.find(handle);
    return it != t.sessions.end() ? it->second : callLegSessionPtr();
}

bool CallSessionManager::hasCallSession(SipCallLegHandle handle)
{
    Tables& t = tables();
    ZQMutexLock guard(t.sessionMutex);
    return t.sessions.count(handle) != 0;
}

SIPProfilesPtr CallSessionManager::getCallProfile(SipCallLegHandle handle)
{
    Tables& t = tables();
    ZQMutexLock guard(t.profileMutex);
    auto it = t.profiles.find(handle);
    return it != t.profiles.end() ? it->second : SIPProfilesPtr();
}

void CallSessionManager::addCallSession(SipCallLegHandle handle, const callLegSessionPtr& session)
{
    Tables& t = tables();
    callLegSessionPtr former;
    {
        ZQMutexLock guard(t.sessionMutex);
        auto it = t.sessions.find(handle);
        if (it == t.sessions.end()) {
            if (session && session->leg != nullptr)
                session->leg->increaseInUse();
            t.sessions.emplace(handle, session);
            return;
        }
        // A replacement keeps the entry's one use.
        former = it->second;
        it->second = session;
    }
    // former is released here, outside the table mutex.
}

void CallSessionManager::addCallProfile(SipCallLegHandle handle, const SIPProfilesPtr& profile)
{
    Tables& t = tables();
    SIPProfilesPtr former;
    ZQMutexLock guard(t.profileMutex);
    SIPProfilesPtr& slot = t.profiles[handle];
    former = slot;
    slot = profile;
}

void CallSessionManager::removeCallProfile(SipCallLegHandle handle)
{
    Tables& t = tables();
    SIPProfilesPtr former;
    ZQMutexLock guard(t.profileMutex);
    auto it = t.profiles.find(handle);
    if (it != t.profiles.end()) {
        former = it->second;
        t.profiles.erase(it);
    }
}

void CallSessionManager::removeCallSession(SipCallLegHandle handle)
{
    removeCallProfile(handle);
    Tables& t = tables();
    callLegSessionPtr former;
    {
        ZQMutexLock guard(t.sessionMutex);
        auto it = t.sessions.find(handle);
        if (it == t.sessions.end())
            return;
        former = it->second;
        t.sessions.erase(it);
    }
    // The session (and so its leg pointer) is still held by former.
    if (former && former->leg != nullptr)
        former->leg->decreaseInUse();
}

uint32_t CallSessionManager::getLegId(SipCallLegHandle handle)
{
    callLegSessionPtr session = getCallSession(handle);
    return session ? session->getLegId() : 0;
}

int CallSessionManager::withSession(SipCallLegHandle handle, const std::function<void(callLegSession&)>& fn)
{
    callLegSessionPtr session = getCallSession(handle);
    if (!session)
        return SIP_GUARD_NO_SESSION;
    ZQMutexLock lock(session->sessionLock);
    callLegSessionPtr again = getCallSession(handle);
    if (again.Ptr() != session.Ptr()) {
        logger()->log(SIP, ERROR, "Race with pCallSession\n");
        return SIP_GUARD_RACE;
    }
    fn(*session.Ptr());
    return SIP_GUARD_DONE;
}

int CallSessionManager::getCallDirection(SipCallLegHandle handle)
{
    int direction = SIP_DIRECTION_NONE;
    int result = withSession(handle, [&](callLegSession& session) { direction = session.getDirection(); });
    if (result == SIP_GUARD_NO_SESSION)
        logger()->log(SIP, DEBUG, "Could not find the existing call session for getting call direction");
    return direction;
}

void CallSessionManager::hangupProfileCalls(const SIPProfilesPtr& profile)
{
    if (!profile)
        return;
    Tables& t = tables();
    std::vector<SipCallLegHandle> calls;
    {
        ZQMutexLock guard(t.profileMutex);
        for (auto& entry : t.profiles) {
            if (entry.second && entry.second->profileID.equals(profile->profileID))
                calls.push_back(entry.first);
        }
    }
    // Each session's leg is read under its own lock (the leg clears it there
    // when it goes), which is taken before the profile table's elsewhere.
    for (SipCallLegHandle handle : calls) {
        callLegSessionPtr session = getCallSession(handle);
        if (!session)
            continue;
        logger()->log(SIP, ERROR, "Hanging up Leg");
        ZQMutexLock lock(session->sessionLock);
        session->hangup(kProfileDownCause);
    }
}

int CallSessionManager::allocateMediaPort()
{
    ZQMutexLock guard(m_portMutex);
    unsigned candidate = m_nextMediaPort + 2;
    if (candidate > m_upperLimit)
        candidate = m_lowerLimit;
    const unsigned start = candidate;
    int socket = zqUdpSocketOpen();
    if (socket == 0) {
        logger()->log(SIP, ERROR, "Error creating socket\n");
        return 0;
    }
    sipManager* manager = sipManager::peekInstance();
    unsigned sipPort = manager != nullptr ? static_cast<unsigned>(manager->sipPort.load()) : 5060;
    // One turn: back at the start, or (when the start and the lower limit
    // differ in parity, after a range change) once every port of the range
    // has had its chance.
    unsigned turn = (m_upperLimit >= m_lowerLimit ? (m_upperLimit - m_lowerLimit) / 2 : 0) + 2;
    for (unsigned step = 0;; ++step) {
        if (candidate != sipPort && zqUdpSocketBind(socket, "127.0.0.1", candidate))
            break;
        candidate += 2;
        if (candidate > m_upperLimit)
            candidate = m_lowerLimit;
        if (candidate == start || step >= turn) {
            logger()->log(SIP, DEBUG, "could not allocate port\n");
            zqUdpSocketClose(socket);
            // New calls would find none either: they are refused a while.
            siptk::callSetupGauge().mediaPortsRanOut(siptk::monotonicMs());
            return 0;
        }
    }
    m_nextMediaPort = candidate;
    siptk::callSetupGauge().mediaPortTaken();
    logger()->log(SIP, DEBUG, "Port Allocated for Media transfer : %d", static_cast<int>(candidate));
    return socket;
}

void CallSessionManager::setMediaPortRange(unsigned upper, unsigned lower)
{
    ZQMutexLock guard(m_portMutex);
    if (upper == m_upperLimit && lower == m_lowerLimit)
        return;
    m_upperLimit = upper;
    m_lowerLimit = lower;
    if (m_nextMediaPort >= upper || m_nextMediaPort < lower)
        m_nextMediaPort = lower;
}

unsigned CallSessionManager::nextMediaPort()
{
    ZQMutexLock guard(m_portMutex);
    return m_nextMediaPort;
}
