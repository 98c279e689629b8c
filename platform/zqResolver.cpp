#include "platform/zqResolver.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include "platform/zqWinsockErrors.h"

namespace {

// Winsock's numbers for the resolver outcomes.
enum {
    kWsaHostNotFound = 11001,
    kWsaTryAgain = 11002,
    kWsaNoRecovery = 11003,
    kWsaNoData = 11004,
    kWsaNotEnoughMemory = 8,
    kWsaTypeNotFound = 10109,
    kWsaSockTypeNotSupported = 10044,
    kWsaAfNotSupported = 10047,
};

int winsockFromEai(int eai)
{
    switch (eai) {
    case 0: return 0;
    case EAI_NONAME: return kWsaHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return kWsaNoData;
#endif
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
    case EAI_FAMILY: return kWsaAfNotSupported;
    case EAI_MEMORY: return kWsaNotEnoughMemory;
    case EAI_SERVICE: return kWsaTypeNotFound;
    case EAI_SOCKTYPE: return kWsaSockTypeNotSupported;
    case EAI_BADFLAGS: return ZQ_WSAEINVAL;
    case EAI_OVERFLOW: return ZQ_WSAEFAULT;
    case EAI_SYSTEM: {
        int w = zqLastWinsockError();
        return w != 0 ? w : kWsaNoRecovery;
    }
    default: return kWsaNoRecovery;
    }
}

int nameInfo(const sockaddr* addr, int length, char* buf, size_t size, int flags)
{
    if (size == 0)
        return ZQ_WSAEFAULT;
    buf[0] = '\0';
    if (addr == nullptr || length <= 0)
        return ZQ_WSAEFAULT;
    int rc = getnameinfo(addr, static_cast<socklen_t>(length), buf, static_cast<socklen_t>(size), nullptr, 0, flags);
    if (rc != 0) {
        buf[0] = '\0';
        return winsockFromEai(rc);
    }
    return 0;
}

} // namespace

int zqResolve(const char* host, int port, int family, int flags, std::vector<ZQResolvedAddr>& out)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = family == 0 ? AF_UNSPEC : family;
    hints.ai_socktype = SOCK_STREAM;
    if (flags & ZQ_RESOLVE_NUMERIC)
        hints.ai_flags |= AI_NUMERICHOST;
    if (flags & ZQ_RESOLVE_PASSIVE)
        hints.ai_flags |= AI_PASSIVE;
    if (flags & ZQ_RESOLVE_CANONNAME)
        hints.ai_flags |= AI_CANONNAME;
    char service[16];
    std::snprintf(service, sizeof service, "%d", port & 0xFFFF);

    addrinfo* list = nullptr;
    int rc = getaddrinfo(host != nullptr && host[0] != '\0' ? host : nullptr, service, &hints, &list);
    if (rc != 0)
        return winsockFromEai(rc);
    size_t before = out.size();
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr || ai->ai_addrlen == 0 || ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        ZQResolvedAddr entry;
        std::memset(&entry, 0, sizeof entry);
        std::memcpy(&entry.addr, ai->ai_addr, ai->ai_addrlen);
        entry.length = static_cast<int>(ai->ai_addrlen);
        out.push_back(entry);
    }
    freeaddrinfo(list);
    return out.size() > before ? 0 : kWsaNoData;
}

int zqAddressText(const sockaddr* addr, int length, char* buf, size_t size)
{
    return nameInfo(addr, length, buf, size, NI_NUMERICHOST);
}

int zqAddressName(const sockaddr* addr, int length, char* buf, size_t size)
{
    return nameInfo(addr, length, buf, size, NI_NAMEREQD);
}

bool zqParseIPv4(const char* text, in_addr* out)
{
    if (text == nullptr)
        return false;
    in_addr a;
    if (inet_aton(text, &a) == 0 || a.s_addr == INADDR_NONE)
        return false;
    *out = a;
    return true;
}

bool zqFormatIPv4(const in_addr& addr, char* buf, size_t size)
{
    return inet_ntop(AF_INET, &addr, buf, static_cast<socklen_t>(size)) != nullptr;
}

bool zqGetHostName(char* buf, size_t size)
{
    if (size == 0)
        return false;
    if (gethostname(buf, size) != 0) {
        buf[0] = '\0';
        return false;
    }
    buf[size - 1] = '\0';
    return true;
}

int zqSocketAddress(int sock, bool peer, sockaddr_storage* out, int length)
{
    std::memset(out, 0, sizeof *out);
    socklen_t len = static_cast<socklen_t>(length);
    int rc = peer ? getpeername(sock, reinterpret_cast<sockaddr*>(out), &len)
                  : getsockname(sock, reinterpret_cast<sockaddr*>(out), &len);
    return rc == 0 ? 0 : -1;
}
