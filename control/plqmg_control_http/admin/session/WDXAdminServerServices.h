// The administration server's side of the RTMP administration sessions:
// logins through the server's one login door, virtual hosts from its
// virtual-host manager (each with a log-stream manager), the built-in
// "@getClientID", the method dispatch on the server's adaptor, and the
// connection factory part that makes a WDXClientSession for each RTMP
// connection the adaptor accepts.
//
// Threads: every operation may run on any engine or command thread; the
// object holds no state of its own beyond the server pointer.
#ifndef KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINSERVERSERVICES_H
#define KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINSERVERSERVICES_H

#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminConnection.h"
#include "control/plqmg_control_http/admin/session/IWDXAdminSession.h"

class WDXAdminServer;

class WDXAdminServerServices : public IWDXAdminServices {
public:
    // Also makes every new virtual host's log-stream manager a
    // WDXAdminStreamMgr.
    explicit WDXAdminServerServices(WDXAdminServer* server);

    bool login(const ZQString& user, const ZQString& password, const ZQString& hostName, ZQConnection* peer,
               const ZQString& peerText, WDXSessionLogin& out) override;
    IWDXAdminVHostPtr getVHost(const ZQString& adaptor, const ZQString& vhost) override;
    bool getClientID(IWDXAdminSession& session, const plq::ZQMessagePtr& call) override;
    bool dispatch(const IWDXAdminSessionPtr& session, const plq::ZQMessagePtr& call) override;
    IAdminCommandAdaptor* getCommandAdaptor() override;

    // The RTMP administration session of a connection of adaptor.
    IWDXClientSession* newClientSession(WDXAdminAdaptor* adaptor);
    // The HTTP administration connection of an administrator the login
    // door has just accepted: open, stamped with its users files.
    IWDXHttpAdminSessionPtr newHttpSession(const ZQAdminInfoPtr& admin);

private:
    WDXAdminServer* m_server;
};

#endif
