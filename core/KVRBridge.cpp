/*
 * Creates outgoing call legs and joins two legs so that each hears the other. KVRBridgeApp finds
 * or creates the second leg and passes it to KVRBridgeLegs, which waits for the answer and then
 * relays audio from the first leg with KVRAudioBridge, blocking until that relay ends. The
 * opposite direction is relayed by KVRBridgePeerHandler, registered on the second leg for
 * CS_SENDRECV, which finds its partner through the bridgeUUID variable. The two sides cooperate
 * through leg states, flags and hangup causes, which they poll, so the order in which these are
 * set matters throughout.
 */
#include "core/KVRBridge.h"

#include <atomic>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQSleep.h"
#include "core/KVRCauseNames.h"
#include "core/KVREventDistributor.h"
#include "core/KVRLegServices.h"
#include "core/KVRLogger.h"
#include "core/KVRNativeError.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "platform/zqClock.h"

namespace {

// How long the calling leg waits for the called leg's answer.
const int kAnswerWaitSeconds = 60;
// How long the "bridge" node lets a new leg take to ring.
const uint32_t kBridgeRingTimeoutMs = 60000;
// At most one DTMF digit crosses a bridge per this many milliseconds.
const int64_t kDtmfSpacingMs = 400;
// The caller's relay re-checks its answer this often while it is not
// answered.
const double kUnansweredPollMs = 50;
// A SIP source waits up to this long for the other side to end, looking
// again at every step: the other side's relay usually ends it within a
// frame, and a leg held a whole second longer than needed counts against
// the leg limit meanwhile.
const int64_t kSipEndWaitMs = 5000;
const double kSipEndWaitStepMs = 10;
// Waits for another leg's state look again every millisecond at first, so a
// quick answer is seen at once, then every 10 ms: hundreds of legs ringing
// at a time would otherwise wake a thousand times a second each.
const int64_t kQuickPollMs = 50;
const double kSlowPollStepMs = 10;
// An empty frame without a duration stands for this much time, so that a
// source that has nothing to give does not spin its relay.
const uint64_t kEmptyFrameFallbackMs = 20;

// Returns an owning string, because the converted text is a temporary. In a log call mb(x).c_str()
// stays valid until the whole statement ends; do not keep that pointer longer.
std::string mb(const ZQString& text)
{
    return std::string(text.toMultiByte().c_str());
}

int64_t nowMs()
{
    return zqClockMonotonicMillis();
}

void pollStep(int64_t start)
{
    plq::util::msleep(nowMs() - start < kQuickPollMs ? 1.0 : kSlowPollStepMs);
}

// A due time already reached returns at once. That is how a relay running late catches up: it
// passes through without sleeping until its schedule is ahead of the clock again.
void sleepUntil(int64_t due)
{
    const int64_t ahead = due - nowMs();
    if (ahead > 0)
        plq::util::msleep(static_cast<double>(ahead));
}

// The relays' clock; the multimedia clock unless a test installed its own.
std::atomic<int64_t (*)()> g_relayNow{nullptr};
std::atomic<void (*)(int64_t)> g_relaySleepUntil{nullptr};

int64_t relayNow()
{
    // Loaded once into a local, so that the null test and the call use the same pointer even if
    // KVRSetRelayClock stores another one in between.
    int64_t (*now)() = g_relayNow.load(std::memory_order_acquire);
    return now != nullptr ? now() : nowMs();
}

void relaySleepUntil(int64_t due)
{
    void (*sleep)(int64_t) = g_relaySleepUntil.load(std::memory_order_acquire);
    if (sleep != nullptr)
        sleep(due);
    else
        sleepUntil(due);
}

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

void sendIndication(KVRCallLeg* leg, KVRCallLegIndications indication)
{
    KVREventDistributor::getInstance()->createAndSendEvent(leg->getuuid(), KVR_EVENT_INDICATION, indication,
                                                           CS_ALLOC);
    leg->indicate(indication);
}

KVRStatus answerLeg(KVRCallLeg* leg)
{
    KVRStatus status = leg->answer();
    if (status != KVR_STATUS_SUCCESS)
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error returned in answering the call-leg\n", leg->getId());
    return status;
}

// The profile of a leg made on behalf of a caller (or of nobody).
KVRCallerProfile* newProfile(KVRCallLeg* caller, const ZQString& number, const ZQString& callerIdName,
                             const ZQString& callerIdNumber)
{
    // Copied under the caller's profile lock: its texts may change on other
    // threads meanwhile.
    KVRCallerProfile* copy = caller != nullptr ? caller->copyCallerProfile() : nullptr;
    // With a caller's profile to copy, the callerIdName and callerIdNumber arguments are not used:
    // the new leg shows the caller's own identity. Only the uuid, which belongs to the caller's
    // leg, is emptied and the destination replaced.
    if (copy != nullptr) {
        copy->uuid = ZQString();
        copy->destNum = number;
        return copy;
    }
    return new KVRCallerProfile(ZQString(), callerIdName.isEmpty() ? ZQString(u"Kivara") : callerIdName,
                                callerIdNumber.isEmpty() ? ZQString(u"KVR") : callerIdNumber, ZQString(), number);
}

// The form of leg creation that KVRInstallBridgeService puts into the service table. No exception
// gets out of the creation call: it becomes KVR_STATUS_CREATE_FAILED, and since the result is
// cleared first and filled only just before a successful return, the user of the service then
// finds null in it.
KVRStatus createLegService(KVRCallLeg* caller, KVRCallLeg** result, const ZQString& destination,
                           const ZQString& callerIdName, const ZQString& callerIdNumber, uint32_t timeoutMs,
                           int originateFlag, const ZQString& context, uint32_t flags)
{
    try {
        return KVRCreateCallLegWith(caller, result, destination, callerIdName, callerIdNumber, timeoutMs,
                                    originateFlag, context, flags);
    } catch (...) {
        logger()->log(CALLLEG, ERROR, "Leg creation stopped by an exception\n");
        return KVR_STATUS_CREATE_FAILED;
    }
}

} // namespace

