#include "PLQMGUtils/ZQConnection.h"

#include <cstring>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQGatherBuffer.h"
#include "PLQMGUtils/ZQIORequest.h"
#include "platform/zqCompletionPort.h"
#include "platform/zqSocket.h"
#include "platform/zqWinsockErrors.h"

ZQConnection::ZQConnection(short family)
    : m_readRequest(new ZQIORequest), m_writeRequest(new ZQIORequest), m_lastWriteSize(0),
      m_socket(ZQ_INVALID_SOCKET), m_fd(ZQ_INVALID_SOCKET), m_port(nullptr), m_portGen(0)
{
    m_readRequest->isWrite = 0;
    m_writeRequest->isWrite = 1;
    m_peer.setFamily(family);
}

ZQConnection::~ZQConnection()
{
    if (m_port != nullptr && m_fd != ZQ_INVALID_SOCKET)
        zqPortDetach(m_port, m_fd, m_portGen);
    if (m_fd != ZQ_INVALID_SOCKET)
        zqSocketClose(m_fd);
    delete m_readRequest;
    delete m_writeRequest;
}

void ZQConnection::setSocket(int fd)
{
    if (m_fd != ZQ_INVALID_SOCKET && m_fd != fd)
        zqSocketClose(m_fd);
    m_fd = fd;
    m_socket.store(fd);
}

int ZQConnection::takeSocket()
{
    int fd = m_socket.exchange(ZQ_INVALID_SOCKET);
    if (fd != ZQ_INVALID_SOCKET && m_port != nullptr)
        zqPortDetach(m_port, fd, m_portGen);
    return fd;
}

bool ZQConnection::isReadPosted()
{
    return m_readRequest != nullptr && m_readRequest->readPosted != 0;
}

bool ZQConnection::isWritePosted()
{
    return m_writeRequest != nullptr && m_writeRequest->writePosted != 0;
}

void ZQConnection::setOwner(const ZQObjectPtr& owner)
{
    if (!owner)
        return;
    m_readRequest->context = owner;
    m_writeRequest->context = owner;
}

void ZQConnection::close()
{
    int fd = takeSocket();
    if (fd != ZQ_INVALID_SOCKET)
        zqSocketShutdown(fd);
}

void ZQConnection::abort()
{
    int fd = takeSocket();
    if (fd != ZQ_INVALID_SOCKET) {
        zqSocketSetOption(fd, ZQ_SO_LINGER_ZERO, 0);
        zqSocketShutdown(fd);
    }
}

ZQObjectPtr ZQConnection::getOwner()
{
    return m_readRequest == nullptr ? ZQObjectPtr() : m_readRequest->context;
}

bool ZQConnection::post(ZQIORequest* request, uint8_t ZQIORequest::*posted, void* data, unsigned length)
{
    if (request == nullptr)
        return false;
    request->*posted = 1;
    request->header.error = 0;
    request->header.bytes = 0;
    request->header.socket = m_socket.load();
    request->wsabuf.iov_base = data;
    request->wsabuf.iov_len = length;
    return postAsync(request);
}

bool ZQConnection::readAsync(void* data, unsigned length)
{
    return post(m_readRequest, &ZQIORequest::readPosted, data, length);
}

bool ZQConnection::readAsync(const ZQBuffer& buffer)
{
    if (m_readRequest == nullptr)
        return false;
    m_readRequest->buffer = buffer;
    return readAsync(buffer.writePos(), buffer.room());
}

bool ZQConnection::writeToAsync(const void*, unsigned, const SockAddrStore*)
{
    DumpAssertMessage("PLQMGUtils/ZQConnection.h", 326);
    return false;
}

bool ZQConnection::writeToAsync(const ZQGatherBuffer&, const SockAddrStore*)
{
    DumpAssertMessage("PLQMGUtils/ZQConnection.h", 325);
    return false;
}

bool ZQConnection::writeToAsync(const ZQBuffer&, const SockAddrStore*)
{
    DumpAssertMessage("PLQMGUtils/ZQConnection.h", 324);
    return false;
}

bool ZQConnection::writeAsync(const void* data, unsigned length)
{
    return post(m_writeRequest, &ZQIORequest::writePosted, const_cast<void*>(data), length);
}

bool ZQConnection::writeAsync(const ZQGatherBuffer& gather)
{
    if (!copyGather(gather))
        return false;
    return post(m_writeRequest, &ZQIORequest::writePosted, nullptr, 0);
}

bool ZQConnection::copyGather(const ZQGatherBuffer& gather)
{
    if (m_writeRequest == nullptr)
        return false;
    ZQGatherBuffer& own = m_writeRequest->gather;
    own.clear();
    if (!own.hasTable())
        own.setSegments(ZQSegmentsPtr(gather.count() + 64, nullptr));
    own.append(gather);
    m_lastWriteSize = own.getTotal();
    return true;
}

