// The handling of one complete HTTP administration request: the
// administrator is identified from the query ("auser", "apswd",
// "_wdx_vhost" or the Host header), authenticated, checked against the
// address and method permissions, the call under "/admin/" is checked
// against the API's method table and dispatched through the
// administrator's session. Every outcome is a reply of the request's pair.
//
// Refusals of the identification, authentication and address checks all
// give the same answer ("kvr.request.rejected" with one description), so
// the answer tells nothing about which names exist. Passwords are compared
// in constant time; the address rules apply to every request, also on a
// reused session; five such refusals from one address within a minute
// block that address for 30 s. A user name whose adaptor part could name
// another folder ("/", "\", ".." or NUL in it) is refused before any
// configuration is looked up.
//
// Threads: handle runs on the engine worker that read the request; the
// failure table has its own lock, taken alone.
#ifndef KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINREQUESTHANDLER_H
#define KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINREQUESTHANDLER_H

#include <cstdint>
#include <deque>
#include <map>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/api/IClientSession.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"

// The session of HTTP administration requests of one administrator at one
// host (the administration adaptor's HTTP administration connection).
class IWDXHttpAdminSession : public IClientSession {
public:
    using IClientSession::IClientSession;
    // Dispatches the pair's request (pair->request, whose transaction id is
    // pair->transactionId); its reply later completes the pair through the
    // session's send. False when nothing will answer.
    virtual bool callMethod(const ZQAdminReqRespPtr& pair) = 0;
};

class IWDXHttpAdminSessionPtr : public ZQPtr<IWDXHttpAdminSession> {
public:
    IWDXHttpAdminSessionPtr(IWDXHttpAdminSession* ptr = nullptr) : ZQPtr<IWDXHttpAdminSession>(ptr) {}
    IWDXHttpAdminSessionPtr(const IWDXHttpAdminSessionPtr& other) = default;
    IWDXHttpAdminSessionPtr& operator=(const IWDXHttpAdminSessionPtr& other) = default;
    ~IWDXHttpAdminSessionPtr() override = default;
};

// What the request handling asks of the administration adaptor.
class IWDXHttpAdminGate {
public:
    // Why openSession found no administrator (the reply is the same for
    // all).
    enum Refusal { NONE, CONFIGURATION, VHOST_DISABLED, NO_RECORD };

    virtual ~IWDXHttpAdminGate() = default;
    // The session kept for (user, virtual host); null when none.
    virtual IWDXHttpAdminSessionPtr findSession(const ZQString& user, const ZQString& vhost) = 0;
    // Splits the user name, loads the administration configuration,
    // resolves the virtual host and finds the administrator's record; on
    // success makes a session for it and keeps it under (user, virtual
    // host). Null with the reason and a failure text otherwise.
    virtual IWDXHttpAdminSessionPtr openSession(const ZQString& user, const ZQString& password, const ZQString& vhost,
                                                Refusal& why, ZQString& failureText) = 0;
};

class WDXHttpAdminRequestHandler {
public:
    static constexpr uint32_t REJECTED_ID = 0xC0000418;
    static constexpr int kMaxFailures = 5;
    static constexpr int kFailureWindowSeconds = 60;
    static constexpr int kBlockSeconds = 30;

    explicit WDXHttpAdminRequestHandler(IWDXHttpAdminGate* gate);
    WDXHttpAdminRequestHandler(const WDXHttpAdminRequestHandler&) = delete;
    WDXHttpAdminRequestHandler& operator=(const WDXHttpAdminRequestHandler&) = delete;

    void handle(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair);

    // The virtual host of a request: "_wdx_vhost" when present, else the
    // Host header, without a port; "_defaultVHost_" when empty.
    static ZQString requestVHost(const ZQAdminReqResp& pair);
    // True when a user name's adaptor part (before the first "/") holds
    // "\", "..", NUL, or the name holds a second "/".
    static bool unsafeUserName(const ZQMBString& user);
    // Equal texts, in time that depends on the lengths only.
    static bool sameSecret(const ZQMBString& a, const ZQMBString& b);

    // The failure table, by peer address; now in seconds.
    bool isBlocked(const ZQString& address, int now);
    void noteFailure(const ZQString& address, int now);

private:
    struct Failures {
        std::deque<int> times;
        int blockedUntil = 0;
    };

    void refuse(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair, const ZQString& user,
                const ZQString& address, bool count);

    IWDXHttpAdminGate* m_gate;
    ZQThreadOnlyMutex m_lock;
    std::map<ZQString, Failures> m_failures GUARDED_BY(m_lock);
};

#endif
