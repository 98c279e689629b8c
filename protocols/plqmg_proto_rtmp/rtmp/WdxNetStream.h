// Net streams: WdxNetStream (the INetStream of one RTMP message stream),
// its stream core RtmpStreamCore (stream id, publish or play mode, its own
// send queue and chunk channel, the stream commands) and StreamCreate,
// which completes the stream when the server answers "createStream".
//
// Threads: INetStream operations come from any thread under the stream
// lock; StreamCreate runs on the receive thread with the connection's API
// lock held and takes the stream lock (lock order: API lock, then stream
// lock, then the core's time lock). Streams are made and destroyed by
// their WdxNetConnection only.
#ifndef KVR_PROTO_RTMP_WDXNETSTREAM_H
#define KVR_PROTO_RTMP_WDXNETSTREAM_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/rtmp/INetConnection.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpMessage.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSendQueue.h"

class RtmpConnectionCore;
class WdxNetConnection;
class WdxNetStream;

class RtmpStreamCore {
public:
    enum Mode { IDLE = 0, PLAYING = 1, PUBLISHING = 2 };

    // Registers the stream's send queue with the connection's writer.
    explicit RtmpStreamCore(RtmpConnectionCore* connection);
    // Closes the channel, sends closeStream (when active) and deleteStream.
    ~RtmpStreamCore();
    RtmpStreamCore(const RtmpStreamCore&) = delete;
    RtmpStreamCore& operator=(const RtmpStreamCore&) = delete;

    void setStreamId(uint32_t streamId);
    uint32_t streamId() const { return m_streamId; }
    int mode() const { return m_mode; }

    // The publish and play paths for a built command: false (and a
    // closeStream) when the other mode is active.
    bool publishPath(RtmpMessagePtr message);
    bool playPath(RtmpMessagePtr message);
    // Gives the message the stream id and the timestamp and queues it.
    void queue(RtmpMessagePtr message, uint32_t timestamp);
    void closeStream();

    double time();
    bool setBufferLength(uint32_t milliseconds);
    uint32_t bufferLength() const { return m_bufferLength; }
    void setPaused(bool paused) { m_paused = paused; }
    RtmpSendQueue& sendQueue() { return m_queue; }

private:
    void updateTime();

    RtmpConnectionCore* const m_connection;
    int m_mode = IDLE;
    uint32_t m_streamId = 0;
    RtmpSendQueue m_queue;
    ZQThreadOnlyMutex m_timeLock;
    double m_streamTime GUARDED_BY(m_timeLock) = 0;
    double m_publishStart GUARDED_BY(m_timeLock) = 0;
    uint32_t m_bufferLength = 0;
    bool m_paused = false;
};

// The handler of one "createStream" call. Deletes itself after its answer;
// a stream destroyed before the answer deletes it instead.
class StreamCreate : public OnResultHandler {
public:
    explicit StreamCreate(WdxNetStream* stream) : m_stream(stream) {}
    void onResult(const uint8_t* data, uint32_t length) override;
    void onError(const char* code, const char* level, const char* description) override;

private:
    WdxNetStream* m_stream;
};

class WdxNetStream : public INetStream {
public:
    // The core is made at once; "createStream" goes out when the connection
    // is connected.
    WdxNetStream(WdxNetConnection* connection, RtmpConnectionCore* core, INetStreamSink* sink);
    ~WdxNetStream() override;

    bool close() override;
    bool publish(const char* name, const char* type) override;
    bool unpublish() override;
    bool play(const char* name, double start, double length, uint8_t first, uint8_t second) override;
    bool seek(double position) override;
    bool pause(uint8_t flag) override;
    bool receive(uint8_t type, uint8_t flag) override;
    bool setBufferTime(double seconds) override;
    uint32_t bufferTime() override;
    double time() override;
    bool sendNumber(const char* name, int32_t value) override;
    bool sendData(const char* name, const uint8_t* data, uint32_t length) override;
    bool sendMediaWithHeader(double timestamp, uint8_t type, const uint8_t* header, uint32_t headerLength,
                             const uint8_t* data, uint32_t length) override;
    bool sendMedia(double timestamp, uint8_t type, const uint8_t* data, uint32_t length) override;

    // Sends "createStream" (the connection does it right after making the
    // stream). Connection's API lock held.
    void requestStreamId();

    // For the connection's dispatch (API lock held).
    INetStreamSink* sink() const { return m_sink; }
    int32_t streamId() const { return m_streamId; }
    bool receivesAudio() const { return m_receiveAudio.load(std::memory_order_relaxed); }
    bool receivesVideo() const { return m_receiveVideo.load(std::memory_order_relaxed); }
    bool receivesData() const { return m_receiveData.load(std::memory_order_relaxed); }
    // Messages waiting in the stream's send queue (callers pace by it).
    uint32_t queuedMessages();

private:
    friend class StreamCreate;
    enum PendingKind { PENDING_PUBLISH, PENDING_PLAY };

    // StreamCreate's answers (receive thread).
    void onStreamId(const uint8_t* data, uint32_t length);
    void onStreamFailed(const char* code, const char* level, const char* description);
    bool sendCommand(RtmpMessagePtr message);

    WdxNetConnection* const m_connection;
    INetStreamSink* const m_sink;
    ZQThreadOnlyMutex m_lock;
    int32_t m_streamId = -1;
    std::unique_ptr<RtmpStreamCore> m_core;
    RtmpMessagePtr m_pending GUARDED_BY(m_lock);
    PendingKind m_pendingKind GUARDED_BY(m_lock) = PENDING_PLAY;
    // Read by the receive thread's dispatch without the stream lock; relaxed
    // is enough, a flag guards no other data.
    std::atomic<bool> m_receiveAudio{true};
    std::atomic<bool> m_receiveVideo{true};
    std::atomic<bool> m_receiveData{true};
    int32_t m_createTransaction = 0;
    StreamCreate* m_create = nullptr;
};

#endif