KVRStatus KVRCreateCallLeg(KVRCallLeg* caller, KVRCallLeg** result, const ZQString& destination,
                           const ZQString& callerIdName, const ZQString& callerIdNumber, uint32_t timeoutMs,
                           KVROriginateFlag originateFlag)
{
    return KVRCreateCallLegWith(caller, result, destination, callerIdName, callerIdNumber, timeoutMs,
                                originateFlag, ZQString(), 0);
}

// On success the leg is handed out with its in-use count still raised, and whoever receives it has
// to give that count back. Every failure return after the count was raised lowers it here and
// leaves the result null.
KVRStatus KVRCreateCallLegWith(KVRCallLeg* caller, KVRCallLeg** result, const ZQString& destination,
                               const ZQString& callerIdName, const ZQString& callerIdNumber, uint32_t timeoutMs,
                               KVROriginateFlag originateFlag, const ZQString& context, uint32_t flags)
{
    // Cleared before any check, so that each failure below leaves null behind and not an old
    // pointer.
    if (result != nullptr)
        *result = nullptr;
    if (result == nullptr || destination.isEmpty()) {
        logger()->log(CALLLEG, ERROR, "Invalid params for create call leg\n");
        return KVR_STATUS_CREATE_FAILED;
    }
    const int bar = destination.indexOf(u'|');
    if (bar < 0) {
        logger()->log(CALLLEG, ERROR, "Create Leg param wrong (%s), specify proto(rtmp or sip)|destination",
                      mb(destination).c_str());
        return KVR_STATUS_FAILURE;
    }
    // The text is split at the bar: "sip|1001" has it at index 3, giving protocol "sip" and number
    // "1001". With "sip|" the number is empty, which is not refused here.
    const ZQString protocol = destination.substring(0, bar);
    const ZQString number = destination.substring(bar + 1, destination.length());

    KVRCallLegManager* manager = KVRCallLegManager::getInstance();
    KVRCause cause = KVR_CAUSE_NONE;
    KVRCallLeg* leg = manager->request(protocol, cause);
    if (leg == nullptr) {
        logger()->log(CALLLEG, ERROR, "Couldn't allocate Call of type %s (reason %s)", mb(protocol).c_str(),
                      mb(KVRCause2String(cause)).c_str());
        if (caller != nullptr)
            caller->setCause(cause);
        return KVR_STATUS_CREATE_FAILED;
    }

    // The new leg exists by now but has no thread yet, so from here up to a successful launch a
    // failure must remove it through cleanupLeg.
    if (caller != nullptr && !caller->ready()) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Caller Leg not ready\n", leg->getId());
        manager->cleanupLeg(leg);
        return KVR_STATUS_FAILURE;
    }
    // A non-empty context replaces the one copied from the caller; an empty one leaves the copied
    // value standing. The profile has to be on the leg before createCall, which is given it from
    // there.
    KVRCallerProfile* profile = newProfile(caller, number, callerIdName, callerIdNumber);
    if (!context.isEmpty())
        profile->context = context;
    leg->setCallerProfile(profile);
    if (caller != nullptr)
        leg->setVarHash(caller->getVarHash());

    cause = leg->createCall(leg->getCallerProfile());
    if (cause != KVR_CAUSE_OK) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - cannot create call Leg\n", leg->getId());
        manager->cleanupLeg(leg);
        if (caller != nullptr)
            caller->setCause(cause);
        return KVR_STATUS_CREATE_FAILED;
    }

    // Raised before launch, because the leg's thread may run and even end the call while this
    // function is still reading the leg. Type and flags are set first for the same reason: the
    // thread finds them in place from its start.
    leg->increaseInUse();
    leg->setType(protocol);
    leg->setFlag(ORIGINATED | flags);
    if (leg->launch() != 0) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error launching Call Leg Thread (error %s)\n", leg->getId(),
                      mb(getLastNativeErrorText()).c_str());
        leg->decreaseInUse();
        manager->cleanupLeg(leg);
        return KVR_STATUS_FAILURE;
    }
    // Without waiting, the timeout plays no part, and neither the caller's state nor its cause is
    // touched.
    if (originateFlag == KVR_ORIGINATE_NO_WAIT) {
        *result = leg;
        return KVR_STATUS_SUCCESS;
    }

    const int64_t start = nowMs();
    bool rang = false;
    bool timedOut = false;
    // States are compared by rank, so a leg that goes straight past CS_RING to an answered state
    // counts as having rung. The hangup test comes first because CS_HANGUP ranks above CS_RING
    // too. The leg's state is looked at before the clock, so a leg found ringing after the
    // deadline still wins over the timeout.
    for (;;) {
        const KVRCallLegState state = leg->getState();
        if (state >= CS_HANGUP)
            break;
        if (state >= CS_RING) {
            rang = true;
            break;
        }
        if (caller != nullptr && caller->getState() == CS_HANGUP) {
            leg->setState(CS_HANGUP);
            break;
        }
        if (nowMs() - start > static_cast<int64_t>(timeoutMs)) {
            timedOut = true;
            break;
        }
        pollStep(start);
    }

    if (timedOut) {
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Timeout waiting for Answer on Call\n", leg->getId());
        leg->hangup(KVR_CAUSE_REQUEST_TIMEOUT, __FILE__, __LINE__);
        if (caller != nullptr)
            caller->setCause(KVR_CAUSE_REQUEST_TIMEOUT);
        leg->decreaseInUse();
        return KVR_STATUS_TIMEOUT;
    }

    // Carries the new leg's progress over to the caller. The caller's own state is tested as well,
    // so one that already rings or talks is not told again. The leg's state is read afresh for
    // each test, since it may move from ringing to answered between them.
    if (rang && caller != nullptr) {
        if (caller->getState() < CS_RING && leg->getState() == CS_RING)
            caller->ringing();
        if (caller->getState() < CS_SENDRECV && leg->getState() == CS_SENDRECV) {
            KVRStatus status = answerLeg(caller);
            if (status != KVR_STATUS_SUCCESS) {
                leg->decreaseInUse();
                return status;
            }
        }
    }
    // The new leg's cause takes precedence; only when it has none does the caller's cause go the
    // other way.
    if (caller != nullptr) {
        if (leg->getCause() != KVR_CAUSE_NONE)
            caller->setCause(leg->getCause());
        else if (caller->getCause() != KVR_CAUSE_NONE)
            leg->setCause(caller->getCause());
    }

    // A leg that has hung up passes this test as well, so KVR_STATUS_SUCCESS does not promise a
    // live leg. KVRBridgeLegs therefore looks at the state again and passes the leg's cause to the
    // caller.
    if (leg->getState() >= CS_RING) {
        *result = leg;
        return KVR_STATUS_SUCCESS;
    }
    leg->decreaseInUse();
    return KVR_STATUS_FAILURE;
}

