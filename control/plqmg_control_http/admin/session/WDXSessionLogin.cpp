#include "control/plqmg_control_http/admin/session/WDXSessionLogin.h"

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQCommBridge.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "control/plqmg_control_http/util/ZQPermissionSet.h"

using namespace kvr_admin_facility;

namespace {

void logRefused(const ZQString& peerText)
{
    ZQTime now;
    DiagnosticLogger::Instance()->log(WarningMessage(kAdminFacility, int(0xC000048D), peerText, now.format(u"%c")));
}

} // namespace

bool wdxPeerAllowed(const IWDXAdminIdentity& identity, ZQConnection* connection)
{
    const ZQPermissionSet& rules = identity.getAddressRules();
    if (!rules.hasRules())
        return true;
    return connection != nullptr && ZQCommBridge::acceptConnection(connection, rules.getAllowList(),
                                                                   rules.getDenyList(), rules.getOrder(), nullptr);
}

bool wdxSessionLogin(IWDXAdminServices& services, const ZQString& user, const ZQString& password, const ZQString& hostName,
              ZQConnection* connection, const ZQString& peerText, WDXSessionLogin& out)
{
    ZQString server;
    services.splitAdminUser(user, server, out.adaptor, out.admin);
    if (!services.loadServerConfig()) {
        logRefused(peerText);
        return false;
    }
    if (!services.resolveVHostAlias(hostName, out.adaptor, out.vhost))
        out.vhost = ZQString(u"_defaultVHost_");
    IWDXAdminServices::LoginResult result =
        services.authenticate(out.adaptor, server, out.vhost, out.admin, password, out.identity);
    if (result != IWDXAdminServices::LOGIN_ACCEPTED || !out.identity) {
        out.identity = IWDXAdminIdentityPtr();
        logRefused(peerText);
        return false;
    }
    if (!wdxPeerAllowed(*out.identity.Ptr(), connection)) {
        DiagnosticLogger::Instance()->log(WarningMessage(kAdminFacility, int(0xC0000418), out.admin));
        out.identity = IWDXAdminIdentityPtr();
        return false;
    }
    return true;
}

bool IWDXAdminServices::login(const ZQString& user, const ZQString& password, const ZQString& hostName,
                              ZQConnection* peer, const ZQString& peerText, WDXSessionLogin& out)
{
    return wdxSessionLogin(*this, user, password, hostName, peer, peerText, out);
}

void IWDXAdminServices::splitAdminUser(const ZQString& user, ZQString& server, ZQString& adaptor, ZQString& admin)
{
    server = ZQString();
    adaptor = ZQString(u"_defaultRoot_");
    admin = user;
}
