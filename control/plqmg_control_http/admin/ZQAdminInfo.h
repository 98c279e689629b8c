// ZQAdminInfo: who an administration connection's administrator is: user
// name, the configuration directory, server, adaptor and virtual host it was
// checked against, whether its password matched, its scope (server or one
// virtual host) and its address and method permission sets. The sessions
// keep one for their life (RTMP) or for every later request of the same
// administrator (HTTP).
//
// The password the client sent is kept only as a keyed hash (HMAC-SHA256
// under a key made at random once per process), so a later request's
// password can be compared (in constant time) without the text staying in
// memory, in a dump or in a log. The password that last succeeded costs one
// hash to check again; any other password still pays a PBKDF2 derivation of
// the users file's cost, so a guess against a kept identity costs what one
// against the stored form costs.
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
    // True when password is the one kept (keyed hashes compared in
    // constant time). An empty password never matches. A mismatch runs a
    // derivation of the kept iterations before it answers.
    bool passwordMatches(const ZQString& password) const;
    // Keeps password's keyed hash; iterations is what a mismatch costs
    // (the users file's PBKDF2 cost, 0 for none).
    void keepPassword(const ZQString& password, long iterations);

    ZQPermissionSet& addressPermissions() { return m_addressPermissions; }
    const ZQPermissionSet& addressPermissions() const { return m_addressPermissions; }
    ZQPermissionSet& methodPermissions() { return m_methodPermissions; }
    const ZQPermissionSet& methodPermissions() const { return m_methodPermissions; }

    // SHA-256 of the UTF-8 form of text.
    using Digest = std::array<uint8_t, 32>;
    static Digest digestOf(const ZQString& text);
    // HMAC-SHA256 of the UTF-8 form of text under the process's random key.
    static Digest keyedDigestOf(const ZQString& text);

    // PBKDF2-HMAC-SHA256: every key derivation of the administrator checks
    // runs here. False (out zeroed) when the library refuses.
    static bool pbkdf2(const char* bytes, size_t size, const unsigned char* salt, size_t saltSize, long iterations,
                       unsigned char* out, size_t outSize);
    // The iterations pbkdf2 has derived in this process: what the checks
    // have cost so far.
    static uint64_t derivedIterations();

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
