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
    return ::close(socket) == 0 || errno == EINTR;
}