bool ZQConnection::writeAsync(const ZQBuffer& buffer)
{
    if (m_writeRequest == nullptr)
        return false;
    m_writeRequest->buffer = buffer;
    m_lastWriteSize = buffer.length();
    return writeAsync(buffer.begin(), buffer.length());
}

bool ZQConnection::postAsync(ZQIORequest* request)
{
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET || m_port == nullptr)
        return false;
    uint32_t rc;
    bool isWrite = request->isWrite != 0;
    if (isWrite) {
        if (!request->writePosted)
            DumpAssertMessage("PLQMGUtils/ZQConnection.cpp", 459);
        const ZQGatherBuffer& g = request->gather;
        if (g.hasTable() && g.count() > 0)
            rc = zqPortPostWrite(m_port, fd, m_portGen, &request->header, g.current(), g.count(), true, nullptr, 0);
        else
            rc = zqPortPostWrite(m_port, fd, m_portGen, &request->header, &request->wsabuf, 1, true, nullptr, 0);
    } else {
        if (!request->readPosted)
            DumpAssertMessage("PLQMGUtils/ZQConnection.cpp", 495);
        rc = zqPortPostRead(m_port, fd, m_portGen, &request->header, request->wsabuf.iov_base,
                            request->wsabuf.iov_len, nullptr, nullptr);
    }
    if (rc == 0 || rc == ZQ_ERROR_IO_PENDING)
        return true;
    if (m_socket.load() != ZQ_INVALID_SOCKET)
        reportError(isWrite ? u"ZQConnection::writeAsync" : u"ZQConnection::readAsync", int(rc));
    return false;
}

bool ZQConnection::isOrdinaryEnd(int code)
{
    switch (code) {
    case ZQ_WSAECONNRESET:
    case ZQ_ERROR_NETNAME_DELETED:
    case ZQ_WSAECONNABORTED:
    case ZQ_WSAENOTSOCK:
    case ZQ_WSAEINVAL:
    case ZQ_WSAESHUTDOWN:
    case ZQ_WSAEINTR: return true;
    default: return false;
    }
}

ZQString ZQConnection::errorText(int code)
{
    ZQString text;
    text.format(u"socket error %d", code);
    return text;
}

void ZQConnection::reportError(const ZQString& where, int code)
{
    if (isOrdinaryEnd(code))
        return;
    DiagnosticLogger::Instance()->log(WarningMessage(0x107, int(0xC00003F0), where, errorText(code)));
}

int ZQConnection::readFrom(void*, unsigned, SockAddrStore*)
{
    DumpAssertMessage("PLQMGUtils/ZQConnection.h", 341);
    return 0;
}

int ZQConnection::readBlocking(void* data, unsigned length)
{
    int n = read(data, length);
    while (n < 0) {
        int code = zqSocketLastError();
        if (code != ZQ_WSAEWOULDBLOCK && code != ZQ_WSAEINTR)
            return n;
        int fd = m_socket.load();
        if (fd == ZQ_INVALID_SOCKET || zqSocketWaitReadable(fd, -1) < 0)
            return n;
        n = read(data, length);
    }
    return n;
}

int ZQConnection::read(ZQBuffer& buffer)
{
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET)
        return 0;
    int n = zqSocketRecv(fd, buffer.writePos(), buffer.room());
    if (n > 0)
        buffer.extend(uint32_t(n));
    return n;
}

int ZQConnection::read(void* data, unsigned length)
{
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET)
        return 0;
    return zqSocketRecv(fd, data, length);
}

int ZQConnection::writeTo(const void*, unsigned, const SockAddrStore*)
{
    DumpAssertMessage("PLQMGUtils/ZQConnection.h", 363);
    return 0;
}

int ZQConnection::writeSyncTo(const ZQGatherBuffer&, const SockAddrStore*)
{
    DumpAssertMessage("PLQMGUtils/ZQConnection.h", 362);
    return 0;
}

int ZQConnection::writeTo(ZQBuffer&, const SockAddrStore*)
{
    DumpAssertMessage("PLQMGUtils/ZQConnection.h", 361);
    return 0;
}

int ZQConnection::write(const void* data, unsigned length, int)
{
    if (length == 0)
        return 0;
    int fd = m_socket.load();
    // Without a socket nothing was sent: 0, so the caller closes.
    if (fd == ZQ_INVALID_SOCKET)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    unsigned left = length;
    while (left > 0) {
        int n = zqSocketSend(fd, p, left);
        if (n < 1)
            return 0;
        p += n;
        left -= unsigned(n);
    }
    return int(length);
}

