// RtmptTunnel: RTMP over HTTP(S). The RTMP byte stream travels in POST
// requests: "/open/1" gives the tunnel id, "/send/<id>/<n>" carries client
// bytes, "/idle/<id>/<n>" polls, "/close/<id>/<n>" ends; each response
// begins with a poll-delay byte and carries server bytes.
//
// The HTTP client is libcurl (kept inside RtmptTunnel.cpp). Threads:
// open() and send()/idlePoll() run on the engine's send thread; "/open/1"
// is performed there, and every later request runs on one curl multi handle
// that only the receive thread drives through read() (send() hands the
// body over and wakes it). At most two requests are in flight. setStop()
// and cancelOpen() may come from any thread; close() runs once the receive
// thread has ended, or on it.
//
// TLS always verifies the peer and its host name against the system CA
// store, plus the file named by KVR_RTMP_CA_FILE when that is set.
// Responses are read through a bounded buffer (the transfer pauses while it
// is full); the tunnel id is at most 32 bytes.
#ifndef KVR_PROTO_RTMP_RTMPTTUNNEL_H
#define KVR_PROTO_RTMP_RTMPTTUNNEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class RtmpSession;
struct zqEvent;

class RtmptTunnel {
public:
    // Longest tunnel id taken from the server.
    static constexpr size_t kMaxIdLength = 32;
    // Bytes of one response held before its transfer pauses.
    static constexpr size_t kResponseBufferSize = 65536;
    static constexpr int kSendAttempts = 5;

    explicit RtmptTunnel(RtmpSession* engine);
    ~RtmptTunnel();
    RtmptTunnel(const RtmptTunnel&) = delete;
    RtmptTunnel& operator=(const RtmptTunnel&) = delete;

    // Sets up libcurl once per process; false when it is not usable (every
    // request then fails).
    static bool globalInit();

    // Closes any previous tunnel, posts "/open/1" and reads the id. False
    // (with *error set) when the request fails, the answer holds no line
    // feed within 32 bytes or the id is empty or unfit for a path, or no
    // answer came within withinMillis (*error 10060 then).
    bool open(const char* host, int port, bool secure, int* error, uint32_t withinMillis = 0xFFFFFFFFu);
    // One "/send" request with the bytes: their count, or -1.
    long send(const uint8_t* data, size_t length);
    // An "/idle" request, only when no request is in flight.
    void idlePoll();
    // Server bytes into the buffer: the count; 0 without a tunnel; -1 when
    // the tunnel ends (stop flag, a broken response, a failed request);
    // kReadTimedOut when no byte came within withinMillis.
    static constexpr long kReadTimedOut = -2;
    long read(uint8_t* buffer, size_t size, uint32_t withinMillis = 0xFFFFFFFFu);
    void setStop();
    // Cuts off an "/open/1" in progress.
    void cancelOpen();
    // Drops the requests in flight, sends "/close" and forgets the tunnel.
    void close();

    // Parses the answer to "/open/1": the id before the first line feed.
    // False when there is no line feed within 32 bytes, the id is empty, or
    // it holds a byte that is not printable ASCII or one of "/?#%".
    static bool parseOpenResponse(const uint8_t* data, size_t length, std::string* id);
    // The poll delay in milliseconds for a response's first byte; false for
    // an even byte (the tunnel is broken).
    static bool pollDelayFromByte(uint8_t first, uint32_t* delayMillis);

    // For tests: requests posted since the last open, the current poll delay.
    uint32_t sequence();
    uint32_t pollDelay();
    size_t inFlight();

    struct Request;

private:
    long post(const char* prefix, const uint8_t* data, size_t length);
    // Runs "/open/1" to its end, until the open is cancelled or until the
    // library clock reaches deadline (CURLE_OPERATION_TIMEDOUT then).
    int performOpen(Request& request, uint32_t deadline, bool bounded);
    bool adoptHandedOver();
    void dropAll();
    void finishTransfers();

    RtmpSession* const m_engine;

    // Request lock: the making of requests (send thread) against close.
    // Lock order: request lock, then the list lock.
    ZQThreadOnlyMutex m_requestLock;
    std::string m_host GUARDED_BY(m_requestLock);
    int m_port GUARDED_BY(m_requestLock) = 0;
    bool m_secure GUARDED_BY(m_requestLock) = false;
    std::string m_id GUARDED_BY(m_requestLock);
    uint32_t m_sequence GUARDED_BY(m_requestLock) = 0;
    // Read without the lock by the receive loop's "no tunnel" test.
    std::atomic<bool> m_open{false};

    // Requests handed over by the send thread but not yet on the multi
    // handle, and the count of requests whose responses are still to be
    // read (handed over or in flight).
    ZQThreadOnlyMutex m_listLock;
    std::deque<Request*> m_handedOver GUARDED_BY(m_listLock);
    size_t m_inFlight GUARDED_BY(m_listLock) = 0;

    // Receive thread only: the requests on the multi handle in order, the
    // current response's state.
    void* m_multi = nullptr;
    std::deque<Request*> m_active;
    uint32_t m_pollDelay = 0;
    uint32_t m_lastResponse = 0;

    // Set when a response has been read to its end, so a sender waiting
    // for room in flight looks again at once rather than after its 20 ms.
    zqEvent* m_slotFreed;

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cancelOpen{false};
};

#endif
