// The transport contract between the I/O engine and a protocol session
// (ITransport, twenty operations kept in their slot order) and its exported
// base class ZQTransport, with the cross-domain policy document.
//
// The engine calls a transport on its worker threads, the session's own
// threads call it to read, write and close; each transport serialises its
// own state. The count is the interlocked ZQObject count, so a transport may
// be released on any thread.
#ifndef KVR_PLQMGUTILS_ZQTRANSPORT_H
#define KVR_PLQMGUTILS_ZQTRANSPORT_H

#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQObject.h"

class ZQBuffer;
class ZQGatherBuffer;
class ZQConfigNodePtr;

class ITransport {
public:
    virtual ~ITransport() = default;
    // True for the transports of chunk-stream administration sessions.
    virtual bool isStreamSession() { return false; }
    virtual bool queryFlag2() { return false; }
    // True only for the null transport.
    virtual bool isNull() { return false; }
    virtual bool queryFlag4() { return false; }
    // The session's client has finished its connection set-up.
    virtual bool isConnected() { return false; }
    // Asks the engine to close the connection gracefully.
    virtual bool close() { return false; }
    // The connection is attached to the handle with this identifier.
    virtual void onConnect(int32_t id) = 0;
    virtual void onConnectReady() {}
    // Ends the session, then runs onDisconnect.
    virtual bool disconnect() = 0;
    // The session is gone; forget the connection.
    virtual bool onDisconnect() = 0;
    // Asks the engine for the next read.
    virtual bool queueRead() = 0;
    // The buffer's valid bytes are the new data.
    virtual void onReadComplete(const ZQBuffer& buffer, uint32_t bytes) = 0;
    virtual bool queueWrite() = 0;
    virtual void onWriteComplete(uint32_t bytes) = 0;
    virtual bool queueWrite(ZQGatherBuffer& gather) = 0;
    virtual bool queueWrite(const ZQBuffer& buffer) = 0;
    // Synchronous write; the base cannot write (-1).
    virtual int writeSync(const ZQBuffer& buffer);
    virtual bool flag18(void* argument) = 0;
    // Whether the engine's idle sweep may close this connection.
    virtual bool canGC() { return true; }
};

class ZQTransport : public ZQObject, public ITransport {
public:
    ZQTransport() = default;
    ZQTransport(const ZQTransport& other) : ZQObject(other), ITransport(other) {}
    ~ZQTransport() override = default;

    int writeSync(const ZQBuffer& buffer) override;
    bool canGC() override;

    // Appends the policy document for "/crossdomain.xml" to out: the
    // built-in policy (187 bytes and a zero byte) or, when node has a
    // non-empty "CrossDomainPath" naming a non-empty file, that file's
    // bytes and a zero byte. The file is sent as its bytes: no line-end
    // translation. Any thread.
    static void processCrossdomain(const ZQConfigNodePtr& node, std::vector<char>& out);
};

class ZQTransportPtr : public ZQPtr<ZQTransport> {
public:
    ZQTransportPtr(ZQTransport* ptr = nullptr) : ZQPtr<ZQTransport>(ptr) {}
    ZQTransportPtr(const ZQTransportPtr& other) = default;
    ZQTransportPtr& operator=(const ZQTransportPtr& other) = default;
    ~ZQTransportPtr() override = default;
};

#endif