// Decides by the ANSWERED flag, not by the state. KVR_STATUS_FAILURE means that either of the two
// legs hung up.
KVRStatus KVRWaitForAnswer(KVRCallLeg* calling, KVRCallLeg* called, int seconds)
{
    if (called->testFlag(ANSWERED))
        return KVR_STATUS_SUCCESS;
    const int64_t start = nowMs();
    const int64_t limit = static_cast<int64_t>(seconds) * 1000;
    for (;;) {
        if (calling->getState() == CS_HANGUP || called->getState() == CS_HANGUP)
            return KVR_STATUS_FAILURE;
        if (nowMs() - start > limit)
            return KVR_STATUS_TIMEOUT;
        pollStep(start);
        // Tested right after the sleep and ahead of the next hangup and time checks, so an answer
        // that arrived during the last step still counts.
        if (called->testFlag(ANSWERED))
            return KVR_STATUS_SUCCESS;
    }
}

// Runs the whole bridge for a, the calling side, and returns only when it is over. The status
// tells whether the bridge could be set up; how the relay itself ended is not part of it.
KVRStatus KVRBridgeLegs(KVRCallLeg* a, KVRCallLeg* b)
{
    logger()->log(CORE, INFO, "In KVRBridgeLegs");

    const ZQString dumpA = a->getAudioDumpDir();
    const ZQString dumpB = b->getAudioDumpDir();
    // The first leg's directory wins when both have one, so that both sides of the conversation
    // are dumped to the same place.
    if (!dumpA.isEmpty()) {
        b->setAudioDumpDir(dumpA);
        logger()->log(CORE, INFO, "Setting AudioDumpDirectory for leg2 to %s", mb(dumpA).c_str());
    } else if (!dumpB.isEmpty()) {
        a->setAudioDumpDir(dumpB);
        logger()->log(CORE, INFO, "Setting AudioDumpDirectory for leg1 to %s", mb(dumpB).c_str());
    } else {
        logger()->log(CORE, ERROR, "Could not set the AudioDumpDirectory");
    }

    // The variables and the handler must be in place before b is put into CS_SENDRECV below:
    // KVRBridgePeerHandler reads bridgeUUID to find its partner and hangs b up when it finds none.
    a->setVariable(ZQString(u"bridgeUUID"), b->getuuid());
    b->setVariable(ZQString(u"bridgeUUID"), a->getuuid());
    a->setFlag(BRIDGE_CALLER);
    b->addHandler(KVRBridgePeerHandler, CS_SENDRECV);

    KVRStatus status = KVR_STATUS_SUCCESS;
    bool relay = true;
    // b may have been answered before the bridge began. The caller is then answered at once; if
    // that fails, relay turns false and everything down to the final hangup decision is skipped.
    if (b->testFlag(ANSWERED) && !a->testFlag(ANSWERED)) {
        status = answerLeg(a);
        relay = status == KVR_STATUS_SUCCESS;
    }
    if (relay) {
        const KVRCallLegState state = b->getState();
        if (state < CS_RING) {
            status = KVR_STATUS_FAILURE;
            logger()->log(CALLLEG, WARNING, "Bridging Failure [leg ID:%u-> leg ID%u]\n", a->getId(), b->getId());
            b->hangup(KVR_CAUSE_TEMPORARILY_UNAVAILABLE, __FILE__, __LINE__);
            relay = false;
        } else if (state >= CS_HANGUP) {
            // Ended before the bridge could start: the caller learns why,
            // as when the called leg ends while it is being waited for.
            status = KVR_STATUS_FAILURE;
            if (b->getCause() != KVR_CAUSE_OK)
                a->setCause(b->getCause());
            relay = false;
        }
    }
    if (relay) {
        sendIndication(a, KVR_IND_REMOTE_RINGING);
        // Parks b while the answer is awaited; the change to CS_SENDRECV further down is what lets
        // its handler begin the opposite relay.
        b->setState(CS_HOLD);
        if (!b->testFlag(ANSWERED)) {
            KVRStatus wait = KVRWaitForAnswer(a, b, kAnswerWaitSeconds);
            if (wait != KVR_STATUS_SUCCESS) {
                // A timeout reaches the caller as busy, any other failure as b's own cause. That
                // cause is read before b is hung up with KVR_CAUSE_BUSY_HERE.
                if (wait == KVR_STATUS_TIMEOUT)
                    a->setCause(KVR_CAUSE_BUSY_HERE);
                else if (b->getCause() != KVR_CAUSE_OK)
                    a->setCause(b->getCause());
                b->hangup(KVR_CAUSE_BUSY_HERE, __FILE__, __LINE__);
                status = wait;
                relay = false;
            }
        }
        // The caller is answered only after b has answered, so a call that nobody picks up is not
        // answered on the caller's side.
        if (relay && !a->testFlag(ANSWERED)) {
            status = answerLeg(a);
            relay = status == KVR_STATUS_SUCCESS;
        }
    }
    if (relay) {
        sendIndication(a, KVR_IND_REMOTE_ANSWER);
        b->setState(CS_SENDRECV);
        KVRAudioBridge(a, b);
        // Cleared only after the relay, since KVRAudioBridge still tests the flag when it decides
        // how to end the caller.
        a->clearFlag(BRIDGE_CALLER);
    }

    if (a->testFlag(MOVED)) {
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Leg Moved\n", a->getId());
        return status;
    }
    const KVRCallLegState state = a->getState();
    // Lets the caller survive an attempt that was never answered: with a in CS_EXEC and b timed
    // out, a is not hung up. Once b has been answered, the end of the bridge ends the caller too,
    // with b's cause.
    const bool mayGoOn = (state == CS_EXEC || state == CS_RING) && !b->testFlag(ANSWERED);
    // A called leg that ended with 702 has parked the caller in HOLD;
    // hanging the caller up would undo that.
    if (!mayGoOn && b->getCause() != KVR_CAUSE_CRASH)
        a->hangup(b->getCause(), __FILE__, __LINE__);
    return status;
}

