// The call legs' events on the stack thread (state changes, answers,
// re-INVITEs, provisional responses, in-dialog INFO, credentials for our
// INVITEs), the incoming INVITE with its profile matching and
// authorization, and the outgoing call set-up to a profile
// (CallSessionManager::makeCallToProfile, defined here with the profile
// helpers it shares with the incoming side).
#ifndef KVR_PROTOCOLS_SIP_SIPCALLEVENTS_H
#define KVR_PROTOCOLS_SIP_SIPCALLEVENTS_H

#include <string>
#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRCause.h"
#include "protocols/sip/sipProfile.h"

class CallSessionManager;
class KVRCallLeg;

namespace siptk {
class Stack;
class Message;
} // namespace siptk

// Installs the call-leg handlers on the stack (stack thread).
void setCallLegEvHandlers(siptk::Stack* stack);

// The effective profile for an id: the registration's copy for a
// registering profile, the registrar's binding for a dynamic one, else the
// configured one. hint: the configured profile when the caller has it.
SIPProfilesPtr resolveProfile(const ZQString& profileId, const SIPProfilesPtr& hint);

// The profiles an INVITE belongs to: registering profiles by its To user,
// others by its From user, any by its Contact user.
void findMatchingProfiles(const siptk::Message* message, std::vector<SIPProfilesPtr>& out);

// The cause of a call that ended: the status of the last received response,
// else from the reason.
int disconnectCause(const siptk::Message* lastReceived, int reason);

// The profile's header entries, the leg's "sipHeader" variable and Privacy
// as header lines for an INVITE; refused entries are logged and left out.
void buildExtraHeaders(const std::vector<ZQString>& entries, const ZQString& variable, bool privacy,
                       std::vector<std::string>& out);

#endif
