// WDXAdminLogin: the one door through which an administration connection
// logs in (the HTTP path for a new administrator, the RTMP session at its
// connect), and the re-check of an HTTP administrator's later requests.
//
// Every failed login gets the same answer, kvr.request.rejected with the
// text of "authentication failed": an unknown user, a wrong password, a
// refused address, a name that is no single path component and a server
// configuration that cannot be read are not told apart to the peer. The log
// names the failed check, the peer and the user (never the password).
//
// After 5 failed logins from one address within 60 s that address is refused
// with the same answer for 60 s, without any file being read.
//
// Threads: login and recheck may run on any number of threads at once; the
// failure table has its own lock.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINLOGIN_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINLOGIN_H

#include <cstdint>
#include <functional>
#include <map>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/ZQAdminInfo.h"

// Failed logins per peer address.
class WDXLoginGuard {
public:
    static const int kMaxFailures = 5;
    static const int kWindowSeconds = 60;
    static const int kBlockSeconds = 60;
    // Addresses remembered at most; beyond, the oldest quiet ones go.
    static const size_t kMaxAddresses = 4096;

    // clock gives seconds on a steady clock (tests pass their own).
    explicit WDXLoginGuard(std::function<int64_t()> clock = nullptr);
    bool isBlocked(const ZQString& address);
    void recordFailure(const ZQString& address);
    void recordSuccess(const ZQString& address);

private:
    struct Entry {
        int64_t windowStart = 0;
        int failures = 0;
        int64_t blockedUntil = 0;
    };
    void prune(int64_t now) REQUIRES(m_lock);

    std::function<int64_t()> m_clock;
    ZQThreadOnlyMutex m_lock;
    std::map<ZQString, Entry> m_entries GUARDED_BY(m_lock);
};

struct WDXLoginRequest {
    // As the client sent it: "[[server:]adaptor/]user".
    ZQString user;
    ZQString password;
    // The virtual host asked for (host part of "_wdx_vhost" or of the RTMP
    // URL); empty means "_defaultVHost_".
    ZQString vhost;
    SockAddrStore peer;
};

class WDXAdminLogin {
public:
    enum Result { LOGIN_ACCEPTED, LOGIN_REJECTED, LOGIN_VHOST_DISABLED };

    // mainFile: the server configuration's main file (its folder is the
    // configuration directory); serverName: the server's own name (empty:
    // "PLQ").
    WDXAdminLogin(const ZQString& mainFile, const ZQString& serverName, std::function<int64_t()> clock = nullptr);

    // The full check; on LOGIN_ACCEPTED admin holds the identity.
    Result login(const WDXLoginRequest& request, ZQAdminInfoPtr& admin);
    // A later request of an administrator already logged in: its password
    // and address must still match; a failure counts against the address.
    bool recheck(const ZQAdminInfo& admin, const ZQString& password, const SockAddrStore& peer);

    // "kvr.request.rejected" and the one description every failed login gets.
    static const char* rejectionCode();
    static ZQString rejectionText();

    const ZQString& getMainFile() const { return m_mainFile; }
    WDXLoginGuard& guard() { return m_guard; }

private:
    void refuse(const char* check, const ZQString& user, const SockAddrStore& peer);

    ZQString m_mainFile;
    ZQString m_serverName;
    WDXLoginGuard m_guard;
};

#endif