// Relays from the called leg back to the caller. The partner is looked up by uuid because it may
// have gone by now, and the KVRCallLegUse keeps it in use for the length of the relay.
KVRStatus KVRBridgePeerHandler(KVRCallLeg* leg)
{
    try {
        const ZQString peerUuid = leg->getVariable(ZQString(u"bridgeUUID"));
        KVRCallLegUse peer;
        if (!peerUuid.isEmpty())
            peer = KVRCallLegManager::getInstance()->locateAndUse(peerUuid);
        if (!peer) {
            leg->hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
        } else {
            KVRAudioBridge(leg, peer.get());
            // A moved leg is sent back to its workflow. One whose peer ended with KVR_CAUSE_CRASH
            // is left alone, because KVRAudioBridge has just parked it in CS_HOLD and a hangup
            // would undo that.
            if (leg->testFlag(MOVED))
                leg->setFlag(RUN_WORKFLOW);
            else if (leg->getState() != CS_RING && peer->getCause() != KVR_CAUSE_CRASH)
                leg->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
        }
    } catch (...) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Bridge relay stopped by an exception\n", leg->getId());
        leg->hangup(KVR_CAUSE_INTERNAL_SERVER_ERROR, __FILE__, __LINE__);
    }
    leg->addHandler(nullptr, CS_SENDRECV);
    // Returned after a good relay as well, so this status says nothing about how the relay went.
    return KVR_STATUS_FAILURE;
}

