/*
 * Holds the process-wide address settings and answers the static queries of SockAddrStore from
 * them. Init asks the platform for IPv6 support, the host name and the machine's own addresses and
 * keeps the results as text, to which most getters return references. All of it sits in one object
 * made on first use. No lock guards it, so Init and the setters belong before other threads start
 * reading.
 */
#include "PLQMGUtils/ZQAddressSettings.h"

#include <cstring>
#include <fstream>

#include "PLQMGUtils/ZQIn6.h"
#include "platform/zqNetIf.h"
#include "platform/zqResolver.h"

namespace {

SockAddrStore::InitAddr& settings()
{
    return SockAddrStore::InitAddr::instance();
}

ZQString hostName()
{
    char buf[8096];
    // A failure gives an empty string, which makes selfAddressOf ask for the name again.
    if (!zqGetHostName(buf, sizeof buf))
        return ZQString();
    return ZQString(buf);
}

ZQString loopbackV4Text()
{
    in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    char buf[32];
    if (!zqFormatIPv4(a, buf, sizeof buf) || buf[0] == '\0')
        return ZQString(u"127.0.0.1");
    return ZQString(buf);
}

} // namespace

SockAddrStore::InitAddr& SockAddrStore::InitAddr::instance()
{
    // Never freed, so references handed out stay valid while other static objects are destroyed.
    static InitAddr* s = new InitAddr();
    return *s;
}

SockAddrStore::InitAddr& SockAddrStore::m_InitAddr = SockAddrStore::InitAddr::instance();

// Sets only the fixed names; host name and addresses stay empty until init.
SockAddrStore::InitAddr::InitAddr()
    : m_osIPv6(false)
    , m_plqIPv6(false)
    , m_ipv6(false)
    , m_startup(0)
    , m_localhost(u"localhost")
    , m_mbLocalhost("localhost")
    , m_any(u"::")
    , m_familyV4(u"/v4")
    , m_familyV6(u"/v6")
    , m_familyOther(u"/other")
{
}

SockAddrStore::InitAddr::~InitAddr() = default;

void SockAddrStore::InitAddr::init(bool plqIPv6)
{
    m_plqIPv6 = plqIPv6;
    m_osIPv6 = zqIsOSIPv6Enabled();
    // IPv6 counts as on only when both the system and the caller allow it; the later steps go by
    // this flag.
    m_ipv6 = m_osIPv6 && m_plqIPv6;

    m_loopbackV4 = loopbackV4Text();
    sockaddr_in6 loop6;
    // Zeroed so that port and scope hold no stray values when the address is turned into text.
    std::memset(&loop6, 0, sizeof loop6);
    loop6.sin6_family = AF_INET6;
    loop6.sin6_addr = in6addr_loopback;
    m_loopbackV6 = SockAddrStore::getIpv6Address(&loop6);
    if (m_loopbackV6.isEmpty())
        m_loopbackV6 = u"::1";

    // Stored before the two lookups below, which resolve this name.
    m_hostName = hostName();
    m_selfIPv4 = selfAddressOf(AF_INET);
    m_selfIP = m_selfIPv4;
    // Cleared because init may run again with IPv6 off. With IPv4 text A and IPv6 text B, m_selfIP
    // becomes A[B]; without IPv6 it is A alone.
    m_selfIPv6.clear();
    if (m_ipv6) {
        m_selfIPv6 = selfAddressOf(AF_INET6);
        if (m_selfIPv6.isEmpty())
            m_selfIPv6 = m_loopbackV6;
        m_selfIP += u"[";
        m_selfIP += m_selfIPv6;
        m_selfIP += u"]";
    }
}

// A configured name wins while it is not empty, so setLocalhost with an empty name brings back
// localhost. localHost returns the fixed name either way.
const ZQString& SockAddrStore::InitAddr::localhostOf() const
{
    return m_configuredLocalhost.isEmpty() ? m_localhost : m_configuredLocalhost;
}

const ZQMBString& SockAddrStore::InitAddr::mbLocalhostOf() const
{
    return m_mbConfiguredLocalhost.isEmpty() ? m_mbLocalhost : m_mbConfiguredLocalhost;
}

const ZQString& SockAddrStore::InitAddr::loopBackOf(int family) const
{
    if (family == AF_INET6)
        return m_loopbackV6;
    // Family 0 leaves the choice open: the IPv6 loopback when IPv6 is on, otherwise the IPv4 one.
    // Any other unknown family gets IPv4.
    if (family == 0)
        return m_ipv6 ? m_loopbackV6 : m_loopbackV4;
    return m_loopbackV4;
}

