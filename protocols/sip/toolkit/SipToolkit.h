// The SIP toolkit layer: a small, library-neutral interface over the SIP
// stack the plug-in runs on. Nothing above this header sees a type of the
// library underneath; another stack could stand behind the same operations.
//
// Threads. One thread, the stack thread, calls Stack::construct and then
// Stack::run; every event of the layer (transaction states, the message
// about to be sent, timers, posted closures) runs on it, inside run. Other
// threads reach the stack only through Stack::post and Stack::runSync and
// must hold no plug-in lock while runSync waits. Timers are armed on the
// stack thread only.
//
// Numbers. The states, header types and filters below carry the numbers the
// rest of the plug-in compares against; they are part of the interface.
#ifndef KVR_PROTOCOLS_SIP_TOOLKIT_SIPTOOLKIT_H
#define KVR_PROTOCOLS_SIP_TOOLKIT_SIPTOOLKIT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocols/sip/toolkit/LoadMeter.h"

namespace siptk {

// Results: 0 success, negative a failure of the layer.
enum Status {
    SIPTK_OK = 0,
    SIPTK_ERROR = -1,
    SIPTK_OUT_OF_RESOURCES = -2,
    SIPTK_BAD_PARAM = -3,
    SIPTK_NULL_PTR = -4,
    SIPTK_NOT_RUNNING = -5,
    SIPTK_ILLEGAL_ACTION = -6,
};

// Transaction states as the out-of-dialog handlers compare them.
enum TransactionState {
    TRANSC_STATE_SERVER_GEN_REQUEST_RCVD = 1,
    TRANSC_STATE_TERMINATED = 11,
    TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD = 23,
};

// Why a transaction changed state.
enum TransactionReason {
    TRANSC_REASON_UNDEFINED = -1,
    TRANSC_REASON_NORMAL = 0,
    TRANSC_REASON_TIME_OUT = 1,
    TRANSC_REASON_NETWORK_ERROR = 2,
    TRANSC_REASON_OUT_OF_RESOURCES = 3,
};

enum HeaderType {
    HEADERTYPE_CONTACT = 1,
    HEADERTYPE_VIA = 2,
    HEADERTYPE_EXPIRES = 3,
    HEADERTYPE_DATE = 4,
    HEADERTYPE_ROUTE_HOP = 5,
    HEADERTYPE_AUTHORIZATION = 7,
    HEADERTYPE_TO = 15,
    HEADERTYPE_FROM = 16,
};

// States the call and registration code of the plug-in compares against.
enum CallLegState {
    CALL_LEG_STATE_UNDEFINED = -1,
    CALL_LEG_STATE_IDLE = 0,
    CALL_LEG_STATE_INVITING = 1,
    CALL_LEG_STATE_REDIRECTED = 2,
    CALL_LEG_STATE_UNAUTHENTICATED = 3,
    CALL_LEG_STATE_OFFERING = 4,
    CALL_LEG_STATE_ACCEPTED = 5,
    CALL_LEG_STATE_CONNECTED = 6,
    CALL_LEG_STATE_DISCONNECTED = 7,
    CALL_LEG_STATE_DISCONNECTING = 8,
    CALL_LEG_STATE_TERMINATED = 9,
    CALL_LEG_STATE_REMOTE_ACCEPTED = 10,
    CALL_LEG_STATE_CANCELLED = 11,
    CALL_LEG_STATE_CANCELLING = 12,
    CALL_LEG_STATE_PROCEEDING = 13,
    CALL_LEG_STATE_PROCEEDING_TIMEOUT = 14,
    CALL_LEG_STATE_MSG_SEND_FAILURE = 15,
};

enum RegClientState {
    REG_CLIENT_STATE_IDLE = 0,
    REG_CLIENT_STATE_TERMINATED = 1,
    REG_CLIENT_STATE_REGISTERING = 2,
    REG_CLIENT_STATE_REDIRECTED = 3,
    REG_CLIENT_STATE_UNAUTHENTICATED = 4,
    REG_CLIENT_STATE_REGISTERED = 5,
    REG_CLIENT_STATE_FAILED = 6,
    REG_CLIENT_STATE_MSG_SEND_FAILURE = 7,
};

enum Transport { TRANSPORT_UDP = 0, TRANSPORT_TCP = 1 };

// Log filter bits of the stack log.
enum LogFilter {
    LOG_FILTER_DEBUG = 1,
    LOG_FILTER_INFO = 2,
    LOG_FILTER_WARNING = 4,
    LOG_FILTER_ERROR = 8,
    LOG_FILTER_EXCEP = 16,
};

// The stack log's entry writer: context as configured, the entry's filter
// bit and its text (no line end). May run on any thread.
typedef void (*LogEntryFn)(void* context, unsigned filter, const char* text);

// An INVITE client transaction that got no final response within this time
// is reported in the proceeding time-out state.
const unsigned kProceedingTimeoutMs = 180000;

// Largest message the layer takes in; a larger one is dropped.
const size_t kMaxMessageSize = 65536;

struct StackConfig {
    // Local addresses (dotted IPv4) with their ports. UDP listens on every
    // one; TCP too when tcpEnabled.
    std::vector<std::string> udpAddresses;
    std::vector<uint16_t> udpPorts;
    bool tcpEnabled = false;
    std::vector<std::string> tcpAddresses;
    std::vector<uint16_t> tcpPorts;

