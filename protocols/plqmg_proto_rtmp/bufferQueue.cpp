/*
 * Measures the standing delay of an audio packet queue on the insert side and works it off on the
 * take side. When a monitoring interval ends, closeInterval turns the lowest depth seen by insert
 * into a mode, a number of packets to drop and a speed factor. take spends that number by deleting
 * silent packets, or by letting speedUp decode and shorten audio in the shared PCM block. A queue
 * beyond the hard threshold is thinned at once by forceDrop. The private helpers expect the mutex
 * to be held by the public method that calls them.
 */
#include "protocols/plqmg_proto_rtmp/bufferQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPAssert.h"
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "protocols/plqmg_proto_rtmp/RTMPMediaClock.h"

namespace {

// Values of m_mode, which callers see through mode(). Only a change into or out of kFastPlayback
// is announced to the consumer, because only that changes the codec of the packets it gets.
constexpr int kNoMode = 0;
constexpr int kDropMode = 1;
constexpr int kFastPlayback = 2;

// h must have eleven entries: depths 0 to 9 and a last one that collects everything from 10 up.
void logHistogram(const char* name, const uint32_t* h)
{
    KVRLogger::getInstance()->log(RTMP, DEBUG,
                                  "[%s, count]: [0,%u],[1,%u], [2,%u], [3,%u], [4,%u], [5,%u], [6,%u], [7,%u], "
                                  "[8,%u], [9,%u], [>=10,%u]",
                                  name, h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8], h[9], h[10]);
}

} // namespace

AudioPacket::AudioPacket(uint32_t length, uint32_t ts, uint32_t codec)
{
    renew(length, ts, codec);
}

void AudioPacket::renew(uint32_t length, uint32_t ts, uint32_t codec)
{
    // A packet that went through speedUp points into the buffer's PCM block, so a reused one has
    // to be pointed back at its own storage here.
    data = m_storage;
    this->length = length;
    timestamp = ts;
    arrival = rtmpmedia::tick();
    codecId = codec;
    duration = 0;
    silence = false;
    catchUp = false;
    activityThreshold = 0;
    if (length > kMaxData) {
        rtmpAssert(__FILE__, __LINE__);
        KVRLogger::getInstance()->log(RTMP, ERROR, "Audio Data Len %d is greater than Max Allowed %d\n",
                                      static_cast<int>(length), static_cast<int>(kMaxData));
        this->length = kMaxData;
    }
    std::memset(m_storage, 0, sizeof(m_storage));
}

RTMPJitterBuffer::RTMPJitterBuffer(IkvrPluginManager* manager)
    : m_manager(manager), m_intervalStart(rtmpmedia::tick())
{
    ZQMutexLock guard(m_mutex);
    std::memset(m_pcm, 0, sizeof(m_pcm));
    // Reserved up front so that push_back in recycle does not allocate while the mutex is held.
    m_spare.reserve(kSparePackets);
}

RTMPJitterBuffer::~RTMPJitterBuffer()
{
    ZQMutexLock guard(m_mutex);
    deleteAll();
    for (AudioPacket* p : m_spare)
        delete p;
    m_spare.clear();
    m_decoder = KVRCodecPtr();
    logHistogram("min-size", m_histMin);
    logHistogram("max-size", m_histMax);
    logHistogram("variation", m_histVariation);
}

void RTMPJitterBuffer::deleteAll()
{
    for (AudioPacket* p : m_queue)
        delete p;
    m_queue.clear();
}

void RTMPJitterBuffer::insert(AudioPacket* packet)
{
    if (packet == nullptr) {
        rtmpAssert(__FILE__, __LINE__);
        return;
    }
    ZQMutexLock guard(m_mutex);
    m_queue.push_back(packet);
    // The depth includes the new packet, so it is at least 1; a minimum of 1 means that some
    // packet of the interval found the queue empty.
    const uint32_t n = static_cast<uint32_t>(m_queue.size());
    const uint32_t now = packet->arrival;
    ++m_packetsIn;
    ++m_cumulativeIn;
    m_minDepth = std::min(m_minDepth, n);
    m_maxDepth = std::max(m_maxDepth, n);
    // The unsigned difference stays right when the 32-bit tick wraps: 0x10 - 0xFFFFFFF0 is 0x20.
    if (now - m_intervalStart > m_monitoringInterval)
        closeInterval(now);
    if (n > m_delayedThreshold)
        forceDrop(now);
}

