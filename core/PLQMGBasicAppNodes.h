// The application nodes and console commands that the core itself
// provides, and initBasicAppNodes, which registers them with the plug-in
// manager.
//
// Commands run on the thread that executes them (the console's main
// thread, a control thread, an administration worker) and reach legs only
// through the call-leg manager's lookups, holding a leg's in-use count while
// they use it. Commands that take several fields split their argument text
// at ",", dropping empty fields.
#ifndef KVR_CORE_PLQMGBASICAPPNODES_H
#define KVR_CORE_PLQMGBASICAPPNODES_H

#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRTypes.h"

class KVRCallLeg;

// Registers the built-in application nodes and commands, and installs the
// workflow, move and leg-creation services the leg threads and the control
// interface call. The gateway program calls it once at start-up, after the
// runtime has loaded the plug-ins.
void initBasicAppNodes();

// The commands. leg is null from the console; output receives the lines
// the console prints when the result is 0.
KVRStatus KVRListLegsCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus KVRCountLegsCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus KVRHelpCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus KVRAppsCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus KVRHangupAllCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
// "(leg uuid),(cause)": 200 unless exactly two fields.
KVRStatus KVRHangupCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus KVRReloadCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus KVRGetCallDetailsCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
// "(restart),(wait)": restart unless the first field is other than "true"
// (no field: restart); with "true" as an exactly second field the stop
// follows the last leg. 0 when the request was taken, else 1.
KVRStatus KVRStopCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
KVRStatus KVRGetStatusCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
// "(destination),(context)[,(caller-id name)[,(caller-id number)]]": the new
// leg's uuid as the one output line.
KVRStatus KVRCreateLegCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
// "(leg uuid),(node or context)[,(arguments)]".
KVRStatus KVRMoveLegCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);
// "(leg uuid),(name|value)".
KVRStatus KVRSetVarCmd(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output);

#endif
