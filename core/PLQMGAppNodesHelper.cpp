#include "core/PLQMGAppNodesHelper.h"

#include <algorithm>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQSleep.h"
#include "core/KVRCauseNames.h"
#include "core/KVRLegServices.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGWorkFlow.h"
#include "platform/zqClock.h"

namespace {

const int kFirstActionId = 1;
const int kLastActionId = 20;
// Longest single sleep of a wait that has no audio to pace it, so that a
// hang-up or a move is seen soon.
const uint64_t kIdleStepMs = 10;

std::string mb(const ZQString& text)
{
    return std::string(text.toMultiByte().c_str());
}

bool validActionId(int id)
{
    return id >= kFirstActionId && id <= kLastActionId;
}

// A whole decimal number of at most nine digits (blanks around allowed);
// false for anything else.
bool parseCount(const ZQString& text, uint32_t& value)
{
    ZQString trimmed = text;
    trimmed.trim();
    if (trimmed.isEmpty() || trimmed.length() > 9)
        return false;
    uint32_t n = 0;
    for (int i = 0; i < trimmed.length(); ++i) {
        char16_t c = trimmed.charAt(i);
        if (c < u'0' || c > u'9')
            return false;
        n = n * 10 + static_cast<uint32_t>(c - u'0');
    }
    value = n;
    return true;
}

// The pending move, then the flags that make the leg's thread carry it out.
KVRStatus markMoved(KVRCallLeg* leg, const ZQString& first, const ZQString& second)
{
    leg->setNextMoveNode(first, second);
    leg->setFlag(BREAK_APPS);
    if (leg->testFlag(ANSWERED))
        leg->setState(CS_EXEC);
    leg->setFlag(MOVED);
    return KVR_STATUS_SUCCESS;
}

KVRStatus noProfile(KVRCallLeg* leg)
{
    KVRLogger::getInstance()->log(CALLLEG, ERROR, "[LEG ID:%u] - Can't get profile!\n", leg->getId());
    leg->hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
    return KVR_STATUS_NOT_FOUND;
}

KVRCallerExten* matchService(KVRCallLeg* leg, KVRCallerProfile* profile, int sequenceId)
{
    return KVRWorkflow::getInstance()->match(leg, profile, sequenceId);
}

bool hasContextService(const ZQString& name)
{
    return KVRWorkflow::getInstance()->hasContext(name);
}

} // namespace

// ------------------------------------------------------ application nodes

KVRStatus KVRWaitApp(KVRCallLeg* leg, ZQString& arguments)
{
    uint32_t seconds = 0;
    if (!parseCount(arguments, seconds) || seconds == 0) {
        KVRLogger::getInstance()->log(CALLLEG, ERROR, "[LEG ID:%u] - Wait param wrong (%s), specify <secs to wait>",
                                      leg->getId(), mb(arguments).c_str());
        return KVR_STATUS_FAILURE;
    }
    // In milliseconds, so that KVRWait cannot read a large count of
    // seconds as milliseconds.
    const uint64_t ms = std::min<uint64_t>(static_cast<uint64_t>(seconds) * 1000, UINT32_MAX);
    return KVRWait(leg, static_cast<uint32_t>(ms));
}

