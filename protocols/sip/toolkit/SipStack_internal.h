// Private to the toolkit's files: the state behind Stack, Transaction,
// Message and CallLeg, and the text helpers they share. Includes libre; never
// included from outside protocols/sip/toolkit/.
#pragma once

#include "protocols/sip/toolkit/SipToolkit.h"
#include "protocols/sip/toolkit/TimerWheel.h"

#include <atomic>
#include <deque>
#include <map>

#include <re.h>

#include "protocols/sip/toolkit/LagClock.h"
#include "protocols/sip/toolkit/LoadMeter.h"
#include "protocols/sip/toolkit/MessageCheck.h"
#include "protocols/sip/toolkit/UdpIntake.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

namespace siptk {

// How long a caller refused for load waits before it tries again: the line
// alone, and as a header line of a message text.
const char kRetryAfterLine[] = "Retry-After: 1";
const char kRetryAfterHeader[] = "Retry-After: 1\r\n";

// The stack whose loop runs on this thread (set by construct and
// constructOffline), null elsewhere.
extern thread_local Stack::Impl* tl_stack;

// A line libre writes by itself (its debug lines, what it writes straight
// to the standard error) into the log of the stack on this thread, as the
// filter bit; false, nothing written, when no stack runs on this thread.
bool writeLibreLine(unsigned filter, const char* text, size_t length);

// Text of a libre pointer-length string (empty when unset).
std::string plText(const pl& p);
// The libre header id of a header type; false when it has none.
bool headerId(HeaderType type, sip_hdrid& id);
// A delta-seconds value: digits only. A value too large for 31 bits is
// the largest one (RFC 3261 25.1: delta-seconds never wrap).
bool readSeconds(const pl& value, int& seconds);
void fillParty(Party& out, const pl& displayName, const uri& address, const pl& params);
// The index-th header of a type, or null.
const sip_hdr* nthHeader(const sip_msg* msg, HeaderType type, unsigned index);
// An address with its port as libre prints it; empty when unset.
std::string addrText(const sa& address);
// The host of an address alone; empty when unset.
std::string hostText(const sa& address);
const char* reasonPhrase(int code);
bool hasLineBreak(const std::string& text);
// Extra header lines, each ended by CRLF; false when one holds a line break.
bool joinHeaders(const std::vector<std::string>& headers, std::string& out);
// A hash table size for libre from a wanted count.
unsigned hashSize(int wanted);
// Puts host into the sent-by of the first Via that libre wrote in a request
// text; false when there is none.
bool replaceViaHost(std::string& head, const std::string& viaHost);
// Puts host into the sent-by of the Via that libre wrote (the request line
// and its Via are all the buffer holds when the send hook runs).
int rewriteVia(mbuf* mb, const std::string& viaHost);
// The value of a name="value" (or name=value) parameter of a challenge.
std::string challengeParam(const std::string& header, const char* name);

struct Message::Impl {
    sip_msg* msg = nullptr; // one reference of ours
};

struct Stack::Impl {
    StackConfig config;
    sip* stack = nullptr;
    dnsc* dns = nullptr;
    sip_lsnr* listener = nullptr;
    sip_lsnr* checker = nullptr; // first of libre's listeners
    mqueue* queue = nullptr;
    TransactionEvents* events = nullptr;
    RegClientEvents* regEvents = nullptr;
    CallLegEvents* callEvents = nullptr;
    sipsess_sock* sessions = nullptr;
    std::atomic<unsigned> regClients{0};
    bool offline = false;
    std::function<void(int, const std::string&)> sink;
    std::function<void(int, const std::vector<std::string>&)> headerSink;

    // Guards posted and the running flag as post sees it.
    ZQThreadOnlyMutex postMutex;
    std::deque<std::function<void()>> posted;
    std::atomic<bool> running{false};

    std::atomic<unsigned> callLegs{0};
    std::atomic<unsigned> transactions{0};
    std::atomic<unsigned> outOfResources{0};
    std::atomic<unsigned> pendingPosts{0};
    // Stack thread only: TCP connections with a live server transaction.
    std::map<void*, unsigned> connections;
    std::atomic<unsigned> connectionCount{0};

