// RtmpSession: the connection engine below one net connection. Owns the
// transport (a TCP socket made afresh for every connect attempt, or an
// RTMP-over-HTTP tunnel), the chunk reader and writer and two threads: a
// connect-and-send thread that connects (falling back from port to port),
// paces and writes, and a receive thread that reads, reassembles and hands
// complete messages to the connection core.
//
// Threads: start, stop, wake and the accessors come from API threads and
// from the engine's own threads; stop may run on the receive thread (the
// server's "close"), start must not run on either engine thread. The
// destructor wakes both threads and joins them before freeing anything
// they use. Lock order: closed lock, then the send lock, then the writer's
// lock, then a send queue's lock; the closed lock is re-entrant because
// "Failed" is reported while it is held.
//
// Sending: a thread that queues a message (onQueued) writes the chunks
// ready then itself when the socket has room, nothing of an earlier write
// is left and the pacing allows, in one non-blocking send that carries
// everything the connection's channels hold at that moment; it hands over
// to the send thread (waking it) when the send would block or anything
// else stands in the way. Whoever fills and writes the send buffer holds
// the send lock; a thread that finds it taken leaves a pending mark the
// holder sees before it lets go, so no queued message waits for a wake.
// Audio and video go the same way: a frame leaves when its leg's relay
// hands it over, with whatever else the connection holds then, and waits
// for no tick (the legs on a connection keep times of their own).
#ifndef KVR_PROTO_RTMP_RTMPSESSION_H
#define KVR_PROTO_RTMP_RTMPSESSION_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"

class RtmpConnectionCore;
class RtmptTunnel;
struct zqEvent;

enum RtmpScheme { RTMP_SCHEME_RTMP = 0, RTMP_SCHEME_RTMPT = 1, RTMP_SCHEME_RTMPS = 2 };

// One engine thread: started through zqCreateThread, joined by waiting for
// its done event (the body touches nothing of ours after setting it).
class WorkerThread {
public:
    WorkerThread();
    ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // False when the thread could not be made (the body never runs).
    bool start(void (*body)(void*), void* argument);
    bool running() const { return m_running.load(std::memory_order_acquire); }
    bool isCurrent() const;
    // Waits until the body has ended, at most `milliseconds` (0xFFFFFFFF:
    // no limit); true when it has.
    bool join(uint32_t milliseconds = 0xFFFFFFFFu);

private:
    static int run(void* self);

    zqEvent* m_done;
    std::atomic<bool> m_running{false};
    std::atomic<unsigned long> m_threadId{0};
    void (*m_body)(void*) = nullptr;
    void* m_argument = nullptr;
};

// Numbers tests change: default and fall-back ports (443 and 80 need root),
// the clock, the idle wait, the connect time-out and the time the server
// has after the TCP connect to complete the handshake and answer the
// connect command. Set before any engine starts; read without a lock.
struct RtmpEngineSettings {
    int rtmpPort = 1935;
    int fallbackSecurePort = 443;
    int fallbackHttpPort = 80;
    int fallbackTunnelPort = 80;
    int rtmptPort = 80;
    int rtmpsPort = 443;
    uint32_t (*clock)() = nullptr; // null: the library's millisecond clock
    uint32_t idleWaitMillis = 300000;
    uint32_t keepAliveAfterMillis = 299000;
    uint32_t connectTimeoutMillis = 10000;
    uint32_t answerTimeoutMillis = 10000;
    // A socket connection whose reads come back partly filled more often
    // than this is read at most this often, so that one wake-up of the
    // receive thread takes the messages of many streams; 0 reads at once.
    uint32_t readSpacingMillis = 4;
};
extern RtmpEngineSettings g_rtmpEngineSettings;

class RtmpSession {
public:
    static constexpr size_t kReceiveBufferSize = 4096;
    static constexpr size_t kSendBufferSize = 8192;

    explicit RtmpSession(RtmpConnectionCore* core);
    ~RtmpSession();
    RtmpSession(const RtmpSession&) = delete;
    RtmpSession& operator=(const RtmpSession&) = delete;

