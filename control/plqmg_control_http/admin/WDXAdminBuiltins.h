// The administration methods the administration server answers itself: the
// administrator's context, the lists of administrators, starting or
// restarting the gateway's service, and the client id of an RTMP
// administration connection; and the list of methods an RTMP administration
// connection may call.
//
// startServer acts on one configured service, AdminServer/ServiceName of the
// server configuration (default "KVR", the gateway's own unit), never on a
// name from the login, and runs on the adaptor's single-thread pool: the
// service manager may take up to 160 s.
//
// Threads: any connection or command thread; no state.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINBUILTINS_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINBUILTINS_H

#include <cstdint>

#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/admin/ZQAdminInfo.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"

class WDXAdminAdaptor;

class WDXAdminBuiltins {
public:
    // The twelve methods of an RTMP administration connection (case-insensitive).
    static bool isRtmpAdminMethod(const char* name);
    // Eight characters for the identity (the bytes 0x80, 0x80 and its four
    // bytes from the lowest up, six bits a character).
    static ZQString makeClientID(int32_t identity);
    // The administrator named user in conf/http.xml (empty vhost) or in
    // conf/<adaptor>/<vhost>/http.xml, without a password check; null when
    // none (or a name is no single path component).
    static ZQAdminInfoPtr findAdmin(const ZQString& confDir, const ZQString& vhost, const ZQString& user,
                                    const ZQString& adaptor);

    // The reply to getAdminContext; throws ZQInvalidAdminPriv when a
    // virtual-host administrator asks about another user.
    static plq::ZQMessagePtr getAdminContext(const ZQAdminInfoPtr& requester, const ZQCommand& request,
                                             bool connected);
    // The reply to getAdmins (an error reply when a virtual host's users
    // file has no UserList); null without a requester. Throws
    // ZQInvalidAdminPriv for a virtual-host administrator.
    static plq::ZQMessagePtr getAdmins(const ZQAdminInfoPtr& requester, const ZQCommand& request);
    // Checks the request and queues the service work on the adaptor's
    // single-thread pool, which answers through session. False, after an
    // error reply, for bad arguments or a refused queue; throws
    // ZQInvalidAdminPriv for a virtual-host administrator.
    static bool startServer(WDXAdminAdaptor* adaptor, const ZQAdminInfoPtr& requester,
                            const IAdminReplySessionPtr& session, const ZQCommand& request,
                            const ZQString& serviceName);
    // Sends the client id of identity (the session's hash code).
    static bool getClientID(IAdminReplySession& session, int32_t identity, const ZQCommand& request);
    // getAdminContext (not connected) or getAdmins, sent through session;
    // false when there is no reply.
    static bool sendAdminContext(IAdminReplySession& session, const ZQAdminInfoPtr& admin, const ZQCommand& request);
    static bool sendAdmins(IAdminReplySession& session, const ZQAdminInfoPtr& admin, const ZQCommand& request);

    // A "_result" reply to request whose one argument is an error record
    // (code and description from the catalogue, parameter in the
    // description).
    static plq::ZQMessagePtr errorReply(const ZQCommand& request, uint32_t codeId, uint32_t descriptionId,
                                        const char* parameter);
    // Runs the service steps: start, or stop and start for restart; true
    // when the service reached the running state.
    static bool controlService(const ZQString& serviceName, bool restart);
};

#endif
