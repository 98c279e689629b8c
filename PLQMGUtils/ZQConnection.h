// ZQConnection: one stream socket with its peer address and the two
// operation records (read, write) through which the I/O engine posts
// operations on it, plus blocking reads and writes.
//
// Threads: the engine's workers and the callers of its id-based operations
// use a connection at once under the rule of one posted read and one posted
// write (the handle's busy bytes keep a second one of a direction out). The
// socket value changes atomically: close and abort replace it before they
// act, so a concurrent operation sees the open socket or none. The
// descriptor itself is closed only by the destructor, so its number is not
// reused while a worker may still hold it. The connection takes no lock.
//
// Virtual operations are kept in the system's slot order.
#ifndef KVR_PLQMGUTILS_ZQCONNECTION_H
#define KVR_PLQMGUTILS_ZQCONNECTION_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"

class ZQBuffer;
class ZQGatherBuffer;
struct ZQIORequest;
struct zqCompletionPort;

// The socket export record of duplicate and ZQCommBridge::import.
const uint32_t ZQ_SOCKET_RECORD_SIZE = 760;

class ZQConnection {
public:
    explicit ZQConnection(short family);
    ZQConnection(const ZQConnection&) = delete;
    ZQConnection& operator=(const ZQConnection&) = delete;

    // 0: frees the records and closes the descriptor.
    virtual ~ZQConnection();
    virtual bool isReadPosted();
    virtual bool isWritePosted();
    // A non-null owner becomes the context of both records.
    virtual void setOwner(const ZQObjectPtr& owner);
    // Graceful end: marks the socket gone, takes it off the port (posted
    // operations complete with 995) and shuts both directions down.
    virtual void close();
    // As close; the descriptor's close then resets the connection.
    virtual void abort();
    virtual ZQObjectPtr getOwner();
    // 7-8: post a read into the memory given or the buffer's free tail.
    virtual bool readAsync(void* data, unsigned length);
    virtual bool readAsync(const ZQBuffer& buffer);
    // 9-11: datagram only (assert, false).
    virtual bool writeToAsync(const void* data, unsigned length, const SockAddrStore* to);
    virtual bool writeToAsync(const ZQGatherBuffer& gather, const SockAddrStore* to);
    virtual bool writeToAsync(const ZQBuffer& buffer, const SockAddrStore* to);
    // 12-14: post a write of the memory, the gather list (copied into the
    // write record with references) or the buffer's window.
    virtual bool writeAsync(const void* data, unsigned length);
    virtual bool writeAsync(const ZQGatherBuffer& gather);
    virtual bool writeAsync(const ZQBuffer& buffer);
    // Hands the record's operation to the port; false (reported) on error.
    virtual bool postAsync(ZQIORequest* request);
    // Logs a socket error unless it is an ordinary end of the connection.
    virtual void reportError(const ZQString& where, int code);
    virtual int readFrom(void* data, unsigned length, SockAddrStore* from);
    // read; while it fails with "would block" or "interrupted" waits until
    // readable and reads again. Any other failure is returned.
    virtual int readBlocking(void* data, unsigned length);
    // No socket: 0; recv into the free tail, moving the end forward.
    virtual int read(ZQBuffer& buffer);
    virtual int read(void* data, unsigned length);
    // 21-23: datagram only (assert, 0).
    virtual int writeTo(const void* data, unsigned length, const SockAddrStore* to);
    virtual int writeSyncTo(const ZQGatherBuffer& gather, const SockAddrStore* to);
    virtual int writeTo(ZQBuffer& buffer, const SockAddrStore* to);
    // Blocking send of everything: length, or 0 on failure, for length 0
    // and without a socket.
    virtual int write(const void* data, unsigned length, int flag);
    // Blocking gather send: the total, or 0.
    virtual int writeSync(const ZQGatherBuffer& gather, int flag);
    virtual int write(ZQBuffer& buffer, int flag);
    virtual bool isSecure();
    // Appends the 760-byte export record: the peer address (0-127), the
    // protocol record (128-755: family, type and protocol) and, at 756, the
    // descriptor number in this process, which ZQCommBridge::sendRecord
    // passes beside the bytes. False without 760 bytes of room.
    virtual bool duplicate(unsigned long processId, ZQBuffer& out);
    // Joins the port with key 1; false when already attached.
    virtual bool attach(zqCompletionPort* port);
    // Drop a record's context when nothing is posted on it.
    virtual bool releaseReadOwner();
    virtual bool releaseWriteOwner();

    int getSocket() const { return m_socket.load(); }
    // Gives the connection its descriptor (the socket value and the one
    // closed at destruction).
    void setSocket(int fd);
    bool releaseOwners();
    // Nothing to read now (false with data waiting, on error, without socket).
    bool isReadIdle();
    int waitReadable(int ms);
    int waitWritable(int ms);
    // A blocking send that waits longer fails (the engine sets 30 s).
    bool setSendTimeout(int ms);

    SockAddrStore& getPeer() { return m_peer; }
    // The peer's numeric address text, cached by cachePeerAddress.
    const ZQString& getPeerAddress() const { return m_peerText; }
    void cachePeerAddress();
    const ZQMBString& getPeerIP();
    ZQIORequest* getReadRequest() const { return m_readRequest; }
    ZQIORequest* getWriteRequest() const { return m_writeRequest; }
    uint32_t getLastWriteSize() const { return m_lastWriteSize; }
    bool isAttached() const { return m_port != nullptr; }

    // Ordinary ends of a connection, not logged: 10054, 64, 10053, 10038,
    // 10022, 10058, 10004.
    static bool isOrdinaryEnd(int code);
    static ZQString errorText(int code);

protected:
    // Takes the socket out of the value; the descriptor stays open.
    int takeSocket();
    bool post(ZQIORequest* request, uint8_t ZQIORequest::*posted, void* data, unsigned length);
    // The write record takes the list's entries (with references); false
    // without a record.
    bool copyGather(const ZQGatherBuffer& gather);

    ZQIORequest* m_readRequest;
    ZQIORequest* m_writeRequest;
    uint32_t m_lastWriteSize;
    std::atomic<int> m_socket;
    int m_fd;
    zqCompletionPort* m_port;
    uint32_t m_portGen;
    SockAddrStore m_peer;
    ZQString m_peerText;
    ZQMBString m_peerIP;
};

#endif
