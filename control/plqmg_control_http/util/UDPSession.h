// UDPSession: the per-peer session object of a datagram exchange (the
// engine and the connection id, session requests turned into engine
// operations); UDPTransport: a transport over a UDPSession, forwarding the
// transport operations to it.
//
// Threads: used from the engine's workers; neither takes a lock of its own.
// Virtual operations are kept in the system's slot order.
#ifndef KVR_CONTROL_UTIL_UDPSESSION_H
#define KVR_CONTROL_UTIL_UDPSESSION_H

#include <cstdint>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQObject.h"

class ZQAsyncIO;
class ZQBuffer;
class ZQGatherBuffer;

class UDPSession : public ZQObject {
public:
    explicit UDPSession(ZQAsyncIO* engine);
    ~UDPSession() override;

    virtual uint32_t setId(uint32_t id);
    // The engine's graceful close of the id.
    virtual bool close();
    virtual bool disconnect();
    // Forgets the id.
    virtual bool reset();
    virtual bool canGC();
    virtual bool queueRead();
    // A session that receives data overrides this; the base reports it.
    virtual void onReadComplete(const ZQBuffer& buffer, uint32_t bytes, const SockAddrStore& from, int fromLength);
    virtual bool queueWrite();
    virtual void onWriteComplete(uint32_t bytes);
    virtual int write(ZQBuffer& buffer, bool flag);
    virtual bool writeToAsync(const ZQGatherBuffer& gather, const SockAddrStore* to);
    virtual bool writeToAsync(const ZQBuffer& buffer, const SockAddrStore* to);

    ZQAsyncIO* getEngine() const { return m_engine; }
    uint32_t getId() const { return m_id; }

protected:
    ZQAsyncIO* m_engine;
    uint32_t m_id;
};

class UDPSessionPtr : public ZQPtr<UDPSession> {
public:
    UDPSessionPtr(UDPSession* ptr = nullptr) : ZQPtr<UDPSession>(ptr) {}
    UDPSessionPtr(const UDPSessionPtr& other) = default;
    UDPSessionPtr& operator=(const UDPSessionPtr& other) = default;
    ~UDPSessionPtr() override = default;
};

class UDPTransport : public ZQObject {
public:
    // Stores the three and gives the session the id.
    UDPTransport(unsigned long id, ZQAsyncIO* engine, const UDPSessionPtr& session);
    UDPTransport(const UDPTransport& other);
    UDPTransport& operator=(const UDPTransport& other);
    ~UDPTransport() override;

    // The engine's graceful close of the id.
    virtual bool disconnect();
    // The session's disconnect, then close; the session's result.
    virtual bool onDisconnect();
    // Forgets the id.
    virtual bool close();
    virtual bool queueRead();
    virtual void onReadComplete(const ZQBuffer& buffer, unsigned long bytes, const SockAddrStore& from,
                                int fromLength);
    virtual bool queueWrite();
    virtual void onWriteComplete(unsigned long bytes);

    // False without a session.
    bool canGC();
    const UDPSessionPtr& getSession() const { return m_session; }
    unsigned long getId() const { return m_id; }

private:
    ZQAsyncIO* m_engine;
    unsigned long m_id;
    UDPSessionPtr m_session;
};

#endif
