// IWDXAdminSession: the administration session every administrator is served
// through, over RTMP (WDXClientSession) or HTTP (WDXHttpAdminConnection):
// the adaptor that accepted it, the authenticated administrator, the bound
// virtual host, and sendMessage, by which replies reach the administrator.
// The command handlers see it as their reply session.
//
// IWDXAdminServices is what the sessions ask of the administration server:
// the login checks (user split, server configuration, virtual-host names,
// authentication), the virtual hosts, the built-in "@getClientID" and the
// method dispatcher. The administration server implements it; tests give
// their own.
//
// Threads: the identity and virtual host are set once on the connection's
// input thread before any command is routed and read afterwards; they are
// guarded by the session's field lock for the readers on command threads.
#ifndef KVR_CONTROL_HTTP_ADMIN_SESSION_IWDXADMINSESSION_H
#define KVR_CONTROL_HTTP_ADMIN_SESSION_IWDXADMINSESSION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/api/IClientSession.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class WDXAdminStreamMgr;
class ZQPermissionSet;

// An authenticated administrator, as the sessions use it.
class IWDXAdminIdentity : public ZQObject {
public:
    // The administrator's own allow, deny and order rules for peers.
    virtual const ZQPermissionSet& getAddressRules() const = 0;
    virtual ZQString getAdaptorName() const = 0;
    virtual ZQString getVHostName() const = 0;
    // The administrator name as configured.
    virtual ZQString getName() const = 0;
    // The users files the login was checked against (their change drops
    // an HTTP connection's identity).
    virtual std::vector<ZQString> getUsersFiles() const = 0;
    // The record the method dispatch reads (rights, scope).
    virtual ZQAdminInfoPtr getAdminRecord() const = 0;
};

class IWDXAdminIdentityPtr : public ZQPtr<IWDXAdminIdentity> {
public:
    IWDXAdminIdentityPtr(IWDXAdminIdentity* ptr = nullptr) : ZQPtr<IWDXAdminIdentity>(ptr) {}
    IWDXAdminIdentityPtr(const IWDXAdminIdentityPtr& other) = default;
    IWDXAdminIdentityPtr& operator=(const IWDXAdminIdentityPtr& other) = default;
    ~IWDXAdminIdentityPtr() override = default;
};

// A virtual host as the sessions use it: its log-stream manager.
class IWDXAdminVHost : public ZQObject {
public:
    virtual WDXAdminStreamMgr* getStreamManager() = 0;
};

class IWDXAdminVHostPtr : public ZQPtr<IWDXAdminVHost> {
public:
    IWDXAdminVHostPtr(IWDXAdminVHost* ptr = nullptr) : ZQPtr<IWDXAdminVHost>(ptr) {}
    IWDXAdminVHostPtr(const IWDXAdminVHostPtr& other) = default;
    IWDXAdminVHostPtr& operator=(const IWDXAdminVHostPtr& other) = default;
    ~IWDXAdminVHostPtr() override = default;
};

class IWDXAdminSession;
class IWDXAdminSessionPtr;
class IAdminCommandAdaptor;

struct WDXSessionLogin;
class ZQConnection;

class IWDXAdminServices {
public:
    enum LoginResult { LOGIN_ACCEPTED = 0, LOGIN_REFUSED = 1, LOGIN_VHOST_DISABLED = 2 };

