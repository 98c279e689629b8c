// WDXHttpAdminConnection: the administration session of HTTP requests,
// one per (user name, host name) pair, kept in the adaptor's table of HTTP
// administration sessions (WDXAdminAdaptor::findSession / openSession) so
// later requests of the pair reuse the identity of the first. Each
// request is a record of the HTTP transport (IWDXHttpRequest): the
// connection hands its request message to the method dispatcher and routes
// the reply that comes back, by transaction id, into that record.
//
// Credentials: the password is never kept; the connection holds a keyed
// digest of it when given one (the login door's record holds its own
// digest, which the request handling checks on every request). The table
// drops an entry, so the next request authenticates anew, when a users
// file its identity was checked against has changed (modification time or
// size, looked at on every request) or after 30 minutes without a request.
//
// Threads: requests arrive on the engine's threads, replies on command
// threads. The connection's lock guards state, waiting list and pending
// map and is held while the dispatcher runs (it is re-entrant, so a reply
// the dispatcher sends at once comes back on the same thread); a reply is
// attached to its record outside it. The table's lock is held only inside
// its own operations.
#ifndef KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINCONNECTION_H
#define KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINCONNECTION_H

#include <cstdint>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "control/plqmg_control_http/admin/session/IWDXAdminSession.h"

class ZQConnection;

// One HTTP request waiting for its reply, as the HTTP transport keeps it.
// Its hashCode is its identity: the transport writes the same number as
// the transaction id of the request message.
class IWDXHttpRequest : public ZQObject {
public:
    virtual plq::ZQMessagePtr getRequestMessage() const = 0;
    // Attaches the reply and has the transport write its completed
    // responses in request order.
    virtual void complete(const plq::ZQMessagePtr& response) = 0;
    // Answers at once with an error result of these texts.
    virtual void fail(const ZQMBString& level, const ZQMBString& code, const ZQMBString& description) = 0;
    // The transport the request arrived on (not counted).
    virtual const void* getTransport() const = 0;
};

class IWDXHttpRequestPtr : public ZQPtr<IWDXHttpRequest> {
public:
    IWDXHttpRequestPtr(IWDXHttpRequest* ptr = nullptr) : ZQPtr<IWDXHttpRequest>(ptr) {}
    IWDXHttpRequestPtr(const IWDXHttpRequestPtr& other) = default;
    IWDXHttpRequestPtr& operator=(const IWDXHttpRequestPtr& other) = default;
    ~IWDXHttpRequestPtr() override = default;
};

// The users files an identity was checked against, with what they were.
struct WDXFileStamp {
    ZQString path;
    unsigned int modified = 0;
    int64_t size = 0;
};

class ZQAdminReqRespPtr;

// The session of HTTP administration requests of one administrator at one
// host, as the request handling and the adaptor's table keep it.
class IWDXHttpAdminSession : public IWDXAdminSession {
public:
    using IWDXAdminSession::IWDXAdminSession;
    // Dispatches the pair's request (pair->request, whose transaction id is
    // pair->transactionId); its reply later completes the pair through the
    // session's send (ZQAdminReqResp::complete). False when nothing will
    // answer.
    virtual bool callMethod(const ZQAdminReqRespPtr& pair) = 0;
    // Sessions that answer through send alone take nothing here.
    bool sendMessage(const plq::ZQMessagePtr&) override { return false; }
};

class IWDXHttpAdminSessionPtr : public ZQPtr<IWDXHttpAdminSession> {
public:
    IWDXHttpAdminSessionPtr(IWDXHttpAdminSession* ptr = nullptr) : ZQPtr<IWDXHttpAdminSession>(ptr) {}
    IWDXHttpAdminSessionPtr(const IWDXHttpAdminSessionPtr& other) = default;
    IWDXHttpAdminSessionPtr& operator=(const IWDXHttpAdminSessionPtr& other) = default;
    ~IWDXHttpAdminSessionPtr() override = default;
};

