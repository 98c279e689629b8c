// The control interface and the event distributor.
//
// KVRControl is the abstract base of an outside controller (the media
// server's control service): its request operations create, move and hang
// up legs and run commands, reporting each outcome back through the
// controller's own result slots before they return; every call-leg event
// reaches it through slot 8. The virtual operations keep the system's slot
// order.
//
// KVREventDistributor keeps the registered controllers in registration
// order (duplicates allowed; it owns none) and hands each of them every
// call-leg event, synchronously, on the thread that caused it.
//
// Threads: requests run on the caller's thread. Events are delivered under
// the distributor's lock and, for state changes, under the leg's state
// lock, so slot 8 must return quickly, must not change leg states and must
// not wait for the call-leg manager.
//
// The rule is checked: while slot 8 runs, the thread is marked as inside an
// event callback (a per-thread depth). The leg lookups of the call-leg
// manager, setState and hangup of any leg other than the event's, and the
// control requests below check the mark; a call made inside a callback
// trips an assertion in debug builds and logs one ERROR line in release
// builds ("KVR RULE [...]"). Such a call deadlocks against hangupAllLegs,
// which holds the manager's lock while it takes each leg's state lock.
//
// Lock order: call-leg manager, leg state lock, distributor lock, then a
// controller's own locks.
#ifndef KVR_CORE_KVREVENTDISTRIBUTOR_H
#define KVR_CORE_KVREVENTDISTRIBUTOR_H

#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRCause.h"
#include "core/KVRTypes.h"
#include "core/PLQMGCallLeg.h"

// One call-leg event as controllers receive it.
struct KVRCallLegEvent {
    // The new state (state changes only; 0 otherwise).
    KVRCallLegState state;
    // The indication (indications only; 0 otherwise).
    KVRCallLegIndications indication;
    KVRCallLegEventType type;
    ZQString uuid;
};

class KVRControl {
public:
    KVRControl() = default;
    virtual ~KVRControl() = default;

    // Slots 0-3: the controller's own operations; the core never calls
    // them. 0 for success.
    virtual KVRStatus controlMessage(const ZQString& text) = 0;
    virtual KVRStatus controlNotice(const ZQString& text) = 0;
    virtual KVRStatus controlMessage5(const ZQString& first, const ZQString& second, const ZQString& third,
                                      const ZQString& fourth, const ZQString& fifth) = 0;
    virtual KVRStatus controlMessage3(const ZQString& first, const ZQString& second, const ZQString& third) = 0;
    // Slots 4-7: outcomes of the requests below; uuid empty when no leg was
    // made or found.
    virtual KVRStatus createLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status) = 0;
    virtual KVRStatus moveLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status) = 0;
    virtual KVRStatus hangupLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status) = 0;
    virtual KVRStatus commandResult(ZQString& requestId, const ZQString& uuid, std::vector<ZQString>& output,
                                    KVRStatus status) = 0;
    // Slot 8: a state change or indication of a leg.
    virtual KVRStatus callLegEvent(const KVRCallLegEvent& event) = 0;

    // Makes an outbound leg to destination ("protocol|number") and runs
    // context on it (empty: "default", written back). 0 made; 1 no such
    // context; else the creation's status.
    KVRStatus createLegRequest(ZQString requestId, const ZQString& destination, ZQString& context,
                               ZQString callerIdNumber, ZQString callerIdName, unsigned int timeoutMs);
    // Moves the leg to an application node (or "context"). 6 when the uuid
    // is empty (no report) or names no leg; else the move's status.
    KVRStatus moveLegRequest(ZQString requestId, ZQString& uuid, const ZQString& node, const ZQString& arguments);
    // Hangs the leg up with cause. 6 when the uuid is empty (no report) or
    // names no leg; else 0.
    KVRStatus hangupLegRequest(ZQString requestId, ZQString& uuid, KVRCause cause);
    // Runs a registered command with the leg (when the uuid names one). 6
    // when the command is not registered (reported as 1); else 0 whatever
    // the command returned (the command's status is reported).
    KVRStatus commandRequest(ZQString requestId, ZQString& uuid, ZQString& command, ZQString& arguments);
};

class KVREventDistributor {
public:
    // The distributor, made when KVRCore is loaded and never destroyed.
    static KVREventDistributor* getInstance();

    void addControlInstance(KVRControl* control);
    // Removes the first registration of control; nothing when it has none.
    void removeControlInstance(KVRControl* control);
    // Hands the event to every registered controller in order.
    void createAndSendEvent(ZQString uuid, KVRCallLegEventType type, KVRCallLegIndications indication,
                            KVRCallLegState state);

    static KVREventDistributor* pinstance;

    // How many event deliveries the calling thread is inside (0: none).
    static int callbackDepth();
    // Checks the callback rule for a call named what (legUuid: the leg it
    // acts on, or null for a lookup or request). Inside a callback, for a
    // leg other than the event's: asserts in debug builds, logs one ERROR
    // line in release builds, and returns true. Otherwise false.
    static bool reportCallInCallback(const char* what, const ZQString* legUuid, const char* file, int line);

private:
    KVREventDistributor();
    KVREventDistributor(const KVREventDistributor&) = delete;
    KVREventDistributor& operator=(const KVREventDistributor&) = delete;

    // Lock order: third, after the call-leg manager's lock and a leg's
    // state lock, before a controller's own locks. Re-entrant: a
    // controller that registers from its slot 8 extends the list being
    // walked, which the walk tolerates.
    ZQThreadOnlyMutex m_lock;
    std::vector<KVRControl*> m_controls GUARDED_BY(m_lock);
};

#endif
