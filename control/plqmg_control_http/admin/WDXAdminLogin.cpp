#include "control/plqmg_control_http/admin/WDXAdminLogin.h"

#include <chrono>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQMessageCatalogue.h"
#include "control/plqmg_control_http/admin/WDXAdminAuth.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"

using namespace kvr_admin_facility;

namespace {

int64_t steadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A name from the peer, fit for one log line: at most 64 characters,
// control characters shown as '?'.
ZQString printable(const ZQString& text)
{
    ZQString out;
    const int n = text.length() < 64 ? text.length() : 64;
    for (int i = 0; i < n; ++i) {
        const char16_t c = text.charAt(i);
        out += (c < 0x20 || c == 0x7F) ? u'?' : c;
    }
    if (text.length() > n)
        out += u"...";
    return out;
}

}  // namespace

WDXLoginGuard::WDXLoginGuard(std::function<int64_t()> clock) : m_clock(clock ? std::move(clock) : steadySeconds) {}

bool WDXLoginGuard::isBlocked(const ZQString& address)
{
    const int64_t now = m_clock();
    ZQMutexLock lock(m_lock);
    auto it = m_entries.find(address);
    return it != m_entries.end() && it->second.blockedUntil > now;
}

void WDXLoginGuard::recordFailure(const ZQString& address)
{
    const int64_t now = m_clock();
    ZQMutexLock lock(m_lock);
    if (m_entries.size() >= kMaxAddresses && m_entries.find(address) == m_entries.end())
        prune(now);
    Entry& e = m_entries[address];
    if (e.failures == 0 || now - e.windowStart >= kWindowSeconds) {
        e.windowStart = now;
        e.failures = 0;
    }
    if (++e.failures >= kMaxFailures) {
        e.blockedUntil = now + kBlockSeconds;
        e.failures = 0;
    }
}

void WDXLoginGuard::recordSuccess(const ZQString& address)
{
    ZQMutexLock lock(m_lock);
    auto it = m_entries.find(address);
    if (it != m_entries.end() && it->second.blockedUntil == 0)
        m_entries.erase(it);
}

void WDXLoginGuard::prune(int64_t now)
{
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        const Entry& e = it->second;
        if (e.blockedUntil <= now && now - e.windowStart >= kWindowSeconds)
            it = m_entries.erase(it);
        else
            ++it;
    }
    // Still full of live entries: the table is flooded; start over rather
    // than grow without bound.
    if (m_entries.size() >= kMaxAddresses)
        m_entries.clear();
}

WDXAdminLogin::WDXAdminLogin(const ZQString& mainFile, const ZQString& serverName, std::function<int64_t()> clock)
    : m_mainFile(mainFile), m_serverName(serverName), m_guard(std::move(clock))
{
}

const char* WDXAdminLogin::rejectionCode()
{
    return "kvr.request.rejected";
}

ZQString WDXAdminLogin::rejectionText()
{
    const ZQString* text = ZQMessageCatalogue::lookup(int(0xC0000429));
    return text != nullptr ? *text : ZQString();
}

void WDXAdminLogin::refuse(const char* check, const ZQString& user, const SockAddrStore& peer)
{
    m_guard.recordFailure(peer.getIp());
    ZQString who = printable(user);
    who += u" (";
    who += check;
    who += u")";
    DiagnosticLogger::Instance()->log(WarningMessage(kAdminFacility, int(0xC000048D), who, peer.getIp()));
}

WDXAdminLogin::Result WDXAdminLogin::login(const WDXLoginRequest& request, ZQAdminInfoPtr& admin)
{
    admin = ZQAdminInfoPtr();
    if (m_guard.isBlocked(request.peer.getIp())) {
        // No refuse(): a blocked address's tries neither extend the block
        // nor fill the log.
        return LOGIN_REJECTED;
    }
    ZQString user = request.user;
    ZQString adaptor, server;
    WDXAdminAuth::splitAdminUser(adaptor, server, user, m_serverName);
    if (!WDXAdminAuth::isPathComponent(adaptor)) {
        refuse("adaptor name", request.user, request.peer);
        return LOGIN_REJECTED;
    }
    ZQConfigNodePtr tree;
    ZQString confDir, error;
    if (!WDXAdminAuth::loadServerConfig(m_mainFile, tree, confDir, error)) {
        refuse("server configuration", request.user, request.peer);
        return LOGIN_REJECTED;
    }
    // A host name that cannot be a folder name (an RTMP tcUrl without a
    // port gives host and path together) names no virtual host: the
    // default one is bound, as for any other unknown name.
    const ZQString vhost = request.vhost;
    ZQString resolved;
    if (!WDXAdminAuth::isPathComponent(vhost) || !WDXAdminAuth::resolveVHostAlias(vhost, resolved, confDir, adaptor))
        resolved = u"_defaultVHost_";
    ZQAdminInfoPtr found;
    try {
        found = WDXAdminAuth::authenticate(adaptor, confDir, server, resolved, user, request.password);
    } catch (const VHostDisabled&) {
        refuse("virtual host disabled", request.user, request.peer);
        return LOGIN_VHOST_DISABLED;
    }
    if (!found) {
        refuse("user or password", request.user, request.peer);
        return LOGIN_REJECTED;
    }
    if (!WDXAdminAuth::addressAllowed(*found.Ptr(), request.peer)) {
        refuse("address", request.user, request.peer);
        return LOGIN_REJECTED;
    }
    m_guard.recordSuccess(request.peer.getIp());
    admin = found;
    return LOGIN_ACCEPTED;
}

bool WDXAdminLogin::recheck(const ZQAdminInfo& admin, const ZQString& password, const SockAddrStore& peer)
{
    if (m_guard.isBlocked(peer.getIp()))
        return false;
    if (!admin.passwordMatches(password)) {
        refuse("password", admin.getUser(), peer);
        return false;
    }
    if (!WDXAdminAuth::addressAllowed(admin, peer)) {
        refuse("address", admin.getUser(), peer);
        return false;
    }
    return true;
}
