// The audio jitter buffer of one played RTMP stream: a locked FIFO of audio
// packets between the connection's receive thread (insert) and the thread
// that reads the leg (take). It watches how many packets stay queued over a
// monitoring interval and, when a standing delay builds up, reduces it by
// dropping Speex silence packets, by fast playback (decoding packets and
// shortening them in time) and, past a hard threshold, by dropping the
// queue. Depth statistics are logged when the buffer is deleted.
//
// Threads: every operation takes the buffer's mutex for its whole run, the
// speed-up step's decoding included. Settings are made by the owner after
// creation, before the buffer is shared.
#ifndef KVR_PROTO_RTMP_BUFFERQUEUE_H
#define KVR_PROTO_RTMP_BUFFERQUEUE_H

#include <cstdint>
#include <deque>
#include <vector>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "codecs/nm/NMResampler.h"
#include "core/KVRCodec.h"

class IkvrPluginManager;

// One message's audio or a part of it. A packet made by the buffer's owner
// carries its payload in its own storage; a packet the speed-up step decoded
// points into the buffer's PCM block instead, which stays valid until the
// next take on the same buffer (or its deletion).
class AudioPacket {
public:
    static constexpr uint32_t kMaxData = 256;

    // A length above kMaxData is logged and cut to it. The storage is
    // zeroed, the arrival time is the current tick.
    AudioPacket(uint32_t length, uint32_t timestamp, uint32_t codecId);
    AudioPacket(const AudioPacket&) = delete;
    AudioPacket& operator=(const AudioPacket&) = delete;
    // Makes the packet as the constructor makes a new one.
    void renew(uint32_t length, uint32_t timestamp, uint32_t codecId);

    // Where the owner writes the payload (length bytes).
    unsigned char* storage() { return m_storage; }

    const unsigned char* data;
    uint32_t length;
    uint32_t timestamp;
    uint32_t arrival;
    uint32_t codecId;
    uint32_t duration;
    // An empty silence packet, a Speex silence packet or one that decoded
    // to nothing.
    bool silence;
    // Handed out while the buffer was catching up.
    bool catchUp;
    uint32_t activityThreshold;

private:
    alignas(short) unsigned char m_storage[kMaxData];
};

class RTMPJitterBuffer {
public:
    static constexpr int kHistogramSize = 11;
    static constexpr uint32_t kPcmBytes = 1024;

    // Codecs for the speed-up step come from manager (may be null: every
    // coded packet then fails the step and is handed on unchanged).
    explicit RTMPJitterBuffer(IkvrPluginManager* manager);
    // Deletes the queued packets and logs the histograms.
    ~RTMPJitterBuffer();
    RTMPJitterBuffer(const RTMPJitterBuffer&) = delete;
    RTMPJitterBuffer& operator=(const RTMPJitterBuffer&) = delete;

    // Takes ownership of packet (not null).
    void insert(AudioPacket* packet);
    // The next packet, owned by the caller, or null. previousDropped tells
    // that the consumer dropped the packet it took before.
    AudioPacket* take(bool previousDropped);
    // A packet made as by new AudioPacket, from the packets handed back
    // when there are any: the receive thread makes every packet and the
    // leg's thread ends it, and a packet kept here spares the allocator
    // a free and an allocation on different threads for every frame.
    AudioPacket* makePacket(uint32_t length, uint32_t timestamp, uint32_t codecId);
    // Takes back a packet the consumer is done with (any packet made with
    // new); deletes it when enough are kept.
    void recycle(AudioPacket* packet);
    bool empty();
    uint32_t count();
    void flush();

    // At or below 0.49 or above 1.0, or exactly 1.0: no fast playback
    // (limit 1.0); otherwise fast playback down to that speed factor.
    void setSpeedLimit(double value);
    void setMonitoringInterval(uint32_t milliseconds);
    void setDelayedFrameThreshold(uint32_t packets);
    void setActivityThreshold(uint32_t threshold);

    // For tests and statistics.
    int mode();
    uint32_t packetsToDrop();
    uint32_t catchUpTarget();
    double speedFactor();
    uint32_t packetsOut();

private:
    void closeInterval(uint32_t now) REQUIRES(m_mutex);
    void forceDrop(uint32_t now) REQUIRES(m_mutex);
    // Decodes (or copies raw PCM of) p into the PCM block and shortens it by
    // factor; removed receives whole frames removed so far. False when the
    // packet was left unchanged or became an empty silence packet.
    bool speedUp(AudioPacket* p, double factor, uint32_t& removed) REQUIRES(m_mutex);
    void deleteAll() REQUIRES(m_mutex);

    IkvrPluginManager* const m_manager;
    ZQThreadOnlyMutex m_mutex;
    std::deque<AudioPacket*> m_queue GUARDED_BY(m_mutex);
    static constexpr size_t kSparePackets = 4;
    std::vector<AudioPacket*> m_spare GUARDED_BY(m_mutex);
    bool m_speedUpAllowed GUARDED_BY(m_mutex) = false;
    uint32_t m_activityThreshold GUARDED_BY(m_mutex) = 0;
    uint32_t m_toDrop GUARDED_BY(m_mutex) = 0;
    uint32_t m_target GUARDED_BY(m_mutex) = 0;
    uint32_t m_intervalStart GUARDED_BY(m_mutex);
    uint32_t m_minDepth GUARDED_BY(m_mutex) = UINT32_MAX;
    uint32_t m_maxDepth GUARDED_BY(m_mutex) = 0;
    uint32_t m_packetsIn GUARDED_BY(m_mutex) = 0;
    uint32_t m_cumulativeIn GUARDED_BY(m_mutex) = 0;
    uint32_t m_packetsOut GUARDED_BY(m_mutex) = 0;
    int m_mode GUARDED_BY(m_mutex) = 1;
    bool m_modeChanged GUARDED_BY(m_mutex) = false;
    double m_speedFactor GUARDED_BY(m_mutex) = 1.0;
    // Speed-up decoder state.
    uint32_t m_rampStep GUARDED_BY(m_mutex) = 0;
    double m_durationCarry GUARDED_BY(m_mutex) = 0.0;
    double m_removedCarry GUARDED_BY(m_mutex) = 0.0;
    short m_pcm[kPcmBytes / 2] GUARDED_BY(m_mutex);
    KVRCodecPtr m_decoder GUARDED_BY(m_mutex);
    double m_minSpeedFactor GUARDED_BY(m_mutex) = 1.0;
    uint32_t m_histMin[kHistogramSize] GUARDED_BY(m_mutex) = {};
    uint32_t m_histMax[kHistogramSize] GUARDED_BY(m_mutex) = {};
    uint32_t m_histVariation[kHistogramSize] GUARDED_BY(m_mutex) = {};
    uint32_t m_monitoringInterval GUARDED_BY(m_mutex) = 10000;
    uint32_t m_delayedThreshold GUARDED_BY(m_mutex) = 100;
};

#endif
