// ZQNullTransport: the transport a new administration connection's channel
// holds until the adaptor has recognised the protocol from the first
// bytes. It forwards reads and writes to the engine under the connection's
// identifier; read data and writes without data are not for it (reported
// through the assertion log).
//
// Threads: the engine's workers and the adaptor call it; the identifier is
// atomic, so onDisconnect may clear it while another thread forwards.
#ifndef KVR_CONTROL_HTTP_UTIL_ZQNULLTRANSPORT_H
#define KVR_CONTROL_HTTP_UTIL_ZQNULLTRANSPORT_H

#include <atomic>
#include <cstdint>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQTransport.h"

class ZQAsyncIO;

// Operations in the transport contract's slot order.
class ZQNullTransport : public ZQTransport {
public:
    ZQNullTransport(int32_t id, ZQAsyncIO* engine);
    ~ZQNullTransport() override;

    bool isStreamSession() override { return false; }
    bool queryFlag2() override { return false; }
    bool isNull() override { return true; }
    bool queryFlag4() override { return false; }
    bool isConnected() override { return false; }
    bool close() override { return false; }
    void onConnect(int32_t id) override;
    // Runs onDisconnect.
    bool disconnect() override;
    // Forgets the identifier (0, which the engine does not know); true.
    bool onDisconnect() override;
    // The engine's readAsync on the identifier.
    bool queueRead() override;
    void onReadComplete(const ZQBuffer& buffer, uint32_t bytes) override;
    bool queueWrite() override;
    void onWriteComplete(uint32_t bytes) override;
    // The engine's writeAsync on the identifier; its answer.
    bool queueWrite(ZQGatherBuffer& gather) override;
    bool queueWrite(const ZQBuffer& buffer) override;
    bool flag18(void* argument) override;

    int32_t getId() const { return m_id.load(); }

private:
    std::atomic<int32_t> m_id;
    ZQAsyncIO* m_engine;
    ZQBuffer m_buffer;
};

class ZQNullTransportPtr : public ZQPtr<ZQNullTransport> {
public:
    ZQNullTransportPtr(ZQNullTransport* ptr = nullptr) : ZQPtr<ZQNullTransport>(ptr) {}
    ZQNullTransportPtr(const ZQNullTransportPtr& other) = default;
    ZQNullTransportPtr& operator=(const ZQNullTransportPtr& other) = default;
    ~ZQNullTransportPtr() override = default;
};

#endif