const ZQString& SockAddrStore::InitAddr::selfIPOf(int family) const
{
    // Family 0 gives the combined text with the brackets, not a single address.
    if (family == 0)
        return m_selfIP;
    if (family == AF_INET6)
        return m_selfIPv6;
    return m_selfIPv4;
}

const ZQString& SockAddrStore::InitAddr::familyNameOf(int family) const
{
    if (family == AF_INET)
        return m_familyV4;
    if (family == AF_INET6)
        return m_familyV6;
    return m_familyOther;
}

ZQString SockAddrStore::InitAddr::selfAddressOf(int family) const
{
    ZQString name = m_hostName.isEmpty() ? hostName() : m_hostName;
    return SockAddrStore::nameToIP(name, family);
}

void SockAddrStore::Init(bool plqIPv6) { settings().init(plqIPv6); }
bool SockAddrStore::isInit() { return settings().isStarted(); }
bool SockAddrStore::isOSIPV6() { return settings().isOSIPv6(); }
bool SockAddrStore::isPLQIPV6() { return settings().isPLQIPv6(); }
bool SockAddrStore::isIPV6() { return settings().isIPv6(); }
const ZQString& SockAddrStore::localHost() { return settings().m_localhost; }
const ZQMBString& SockAddrStore::localMBHost() { return settings().m_mbLocalhost; }
const ZQString& SockAddrStore::ipv6Any() { return settings().m_any; }
const ZQString& SockAddrStore::getLocalhost() { return settings().localhostOf(); }
const ZQMBString& SockAddrStore::getMBLocalhost() { return settings().mbLocalhostOf(); }

// Both encodings are set together so that getLocalhost and getMBLocalhost agree.
void SockAddrStore::setLocalhost(const ZQString& name)
{
    settings().m_configuredLocalhost = name;
    settings().m_mbConfiguredLocalhost = name.toMultiByte();
}

const ZQString& SockAddrStore::getPublicIP() { return settings().m_publicIP; }
void SockAddrStore::setPublicIP(const ZQString& ip) { settings().m_publicIP = ip; }
const ZQString& SockAddrStore::getName() { return settings().m_hostName; }
const ZQString& SockAddrStore::getLoopBack(int family) { return settings().loopBackOf(family); }
const ZQString& SockAddrStore::getSelfIP(int family) { return settings().selfIPOf(family); }

unsigned char* SockAddrStore::getMACAddress(unsigned char* buf)
{
    unsigned char mac[6];
    if (!zqFirstHardwareAddress(mac))
        return nullptr;
    // A given buffer must hold six bytes. For null the caller receives a new array and must
    // release it with delete[]. On failure nothing is allocated and buf is left untouched.
    unsigned char* out = buf != nullptr ? buf : new unsigned char[6];
    std::memcpy(out, mac, 6);
    return out;
}

ZQString SockAddrStore::getIpv6Address(const sockaddr_in6* addr)
{
    if (addr == nullptr)
        return ZQString();
    char buf[256];
    if (zqAddressText(reinterpret_cast<const sockaddr*>(addr), static_cast<int>(sizeof(sockaddr_in6)), buf, sizeof buf) != 0)
        return ZQString();
    return ZQString(buf);
}

void SockAddrStore::InitAddr::trim(std::string& line)
{
    static const char kSpace[] = " \t\r\n\v\f";
    const size_t first = line.find_first_not_of(kSpace);
    if (first == std::string::npos) {
        line.clear();
        return;
    }
    // The tail goes first, which leaves the index in first valid. Two spaces, a b and a line end
    // become a b.
    line.erase(line.find_last_not_of(kSpace) + 1);
    line.erase(0, first);
}

bool SockAddrStore::InitAddr::hasFileSetting(const ZQMBString& path, const ZQMBString& key, const ZQMBString& value)
{
    // Binary mode may leave a carriage return at the end of a line; trim removes it.
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in)
        return false;
    for (std::string line; std::getline(in, line);) {
        trim(line);
        // Splits at the first equals sign: a=b=c has key a and value b=c. Spaces around the sign
        // count as part of key or value. One matching line is enough, even if another line gives
        // the key a different value.
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        if (line.compare(0, eq, key.c_str()) == 0 && line.compare(eq + 1, std::string::npos, value.c_str()) == 0)
            return true;
    }
    return false;
}
