/*
 * Connects administration sessions to the server's login door, virtual hosts and command adaptor.
 * A login yields an identity wrapped around the administrator's record, and the adaptor and
 * virtual host named in that record are what a session then passes to getVHost. Each operation
 * fetches what it needs from the server pointer and answers with false or null when the server is
 * missing.
 */
#include "control/plqmg_control_http/admin/session/WDXAdminServerServices.h"

#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/WDXAdminBuiltins.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/session/WDXAdminStream.h"
#include "control/plqmg_control_http/admin/session/WDXClientSession.h"
#include "control/plqmg_control_http/admin/session/WDXSessionLogin.h"

namespace {

// The server's identity record as the sessions use it.
class ServerIdentity : public IWDXAdminIdentity {
public:
    // The record must not be null, since the getters use it unchecked; both places that build an
    // identity test it first.
    ServerIdentity(const ZQAdminInfoPtr& info, const ZQString& mainFile) : m_info(info), m_mainFile(mainFile) {}
    const ZQPermissionSet& getAddressRules() const override { return m_info->addressPermissions(); }
    ZQString getAdaptorName() const override { return m_info->getAdaptor(); }
    ZQString getVHostName() const override { return m_info->getVHost(); }
    ZQString getName() const override { return m_info->getUser(); }
    std::vector<ZQString> getUsersFiles() const override
    {
        // The main users file comes first, then the administrator's own: a configuration directory
        // "/conf/a" adds "/conf/a/admin.xml". newHttpSession stamps exactly this list.
        ZQString dir = m_info->getConfigDir();
        return {m_mainFile, dir + ZQString(u"/admin.xml")};
    }
    ZQAdminInfoPtr getAdminRecord() const override { return m_info; }

private:
    ZQAdminInfoPtr m_info;
    ZQString m_mainFile;
};

class ServerVHost : public IWDXAdminVHost {
public:
    explicit ServerVHost(const WDXAdminVHostPtr& vhost) : m_vhost(vhost) {}
    WDXAdminStreamMgr* getStreamManager() override
    {
        // The cast gives null for a stream manager of another type. getVHost has already turned
        // such hosts away before wrapping them.
        return dynamic_cast<WDXAdminStreamMgr*>(m_vhost->getStreamMgr());
    }

private:
    WDXAdminVHostPtr m_vhost;
};

} // namespace

WDXAdminServerServices::WDXAdminServerServices(WDXAdminServer* server) : m_server(server)
{
    // The factory is a static setting shared by all virtual hosts, so it must be in place before
    // hosts are created. A host with another kind of stream manager is refused by getVHost.
    WDXAdminVHost::setStreamMgrFactory([](WDXAdminVHost*) -> IAdminStreamMgr* { return new WDXAdminStreamMgr(); });
}

bool WDXAdminServerServices::login(const ZQString& user, const ZQString& password, const ZQString& hostName,
                                   ZQConnection*, const ZQString& peerText, WDXSessionLogin& out)
{
    // The output record is filled only after the door has accepted the login; on false it is left
    // untouched.
    WDXAdminLogin* door = m_server != nullptr ? m_server->getLogin() : nullptr;
    if (door == nullptr)
        return false;
    // The door gets the peer as an address built from its text, with port 0; the connection
    // argument plays no part.
    WDXLoginRequest request{user, password, hostName,
                            SockAddrStore(peerText, SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
    ZQAdminInfoPtr info;
    // The door checks the address rules itself and answers every failure
    // alike; a switched-off virtual host is one more refusal.
    if (door->login(request, info) != WDXAdminLogin::LOGIN_ACCEPTED || !info)
        return false;
    out.identity = IWDXAdminIdentityPtr(new ServerIdentity(info, door->getMainFile()));
    out.adaptor = info->getAdaptor();
    out.vhost = info->getVHost();
    out.admin = info->getUser();
    return true;
}

IWDXHttpAdminSessionPtr WDXAdminServerServices::newHttpSession(const ZQAdminInfoPtr& admin)
{
    WDXAdminLogin* door = m_server != nullptr ? m_server->getLogin() : nullptr;
    if (door == nullptr || !admin)
        return IWDXHttpAdminSessionPtr();
    // The administrator was accepted earlier, so no password is checked here; the record is only
    // wrapped for the session.
    IWDXAdminIdentityPtr identity(new ServerIdentity(admin, door->getMainFile()));
    WDXHttpAdminConnectionPtr connection(new WDXHttpAdminConnection(this));
    // File stamps and activity time are set before open, so the connection is never open without
    // them.
    connection->setFileStamps(wdxStampFiles(identity->getUsersFiles()));
    connection->touch(int64_t(ZQTime::GetTime64() / 1000));
    connection->open(identity);
    return IWDXHttpAdminSessionPtr(connection.Ptr());
}

IWDXAdminVHostPtr WDXAdminServerServices::getVHost(const ZQString& adaptor, const ZQString& vhost)
{
    WDXAdminVHostMgr* manager = m_server != nullptr ? m_server->getVHostMgr() : nullptr;
    if (manager == nullptr)
        return IWDXAdminVHostPtr();
    WDXAdminVHostPtr host = manager->getVHost(adaptor, vhost);
    // Checking the manager's type here means a session that is given a host can count on its log
    // streams.
    if (!host || dynamic_cast<WDXAdminStreamMgr*>(host->getStreamMgr()) == nullptr)
        return IWDXAdminVHostPtr();
    return IWDXAdminVHostPtr(new ServerVHost(host));
}

bool WDXAdminServerServices::getClientID(IWDXAdminSession& session, const plq::ZQMessagePtr& call)
{
    ZQCommand request(*call.Ptr());
    return WDXAdminBuiltins::getClientID(session, session.hashCode(), request);
}

bool WDXAdminServerServices::dispatch(const IWDXAdminSessionPtr& session, const plq::ZQMessagePtr& call)
{
    return IClientSession::dispatchMethod(IClientSessionPtr(session.Ptr()), call);
}

IAdminCommandAdaptor* WDXAdminServerServices::getCommandAdaptor()
{
    return m_server != nullptr ? m_server->getAdaptor() : nullptr;
}

IWDXClientSession* WDXAdminServerServices::newClientSession(WDXAdminAdaptor* adaptor)
{
    // Without an adaptor there are no flags to read, and the session gets 1 as its mode bits.
    return new WDXClientSession(this, adaptor, adaptor != nullptr ? adaptor->getRtmpFlags() : 1);
}
