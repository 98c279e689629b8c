// The session transports of the administration server's connections:
// WDXClientTransport for a chunk-stream (RTMP) connection, handing
// everything to its WDXClientSession, and WDXServerTransport for a session
// of the inter-process administration protocol (WDXServerSession). Each
// makes its session for the adaptor at construction and holds it as long
// as it lives. Data leaves through the session's own chunk-stream writer,
// so writes asked of the transport itself are refused (reported through
// the assertion log).
//
// Threads: the engine's workers call them; the session serialises its own
// state and the client's lock guards the client's.
#ifndef KVR_CONTROL_HTTP_UTIL_WDXCLIENTTRANSPORT_H
#define KVR_CONTROL_HTTP_UTIL_WDXCLIENTTRANSPORT_H

#include <cstdint>

#include "PLQMGUtils/ZQTransport.h"
#include "control/plqmg_control_http/util/WDXSession.h"

// What both session transports share; operations in the transport
// contract's slot order.
class WDXSessionTransport : public ZQTransport {
public:
    bool isStreamSession() override { return true; }
    bool queryFlag2() override { return false; }
    bool isNull() override { return false; }
    bool queryFlag4() override { return false; }
    // The session has a client whose state, read under its lock, is 2.
    bool isConnected() override;
    // Asks the client's engine to close its connection gracefully.
    bool close() override;
    bool onDisconnect() override { return true; }
    // The client queues its next read.
    bool queueRead() override;
    bool queueWrite() override;
    void onWriteComplete(uint32_t bytes) override;
    bool queueWrite(ZQGatherBuffer& gather) override;
    bool queueWrite(const ZQBuffer& buffer) override;
    bool flag18(void*) override { return false; }

protected:
    // The session's client; null before it is attached or without a session.
    virtual IWDXAdminClient* client() = 0;
};

class WDXClientTransport : public WDXSessionTransport {
public:
    explicit WDXClientTransport(IWDXSessionMaker* adaptor);
    ~WDXClientTransport() override;

    // The session attaches a new administration client.
    void onConnect(int32_t id) override;
    // The session detaches itself, then onDisconnect; the session's result.
    bool disconnect() override;
    // The session consumes the data.
    void onReadComplete(const ZQBuffer& buffer, uint32_t bytes) override;

    IWDXClientSession* getSession() const { return m_session.Ptr(); }

protected:
    IWDXAdminClient* client() override { return m_session ? m_session->getClient() : nullptr; }

private:
    IWDXSessionMaker* m_adaptor;
    WDXClientSessionPtr m_session;
};

class WDXServerTransport : public WDXSessionTransport {
public:
    explicit WDXServerTransport(IWDXSessionMaker* adaptor);
    ~WDXServerTransport() override;

    // The server session logs the new core session and attaches its client.
    void onConnect(int32_t id) override;
    // The server session logs the end of the core session, then
    // onDisconnect; the session's result.
    bool disconnect() override;
    void onReadComplete(const ZQBuffer& buffer, uint32_t bytes) override;

    IWDXServerSession* getSession() const { return m_session.Ptr(); }

protected:
    IWDXAdminClient* client() override { return m_session ? m_session->getClient() : nullptr; }

private:
    IWDXSessionMaker* m_adaptor;
    WDXServerSessionPtr m_session;
};

#endif
