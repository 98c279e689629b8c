// WDXLogServer: the optional copy of a log file's lines to a host over TCP
// or UDP, in clear. Each line goes as one send of the bytes serverId, "|",
// the UTF-8 line and one NUL byte.
//
// The connection is made once, by the constructor, and never again: a host
// that cannot be resolved or reached leaves the server without a socket and
// every send fails quietly. UDP lines get no delivery check.
//
// Threads: made by the configuring thread, used by the log writer thread
// only. Owned by the WDXLogConfig that made it.
#ifndef KVR_PLQMGUTILS_WDXLOGSERVER_H
#define KVR_PLQMGUTILS_WDXLOGSERVER_H

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

class WDXLogServer {
public:
    enum SocketType { SOCKET_STREAM = 1, SOCKET_DATAGRAM = 2 };

    // Resolves host and connects to the first of its addresses that takes
    // the connection.
    WDXLogServer(const ZQString& serverId, const ZQString& host, int port, int socketType);
    // Closes the socket.
    virtual ~WDXLogServer();
    WDXLogServer(const WDXLogServer&) = delete;
    WDXLogServer& operator=(const WDXLogServer&) = delete;

    // False without a connection or when the send did not take every byte.
    bool send(const ZQString& line);

    bool isConnected() const { return socket != -1; }

    ZQMBString serverId;
    ZQMBString host;
    int port;
    int socketType;
    int socket;
};

#endif