// Judges the delay by the minimum depth, since packets that stayed queued through the whole
// interval are pure delay, while a high maximum may be just a burst. Runs inside insert, after the
// new packet has been counted.
void RTMPJitterBuffer::closeInterval(uint32_t now)
{
    KVRLogger* logger = KVRLogger::getInstance();
    m_speedFactor = 1.0;
    logger->log(RTMP, DATA,
                "Minimum buffer size at %u milliseconds is %u\t\t\tcummulative frames count: %u, outFrameCount:%u   ",
                now, m_minDepth - 1, m_cumulativeIn, m_packetsOut);
    m_histMax[std::min<uint32_t>(m_maxDepth, 10)] += 1;
    m_histMin[std::min<uint32_t>(m_minDepth - 1, 10)] += 1;
    // Equal minimum and maximum land in entry 1, so entry 0 of the variation histogram stays
    // unused.
    m_histVariation[std::min<uint32_t>(m_maxDepth - m_minDepth + 1, 10)] += 1;

    int newMode;
    if (m_minDepth <= 1) {
        newMode = kNoMode;
        m_toDrop = 0;
        m_target = 0;
    } else {
        // The standing depth without the packet just inserted. Large values are reduced to three
        // quarters and small ones roughly halved, but never to 0: a minimum depth of 21 gives 20
        // and then 15, while depths of 2, 3 and 4 give 1, 2 and 2.
        uint32_t e = m_minDepth - 1;
        if (e > 15)
            e = 3 * e / 4;
        if (e < 4)
            e = e / 2 + 1;
        // With an activity threshold set, dropping is tried first. Fast playback follows when more
        // than 90% of the last target is still undropped: with a target of 10, 10 left switches
        // over and 9 left does not. Once on, it stays only while more than 10 packets are to go.
        // m_toDrop and m_target still hold the previous interval's values here, so they must be
        // overwritten only afterwards.
        if (!m_speedUpAllowed)
            newMode = kDropMode;
        else if (m_activityThreshold == 0)
            newMode = kFastPlayback;
        else if (m_target == 0)
            newMode = kDropMode;
        else if (m_mode == kFastPlayback)
            newMode = e > 10 ? kFastPlayback : kDropMode;
        else
            newMode = m_toDrop > 0.9 * m_target ? kFastPlayback : kDropMode;
        m_toDrop = e;
        m_target = e;
        logger->log(RTMP, DATA, "Packets to drop: %u", e);
        // The share of the interval's packets that should remain: 15 to drop out of 500 received
        // gives 0.97. speedUp raises a value below the configured limit to that limit.
        if (newMode == kFastPlayback && m_packetsIn > 0)
            m_speedFactor = 1.0 - static_cast<double>(e) / m_packetsIn;
    }
    m_modeChanged = (m_mode == kFastPlayback || newMode == kFastPlayback) && m_mode != newMode;
    m_mode = newMode;
    m_intervalStart = now;
    m_minDepth = UINT32_MAX;
    m_maxDepth = 0;
    m_packetsIn = 0;
}

void RTMPJitterBuffer::forceDrop(uint32_t now)
{
    // Thins the queue to half the threshold: the d packets to delete are
    // spread evenly over the n queued, the j-th at position j * n / d, so
    // the oldest goes first and the newest stays; the rest keep their order.
    const uint32_t n = static_cast<uint32_t>(m_queue.size());
    const uint32_t keep = std::min(n, m_delayedThreshold / 2);
    const uint32_t d = n - keep;
    uint32_t dropped = 0;
    // Each of the n packets is taken from the front once and, if kept, put at the back, so one
    // full turn restores the order. With a threshold of 100 and 101 packets queued, 50 stay and 51
    // go, from positions 0, 1, 3 and so on up to 99. The 64-bit product keeps dropped * n from
    // overflowing.
    for (uint32_t i = 0; i < n; ++i) {
        AudioPacket* p = m_queue.front();
        m_queue.pop_front();
        if (dropped < d && i == static_cast<uint32_t>(uint64_t(dropped) * n / d)) {
            delete p;
            ++dropped;
        } else {
            m_queue.push_back(p);
        }
    }
    KVRLogger::getInstance()->log(RTMP, DATA, "Forcefully dropped %u audio frames", dropped);
    m_intervalStart = now;
}