    virtual ~IWDXAdminServices() = default;
    // The whole login of user at hostName from peer (null: no connection
    // to test the address rules on); true with out filled. By default the
    // steps below, in order (wdxSessionLogin); a server with a login of
    // its own replaces it.
    virtual bool login(const ZQString& user, const ZQString& password, const ZQString& hostName, ZQConnection* peer,
                       const ZQString& peerText, WDXSessionLogin& out);
    // "server:adaptor/admin" into its parts; adaptor "_defaultRoot_" when
    // the name has none.
    virtual void splitAdminUser(const ZQString& user, ZQString& server, ZQString& adaptor, ZQString& admin);
    // The server configuration could be loaded (the loader logs why not).
    virtual bool loadServerConfig() { return false; }
    // A host name to the adaptor and virtual host it names; false (adaptor
    // left alone) when it names none.
    virtual bool resolveVHostAlias(const ZQString&, ZQString&, ZQString&) { return false; }
    // The login checks of the users files; the identity on success.
    virtual LoginResult authenticate(const ZQString&, const ZQString&, const ZQString&, const ZQString&,
                                     const ZQString&, IWDXAdminIdentityPtr&)
    {
        return LOGIN_REFUSED;
    }
    // The virtual host of (adaptor, vhost), made on first use; null when
    // none can be made.
    virtual IWDXAdminVHostPtr getVHost(const ZQString& adaptor, const ZQString& vhost) = 0;
    // The built-in "@getClientID".
    virtual bool getClientID(IWDXAdminSession& session, const plq::ZQMessagePtr& call) = 0;
    // The method dispatcher: checks the rights and queues the handler,
    // which answers through the session. May throw ZQInvalidAdminPriv or
    // another ZQThrowable.
    virtual bool dispatch(const IWDXAdminSessionPtr& session, const plq::ZQMessagePtr& call) = 0;
    // The adaptor's table of pending command handlers and its command pool.
    virtual IAdminCommandAdaptor* getCommandAdaptor() = 0;
};

// The administration session of the method dispatch (IClientSession)
// with the administrator and virtual host of a login.
class IWDXAdminSession : public IClientSession {
public:
    explicit IWDXAdminSession(IWDXAdminServices* owner);
    // A session with no owner that dispatches on adaptor.
    explicit IWDXAdminSession(IAdminCommandAdaptor* adaptor);
    ~IWDXAdminSession() override;

    // Takes the message for sending; false when it was not taken.
    virtual bool sendMessage(const plq::ZQMessagePtr& message) = 0;

    // The reply session of the command handlers.
    bool send(const plq::ZQMessagePtr& reply) override { return sendMessage(reply); }
    // The administrator's record; null before the login.
    ZQAdminInfoPtr getAdminInfo() const override;

    // The client id: from the administration id sequence, never an address.
    int hashCode() const override { return m_id; }

    IWDXAdminServices* getOwner() const { return m_owner; }
    IWDXAdminIdentityPtr getAdmin() const;
    IWDXAdminVHostPtr getVHost() const;
    void setAdmin(const IWDXAdminIdentityPtr& admin);
    void setVHost(const IWDXAdminVHostPtr& vhost);

private:
    IWDXAdminServices* m_owner;
    mutable ZQThreadOnlyMutex m_fieldLock;
    IWDXAdminIdentityPtr m_admin GUARDED_BY(m_fieldLock);
    IWDXAdminVHostPtr m_vhost GUARDED_BY(m_fieldLock);
    int m_id;
};

class IWDXAdminSessionPtr : public ZQPtr<IWDXAdminSession> {
public:
    IWDXAdminSessionPtr(IWDXAdminSession* ptr = nullptr) : ZQPtr<IWDXAdminSession>(ptr) {}
    IWDXAdminSessionPtr(const IWDXAdminSessionPtr& other) = default;
    IWDXAdminSessionPtr& operator=(const IWDXAdminSessionPtr& other) = default;
    ~IWDXAdminSessionPtr() override = default;
};

// The catalogue's text of a message id, parameters filled in (UTF-8).
ZQMBString wdxCatalogueText(uint32_t id, const ZQString& parameter = ZQString());

// The error result of a call: "_result" to the transaction id, a null
// command object and one ECMA array {level "error", code, timestamp,
// description} with the catalogue's texts; sent through the session.
bool wdxSendErrorResult(IWDXAdminSession& session, const ZQAmfValue& transactionId, uint32_t codeId,
                        uint32_t descriptionId, const ZQString& parameter);

#endif
