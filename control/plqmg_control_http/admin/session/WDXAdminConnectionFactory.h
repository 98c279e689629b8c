// WDXAdminConnectionFactory: the administration server's connection factory.
// An HTTP connection gets the HTTP administration transport, whose complete
// requests go to the request handling (login door and the adaptor's table of
// kept connections); an administrator who logs in over HTTP gets a
// WDXHttpAdminConnection; an RTMP connection gets the RTMP administration
// session. The plug-in creates the server, sets this factory on it
// (WDXAdminServer::setConnectionFactory) and runs it.
//
// Threads: made and set on the control thread before startup; its
// operations run on engine threads; the flush calls of the transports run
// on its own small pool, destroyed with the factory.
#ifndef KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINCONNECTIONFACTORY_H
#define KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINCONNECTIONFACTORY_H

#include <memory>

#include "PLQMGUtils/ZQThreadPool.h"
#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"
#include "control/plqmg_control_http/admin/session/WDXAdminServerServices.h"

class WDXAdminServer;

class WDXAdminConnectionFactory : public IAdminConnectionFactory, public IWDXHttpAdminHost {
public:
    explicit WDXAdminConnectionFactory(WDXAdminServer* server);
    ~WDXAdminConnectionFactory() override;
    WDXAdminConnectionFactory(const WDXAdminConnectionFactory&) = delete;
    WDXAdminConnectionFactory& operator=(const WDXAdminConnectionFactory&) = delete;

    ZQTransportPtr newHttpTransport(WDXAdminAdaptor* adaptor) override;
    IWDXClientSession* newClientSession(WDXAdminAdaptor* adaptor) override;
    IWDXHttpAdminSessionPtr newHttpSession(WDXAdminAdaptor* adaptor, const ZQAdminInfoPtr& admin) override;

    int queueAPC(ApcFunction fn, const ZQObjectPtr& object, unsigned word, int delayMs) override;
    void handleRequest(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair) override;

    WDXAdminServerServices& services() { return m_services; }

private:
    WDXAdminServer* m_server;
    WDXAdminServerServices m_services;
    ZQThreadPool m_pool;
};

#endif