AudioPacket* RTMPJitterBuffer::makePacket(uint32_t length, uint32_t timestamp, uint32_t codecId)
{
    AudioPacket* p = nullptr;
    {
        ZQMutexLock guard(m_mutex);
        if (!m_spare.empty()) {
            p = m_spare.back();
            m_spare.pop_back();
        }
    }
    if (p == nullptr)
        return new AudioPacket(length, timestamp, codecId);
    // Done outside the lock: once off the spare list the packet belongs to this caller alone, and
    // clearing its storage need not hold up the other thread.
    p->renew(length, timestamp, codecId);
    return p;
}

void RTMPJitterBuffer::recycle(AudioPacket* packet)
{
    if (packet == nullptr)
        return;
    {
        ZQMutexLock guard(m_mutex);
        if (m_spare.size() < kSparePackets) {
            m_spare.push_back(packet);
            return;
        }
    }
    delete packet;
}

// Each call hands out at most one packet, but may delete several silent ones on the way.
AudioPacket* RTMPJitterBuffer::take(bool previousDropped)
{
    KVRLogger* logger = KVRLogger::getInstance();
    ZQMutexLock guard(m_mutex);
    if (m_queue.empty())
        return nullptr;
    // An empty packet announces the new codec before any audio in it arrives. The front packet is
    // only looked at and stays queued for the next call. With an empty queue the announcement
    // waits, as there is no timestamp to give it.
    if (m_modeChanged) {
        AudioPacket* front = m_queue.front();
        AudioPacket* change = new AudioPacket(0, front->timestamp, m_mode == kFastPlayback ? rtmpmedia::kRaw
                                                                                           : front->codecId);
        logger->log(RTMP, DEBUG, "changing codec ..... ");
        m_modeChanged = false;
        return change;
    }
    while (!m_queue.empty()) {
        // A packet the consumer dropped itself has reduced the delay as well, so it counts towards
        // the target.
        if (previousDropped && m_toDrop > 0) {
            --m_toDrop;
            logger->log(RTMP, DATA, "Catchup mode: Last audio frame was dropped");
        }
        AudioPacket* p = m_queue.front();
        m_queue.pop_front();
        double factor = 1.0;
        // Catches up only while more packets remain queued than are still to be dropped, so that
        // dropping cannot drain the queue.
        if (m_toDrop > 0 && m_queue.size() > m_toDrop) {
            if (p->silence && p->duration > 0) {
                delete p;
                ++m_packetsOut;
                --m_toDrop;
                logger->log(RTMP, DATA, "A speex silence packet dropped");
                continue;
            }
            p->catchUp = true;
            p->activityThreshold = m_activityThreshold;
            factor = m_speedFactor;
        }
        // Packets are decoded in this mode even when factor is 1.0, because the consumer has been
        // told to expect raw PCM; speedUp then only converts them.
        if (m_mode == kFastPlayback && !p->silence) {
            uint32_t removed = 0;
            speedUp(p, factor, removed);
            if (removed > 0) {
                // Limited to m_toDrop, as the unsigned counter would otherwise wrap to a huge
                // value.
                m_toDrop -= std::min(removed, m_toDrop);
                logger->log(RTMP, DEBUG, "reduced delay of %u frame(s) by fast playback", removed);
            }
        }
        // Silence is passed on only when nothing else is queued. This also catches packets that
        // speedUp has just found to be empty.
        if (p->silence && !m_queue.empty()) {
            delete p;
            ++m_packetsOut;
            continue;
        }
        ++m_packetsOut;
        return p;
    }
    return nullptr;
}