    // Limits: past them a request is refused with 503.
    int maxCallLegs = 0;
    int maxTransactions = 0;
    int maxRegClients = 0;
    int maxConnections = 0;
    int processingQueueSize = 0;
    int numOfReadBuffers = 0; // 0 keeps the layer's default
    int numberOfProcessingThreads = 0;

    unsigned defaultLogFilters = 0;
    unsigned msgLogFilters = 0;
    unsigned transportLogFilters = 0;
    unsigned transactionLogFilters = 0;
    unsigned callLogFilters = 0;
    unsigned stackLogFilters = 0;
    unsigned regClientLogFilters = 0;
    unsigned transmitterLogFilters = 0;
    LogEntryFn logEntry = nullptr;
    void* logContext = nullptr;

    int generalLingerTimer = 0;
    int inviteLingerTimer = 0;
    bool enableServerAuth = false;
    bool enableInviteProceedingTimeoutState = false;
};

// One pair of the resource report: how many the layer allows and how many
// are in use now.
struct ResourceCount {
    unsigned allocated = 0;
    unsigned created = 0;
};

struct Resources {
    ResourceCount callLegs;
    ResourceCount transactions;
    ResourceCount connections;
    ResourceCount readBuffers;
    ResourceCount queueElements;
    ResourceCount queueEvents;
    ResourceCount outOfResourceEvents;
    ResourceCount msgPool;
    ResourceCount genPool;
    ResourceCount hdrPool;
    ResourceCount timerPool;
};

// A party header (From, To, Contact) taken apart. Texts are as written in
// the message, escapes not undone.
struct Party {
    std::string displayName; // as written, quotes included
    std::string user;
    std::string host;
    int port = -1; // -1 when the URI names none
    bool star = false; // Contact: *
    std::string params;
};

// A received SIP message, read only. Made by the layer for its events (valid
// for the event only) or by decode.
class Message {
public:
    // Decodes a whole message. Null when the bytes are not a SIP message or
    // longer than kMaxMessageSize.
    static std::unique_ptr<Message> decode(const char* bytes, size_t length);
    ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    bool isRequest() const;
    std::string method() const;
    int statusCode() const;
    std::string requestUri() const;
    std::string callId() const;

    unsigned headerCount(HeaderType type) const;
    // The value of the index-th header of the type (or name, compared
    // without regard to case); empty when there is none.
    std::string headerValue(HeaderType type, unsigned index = 0) const;
    std::string headerValue(const std::string& name, unsigned index = 0) const;

