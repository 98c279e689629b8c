/*
 * Creates ZQConnection objects for stream and datagram sockets. A stream bridge opens a listener
 * with createListener and then calls accept, which passes the peer through the allow and deny
 * lists; connect serves both kinds, and bind the datagram side. closeListener may end an accept
 * that waits in another thread, with m_closed and m_listener as the shared state. sendRecord,
 * receiveRecord and import move a connected socket over a Unix socket: the first sends the record
 * with its descriptor, the second stores the local descriptor in it, and import builds the
 * connection.
 */
#include "PLQMGUtils/ZQCommBridge.h"

#include <cstdlib>
#include <cstring>

#include <netinet/in.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/UDPConnection.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQConnection.h"
#include "platform/zqSocket.h"

namespace {

// A negative size leaves the system's setting alone, while 0 is passed on. The descriptor stays
// open on failure; closing it is up to the caller.
bool setBuffers(int fd, int sendBuffer, int receiveBuffer, ZQString& error, const ZQString& prefix)
{
    if (sendBuffer >= 0 && zqSocketSetOption(fd, ZQ_SO_SNDBUF, sendBuffer) != 0) {
        error = prefix;
        error += u"Unable to set send buffer size.";
        return false;
    }
    if (receiveBuffer >= 0 && zqSocketSetOption(fd, ZQ_SO_RCVBUF, receiveBuffer) != 0) {
        error = prefix;
        error += u"Unable to set receive buffer size.";
        return false;
    }
    return true;
}

} // namespace

ZQCommBridge::ZQCommBridge(int kind) : m_kind(kind), m_listener(ZQ_INVALID_SOCKET), m_family(0), m_word(0), m_closed(false)
{
    init(kind);
}

ZQCommBridge::ZQCommBridge(const ZQCommBridge& other)
    : m_kind(other.m_kind), m_listener(other.m_listener.load()), m_family(other.m_family), m_word(other.m_word),
      m_closed(other.m_closed.load())
{
}

ZQCommBridge& ZQCommBridge::operator=(const ZQCommBridge& other)
{
    m_kind = other.m_kind;
    m_listener.store(other.m_listener.load());
    m_family = other.m_family;
    m_word = other.m_word;
    m_closed.store(other.m_closed.load());
    return *this;
}

ZQCommBridge::~ZQCommBridge()
{
    term();
}

void ZQCommBridge::init(int kind)
{
    // Without an initialised SockAddrStore the whole process exits with code 111; the caller gets
    // no error to handle.
    if (!SockAddrStore::isInit())
        std::exit(111);
    m_kind = kind;
    m_listener.store(ZQ_INVALID_SOCKET);
}

void ZQCommBridge::term()
{
    closeListener();
}

void ZQCommBridge::closeListener()
{
    if (m_kind != STREAM)
        return;
    // The flag first, so the woken accept knows the failure is the end.
    m_closed.store(true);
    // The exchange gives the descriptor to one caller only, so a second or simultaneous call finds
    // ZQ_INVALID_SOCKET and does not close it twice. The shutdown comes before the close because
    // closing alone need not wake a blocked accept.
    int fd = m_listener.exchange(ZQ_INVALID_SOCKET);
    if (fd != ZQ_INVALID_SOCKET) {
        zqSocketShutdown(fd);
        zqSocketClose(fd);
    }
}

bool ZQCommBridge::createListener(SockAddrStore* address, ZQString& error, int sendBuffer, int receiveBuffer,
                                  int backlog)
{
    if (m_kind != STREAM || address == nullptr)
        return false;
    ZQString prefix;
    prefix.format(u"ZQCommBridge::createListener %S:%d%S: ", address->getIp().c_str(), int(address->getPort()),
                  address->getStrFamily().c_str());
    m_family = address->getFamily();
    int fd = zqSocketCreate(m_family, SOCK_STREAM);
    if (fd < 0) {
        error = prefix;
        error += u"create socket failed.";
        return false;
    }
    // Cleared before the descriptor is visible, so an accept that picks it up does not take a real
    // failure for a shutdown left over from the last listener.
    m_closed.store(false);
    m_listener.store(fd);
    // From here on a failure leaves fd in m_listener, where closeListener or the destructor closes
    // it, so these paths do not close it themselves.
    if (zqSocketSetOption(fd, ZQ_SO_REUSEADDR, 1) != 0) {
        error = prefix;
        error += u"can't set SO_REUSEADDR.";
        return false;
    }
    if (!setBuffers(fd, sendBuffer, receiveBuffer, error, prefix))
        return false;
    if (zqSocketBind(fd, address->getSockAddr(), address->getAddrLen()) != 0 || zqSocketListen(fd, backlog) != 0) {
        error = prefix;
        error += u"bind failed!!!";
        return false;
    }
    return true;
}

