// RtmpConnectionCore: the connection's state as the API sees it (URL,
// connected flag, command queue, shared-object registry) over its engine,
// and the dispatch of received messages to the connection's MessageHandler.
//
// Threads: the API side (set URL, start, queue, close, is-connected) runs on
// any thread; onMessage, reportStatus and onUserControl come from the
// engine's threads. close may run on the receive thread (the server's
// "close"). The handler is called without any lock of the core.
#ifndef KVR_PROTO_RTMP_RTMPCONNECTIONCORE_H
#define KVR_PROTO_RTMP_RTMPCONNECTIONCORE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"

class RtmpSession;
class RtmpSendQueue;
class RtmpSharedObjectRegistry;

// The connection's second face: what the engine hands it. Slots are kept
// in the system's order.
class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual void onStreamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type, const uint8_t* data,
                                 uint32_t length) = 0;
    virtual void onSharedObjectMessage(uint32_t timestamp, uint8_t type, const uint8_t* data, uint32_t length) = 0;
    virtual void onStatus(const char* code, const char* level, const char* description, const char* details) = 0;
    virtual void onCommand(const char* name, int32_t transactionId, const uint8_t* data, uint32_t length) = 0;
    virtual void onResult(int32_t transactionId, const uint8_t* data, uint32_t length) = 0;
    virtual void onError(int32_t transactionId, const uint8_t* data, uint32_t length) = 0;
    // Stream begin, end, dry and recorded: nothing is done with them.
    virtual void onUserControl(uint32_t streamId, uint32_t eventType) = 0;
};

class RtmpConnectionCore {
public:
    explicit RtmpConnectionCore(MessageHandler* handler);
    // Stops the engine and joins its threads first.
    ~RtmpConnectionCore();
    RtmpConnectionCore(const RtmpConnectionCore&) = delete;
    RtmpConnectionCore& operator=(const RtmpConnectionCore&) = delete;

    void setUrl(const char* url);
    std::string url();
    // Always true; the outcome arrives as a status. The command queue
    // starts empty for each connection.
    bool startConnecting(const char* host, int port, int scheme);
    void queueCommand(RtmpMessagePtr message);
    // Clears the connected flag, reports "NetConnection.Connect.Closed" on
    // the calling thread, closes the command channel, stops the engine and
    // empties the shared-object registry. Nothing when already closed.
    void close();
    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }

    RtmpSession& engine() { return *m_engine; }
    RtmpSharedObjectRegistry& sharedObjects() { return *m_sharedObjects; }

    // From the engine.
    void onMessage(RtmpMessagePtr message);
    void reportStatus(const char* code, const char* level, const char* description, const char* details);
    void setConnected(bool connected);
    void onUserControl(uint32_t streamId, uint32_t eventType);

    // Reads a command message of stream 0 (the name, the transaction id and
    // the command object first) and dispatches it. Bounded by length.
    void dispatchCommand(const uint8_t* data, uint32_t length);
    // Reads a status object (after an optional null) and reports it.
    void reportStatusObject(const uint8_t* data, uint32_t length);

private:
    MessageHandler* m_handler;
    ZQThreadOnlyMutex m_urlLock;
    std::string m_url GUARDED_BY(m_urlLock);
    std::atomic<bool> m_connected{false};
    // Guards the command queue's channel record (taken before the writer's
    // lock).
    ZQThreadOnlyMutex m_channelLock;
    std::unique_ptr<RtmpSharedObjectRegistry> m_sharedObjects;
    // The engine's writer pulls from the command queue, so the engine goes
    // first (members are destroyed in reverse order).
    std::unique_ptr<RtmpSendQueue> m_commands;
    std::unique_ptr<RtmpSession> m_engine;
};

#endif