    struct tmr checkTimer;
    // Work for the next turn of the loop, outside the handler that queues
    // it, run in the order queued; one timer runs all that is queued.
    std::deque<std::function<void()>> deferred;
    struct tmr deferTimer;
    void defer(std::function<void()> fn);
    static void onDeferred(void* arg);
    IntakeSink intake;
    // Stack thread only: Call-ID -> the Via host of that call's requests;
    // while an outgoing call is made, the host of its first INVITE, which
    // libre may send before its Call-ID is known.
    std::map<std::string, std::string> viaHosts;
    std::string connectingViaHost;
    std::function<bool()> keepRunning;
    unsigned checkMs = 2000;

    // Overload: the lag of received datagrams, and the UDP sockets they are
    // read from (learnt from the requests), by local address.
    LagMeter lag;
    LagClock lagClock;
    std::atomic<int> lagLimitMs{kDefaultLagLimitMs};
    std::atomic<uint64_t> refusedInvites{0};
    std::vector<std::pair<sa, int>> udpSockets;
    // The loop fell behind as a whole: the recent lag of every datagram,
    // not only this INVITE's own wait.
    bool loopBehind() const;
    // The stack thread's share of CPU time, sampled every kBusySampleMs
    // over the last kBusySlots samples, in thousandths.
    static const int kBusySlots = 10;
    static const unsigned kBusySampleMs = 100;
    struct tmr busyTimer;
    uint64_t busyCpuUs[kBusySlots] = {};
    uint64_t busyWallUs[kBusySlots] = {};
    int busyNext = 0;
    int busySamples = 0;
    std::atomic<int> busyPermille{0};
    static void onBusy(void* arg);
    // Idle checks that still give memory back after the last busy one.
    int trimsLeft = 0;
    void trimWhenIdle();
    void learnSocket(const sip_msg* msg);
    // The lag of the datagram just read on local address dst, in ms (-1:
    // unknown); recorded in the meter when record is set.
    int64_t measureLag(const sa& dst, bool record);
    // How long ages stay unknown after a step of the wall clock: datagrams
    // stamped before it are read within the loop's lag, and a loop further
    // behind than this sheds on the ones after them.
    int64_t clockSettleUs() const;

    static void onQueue(int, void*, void* arg);
    static void onInvite(const sip_msg* msg, void* arg);
    static void onCheck(void* arg);
    static bool onRequest(const sip_msg* msg, void* arg);
    static bool onCheckRequest(const sip_msg* msg, void* arg);
    static void onTrace(bool tx, enum sip_transp tp, const sa* src, const sa* dst, const uint8_t* pkt, size_t len,
                        void* arg);
    static void onDebug(int level, const char* text, size_t length, void* arg);

    // The Via host of the call whose request the text is (UDP intake).
    static bool rewriteCallVia(void* context, std::string& text)
    {
        Impl* self = static_cast<Impl*>(context);
        if (self->viaHosts.empty() && self->connectingViaHost.empty())
            return false;
        size_t at = text.find("\r\nCall-ID: ");
        size_t head = text.find("\r\n\r\n");
        if (at == std::string::npos || at >= head)
            return false;
        at += 11;
        auto it = self->viaHosts.find(text.substr(at, text.find("\r\n", at) - at));
        if (it != self->viaHosts.end())
            return replaceViaHost(text, it->second);
        return !self->connectingViaHost.empty() && text.compare(0, 7, "INVITE ") == 0 &&
               replaceViaHost(text, self->connectingViaHost);
    }

