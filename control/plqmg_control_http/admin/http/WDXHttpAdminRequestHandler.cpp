/*
 * Takes one HTTP administration request from its credentials to a dispatched call. Cross-domain
 * requests are answered at once; for others, handle queues the pair and works through its checks
 * in order: password in the query, peer and login, URL path, method permission, call parameters.
 * The first check that refuses answers the pair and ends the work. A call that passes goes to the
 * administrator's session, kept from an earlier request or opened after a login, and the session
 * later routes the reply back to the pair.
 */
#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"

#include <cstdlib>
#include <string>

#include <strings.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQBase64.h"
#include "PLQMGUtils/ZQConnection.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

namespace {

ZQMBString formValue(const ZQAdminReqResp& pair, const char* name)
{
    // A missing field reads the same as an empty one, so callers cannot tell them apart.
    auto it = pair.form.find(ZQMBString(name));
    return it == pair.form.end() ? ZQMBString("") : it->second;
}

// "Basic <base64 of user:password>"; false when the header is of another
// scheme.
bool basicCredentials(const std::string& header, ZQString& user, ZQString& password)
{
    size_t start = 0;
    while (start < header.size() && (header[start] == ' ' || header[start] == '\t'))
        ++start;
    // The scheme is matched without regard to case and must end at a space, a tab or the end of
    // the header: "BASIC abc" matches, "Basicabc" does not.
    if (header.size() - start < 5 || strncasecmp(header.c_str() + start, "basic", 5) != 0 ||
        (header.size() - start > 5 && header[start + 5] != ' ' && header[start + 5] != '\t'))
        return false;
    size_t b = start + 5;
    while (b < header.size() && (header[b] == ' ' || header[b] == '\t'))
        ++b;
    // The whole decoded text counts: a zero byte in it (a name or password
    // cut short there would otherwise match) makes the credentials empty,
    // which no login accepts.
    int size = 0;
    unsigned char* bytes = Base64(true).decode(header.substr(b).c_str(), &size);
    // Copied by length, so zero bytes survive for the test below. A null buffer gives an empty
    // text, and free accepts null.
    std::string text = bytes != nullptr ? std::string(reinterpret_cast<const char*>(bytes), size_t(size)) : std::string();
    std::free(bytes);
    // The first colon splits the text, so a password may contain colons: "ann:a:b" gives the user
    // "ann" and the password "a:b".
    size_t colon = text.find(':');
    // Returns true with both outputs untouched: the header was Basic, so the caller must not fall
    // back to the form fields.
    if (colon == std::string::npos || text.find('\0') != std::string::npos)
        return true;
    user = ZQString(text.substr(0, colon).c_str());
    password = ZQString(text.substr(colon + 1).c_str());
    return true;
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
    // The result is part of the key sessions are kept under, so requests that differ only in the
    // port share a session.
    SockAddrStore::parseHostPort(text, host, port);
    if (host.isEmpty())
        host = ZQString(u"_defaultVHost_");
    return host;
}

WDXHttpLogin WDXHttpAdminRequestHandler::loginOf(const ZQAdminReqResp& pair)
{
    WDXHttpLogin login;
    login.host = requestVHost(pair);
    login.passwordInQuery = pair.passwordInQuery;
    if (!basicCredentials(pair.authorization, login.user, login.password)) {
        login.user = ZQString(formValue(pair, "auser").c_str());
        login.password = ZQString(formValue(pair, "apswd").c_str());
    }
    return login;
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
        // The session was found by user and host alone, which proves nothing about the password. A
        // failed recheck refuses outright and does not go on to a fresh login.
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
    // Reached only after an accepted login, so a refused attempt opens no session.
    return m_sessions->openSession(admin, user, vhost);
}

void WDXHttpAdminRequestHandler::handle(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair)
{
    if (pair->crossDomain) {
        transport.writeCrossDomain(pair);
        return;
    }
    // Queued ahead of the checks, because the refusals below also answer through this pair.
    transport.queuePair(pair);

    const WDXHttpLogin credentials = loginOf(*pair.Ptr());
    // The peer's address, read while the handle is held.
    SockAddrStore peer;
    ZQAsyncIO* engine = transport.getOwner();
    ZQIOHandlePtr h = engine != nullptr ? engine->queryHandle(transport.getHandle()) : ZQIOHandlePtr();
    bool havePeer = h.Ptr() != nullptr && h->getConnection() != nullptr;
    if (havePeer)
        peer = h->getConnection()->getPeer();

    if (credentials.passwordInQuery) {
        // The value was never kept; the answer is that of any failed login.
        DiagnosticLogger::Instance()->log(
            WarningMessage(267, 0x40000495,
                           ZQString(u"Administration request refused: a password in the URL query is not accepted "
                                    u"(user ") +
                               credentials.user + ZQString(u")")));
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString(WDXAdminLogin::rejectionCode()),
                              WDXAdminLogin::rejectionText().toMultiByte());
        return;
    }
    // Without a connection there is no peer address to hold against the address rules, so the
    // request is refused like a failed login and no login is tried.
    IWDXHttpAdminSessionPtr session = havePeer ? authorise(credentials.user, credentials.password,
                                                           credentials.host, peer)
                                               : IWDXHttpAdminSessionPtr();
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
    // "/admin/" is 7 characters long: "/admin/ping" gives "ping", and "/admin/" alone gives an
    // empty method name.
    ZQMBString method(pair->path.size() > 7 ? pair->path.c_str() + 7 : "");

    ZQCommand call;
    call.setMethodName(method);
    // The same number goes into the pair and the call, since the session files the record under
    // its hash code and looks it up by the reply's transaction id. It has to be set before
    // callMethod.
    pair->transactionId = nextAdminHashCode();
    call.transactionId() = ZQAdminAPI::makeNumber(double(pair->transactionId));

    const ZQPermissionSet& rights = admin->methodPermissions();
    // An administrator without rules may call nothing; an empty set does not mean that everything
    // is allowed.
    if (!rights.hasRules() || !rights.isAllowed(method)) {
        std::string text = std::string(method.c_str()) + " - Method not allowed!";
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString("Admin.API.MethodNotAllowed"),
                              ZQMBString(text.c_str()));
        return;
    }
    // When the check fails, the call object itself is sent as the answer, with a timestamp in
    // milliseconds, and nothing reaches the session.
    if (!ZQAdminAPI::check(method, call, pair->params)) {
        call.addInfo("timestamp", ZQAdminAPI::makeNumber(ZQTime::getCurrentTime() * 1000.0));
        pair->completeOnce(call.toMessage());
        return;
    }
    pair->request = call.toMessage();
    // The pair's own reference keeps the session alive for as long as the pair holds it, even if
    // the table drops its entry meanwhile.
    pair->session = ZQObjectPtr(session.Ptr());
    // A false result can mean the pair was already answered, as submit does when the session is
    // neither new nor open. Testing isCompleted avoids a second reply.
    if (!session->callMethod(pair) && !pair->isCompleted())
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString("kvr.request.failure"),
                              ZQMBString("Request failed"));
}
