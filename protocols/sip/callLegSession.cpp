#include "protocols/sip/callLegSession.h"

#include "core/PLQMGCallLeg.h"

callLegSession::callLegSession(int incoming)
    : direction(incoming != 0 ? SIP_DIRECTION_INCOMING : SIP_DIRECTION_OUTGOING)
{
}

callLegSession::~callLegSession() = default;

void callLegSession::setProfile(const SIPProfilesPtr& record)
{
    profile = record;
    profileId = record ? record->profileID : ZQString();
}

SIPProfilesPtr callLegSession::getProfile()
{
    return profile;
}

uint32_t callLegSession::getLegId() const
{
    return leg != nullptr ? leg->getId() : 0;
}

void callLegSession::hangup(KVRCause cause)
{
    if (leg == nullptr)
        return;
    leg->setCause(cause);
    leg->setState(CS_HANGUP);
}