ZQConnection* ZQCommBridge::createServerConnection(void*)
{
    return new ZQConnection(AF_INET);
}

ZQConnection* ZQCommBridge::createClientConnection(void*, const ZQString&, long)
{
    return new ZQConnection(AF_INET);
}

// A null result needs error to explain it: true means a real accept failure or a peer refused by
// the lists, false means the listener is not open or the bridge is not a stream one. The
// connection is made before the wait, so each failing path after that deletes it.
ZQConnection* ZQCommBridge::accept(const ZQFilterList& allow, const ZQFilterList& deny, const ZQString& order,
                                   ZQDNSLookupTable* table, void* arg, bool* error)
{
    if (error != nullptr)
        *error = false;
    if (m_kind != STREAM)
        return nullptr;
    ZQConnection* conn = createServerConnection(arg);
    sockaddr_storage peer{};
    int length = sizeof(peer);
    int listener = m_listener.load();
    int fd = listener == ZQ_INVALID_SOCKET ? -1 : zqSocketAccept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd < 0) {
        if (!m_closed.load() && m_listener.load() != ZQ_INVALID_SOCKET) {
            if (error != nullptr)
                *error = true;
            ZQString text;
            text.format(u"error %d", zqSocketLastError());
            DiagnosticLogger::Instance()->trace(InformationMessage(0x110, 0x40000574, text), 1);
        }
        delete conn;
        return nullptr;
    }
    conn->setSocket(fd);
    conn->getPeer() = peer;
    // The peer must be in its final form before the lists are checked. For an unspecified address
    // the socket is asked first, as its answer may itself be mapped; a v4-mapped address then
    // becomes plain IPv4, and that is what the lists see.
    if (SockAddrStore::isIPV6()) {
        if (conn->getPeer().isAddrAny()) {
            int len = sizeof(peer);
            if (zqSocketPeerName(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
                conn->getPeer() = peer;
        }
        if (conn->getPeer().isAddrV4Mapped()) {
            SockAddrStore v4;
            if (v4.getV4AddrFromMapped(conn->getPeer()))
                conn->getPeer() = v4;
        }
    }
    if (acceptConnection(conn, allow, deny, order, table)) {
        zqSocketSetOption(fd, ZQ_SO_KEEPALIVE, 1);
        zqSocketSetOption(fd, ZQ_TCP_NODELAY, 1);
        conn->cachePeerAddress();
        return conn;
    }
    ZQString who = conn->getPeer().getIp();
    who += conn->getPeer().getStrFamily();
    DiagnosticLogger::Instance()->trace(InformationMessage(0x10B, int(0x8000040C), who), 1);
    if (error != nullptr)
        *error = true;
    delete conn;
    return nullptr;
}

bool ZQCommBridge::isKnownOrder(const ZQString& order)
{
    return order.equalsIgnoreCase(u"DA") || order.equalsIgnoreCase(u"AD");
}

bool ZQCommBridge::acceptConnection(ZQConnection* conn, const ZQFilterList& allow, const ZQFilterList& deny,
                                    const ZQString& order, ZQDNSLookupTable* table)
{
    if (conn == nullptr)
        return false;
    return acceptAddress(&conn->getPeer(), allow, deny, order, table);
}

// With deny first a peer is refused only if it is in deny and not in allow; with allow first it
// must be in allow and not in deny. So a peer in both lists, or in neither, passes under DA and
// fails under AD. Two empty lists admit everyone, even a null peer.
bool ZQCommBridge::acceptAddress(const SockAddrStore* peer, const ZQFilterList& allow, const ZQFilterList& deny,
                                 const ZQString& order, ZQDNSLookupTable* table)
{
    if (allow.empty() && deny.empty())
        return true;
    if (peer == nullptr)
        return false;
    // An order that is neither DA nor AD follows the lists: with allow empty it is deny first,
    // since allow first would refuse every peer.
    bool denyFirst = order.equalsIgnoreCase(u"DA") || (!isKnownOrder(order) && allow.empty());
    if (denyFirst)
        return !(inFilterList(peer, deny, table) && !inFilterList(peer, allow, table));
    if (!inFilterList(peer, allow, table))
        return false;
    return !inFilterList(peer, deny, table);
}

bool ZQCommBridge::inFilterList(const SockAddrStore* address, const ZQFilterList& list, ZQDNSLookupTable* table)
{
    // A peer without IP text matches nothing, not even an entry of all.
    if (address == nullptr || address->getIp().isEmpty() || list.empty())
        return false;
    for (const ZQString& entry : list) {
        if (entry.equalsIgnoreCase(u"all") || address->isAddrMatched(entry, table))
            return true;
    }
    return false;
}

// Judge the outcome by the returned pointer, not by error: a name that does not resolve gives null
// with error unchanged, and an address that failed before a later one succeeded leaves its text
// behind. The datagram branch does not use the buffer sizes or the interface.
ZQConnection* ZQCommBridge::connect(const ZQString& host, long port, ZQString& error, int sendBuffer,
                                    int receiveBuffer, const char* interfaceName, void* arg)
{
    ZQString name = host.isEmpty() ? SockAddrStore::localHost() : host;
    if (m_kind == DATAGRAM) {
        UDPConnection* conn = new UDPConnection(false, AF_INET);
        SockAddrStore target(name, SockAddrStore::ResolveByName, short(port), AF_INET, SockAddrStore::ProtoUDP);
        if (target.getLastError() != 0) {
            delete conn;
            return nullptr;
        }
        for (unsigned i = 0; i < target.getAddrCount(); ++i) {
            const SockAddrStore* a = target.getAddr(i);
            if (zqSocketConnect(conn->getSocket(), a->getSockAddr(), a->getAddrLen()) == 0) {
                conn->getPeer() = a->getSockAddrStorage();
                conn->cachePeerAddress();
                return conn;
            }
            error = u"Connect failed.";
        }
        delete conn;
        return nullptr;
    }
    ZQConnection* conn = createClientConnection(arg, host, port);
    SockAddrStore target(name, SockAddrStore::ResolveByName, short(port), AF_INET, SockAddrStore::ProtoTCP);
    if (target.getLastError() != 0) {
        delete conn;
        return nullptr;
    }
    for (unsigned i = 0; i < target.getAddrCount(); ++i) {
        const SockAddrStore* a = target.getAddr(i);
        // Each address gets a socket of its own, made for that address's family, so a failed
        // attempt leaves no state for the next.
        int fd = zqSocketCreate(a->getFamily(), SOCK_STREAM);
        if (fd < 0) {
            error = u"Connect failed";
            continue;
        }
        bool ok = setBuffers(fd, sendBuffer, receiveBuffer, error, ZQString());
        if (ok && interfaceName != nullptr && interfaceName[0] != '\0') {
            ZQString itf(interfaceName);
            SockAddrStore::RemoveSquareBrackets(itf);
            // Port 0 lets the system pick the local port. The local addresses are tried until one
            // binds; if none does, the attempt fails before connecting.
            SockAddrStore local(itf, SockAddrStore::ResolveByAddr, 0, a->getFamily(), SockAddrStore::ProtoTCP);
            ok = false;
            for (unsigned j = 0; local.getLastError() == 0 && j < local.getAddrCount() && !ok; ++j)
                ok = zqSocketBind(fd, local.getAddr(j)->getSockAddr(), local.getAddr(j)->getAddrLen()) == 0;
            if (!ok)
                error.format(u"Failed to bind socket to interface : %s", interfaceName);
        }
        if (ok) {
            zqSocketSetOption(fd, ZQ_TCP_NODELAY, 1);
            ok = zqSocketConnect(fd, a->getSockAddr(), a->getAddrLen()) == 0;
            if (!ok)
                error = u"Connect failed";
        }
        // conn takes fd over only here, after everything worked. An address without IP text counts
        // as failed, and its socket is closed below like the others.
        if (ok && !a->getIp().isEmpty()) {
            conn->getPeer() = a->getSockAddrStorage();
            conn->setSocket(fd);
            conn->cachePeerAddress();
            return conn;
        }
        zqSocketClose(fd);
    }
    delete conn;
    return nullptr;
}

ZQConnection* ZQCommBridge::bind(const ZQString& address, long port, bool reuse)
{
    if (m_kind == STREAM) {
        DumpAssertMessage("PLQMGUtils/ZQCommBridge.cpp", 286);
        return nullptr;
    }
    bool v6 = SockAddrStore::isIPV6();
    UDPConnection* conn = new UDPConnection(false, v6 ? AF_INET6 : AF_INET);
    SockAddrStore local(address, SockAddrStore::ResolveByAddr, short(port), v6 ? AF_INET6 : AF_INET,
                        SockAddrStore::ProtoUDP);
    int fd = conn->getSocket();
    // Address reuse counts only when set before the bind, and the short circuit keeps that order:
    // if setting it fails, the bind is not tried.
    if ((reuse && zqSocketSetOption(fd, ZQ_SO_REUSEADDR, 1) != 0) ||
        zqSocketBind(fd, local.getSockAddr(), local.getAddrLen()) != 0) {
        delete conn;
        return nullptr;
    }
    if (v6) {
        static const uint8_t allNodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        // A host without IPv6 multicast still serves unicast: keep the socket.
        if (zqSocketJoinV6Group(fd, allNodes) != 0) {
            DiagnosticLogger::Instance()->log(WarningMessage(0x107, int(0xC00003F0), u"ZQCommBridge::bind ff02::1",
                                                             ZQConnection::errorText(zqSocketLastError())));
        }
    }
    return conn;
}

bool ZQCommBridge::isSecure()
{
    return false;
}

ZQConnection* ZQCommBridge::import(ZQBuffer& buffer)
{
    if (buffer.length() < ZQ_SOCKET_RECORD_SIZE) {
        DumpAssertMessage("PLQMGUtils/ZQCommBridge.cpp", 642);
        return nullptr;
    }
    uint8_t record[ZQ_SOCKET_RECORD_SIZE];
    std::memcpy(record, buffer.begin(), sizeof(record));
    // Consumed before the descriptor is checked, so a rejected record does not stay at the front
    // of the buffer.
    buffer.consume(ZQ_SOCKET_RECORD_SIZE);
    int32_t fd = ZQ_INVALID_SOCKET;
    std::memcpy(&fd, record + 756, sizeof(fd));
    // The type test comes before any change, so the options set and the closes below act on a
    // stream socket only.
    if (fd < 0 || zqSocketType(fd) != SOCK_STREAM)
        return nullptr;
    static const zqSocketOption kept[] = {ZQ_SO_RCVBUF, ZQ_SO_SNDBUF, ZQ_SO_KEEPALIVE, ZQ_TCP_NODELAY};
    for (zqSocketOption option : kept) {
        int value = 0;
        if (zqSocketGetOption(fd, option, &value) != 0 || zqSocketSetOption(fd, option, value) != 0) {
            zqSocketClose(fd);
            return nullptr;
        }
    }
    // The peer address is the socket's own, not what the record claims.
    sockaddr_storage peer{};
    int length = sizeof(peer);
    if (zqSocketPeerName(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        zqSocketClose(fd);
        return nullptr;
    }
    ZQConnection* conn = new ZQConnection(AF_INET);
    conn->getPeer() = peer;
    conn->setSocket(fd);
    conn->cachePeerAddress();
    return conn;
}

// The record at the front of the buffer carries its descriptor number at byte 756, and that
// descriptor is also handed over beside the bytes. The record is consumed only after a full send,
// so after a failure it is still there to send again.
bool ZQCommBridge::sendRecord(int unixSocket, ZQBuffer& buffer)
{
    if (buffer.length() < ZQ_SOCKET_RECORD_SIZE)
        return false;
    int32_t fd = ZQ_INVALID_SOCKET;
    std::memcpy(&fd, buffer.begin() + 756, sizeof(fd));
    if (zqSocketSendWithDescriptor(unixSocket, buffer.begin(), ZQ_SOCKET_RECORD_SIZE, fd) !=
        int(ZQ_SOCKET_RECORD_SIZE))
        return false;
    buffer.consume(ZQ_SOCKET_RECORD_SIZE);
    return true;
}

// Reads straight into the buffer's free space and extends the buffer only at the end, so a failed
// receive adds nothing to its length.
bool ZQCommBridge::receiveRecord(int unixSocket, ZQBuffer& buffer)
{
    if (buffer.room() < ZQ_SOCKET_RECORD_SIZE)
        return false;
    int fd = ZQ_INVALID_SOCKET;
    int n = zqSocketRecvWithDescriptor(unixSocket, buffer.writePos(), ZQ_SOCKET_RECORD_SIZE, &fd);
    if (n != int(ZQ_SOCKET_RECORD_SIZE) || fd < 0) {
        // A short record can still have brought a descriptor, which would stay open unnoticed if
        // it were not closed here.
        if (fd >= 0)
            zqSocketClose(fd);
        return false;
    }
    int32_t local = fd;
    // The number in the record is the sender's and means nothing in this process: what was 12
    // there may have arrived as 31. It is overwritten with the local one, which import reads from
    // the same place.
    std::memcpy(buffer.writePos() + 756, &local, sizeof(local));
    buffer.extend(ZQ_SOCKET_RECORD_SIZE);
    return true;
}
