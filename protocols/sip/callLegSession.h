// callLegSession: the SIP side of one gateway call leg, as the call tables
// know it: the toolkit call leg it belongs to, the gateway leg, the SIP
// profile, the call's direction and the session's own lock, which every
// handler that acts on the session takes (the race guard of the
// CallSessionManager).
//
// The lock is re-entrant. Lock order: a session's lock before a table lock;
// no table lock is held while waiting for a session's lock.
#ifndef KVR_PROTOCOLS_SIP_CALLLEGSESSION_H
#define KVR_PROTOCOLS_SIP_CALLLEGSESSION_H

#include <cstdint>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRCause.h"
#include "protocols/sip/sipProfile.h"

class KVRCallLeg;

namespace siptk {
class CallLeg;
}

// Directions of a call leg.
enum SipCallDirection { SIP_DIRECTION_INCOMING = 0, SIP_DIRECTION_OUTGOING = 1, SIP_DIRECTION_NONE = 2 };

class callLegSession : public ZQObject {
public:
    // incoming: 1 for an incoming call, 0 for an outgoing one.
    explicit callLegSession(int incoming);
    ~callLegSession() override;
    callLegSession(const callLegSession&) = delete;
    callLegSession& operator=(const callLegSession&) = delete;

    void setProfile(const SIPProfilesPtr& record);
    SIPProfilesPtr getProfile();
    // The gateway leg's id, 0 without a leg.
    uint32_t getLegId() const;
    // 0 incoming, 1 outgoing.
    int getDirection() const { return direction; }
    // Sets the gateway leg's cause (a cause it has already stays) and asks
    // it to hang up; nothing without a leg.
    void hangup(KVRCause cause);

    SIPProfilesPtr profile;
    KVRCallLeg* leg = nullptr; // not owned
    siptk::CallLeg* callLeg = nullptr;
    ZQString profileId;
    int direction = SIP_DIRECTION_INCOMING;
    ZQThreadOnlyMutex sessionLock;
};

class callLegSessionPtr : public ZQPtr<callLegSession> {
public:
    callLegSessionPtr(callLegSession* session = nullptr) : ZQPtr<callLegSession>(session) {}
    callLegSessionPtr(const callLegSessionPtr& other) = default;
    callLegSessionPtr& operator=(const callLegSessionPtr& other) = default;
    ~callLegSessionPtr() override = default;
};

#endif
