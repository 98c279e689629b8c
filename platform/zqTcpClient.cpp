// Client TCP sockets on BSD sockets.
#include "platform/zqTcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/zqWinsockErrors.h"

namespace {

constexpr int kHostNotFound = 11001;

int64_t nowMillis()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int resolve(const char* host, in_addr* out)
{
    if (host == nullptr || host[0] == '\0' || strcmp(host, "localhost") == 0) {
        out->s_addr = htonl(INADDR_LOOPBACK);
        return 0;
    }
    if (inet_pton(AF_INET, host, out) == 1)
        return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr)
        return kHostNotFound;
    *out = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    freeaddrinfo(list);
    return 0;
}

} // namespace

int zqTcpSocket(int* error)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 && error != nullptr)
        *error = zqLastWinsockError();
    return sock < 0 ? ZQ_INVALID_SOCKET : sock;
}

int zqTcpConnect(int sock, const char* host, int port, uint32_t timeoutMillis, const std::atomic<bool>* cancel)
{
    if (sock < 0)
        return ZQ_WSAENOTSOCK;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    int rc = resolve(host, &addr.sin_addr);
    if (rc != 0)
        return rc;
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0)
        return zqLastWinsockError();
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return zqLastWinsockError();
        int64_t deadline = nowMillis() + timeoutMillis;
        for (;;) {
            if (cancel != nullptr && cancel->load(std::memory_order_acquire))
                return ZQ_WSAEINTR;
            int64_t left = deadline - nowMillis();
            if (left <= 0)
                return ZQ_WSAETIMEDOUT;
            pollfd p{sock, POLLOUT, 0};
            int n = poll(&p, 1, int(left < 20 ? left : 20));
            if (n < 0 && errno != EINTR)
                return zqLastWinsockError();
            if (n > 0)
                break;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return zqLastWinsockError();
        if (err != 0)
            return zqWinsockErrorFromErrno(err);
    }
    if (fcntl(sock, F_SETFL, flags) < 0)
        return zqLastWinsockError();
    int one = 1;
    int sendBuffer = 262144;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    return 0;
}

long zqTcpSend(int sock, const void* data, size_t length)
{
    for (;;) {
        ssize_t n = send(sock, data, length, MSG_NOSIGNAL);
        if (n >= 0 || errno != EINTR)
            return long(n);
    }
}

long zqTcpSendNoWait(int sock, const void* data, size_t length)
{
    for (;;) {
        ssize_t n = send(sock, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return long(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

long zqTcpRecv(int sock, void* buffer, size_t size)
{
    for (;;) {
        ssize_t n = recv(sock, buffer, size, 0);
        if (n > 0)
            return long(n);
        if (n == 0 || errno != EINTR)
            return -1;
    }
}

long zqTcpRecvNoWait(int sock, void* buffer, size_t size)
{
    for (;;) {
        ssize_t n = recv(sock, buffer, size, MSG_DONTWAIT);
        if (n > 0)
            return long(n);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return ZQ_TCP_TIMED_OUT;
        if (n == 0 || errno != EINTR)
            return -1;
    }
}

long zqTcpRecvWithin(int sock, void* buffer, size_t size, uint32_t timeoutMillis)
{
    const int64_t deadline = nowMillis() + timeoutMillis;
    for (;;) {
        const int64_t left = deadline - nowMillis();
        pollfd p{sock, POLLIN, 0};
        int rc = poll(&p, 1, left > 0 ? int(left) : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (rc == 0)
            return ZQ_TCP_TIMED_OUT;
        // Readable, closed or failed: recv tells which.
        return zqTcpRecv(sock, buffer, size);
    }
}

void zqTcpShutdown(int sock)
{
    if (sock >= 0)
        shutdown(sock, SHUT_RDWR);
}

void zqTcpClose(int sock)
{
    if (sock >= 0)
        close(sock);
}

int zqTcpLastError()
{
    return zqLastWinsockError();
}
