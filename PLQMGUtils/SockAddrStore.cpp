/*
 * Implements a socket address value, one sockaddr_storage plus a list of further addresses from
 * the same lookup, and a table that caches reverse DNS names. Text enters through setStore, which
 * uses inetAddr for numeric forms or getHostByName for names; both fill m_addr and leave a result
 * code in m_lastError. The getters go the other way, building address or host text on first use
 * and keeping it until clearCaches. Pattern matching builds on both: raw addresses first, then
 * text prefixes, then a reverse name that must resolve back. isIPV6() decides which path parsing
 * and lookup take.
 */
#include "PLQMGUtils/SockAddrStore.h"

#include <cstring>

#include "PLQMGUtils/ZQAddressSettings.h"
#include "PLQMGUtils/ZQIn6.h"
#include "PLQMGUtils/ZQTime.h"
#include "PLQMGUtils/zqSplitString.h"
#include "platform/zqResolver.h"

const char* const SockAddrStore::protos[2] = { "tcp", "udp" };

namespace {

const int kLenV4 = static_cast<int>(sizeof(sockaddr_in));
const int kLenV6 = static_cast<int>(sizeof(sockaddr_in6));
const int kLenStorage = static_cast<int>(sizeof(sockaddr_storage));

// These views only reinterpret the storage, so callers check ss_family before trusting a
// family-specific field.
sockaddr_in* v4(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in*>(&s); }
const sockaddr_in* v4(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in*>(&s); }
sockaddr_in6* v6(sockaddr_storage& s) { return reinterpret_cast<sockaddr_in6*>(&s); }
const sockaddr_in6* v6(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr_in6*>(&s); }
const unsigned char* v6Bytes(const sockaddr_storage& s) { return v6(s)->sin6_addr.s6_addr; }

// The 16 bytes from the IPv4 address on: the address and the zero bytes of
// a zeroed store behind it.
const unsigned char* v4Span(const sockaddr_storage& s)
{
    return reinterpret_cast<const unsigned char*>(&s) + offsetof(sockaddr_in, sin_addr);
}

// A store with neither family, such as one just reset, does not count as the wildcard address.
bool rawIsAny(const sockaddr_storage& s)
{
    if (s.ss_family == AF_INET)
        return v4(s)->sin_addr.s_addr == 0;
    if (s.ss_family == AF_INET6)
        return isIn6AddrUnspecified(&v6(s)->sin6_addr) != 0;
    return false;
}

bool allZero(const unsigned char* p, int n)
{
    for (int i = 0; i < n; ++i) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

// getDomain keeps two labels under these endings and three under any other.
const char16_t* const kGenericTlds[] = {
    u"com", u"edu", u"net", u"org", u"gov", u"mil", u"int",
    u"aero", u"biz", u"coop", u"info", u"museum", u"name",
};

} // namespace

// ---- construction -------------------------------------------------------

SockAddrStore::SockAddrStore()
{
    reset();
}

SockAddrStore::SockAddrStore(const ZQString& text, ResolveBy by, short port, short family, Proto proto)
{
    reset();
    setStore(text, by, port, family, proto);
}

SockAddrStore::SockAddrStore(unsigned int sock, GetBy by, short family)
{
    reset();
    // An unknown selector leaves the store in its reset state, with m_lastError at -1.
    if (by != GetByPeer && by != GetByLocal)
        return;
    int len;
    if (family == AF_INET)
        len = kLenV4;
    else if (family == AF_INET6)
        len = kLenV6;
    else {
        m_lastError = -1;
        return;
    }
    m_lastError = zqSocketAddress(static_cast<int>(sock), by == GetByPeer, &m_addr, len);
    m_addrLen = len;
}

SockAddrStore::SockAddrStore(const sockaddr_storage& addr, const ZQString& name, int lastError)
{
    reset();
    std::memcpy(&m_addr, &addr, sizeof m_addr);
    m_name = name;
    m_lastError = lastError;
    setLengthFromFamily();
}

SockAddrStore::SockAddrStore(const ZQResolvedAddr& result, const ZQString& name, short port, int lastError)
{
    reset();
    // Only result.length bytes are copied, so that length must fit m_addr. The rest stays zero
    // from reset(), which the 16-byte IPv4 comparison in rawEqual relies on.
    std::memcpy(&m_addr, &result.addr, static_cast<size_t>(result.length));
    m_addrLen = result.length;
    m_name = name;
    m_lastError = lastError;
    // This must follow the copy, because setPort picks the port field by ss_family. It replaces
    // the port the resolver filled in, even when port is 0.
    setPort(port);
}

SockAddrStore& SockAddrStore::operator=(const sockaddr_storage& addr)
{
    std::memcpy(&m_addr, &addr, sizeof m_addr);
    m_lastError = -1;
    setLengthFromFamily();
    return *this;
}

void SockAddrStore::reset()
{
    std::memset(&m_addr, 0, sizeof m_addr);
    m_name.clear();
    m_host.clear();
    m_ip.clear();
    m_lastError = -1;
    m_addrLen = kLenStorage;
    m_addrs.clear();
    m_confirmedName.clear();
    m_confirmed = false;
}

void SockAddrStore::setLengthFromFamily()
{
    // Any other family leaves m_addrLen as it was, which after reset() is the full storage size.
    if (m_addr.ss_family == AF_INET)
        m_addrLen = kLenV4;
    else if (m_addr.ss_family == AF_INET6)
        m_addrLen = kLenV6;
}

void SockAddrStore::clearCaches()
{
    // Empty text means "not computed yet" to cachedText and isForwardConfirmed, so clearing is all
    // that is needed to force fresh lookups.
    m_host.clear();
    m_ip.clear();
    m_confirmedName.clear();
    m_confirmed = false;
}

// ---- resolution ---------------------------------------------------------

void SockAddrStore::setAnyAddress(int family, short port)
{
    std::memset(&m_addr, 0, sizeof m_addr);
    m_addr.ss_family = static_cast<sa_family_t>(family);
    m_addrLen = family == AF_INET6 ? kLenV6 : kLenV4;
    setPort(port);
}

// The family and protocol arguments are unnamed and have no effect; the family comes from isIPV6()
// and the resolver's answer.
bool SockAddrStore::setStore(const ZQString& text, ResolveBy by, short port, short, Proto)
{
    std::memset(&m_addr, 0, sizeof m_addr);
    // A new address: texts made from the old one no longer hold.
    clearCaches();
    // In IPv4 mode nothing further down empties this list, so addresses of an earlier lookup would
    // otherwise survive.
    m_addrs.clear();
    // The converted text needs a named variable: both calls below work on a pointer into it.
    ZQMBString utf8 = text.toMultiByte();
    int rc = by == ResolveByAddr ? inetAddr(utf8.c_str(), port)
                                 : getHostByName(utf8.c_str(), port, by == ResolveByPassiveName);
    return rc == 0;
}

// Accepts numeric text only and never looks up a name. Null or empty text is not an error but
// yields the wildcard address, so callers for whom empty is invalid, such as isIP, must test for
// it first.
int SockAddrStore::inetAddr(const char* text, int port)
{
    m_lastError = 0;
    const char* t = text != nullptr ? text : "";
    if (isIPV6()) {
        if (t[0] != '\0') {
            std::vector<ZQResolvedAddr> results;
            int rc = zqResolve(t, port, 0, ZQ_RESOLVE_NUMERIC | ZQ_RESOLVE_CANONNAME, results);
            if (rc != 0) {
                m_lastError = rc;
                return rc;
            }
            *this = SockAddrStore(results[0], ZQString(t), static_cast<short>(port), 0);
            return 0;
        }
        setAnyAddress(AF_INET6, static_cast<short>(port));
        return 0;
    }
    setAnyAddress(AF_INET, static_cast<short>(port));
    if (t[0] == '\0')
        return 0;
    in_addr a;
    if (!zqParseIPv4(t, &a)) {
        m_lastError = -1;
        return -1;
    }
    v4(m_addr)->sin_addr = a;
    return 0;
}

// With IPv6 on, every address found is kept: the first in this store, the others in m_addrs. With
// IPv6 off, only the first IPv4 address is kept, passive has no effect and any resolver failure
// becomes -1.
int SockAddrStore::getHostByName(const char* text, int port, bool passive)
{
    m_lastError = 0;
    const char* t = text != nullptr ? text : "";
    if (isIPV6()) {
        if (t[0] != '\0') {
            std::vector<ZQResolvedAddr> results;
            int rc = zqResolve(t, port, 0, passive ? ZQ_RESOLVE_PASSIVE : 0, results);
            m_lastError = rc;
            if (rc != 0 || results.empty())
                return rc;
            ZQString name(t);
            *this = SockAddrStore(results[0], name, static_cast<short>(port), rc);
            // The list is filled only after the assignment to *this, which replaces the whole
            // object including m_addrs. results[i] lands in m_addrs[i - 1], the element that
            // getAddr(i) returns.
            for (size_t i = 1; i < results.size(); ++i)
                m_addrs.push_back(SockAddrStore(results[i], name, static_cast<short>(port), rc));
            return 0;
        }
        setAnyAddress(AF_INET6, static_cast<short>(port));
        SockAddrStore any4;
        any4.setAnyAddress(AF_INET, static_cast<short>(port));
        any4.m_lastError = 0;
        m_addrs.push_back(any4);
        return 0;
    }
    setAnyAddress(AF_INET, static_cast<short>(port));
    if (t[0] == '\0')
        return 0;
    std::vector<ZQResolvedAddr> results;
    if (zqResolve(t, port, AF_INET, 0, results) != 0 || results.empty()) {
        m_lastError = -1;
        return -1;
    }
    // Only the address is taken over; the family and port set by setAnyAddress stay.
    v4(m_addr)->sin_addr = v4(results[0].addr)->sin_addr;
    return 0;
}

// ---- texts and ports ----------------------------------------------------

const ZQString& SockAddrStore::cachedText(unsigned int n, ZQString SockAddrStore::*cache,
                                          int (SockAddrStore::*fill)(ZQString&) const) const
{
    // Index 0 is this store and n is m_addrs[n - 1], which uses its own cache. With two further
    // addresses, n = 2 reads m_addrs[1], while n = 3 fails the test 2 < 2 and gives the empty
    // text.
    if (n >= 1)
        return n - 1 < m_addrs.size() ? m_addrs[n - 1].cachedText(0, cache, fill) : ZQString::EMPTY;
    // The const getters write the cache here, so threads sharing one store need a lock around them
    // as well.
    ZQString& kept = const_cast<SockAddrStore*>(this)->*cache;
    // A successful but empty text looks the same as an unfilled cache, so fill runs again on the
    // next call. The host text of :: is such a case.
    if (kept.isEmpty()) {
        ZQString text;
        int rc = (this->*fill)(text);
        if (rc != 0) {
            // A failure is recorded but not cached, so the next call tries again.
            m_lastError = rc;
            return ZQString::EMPTY;
        }
        kept = text;
    }
    return kept;
}

const ZQString& SockAddrStore::getIp(unsigned int n) const
{
    return cachedText(n, &SockAddrStore::m_ip, &SockAddrStore::inetNtoa);
}

int SockAddrStore::inetNtoa(ZQString& out) const
{
    int family = m_addr.ss_family;
    // An IPv6 address always reads as IPv6 text, also with IPv6 switched
    // off: its IPv4 field would be the flow information.
    if (family == AF_INET6) {
        if (isIn6AddrUnspecified(&v6(m_addr)->sin6_addr)) {
            out = ipv6Any();
            return 0;
        }
        if (isIn6AddrLoopback(&v6(m_addr)->sin6_addr)) {
            out = getLoopBack(AF_INET6);
            // Falls back to the standard text when no loopback text is configured.
            if (out.isEmpty())
                out = u"::1";
            return 0;
        }
        char buf[1025];
        int rc = zqAddressText(getSockAddr(), kLenV6, buf, sizeof buf);
        if (rc != 0)
            return rc;
        out = buf;
        return 0;
    }
    // With IPv6 off, a store of neither family continues below, and the bytes at the IPv4 address
    // position are formatted as they are.
    if (family != AF_INET && isIPV6())
        return -1;
    char buf[32];
    if (!zqFormatIPv4(v4(m_addr)->sin_addr, buf, sizeof buf))
        return -1;
    out = buf;
    return 0;
}

const ZQString& SockAddrStore::getHost(unsigned int n) const
{
    return cachedText(n, &SockAddrStore::m_host, &SockAddrStore::getHostByAddr);
}

int SockAddrStore::getHostByAddr(ZQString& out) const
{
    int family = m_addr.ss_family;
    char buf[1025];
    if (family == AF_INET6 || (family != AF_INET && isIPV6())) {
        if (family != AF_INET6)
            return -1;
        // The wildcard and loopback addresses are answered without asking the resolver; the
        // wildcard has no name, which counts as success with empty text.
        if (isIn6AddrUnspecified(&v6(m_addr)->sin6_addr)) {
            out.clear();
            return 0;
        }
        if (isIn6AddrLoopback(&v6(m_addr)->sin6_addr)) {
            out = u"localhost";
            return 0;
        }
        int rc = zqAddressName(getSockAddr(), kLenV6, buf, sizeof buf);
        if (rc != 0)
            return rc;
        out = buf;
        return 0;
    }
    // The lookup gets a fresh IPv4 structure with port 0, because the store's own family may be
    // unset when IPv6 is off.
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr = v4(m_addr)->sin_addr;
    if (zqAddressName(reinterpret_cast<const sockaddr*>(&a), kLenV4, buf, sizeof buf) != 0)
        return -1;
    out = buf;
    return 0;
}

// Replaces only the cached text; m_addr is unchanged. getIp(0) returns this text until the caches
// are cleared, and setting an empty text makes it format the address again.
void SockAddrStore::setIp(const ZQString& ip)
{
    m_ip = ip;
}

// The port comes back as a signed short, so ports above 32767 are negative: 40000 reads as -25536.
// Cast to uint16_t for the real number. The failure value -1 has the same bits as port 65535.
short SockAddrStore::getPort(unsigned int n) const
{
    if (n >= 1)
        return n - 1 < m_addrs.size() ? m_addrs[n - 1].getPort(0) : static_cast<short>(-1);
    if (m_addr.ss_family == AF_INET)
        return static_cast<short>(ntohs(v4(m_addr)->sin_port));
    if (m_addr.ss_family == AF_INET6)
        return static_cast<short>(ntohs(v6(m_addr)->sin6_port));
    return -1;
}

bool SockAddrStore::setPort(short port)
{
    // Going through uint16_t restores ports passed as a negative short: -25536 becomes 40000
    // before the byte swap.
    uint16_t p = htons(static_cast<uint16_t>(port));
    if (m_addr.ss_family == AF_INET)
        v4(m_addr)->sin_port = p;
    else if (m_addr.ss_family == AF_INET6)
        v6(m_addr)->sin6_port = p;
    return true;
}

unsigned int SockAddrStore::getAddrCount() const
{
    // The store itself counts, so the result is at least 1, even after reset().
    return 1u + static_cast<unsigned int>(m_addrs.size());
}

// The pointer for n >= 1 points into m_addrs and is valid only until the list changes, for example
// through setStore or an assignment.
const SockAddrStore* SockAddrStore::getAddr(unsigned int n) const
{
    if (n == 0)
        return this;
    return n - 1 < m_addrs.size() ? &m_addrs[n - 1] : nullptr;
}

const ZQString& SockAddrStore::getStrFamily() const
{
    return InitAddr::instance().familyNameOf(m_addr.ss_family);
}

// ---- address tests ------------------------------------------------------

bool SockAddrStore::isAddrLoopback() const
{
    if (m_addr.ss_family == AF_INET)
        return v4(m_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
    if (m_addr.ss_family == AF_INET6)
        return isIn6AddrLoopback(&v6(m_addr)->sin6_addr) != 0;
    return false;
}

bool SockAddrStore::isAddrAny() const
{
    return rawIsAny(m_addr);
}

bool SockAddrStore::isAddrV4Mapped() const
{
    if (m_addr.ss_family != AF_INET6)
        return false;
    const unsigned char* b = v6Bytes(m_addr);
    // The mapped form is ten zero bytes, two 0xFF bytes and then the IPv4 address, as in
    // ::ffff:10.1.2.3.
    return allZero(b, 10) && b[10] == 0xFF && b[11] == 0xFF;
}

bool SockAddrStore::isAddrV4Compact() const
{
    if (m_addr.ss_family != AF_INET6)
        return false;
    const unsigned char* b = v6Bytes(m_addr);
    if (!allZero(b, 12))
        return false;
    // :: and ::1 also begin with twelve zero bytes but are the wildcard and loopback addresses, so
    // they are excluded.
    bool zero = allZero(b + 12, 4);
    bool one = allZero(b + 12, 3) && b[15] == 1;
    return !zero && !one;
}

bool SockAddrStore::isAddrV6Multicast() const
{
    return m_addr.ss_family == AF_INET6 && v6Bytes(m_addr)[0] == 0xFF;
}

bool SockAddrStore::isAddrV6LinkLocal() const
{
    if (m_addr.ss_family != AF_INET6)
        return false;
    const unsigned char* b = v6Bytes(m_addr);
    // The mask keeps the top two bits of the second byte, giving fe80::/10: second bytes 0x80 to
    // 0xBF match. The site-local test does the same for 0xC0 to 0xFF.
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

bool SockAddrStore::isAddrV6SiteLocal() const
{
    if (m_addr.ss_family != AF_INET6)
        return false;
    const unsigned char* b = v6Bytes(m_addr);
    return b[0] == 0xFE && (b[1] & 0xC0) == 0xC0;
}

bool SockAddrStore::getV4AddrFromMapped(const SockAddrStore& other)
{
    if (!other.isAddrV4Mapped())
        return false;
    // Address and port are read out before m_addr is zeroed, so other may be this same store. The
    // port is already in network order and is copied without conversion.
    in_addr a;
    std::memcpy(&a, v6Bytes(other.m_addr) + 12, 4);
    uint16_t port = v6(other.m_addr)->sin6_port;
    std::memset(&m_addr, 0, sizeof m_addr);
    m_addr.ss_family = AF_INET;
    v4(m_addr)->sin_addr = a;
    v4(m_addr)->sin_port = port;
    m_addrLen = kLenV4;
    m_name.clear();
    clearCaches();
    m_lastError = 0;
    return true;
}

bool SockAddrStore::isLocalHost() const
{
    // The local host text is parsed as a numeric address; if it is a name, this comparison is
    // false.
    return isAddrLoopback() || isAddrEqual(getMBLocalhost().c_str());
}

bool SockAddrStore::isIP(const ZQString& text)
{
    // Needed because inetAddr accepts empty text as the wildcard address.
    if (text.isEmpty())
        return false;
    SockAddrStore s;
    return s.inetAddr(text.toMultiByte().c_str(), 0) == 0;
}

bool SockAddrStore::isAddrLoopback(const ZQString& text)
{
    SockAddrStore s;
    return s.inetAddr(text.toMultiByte().c_str(), 0) == 0 && s.isAddrLoopback();
}

bool SockAddrStore::isAddrAny(const ZQString& text)
{
    // Empty text counts as the wildcard here, since inetAddr maps it to that address.
    SockAddrStore s;
    return s.inetAddr(text.toMultiByte().c_str(), 0) == 0 && s.isAddrAny();
}

bool SockAddrStore::isLocalHost(const ZQString& text)
{
    return text.equalsIgnoreCase(ZQString(u"localhost")) || text.equals(getLocalhost());
}

// ---- equality -----------------------------------------------------------

bool SockAddrStore::rawEqual(const sockaddr_storage& other) const
{
    if (m_addr.ss_family != other.ss_family)
        return rawIsAny(m_addr) && rawIsAny(other);
    if (m_addr.ss_family == AF_INET)
        return std::memcmp(v4Span(m_addr), v4Span(other), 16) == 0;
    if (m_addr.ss_family == AF_INET6)
        return in6AddrEqual(&v6(m_addr)->sin6_addr, &v6(other)->sin6_addr) != 0;
    // Two stores of any other family are unequal, even when both have just been reset.
    return false;
}

bool SockAddrStore::operator==(const SockAddrStore& other) const { return rawEqual(other.m_addr); }
bool SockAddrStore::operator!=(const SockAddrStore& other) const { return !rawEqual(other.m_addr); }
bool SockAddrStore::operator==(const sockaddr_storage& other) const { return rawEqual(other); }
bool SockAddrStore::operator!=(const sockaddr_storage& other) const { return !rawEqual(other); }

bool SockAddrStore::isAddrEqual(const char* text) const
{
    SockAddrStore s;
    if (s.inetAddr(text, 0) != 0)
        return false;
    return rawEqual(s.m_addr);
}

// ---- text operations ----------------------------------------------------

namespace {

// The body of both parseHostPort overloads; bracketColon is "]:" in the
// text's characters.
template <class Str, class Ch>
bool splitHostPort(const Str& text, Str& host, Str& port, const Ch* bracketColon)
{
    bool ipv6 = SockAddrStore::isIPV6();
    int split;
    if (ipv6) {
        // For "[::1]:80" the "]:" is at 4, so split is 5, the host part is "[::1]" and the port
        // "80". A bracket without a following colon means there is no port. Without brackets the
        // first colon splits, so an IPv6 literal must be bracketed.
        int bracket = text.indexOf(bracketColon);
        if (bracket >= 0)
            split = bracket + 1;
        else if (text.indexOf(bracketColon[0]) >= 0)
            split = -1;
        else
            split = text.indexOf(bracketColon[1]);
    } else {
        split = text.indexOf(bracketColon[1]);
    }
    bool didSplit = split >= 0;
    if (didSplit) {
        // The port part is taken before host is written, because host may be the same object as
        // text.
        Str p = text.substring(split + 1, -1);
        host = text.substring(0, split);
        port = p;
        port.trim();
    } else {
        // port keeps its old value when there is no colon; the return value tells the two cases
        // apart.
        host = text;
    }
    if (ipv6)
        SockAddrStore::RemoveSquareBrackets(host);
    host.trim();
    return didSplit;
}

} // namespace

bool SockAddrStore::parseHostPort(const ZQString& text, ZQString& host, ZQString& port)
{
    return splitHostPort(text, host, port, u"]:");
}

bool SockAddrStore::parseHostPort(const ZQMBString& text, ZQMBString& host, ZQMBString& port)
{
    return splitHostPort(text, host, port, "]:");
}

bool SockAddrStore::parseHostPort(const ZQString& text, ZQString& host, int& port)
{
    ZQString portText;
    if (!parseHostPort(text, host, portText))
        return false;
    port = portText.atoi();
    return true;
}

// The return value reports the opening bracket only; a missing closing bracket is tolerated, so
// "[::1" becomes "::1".
bool SockAddrStore::RemoveSquareBrackets(ZQString& text)
{
    if (text.charAt(0) != u'[')
        return false;
    text.erase(0, 1);
    int last = text.length() - 1;
    if (last >= 0 && text.charAt(last) == u']')
        text.erase(last, 1);
    return true;
}

bool SockAddrStore::RemoveSquareBrackets(ZQMBString& text)
{
    if (text.charAt(0) != '[')
        return false;
    // n counts the characters after the opening bracket. For "[::1]" it is 4, drops to 3 for the
    // closing bracket, and substring(1, 3) gives "::1".
    int n = text.size() - 1;
    if (n >= 1 && text.charAt(text.size() - 1) == ']')
        --n;
    text = text.substring(1, n);
    return true;
}

int SockAddrStore::IsV4Addr(const char* text)
{
    if (text == nullptr)
        return 0;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (*p != '.')
                return 0;
            ++p;
        }
        int digits = 0;
        int value = 0;
        const char* start = p;
        // Reading up to four digits lets the check below reject long groups, while value stays at
        // or below 9999 and cannot overflow.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++p;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
        // Leading zeros are refused because some parsers read them as octal: "0" passes, "01" does
        // not.
        if (start[0] == '0' && digits > 1)
            return 0;
    }
    return *p == '\0' ? 1 : 0;
}

ZQString SockAddrStore::getDomain(const ZQString& host)
{
    if (host.isEmpty() || isIP(host))
        return ZQString();
    std::vector<ZQString> labels;
    zqSplitString(host, labels, u'.', false);
    size_t n = labels.size();
    if (n == 0)
        return ZQString();
    bool generic = false;
    for (const char16_t* tld : kGenericTlds) {
        if (labels[n - 1].equalsIgnoreCase(ZQString(tld))) {
            generic = true;
            break;
        }
    }
    // a.b.com gives b.com, and a.b.co.uk gives b.co.uk. Under a non-generic ending two labels are
    // too few, so b.de gives empty text.
    size_t keep = generic ? 2 : 3;
    if (n < keep)
        return ZQString();
    ZQString domain = labels[n - keep];
    for (size_t i = n - keep + 1; i < n; ++i) {
        domain += u".";
        domain += labels[i];
    }
    return domain;
}

ZQString SockAddrStore::ipToName(const ZQString& ip)
{
    SockAddrStore s(ip, ResolveByAddr, 0, 0, ProtoTCP);
    // Must be checked first: after a failed parse the store can hold the wildcard address, whose
    // name would be meaningless.
    if (s.getLastError() != 0)
        return ZQString();
    return s.getHost(0);
}

ZQString SockAddrStore::nameToIP(const ZQString& name, int family)
{
    SockAddrStore s(name, ResolveByName, 0, 0, ProtoTCP);
    if (s.getLastError() != 0)
        return ZQString();
    for (unsigned int i = 0; i < s.getAddrCount(); ++i) {
        // Family 0 accepts any address; otherwise the first one of that family with a readable
        // text wins.
        if (family != 0 && s.getAddr(i)->getFamily() != family)
            continue;
        const ZQString& ip = s.getIp(i);
        if (!ip.isEmpty())
            return ip;
    }
    return ZQString();
}

// ---- pattern matching ---------------------------------------------------

bool SockAddrStore::isAddrMatched(const ZQString& pattern, ZQDNSLookupTable* table) const
{
    // A dual-stack listener sees IPv4 peers as ::ffff:a.b.c.d; they must
    // meet the IPv4 rules, or an IPv4 deny entry could be walked around.
    if (isAddrV4Mapped()) {
        SockAddrStore plain;
        plain.getV4AddrFromMapped(*this);
        return plain.matchAddress(pattern, table);
    }
    return matchAddress(pattern, table);
}

// Tests run from cheap to costly. A pattern that parses as an address is decided by address and
// text alone; only other patterns can lead to name lookups.
bool SockAddrStore::matchAddress(const ZQString& pattern, ZQDNSLookupTable* table) const
{
    ZQString p = pattern;
    RemoveSquareBrackets(p);
    int family = m_addr.ss_family;

    SockAddrStore patternStore;
    if (patternStore.inetAddr(p.toMultiByte().c_str(), 0) == 0) {
        // isAddrMatched unwraps a mapped peer address, so a mapped pattern has to be unwrapped too
        // or the two would differ in family.
        if (patternStore.isAddrV4Mapped()) {
            SockAddrStore plain;
            plain.getV4AddrFromMapped(patternStore);
            patternStore = plain;
        }
        if (patternStore.getFamily() != family)
            return false;
        if (*this == patternStore)
            return true;
        if (family == AF_INET6 && isIPv6PrefixMatched(patternStore))
            return true;
        return isPrefixMatched(getIp(0), p, family);
    }

    if (isPrefixMatched(getIp(0), p, family))
        return true;
    ZQString name = table != nullptr ? table->lookup(getIp(0), ZQString()) : getHost(0);
    // A reverse name is set by whoever runs the address range, so it counts only if it resolves
    // back to this address. That extra query is made last, once the name already fits the pattern.
    return !name.isEmpty() && isNameMatched(name, p) && isForwardConfirmed(name);
}

bool SockAddrStore::isForwardConfirmed(const ZQString& name) const
{
    // Remembers the answer for one name, negative ones included, until clearCaches or a different
    // name.
    if (!m_confirmedName.isEmpty() && m_confirmedName.equals(name))
        return m_confirmed;
    bool confirmed = false;
    if (!isAddrAny()) {
        std::vector<ZQResolvedAddr> results;
        if (zqResolve(name.toMultiByte().c_str(), 0, 0, 0, results) == 0) {
            for (const ZQResolvedAddr& r : results) {
                SockAddrStore candidate(r, name, 0, 0);
                // The resolver may return the mapped form, which would fail the family test below
                // against a plain IPv4 address.
                if (candidate.isAddrV4Mapped()) {
                    SockAddrStore plain;
                    plain.getV4AddrFromMapped(candidate);
                    candidate = plain;
                }
                if (candidate.getFamily() == getFamily() && rawEqual(candidate.m_addr)) {
                    confirmed = true;
                    break;
                }
            }
        }
    }
    m_confirmedName = name;
    m_confirmed = confirmed;
    return confirmed;
}

bool SockAddrStore::isPrefixMatched(const ZQString& text, const ZQString& pattern, int family)
{
    char16_t sep = family == AF_INET ? u'.' : u':';
    int plen = pattern.length();
    if (plen == 0 || text.length() <= plen)
        return false;
    if (!text.substring(0, plen).equals(pattern))
        return false;
    return pattern.charAt(plen - 1) == sep || text.charAt(plen) == sep;
}

bool SockAddrStore::isIPv6PrefixMatched(const SockAddrStore& pattern) const
{
    if (m_addr.ss_family != AF_INET6 || pattern.m_addr.ss_family != AF_INET6)
        return false;
    const unsigned char* a = v6Bytes(m_addr);
    const unsigned char* b = v6Bytes(pattern.m_addr);
    // Trailing zero bytes in the pattern act as a wildcard, at 96, 64 or 32 bits only. 2001:db8::
    // matches 2001:db8:5::1 on its first 4 bytes, whereas 2001:db8:5:: is compared on 8 bytes, as
    // a /64.
    static const int prefixBytes[] = { 12, 8, 4 };
    for (int keep : prefixBytes) {
        if (allZero(b + keep, 16 - keep) && std::memcmp(a, b, static_cast<size_t>(keep)) == 0)
            return true;
    }
    return false;
}

bool SockAddrStore::isNameMatched(const ZQString& name, const ZQString& pattern)
{
    if (name.equalsIgnoreCase(pattern))
        return true;
    int plen = pattern.length();
    if (plen == 0)
        return false;
    // The last occurrence is the one that can reach the end of the name. The character before it
    // must be a dot, so b.com matches a.b.com but not ab.com.
    int at = name.lastIndexOf(pattern.c_str());
    if (at < 0 || at + plen != name.length())
        return false;
    return at == 0 || name.charAt(at - 1) == u'.';
}

// ---- DNS lookup table ---------------------------------------------------

DNSEntry::DNSEntry(const ZQString& name)
    : m_name(name)
    , m_time(ZQTime::GetTime())
{
}

DNSEntry::~DNSEntry() = default;

void DNSEntry::touch()
{
    m_time = ZQTime::GetTime();
}

ZQString DNSEntry::getName() const
{
    return m_name;
}

ZQDNSLookupTable::ZQDNSLookupTable() = default;

ZQDNSLookupTable::~ZQDNSLookupTable()
{
    // The table owns its entries, which lookup creates with new.
    for (auto& e : m_entries)
        delete e.second;
}

ZQString ZQDNSLookupTable::lookup(const ZQString& address, const ZQString& defaultDomain)
{
    if (address.isEmpty())
        return ZQString();
    // Text with a recognisable domain is already a full name and needs neither lock nor resolver.
    // Numeric addresses pass on, as getDomain returns empty for them.
    if (!SockAddrStore::getDomain(address).isEmpty()) {
        ZQString lower = address;
        lower.toLowerCase();
        return lower;
    }
    // Held through the resolver calls, so a slow lookup makes other callers wait. It also keeps
    // two threads from both missing and inserting the same address, where the second store would
    // drop the first entry's pointer.
    ZQMutexLock lock(m_mutex);
    auto it = m_entries.find(address);
    if (it != m_entries.end()) {
        it->second->touch();
        return it->second->getName();
    }
    ZQString name = SockAddrStore::isIP(address)
        ? SockAddrStore::ipToName(address)
        : SockAddrStore::ipToName(SockAddrStore::nameToIP(address, 0));
    // Failed lookups are not stored and are tried again on the next call.
    if (!name.isEmpty()) {
        if (SockAddrStore::getDomain(name).isEmpty() && !defaultDomain.isEmpty()) {
            name += u".";
            name += defaultDomain;
        }
        name.toLowerCase();
        // The key is the address alone, so later calls get the name as completed here, whatever
        // defaultDomain they pass.
        m_entries[address] = new DNSEntry(name);
    }
    return name;
}
