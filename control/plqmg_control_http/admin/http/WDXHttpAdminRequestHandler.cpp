#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"

#include <string>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQConnection.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

namespace {

ZQMBString param(const ZQAdminReqResp& pair, const char* name)
{
    auto it = pair.params.find(ZQMBString(name));
    return it == pair.params.end() ? ZQMBString("") : it->second;
}

} // namespace

WDXHttpAdminRequestHandler::WDXHttpAdminRequestHandler(WDXAdminLogin* login, IWDXHttpAdminSessions* sessions)
    : m_login(login), m_sessions(sessions)
{
}

ZQString WDXHttpAdminRequestHandler::requestVHost(const ZQAdminReqResp& pair)
{
    auto it = pair.params.find(ZQMBString("_wdx_vhost"));
    ZQString text = it != pair.params.end() ? ZQString(it->second.c_str()) : pair.host;
    ZQString host, port;
    SockAddrStore::parseHostPort(text, host, port);
    if (host.isEmpty())
        host = ZQString(u"_defaultVHost_");
    return host;
}

IWDXHttpAdminSessionPtr WDXHttpAdminRequestHandler::authorise(const ZQString& user, const ZQString& password,
                                                              const ZQString& vhost, const SockAddrStore& peer)
{
    if (m_login == nullptr || m_sessions == nullptr)
        return IWDXHttpAdminSessionPtr();
    IWDXHttpAdminSessionPtr session = m_sessions->findSession(user, vhost);
    if (session.Ptr() != nullptr) {
        // A kept session: its administrator's password and address rules
        // again, on every request.
        ZQAdminInfoPtr admin = session->getAdminInfo();
        if (admin.Ptr() == nullptr || !m_login->recheck(*admin.Ptr(), password, peer))
            return IWDXHttpAdminSessionPtr();
        return session;
    }
    WDXLoginRequest request;
    request.user = user;
    request.password = password;
    request.vhost = vhost;
    request.peer = peer;
    ZQAdminInfoPtr admin;
    if (m_login->login(request, admin) != WDXAdminLogin::LOGIN_ACCEPTED || admin.Ptr() == nullptr)
        return IWDXHttpAdminSessionPtr();
    return m_sessions->openSession(admin, user, vhost);
}

void WDXHttpAdminRequestHandler::handle(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair)
{
    if (pair->crossDomain) {
        transport.writeCrossDomain(pair);
        return;
    }
    transport.queuePair(pair);

    ZQString user(param(*pair.Ptr(), "auser").c_str());
    ZQString password(param(*pair.Ptr(), "apswd").c_str());
    ZQString vhost = requestVHost(*pair.Ptr());
    // The peer's address, read while the handle is held.
    SockAddrStore peer;
    ZQAsyncIO* engine = transport.getOwner();
    ZQIOHandlePtr h = engine != nullptr ? engine->queryHandle(transport.getHandle()) : ZQIOHandlePtr();
    bool havePeer = h.Ptr() != nullptr && h->getConnection() != nullptr;
    if (havePeer)
        peer = h->getConnection()->getPeer();

    IWDXHttpAdminSessionPtr session = havePeer ? authorise(user, password, vhost, peer) : IWDXHttpAdminSessionPtr();
    ZQAdminInfoPtr admin = session.Ptr() != nullptr ? session->getAdminInfo() : ZQAdminInfoPtr();
    if (admin.Ptr() == nullptr) {
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString(WDXAdminLogin::rejectionCode()),
                              WDXAdminLogin::rejectionText().toMultiByte());
        return;
    }

    if (pair->path.indexOf("/admin/") < 0) {
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString("Admin.API.InvalidURL"), pair->path);
        return;
    }
    ZQMBString method(pair->path.size() > 7 ? pair->path.c_str() + 7 : "");

    ZQCommand call;
    call.setMethodName(method);
    pair->transactionId = nextAdminHashCode();
    call.transactionId() = ZQAdminAPI::makeNumber(double(pair->transactionId));

    const ZQPermissionSet& rights = admin->methodPermissions();
    if (!rights.hasRules() || !rights.isAllowed(method)) {
        std::string text = std::string(method.c_str()) + " - Method not allowed!";
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString("Admin.API.MethodNotAllowed"),
                              ZQMBString(text.c_str()));
        return;
    }
    if (!ZQAdminAPI::check(method, call, pair->params)) {
        call.addInfo("timestamp", ZQAdminAPI::makeNumber(ZQTime::getCurrentTime() * 1000.0));
        pair->completeOnce(call.toMessage());
        return;
    }
    pair->request = call.toMessage();
    pair->session = ZQObjectPtr(session.Ptr());
    if (!session->callMethod(pair) && !pair->isCompleted())
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString("kvr.request.failure"),
                              ZQMBString("Request failed"));
}
