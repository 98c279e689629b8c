// The handling of one complete HTTP administration request: the
// administrator is identified ("auser" and "apswd" from an
// "Authorization: Basic" header, else from a POST form body; the virtual
// host from "_wdx_vhost" or the Host header), authenticated, checked against the
// address and method permissions, the call under "/admin/" is checked
// against the API's method table and dispatched through the
// administrator's session. Every outcome is a reply of the request's pair.
//
// The login of a new administrator and the re-check of a kept session's
// later requests (password and address rules on every request) are the
// administration server's (WDXAdminLogin): every refusal gives the same
// answer ("kvr.request.rejected" with one description), so the answer
// tells nothing about which names exist, and repeated failures block the
// peer's address. A request whose URL query names "apswd" gets that same
// answer without a login, and its log line holds no value.
//
// Threads: handle runs on the engine worker that read the request.
#ifndef KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINREQUESTHANDLER_H
#define KVR_CONTROL_HTTP_ADMIN_HTTP_WDXHTTPADMINREQUESTHANDLER_H

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/admin/WDXAdminLogin.h"
#include "control/plqmg_control_http/admin/api/IClientSession.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"

// The adaptor's HTTP administration sessions, kept per user name (as the
// client sent it) and virtual host.
class IWDXHttpAdminSessions {
public:
    virtual ~IWDXHttpAdminSessions() = default;
    // The session kept for (user, virtual host); null when none.
    virtual IWDXHttpAdminSessionPtr findSession(const ZQString& user, const ZQString& vhost) = 0;
    // Makes the session of an administrator who has just logged in and
    // keeps it under (user, virtual host); null when none can be made.
    virtual IWDXHttpAdminSessionPtr openSession(const ZQAdminInfoPtr& admin, const ZQString& user,
                                                const ZQString& vhost) = 0;
};

class WDXHttpAdminRequestHandler {
public:
    WDXHttpAdminRequestHandler(WDXAdminLogin* login, IWDXHttpAdminSessions* sessions);
    WDXHttpAdminRequestHandler(const WDXHttpAdminRequestHandler&) = delete;
    WDXHttpAdminRequestHandler& operator=(const WDXHttpAdminRequestHandler&) = delete;

    void handle(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair);

    // The virtual host of a request: "_wdx_vhost" when present, else the
    // Host header, without a port; "_defaultVHost_" when empty.
    static ZQString requestVHost(const ZQAdminReqResp& pair);
    // What the request carries for its login: the Basic header's name and
    // password, else the form body's "auser" and "apswd"; the virtual host;
    // whether the URL query named "apswd". A Basic header that does not
    // decode gives empty credentials.
    static WDXHttpLogin loginOf(const ZQAdminReqResp& pair);

private:
    // The session of the request's administrator, logged in or re-checked;
    // null when refused.
    IWDXHttpAdminSessionPtr authorise(const ZQString& user, const ZQString& password, const ZQString& vhost,
                                      const SockAddrStore& peer);

    WDXAdminLogin* m_login;
    IWDXHttpAdminSessions* m_sessions;
};

#endif
