// IAdminCmdHandler: the base of the objects that carry out one gateway
// administration method call. It keeps the request, the session to answer
// and a lock, builds the result record every gateway method returns, and
// makes sure a handler sends at most one reply.
//
// The handler reaches the session and the administration adaptor's table
// of pending handlers only through the two small interfaces below, which
// the administration sessions and the adaptor implement.
//
// Threads: execute runs on a thread of the adaptor's command pool; the
// adaptor's time-out check and a second reply may race with it on other
// threads. The lock makes taking the session one step, so of two replies
// exactly one goes out; sending and removing from the table happen outside
// the lock (the handler's lock is never held with the adaptor's mutex).
#ifndef KVR_CONTROL_HTTP_COMMON_IADMINCMDHANDLER_H
#define KVR_CONTROL_HTTP_COMMON_IADMINCMDHANDLER_H

#include <cstdint>
#include <set>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/util/plqmessage.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class WDXAdminVHostMgr;
class ZQIpcQueue;

// The adaptor's table of pending command handlers, as a handler uses it.
class IAdminHandlerTable {
public:
    virtual ~IAdminHandlerTable() = default;
    // Erases the entry with that id (under the adaptor's mutex).
    virtual bool removeCommandHandler(int requestId) = 0;
};

// The session a handler answers through: one reply message delivered to
// the administrator, and the adaptor that accepted it (not counted; it
// outlives its sessions). ZQObject is a virtual base: a session object may
// also be a transport's session (WDXSession.h) with one reference count.
class IAdminReplySession : public virtual ZQObject {
public:
    virtual bool send(const plq::ZQMessagePtr& reply) = 0;
    virtual IAdminHandlerTable* getHandlerTable() const = 0;
};

class IAdminReplySessionPtr : public ZQPtr<IAdminReplySession> {
public:
    IAdminReplySessionPtr(IAdminReplySession* ptr = nullptr) : ZQPtr<IAdminReplySession>(ptr) {}
    IAdminReplySessionPtr(const IAdminReplySessionPtr& other) = default;
    IAdminReplySessionPtr& operator=(const IAdminReplySessionPtr& other) = default;
    ~IAdminReplySessionPtr() override = default;
};

// Virtual operations in the system's slot order: ZQObject's (hashCode gives
// the request id), then execute, onTimeout and replyError.
class IAdminCmdHandler : public ZQObject {
public:
    // Catalogue ids of the result codes.
    static constexpr uint32_t SUCCESS_ID = 0x40000474;
    static constexpr uint32_t COMMAND_FAILED_ID = 0xc0000421;
    static constexpr uint32_t REQUEST_FAILED_ID = 0xc0000424;

    // Parses the request; takes a request id from the process-wide counter
    // (1, 2, ...): ids never repeat and say nothing about the heap.
    IAdminCmdHandler(const plq::ZQMessagePtr& request, const IAdminReplySessionPtr& session);
    IAdminCmdHandler(const IAdminCmdHandler&) = delete;
    IAdminCmdHandler& operator=(const IAdminCmdHandler&) = delete;

    // The request id.
    int hashCode() const override;
    ~IAdminCmdHandler() override;
    // Carries the method out and answers through sendReply or replyError.
    virtual bool execute(plq::ZQMessagePtr request) = 0;
    // Called by the adaptor's time-out (and when every core a broadcast
    // reached has gone): answers "_error" with level "error", code
    // "kvr.request.failure" and "Request timed out", so a waiting HTTP
    // request is completed and the replies behind it move on; nothing when
    // a reply already went out.
    virtual void onTimeout();
    // Answers "_result" with an error record (code of REQUEST_FAILED_ID,
    // "description" when given), whatever the transaction id; nothing when
    // a reply already went out.
    virtual void replyError(const char* description);
    // Refuses the method: logs warning 0xc000045e (facility 267) with the
    // method name and, while the session is set, answers "_result" with an
    // error record (code of REQUEST_FAILED_ID, description "Method <name>
    // is not permitted.") and leaves the adaptor's table. The session stays
    // set. Nothing in the gateway calls it.
    void refuseMethod();

