// SockAddrStore: an IPv4 or IPv6 socket address value, with the further
// addresses a name lookup gave, texts made from it on demand, address
// classification, comparison, and matching against allow and deny
// patterns. Also DNSEntry and ZQDNSLookupTable, a cache of reverse names.
//
// The process-wide address settings (IPv6 in use, loopback and host texts,
// the host's own addresses) are static members declared here and kept in
// SockAddrStore::InitAddr (PLQMGUtils/ZQAddressSettings.h).
//
// Threads: a store is not synchronised. getIp and getHost fill their caches
// even on a const store, so use a store on one thread at a time or prepare
// its texts before sharing it. Resolution blocks in the resolver. The
// settings are written by Init and the setters while the server starts,
// before other threads read them; reads take no lock.
//
// Failures never throw: they come back as the resolver's Winsock-style code
// (or -1), kept as the last error, and text queries give empty texts.
#ifndef KVR_PLQMGUTILS_SOCKADDRSTORE_H
#define KVR_PLQMGUTILS_SOCKADDRSTORE_H

#include <map>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class ZQDNSLookupTable;
struct ZQResolvedAddr;

class SockAddrStore {
public:
    enum ResolveBy {
        ResolveByAddr = 0,        // the text is a numeric address
        ResolveByName = 1,        // a host name
        ResolveByPassiveName = 2, // a host name for a listening address
    };
    enum GetBy {
        GetByPeer = 0,  // the peer address of a socket
        GetByLocal = 1, // its local address
    };
    enum Proto {
        ProtoTCP = 0,
        ProtoUDP = 1,
    };
    static const char* const protos[2];

    class InitAddr;

    // Address zero, texts empty, last error -1, length 128, no further
    // addresses.
    SockAddrStore();
    // setStore(text, by, port, family, proto); check getLastError.
    SockAddrStore(const ZQString& text, ResolveBy by, short port, short family, Proto proto);
    // The peer or local address of socket sock, read with a buffer of 16
    // (AF_INET) or 28 (AF_INET6) bytes; last error 0 or -1. Any other family
    // sets the last error to -1; any other GetBy does nothing.
    SockAddrStore(unsigned int sock, GetBy by, short family);
    SockAddrStore(const sockaddr_storage& addr, const ZQString& name, int lastError);
    // Copy every field, the further addresses included.
    SockAddrStore(const SockAddrStore& other) = default;
    SockAddrStore& operator=(const SockAddrStore& other) = default;
    // The 128 bytes; last error -1, length from the family; the name and the
    // cached texts stay.
    SockAddrStore& operator=(const sockaddr_storage& addr);
    ~SockAddrStore() = default;

    // Zeroes the address, then by 0 parses a numeric address, otherwise
    // looks the name up (passive for 2). True when that gave 0. family and
    // proto are not used.
    bool setStore(const ZQString& text, ResolveBy by, short port, short family, Proto proto);
    // Numeric parse of a UTF-8 text; 0 or an error (also the last error).
    int inetAddr(const char* text, int port);
    // Name lookup of a UTF-8 text; every address found, the first in this
    // store; 0 or an error.
    int getHostByName(const char* text, int port, bool passive);

    // Numeric text of entry n (0 this store; n >= 1 further address n - 1),
    // made once and cached; empty when it cannot be made (the error is kept
    // and the next call tries again) or beyond the count.
    const ZQString& getIp(unsigned int n = 0) const;
    // Reverse-lookup name of entry n, cached likewise.
    const ZQString& getHost(unsigned int n = 0) const;
    void setIp(const ZQString& ip);
    // Port of entry n in host order; -1 for other families or beyond the
    // count.
    short getPort(unsigned int n = 0) const;
    bool setPort(short port);
    unsigned int getAddrCount() const;
    // Entry n, or null beyond the count.
    const SockAddrStore* getAddr(unsigned int n) const;

    const sockaddr_storage& getSockAddrStorage() const { return m_addr; }
    const sockaddr* getSockAddr() const { return reinterpret_cast<const sockaddr*>(&m_addr); }
    operator const sockaddr*() const { return getSockAddr(); }
    int getSockAddrStorageLen() const { return static_cast<int>(sizeof(sockaddr_storage)); }
    int getAddrLen() const { return m_addrLen; }
    int getLastError() const { return m_lastError; }
    short getFamily() const { return static_cast<short>(m_addr.ss_family); }
    void setFamily(short family) { m_addr.ss_family = static_cast<sa_family_t>(family); }
    // "/v4", "/v6" or "/other".
    const ZQString& getStrFamily() const;

    // Address tests; false for a family they do not name.
    bool isAddrLoopback() const;
    bool isAddrAny() const;
    bool isAddrV4Mapped() const;
    bool isAddrV4Compact() const;
    bool isAddrV6Multicast() const;
    bool isAddrV6LinkLocal() const;
    bool isAddrV6SiteLocal() const;
    // When other is IPv4-mapped IPv6: this store becomes its IPv4 address and
    // port (texts empty, last error 0); true. Otherwise false, no change.
    bool getV4AddrFromMapped(const SockAddrStore& other);
    // Loopback, or equal to the configured local host text as a numeric
    // address.
    bool isLocalHost() const;

    // Tests on a text; false when it is no numeric address.
    static bool isIP(const ZQString& text);
    static bool isAddrLoopback(const ZQString& text);
    static bool isAddrAny(const ZQString& text);
    // "localhost" (any case) or the configured local host name.
    static bool isLocalHost(const ZQString& text);

