// Leg-control application nodes and the small exported functions that
// control a leg without handling its media: waiting, answering, hanging
// up, jumping between sequence ids, setting leg variables and moving a leg
// to another context or application node.
//
// A node takes the leg and its argument text (already expanded by the
// application loop) and returns a KVRStatus: 0 go on with the next sequence
// id, 5 leave the application loop, 8 the leg was moved, any other value a
// failure. Nodes run on the leg's own thread; the move functions are called
// from command and control threads as well.
#ifndef KVR_CORE_PLQMGAPPNODESHELPER_H
#define KVR_CORE_PLQMGAPPNODESHELPER_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRCause.h"
#include "core/KVRTypes.h"

class KVRCallLeg;

// --- Application nodes (registered under "wait", "hangup", "statusCheck",
// "Goto" and "SetVar").

// "(time in secs)": waits that many seconds; 1 for anything that is not a
// positive number.
KVRStatus KVRWaitApp(KVRCallLeg* leg, ZQString& arguments);
// "Hangup Cause": hangs the leg up with that cause, or 200 for a number
// that is no known cause; 0.
KVRStatus KVRHangupApp(KVRCallLeg* leg, ZQString& arguments);
// "(true jump|false jump)": continues at the first id when the last node
// returned 0, else at the second; 5 when either is outside 1..20.
KVRStatus KVRStatusCheckApp(KVRCallLeg* leg, ZQString& arguments);
// "(actionId)": continues at that id; 1 when it is outside 1..20.
KVRStatus KVRGotoApp(KVRCallLeg* leg, ZQString& arguments);
// "(Var Name|Var Value)": sets the leg variable; 1 without "|".
KVRStatus KVRSetVarApp(KVRCallLeg* leg, ZQString& arguments);

// --- Exported functions

// Waits while the leg is ready and nothing breaks its applications: a time
// below 1000 counts as seconds, any other as milliseconds. An answered
// leg's audio is read and dropped meanwhile (a read error ends the wait
// with its status). 0 when the time ran out or the leg was moved, 5 when it
// left the ready states or its applications were broken off.
KVRStatus KVRWait(KVRCallLeg* leg, uint32_t time);
KVRStatus KVRCallLegAnswer(KVRCallLeg* leg);
// Hangs the leg up with the cause; 0.
KVRStatus KVRCallLegHangup(KVRCallLeg* leg, KVRCause cause);
// Moves the leg into the context: 0, or 6 (and the leg hung up with 503)
// when it has no caller profile.
KVRStatus KVRCallLegMove(KVRCallLeg* leg, const ZQString& context);
// Moves the leg to an application node ("context": into the context named
// by the arguments; "bridge" with "uuid|X": both legs bridge each other).
// 0, 1 for a bridge to a leg that is not there, 6 without a profile.
KVRStatus KVRCallLegMoveToApp(KVRCallLeg* leg, const ZQString& node, const ZQString& arguments);
// Accepted and ignored: each returns 0 and changes nothing.
KVRStatus KVRSetCallLegVariable(KVRCallLeg* leg, const char* name, const char* value);
KVRStatus KVRSetGlobalVariable(const char* name, const char* value);
KVRStatus KVRSetProfileVariable(KVRCallLeg* leg, const char* name, const char* value);

// Installs the workflow match, the context query and the move as the
// leg services (core/KVRLegServices.h), keeping the services that other
// code installed. Called once at start-up, before legs run.
void KVRInstallWorkflowServices();

#endif
