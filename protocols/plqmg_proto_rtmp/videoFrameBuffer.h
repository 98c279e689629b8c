// The video frame buffer of one played RTMP stream: a locked queue of the
// H.264 NAL units received from the server, each kept in Annex-B form
// (start code, unit, start code), from which the leg reads one unit per
// video read.
//
// Threads: filled on the connection's receive thread, drained on the thread
// that reads the leg; both take the buffer's mutex.
#ifndef KVR_PROTO_RTMP_VIDEOFRAMEBUFFER_H
#define KVR_PROTO_RTMP_VIDEOFRAMEBUFFER_H

#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class videoFrameBuffer {
public:
    static constexpr uint32_t kMaxEntries = 1000;
    static constexpr uint32_t kMaxUnit = 100000;
    // Bytes of queued entries per stream beyond which new units are dropped.
    static constexpr uint64_t kMaxQueuedBytes = 4u << 20;

    enum AddResult { ADDED = 0, DROPPED_FULL = 1, REFUSED = 2, DROPPED_BYTES = 3 };
    enum TakeResult { TAKE_EMPTY = 0, TAKE_OK = 1, TAKE_TOO_BIG = 2 };

    videoFrameBuffer() = default;
    ~videoFrameBuffer();
    videoFrameBuffer(const videoFrameBuffer&) = delete;
    videoFrameBuffer& operator=(const videoFrameBuffer&) = delete;

    // Queues the unit with its timestamp. More than kMaxEntries queued drops
    // it silently; a length of 0 or above kMaxUnit is refused with an
    // assertion; past kMaxQueuedBytes it is dropped (DROPPED_BYTES, the
    // caller counts and logs).
    AddResult addUnit(const unsigned char* unit, uint32_t length, uint32_t timestamp);

    // Copies the oldest entry into dest (capacity bytes) and sets *length:
    // TAKE_OK. An entry that does not fit is removed, *length set to 0:
    // TAKE_TOO_BIG. Empty: *length unchanged, TAKE_EMPTY.
    TakeResult take(unsigned char* dest, uint32_t capacity, uint32_t* length, uint32_t* timestamp = nullptr);

    uint32_t count();
    // Entries taken so far.
    uint64_t takes();
    uint64_t queuedBytes();

private:
    struct Entry {
        uint32_t totalLength;
        uint32_t timestamp;
        unsigned char* block;
    };

    ZQThreadOnlyMutex m_mutex;
    std::vector<Entry> m_entries GUARDED_BY(m_mutex);
    uint64_t m_queuedBytes GUARDED_BY(m_mutex) = 0;
    uint64_t m_takes GUARDED_BY(m_mutex) = 0;
};

#endif