// Relays one direction only, from one leg to the other, and then settles what becomes of both. The
// result is the status of the last read: a failed write ends the relay but still returns that
// read's status, which may also be KVR_STATUS_NO_DATA.
KVRStatus KVRAudioBridge(KVRCallLeg* from, KVRCallLeg* to)
{
    from->setFlag(IN_BRIDGE);
    KVRStatus readStatus = KVR_STATUS_SUCCESS;
    // One schedule for the whole relay, from its first read on: every frame
    // read, with data or without, is due one duration after the one before,
    // so a late wake-up is made up by the next pass instead of pushing the
    // rest of the relay back.
    bool timing = false;
    int64_t due = 0;
    int64_t lastDigit = 0;
    bool digitSent = false;

    while (from->ready()) {
        if (from->testFlag(BREAK_APPS) || to->getState() >= CS_HANGUP)
            break;

        // The clock is read only while a digit waits.
        if (from->hasDTMF() > 0) {
            const int64_t now = relayNow();
            char digit[2] = {0, 0};
            // The spacing is tested before the dequeue, so a digit that comes too soon stays
            // queued and is not lost. After a digit at 1000, the next one waits at 1400 and goes
            // at 1401. The first digit goes at once, whatever the clock shows. Only one byte is
            // fetched, so the second stays the terminating zero.
            if ((!digitSent || now - lastDigit > kDtmfSpacingMs) && from->dequeueDTMF(digit, 1) == 1) {
                to->sendDTMF(digit);
                lastDigit = now;
                digitSent = true;
            }
        }

        if (!from->testFlag(ANSWERED) && from->testFlag(BRIDGE_CALLER)) {
            if (!to->testFlag(ANSWERED) && from->answer() != KVR_STATUS_SUCCESS) {
                logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error answering leg\n", from->getId());
                break;
            }
            // Nothing has been read on this path, so the time spent here does not count against
            // the frame schedule, which starts with the first read.
            plq::util::msleep(kUnansweredPollMs);
            continue;
        }

        KVRFrame* frame = from->getReadFrame(KVR_MEDIA_AUDIO);
        readStatus = from->readFrame(frame, KVR_MEDIA_AUDIO);
        if (readStatus != KVR_STATUS_SUCCESS && readStatus != KVR_STATUS_NO_DATA) {
            logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error reading Frame\n", from->getId());
            break;
        }
        // Taken after the first read, so the time that read took is not owed. With due at 1000 and
        // 20 ms frames the deadlines are 1020, 1040 and so on; a pass that finishes at 1035 sleeps
        // only 5 ms.
        if (!timing) {
            due = relayNow();
            timing = true;
        }

        // An empty frame is not written, yet its time still passes. An empty frame flagged as
        // silence goes on to the writer instead, because the flag itself tells the target
        // something.
        if (frame->length == 0 && (frame->flags & KVR_FRAME_SILENCE) == 0) {
            due += static_cast<int64_t>(frame->duration > 0 ? frame->duration : kEmptyFrameFallbackMs);
            relaySleepUntil(due);
            continue;
        }
        // While media is suspended, frames are still read and paced but dropped, so the source
        // does not pile up and the schedule holds when media resumes.
        if (readStatus != KVR_STATUS_NO_DATA && !from->testFlag(MEDIA_SUSPENDED)) {
            KVRStatus written = to->writeFrame(frame);
            // A quiet frame the target dropped takes no time: the next one
            // is read at once, on the same schedule.
            if (written == KVR_STATUS_QUIET)
                continue;
            if (written != KVR_STATUS_SUCCESS) {
                logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Error writing Frame\n", to->getId());
                break;
            }
        }
        due += static_cast<int64_t>(frame->duration);
        relaySleepUntil(due);
    }

    if (from->getType() == u"sip") {
        // Uses the real clock and not the relay's, so a clock installed through KVRSetRelayClock
        // has no influence on this wait.
        const int64_t start = nowMs();
        while (to->getState() < CS_HANGUP && nowMs() - start < kSipEndWaitMs)
            plq::util::msleep(kSipEndWaitStepMs);
    }

    const KVRCause toCause = to->getCause();
    // Applies to a caller that was never answered: it is given the other leg's cause, read before
    // the hangup below can pass a different one.
    if (to->getState() >= CS_HANGUP && toCause != KVR_CAUSE_CRASH && from->testFlag(BRIDGE_CALLER) &&
        from->ready() && !from->testFlag(ANSWERED))
        from->hangup(toCause, __FILE__, __LINE__);

    // A leg that ended with KVR_CAUSE_CRASH leaves its partner on hold instead of hung up.
    // HOLD_LIMITED is set before the state changes, so the flag is already there when the partner
    // enters CS_HOLD. If both ended that way, only the target is parked.
    if (from->getCause() == KVR_CAUSE_CRASH) {
        to->setFlag(HOLD_LIMITED);
        to->setState(CS_HOLD);
    } else if (to->getCause() == KVR_CAUSE_CRASH) {
        from->setFlag(HOLD_LIMITED);
        from->setState(CS_HOLD);
    } else if (to->testFlag(MOVED) || to->getLastStatus() == KVR_STATUS_MOVED) {
        logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - The other leg (%s) was moved, what should I do ?\n", to->getId(),
                      mb(to->getuuid()).c_str());
    } else {
        to->hangup(KVR_CAUSE_OK, __FILE__, __LINE__);
    }

    from->reset(true);
    logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Bridging Completed for\n", from->getId());
    // Cleared last, so the leg still counts as bridged during the wait for the other side and
    // during its reset.
    from->clearFlag(IN_BRIDGE);
    return readStatus;
}

