// What the session transports ask of the administration server, as
// abstract interfaces: the session of an administration connection
// (attach, detach, data), the administration client it creates for the
// connection (lock, state, engine, identifier, next read), and the maker of
// sessions that the transports are constructed with. The administration
// server's WDXClientSession, WDXServerSession and WDXAdminClient implement
// them.
//
// Threads: the engine's worker threads call the sessions (attach on the
// connection's adoption, data on each completed read, detach on its end);
// the client's lock guards its state. A session never logs the bytes it
// was given: a bad-input line names the byte count and the reader's state,
// since the bytes carry a connect with its credentials.
#ifndef KVR_CONTROL_HTTP_UTIL_WDXSESSION_H
#define KVR_CONTROL_HTTP_UTIL_WDXSESSION_H

#include <cstdint>

#include "PLQMGUtils/ZQObject.h"

class IMutex;
class ZQAsyncIO;
class ZQBuffer;

// The administration client of one connection.
class IWDXAdminClient {
public:
    // The client's state once the connection set-up has finished.
    static constexpr uint16_t STATE_CONNECTED = 2;

    virtual ~IWDXAdminClient() = default;
    // Guards the state (and the client's output).
    virtual IMutex& getLock() = 0;
    // Read under getLock().
    virtual uint16_t getState() = 0;
    // The engine that serves the connection.
    virtual ZQAsyncIO* getEngine() = 0;
    virtual int32_t getConnectionId() = 0;
    // Asks the engine to queue a read on the connection (or first handles
    // a pending set-up step); the engine's answer.
    virtual bool queueNextRead() = 0;
};

// The session of a chunk-stream (RTMP) administration connection. ZQObject
// is a virtual base so the session can also be the administration
// session the command handlers answer through (one reference count).
class IWDXClientSession : public virtual ZQObject {
public:
    // Creates the session's administration client for the connection.
    virtual void attachClient(int32_t id) = 0;
    // Removes the session from its owner; its result.
    virtual bool detach() = 0;
    // Consumes count new bytes: the valid bytes of buffer.
    virtual void onData(const ZQBuffer& buffer, uint32_t count) = 0;
    // The client, null until attachClient.
    virtual IWDXAdminClient* getClient() = 0;
};

// The session of the inter-process administration protocol.
class IWDXServerSession : public virtual ZQObject {
public:
    // Logs the new core session and creates its administration client.
    virtual void onConnect(int32_t id) = 0;
    // Logs the end of the core session; its result.
    virtual bool onClose() = 0;
    virtual void onData(const ZQBuffer& buffer, uint32_t count) = 0;
    virtual IWDXAdminClient* getClient() = 0;
};

class WDXClientSessionPtr : public ZQPtr<IWDXClientSession> {
public:
    WDXClientSessionPtr(IWDXClientSession* ptr = nullptr) : ZQPtr<IWDXClientSession>(ptr) {}
    WDXClientSessionPtr(const WDXClientSessionPtr& other) = default;
    WDXClientSessionPtr& operator=(const WDXClientSessionPtr& other) = default;
    ~WDXClientSessionPtr() override = default;
};

class WDXServerSessionPtr : public ZQPtr<IWDXServerSession> {
public:
    WDXServerSessionPtr(IWDXServerSession* ptr = nullptr) : ZQPtr<IWDXServerSession>(ptr) {}
    WDXServerSessionPtr(const WDXServerSessionPtr& other) = default;
    WDXServerSessionPtr& operator=(const WDXServerSessionPtr& other) = default;
    ~WDXServerSessionPtr() override = default;
};

// The adaptor a transport is made for: it makes the transport's session.
class IWDXSessionMaker {
public:
    virtual ~IWDXSessionMaker() = default;
    // A new session for a connection of this adaptor; never null.
    virtual IWDXClientSession* newClientSession() = 0;
    virtual IWDXServerSession* newServerSession() = 0;
};

#endif
