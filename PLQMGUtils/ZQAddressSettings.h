// SockAddrStore::InitAddr: the process-wide address settings behind the
// static members of SockAddrStore (PLQMGUtils/SockAddrStore.h). One object,
// SockAddrStore::m_InitAddr, made on first use and kept for the life of the
// process.
//
// Threads: written by its construction, by SockAddrStore::Init and by the
// local-host and public-IP setters, which the server runs while it starts,
// before other threads read the settings; reads take no lock.
#ifndef KVR_PLQMGUTILS_ZQADDRESSSETTINGS_H
#define KVR_PLQMGUTILS_ZQADDRESSSETTINGS_H

#include <string>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

class SockAddrStore::InitAddr {
public:
    // The fixed texts; the socket layer needs no start-up here, so the
    // start-up result is 0.
    InitAddr();
    ~InitAddr();
    InitAddr(const InitAddr&) = delete;
    // The one object, made on first use (also during static initialisation
    // of other units) and never destroyed, as threads may still read it
    // while the process exits.
    static InitAddr& instance();
    InitAddr& operator=(const InitAddr&) = delete;

    void init(bool plqIPv6);

    bool isOSIPv6() const { return m_osIPv6; }
    bool isPLQIPv6() const { return m_plqIPv6; }
    bool isIPv6() const { return m_ipv6; }
    bool isStarted() const { return m_startup == 0; }

    const ZQString& localhostOf() const;
    const ZQMBString& mbLocalhostOf() const;
    const ZQString& loopBackOf(int family) const;
    const ZQString& selfIPOf(int family) const;
    const ZQString& familyNameOf(int family) const;
    ZQString selfAddressOf(int family) const;

    // True when some line of the file, with white space cut from both ends,
    // reads key=value: split at its first "=" (not at the line's start),
    // both parts equal exactly and case-sensitively. False when the file
    // cannot be opened or no line matches. Any thread.
    static bool hasFileSetting(const ZQMBString& path, const ZQMBString& key, const ZQMBString& value);
    // Cuts white space (space, tab, CR, LF, VT, FF) from both ends.
    static void trim(std::string& line);

    bool m_osIPv6;
    bool m_plqIPv6;
    bool m_ipv6;
    int m_startup;
    ZQString m_localhost;
    ZQMBString m_mbLocalhost;
    ZQString m_any;
    ZQString m_familyV4;
    ZQString m_familyV6;
    ZQString m_familyOther;
    ZQString m_loopbackV4;
    ZQString m_loopbackV6;
    ZQString m_configuredLocalhost;
    ZQMBString m_mbConfiguredLocalhost;
    ZQString m_publicIP;
    ZQString m_hostName;
    ZQString m_selfIPv4;
    ZQString m_selfIPv6;
    ZQString m_selfIP;
};

#endif