    // Equality of addresses, ports not compared; 0.0.0.0 equals ::.
    bool operator==(const SockAddrStore& other) const;
    bool operator!=(const SockAddrStore& other) const;
    bool operator==(const sockaddr_storage& other) const;
    bool operator!=(const sockaddr_storage& other) const;
    // False when the UTF-8 text is no numeric address.
    bool isAddrEqual(const char* text) const;

    // Splits "host:port", "[v6]:port" (IPv6 in use) into trimmed host and
    // port texts; true when split, else host is the whole text and port is
    // untouched.
    static bool parseHostPort(const ZQString& text, ZQString& host, ZQString& port);
    static bool parseHostPort(const ZQMBString& text, ZQMBString& host, ZQMBString& port);
    // As above; port set to the decimal value of the port text when split.
    static bool parseHostPort(const ZQString& text, ZQString& host, int& port);
    // Removes a leading "[" and then a final "]"; whether "[" was there.
    static bool RemoveSquareBrackets(ZQString& text);
    static bool RemoveSquareBrackets(ZQMBString& text);
    // The registrable domain of a host name (d.com of h.d.com, d.co.uk of
    // h.d.co.uk); empty for a numeric address or too few labels.
    static ZQString getDomain(const ZQString& host);
    // Reverse-lookup name of a numeric text; empty on failure.
    static ZQString ipToName(const ZQString& ip);
    // The first numeric text of name's addresses (of that family unless 0).
    static ZQString nameToIP(const ZQString& name, int family);

    // Whether this (peer) address matches an allow or deny pattern: a full
    // or partial numeric address, a bracketed IPv6 address or prefix, or a
    // host or domain name. An IPv4-mapped IPv6 peer is matched as its IPv4
    // address. A name pattern is tried against the peer's reverse name only
    // when a forward lookup of that name gives the peer's address back, so
    // whoever controls the peer's reverse zone cannot claim a name.
    bool isAddrMatched(const ZQString& pattern, ZQDNSLookupTable* table) const;

    // Address settings (PLQMGUtils/ZQAddressSettings.cpp).
    static InitAddr& m_InitAddr;
    // Recomputes the settings with the server's IPv6 setting.
    static void Init(bool plqIPv6);
    static bool isInit();
    static bool isOSIPV6();
    static bool isPLQIPV6();
    static bool isIPV6();
    static const ZQString& localHost();
    static const ZQMBString& localMBHost();
    static const ZQString& ipv6Any();
    static const ZQString& getLocalhost();
    static const ZQMBString& getMBLocalhost();
    static void setLocalhost(const ZQString& name);
    static const ZQString& getPublicIP();
    static void setPublicIP(const ZQString& ip);
    static const ZQString& getName();
    static const ZQString& getLoopBack(int family);
    static const ZQString& getSelfIP(int family);
    // The first adapter's 6-byte hardware address into buf, or into a new
    // 6-byte array (delete[] by the caller) when buf is null; null when no
    // adapter has one.
    static unsigned char* getMACAddress(unsigned char* buf);
    // Numeric text of an IPv6 address; empty on failure.
    static ZQString getIpv6Address(const sockaddr_in6* addr);

private:
    SockAddrStore(const ZQResolvedAddr& result, const ZQString& name, short port, int lastError);

    void reset();
    void setLengthFromFamily();
    // The unspecified address of family (AF_INET or AF_INET6) with port.
    void setAnyAddress(int family, short port);
    void clearCaches();
    int inetNtoa(ZQString& out) const;
    int getHostByAddr(ZQString& out) const;
    // The text of the nth address (0 this one, n the (n-1)th further one),
    // made by fill on first use and kept in cache (a member of each entry).
    const ZQString& cachedText(unsigned int n, ZQString SockAddrStore::*cache,
                               int (SockAddrStore::*fill)(ZQString&) const) const;
    bool rawEqual(const sockaddr_storage& other) const;
    bool isIPv6PrefixMatched(const SockAddrStore& pattern) const;
    bool isForwardConfirmed(const ZQString& name) const;
    bool matchAddress(const ZQString& pattern, ZQDNSLookupTable* table) const;
    static bool isPrefixMatched(const ZQString& text, const ZQString& pattern, int family);
    static bool isNameMatched(const ZQString& name, const ZQString& pattern);
    static int IsV4Addr(const char* text);

    sockaddr_storage m_addr;
    ZQString m_name;
    mutable ZQString m_host;
    mutable ZQString m_ip;
    mutable int m_lastError;
    int m_addrLen;
    std::vector<SockAddrStore> m_addrs;
    // The last name whose forward lookup was checked against this address,
    // and the outcome; cleared with the other caches.
    mutable ZQString m_confirmedName;
    mutable bool m_confirmed;
};

// A cached reverse name and the time of its last use (ZQTime::GetTime).
class DNSEntry {
public:
    explicit DNSEntry(const ZQString& name);
    virtual ~DNSEntry();
    void touch();
    ZQString getName() const;

private:
    ZQString m_name;
    int m_time;
};

// Address text -> name, compared without regard to case. Any thread; a
// lookup holds the table's mutex for its whole length, resolver calls
// included. Entries live as long as the table.
class ZQDNSLookupTable {
public:
    ZQDNSLookupTable();
    ~ZQDNSLookupTable();
    ZQDNSLookupTable(const ZQDNSLookupTable&) = delete;
    ZQDNSLookupTable& operator=(const ZQDNSLookupTable&) = delete;

    // The lower-case name for an address text (a text that is already a name
    // with a domain comes back lower-cased); defaultDomain is appended to a
    // found name that has none. Empty when no name is found (not stored).
    ZQString lookup(const ZQString& address, const ZQString& defaultDomain);

private:
    std::map<ZQString, DNSEntry*, ZQStringCompareNoCase> m_entries;
    ZQThreadOnlyMutex m_mutex;
};

#endif
