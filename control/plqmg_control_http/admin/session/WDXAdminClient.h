// WDXAdminClient: the connection object of one administrator's RTMP
// connection. It owns the input stream that reassembles received chunks,
// the chunk writer (with the accepting and encrypted handshakes), the
// output block of the batch being written and the queue of messages
// waiting to be sent (WDXAdminMsgQueue, one output chunk stream of the
// writer). It answers pings and the chunk stream's control traffic itself,
// sends what its session hands it in batches of about 4096 bytes through
// the engine's write, and rejects a connection with "_error" then "close",
// after which it closes the handle once both are written (or after 5 s).
//
// Bounds: at most 8 MiB of messages may wait in the queue; a send past
// that closes the client with a log line.
//
// Threads: the engine's threads run the input (through the session) and
// command threads call send. The client's lock (re-entrant) guards state,
// open flag and output; pump holds it while it writes, so batches of one
// client never interleave. Lock order: client lock, then the writer's lock,
// then the queue's lock. The writer's events never take the client's lock:
// output they cause is written by the next pump.
#ifndef KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINCLIENT_H
#define KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINCLIENT_H

#include <cstdint>
#include <functional>
#include <list>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQInputStream.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/WDXSession.h"
#include "control/plqmg_control_http/util/ZQIOHandle.h"
#include "control/plqmg_control_http/util/zqchunkstream.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class WDXAdminClient;
class ZQAsyncIO;

// The client's outgoing messages, first in first out, fetched by the
// writer as one output chunk stream (weight 10).
class WDXAdminMsgQueue {
public:
    explicit WDXAdminMsgQueue(WDXAdminClient* client);
    virtual ~WDXAdminMsgQueue();
    WDXAdminMsgQueue(const WDXAdminMsgQueue&) = delete;
    WDXAdminMsgQueue& operator=(const WDXAdminMsgQueue&) = delete;

    // Appends; a null pointer is ignored. The bytes now queued.
    uint64_t push(const plq::ZQMessagePtr& message);
    size_t size();
    uint64_t queuedBytes();

    // The writer's fetch: the front message with its stream id and
    // timestamp; false when the queue is empty.
    static bool fetch(plq::ZQMessagePtr& out, void* context, void* argument, uint32_t* streamId,
                      uint32_t* timestamp);

private:
    WDXAdminClient* m_client;
    ZQChunkStreamRecord* m_record;
    ZQThreadOnlyMutex m_lock;
    std::list<plq::ZQMessagePtr> m_list GUARDED_BY(m_lock);
    uint64_t m_bytes GUARDED_BY(m_lock);
};

class WDXAdminClient : public ZQObject, public IWDXAdminClient {
public:
    // States besides STATE_CONNECTED (2).
    static constexpr uint16_t STATE_NEW = 0;
    static constexpr uint16_t STATE_REJECTING = 4;
    static constexpr uint16_t STATE_BROKEN = 5;
    static constexpr uint16_t STATE_CLOSED = 6;

    // Most bytes the queue may hold.
    static constexpr uint64_t MAX_QUEUED_BYTES = 8u * 1024u * 1024u;
    // How long a rejected peer may keep the connection before it is closed.
    static constexpr int REJECT_CLOSE_MS = 5000;

    // modeBits: the writer's encryption bits (ZQChunkOutputStream::MODE_*).
    WDXAdminClient(ZQAsyncIO* engine, int32_t handle, uint8_t modeBits);
    ~WDXAdminClient() override;
    WDXAdminClient(const WDXAdminClient&) = delete;
    WDXAdminClient& operator=(const WDXAdminClient&) = delete;

    // Queues the message and writes what can be written; false (message
    // dropped) unless the state is connected or rejecting.
    bool send(const plq::ZQMessagePtr& message);
    // Writes batches while the client is open.
    void pump();
    // Feeds the first count bytes of a read to the input stream and hands
    // every whole, unaborted message to deliver; then acknowledges, writes
    // what the input caused and, on a bad chunk or a failed handshake,
    // logs the bad-input line and disconnects.
    void receive(const ZQBuffer& buffer, uint32_t count, const std::function<void(const ZQMessagePtr&)>& deliver);
    // Asks the engine for the next read; false when not open or refused.
    bool readNext();
    // Marks the client broken and closes the handle gracefully.
    bool disconnect();
    bool closeHandle();
    // Sends "_error" (code "kvr.request.rejected", the reason) to the
    // request's transaction id, or the request itself when reason is empty,
    // then "close"; the handle is closed once both are written, at the
    // latest after REJECT_CLOSE_MS.
    void reject(const plq::ZQMessagePtr& request, const ZQString& reason);
    ZQString getPeerAddressText();
    ZQIOHandlePtr queryHandle();
    void setState(uint16_t state);
    // Clears the handle (the connection has gone).
    void clearHandle();

    ZQInputStream& getInputStream() { return m_input; }
    ZQChunkOutputStream& getWriter() { return m_writer; }
    uint32_t getObjectEncoding();
    void setObjectEncoding(uint32_t encoding);
    bool isOpen();
    // The encrypted handshake failed: the read failure that follows is not
    // a bad chunk, and the connection must close.
    bool handshakeFailed();
    size_t queuedMessages() { return m_queue != nullptr ? m_queue->size() : 0; }

    // IWDXAdminClient.
    IMutex& getLock() override { return m_lock; }
    uint16_t getState() override;
    ZQAsyncIO* getEngine() override { return m_engine; }
    int32_t getConnectionId() override;
    bool queueNextRead() override { return readNext(); }

private:
    static int onChunkEvent(void* context, int event, intptr_t arg1, intptr_t arg2);
    static uint32_t onOutput(void* context, const uint8_t* bytes, uint32_t length, ZQObject* keepAlive,
                             uint32_t flags);
    bool sendBatch() REQUIRES(m_lock);
    // After a rejection: closes once nothing waits to be written.
    void closeIfDrained() REQUIRES(m_lock);
    void scheduleRejectClose();

    ZQThreadOnlyMutex m_lock;
    int32_t m_handle GUARDED_BY(m_lock);
    ZQInputStream m_input;
    ZQChunkOutputStream m_writer;
    ZQBuffer m_output GUARDED_BY(m_lock);
    bool m_open GUARDED_BY(m_lock);
    uint16_t m_state GUARDED_BY(m_lock);
    WDXAdminMsgQueue* m_queue;
    uint32_t m_objectEncoding GUARDED_BY(m_lock);
    ZQAsyncIO* m_engine;
    bool m_handshakeFailed GUARDED_BY(m_lock);
    bool m_closeWhenDrained GUARDED_BY(m_lock);
};

class WDXAdminClientPtr : public ZQPtr<WDXAdminClient> {
public:
    WDXAdminClientPtr(WDXAdminClient* ptr = nullptr) : ZQPtr<WDXAdminClient>(ptr) {}
    WDXAdminClientPtr(const WDXAdminClientPtr& other) = default;
    WDXAdminClientPtr& operator=(const WDXAdminClientPtr& other) = default;
    ~WDXAdminClientPtr() override = default;
};

#endif