// A null member restores the default for that half. The two are stored one after the other, so
// install a clock before the relays that are to use it start.
void KVRSetRelayClock(const KVRRelayClock& clock)
{
    g_relayNow.store(clock.now, std::memory_order_release);
    g_relaySleepUntil.store(clock.sleepUntil, std::memory_order_release);
}

// Takes "uuid|" and the uuid of an existing leg, or a destination such as "sip|1001" for which a
// new leg is made. Both ways block until the bridge is over.
KVRStatus KVRBridgeApp(KVRCallLeg* leg, ZQString& arguments)
{
    if (arguments.indexOf(u"uuid") >= 0) {
        const int bar = arguments.indexOf(u'|');
        const ZQString uuid = bar < 0 ? arguments : arguments.substring(bar + 1, arguments.length());
        if (uuid.isEmpty()) {
            logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Bridge param wrong (%s), specify uuid|<uuid>", leg->getId(),
                          mb(arguments).c_str());
            return KVR_STATUS_FAILURE;
        }
        KVRCallLegUse other = KVRCallLegManager::getInstance()->locateAndUse(uuid);
        if (!other) {
            logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Call Leg not found for uuid:%s", leg->getId(),
                          mb(uuid).c_str());
            return KVR_STATUS_FAILURE;
        }
        return KVRBridgeLegs(leg, other.get());
    }

    // Signalled before the new leg is made, because making it may block for as long as
    // kBridgeRingTimeoutMs until it rings.
    leg->progress();
    KVRCallLeg* made = nullptr;
    KVRStatus status = KVRCreateCallLeg(leg, &made, arguments, ZQString(), ZQString(), kBridgeRingTimeoutMs,
                                        KVR_ORIGINATE_WAIT_RING);
    if (status != KVR_STATUS_SUCCESS || made == nullptr) {
        logger()->log(CALLLEG, ERROR, "[LEG ID:%u] - Error Creating Call Leg for destination %s", leg->getId(),
                      mb(arguments).c_str());
        // Only a leg that could not be created is reported as unavailable; after a timeout the
        // caller keeps the cause that leg creation gave it.
        if (status == KVR_STATUS_CREATE_FAILED)
            leg->setCause(KVR_CAUSE_SERVICE_UNAVAILABLE);
        return status;
    }
    // The leg arrives with its in-use count raised. This guard lasts to the end of the function,
    // since made is still read after the bridge has ended.
    KVRCallLegUse other(made);
    leg->progress();
    status = KVRBridgeLegs(leg, made);
    // The hold itself was already set by KVRAudioBridge; the first branch only logs it.
    if (leg->getCause() == KVR_CAUSE_CRASH) {
        if (leg->getType() == u"rtmp" && made->getType() == u"sip")
            logger()->log(CALLLEG, DEBUG, "[LEG ID:%u] - Putting the other end on hold", leg->getId());
        else if (leg->getType() == u"sip")
            plq::util::msleep(1000);
    }
    return status;
}

void KVRInstallBridgeService()
{
    // Starts from the current table and changes one entry, so the other services already installed
    // are kept.
    KVRLegServices services = KVRGetLegServices();
    services.createCallLeg = createLegService;
    KVRSetLegServices(services);
}