class WDXHttpAdminConnection : public IWDXHttpAdminSession {
public:
    static constexpr int32_t STATE_NEW = 0;
    static constexpr int32_t STATE_OPEN = 2;
    // Seconds without a request after which an entry is dropped.
    static constexpr int64_t IDLE_SECONDS = 30 * 60;

    explicit WDXHttpAdminConnection(IWDXAdminServices* owner);
    ~WDXHttpAdminConnection() override;

    // Stores the identity and its virtual host, opens a new connection and
    // dispatches the records that waited; false when not new.
    bool open(const IWDXAdminIdentityPtr& identity);
    bool isValid();
    // Dispatches the record (open), keeps it waiting (new), or answers it
    // with "kvr.request.Failed" (any other state, false).
    bool submit(const IWDXHttpRequestPtr& record);
    // The request handling's call: submits the pair as a record.
    bool callMethod(const ZQAdminReqRespPtr& pair) override;
    // A reply: true when it answered a pending record.
    bool sendMessage(const plq::ZQMessagePtr& message) override;
    // Answers every pending record with an error result and forgets them.
    void failAll(const ZQMBString& level, const ZQMBString& code, const ZQMBString& description);
    // The transport has closed: its records still pending are forgotten.
    void dropTransport(const void* transport);

    // Credential checks of later requests.
    void setPassword(const ZQString& password);
    bool passwordMatches(const ZQString& password);
    void setFileStamps(const std::vector<WDXFileStamp>& stamps);
    // A users file changed, or idle past IDLE_SECONDS at now (monotonic
    // seconds).
    bool isStale(int64_t now);
    void touch(int64_t now);

    size_t pendingCount();
    int32_t getState();

private:
    void dispatch(const IWDXHttpRequestPtr& record) REQUIRES(m_lock);

    ZQThreadOnlyMutex m_lock;
    int32_t m_state GUARDED_BY(m_lock);
    std::list<IWDXHttpRequestPtr> m_waiting GUARDED_BY(m_lock);
    int32_t m_waitingCount GUARDED_BY(m_lock);
    std::map<int32_t, IWDXHttpRequestPtr> m_pending GUARDED_BY(m_lock);
    uint8_t m_passwordDigest[32] GUARDED_BY(m_lock);
    bool m_hasPassword GUARDED_BY(m_lock);
    std::vector<WDXFileStamp> m_stamps GUARDED_BY(m_lock);
    int64_t m_lastUse GUARDED_BY(m_lock);
};

class WDXHttpAdminConnectionPtr : public ZQPtr<WDXHttpAdminConnection> {
public:
    WDXHttpAdminConnectionPtr(WDXHttpAdminConnection* ptr = nullptr) : ZQPtr<WDXHttpAdminConnection>(ptr) {}
    WDXHttpAdminConnectionPtr(const WDXHttpAdminConnectionPtr& other) = default;
    WDXHttpAdminConnectionPtr& operator=(const WDXHttpAdminConnectionPtr& other) = default;
    ~WDXHttpAdminConnectionPtr() override = default;
};

// What an HTTP request carries for its login, as the request handling
// reads it (WDXHttpAdminRequestHandler::loginOf): user and password from
// the "Authorization: Basic" header, else from a POST form body; never
// from the URL query.
struct WDXHttpLogin {
    ZQString user;
    ZQString password;
    // The "Host" header or "_wdx_vhost", cut to its host part.
    ZQString host;
    // The query of the URL named "apswd".
    bool passwordInQuery = false;
};

// The users files' current stamps.
std::vector<WDXFileStamp> wdxStampFiles(const std::vector<ZQString>& paths);

// "_result" with a status record (code of 0x40000474) to the request.
bool replyDone(IWDXAdminSession& session, const plq::ZQMessagePtr& request);
// "_result" with an error record (0xC0000424, description 0xC0000491 with
// the method name).
bool replyRefused(IWDXAdminSession& session, const plq::ZQMessagePtr& request);

// Decodes "%XY" and "+" in place; null for a null or empty text or a "%"
// with fewer than two characters after it.
char* decodeQueryText(char* text);

#endif
