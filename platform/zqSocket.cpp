#include "platform/zqSocket.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "platform/zqWinsockErrors.h"

namespace {

thread_local int t_lastError = 0;

int fail()
{
    t_lastError = zqWinsockErrorFromErrno(errno);
    return -1;
}

bool optionLevel(zqSocketOption option, int& level, int& name)
{
    switch (option) {
    case ZQ_SO_REUSEADDR: level = SOL_SOCKET; name = SO_REUSEADDR; return true;
    case ZQ_SO_SNDBUF: level = SOL_SOCKET; name = SO_SNDBUF; return true;
    case ZQ_SO_RCVBUF: level = SOL_SOCKET; name = SO_RCVBUF; return true;
    case ZQ_SO_KEEPALIVE: level = SOL_SOCKET; name = SO_KEEPALIVE; return true;
    case ZQ_SO_BROADCAST: level = SOL_SOCKET; name = SO_BROADCAST; return true;
    case ZQ_TCP_NODELAY: level = IPPROTO_TCP; name = TCP_NODELAY; return true;
    default: return false;
    }
}

} // namespace

int zqSocketLastError()
{
    return t_lastError;
}

int zqSocketCreate(int family, int type)
{
    int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
    return fd < 0 ? fail() : fd;
}

int zqSocketClose(int fd)
{
    return ::close(fd) < 0 ? fail() : 0;
}

int zqSocketShutdown(int fd)
{
    return ::shutdown(fd, SHUT_RDWR) < 0 ? fail() : 0;
}

int zqSocketSetOption(int fd, zqSocketOption option, int value)
{
    int rc;
    if (option == ZQ_SO_SNDTIMEO) {
        timeval tv{value / 1000, (value % 1000) * 1000};
        rc = ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    } else if (option == ZQ_SO_LINGER_ZERO) {
        linger l{1, 0};
        rc = ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    } else {
        int level = 0, name = 0;
        if (!optionLevel(option, level, name)) {
            errno = EINVAL;
            return fail();
        }
        rc = ::setsockopt(fd, level, name, &value, sizeof(value));
    }
    return rc < 0 ? fail() : 0;
}

int zqSocketGetOption(int fd, zqSocketOption option, int* value)
{
    int level = 0, name = 0;
    if (!optionLevel(option, level, name)) {
        errno = EINVAL;
        return fail();
    }
    socklen_t len = sizeof(*value);
    return ::getsockopt(fd, level, name, value, &len) < 0 ? fail() : 0;
}

int zqSocketBind(int fd, const sockaddr* addr, int length)
{
    return ::bind(fd, addr, static_cast<socklen_t>(length)) < 0 ? fail() : 0;
}

int zqSocketListen(int fd, int backlog)
{
    return ::listen(fd, backlog) < 0 ? fail() : 0;
}

int zqSocketAccept(int fd, sockaddr* addr, int* length)
{
    for (;;) {
        socklen_t len = static_cast<socklen_t>(*length);
        int rc = ::accept4(fd, addr, &len, SOCK_CLOEXEC);
        if (rc >= 0) {
            *length = static_cast<int>(len);
            return rc;
        }
        if (errno != EINTR)
            return fail();
    }
}

int zqSocketConnect(int fd, const sockaddr* addr, int length)
{
    return ::connect(fd, addr, static_cast<socklen_t>(length)) < 0 ? fail() : 0;
}

int zqSocketPeerName(int fd, sockaddr* addr, int* length)
{
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getpeername(fd, addr, &len) < 0)
        return fail();
    *length = static_cast<int>(len);
    return 0;
}

int zqSocketLocalName(int fd, sockaddr* addr, int* length)
{
    socklen_t len = static_cast<socklen_t>(*length);
    if (::getsockname(fd, addr, &len) < 0)
        return fail();
    *length = static_cast<int>(len);
    return 0;
}

int zqSocketRecv(int fd, void* data, size_t length)
{
    ssize_t n = ::recv(fd, data, length, 0);
    return n < 0 ? fail() : static_cast<int>(n);
}

int zqSocketSend(int fd, const void* data, size_t length)
{
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    return n < 0 ? fail() : static_cast<int>(n);
}

long zqSocketSendV(int fd, const ZQWSABUF* entries, size_t count, const sockaddr* to, int toLength)
{
    msghdr msg{};
    msg.msg_iov = const_cast<ZQWSABUF*>(entries);
    msg.msg_iovlen = count < ZQ_IOV_MAX ? count : ZQ_IOV_MAX;
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to == nullptr ? 0 : static_cast<socklen_t>(toLength);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    return n < 0 ? fail() : static_cast<long>(n);
}

int zqSocketRecvFrom(int fd, void* data, size_t length, sockaddr* from, int* fromLength)
{
    socklen_t len = fromLength == nullptr ? 0 : static_cast<socklen_t>(*fromLength);
    ssize_t n = ::recvfrom(fd, data, length, 0, from, fromLength == nullptr ? nullptr : &len);
    if (n < 0)
        return fail();
    if (fromLength != nullptr)
        *fromLength = static_cast<int>(len);
    return static_cast<int>(n);
}

int zqSocketSendTo(int fd, const void* data, size_t length, const sockaddr* to, int toLength)
{
    ssize_t n = ::sendto(fd, data, length, MSG_NOSIGNAL, to, static_cast<socklen_t>(toLength));
    return n < 0 ? fail() : static_cast<int>(n);
}

static int waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeoutMs);
        if (rc >= 0)
            return rc;
        if (errno != EINTR)
            return fail();
    }
}

int zqSocketWaitReadable(int fd, int timeoutMs)
{
    return waitFor(fd, POLLIN, timeoutMs);
}

int zqSocketWaitWritable(int fd, int timeoutMs)
{
    return waitFor(fd, POLLOUT, timeoutMs);
}

int zqSocketJoinV6Group(int fd, const void* group16)
{
    ipv6_mreq req{};
    std::memcpy(&req.ipv6mr_multiaddr, group16, 16);
    req.ipv6mr_interface = 0;
    return ::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof(req)) < 0 ? fail() : 0;
}

int zqSocketUnixPair(int fds[2])
{
    return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0 ? fail() : 0;
}

int zqSocketSendWithDescriptor(int unixFd, const void* data, size_t length, int descriptor)
{
    iovec iov{const_cast<void*>(data), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof(int));
    ssize_t n = ::sendmsg(unixFd, &msg, MSG_NOSIGNAL);
    return n < 0 ? fail() : static_cast<int>(n);
}

int zqSocketRecvWithDescriptor(int unixFd, void* data, size_t length, int* descriptor)
{
    *descriptor = ZQ_INVALID_SOCKET;
    iovec iov{data, length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(unixFd, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
    if (n < 0)
        return fail();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            std::memcpy(descriptor, CMSG_DATA(c), sizeof(int));
    }
    return static_cast<int>(n);
}

int zqSocketType(int fd)
{
    int type = 0;
    socklen_t len = sizeof(type);
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 ? fail() : type;
}
