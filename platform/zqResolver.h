// Name resolution and address texts on the BSD resolver.
//
// Reproduces what the socket-address code asks of Winsock: getaddrinfo and
// getnameinfo with Winsock's error numbers (11001 host not found, 11002 try
// again, 11003 no recovery, 11004 no data, ...), inet_addr's parse of an
// IPv4 text, the host name and a socket's peer or local address. Every
// function is thread-safe (no gethostbyname, no inet_ntoa) and may block in
// the resolver.
#ifndef KVR_PLATFORM_ZQRESOLVER_H
#define KVR_PLATFORM_ZQRESOLVER_H

#include <cstddef>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

// One address of a lookup: the bytes and their length (16 or 28).
struct ZQResolvedAddr {
    sockaddr_storage addr;
    int length;
};

enum ZQResolveFlags {
    ZQ_RESOLVE_NUMERIC = 1, // the text must be a numeric address
    ZQ_RESOLVE_PASSIVE = 2, // an address to listen on
    ZQ_RESOLVE_CANONNAME = 4,
};

// getaddrinfo of host with the port as decimal service. family 0 is any,
// else AF_INET or AF_INET6. One entry per address (stream sockets are
// asked for, so the list holds no copy per socket type). Returns 0 with at
// least one entry appended to out, or a Winsock resolver code.
int zqResolve(const char* host, int port, int family, int flags, std::vector<ZQResolvedAddr>& out);

// getnameinfo: the numeric text (NI_NUMERICHOST) or the name (NI_NAMEREQD)
// of the address into buf. 0, or a Winsock resolver code; buf is then "".
int zqAddressText(const sockaddr* addr, int length, char* buf, size_t size);
int zqAddressName(const sockaddr* addr, int length, char* buf, size_t size);

// inet_addr: a numbers-and-dots IPv4 text (shorthand forms included).
// False for an invalid text and, as inet_addr, for 255.255.255.255.
bool zqParseIPv4(const char* text, in_addr* out);

// The dotted text of an IPv4 address (at least 16 bytes); false when it
// does not fit.
bool zqFormatIPv4(const in_addr& addr, char* buf, size_t size);

// gethostname, always terminated; false on failure (buf is then "").
bool zqGetHostName(char* buf, size_t size);

// getpeername (peer true) or getsockname into out with the buffer length
// given; 0, or -1 on failure. out is zeroed first.
int zqSocketAddress(int sock, bool peer, sockaddr_storage* out, int length);

#endif
