// ZQAdminInfo: who an administration connection's administrator is: user
// name, the configuration directory, server, adaptor and virtual host it was
// checked against, whether its password matched, its scope (server or one
// virtual host) and its address and method permission sets. The sessions
// keep one for their life (RTMP) or for every later request of the same
// administrator (HTTP).
//
// The password the client sent is kept only as a digest, so a later
// request's password can be compared (in constant time) without the text
// staying in memory, in a dump or in a log. After a successful check the
// digest is a PBKDF2 derivation of the users file's cost with a salt of its
// own: a guess against the kept digest costs what one against the stored
// form costs.
//
// VHostDisabled is thrown by the authentication for a virtual host that is
// switched off.
//
// Threads: filled by the thread that authenticates, then only read.
#ifndef KVR_CONTROL_HTTP_ADMIN_ZQADMININFO_H
#define KVR_CONTROL_HTTP_ADMIN_ZQADMININFO_H

#include <array>
#include <cstdint>

#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/util/ZQPermissionSet.h"

class ZQAdminInfo : public ZQObject {
public:
    enum Scope { SCOPE_UNKNOWN = 0, SCOPE_SERVER = 1, SCOPE_VHOST = 2 };

    ZQAdminInfo(const ZQString& user, const ZQString& password, const ZQString& configDir, const ZQString& server,
                const ZQString& adaptor, const ZQString& vhost);
    ~ZQAdminInfo() override;

    // "unknown", "server" or "vhost".
    const ZQString& scopeName() const;
    int scope() const;
    // An empty (or null) text gives server scope, any other that virtual host.
    void setScope(const char16_t* vhost);
    void setAuthenticated(bool on = true) { m_authenticated = on; }
    bool isAuthenticated() const { return m_authenticated; }

    ZQString getUser() const { return m_user; }
    ZQString getConfigDir() const { return m_configDir; }
    ZQString getServer() const { return m_server; }
    ZQString getAdaptor() const { return m_adaptor; }
    ZQString getVHost() const { return m_vhost; }
    // The virtual host of the scope; empty for server scope.
    ZQString getScopeVHost() const { return m_scopeVHost; }
    // True when password is the one this identity was made with (digests
    // compared in constant time). An empty password never matches.
    bool passwordMatches(const ZQString& password) const;
    // Keeps password as a PBKDF2-SHA256 derivation of the iterations (a
    // fresh random salt); 0 iterations keeps its SHA-256 digest.
    void keepPassword(const ZQString& password, long iterations);

    ZQPermissionSet& addressPermissions() { return m_addressPermissions; }
    const ZQPermissionSet& addressPermissions() const { return m_addressPermissions; }
    ZQPermissionSet& methodPermissions() { return m_methodPermissions; }
    const ZQPermissionSet& methodPermissions() const { return m_methodPermissions; }

    // SHA-256 of the UTF-8 form of text.
    using Digest = std::array<uint8_t, 32>;
    static Digest digestOf(const ZQString& text);

private:
    ZQString m_configDir;
    ZQString m_server;
    ZQString m_adaptor;
    ZQString m_vhost;
    bool m_authenticated = false;
    ZQString m_user;
    Digest m_passwordDigest;
    bool m_hasPassword;
    long m_iterations = 0;
    std::array<uint8_t, 16> m_salt{};
    bool m_scopeKnown = false;
    ZQString m_scopeVHost;
    ZQPermissionSet m_addressPermissions;
    ZQPermissionSet m_methodPermissions;
};

class ZQAdminInfoPtr : public ZQPtr<ZQAdminInfo> {
public:
    ZQAdminInfoPtr(ZQAdminInfo* ptr = nullptr) : ZQPtr<ZQAdminInfo>(ptr) {}
    ZQAdminInfoPtr(const ZQAdminInfoPtr& other) = default;
    ZQAdminInfoPtr& operator=(const ZQAdminInfoPtr& other) = default;
    ~ZQAdminInfoPtr() override = default;
};

class VHostDisabled : public ZQException {
public:
    VHostDisabled() : ZQException(ZQString()) {}
    VHostDisabled(const VHostDisabled&) = default;
    ~VHostDisabled() override = default;
};

#endif