    // Makes out an object {level, code, timestamp} and returns its container.
    static ZQDataArray* buildResult(ZQAmfValue& out, bool success, uint32_t messageId);
    // Appends "data" (an ECMA array over data, a new empty one when null) to
    // record and returns the data container.
    static ZQDataArray* addData(ZQDataArray* data, ZQDataArray* record);
    // Sends reply at most once (a command reply only when the request has a
    // transaction id), then leaves the adaptor's table.
    void sendReply(const plq::ZQMessagePtr& reply);
    // Answers "_error" with the request's transaction id and a status object
    // (level "error", code "kvr.request.failure", the description when
    // given), whatever the transaction id; then leaves the adaptor's table.
    // Nothing when a reply already went out.
    void replyFailure(const char* description);

    const ZQCommand& getRequest() const { return m_request; }
    const plq::ZQMessagePtr& getRequestMessage() const { return m_requestMessage; }
    double getCreationTime() const { return m_creationTime; }
    const ZQString& getMethod() const { return m_method; }
    bool hasTransactionId() const { return m_hasTransactionId; }
    // Cores reached by a broadcast, under the handler's lock.
    void addReachedCore(int core);
    // Removes core; true when this removal emptied the set.
    bool removeReachedCore(int core);
    // The cores still awaited, in ascending order (a copy).
    std::vector<int> getReachedCores();
    // Type & 0x5F is 20 or 17.
    static bool isCommandMessage(const plq::Message& message);

    // True once a reply has taken the session.
    bool isAnswered();

    // A core's reply to a broadcast request: kept in the list of core
    // replies; the core named by its "pid" is no longer awaited, and when
    // none is, onTimeout answers the administrator. True.
    bool onCoreReply(const plq::ZQMessagePtr& reply);
    std::vector<plq::ZQMessagePtr> getCoreReplies();

protected:
    // Sends message once to every core of every virtual host of the
    // administration server that this handler has not reached yet (a core
    // whose send fails is not counted and is tried again next time). True
    // when the handler has reached at least one core.
    bool broadcast(const plq::ZQMessagePtr& message);
    bool broadcastVia(WDXAdminVHostMgr* hosts, const plq::ZQMessagePtr& message);
    // Whether the administration root's queue holds a process record in
    // state 1 with sub-type 1 (the server process); false without a queue.
    bool isServerRunning() const;
    static bool queueHasServer(ZQIpcQueue* queue);

    // Takes the session out of its field; null when a reply already did.
    IAdminReplySessionPtr takeSession();
    void leaveTable(const IAdminReplySessionPtr& session);

private:
    plq::ZQMessagePtr m_requestMessage;
    ZQCommand m_request;
    IAdminReplySessionPtr m_session GUARDED_BY(m_lock);
    ZQThreadOnlyMutex m_lock;
    double m_creationTime;
    ZQString m_method;
    std::set<int> m_reachedCores GUARDED_BY(m_lock);
    std::vector<plq::ZQMessagePtr> m_coreReplies GUARDED_BY(m_lock);
    bool m_hasTransactionId;
    int m_requestId;
};

class IAdminCmdHandlerPtr : public ZQPtr<IAdminCmdHandler> {
public:
    IAdminCmdHandlerPtr(IAdminCmdHandler* ptr = nullptr) : ZQPtr<IAdminCmdHandler>(ptr) {}
    IAdminCmdHandlerPtr(const IAdminCmdHandlerPtr& other) = default;
    IAdminCmdHandlerPtr& operator=(const IAdminCmdHandlerPtr& other) = default;
    ~IAdminCmdHandlerPtr() override = default;
};

// The next number of the process-wide sequence (1, 2, ...; 0 skipped when
// it wraps) that keys and names the administration objects a client sees
// or a table holds: request ids, HTTP transaction ids and request records,
// client ids. Never an address, which would show the heap's layout and
// collide when cut to 32 bits.
int nextAdminHashCode();

// True when every character is a decimal digit (also for the empty text).
bool isDigitString(const char16_t* text);

#endif