// Shortens by 4 * m_rampStep samples a packet, and the step grows by one per packet so that the
// speed changes gradually. With 160 samples and a factor of 0.9 the wanted cut is 16 samples;
// successive packets lose 0, 4, 8 and then 12, where the step settles.
bool RTMPJitterBuffer::speedUp(AudioPacket* p, double factor, uint32_t& removed)
{
    KVRLogger* logger = KVRLogger::getInstance();
    unsigned int bytes = 0;
    switch (rtmpmedia::packetPcm(m_manager, m_decoder, p->codecId, p->data, p->length, m_pcm, kPcmBytes, &bytes)) {
    case rtmpmedia::PCM_UNKNOWN_CODEC:
        logger->log(RTMP, ERROR, "Invalid codec ID: %d , data curruption !", static_cast<int>(p->codecId));
        return false;
    case rtmpmedia::PCM_DECODE_FAILED:
        logger->log(RTMP, ERROR, "Decoding Failed. codec ID: %d; Codec Name: %S", static_cast<int>(p->codecId),
                    rtmpmedia::codecName(p->codecId));
        return false;
    default:
        break;
    }
    const uint32_t samples = bytes / 2;
    if (samples == 0) {
        p->length = 0;
        p->silence = true;
        p->duration = 0;
        return false;
    }
    const double s = samples;
    const double f = std::max(factor, m_minSpeedFactor);
    // Computed before the step is adjusted, so a new step takes effect with the next packet.
    const double r = (s - 4.0 * m_rampStep) / s;
    bool shorten = r < 1.0;
    if ((1.0 - f) * s > 4.0 * m_rampStep + 4.0) {
        ++m_rampStep;
    } else if (f > r) {
        if (f != 1.0) {
            m_rampStep = 1;
        } else {
            m_rampStep = 0;
            shorten = false;
        }
    }
    uint32_t outSamples = samples;
    if (shorten) {
        // The small bias keeps whole products of r exact (156 of 160 at
        // 0.975 is not representable as a double).
        outSamples = static_cast<uint32_t>(std::max(1.0, std::floor(s * r + 1e-9)));
        NMResampler::downsample(m_pcm, static_cast<int>(outSamples), static_cast<int>(samples));
        logger->log(RTMP, DATA, " out samples: %d, in Samples:%d, targetSpeedUp: %f", static_cast<int>(outSamples),
                    static_cast<int>(samples), r);
        // Adds up fractions of a packet until a whole one is saved: 4 of 160 samples is 0.025, so
        // it takes about 40 packets to report one removed frame.
        m_removedCarry += (s - outSamples) / s;
        if (m_removedCarry >= 1.0) {
            const double whole = std::floor(m_removedCarry);
            removed = static_cast<uint32_t>(whole);
            m_removedCarry -= whole;
        }
    }
    // Eight samples count as one millisecond. The fraction is carried over so that rounding does
    // not add up: two packets of 156 samples last 19.5 ms each and are given 19 and 20.
    const double d = outSamples * 0.125 + m_durationCarry;
    p->duration = static_cast<uint32_t>(std::floor(d));
    m_durationCarry = d - std::floor(d);
    p->data = reinterpret_cast<const unsigned char*>(m_pcm);
    p->length = 2 * outSamples;
    p->codecId = rtmpmedia::kRaw;
    return shorten;
}

bool RTMPJitterBuffer::empty()
{
    ZQMutexLock guard(m_mutex);
    return m_queue.empty();
}

uint32_t RTMPJitterBuffer::count()
{
    ZQMutexLock guard(m_mutex);
    return static_cast<uint32_t>(m_queue.size());
}

// Only the queued packets go; mode, drop target, statistics and spare packets stay as they are.
void RTMPJitterBuffer::flush()
{
    ZQMutexLock guard(m_mutex);
    deleteAll();
    KVRLogger::getInstance()->log(RTMP, DATA, "Buffer flushed.");
}

void RTMPJitterBuffer::setSpeedLimit(double value)
{
    ZQMutexLock guard(m_mutex);
    if (value <= 0.49 || value >= 1.0) {
        m_speedUpAllowed = false;
        m_minSpeedFactor = 1.0;
    } else {
        m_speedUpAllowed = true;
        m_minSpeedFactor = value;
    }
}

void RTMPJitterBuffer::setMonitoringInterval(uint32_t milliseconds)
{
    ZQMutexLock guard(m_mutex);
    m_monitoringInterval = milliseconds;
}

void RTMPJitterBuffer::setDelayedFrameThreshold(uint32_t packets)
{
    ZQMutexLock guard(m_mutex);
    m_delayedThreshold = packets;
}

void RTMPJitterBuffer::setActivityThreshold(uint32_t threshold)
{
    ZQMutexLock guard(m_mutex);
    m_activityThreshold = threshold;
}

int RTMPJitterBuffer::mode()
{
    ZQMutexLock guard(m_mutex);
    return m_mode;
}

uint32_t RTMPJitterBuffer::packetsToDrop()
{
    ZQMutexLock guard(m_mutex);
    return m_toDrop;
}

// Keeps the value set by the last closed interval while packetsToDrop counts down from it.
uint32_t RTMPJitterBuffer::catchUpTarget()
{
    ZQMutexLock guard(m_mutex);
    return m_target;
}

double RTMPJitterBuffer::speedFactor()
{
    ZQMutexLock guard(m_mutex);
    return m_speedFactor;
}

// Counts packets handed out and silent ones deleted by take, but not codec change packets or those
// removed by forceDrop or flush.
uint32_t RTMPJitterBuffer::packetsOut()
{
    ZQMutexLock guard(m_mutex);
    return m_packetsOut;
}