    // Host and port of the first Via; port -1 when the Via names none. False
    // without a Via.
    bool via(std::string& host, int& port) const;
    // The party of the index-th header of the type (From, To, Contact);
    // false when there is none or it cannot be read.
    bool party(HeaderType type, unsigned index, Party& out) const;
    // The expires parameter of the index-th Contact; false when absent.
    bool contactExpires(unsigned index, int& seconds) const;
    // The Expires header; false when absent or not a number.
    bool expires(int& seconds) const;

    // "type/subtype" of the body, lower case; empty without Content-Type.
    std::string contentType() const;
    std::string body() const;

    // Where it came from and where it arrived: "a.b.c.d:port".
    std::string sourceAddress() const;
    std::string localAddress() const;
    Transport transport() const;

    struct Impl;

private:
    explicit Message(Impl* impl);
    Impl* m_impl;
    friend class Stack;
    friend class Transaction;
    friend class RegClient;
    friend class CallLeg;
};

// A request the gateway is about to send: the handler of the message-to-send
// event may give the host written into the Via sent-by and into Contact
// (empty: leave the stack's choice).
struct OutgoingRequest {
    std::string method;
    std::string viaHost;
    std::string contactHost;
};

class Transaction;

// The out-of-dialog handlers. Both run on the stack thread.
class TransactionEvents {
public:
    virtual ~TransactionEvents() {}
    // State 1 for a received request (answer it with respond, now or later
    // on the stack thread), 23 when a final response to a request of ours
    // arrived, 11 when the transaction ends. After 11 the transaction is
    // gone.
    virtual void stateChanged(Transaction& transaction, void* appHandle, int state, int reason) = 0;
    // A request of ours is about to go out.
    virtual void messageToSend(Transaction& transaction, void* appHandle, OutgoingRequest& request) = 0;
};

// One transaction outside a dialog. Owned by the stack; reachable from its
// events until state 11. Stack thread only.
class Transaction {
public:
    // Method of the request, at most 19 characters.
    std::string method() const;
    bool isClient() const;
    // The request received (server) or the last response (client); null.
    const Message* receivedMessage() const;
    void* appHandle() const;
    void setAppHandle(void* handle);

    // Server: answers the request (extra header lines without line ends).
    int respond(int code, const char* reason = nullptr, const std::vector<std::string>& headers = {});
    // Client: sends the request. from and to are whole header lines ("From:
    // ...", "To: ..."); a tag is added to From.
    int make(const std::string& from, const std::string& to, const std::string& requestUri, uint32_t cseq,
             const std::string& method, const std::vector<std::string>& headers = {});
    // Ends it: a server transaction not answered yet is dropped, a client
    // one reports nothing more.
    int terminate();

    // The peer's address (dotted, no port) and the local address the
    // message came in on or goes out from.
    std::string currentDestAddress() const;
    int currentLocalAddress(std::string& out) const;

