#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"

#include <string>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQCommBridge.h"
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

ZQMBString rejectedText(const ZQString& user)
{
    return DiagnosticMessage(DiagnosticMessage::ERROR, 267, int(WDXHttpAdminRequestHandler::REJECTED_ID), user)
        .getString()
        .toMultiByte();
}

} // namespace

WDXHttpAdminRequestHandler::WDXHttpAdminRequestHandler(IWDXHttpAdminGate* gate) : m_gate(gate) {}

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

bool WDXHttpAdminRequestHandler::unsafeUserName(const ZQMBString& user)
{
    std::string name(user.c_str(), size_t(user.size()));
    if (name.find('\0') != std::string::npos)
        return true;
    size_t slash = name.find('/');
    if (slash == std::string::npos)
        return false;
    std::string prefix = name.substr(0, slash);
    size_t colon = prefix.find(':');
    std::string adaptor = colon == std::string::npos ? prefix : prefix.substr(colon + 1);
    return adaptor.find('\\') != std::string::npos || adaptor.find("..") != std::string::npos;
}

bool WDXHttpAdminRequestHandler::sameSecret(const ZQMBString& a, const ZQMBString& b)
{
    size_t na = size_t(a.size());
    size_t nb = size_t(b.size());
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    size_t n = na > nb ? na : nb;
    unsigned diff = unsigned(na != nb);
    for (size_t i = 0; i < n; ++i) {
        unsigned ca = i < na ? static_cast<unsigned char>(pa[i]) : 0u;
        unsigned cb = i < nb ? static_cast<unsigned char>(pb[i]) : 0u;
        diff |= ca ^ cb;
    }
    return diff == 0;
}

bool WDXHttpAdminRequestHandler::isBlocked(const ZQString& address, int now)
{
    ZQMutexLock lock(m_lock);
    auto it = m_failures.find(address);
    return it != m_failures.end() && now < it->second.blockedUntil;
}

void WDXHttpAdminRequestHandler::noteFailure(const ZQString& address, int now)
{
    ZQMutexLock lock(m_lock);
    if (m_failures.size() > 4096) {
        // Forget addresses that neither are blocked nor failed lately.
        for (auto it = m_failures.begin(); it != m_failures.end();) {
            bool stale = now >= it->second.blockedUntil &&
                         (it->second.times.empty() || now - it->second.times.back() >= kFailureWindowSeconds);
            it = stale ? m_failures.erase(it) : std::next(it);
        }
    }
    Failures& f = m_failures[address];
    while (!f.times.empty() && now - f.times.front() >= kFailureWindowSeconds)
        f.times.pop_front();
    f.times.push_back(now);
    if (int(f.times.size()) >= kMaxFailures) {
        f.blockedUntil = now + kBlockSeconds;
        f.times.clear();
    }
}

void WDXHttpAdminRequestHandler::refuse(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair,
                                        const ZQString& user, const ZQString& address, bool count)
{
    if (count)
        noteFailure(address, WDXHttpRequestParser::nowSeconds());
    transport.replyStatus(pair, ZQMBString("error"), ZQMBString("kvr.request.rejected"), rejectedText(user));
}

void WDXHttpAdminRequestHandler::handle(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair)
{
    if (pair->crossDomain) {
        transport.writeCrossDomain(pair);
        return;
    }
    transport.queuePair(pair);

    ZQMBString userText = param(*pair.Ptr(), "auser");
    ZQMBString password = param(*pair.Ptr(), "apswd");
    ZQString user(userText.c_str());
    ZQString vhost = requestVHost(*pair.Ptr());
    int32_t handle = transport.getHandle();
    ZQAsyncIO* engine = transport.getOwner();
    ZQString address = engine != nullptr ? engine->getPeerAddress(handle) : ZQString();

    if (isBlocked(address, WDXHttpRequestParser::nowSeconds())) {
        refuse(transport, pair, user, address, false);
        return;
    }
    if (unsafeUserName(userText)) {
        refuse(transport, pair, user, address, true);
        return;
    }

    IWDXHttpAdminSessionPtr session = m_gate != nullptr ? m_gate->findSession(user, vhost) : IWDXHttpAdminSessionPtr();
    if (session.Ptr() == nullptr && m_gate != nullptr) {
        IWDXHttpAdminGate::Refusal why = IWDXHttpAdminGate::NONE;
        ZQString failure;
        session = m_gate->openSession(user, ZQString(password.c_str()), vhost, why, failure);
    }
    std::shared_ptr<const AdminIdentity> admin = session.Ptr() != nullptr ? session->getAdminInfo() : nullptr;
    if (!admin || !admin->valid) {
        refuse(transport, pair, user, address, true);
        return;
    }

    // The address rules of the record, on every request.
    ZQIOHandlePtr h = engine != nullptr ? engine->queryHandle(handle) : ZQIOHandlePtr();
    ZQConnection* connection = h.Ptr() != nullptr ? h->getConnection() : nullptr;
    if (connection == nullptr ||
        (admin->addressRules.hasRules() &&
         !ZQCommBridge::acceptConnection(connection, admin->addressRules.getAllowList(),
                                         admin->addressRules.getDenyList(), admin->addressRules.getOrder(), nullptr))) {
        refuse(transport, pair, user, address, true);
        return;
    }
    ZQMBString stored = admin->password.toMultiByte();
    if (stored.size() == 0 || !sameSecret(stored, password)) {
        refuse(transport, pair, user, address, true);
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

    if (!admin->methodRules.hasRules() || !admin->methodRules.isAllowed(method)) {
        std::string text = std::string(method.c_str()) + " - Method not allowed!";
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString("Admin.API.MethodNotAllowed"),
                              ZQMBString(text.c_str()));
        return;
    }
    if (!ZQAdminAPI::check(method, call, pair->params)) {
        call.addInfo("timestamp", ZQAdminAPI::makeNumber(ZQTime::getCurrentTime() * 1000.0));
        pair->complete(call.toMessage());
        return;
    }
    pair->request = call.toMessage();
    pair->session = ZQObjectPtr(session.Ptr());
    if (!session->callMethod(pair) && !pair->isCompleted())
        transport.replyStatus(pair, ZQMBString("error"), ZQMBString("kvr.request.failure"),
                              ZQMBString("Request failed"));
}
