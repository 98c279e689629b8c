// The login of an administrator, shared by the RTMP connect and the first
// HTTP request of a (user, host) pair: the user split, the server
// configuration, the virtual host named by the host name, the users files
// and the administrator's own address rules, in that order. A failure is
// logged (peer and time, never the password) and gives no identity; the
// caller answers every failure with the one refusal.
#ifndef KVR_CONTROL_HTTP_ADMIN_SESSION_WDXSESSIONLOGIN_H
#define KVR_CONTROL_HTTP_ADMIN_SESSION_WDXSESSIONLOGIN_H

#include "control/plqmg_control_http/admin/session/IWDXAdminSession.h"

class ZQConnection;

struct WDXSessionLogin {
    ZQString adaptor;
    ZQString vhost;
    ZQString admin;
    IWDXAdminIdentityPtr identity;
};

// The catalogue id of the one answer to a failed login.
constexpr uint32_t WDX_LOGIN_FAILED_ID = 0xC0000429;

// True with out filled when every check passed. connection: the peer's
// connection for the address rules (null: only an administrator without
// rules passes); peerText: the peer as logged.
bool wdxSessionLogin(IWDXAdminServices& services, const ZQString& user, const ZQString& password, const ZQString& hostName,
              ZQConnection* connection, const ZQString& peerText, WDXSessionLogin& out);

// The identity's address rules accept the connection (no rules: always).
bool wdxPeerAllowed(const IWDXAdminIdentity& identity, ZQConnection* connection);

#endif