    void writeLog(unsigned filters, unsigned filter, const std::string& text)
    {
        if (config.logEntry != nullptr && (filters & filter) != 0)
            config.logEntry(config.logContext, filter, text.c_str());
    }
    // A request past one of the stack's own limits: 503, which says when to
    // try again as every refusal for load does.
    void refuse(const sip_msg* msg, int code)
    {
        outOfResources.fetch_add(1, std::memory_order_relaxed);
        const bool retry = code == 503;
        if (offline) {
            if (headerSink && retry)
                headerSink(code, {kRetryAfterLine});
            if (sink)
                sink(code, reasonPhrase(code));
        } else if (pl_strcmp(&msg->met, "INVITE") == 0) {
            // As a shed INVITE: its retransmissions get the same answer.
            (void)sip_treplyf(nullptr, nullptr, stack, msg, false, static_cast<uint16_t>(code), reasonPhrase(code),
                              "%sContent-Length: 0\r\n\r\n", retry ? kRetryAfterHeader : "");
        } else {
            (void)sip_replyf(stack, msg, static_cast<uint16_t>(code), reasonPhrase(code),
                             "%sContent-Length: 0\r\n\r\n", retry ? kRetryAfterHeader : "");
        }
    }
    void handleRequest(const sip_msg* msg);
    // Answers a request that fails the message checks; true when it did.
    bool refuseMalformed(const sip_msg* msg)
    {
        RequestCheck check = checkRequest(msg);
        if (check.code == 0)
            return false;
        std::string extra = check.header.empty() ? std::string() : check.header + "\r\n";
        if (offline) {
            if (sink)
                sink(check.code, reasonPhrase(check.code));
        } else {
            (void)sip_replyf(stack, msg, static_cast<uint16_t>(check.code), reasonPhrase(check.code),
                             "%sContent-Length: 0\r\n\r\n", extra.c_str());
        }
        return true;
    }
    // A new INVITE that waited past the lag limit: 503 with Retry-After.
    bool shedInvite(const sip_msg* msg);
};

struct Transaction::Impl {
    explicit Impl(Stack::Impl* owner, bool isClient) : stack(owner), face(this), client(isClient)
    {
        tmr_init(&timer);
    }
    ~Impl()
    {
        tmr_cancel(&timer);
        mem_deref(request);
    }

    Stack::Impl* stack;
    Transaction face;
    bool client;
    std::string method;
    void* app = nullptr;
    sip_msg* request = nullptr; // server: the request, one reference of ours
    std::unique_ptr<Message> received;
    bool answered = false;
    bool ended = false;      // 11 was raised, or terminate was called
    bool pending = false;    // client: libre still holds us as its argument
    bool dispatching = false; // inside the state-1 event
    int inEvent = 0;          // inside any event handler of ours
    bool endQueued = false;   // server: its end waits in the stack's deferred work
    void* connection = nullptr;
    std::string contactUser;
    struct tmr timer;

    // Raises a state unless the transaction was terminated by the handler.
    void raise(int state, int reason)
    {
        if (ended || stack->events == nullptr)
            return;
        ++inEvent;
        try {
            stack->events->stateChanged(face, app, state, reason);
        } catch (...) {
        }
        --inEvent;
    }
    // Raises 11 and frees the transaction.
    void finish(int reason)
    {
        if (!ended) {
            raise(TRANSC_STATE_TERMINATED, reason);
            ended = true;
        }
        release();
    }
    void release()
    {
        if (connection != nullptr) {
            auto it = stack->connections.find(connection);
            if (it != stack->connections.end() && --it->second == 0) {
                stack->connections.erase(it);
                stack->connectionCount.store(static_cast<unsigned>(stack->connections.size()),
                                             std::memory_order_relaxed);
            }
            connection = nullptr;
        }
        stack->transactions.fetch_sub(1, std::memory_order_relaxed);
        delete this;
    }
    static void onServerEnd(void* arg)
    {
        Impl* self = static_cast<Impl*>(arg);
        self->finish(self->answered ? TRANSC_REASON_NORMAL : TRANSC_REASON_TIME_OUT);
    }
    // A server transaction's end on the next turn of the loop, once; nothing
    // else ends it meanwhile (its answer timer is stopped).
    void endSoon()
    {
        tmr_cancel(&timer);
        if (endQueued)
            return;
        endQueued = true;
        Impl* self = this;
        stack->defer([self] { onServerEnd(self); });
    }
    static int onSend(enum sip_transp tp, const sa* src, const sa* dst, mbuf* mb, void* arg);
    static void onResponse(int err, const sip_msg* msg, void* arg);
};

struct CallLeg::Impl {
    Impl(Stack::Impl* owner, int dir) : stack(owner), face(this), direction(dir)
    {
        tmr_init(&proceeding);
    }

    Stack::Impl* stack;
    CallLeg face;
    std::atomic<int> refs{1}; // the layer's, until the leg is finished
    void* app = nullptr;
    int direction;
    sipsess* sess = nullptr;
    sip_msg* invite = nullptr; // incoming: the INVITE, one reference of ours
    std::unique_ptr<Message> received;
    std::string local;
    bool kept = false;        // incoming: a session answers it
    bool answered = false;    // incoming: 200 sent
    bool established = false;
    bool ended = false;       // DISCONNECTED raised or about to be
    bool finished = false;    // libre let go, layer reference dropped
    bool counted = false;     // holds one of the stack's call legs
    int lastProvisional = 0;
    int pendingReason = CALL_LEG_REASON_UNDEFINED;
    bool endQueued = false;   // its end waits in the stack's deferred work
    bool finishOnly = false;  // that end is finish alone (the events were raised)
    struct tmr proceeding;
    std::string viaHost;     // empty: libre's
    std::string contactHost; // empty: libre's
    std::string callId;      // its entry in the stack's Via hosts, when set

