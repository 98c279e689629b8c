// The services of the workflow, leg-control and bridge code that the leg
// thread and the control interface call: matching a leg against the
// workflow, running a script workflow, asking whether a context is loaded,
// creating an outbound leg and moving a leg to an application node.
//
// That code installs its entry points once, at start-up, before any leg
// runs; a service that is not installed behaves as "nothing there": no
// workflow entry, no context, creation and moves refused.
//
// Threads: KVRSetLegServices on the start-up thread; KVRGetLegServices on
// any thread (it hands out a copy taken under a lock).
#ifndef KVR_CORE_KVRLEGSERVICES_H
#define KVR_CORE_KVRLEGSERVICES_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRTypes.h"

class KVRCallLeg;
class KVRCallerProfile;
class KVRCallerExten;

struct KVRLegServices {
    // A new workflow result for the leg (null profile: the leg's own),
    // starting each list at sequenceId (-1: whole lists); null when nothing
    // matches. The caller hands the result to the leg, which owns it.
    KVRCallerExten* (*match)(KVRCallLeg* leg, KVRCallerProfile* profile, int sequenceId);
    // Whether the workflow holds a context of that name.
    bool (*hasContext)(const ZQString& name);
    // Runs the script named by the context on the calling (leg) thread.
    void (*runScript)(KVRCallLeg* leg, const ZQString& context);
    // Makes, originates and launches an outbound leg (destination
    // "protocol|number"). The context (when not empty) and the flags are
    // given to the new leg before its thread starts. 0 with the leg in
    // result and its in-use count raised; any other status leaves result
    // null.
    KVRStatus (*createCallLeg)(KVRCallLeg* caller, KVRCallLeg** result, const ZQString& destination,
                               const ZQString& callerIdName, const ZQString& callerIdNumber, uint32_t timeoutMs,
                               int originateFlag, const ZQString& context, uint32_t flags);
    // Moves the leg to an application node ("context" moves it to the
    // context named by the arguments).
    KVRStatus (*moveToApp)(KVRCallLeg* leg, const ZQString& node, const ZQString& arguments);
};

// Installs the services, replacing what was there; a null member means
// that service is not installed.
void KVRSetLegServices(const KVRLegServices& services);
// A copy of what is installed.
KVRLegServices KVRGetLegServices();

#endif