int ZQConnection::writeSync(const ZQGatherBuffer& gather, int)
{
    uint32_t total = gather.getTotal();
    int fd = m_socket.load();
    if (total == 0 || fd == ZQ_INVALID_SOCKET)
        return 0;
    const ZQWSABUF* entries = gather.current();
    size_t count = gather.count();
    size_t index = 0;
    size_t offset = 0;
    uint32_t left = total;
    ZQWSABUF batch[ZQ_IOV_MAX];
    while (left > 0 && index < count) {
        size_t k = 0;
        for (size_t i = index; i < count && k < ZQ_IOV_MAX; ++i, ++k) {
            batch[k] = entries[i];
            if (i == index) {
                batch[k].iov_base = static_cast<char*>(batch[k].iov_base) + offset;
                batch[k].iov_len -= offset;
            }
        }
        long n = zqSocketSendV(fd, batch, k, nullptr, 0);
        if (n < 0) {
            reportError(u"ZQConnection::writeSync", zqSocketLastError());
            return 0;
        }
        left -= uint32_t(n);
        size_t moved = size_t(n);
        while (index < count) {
            size_t room = entries[index].iov_len - offset;
            if (moved < room) {
                offset += moved;
                break;
            }
            moved -= room;
            offset = 0;
            ++index;
        }
    }
    return int(total);
}

int ZQConnection::write(ZQBuffer& buffer, int)
{
    if (buffer.length() == 0)
        return 0;
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET)
        return 0;
    int total = int(buffer.length());
    while (buffer.length() > 0) {
        int n = zqSocketSend(fd, buffer.begin(), buffer.length());
        if (n < 1)
            return 0;
        buffer.consume(uint32_t(n));
        if (buffer.getStart() > buffer.getEnd())
            DumpAssertMessage("PLQMGUtils/ZQConnection.cpp", __LINE__);
    }
    return total;
}

bool ZQConnection::isSecure()
{
    return false;
}

bool ZQConnection::duplicate(unsigned long, ZQBuffer& out)
{
    if (out.room() < ZQ_SOCKET_RECORD_SIZE) {
        DumpAssertMessage("PLQMGUtils/ZQConnection.cpp", 1057);
        return false;
    }
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET)
        return false;
    int type = zqSocketType(fd);
    if (type < 0)
        return false;
    uint8_t* record = out.writePos();
    std::memset(record, 0, ZQ_SOCKET_RECORD_SIZE);
    std::memcpy(record, &m_peer.getSockAddrStorage(), sizeof(sockaddr_storage));
    int32_t info[3] = {m_peer.getFamily(), type, 0};
    std::memcpy(record + 128, info, sizeof(info));
    int32_t own = fd;
    std::memcpy(record + 756, &own, sizeof(own));
    out.extend(ZQ_SOCKET_RECORD_SIZE);
    return true;
}

bool ZQConnection::attach(zqCompletionPort* port)
{
    if (m_port != nullptr)
        return false;
    int fd = m_socket.load();
    uint32_t gen = fd == ZQ_INVALID_SOCKET || port == nullptr ? 0 : zqPortAttach(port, fd, 1);
    if (gen == 0) {
        DiagnosticLogger::Instance()->log(
            WarningMessage(0x107, int(0xC00003F0), u"Failed to attach to completion port",
                           DiagnosticLogger::Instance()->getLastNativeErrorText()));
        return false;
    }
    m_portGen = gen;
    m_port = port;
    return true;
}

bool ZQConnection::releaseReadOwner()
{
    if (m_readRequest == nullptr || m_readRequest->readPosted)
        return false;
    m_readRequest->context = ZQObjectPtr();
    return true;
}

bool ZQConnection::releaseWriteOwner()
{
    if (m_writeRequest == nullptr || m_writeRequest->writePosted)
        return false;
    m_writeRequest->context = ZQObjectPtr();
    return true;
}

bool ZQConnection::releaseOwners()
{
    bool r = releaseReadOwner();
    bool w = releaseWriteOwner();
    return r && w;
}

bool ZQConnection::isReadIdle()
{
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET)
        return false;
    return zqSocketWaitReadable(fd, 0) == 0;
}

int ZQConnection::waitReadable(int ms)
{
    int fd = m_socket.load();
    return fd == ZQ_INVALID_SOCKET ? -1 : zqSocketWaitReadable(fd, ms);
}

int ZQConnection::waitWritable(int ms)
{
    int fd = m_socket.load();
    return fd == ZQ_INVALID_SOCKET ? -1 : zqSocketWaitWritable(fd, ms);
}

bool ZQConnection::setSendTimeout(int ms)
{
    int fd = m_socket.load();
    return fd != ZQ_INVALID_SOCKET && zqSocketSetOption(fd, ZQ_SO_SNDTIMEO, ms) == 0;
}

void ZQConnection::cachePeerAddress()
{
    m_peerText = m_peer.getIp();
}

const ZQMBString& ZQConnection::getPeerIP()
{
    if (m_peerIP.isEmpty())
        m_peerIP = m_peerText.toMultiByte();
    return m_peerIP;
}