    struct Impl;

private:
    explicit Transaction(Impl* impl) : m_impl(impl) {}
    ~Transaction() = default;
    Impl* m_impl;
    friend class Stack;
    friend struct Impl;
};

class RegClient;

// Why a registration client changed state.
enum RegClientReason {
    REG_REASON_NORMAL = 0,
    REG_REASON_STALE = 1,       // Unauthenticated: the registrar only renewed its nonce
    REG_REASON_TIME_OUT = 2,    // Failed: no final response
    REG_REASON_REJECTED = 3,    // Failed: a final response that is no success
    REG_REASON_NO_CREDENTIALS = 4, // Failed: no credentials for the challenge, or a second one for its nonce
};

// The registration clients' handlers. All run on the stack thread.
class RegClientEvents {
public:
    virtual ~RegClientEvents() {}
    // States of RegClientState: 2 when a REGISTER goes out, 4 when it was
    // challenged (answer with authenticate), 5 on success, 6 on failure, 7
    // when it could not be sent.
    virtual void regStateChanged(RegClient& client, int state, int reason) = 0;
    // The REGISTER is about to go out: the host for the Via sent-by (empty:
    // the stack's choice).
    virtual void regMessageToSend(RegClient& client, OutgoingRequest& request) = 0;
    // Credentials for a challenge of realm; false gives none and the attempt
    // fails. The password never leaves the layer except toward the digest.
    virtual bool regCredentials(RegClient& client, const std::string& realm, std::string& userName,
                                std::string& password) = 0;
    // 90 % of the granted expiry has passed: time to refresh.
    virtual void regObjectExpired(RegClient& client) = 0;
};

// One outbound registration: REGISTER with digest answers (the layer's own
// digest) and a refresh timer. Owned by the stack; stack thread only.
class RegClient {
public:
    struct Settings {
        std::string from;       // whole header lines, "From: ..." (a tag is added)
        std::string to;
        std::string requestUri; // "sip:domain"
        std::string contact;    // "<sip:user@host:port>"
        int expires = 120;
        std::string outboundHost; // where the request goes: a name or an address
        int outboundPort = 5060;
        Transport transport = TRANSPORT_UDP;
    };
    void* appHandle() const;
    // Sends the first REGISTER.
    int make(const Settings& settings);
    // Sends the REGISTER again with the current settings (refresh, or an
    // un-registration after setExpires(0)).
    int registerAgain();
    // Answers the last challenge.
    int authenticate();
    void setExpires(int seconds);
    int expires() const;
    // Seconds the registrar granted with the last success (0 before).
    int grantedExpires() const;
    const Settings& settings() const;
    // Ends it: no request or event follows; freed when libre lets go.
    void terminate();

    struct Impl;

private:
    explicit RegClient(Impl* impl) : m_impl(impl) {}
    ~RegClient() = default;
    Impl* m_impl;
    friend class Stack;
    friend struct Impl;
};

// A one-shot timer on the stack thread. Cancelled when destroyed.
class Timer {
public:
    Timer();
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // Arms it (re-arms a running one); stack thread only. SIPTK_ILLEGAL_ACTION
    // from another thread.
    int start(uint64_t milliseconds, std::function<void()> handler);
    void cancel();
    bool running() const;

    struct Impl;

private:
    Impl* m_impl;
};

class CallLeg;
class CallLegEvents;

// The stack: never destroyed while the process runs.
class Stack {
public:
    Stack();
    ~Stack();
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;

    // Builds the stack on the calling thread, which becomes the stack
    // thread: transports on every configured address, limits, log. 0, or a
    // failure code with nothing listening.
    int construct(const StackConfig& config);
    // For tests and fuzzing: a stack that listens nowhere; replies go to the
    // sink as their status code and text instead of the network.
    int constructOffline(const StackConfig& config, std::function<void(int code, const std::string& text)> sink);

    // Offline stacks: also hands the extra header lines of each reply to fn.
    void setOfflineHeaderSink(std::function<void(int code, const std::vector<std::string>& headers)> fn);

    void setTransactionEvents(TransactionEvents* events);

    // Runs the event loop on the stack thread until keepRunning answers false
    // (asked every checkMs). Closures posted while it runs are run on it;
    // once it has returned, post fails at once.
    int run(std::function<bool()> keepRunning, unsigned checkMs);
    bool loopRunning() const;
    bool isStackThread() const;

    // Any thread: queues fn for the stack thread; false when the loop is not
    // running.
    bool post(std::function<void()> fn);
    // Any thread: runs fn on the stack thread and waits for it (inline when
    // called on the stack thread). False when it did not run.
    bool runSync(std::function<void()> fn);

    void setRegClientEvents(RegClientEvents* events);
    // Stack thread: a new registration client with the application handle.
    int createRegClient(void* appHandle, RegClient** out);

