// Muxer: a SIP call leg's media queue, between the RTP sessions that
// receive the call's audio and video and the leg's read path, which takes
// one packet per read. Audio packets and H.264 NAL units share one list
// (front = oldest); timestamps are rebased per medium; NAL units are placed
// by their order key; each audio packet gets a duration when it is taken;
// the backlog stays bounded (about one second of audio, 400 entries in
// all), with a report every 10 seconds while a standing backlog builds up.
//
// Threads: any thread may push and pop (in practice the bridge thread that
// reads the leg does both). Lock order: a timestamp lock is taken and
// released before the queue lock, never inside it.
#ifndef KVR_PROTOCOLS_SIP_MUXER_H
#define KVR_PROTOCOLS_SIP_MUXER_H

#include <cstdint>
#include <list>
#include <memory>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/sip/NALUContainer.h"

class Muxer {
public:
    // Milliseconds of the multimedia timer; tests pass their own.
    typedef uint32_t (*Clock)();

    explicit Muxer(Clock clock = nullptr);
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // Empties the queue, forgets both timestamp bases and zeroes the audio
    // count and the drop counters.
    void clear();
    // Empty pointers and packets that are not audio are ignored.
    void pushAudio(const IMediaPacketPtr& packet);
    void pushVideo(const NALUList& units);
    // The oldest entry with its duration set, or empty.
    IMediaPacketPtr pop();
    // Removes count audio entries from the front (0: enough to bring the
    // audio back to 50 packets), then whatever keeps the queue at 400.
    void trim(uint32_t count);
    // Returns both drop counters and zeroes them.
    void takeDropCounts(uint32_t& audio, uint32_t& video);

    // For the status and the tests.
    size_t size();
    uint32_t audioCount();

    // Entries the queue keeps at most, and the audio it keeps (20 ms each).
    static constexpr size_t kMaxEntries = 400;
    static constexpr size_t kVideoTrimAt = 500;
    static constexpr uint32_t kMaxAudioMs = 1000;

private:
    void insertVideo(const NALUContainerPtr& unit) REQUIRES(m_queueLock);
    void trimLocked(uint32_t count) REQUIRES(m_queueLock);
    void removeAudioEntry() REQUIRES(m_queueLock);
    uint32_t audioDuration(const IAudioPacket& packet) REQUIRES(m_queueLock);
    void report() REQUIRES(m_queueLock);

    Clock m_clock;

    ZQThreadOnlyMutex m_audioBaseLock;
    uint32_t m_audioBase GUARDED_BY(m_audioBaseLock);
    ZQThreadOnlyMutex m_videoBaseLock;
    uint32_t m_videoBase GUARDED_BY(m_videoBaseLock);

    // The queue and its statistics.
    ZQThreadOnlyMutex m_queueLock;
    std::list<IMediaPacketPtr> m_queue GUARDED_BY(m_queueLock);
    uint32_t m_audioCount GUARDED_BY(m_queueLock);
    uint32_t m_audioDrops GUARDED_BY(m_queueLock);
    uint32_t m_videoDrops GUARDED_BY(m_queueLock);
    // Bytes of G.711 audio not yet counted as a whole millisecond.
    int32_t m_audioRemainder GUARDED_BY(m_queueLock);
    // The last audio packet taken, for the durations of other codecs.
    bool m_haveLastAudio GUARDED_BY(m_queueLock);
    uint8_t m_lastAudioType GUARDED_BY(m_queueLock);
    uint32_t m_lastAudioTimestamp GUARDED_BY(m_queueLock);
    // Smallest and largest audio count seen since the last report.
    uint32_t m_windowMin GUARDED_BY(m_queueLock);
    uint32_t m_windowMax GUARDED_BY(m_queueLock);
    uint32_t m_lastReport GUARDED_BY(m_queueLock);
};

typedef std::shared_ptr<Muxer> MuxerPtr;

#endif