KVRStatus KVRHangupApp(KVRCallLeg* leg, ZQString& arguments)
{
    KVRCause cause = static_cast<KVRCause>(arguments.atoi());
    if (KVRCause2String(cause) == u"UNKNOWN")
        cause = KVR_CAUSE_OK;
    leg->hangup(cause, __FILE__, __LINE__);
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRStatusCheckApp(KVRCallLeg* leg, ZQString& arguments)
{
    int bar = arguments.indexOf(u'|');
    int onSuccess = (bar < 0 ? arguments : arguments.substring(0, bar)).atoi();
    int onFailure = bar < 0 ? 0 : arguments.substring(bar + 1, arguments.length()).atoi();
    if (!validActionId(onSuccess) || !validActionId(onFailure)) {
        KVRLogger::getInstance()->log(CALLLEG, ERROR, "[LEG ID:%u] - Invalid action id specified (%d|%d)\n",
                                      leg->getId(), onSuccess, onFailure);
        return KVR_STATUS_BREAK;
    }
    const int previous = leg->getNextActionId();
    const int next = leg->getLastStatus() == KVR_STATUS_SUCCESS ? onSuccess : onFailure;
    leg->setNextActionId(next);
    if (next < previous)
        leg->setFlag(BREAK_APPS);
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRGotoApp(KVRCallLeg* leg, ZQString& arguments)
{
    int target = arguments.atoi();
    if (!validActionId(target)) {
        KVRLogger::getInstance()->log(CALLLEG, ERROR, "[LEG ID:%u] - Invalid action id specified (%d)\n",
                                      leg->getId(), target);
        return KVR_STATUS_FAILURE;
    }
    if (target < leg->getNextActionId())
        leg->setFlag(BREAK_APPS);
    leg->setNextActionId(target);
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRSetVarApp(KVRCallLeg* leg, ZQString& arguments)
{
    int bar = arguments.indexOf(u'|');
    if (bar < 0) {
        KVRLogger::getInstance()->log(CALLLEG, ERROR, "[LEG ID:%u] - Invalid params for setVar ==> %s\n",
                                      leg->getId(), mb(arguments).c_str());
        return KVR_STATUS_FAILURE;
    }
    return leg->setVariable(arguments.substring(0, bar), arguments.substring(bar + 1, arguments.length()));
}

// ------------------------------------------------------ exported functions

KVRStatus KVRWait(KVRCallLeg* leg, uint32_t time)
{
    const uint64_t total = time < 1000 ? static_cast<uint64_t>(time) * 1000 : time;
    const int64_t start = zqClockMonotonicMillis();
    while (leg->ready() && !leg->testFlag(BREAK_APPS)) {
        const uint64_t elapsed = static_cast<uint64_t>(zqClockMonotonicMillis() - start);
        if (elapsed >= total)
            return KVR_STATUS_SUCCESS;
        const uint64_t remaining = total - elapsed;
        uint64_t step = kIdleStepMs;
        if (leg->testFlag(ANSWERED)) {
            // Audio that nobody takes is read and dropped; its frames pace
            // the wait.
            KVRFrame* frame = leg->getReadFrame(KVR_MEDIA_AUDIO);
            KVRStatus status = leg->readFrame(frame, KVR_MEDIA_AUDIO);
            if (status != KVR_STATUS_SUCCESS)
                return status;
            step = frame->duration > 0 ? frame->duration : 1;
        }
        plq::util::msleep(static_cast<double>(std::min(step, remaining)));
    }
    return leg->testFlag(MOVED) ? KVR_STATUS_SUCCESS : KVR_STATUS_BREAK;
}

KVRStatus KVRCallLegAnswer(KVRCallLeg* leg)
{
    KVRStatus status = leg->answer();
    if (status != KVR_STATUS_SUCCESS)
        KVRLogger::getInstance()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error returned in answering the call-leg\n",
                                      leg->getId());
    return status;
}

KVRStatus KVRCallLegHangup(KVRCallLeg* leg, KVRCause cause)
{
    leg->hangup(cause, __FILE__, __LINE__);
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRCallLegMove(KVRCallLeg* leg, const ZQString& context)
{
    // Under the leg's profile lock: the leg's own thread reads the context
    // while it matches and runs its workflow.
    if (!leg->setProfileField(ZQString(u"context"), context))
        return noProfile(leg);
    return markMoved(leg, ZQString(u"context"), context);
}

KVRStatus KVRCallLegMoveToApp(KVRCallLeg* leg, const ZQString& node, const ZQString& arguments)
{
    KVRLogger* logger = KVRLogger::getInstance();
    if (!leg->hasCallerProfile())
        return noProfile(leg);
    const ZQString uuid = leg->getuuid();

    if (node.equalsIgnoreCase(ZQString(u"bridge"))) {
        logger->log(CALLLEG, DEBUG,
                    "[LEG ID:%u] - Bridging leg using moveleg API, moving legID : %s to appNode : %s (args : %s)\n",
                    leg->getId(), mb(uuid).c_str(), mb(node).c_str(), mb(arguments).c_str());
        if (arguments.indexOf(u"uuid") >= 0) {
            int bar = arguments.indexOf(u'|');
            ZQString other = bar < 0 ? ZQString() : arguments.substring(bar + 1, arguments.length());
            if (other.isEmpty()) {
                logger->log(CALLLEG, ERROR, "[LEG ID:%u] - Bridge param wrong (%s), specify uuid|<uuid>",
                            leg->getId(), mb(arguments).c_str());
                return KVR_STATUS_FAILURE;
            }
            KVRCallLegUse otherLeg = KVRCallLegManager::getInstance()->locateAndUse(other);
            if (!otherLeg) {
                logger->log(CALLLEG, ERROR, "[LEG ID:%u] - The other Call Leg not found for uuid:%s", leg->getId(),
                            mb(other).c_str());
                return KVR_STATUS_FAILURE;
            }
            markMoved(otherLeg.get(), ZQString(u"bridge"), ZQString(u"uuid|") + uuid);
        }
        return markMoved(leg, ZQString(u"bridge"), arguments);
    }
    if (node.equalsIgnoreCase(ZQString(u"context"))) {
        logger->log(CALLLEG, DEBUG, "[LEG ID:%u] - Moving legID : %s to Context : %s\n", leg->getId(),
                    mb(uuid).c_str(), mb(arguments).c_str());
        return KVRCallLegMove(leg, arguments);
    }
    return markMoved(leg, node, arguments);
}

KVRStatus KVRSetCallLegVariable(KVRCallLeg* /*leg*/, const char* /*name*/, const char* /*value*/)
{
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRSetGlobalVariable(const char* /*name*/, const char* /*value*/)
{
    return KVR_STATUS_SUCCESS;
}

KVRStatus KVRSetProfileVariable(KVRCallLeg* /*leg*/, const char* /*name*/, const char* /*value*/)
{
    return KVR_STATUS_SUCCESS;
}

void KVRInstallWorkflowServices()
{
    KVRLegServices services = KVRGetLegServices();
    services.match = matchService;
    services.hasContext = hasContextService;
    services.moveToApp = KVRCallLegMoveToApp;
    KVRSetLegServices(services);
}