    // Stack thread: a new client transaction with the application handle.
    int createTransaction(void* appHandle, Transaction** out);

    // Offline stacks: hands bytes to the received-message path.
    int feed(const char* bytes, size_t length);

    // Stack thread: the call legs' handlers, and a new outgoing call leg
    // (SIPTK_OUT_OF_RESOURCES past the call-leg limit). The caller holds one
    // reference of the new leg.
    void setCallLegEvents(CallLegEvents* events);
    int createCallLeg(void* appHandle, CallLeg** out);

    // Counts of the call legs the call code holds (the INVITE limit).
    bool reserveCallLeg();
    void releaseCallLeg();

    Resources resources() const;
    const StackConfig& config() const;

    // Overload: a new INVITE that waited longer than the limit before the
    // loop took it is answered 503 with Retry-After and costs no call leg;
    // requests within dialogs are never refused for load. Any thread.
    void setLagLimit(int milliseconds);
    LoadReport loadReport() const;

    struct Impl;

private:
    Impl* m_impl;
};

// Masks the digest response of Authorization and Proxy-Authorization lines
// in a message text (response="..." becomes response="***").
std::string maskCredentials(const std::string& text);

// ---------------------------------------------------------------- call legs

// Why a call leg changed state.
enum CallLegReason {
    CALL_LEG_REASON_UNDEFINED = 0,
    CALL_LEG_REASON_REMOTE_ACCEPTED = 1,
    CALL_LEG_REASON_REMOTE_ACK = 2,
    CALL_LEG_REASON_REMOTE_DISCONNECTED = 3,
    CALL_LEG_REASON_REMOTE_DISCONNECT_REQUESTED = 4,
    CALL_LEG_REASON_LOCAL_TIME_OUT = 5,
    CALL_LEG_REASON_503_RECEIVED = 6,
    CALL_LEG_REASON_GIVE_UP_DNS = 7,
    CALL_LEG_REASON_OUT_OF_RESOURCES = 8,
    CALL_LEG_REASON_FORKED_CALL_NO_FINAL_RESPONSE = 9,
    CALL_LEG_REASON_REMOTE_CANCELED = 10,
    CALL_LEG_REASON_REMOTE_REJECTED = 11,
    CALL_LEG_REASON_LOCAL_DISCONNECTED = 12,
    CALL_LEG_REASON_LOCAL_FAILURE = 13,
    CALL_LEG_REASON_NETWORK_ERROR = 14,
};

enum CallLegDirection { CALL_LEG_DIRECTION_INCOMING = 0, CALL_LEG_DIRECTION_OUTGOING = 1 };

// States of a re-INVITE.
enum CallLegModifyState {
    CALL_LEG_MODIFY_STATE_REINVITE_RCVD = 1,
    CALL_LEG_MODIFY_STATE_REINVITE_RESPONSE_RCVD = 2,
    CALL_LEG_MODIFY_STATE_REINVITE_PROCEEDING_TIMEOUT = 3,
};

class CallLeg;

// The call legs' handlers. All run on the stack thread; a handler may call
// the leg's operations.
class CallLegEvents {
public:
    virtual ~CallLegEvents() {}
    // States of CallLegState with a CallLegReason: OFFERING for a new
    // INVITE (leg.receivedMessage() holds it; answer it in the handler with
    // respond, reject, or keep it with acceptProvisional), CONNECTED
    // (outgoing: the answer was taken and the ACK went out; incoming: the
    // ACK arrived), PROCEEDING_TIMEOUT (no final response within
    // kProceedingTimeoutMs), DISCONNECTED and then TERMINATED when the call
    // ended. After TERMINATED the layer raises nothing more for the leg.
    virtual void callLegStateChanged(CallLeg& leg, void* appHandle, int state, int reason) = 0;
    // The SDP answer to our offer: in the 2xx to our INVITE or in the ACK
    // of an incoming INVITE that had none. False: the answer is not usable;
    // the call is ended (ACK, then BYE) and reported DISCONNECTED.
    virtual bool callLegAnswer(CallLeg& leg, void* appHandle, const Message& message) = 0;
    // A re-INVITE with an offer: 0 and the answer body accept it (200), a
    // code of 300-699 refuses it.
    virtual int callLegReInvite(CallLeg& leg, void* appHandle, const Message& message, std::string& answer) = 0;
    // A provisional response (1xx) to our INVITE.
    virtual void callLegProvisional(CallLeg& leg, void* appHandle, const Message& message) = 0;
    // An INFO inside the dialog; the layer answers it with 200.
    virtual void callLegInfo(CallLeg& leg, void* appHandle, const Message& message) = 0;
    // Credentials for a challenge to our INVITE; false gives none (the call
    // fails with the challenge's code).
    virtual bool callLegCredentials(CallLeg& leg, void* appHandle, const std::string& realm, std::string& userName,
                                    std::string& password) = 0;
};

// One INVITE dialog. Made by the layer for an incoming INVITE or by
// Stack::createCallLeg. Operations run on the stack thread only; a handle
// stays valid while a reference is held (addRef/release, any thread): the
// layer holds one until TERMINATED, the application takes its own.
class CallLeg {
public:
    void addRef();
    void release();

