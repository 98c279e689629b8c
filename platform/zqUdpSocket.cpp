/*
 * Wraps the Linux calls for IPv4 datagram sockets behind plain int handles, where 0 or less means
 * no socket. Nothing is remembered here between calls, so the caller carries the handle from open
 * through bind, reads and sends to close. The media reads and sends pass MSG_DONTWAIT themselves,
 * so they return at once whether or not zqUdpSocketSetNonBlocking was called. An interrupted read
 * or send is repeated, and an empty receive queue counts as 0, not as an error.
 */
#include "platform/zqUdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int zqUdpSocketOpen()
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    // Descriptor 0 is free when the process has closed its standard input. The duplicate is asked
    // for at 1 or above and made before 0 is closed; if that fails, fd becomes -1 and the caller
    // gets 0.
    if (fd == 0) {
        // 0 means "no socket" to the callers.
        int other = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        fd = other;
    }
    return fd < 0 ? 0 : fd;
}

bool zqUdpSocketBind(int socket, const char* address, unsigned port)
{
    // The range check must come before the cast to 16 bits: 65536 would turn into 0, which lets
    // the kernel pick a port. A real 0 is accepted, and zqUdpSocketLocalPort then tells the port
    // chosen.
    if (socket <= 0 || address == nullptr || port > 65535)
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1)
        return false;
    return ::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
}

bool zqUdpSocketLocalPort(int socket, unsigned& port)
{
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (socket <= 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET)
        return false;
    port = ntohs(local.sin_port);
    return true;
}

bool zqUdpSocketClose(int socket)
{
    if (socket <= 0)
        return false;
    // On Linux the descriptor is already released when close reports EINTR, and a second close
    // could hit one that another thread has just been given.
    return ::close(socket) == 0 || errno == EINTR;
}

bool zqUdpSocketSetNonBlocking(int socket)
{
    if (socket <= 0)
        return false;
    int flags = ::fcntl(socket, F_GETFL, 0);
    return flags >= 0 && ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool zqUdpSocketSetBufferSize(int socket, bool receive, int size)
{
    if (socket <= 0 || size <= 0)
        return false;
    return ::setsockopt(socket, SOL_SOCKET, receive ? SO_RCVBUF : SO_SNDBUF, &size, sizeof(size)) == 0;
}

int zqUdpSocketRaiseReceiveBuffer(int socket, int size)
{
    if (socket <= 0 || size <= 0)
        return -1;
    // The forced form needs a privilege (CAP_NET_ADMIN); the plain option is silently limited by
    // the kernel. The size is therefore read back: a granted request for 65536 reads as 131072,
    // and half of that is returned.
    if (::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0 &&
        ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0)
        return -1;
    int got = 0;
    socklen_t length = sizeof(got);
    if (::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &got, &length) != 0)
        return -1;
    return got / 2;
}

long zqUdpSocketPendingBytes(int socket)
{
    if (socket <= 0)
        return -1;
    char probe;
    for (;;) {
        // One byte is enough, as MSG_TRUNC makes recv return the datagram's full length and
        // MSG_PEEK leaves it queued. A waiting empty datagram also gives 0.
        ssize_t n = ::recv(socket, &probe, sizeof(probe), MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        // ECONNREFUSED reports an ICMP error of an earlier send; the socket
        // itself is fine, nothing is waiting.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ? 0 : -1;
    }
}

long zqUdpSocketReceive(int socket, void* data, unsigned long capacity, uint32_t& fromAddress, unsigned& fromPort)
{
    if (socket <= 0 || data == nullptr)
        return -1;
    for (;;) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        ssize_t n = ::recvfrom(socket, data, capacity, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (n >= 0) {
            fromAddress = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
            fromPort = from.sin_family == AF_INET ? ntohs(from.sin_port) : 0;
            return static_cast<long>(n);
        }
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ? 0 : -1;
    }
}

int zqUdpSocketReceiveMany(int socket, zqUdpDatagram* datagrams, unsigned count)
{
    constexpr unsigned kMost = 16;
    if (socket <= 0 || datagrams == nullptr || count == 0 || count > kMost)
        return -1;
    mmsghdr headers[kMost];
    iovec parts[kMost];
    sockaddr_in senders[kMost];
    for (unsigned i = 0; i < count; ++i) {
        parts[i].iov_base = datagrams[i].data;
        parts[i].iov_len = datagrams[i].capacity;
        senders[i] = sockaddr_in{};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_name = &senders[i];
        headers[i].msg_hdr.msg_namelen = sizeof(senders[i]);
        headers[i].msg_hdr.msg_iov = &parts[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
        int n = ::recvmmsg(socket, headers, count, MSG_DONTWAIT, nullptr);
        if (n >= 0) {
            for (int i = 0; i < n; ++i) {
                const sockaddr_in& from = senders[i];
                // msg_namelen now holds the length the kernel wrote, so a missing or short sender
                // address is reported as address 0 and port 0.
                const bool ipv4 = headers[i].msg_hdr.msg_namelen >= sizeof(from) && from.sin_family == AF_INET;
                datagrams[i].length = headers[i].msg_len;
                datagrams[i].fromAddress = ipv4 ? from.sin_addr.s_addr : 0;
                datagrams[i].fromPort = ipv4 ? ntohs(from.sin_port) : 0;
            }
            return n;
        }
        if (errno == EINTR)
            continue;
        // As for one datagram: an ICMP error of an earlier send leaves the
        // socket usable with nothing waiting.
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED ? 0 : -1;
    }
}

bool zqUdpParseAddress(const char* address, uint32_t& out)
{
    in_addr parsed{};
    if (address == nullptr || ::inet_pton(AF_INET, address, &parsed) != 1)
        return false;
    out = parsed.s_addr;
    return true;
}

long zqUdpSocketSendTo(int socket, const void* data, unsigned long length, uint32_t address, unsigned port)
{
    if (socket <= 0 || data == nullptr || port == 0 || port > 65535)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // No byte swap: address is already in network order, as zqUdpParseAddress gives it, while port
    // arrives in host order.
    to.sin_addr.s_addr = address;
    for (;;) {
        ssize_t n = ::sendto(socket, data, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                             sizeof(to));
        if (n >= 0)
            return static_cast<long>(n);
        if (errno != EINTR)
            return -1;
    }
}
