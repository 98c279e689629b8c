// CallSessionManager: ties the toolkit's call legs to the gateway's calls.
// Two process-wide tables, keyed by the toolkit call leg: its call session
// and the SIP profile the call uses; the race guard every stack-thread
// handler uses before it touches a session; the in-use accounting that keeps
// a gateway leg alive while the table points at its session; the hang-up of
// every call of one profile; the allocator of local media ports.
//
// Threads: the tables are reached from the stack thread and from leg
// threads. Each table operation takes and releases its table's mutex; no
// table mutex is held while waiting for a session's lock; the call-profile
// table's mutex may be held around call-session table lookups (never the
// other way round).
#ifndef KVR_PROTOCOLS_SIP_CALLSESSIONMANAGER_H
#define KVR_PROTOCOLS_SIP_CALLSESSIONMANAGER_H

#include <cstdint>
#include <functional>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/callLegSession.h"
#include "protocols/sip/sipProfile.h"

namespace siptk {
class CallLeg;
}

typedef siptk::CallLeg* SipCallLegHandle;

// Results of withSession.
enum SipSessionGuard { SIP_GUARD_NO_SESSION = 0, SIP_GUARD_DONE = 1, SIP_GUARD_RACE = 2 };

class CallSessionManager {
public:
    // The media port range and the SIP port come from the SIP manager's
    // settings (when it exists; else 10000-11000 and 5060). Empties both
    // tables.
    CallSessionManager();
    CallSessionManager(const CallSessionManager&) = delete;
    CallSessionManager& operator=(const CallSessionManager&) = delete;

    // --- Tables (process-wide)
    static callLegSessionPtr getCallSession(SipCallLegHandle handle);
    static bool hasCallSession(SipCallLegHandle handle);
    static SIPProfilesPtr getCallProfile(SipCallLegHandle handle);
    // Replaces any entry; a new entry raises the in-use count of the
    // session's leg, a replacement leaves it.
    static void addCallSession(SipCallLegHandle handle, const callLegSessionPtr& session);
    static void addCallProfile(SipCallLegHandle handle, const SIPProfilesPtr& profile);
    static void removeCallProfile(SipCallLegHandle handle);
    // The profile entry first, then the session entry (lowering its leg's
    // in-use count).
    static void removeCallSession(SipCallLegHandle handle);
    static uint32_t getLegId(SipCallLegHandle handle);

    // The race guard: looks the session up, takes its lock, looks it up
    // again and runs fn under the lock when the table still holds the same
    // session. A race (removed or replaced meanwhile) logs "Race with
    // pCallSession" and does nothing.
    static int withSession(SipCallLegHandle handle, const std::function<void(callLegSession&)>& fn);

    // 0 incoming, 1 outgoing, 2 without a session or on a race.
    int getCallDirection(SipCallLegHandle handle);
    // Every call of the profile (same profile id) is hung up with cause 502.
    void hangupProfileCalls(const SIPProfilesPtr& profile);

    // Places the INVITE for the gateway leg (leg thread): 200 when it went
    // out, 404, 480, 500 or 503 otherwise. Defined with the call set-up in
    // SipCallEvents.cpp.
    KVRCause makeCallToProfile(const ZQString& user, const ZQString& profileId, KVRCallLeg* leg);

    // A UDP socket bound on the next free port of the range (stepping by 2,
    // skipping the SIP port), or 0 after a whole turn without one.
    int allocateMediaPort();
    void setMediaPortRange(unsigned upper, unsigned lower);

    // For the status and the tests.
    unsigned nextMediaPort();

private:
    ZQThreadOnlyMutex m_portMutex;
    unsigned m_nextMediaPort;
    unsigned m_upperLimit;
    unsigned m_lowerLimit;
};

#endif