    void* appHandle() const;
    void setAppHandle(void* handle);
    int direction() const;
    // The last message received on the call (request or response); null
    // once the call ended.
    const Message* receivedMessage() const;
    // The local address (dotted) the call's messages use; empty when unknown.
    std::string localAddress() const;
    // The peer's source address of the last message, "a.b.c.d:port".
    std::string remoteSource() const;
    bool ended() const;

    // Before make or acceptProvisional: viaHost goes into the sent-by of the
    // top Via of every request of the call sent over UDP, contactHost into
    // the host of the call's Contact (its port stays the stack's). Empty: the
    // stack's own address.
    int setLocalHosts(const std::string& viaHost, const std::string& contactHost);

    // Incoming, while OFFERING: a response sent without keeping the call
    // (100, or a final one, which ends the leg). headers are whole lines
    // without line ends.
    int respond(int code, const std::vector<std::string>& headers = {});
    // Incoming, while OFFERING: keeps the call with a provisional answer
    // (101-199); contactUser names the Contact's user.
    int acceptProvisional(int code, const std::string& contactUser);
    // Incoming, kept: another provisional response.
    int provisional(int code);
    // Incoming, kept and not answered: 200 with the SDP body.
    int accept(const std::string& sdpBody);
    // Incoming, not answered: a final refusal (300-699).
    int reject(int code);

    struct MakeSettings {
        std::string fromName; // display name, unquoted (escaped by the layer)
        std::string fromUri;  // "sip:user@host"
        std::string toUri;    // the request URI and the To
        std::string routeUri; // where it goes: "sip:a.b.c.d:port" (transport added)
        Transport transport = TRANSPORT_UDP;
        std::string contactUser;
        std::string sdpBody;
        std::vector<std::string> headers; // whole lines without line ends
    };
    // Outgoing: sends the INVITE with the offer.
    int make(const MakeSettings& settings);
    // Outgoing, no final response yet: CANCEL.
    int cancel();
    // An INFO inside the dialog.
    int info(const std::string& contentType, const std::string& body);
    // Ends the call as it stands: an incoming one not answered is refused
    // with rejectCode, an established one gets BYE, an outgoing one still
    // waiting is cancelled. DISCONNECTED and TERMINATED follow.
    int disconnect(int rejectCode);

    struct Impl;

private:
    explicit CallLeg(Impl* impl) : m_impl(impl) {}
    ~CallLeg() = default;
    Impl* m_impl;
    friend struct Impl;
};

} // namespace siptk

#endif
