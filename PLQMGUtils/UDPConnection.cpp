#include "PLQMGUtils/UDPConnection.h"

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQGatherBuffer.h"
#include "PLQMGUtils/ZQIORequest.h"
#include "platform/zqCompletionPort.h"
#include "platform/zqSocket.h"
#include "platform/zqWinsockErrors.h"

UDPConnection::UDPConnection(bool broadcast, short family)
    : ZQConnection(family), m_broadcast(false), m_readAddressLength(0), m_writeAddressLength(0)
{
    int fd = zqSocketCreate(family, SOCK_DGRAM);
    if (fd >= 0) {
        setSocket(fd);
        if (broadcast)
            m_broadcast = zqSocketSetOption(fd, ZQ_SO_BROADCAST, 1) == 0;
    }
}

UDPConnection::~UDPConnection()
{
    close();
}

bool UDPConnection::readAsync(void* data, unsigned length)
{
    if (m_readRequest == nullptr)
        return false;
    // The whole storage, so an IPv6 source is not cut.
    m_readAddressLength = int(sizeof(sockaddr_storage));
    m_readRequest->addressLength = &m_readAddressLength;
    return ZQConnection::readAsync(data, length);
}

bool UDPConnection::postWriteTo(const SockAddrStore* to, void* data, unsigned length)
{
    ZQIORequest* r = m_writeRequest;
    if (to != nullptr) {
        r->peer = *to;
        m_writeAddressLength = to->getAddrLen();
        r->addressLength = &m_writeAddressLength;
    }
    return post(r, &ZQIORequest::writePosted, data, length);
}

bool UDPConnection::writeToAsync(const void* data, unsigned length, const SockAddrStore* to)
{
    return m_writeRequest != nullptr && postWriteTo(to, const_cast<void*>(data), length);
}

bool UDPConnection::writeToAsync(const ZQGatherBuffer& gather, const SockAddrStore* to)
{
    return copyGather(gather) && postWriteTo(to, nullptr, 0);
}

bool UDPConnection::writeToAsync(const ZQBuffer& buffer, const SockAddrStore* to)
{
    if (m_writeRequest == nullptr)
        return false;
    m_writeRequest->buffer = buffer;
    m_lastWriteSize = buffer.length();
    return postWriteTo(to, buffer.begin(), buffer.length());
}

bool UDPConnection::postAsync(ZQIORequest* request)
{
    if (request->addressLength == nullptr || *request->addressLength == 0)
        return ZQConnection::postAsync(request);
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET || m_port == nullptr)
        return false;
    bool isWrite = request->isWrite != 0;
    uint32_t rc;
    // The record's address is written by the receive and read by the send.
    sockaddr* address = const_cast<sockaddr*>(request->peer.getSockAddr());
    if (isWrite) {
        const ZQGatherBuffer& g = request->gather;
        if (g.hasTable() && g.count() > 0)
            rc = zqPortPostWrite(m_port, fd, m_portGen, &request->header, g.current(), g.count(), false, address,
                                 *request->addressLength);
        else
            rc = zqPortPostWrite(m_port, fd, m_portGen, &request->header, &request->wsabuf, 1, false, address,
                                 *request->addressLength);
    } else {
        rc = zqPortPostRead(m_port, fd, m_portGen, &request->header, request->wsabuf.iov_base,
                            request->wsabuf.iov_len, address, request->addressLength);
    }
    if (rc == 0 || rc == ZQ_ERROR_IO_PENDING)
        return true;
    reportError(isWrite ? u"UDPConnection::writeAsync" : u"UDPConnection::readAsync", int(rc));
    if (isWrite) {
        request->writePosted = 0;
        releaseWriteOwner();
    } else {
        request->readPosted = 0;
        releaseReadOwner();
    }
    return false;
}

int UDPConnection::readFrom(void* data, unsigned length, SockAddrStore* from)
{
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET)
        return 0;
    sockaddr_storage source{};
    int sourceLength = sizeof(source);
    int n = zqSocketRecvFrom(fd, data, length, reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (n >= 0 && from != nullptr)
        *from = source;
    return n;
}

int UDPConnection::writeTo(const void* data, unsigned length, const SockAddrStore* to)
{
    if (length == 0)
        return 0;
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET || to == nullptr)
        return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    unsigned left = length;
    while (left > 0) {
        int n = zqSocketSendTo(fd, p, left, to->getSockAddr(), to->getAddrLen());
        if (n < 1)
            return 0;
        p += n;
        left -= unsigned(n);
    }
    return int(length);
}

int UDPConnection::writeTo(ZQBuffer& buffer, const SockAddrStore* to)
{
    if (buffer.length() == 0)
        return 0;
    int fd = m_socket.load();
    if (fd == ZQ_INVALID_SOCKET || to == nullptr)
        return 0;
    int total = int(buffer.length());
    while (buffer.length() > 0) {
        int n = zqSocketSendTo(fd, buffer.begin(), buffer.length(), to->getSockAddr(), to->getAddrLen());
        if (n < 1)
            return 0;
        buffer.consume(uint32_t(n));
    }
    return total;
}

int UDPConnection::writeSyncTo(const ZQGatherBuffer& gather, const SockAddrStore* to)
{
    uint32_t total = gather.getTotal();
    int fd = m_socket.load();
    if (total == 0 || fd == ZQ_INVALID_SOCKET || to == nullptr)
        return 0;
    long n = zqSocketSendV(fd, gather.current(), gather.count(), to->getSockAddr(), to->getAddrLen());
    if (n < 0) {
        int code = zqSocketLastError();
        if (code != ZQ_WSAECONNRESET && code != ZQ_ERROR_NETNAME_DELETED && code != ZQ_WSAECONNABORTED &&
            code != ZQ_WSAENOTSOCK)
            DiagnosticLogger::Instance()->log(
                WarningMessage(0x107, int(0xC00003F0), u"ZQConnection::writeSync", errorText(code)));
        return 0;
    }
    return int(total);
}