    // Starts the connect-and-send thread for host and port (-1: by scheme).
    // False (nothing started) while the engine is open, on an engine thread,
    // or when the thread cannot be made.
    bool start(const char* host, int port, int scheme);
    // Ends the connection: sets the closed flag, wakes the send thread,
    // shuts the socket down or stops and closes the tunnel (waiting for the
    // receive thread unless called on it).
    void stop();
    // Waits for both threads (not the calling one) to end.
    void joinThreads();
    bool isOpen() const { return !m_closed.load(std::memory_order_acquire); }
    bool sendThreadRunning() const { return m_sendThread.running(); }
    bool receiveThreadRunning() const { return m_receiveThread.running(); }
    bool onReceiveThread() const { return m_receiveThread.isCurrent(); }
    bool onSendThread() const { return m_sendThread.isCurrent(); }
    bool onEngineThread() const { return m_receiveThread.isCurrent() || m_sendThread.isCurrent(); }

    // Wakes the send thread.
    void wake();
    // A send queue got a message: writes at once or hands over (above).
    void onQueued();
    // Socket writes so far (for tests).
    uint32_t socketWrites() const { return m_socketWrites.load(std::memory_order_relaxed); }
    // The tunnel's reader asks for an idle poll.
    void requestIdlePoll();

    RtmpChunkWriter& writer() { return m_writer; }
    // 0 socket, 1 tunnel.
    int transportMode() const { return m_mode.load(std::memory_order_acquire); }
    // The port a connect attempt last used (for tests and logs).
    int connectedPort() const { return m_connectedPort.load(std::memory_order_acquire); }

    uint32_t now() const;

private:
    static void sendThreadBody(void* self);
    static void receiveThreadBody(void* self);
    void sendThread();
    void receiveThread();
    long receive(uint32_t answerStart, bool* answerTimedOut);
    bool connectOnce(int port, int scheme, int* error);
    void sendLoop();
    bool sendPass(uint32_t* waitMillis);
    bool sendNow();
    int64_t creditNow(uint32_t t);
    bool flush();
    void markClosed();
    void shutdownTransport();

    static size_t output(void* context, const uint8_t* data, size_t length);
    static size_t input(void* context, uint8_t* buffer, size_t maxBytes);
    static bool controlEvent(void* context, const RtmpControlEvent& event);
    bool onControlEvent(const RtmpControlEvent& event);

    RtmpConnectionCore* const m_core;

    // The closed flag is read without the lock by the threads' loops;
    // setting it under the lock keeps "Failed" and a concurrent start apart.
    ZQThreadOnlyMutex m_closedLock;
    std::atomic<bool> m_closed{true};

    ZQThreadOnlyMutex m_engineLock;
    bool m_idlePollRequested GUARDED_BY(m_engineLock) = false;

    // The socket of the current attempt; shut down (not closed) while a
    // thread may still use it, closed before the next attempt and when the
    // engine goes.
    std::atomic<int> m_socket;
    std::unique_ptr<RtmptTunnel> m_tunnel;
    std::atomic<int> m_mode{0};
    std::atomic<int> m_connectedPort{0};

    // The reader is made afresh for each connection and used by the
    // receive thread only; the writer lives as long as the engine (the
    // queues' channels stay registered) and is reset per connection.
    std::unique_ptr<RtmpChunkReader> m_reader;
    RtmpChunkWriter m_writer;

    WorkerThread m_sendThread;
    WorkerThread m_receiveThread;
    zqEvent* m_wake;

    // Where the send thread connects; written by start before it starts.
    std::string m_host;
    int m_port = -1;
    int m_scheme = RTMP_SCHEME_RTMP;

    // When the server's answer time-out began: written by the send thread
    // before it starts the receive thread, read by that thread.
    uint32_t m_answerStart = 0;

    // Receive thread only.
    uint8_t m_receiveBuffer[kReceiveBufferSize];
    size_t m_receivePos = 0;
    size_t m_receiveFill = 0;

    // Held by whoever fills and writes the send buffer (the send thread or
    // a thread sending at once); the pending mark asks the holder for one
    // more pass.
    ZQThreadOnlyMutex m_sendLock;
    std::atomic<bool> m_sendPending{false};
    // Set by the send thread while a socket connection is up and its
    // handshake has gone out: other threads may send then.
    std::atomic<bool> m_directSend{false};
    std::atomic<uint32_t> m_socketWrites{0};

    // Under the send lock (the writer fills it through output()); bytes
    // from m_sendPos to m_sendFill are still to be written.
    uint8_t m_sendBuffer[kSendBufferSize];
    size_t m_sendFill = 0;
    size_t m_sendPos = 0;
    size_t m_sendCapacity = 4096;
    uint32_t m_lastFlush = 0;
    // The pacing's credit and reserve (bytes).
    int64_t m_credit = 0;
    int64_t m_reserve = 0;
};

#endif
