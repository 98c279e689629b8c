#include "platform/zqUdpRoute.h"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

bool zqLocalAddressToward(const char* destination, int port, char* out, size_t size)
{
    if (destination == nullptr || out == nullptr)
        return false;
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, destination, &to.sin_addr) != 1)
        return false;
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return false;
    bool ok = false;
    sockaddr_in local;
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN];
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr && std::strlen(text) < size) {
        std::strcpy(out, text);
        ok = true;
    }
    ::close(sock);
    return ok;
}