    // The contact user libre prints: a whole URI with contactHost.
    std::string contactFor(const std::string& user, uint16_t port, sip_transp tp) const
    {
        if (contactHost.empty())
            return user;
        return "sip:" + user + "@" + contactHost + ":" + std::to_string(port) +
               (tp == SIP_TRANSP_TCP ? ";transport=tcp" : "");
    }
    void noteCallId(const pl& id)
    {
        if (viaHost.empty() || !pl_isset(&id))
            return;
        callId.assign(id.p, id.l);
        stack->viaHosts[callId] = viaHost;
    }

    static Impl* of(void* arg) { return static_cast<Impl*>(arg); }

    void setReceived(const sip_msg* msg)
    {
        if (msg == nullptr)
            return;
        received.reset(new Message(new Message::Impl{static_cast<sip_msg*>(mem_ref(const_cast<sip_msg*>(msg)))}));
        std::string dst = hostText(msg->dst);
        if (!dst.empty() && dst != "0.0.0.0")
            local = dst;
    }
    void raise(int state, int reason)
    {
        if (finished || stack->callEvents == nullptr)
            return;
        try {
            stack->callEvents->callLegStateChanged(face, app, state, reason);
        } catch (...) {
        }
    }
    // Frees what libre holds and drops the layer's reference. Stack thread.
    void finish()
    {
        if (finished)
            return;
        finished = true;
        ended = true;
        tmr_cancel(&proceeding);
        sess = static_cast<sipsess*>(mem_deref(sess));
        // After the session: libre may send its BYE as it lets go.
        if (!callId.empty()) {
            stack->viaHosts.erase(callId);
            callId.clear();
        }
        invite = static_cast<sip_msg*>(mem_deref(invite));
        received.reset();
        if (counted) {
            counted = false;
            Stack::Impl* d = stack;
            unsigned now = d->callLegs.load(std::memory_order_relaxed);
            while (now > 0 && !d->callLegs.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
            }
        }
        face.release();
    }
    // DISCONNECTED and TERMINATED, then the end.
    void end(int reason)
    {
        if (finished)
            return;
        ended = true;
        tmr_cancel(&proceeding);
        raise(CALL_LEG_STATE_DISCONNECTED, reason);
        raise(CALL_LEG_STATE_TERMINATED, reason);
        finish();
    }
    // The end on the next turn of the loop, outside the caller's handler.
    void endLater(int reason)
    {
        ended = true;
        pendingReason = reason;
        queueEnd(false);
    }
    // end(pendingReason), or finish alone, on the next turn of the loop; a
    // second ask before it ran changes which. The queued work holds a
    // reference; it does nothing once the leg finished another way.
    void queueEnd(bool finishAlone)
    {
        finishOnly = finishAlone;
        if (endQueued)
            return;
        endQueued = true;
        face.addRef();
        Impl* self = this;
        stack->defer([self] {
            self->endQueued = false;
            if (self->finishOnly)
                self->finish();
            else
                self->end(self->pendingReason);
            self->face.release();
        });
    }
    static void onProceedingTimeout(void* arg)
    {
        Impl* c = of(arg);
        if (!c->ended && !c->established)
            c->raise(CALL_LEG_STATE_PROCEEDING_TIMEOUT, CALL_LEG_REASON_UNDEFINED);
    }

    static int onOffer(mbuf** descp, const sip_msg* msg, void* arg);
    static int onAnswer(const sip_msg* msg, void* arg);
    static void onProgress(const sip_msg* msg, void* arg);
    static void onEstablished(const sip_msg* msg, void* arg);
    static void onInfo(sip* stack, const sip_msg* msg, void* arg);
    static void onClose(int err, const sip_msg* msg, void* arg);
    static int onAuth(char** user, char** password, const char* realm, void* arg);
};

} // namespace siptk
