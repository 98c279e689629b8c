// The leg thread and its state machine: state requests and their
// transition table, hang-up, the per-state handler chain, the idle and hold
// time-outs and the application loop of EXEC.
#include "core/PLQMGCallLeg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQSleep.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQTime.h"
#include "core/KVRCauseNames.h"
#include "core/KVREventDistributor.h"
#include "core/KVRLegServices.h"
#include "core/KVRLogger.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"

namespace {

// The enumerator itself is the shift count, so processState checks validState before it builds a
// mask from a request.
constexpr uint32_t bit(KVRCallLegState state)
{
    return 1u << state;
}

// Bits 0 to 8, one for each row of kAccepted below. A new state needs a further bit here as well
// as its own row there.
constexpr uint32_t kAnyState = 0x1ff;

// Requests each state accepts (a request equal to the state is dropped
// before the table is asked).
const uint32_t kAccepted[CS_STOP + 1] = {
    /* ALLOC */ kAnyState,
    /* START */ bit(CS_RING) | bit(CS_SENDRECV) | bit(CS_EXEC) | bit(CS_HOLD) | bit(CS_RESET) | bit(CS_HANGUP),
    /* RING */ bit(CS_SENDRECV) | bit(CS_EXEC) | bit(CS_HOLD) | bit(CS_RESET) | bit(CS_HANGUP),
    /* SENDRECV */ bit(CS_EXEC) | bit(CS_HOLD) | bit(CS_RESET) | bit(CS_HANGUP),
    /* EXEC */ bit(CS_SENDRECV) | bit(CS_HOLD) | bit(CS_RESET) | bit(CS_HANGUP),
    /* HOLD */ bit(CS_RING) | bit(CS_SENDRECV) | bit(CS_EXEC) | bit(CS_RESET) | bit(CS_HANGUP),
    /* RESET */ kAnyState,
    /* HANGUP */ bit(CS_STOP),
    /* STOP */ 0,
};

// maxHoldTime seconds above this many milliseconds count as 0.
const long long kMaxHoldMs = 10000000;
// Application nodes that may fail before the loop gives up.
const int kMaxFailures = 5;

// Logs and returns; it does not stop the process, so a caller must still leave the bad path
// itself, as processState does by keeping its state.
void kvrAssert(const char* file, int line)
{
    KVRLogger::getInstance()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", file, line);
}

// processState and addHandler use a state as an array index, so an out-of-range value has to be
// turned away here first.
bool validState(KVRCallLegState state)
{
    return state >= CS_ALLOC && state <= CS_STOP;
}

// Returns a copy, because the buffer behind toMultiByte's temporary ends with this statement. A
// caller's mb(x).c_str() stays valid until the end of the log call it is written in.
std::string mb(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

// The name after the last path separator; the whole name when there is
// none or the separator comes first.
const char* baseName(const char* file)
{
    const char* slash = std::strrchr(file, '\\');
    const char* other = std::strrchr(file, '/');
    // Both separators may occur in one path, and the later one counts: "a\b/c.cpp" gives "c.cpp".
    // A sole separator in first place, as in "/c.cpp", leaves the name whole.
    if (other != nullptr && (slash == nullptr || other > slash))
        slash = other;
    if (slash == nullptr || slash == file)
        return file;
    return slash + 1;
}

// A context naming a script: ".js" anywhere after its first character.
bool isScriptContext(const ZQString& context)
{
    // "menu.js" is found at 4 and counts, and so does "menu.json", since the text need not end
    // there. ".js" alone is found at 0 and does not count, nor does a context without it (-1).
    int at = context.indexOf(ZQString(u".js"));
    return at > 0;
}

// HOLD's time-out in milliseconds from the runtime's maxHoldTime (seconds).
uint32_t holdTimeoutMs()
{
    long long seconds = KVRRuntime::getInstance()->getVariable(ZQString(u"maxHoldTime")).atoi();
    long long ms = seconds * 1000;
    // 600 s gives 600000 ms, and 10000 s gives exactly the limit and still counts, but 10001 s
    // gives 0, as do zero and negative settings. With 0, run ends the hold as soon as its wait
    // returns, because the time waited has then reached the time-out.
    if (ms <= 0 || ms > kMaxHoldMs)
        return 0;
    return static_cast<uint32_t>(ms);
}

// Entry point of the thread that launch creates; the argument is the leg. An exception is caught
// here so that it neither ends the process nor skips cleanupLeg, which must run however the state
// machine stopped.
int legThread(void* argument)
{
    KVRCallLeg* leg = static_cast<KVRCallLeg*>(argument);
    try {
        leg->run();
    } catch (...) {
        KVRLogger::getInstance()->log(CALLLEG, ERROR, "[LEG ID:%u] - Leg thread stopped by an exception\n",
                                      leg->getId());
    }
    // Flag and log line come before cleanupLeg because that call deletes the leg; nothing below it
    // may touch the leg.
    leg->setFlag(THREAD_ENDED);
    KVRLogger* logger = KVRLogger::getInstance();
    if (logger->shouldLog(INFO))
        logger->log(CALLLEG, INFO, "[LEG ID:%u] - CallLeg Ended\n", leg->getId());
    // The leg is gone afterwards.
    KVRCallLegManager::getInstance()->cleanupLeg(leg);
    return 0;
}

} // namespace

// Asks for a state and returns, usually before the leg has taken it: the leg's thread applies the
// request later in run. CS_HANGUP is the exception and takes effect before the return. The request
// can still be refused by the transition table, and the caller is not told.
void KVRCallLeg::setState(KVRCallLegState state)
{
    KVREventDistributor::reportCallInCallback("setState", &m_uuid, __FILE__, __LINE__);
    queueState(state);
}

void KVRCallLeg::queueState(KVRCallLegState state)
{
    ZQMutexLock guard(m_stateLock);
    // A hang-up overtakes the queue: with RING and SENDRECV waiting, both are dropped. It is
    // applied at once on the calling thread, so that a leg busy inside a handler or an application
    // node can see it through getState. processState takes the state lock a second time, so the
    // lock has to be re-entrant.
    if (state == CS_HANGUP) {
        m_pendingStates.clear();
        m_pendingStates.push_back(CS_HANGUP);
        processState();
    } else {
        m_pendingStates.push_back(state);
    }
    // Under the state lock: controllers see a leg's events in order.
    KVREventDistributor::getInstance()->createAndSendEvent(m_uuid, KVR_EVENT_STATE_CHANGE, KVR_IND_NONE, state);
    m_condition->signalCondition();
}

// Takes one request off the queue and applies it if the table allows, then returns the state the
// leg is in. An empty queue, an invalid value, a repeated state and a refused request all leave
// the state as it was.
KVRCallLegState KVRCallLeg::processState()
{
    ZQMutexLock guard(m_stateLock);
    if (m_pendingStates.empty())
        return m_state;
    KVRCallLegState requested = m_pendingStates.front();
    m_pendingStates.pop_front();
    if (!validState(requested) || !validState(m_state)) {
        kvrAssert(__FILE__, __LINE__);
        return m_state;
    }
    // Dropped without a warning: a request for the present state, and a request to go back once
    // the leg is in HANGUP or STOP. Late requests from other threads are normal while a leg ends,
    // so from HANGUP only STOP remains.
    if (requested == m_state || (m_state >= CS_HANGUP && requested < m_state))
        return m_state;
    // From RING, for example, SENDRECV is accepted, while a request for START reaches the warning
    // below and the leg stays in RING.
    if ((kAccepted[m_state] & bit(requested)) != 0) {
        legLog(CALLLEG, DEBUG, "State Change %s -> %s\n", stateName(m_state), stateName(requested));
        // The cause first, then the state with release: a relay that sees
        // HANGUP without the lock (acquire, getState) also sees the cause.
        if (requested == CS_HANGUP)
            setCause(KVR_CAUSE_OK);
        m_state.store(requested, std::memory_order_release);
    } else {
        legLog(CALLLEG, WARNING, "Invalid State Change %d -> %d\n", m_state.load(), requested);
    }
    return m_state;
}

// Ends the leg with a cause, from its own thread or another. It does not wait for the leg to
// finish: run sees the state, runs the HANGUP chain and returns. A null file leaves out the line
// naming the caller, as the time-out in run does.
KVRCallLegState KVRCallLeg::hangup(KVRCause cause, const char* file, int line)
{
    KVREventDistributor::reportCallInCallback("hangup", &m_uuid, __FILE__, __LINE__);
    // Re-entrant: queueState below takes the state lock again.
    ZQMutexLock guard(m_stateLock);
    if (file != nullptr)
        legLog(CALLLEG, DEBUG, "Hangup Call (cause %d), from %s:%d\n", cause, baseName(file), line);
    // The first hang-up wins. A later call finds the state at HANGUP or beyond and changes neither
    // the state nor the cause.
    if (m_state < CS_HANGUP) {
        KVRCallLegState left = m_state;
        // Cause before state, as in processState.
        setCause(cause);
        m_state.store(CS_HANGUP, std::memory_order_release);
        legLog(CALLLEG, INFO, "Hangup [%s] [%s]\n", stateName(left), mb(KVRCause2String(getCause())).c_str());
        // The state is already HANGUP, so processState takes this request off again as a repeat
        // and does not replace the cause with KVR_CAUSE_OK. What the call still does is empty the
        // queue, send the event and signal the waiting thread.
        queueState(CS_HANGUP);
        m_condition->signalCondition();
    }
    return m_state;
}

// Starts the leg's thread. After a success the leg belongs to that thread, which may already have
// ended and deleted it, so no member is touched on that path. After a failure no thread will call
// cleanupLeg, and the caller still has the leg to deal with.
KVRStatus KVRCallLeg::launch()
{
    if (zqCreateThread(0, legThread, this, 0) == 0) {
        legLog(CALLLEG, ERROR, "Cannot create thread!\n");
        return KVR_STATUS_FAILURE;
    }
    return 0;
}

// One handler per state: a second call for the same state replaces the first. An invalid state is
// logged and ignored, yet the result is 0 all the same.
KVRStatus KVRCallLeg::addHandler(KVRStateHandler handler, KVRCallLegState state)
{
    ZQMutexLock guard(m_stateLock);
    if (validState(state))
        m_handlers[state] = handler;
    else
        kvrAssert(__FILE__, __LINE__);
    return 0;
}

// A handler that run has already copied out of the table is still called after this.
void KVRCallLeg::clearHandler()
{
    ZQMutexLock guard(m_stateLock);
    for (KVRStateHandler& handler : m_handlers)
        handler = nullptr;
}

// The body of the leg's thread. Each pass runs the chain of a newly entered state, applies at most
// one request, or else waits, and then reads the state again. It normally returns after the HANGUP
// chain; a leg that is in STOP at the start runs no handler at all.
void KVRCallLeg::run()
{
    // A value that makes the first pass see a new state, so the chain of the starting state runs
    // too. Should the leg start in HANGUP, the second half of the test below covers it.
    KVRCallLegState previous = CS_HANGUP;
    KVRCallLegState state = getState();
    if (state == CS_STOP)
        return;
    KVRCallLegManager* manager = KVRCallLegManager::getInstance();
    do {
        // a. A new state (or HANGUP) runs its chain: the protocol's slot, the
        // registered handler, the core's step; a non-zero result or a
        // changed state ends it.
        if (state != previous || state == CS_HANGUP) {
            legLog(CALLLEG, DEBUG, "Going For State %d\n", state);
            KVRStatus (KVRCallLeg::*slot)() = nullptr;
            KVRStatus (KVRCallLeg::*step)() = nullptr;
            switch (state) {
            case CS_ALLOC: legLog(CALLLEG, DEBUG, "State ALLOC\n"); break;
            case CS_START: slot = &KVRCallLeg::startHandler; step = &KVRCallLeg::callLegOninit; break;
            case CS_RING: slot = &KVRCallLeg::ringHandler; step = &KVRCallLeg::callLegOnring; break;
            case CS_SENDRECV: slot = &KVRCallLeg::sendrecvHandler; step = &KVRCallLeg::callLegOnsendrecv; break;
            case CS_EXEC: slot = &KVRCallLeg::executeHandler; step = &KVRCallLeg::callLegOnexecute; break;
            case CS_HOLD: slot = &KVRCallLeg::holdHandler; step = &KVRCallLeg::callLegOnhold; break;
            case CS_RESET: slot = &KVRCallLeg::resetHandler; step = &KVRCallLeg::callLegOnreset; break;
            case CS_HANGUP: slot = &KVRCallLeg::hangupHandler; step = &KVRCallLeg::callLegOnhangup; break;
            case CS_STOP: return;
            }
            // ALLOC has no slot, so its whole chain is skipped. The state is compared again after
            // each link because a link may hang up the leg, and the rest of the old state's chain
            // must not run then.
            if (slot != nullptr && (this->*slot)() == 0 && getState() == state) {
                KVRStateHandler handler;
                {
                    // The handler is copied under the lock but called without it: a handler may
                    // run for long, and other threads need the state lock to hang up the leg
                    // meanwhile.
                    ZQMutexLock guard(m_stateLock);
                    handler = m_handlers[state];
                }
                if (handler == nullptr || (handler(this) == 0 && getState() == state))
                    (this->*step)();
            }
            // Leaves even when a link of the chain returned non-zero, so the HANGUP chain runs
            // once.
            if (state == CS_HANGUP)
                return;
        }

        // b. Apply one queued request, if any.
        previous = state;
        // Set for a refused request as well, so the loop goes round to the next one in the queue
        // without waiting. One request per pass lets RING run its chain before a SENDRECV queued
        // behind it is applied.
        bool applied = false;
        {
            ZQMutexLock guard(m_stateLock);
            state = m_state;
            if (!m_pendingStates.empty()) {
                processState();
                applied = true;
            }
        }

        // c. Nothing queued: wait in the state until something happens or
        // the state's time-out ends the leg.
        if (!applied && state == previous) {
            // ALLOC is polled every millisecond and has no time-out; a leg stays here until it is
            // given another state.
            if (state == CS_ALLOC) {
                plq::util::msleep(1);
            } else {
                // Read anew for each wait, so a changed setting applies from the next wait on, not
                // to one already under way.
                uint32_t timeout = manager->getIdleTimeout();
                KVRCause cause = KVR_CAUSE_GATEWAY_TIME_OUT;
                if (state == CS_HOLD && testFlag(HOLD_LIMITED)) {
                    timeout = holdTimeoutMs();
                    cause = KVR_CAUSE_CRASH;
                }
                ZQMutexLock guard(*m_legLock);
                // Each wait measures from its own start. With 300000 ms, a signal after 299000 ms
                // leads to another pass and a fresh 300000 ms, even if the state stays the same.
                long long start = ZQTime::GetTime64();
                m_condition->waitForCondition(*m_legLock, static_cast<long>(timeout));
                long long waited = ZQTime::GetTime64() - start;
                // The time passed decides, not the way the wait ended: waking after 1200 ms of
                // 300000 is just another pass. If another thread has hung up the leg meanwhile,
                // the hangup below keeps that earlier cause.
                if (waited >= static_cast<long long>(timeout)) {
                    KVRLogger::getInstance()->log(
                        CORE, ERROR, "[LEG ID:%u] - deleting call leg %s after being at state %u for %u milliseconds",
                        m_id, mb(m_uuid).c_str(), static_cast<unsigned>(state), timeout);
                    hangup(cause, nullptr, 0);
                }
            }
            // What woke the thread may be a queued request; it is applied here so that the next
            // pass starts with the new state's chain.
            ZQMutexLock guard(m_stateLock);
            if (!m_pendingStates.empty())
                processState();
        }

        // d.
        state = getState();
    } while (state != CS_STOP);
}

// The core's step for START adds nothing to the chain but a log line, like those for RING, HOLD
// and RESET. The leg then waits in the state until a request or the time-out moves it on.
KVRStatus KVRCallLeg::callLegOninit()
{
    legLog(CALLLEG, DEBUG, "Call Leg START\n");
    return 0;
}

KVRStatus KVRCallLeg::callLegOnring()
{
    legLog(CALLLEG, DEBUG, "Call Leg RINGing\n");
    return 0;
}

KVRStatus KVRCallLeg::callLegOnhold()
{
    legLog(CALLLEG, DEBUG, "Call Leg HOLD\n");
    return 0;
}

KVRStatus KVRCallLeg::callLegOnreset()
{
    legLog(CALLLEG, DEBUG, "Call Leg RESET\n");
    return 0;
}

KVRStatus KVRCallLeg::callLegOnhangup()
{
    legLog(CALLLEG, DEBUG, "Call Leg HANGUP, cause: %s\n", mb(KVRCause2String(getCause())).c_str());
    return 0;
}

// Chooses what an answered leg does next: HOLD for an originated leg without a workflow, EXEC for
// a script context or a matching extension, else HOLD if originated and a hang-up with
// KVR_CAUSE_NOT_FOUND if not. The states are only queued here; run applies them after this step
// returns.
KVRStatus KVRCallLeg::callLegOnsendrecv()
{
    legLog(CALLLEG, DEBUG, "Call Leg SENDRECV\n");
    if (testFlag(ORIGINATED) && !testFlag(RUN_WORKFLOW)) {
        legLog(CALLLEG, INFO, "No Workflow, HOLD state now\n");
        setState(CS_HOLD);
        return 0;
    }
    KVRCallerProfile* profile = getCallerProfile();
    if (profile == nullptr) {
        legLog(CALLLEG, ERROR, "Can't get profile!\n");
        hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
        return 0;
    }
    ZQString context;
    {
        // The text is copied under the profile lock, so the tests below work on one value even if
        // another thread changes the profile.
        ZQMutexLock guard(m_profileLock);
        context = profile->context;
    }
    if (isScriptContext(context)) {
        setState(CS_EXEC);
        return 0;
    }
    KVRLegServices services = KVRGetLegServices();
    // Without a registered match service the result is the same as for a leg that matches nothing.
    KVRCallerExten* exten = services.match != nullptr ? services.match(this, nullptr, m_nextActionId) : nullptr;
    if (exten != nullptr) {
        setCallerExtension(exten);
        setState(CS_EXEC);
        return 0;
    }
    if (testFlag(ORIGINATED)) {
        legLog(CALLLEG, INFO, "No Workflow, HOLD state now\n");
        setState(CS_HOLD);
    } else {
        legLog(CALLLEG, INFO, "No Exten, Aborting\n");
        hangup(KVR_CAUSE_NOT_FOUND, __FILE__, __LINE__);
    }
    return 0;
}

// Runs the leg's script, or walks the matched extension's list of application nodes, all within
// one call on the leg's thread. Requests queued meanwhile wait until it returns; a hang-up shows
// at once in getState, which the inner loop tests before each node.
KVRStatus KVRCallLeg::callLegOnexecute()
{
    legLog(CALLLEG, DEBUG, "Call Leg EXECUTE\n");
    KVRCallerProfile* profile = getCallerProfile();
    if (profile == nullptr) {
        legLog(CALLLEG, ERROR, "Can't get profile!\n");
        hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
        return 0;
    }
    ZQString context;
    {
        ZQMutexLock guard(m_profileLock);
        context = profile->context;
    }
    KVRLegServices services = KVRGetLegServices();
    KVRPluginManager* plugins = KVRPluginManager::getInstance();
    auto match = [&]() -> KVRCallerExten* {
        clearFlag(BREAK_APPS);
        {
            // A hang-up that came meanwhile (after a move, say) keeps its
            // cause: it is the one the leg ends with.
            ZQMutexLock guard(m_stateLock);
            // The test and the store share the state lock, so no hang-up can set its cause between
            // them and have it wiped.
            if (m_state < CS_HANGUP
                && std::find(m_pendingStates.begin(), m_pendingStates.end(), CS_HANGUP) == m_pendingStates.end())
                m_cause.store(KVR_CAUSE_NONE, std::memory_order_release);
        }
        return services.match != nullptr ? services.match(this, nullptr, m_nextActionId) : nullptr;
    };

    if (isScriptContext(context)) {
        if (services.runScript != nullptr)
            services.runScript(this, context);
    } else {
        // -1 means that no action has been chosen yet, and the list starts at 1. Another value is
        // kept and the walk begins there.
        if (m_nextActionId == -1)
            m_nextActionId = 1;
        // A move asked for before the leg reached EXEC is carried out before the first match. The
        // null application makes exec do the move alone.
        if (testFlag(MOVED))
            exec(nullptr, ZQString());
        KVRCallerExten* result = match();
        bool again = true;
        while (again) {
            again = false;
            if (result == nullptr) {
                hangup(KVR_CAUSE_NOT_FOUND, __FILE__, __LINE__);
                return 0;
            }
            setCallerExtension(result);
            KVRCallerExten* exten = getCallerExtension();
            if (exten == nullptr) {
                hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
                return 0;
            }
            bool stop = false;
            // The extension's own current pointer is the cursor, and it moves forward only. The
            // list must therefore be in rising order of sequenceId.
            while (!stop && !again && getState() == CS_EXEC && exten->current != nullptr) {
                KVRCallerApp* entry = exten->current;
                if (entry->sequenceId < m_nextActionId) {
                    exten->current = entry->next;
                    continue;
                }
                // With 3 wanted and nodes 1, 2 and 5, the first two are skipped and 5 ends the
                // walk, since 3 cannot follow. Neither stop nor again is set, so the outer loop
                // ends too and the leg is hung up below.
                if (entry->sequenceId > m_nextActionId) {
                    legLog(CALLLEG, ERROR, "No valid Action ID Found (Wanted:%d, was %d)\n", m_nextActionId,
                           entry->sequenceId);
                    break;
                }
                legLog(CALLLEG, DEBUG, "Execute %s(%s)\n", mb(entry->appName).c_str(), mb(entry->arguments).c_str());
                KVRAppInterface* record = plugins->getAppInterface(entry->appName);
                if (record == nullptr) {
                    legLog(CALLLEG, ERROR, "Invalid Application %s\n", mb(entry->appName).c_str());
                    hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
                    return 0;
                }
                if (record->function == nullptr) {
                    legLog(CALLLEG, ERROR, "No Function for %s\n", mb(entry->appName).c_str());
                    hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
                    return 0;
                }
                // Expanded just before the node runs, so that it sees variables set by the nodes
                // before it.
                ZQString arguments = replaceVariables(entry->arguments);
                if (arguments != entry->arguments)
                    legLog(CALLLEG, DEBUG, "Expanded String %s(%s) (ID:%d)\n", mb(entry->appName).c_str(),
                           mb(arguments).c_str(), entry->sequenceId);
                int before = m_nextActionId;
                KVRStatus status = exec(record, arguments);
                legLog(CALLLEG, DEBUG, "App  %s(%s) Returns %d (next ID:%d)\n", mb(entry->appName).c_str(),
                       mb(arguments).c_str(), status, m_nextActionId);
                m_lastStatus = status;
                if (status == KVR_STATUS_BREAK) {
                    legLog(CALLLEG, ERROR, "Breaking from the Execute loop\n");
                    stop = true;
                    break;
                }
                if (status == KVR_STATUS_MOVED) {
                    legLog(CALLLEG, ERROR, "Moving Call Leg to context %s\n",
                           mb(getNextMoveNode().arguments).c_str());
                    setContext(nullptr);
                    result = match();
                    again = true;
                    break;
                }
                // Failures add up over the whole walk, and a success does not reset the count: the
                // first four are passed over and the fifth ends the loop.
                if (status != 0 && ++m_failureCount >= kMaxFailures) {
                    legLog(CALLLEG, ERROR, "Failure Count exceeded, Breaking from the Execute loop\n");
                    stop = true;
                    break;
                }
                // A node that sets the next ID back, say from 4 to 2, needs a new match, because
                // the cursor has already gone past 2.
                if (testFlag(BREAK_APPS) || m_nextActionId < before) {
                    result = match();
                    again = true;
                    break;
                }
                // A node that left the ID alone goes on to the next number, 4 to 5. One that
                // jumped ahead to 7 keeps 7, and the loop skips the nodes in between.
                if (m_nextActionId == before)
                    ++m_nextActionId;
                exten->current = entry->next;
            }
        }
    }
    // Reached with the leg still in EXEC when the list or script ran out, an ID was not found, or
    // the loop was broken off. EXEC has nothing more to run then, so the leg ends; the hang-up
    // also empties the request queue.
    if (getState() == CS_EXEC)
        hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
    return 0;
}

// Runs one application node and then the moves it caused. If a move is already pending on entry,
// app is not run and the move takes its place. KVR_STATUS_MOVED tells callLegOnexecute to match
// again.
KVRStatus KVRCallLeg::exec(KVRAppInterface* app, const ZQString& arguments)
{
    KVRStatus result = 0;
    if (!testFlag(MOVED) && app != nullptr && app->function != nullptr) {
        setCurrentAppNode(app->name, arguments);
        ZQString args = arguments;
        result = app->function(this, args);
        clearCurrentAppNode();
    }
    bool moved = false;
    // A node may move the leg again while it runs: carry out each move.
    while (testFlag(MOVED)) {
        moved = true;
        clearFlag(BREAK_APPS);
        m_lastStatus = KVR_STATUS_MOVED;
        // Cleared before the move node is read: a move asked for after this point raises the flag
        // again and gets its own pass, where clearing it later would lose that move.
        clearFlag(MOVED);
        KVRCallerApp move = getNextMoveNode();
        if (move.appName.equalsIgnoreCase(ZQString(u"context"))) {
            // The new context's list is walked from its first action. The return leaves the
            // matching to callLegOnexecute.
            m_nextActionId = 1;
            return KVR_STATUS_MOVED;
        }
        KVRAppInterface* record = KVRPluginManager::getInstance()->getAppInterface(move.appName);
        if (record == nullptr || record->function == nullptr) {
            legLog(CALLLEG, ERROR, "Invalid Application %s\n", mb(move.appName).c_str());
            hangup(KVR_CAUSE_SERVICE_UNAVAILABLE, __FILE__, __LINE__);
            return KVR_STATUS_FAILURE;
        }
        setCurrentAppNode(move.appName, move.arguments);
        ZQString args = move.arguments;
        record->function(this, args);
        clearCurrentAppNode();
    }
    // After a move the first node's own result is dropped, and so is the status of the node moved
    // to; m_lastStatus, set to KVR_STATUS_MOVED in the loop, is returned as it then stands.
    return moved ? m_lastStatus.load(std::memory_order_relaxed) : result;
}
