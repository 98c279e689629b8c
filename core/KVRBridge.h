// Joining two call legs into one call: making and originating an outbound
// leg, waiting for its answer, and the audio relay that carries one
// direction of a bridge.
//
// A bridge runs on two threads. The calling leg's thread runs
// KVRBridgeLegs, which tells the caller that the far end rings and answers
// and then relays caller -> called leg; KVRBridgePeerHandler, installed as
// the called leg's SENDRECV handler, relays called -> caller on the called
// leg's own thread. Each relay only reads its own leg and writes the other;
// DTMF crosses through the legs' DTMF queues. The two relays end on their
// own: each stops when the other leg reaches HANGUP and then hangs the
// other leg up (the first cause wins), except that a cause of 702 parks the
// other leg in HOLD instead.
//
// Threads: KVRCreateCallLeg runs on its caller's thread (a leg thread, the
// console, a control thread) and polls the new leg every millisecond;
// KVRBridgeLegs and KVRAudioBridge run on the thread of the leg they read.
//
// Ownership: a leg returned by KVRCreateCallLeg comes with its in-use count
// raised by one; the receiver lowers it when done (KVRCallLegUse). Every
// function here that holds a leg it did not create raises that leg's count
// while it uses it.
#ifndef KVR_CORE_KVRBRIDGE_H
#define KVR_CORE_KVRBRIDGE_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRTypes.h"

class KVRCallLeg;

// Whether KVRCreateCallLeg waits for the new leg to ring. An integer, so
// callers may pass the plain values.
typedef int KVROriginateFlag;
enum : KVROriginateFlag {
    // Wait until the new leg rings (or fails, or the time runs out).
    KVR_ORIGINATE_WAIT_RING = 0,
    // Return as soon as the new leg's thread runs.
    KVR_ORIGINATE_NO_WAIT = 1,
};

// Makes a leg of the protocol named before the first "|" of destination
// and originates it toward the number after it. With a caller the new leg
// gets a copy of the caller's profile and variables; without one a profile
// of the caller-id texts ("Kivara" and "KVR" when empty).
// 0: *result holds the new leg with its in-use count raised.
// 1: no "|", caller not ready, thread not started, or the leg never rang.
// 2: the time-out ran out (the new leg is hung up with 408).
// 4: null result, empty destination, request refused or origination failed.
// On every status but 0 *result is null. Refusals give the caller the
// cause.
KVRStatus KVRCreateCallLeg(KVRCallLeg* caller, KVRCallLeg** result, const ZQString& destination,
                           const ZQString& callerIdName, const ZQString& callerIdNumber, uint32_t timeoutMs,
                           KVROriginateFlag originateFlag);

// As KVRCreateCallLeg; in addition the context (when not empty) goes into
// the new leg's profile and the flags onto the leg before its thread
// starts, so a leg that answers at once already sees them.
KVRStatus KVRCreateCallLegWith(KVRCallLeg* caller, KVRCallLeg** result, const ZQString& destination,
                               const ZQString& callerIdName, const ZQString& callerIdNumber, uint32_t timeoutMs,
                               KVROriginateFlag originateFlag, const ZQString& context, uint32_t flags);

// On the calling leg's thread: bridges calling leg a and called leg b.
// 0 the bridge ran; 1 b never rang or a leg hung up while waiting; 2 no
// answer within 60 s; or the status of a failed answer of a.
KVRStatus KVRBridgeLegs(KVRCallLeg* a, KVRCallLeg* b);

// Relays frames and DTMF from one leg to the other on from's thread until
// either side ends; the last read status (0 when nothing failed).
KVRStatus KVRAudioBridge(KVRCallLeg* from, KVRCallLeg* to);

// The clock the relays pace by: a millisecond count and a sleep until such
// a count. Tests install their own to run a relay in simulated time; null
// members give the multimedia clock back. Set while no relay runs: a
// relay's schedule counts on one clock.
struct KVRRelayClock {
    int64_t (*now)();
    void (*sleepUntil)(int64_t dueMs);
};
void KVRSetRelayClock(const KVRRelayClock& clock);

// 0 once called is answered, 1 when either leg reaches HANGUP, 2 after
// seconds.
KVRStatus KVRWaitForAnswer(KVRCallLeg* calling, KVRCallLeg* called, int seconds);

// SENDRECV handler of a called leg: relays it to the leg named by its
// "bridgeUUID" variable. Always 1, so the core's own SENDRECV step does not
// run after it.
KVRStatus KVRBridgePeerHandler(KVRCallLeg* leg);

// Application node "bridge": "uuid|<uuid>" bridges with that leg, any
// other text is a destination ("protocol|number") to call.
KVRStatus KVRBridgeApp(KVRCallLeg* leg, ZQString& arguments);

// Installs the leg creation as the leg services' createCallLeg, keeping the
// services other code installed. Called once at start-up, before legs run.
void KVRInstallBridgeService();

#endif
