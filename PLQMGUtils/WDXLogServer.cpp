/*
 * Copies log lines to a remote host over one socket: the constructor connects it, send writes to
 * it and the destructor closes it. When setup fails, later sends cost only the test of the socket.
 */
#include "PLQMGUtils/WDXLogServer.h"

#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "PLQMGUtils/SockAddrStore.h"

WDXLogServer::WDXLogServer(const ZQString& id, const ZQString& hostName, int portNumber, int type)
    : serverId(id.toMultiByte()), host(hostName.toMultiByte()), port(portNumber), socketType(type), socket(-1)
{
    SockAddrStore addresses(hostName, SockAddrStore::ResolveByName, static_cast<short>(portNumber), 0,
                            SockAddrStore::ProtoTCP);
    if (addresses.getLastError() != 0)
        return;
    const int kind = socketType == SOCKET_STREAM ? SOCK_STREAM : SOCK_DGRAM;
    for (unsigned int i = 0; i < addresses.getAddrCount(); ++i) {
        const SockAddrStore* address = addresses.getAddr(i);
        int fd = ::socket(address->getFamily(), kind | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // For a datagram socket connect only records the peer, so success here does not show that
        // anyone is listening.
        if (::connect(fd, address->getSockAddr(), static_cast<socklen_t>(address->getAddrLen())) == 0) {
            socket = fd;
            return;
        }
        ::close(fd);
    }
}

WDXLogServer::~WDXLogServer()
{
    if (socket != -1)
        ::close(socket);
}

bool WDXLogServer::send(const ZQString& line)
{
    if (socket == -1)
        return false;
    ZQMBString text = line.toMultiByte();
    std::string bytes(serverId.c_str(), static_cast<size_t>(serverId.size()));
    bytes += '|';
    bytes.append(text.c_str(), static_cast<size_t>(text.size()));
    // The NUL counts in the size: id s1 and line ab make six bytes.
    bytes += '\0';
    // MSG_NOSIGNAL makes a closed connection an error return instead of a SIGPIPE.
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return sent == static_cast<ssize_t>(bytes.size());
}
