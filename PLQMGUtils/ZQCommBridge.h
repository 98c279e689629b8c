// ZQCommBridge: the factory of sockets and connections. A stream factory
// owns one listening socket and hands out accepted connections filtered by
// allow and deny lists; both kinds connect to remote hosts; a datagram
// factory binds local datagram sockets; a stream factory rebuilds a
// connection from a socket record exported by another process.
//
// Threads: one listener thread runs accept; closeListener may be called from
// another thread to end that wait. Nothing here is locked; the static
// filters use only their arguments. Virtual operations are kept in the
// system's slot order. Connections returned belong to the caller.
#ifndef KVR_PLQMGUTILS_ZQCOMMBRIDGE_H
#define KVR_PLQMGUTILS_ZQCOMMBRIDGE_H

#include <atomic>
#include <vector>

#include "PLQMGUtils/ZQString.h"

class SockAddrStore;
class ZQBuffer;
class ZQConnection;
class ZQDNSLookupTable;

using ZQFilterList = std::vector<ZQString>;

class ZQCommBridge {
public:
    enum { DATAGRAM = 1, STREAM = 2 };

    // Ends the process with exit code 111 when the address layer is not
    // initialised.
    explicit ZQCommBridge(int kind = STREAM);
    ZQCommBridge(const ZQCommBridge& other);
    ZQCommBridge& operator=(const ZQCommBridge& other);

    virtual ~ZQCommBridge();
    // Stream factories: opens the listening socket; false with one message
    // in error. Negative buffer sizes leave the system's.
    virtual bool createListener(SockAddrStore* address, ZQString& error, int sendBuffer, int receiveBuffer,
                                int backlog);
    // Waits for one connection and filters it; null (error flag set) for a
    // failed accept or a refused peer, null quietly once the listener closed.
    virtual ZQConnection* accept(const ZQFilterList& allow, const ZQFilterList& deny, const ZQString& order,
                                 ZQDNSLookupTable* table, void* arg, bool* error);
    virtual ZQConnection* connect(const ZQString& host, long port, ZQString& error, int sendBuffer,
                                  int receiveBuffer, const char* interfaceName, void* arg);
    // Datagram factories only.
    virtual ZQConnection* bind(const ZQString& address, long port, bool reuse);
    virtual bool isSecure();
    // Rebuilds a connection from a 760-byte export record at the buffer's
    // start (moving the start past it); the descriptor is the one received
    // beside the record (receiveRecord), the peer address comes from the
    // socket itself.
    virtual ZQConnection* import(ZQBuffer& buffer);

    void closeListener();
    int getListenSocket() const { return m_listener.load(); }

    // Filters: lists apply to every peer, the local host included. Orders:
    // "DA" refuses a peer in the deny list and not in the allow list; "AD"
    // refuses a peer not in the allow list or in the deny list; any other
    // order applies whichever lists are set (only a deny list: "DA" on it,
    // else as "AD").
    static bool acceptConnection(ZQConnection* conn, const ZQFilterList& allow, const ZQFilterList& deny,
                                 const ZQString& order, ZQDNSLookupTable* table);
    // The same filter for a peer address (null: refused when a list is set).
    static bool acceptAddress(const SockAddrStore* peer, const ZQFilterList& allow, const ZQFilterList& deny,
                              const ZQString& order, ZQDNSLookupTable* table);
    static bool inFilterList(const SockAddrStore* address, const ZQFilterList& list, ZQDNSLookupTable* table);
    // "DA" or "AD" without regard to case.
    static bool isKnownOrder(const ZQString& order);

    // Hands an export record (made by ZQConnection::duplicate) to another
    // process over a Unix stream socket: the 760 bytes at the buffer's
    // start, the descriptor beside them. The buffer's start moves past it.
    static bool sendRecord(int unixSocket, ZQBuffer& buffer);
    // Receives one record into the buffer's free tail, with the received
    // descriptor in place of the sender's number.
    static bool receiveRecord(int unixSocket, ZQBuffer& buffer);

protected:
    virtual ZQConnection* createServerConnection(void* arg);
    virtual ZQConnection* createClientConnection(void* arg, const ZQString& host, long port);
    bool ignoreSigPipe() { return true; }

private:
    void init(int kind);
    void term();

    int m_kind;
    std::atomic<int> m_listener;
    int m_family;
    int m_word;
    std::atomic<bool> m_closed;
};

#endif
