/*
 * Merges audio packets and video NAL units into one queue that pop empties from the front. Both
 * push paths first rebase timestamps under their own base lock, then queue under m_queueLock:
 * audio at the back, video by order key. The queue is kept short by trimLocked, which drops old
 * audio first and spares reference video longest. m_audioCount mirrors the audio entries in the
 * queue, so each insertion and removal has to adjust it.
 */
#include "protocols/sip/Muxer.h"

#include "core/KVRLogger.h"
#include "platform/zqClock.h"

namespace {

// Cut to 32 bits, the value wraps after about 49.7 days; unsigned differences between two readings
// stay right across the wrap.
uint32_t multimediaMillis()
{
    return static_cast<uint32_t>(zqClockMonotonicMillis());
}

// One audio entry stands for 20 ms when the queue's backlog is judged.
constexpr uint32_t kAudioEntryMs = 20;
// The largest value, so the first timestamp or count compared with it becomes the new minimum.
constexpr uint32_t kNoTimestamp = 0xFFFFFFFFu;

bool isAudio(const IMediaPacketPtr& p)
{
    return dynamic_cast<IAudioPacket*>(p.get()) != nullptr;
}

} // namespace

Muxer::Muxer(Clock clock)
    : m_clock(clock != nullptr ? clock : multimediaMillis), m_audioBase(kNoTimestamp), m_videoBase(kNoTimestamp),
      m_audioCount(0), m_audioDrops(0), m_videoDrops(0), m_audioRemainder(0), m_haveLastAudio(false),
      m_lastAudioType(0), m_lastAudioTimestamp(0), m_windowMin(kNoTimestamp), m_windowMax(0), m_lastReport(0)
{
    clear();
    ZQMutexLock guard(m_queueLock);
    m_lastReport = m_clock();
}

void Muxer::clear()
{
    {
        ZQMutexLock guard(m_audioBaseLock);
        m_audioBase = kNoTimestamp;
    }
    {
        ZQMutexLock guard(m_videoBaseLock);
        m_videoBase = kNoTimestamp;
    }
    ZQMutexLock guard(m_queueLock);
    m_queue.clear();
    m_audioCount = 0;
    m_audioDrops = 0;
    m_videoDrops = 0;
    m_haveLastAudio = false;
}

void Muxer::pushAudio(const IMediaPacketPtr& packet)
{
    if (!packet || dynamic_cast<IAudioPacket*>(packet.get()) == nullptr)
        return;
    {
        ZQMutexLock guard(m_audioBaseLock);
        // The base is the lowest timestamp seen, and the packet itself is rewritten to its
        // distance from it. A first packet at 8000 becomes 0 and the next at 8160 becomes 160; one
        // at 7840 lowers the base and becomes 0.
        if (packet->getTimestamp() <= m_audioBase)
            m_audioBase = packet->getTimestamp();
        packet->setTimestamp(packet->getTimestamp() - m_audioBase);
    }
    ZQMutexLock guard(m_queueLock);
    m_queue.push_back(packet);
    // Both marks use the count before this packet is added, that is, the entries waiting ahead of
    // it. The minimum is therefore a backlog that never drained during the window.
    if (m_audioCount < m_windowMin)
        m_windowMin = m_audioCount;
    if (m_audioCount > m_windowMax)
        m_windowMax = m_audioCount;
    ++m_audioCount;
    if (m_audioCount * kAudioEntryMs > kMaxAudioMs)
        trimLocked(0);
    if (m_clock() - m_lastReport > 10000)
        report();
}

void Muxer::report()
{
    // The marks exclude the arriving packet, hence the + 1: a maximum of 5 is reported as 20 * 6 =
    // 120 ms.
    if (m_windowMax >= 5)
        KVRLogger::getInstance()->log(CALLLEG, ERROR,
                                      "Delay (%u milliseconds) due to queue buildup. Removable packets: %u, Max "
                                      "recorded queue length:%u.  Verify network-conditions/CPU usage",
                                      kAudioEntryMs * (m_windowMax + 1), m_windowMin, m_windowMax + 1);
    if (m_windowMin != kNoTimestamp && m_windowMin > 1) {
        KVRLogger::getInstance()->log(CALLLEG, DEBUG, "Removable delay in queue %u; Max recorded queue length:%u",
                                      m_windowMin, m_windowMax + 1);
        // Must run before the window is reset below. If 3 entries were waiting at every push, the
        // 3 oldest go and the delay shrinks by about 60 ms.
        trimLocked(m_windowMin);
    }
    m_lastReport = m_clock();
    m_windowMin = kNoTimestamp;
    m_windowMax = 0;
}

void Muxer::pushVideo(const NALUList& units)
{
    // Rebased before the queue lock is taken (lock order).
    std::list<NALUContainerPtr> rebased;
    {
        ZQMutexLock guard(m_videoBaseLock);
        for (const NALUContainerPtr& unit : units) {
            if (!unit)
                continue;
            if (unit->getTimestamp() <= m_videoBase)
                m_videoBase = unit->getTimestamp();
            unit->setTimestamp(unit->getTimestamp() - m_videoBase);
            rebased.push_back(unit);
        }
    }
    ZQMutexLock guard(m_queueLock);
    for (const NALUContainerPtr& unit : rebased)
        insertVideo(unit);
    if (m_queue.size() >= kVideoTrimAt)
        trimLocked(0);
}

void Muxer::insertVideo(const NALUContainerPtr& unit)
{
    // From the back, past the audio entries, to the first video entry whose
    // key is not above the new one; a key below every queued one (after a
    // sequence number wrap) goes to the back.
    for (auto it = m_queue.end(); it != m_queue.begin();) {
        --it;
        auto* video = dynamic_cast<IVideoPacket*>(it->get());
        // With video 5, audio, video 8 queued, key 6 passes 8 and the audio entry and lands right
        // behind 5. Equal keys keep their arrival order.
        if (video != nullptr && video->getOrderKey() <= unit->getOrderKey()) {
            m_queue.insert(std::next(it), unit);
            return;
        }
    }
    m_queue.push_back(unit);
}

uint32_t Muxer::audioDuration(const IAudioPacket& packet)
{
    uint8_t type = packet.getPayloadType();
    uint32_t duration;
    if (type == 0 || type == 8) {
        // One byte per sample at 8 kHz; the remainder carries over so that
        // odd packet sizes do not drift.
        int64_t bytes = static_cast<int64_t>(packet.getSize()) + m_audioRemainder;
        // Two packets of 164 bytes give 20 ms with 4 bytes over, then 168 / 8 = 21 ms.
        duration = static_cast<uint32_t>(bytes / 8);
        m_audioRemainder = static_cast<int32_t>(bytes % 8);
    } else {
        // Other codecs are timed by their RTP clock (8 kHz): the step from
        // the previous packet of the same type, 20 ms when there is none or
        // the step is implausible.
        duration = 20;
        if (m_haveLastAudio && m_lastAudioType == type) {
            // A timestamp step of 240 gives 30 ms. A step backwards wraps to a huge number and so
            // falls back to 20.
            uint32_t step = (packet.getTimestamp() - m_lastAudioTimestamp) / 8;
            if (step >= 10 && step <= 120)
                duration = step;
        }
    }
    m_haveLastAudio = true;
    m_lastAudioType = type;
    m_lastAudioTimestamp = packet.getTimestamp();
    return duration;
}

IMediaPacketPtr Muxer::pop()
{
    ZQMutexLock guard(m_queueLock);
    if (m_queue.empty())
        return IMediaPacketPtr();
    IMediaPacketPtr packet = m_queue.front();
    m_queue.pop_front();
    if (auto* audio = dynamic_cast<IAudioPacket*>(packet.get())) {
        if (m_audioCount > 0)
            --m_audioCount;
        // Measured in the order entries leave the queue, under its lock, because the remainder and
        // the last timestamp carry over between calls.
        packet->setDuration(audioDuration(*audio));
    } else {
        packet->setDuration(0);
    }
    return packet;
}

void Muxer::trim(uint32_t count)
{
    ZQMutexLock guard(m_queueLock);
    trimLocked(count);
}

void Muxer::removeAudioEntry()
{
    if (m_audioCount > 0)
        --m_audioCount;
    ++m_audioDrops;
}

void Muxer::trimLocked(uint32_t count)
{
    // A count of 0 means trimming audio down to the limit; otherwise exactly that many of the
    // oldest audio entries go, as far as there are any.
    if (count == 0 && m_audioCount * kAudioEntryMs > kMaxAudioMs)
        count = m_audioCount - kMaxAudioMs / kAudioEntryMs;
    for (auto it = m_queue.begin(); it != m_queue.end() && count > 0;) {
        if (isAudio(*it)) {
            it = m_queue.erase(it);
            removeAudioEntry();
            --count;
        } else {
            ++it;
        }
    }
    // Taken after the audio pass, so entries already dropped count towards the limit.
    size_t excess = m_queue.size() > kMaxEntries ? m_queue.size() - kMaxEntries : 0;
    // Reference frames' units (NRI 3) stay while anything else can go.
    for (auto it = m_queue.begin(); it != m_queue.end() && excess > 0;) {
        if (isAudio(*it)) {
            it = m_queue.erase(it);
            removeAudioEntry();
            --excess;
            continue;
        }
        auto* video = dynamic_cast<IVideoPacket*>(it->get());
        if (video != nullptr && video->getNRI() == 3) {
            ++it;
            continue;
        }
        it = m_queue.erase(it);
        ++m_videoDrops;
        --excess;
    }
    // Excess is left only when the pass above found nothing but NRI 3 units to keep, so now the
    // oldest of those go.
    while (excess > 0 && !m_queue.empty()) {
        if (isAudio(m_queue.front()))
            removeAudioEntry();
        else
            ++m_videoDrops;
        m_queue.pop_front();
        --excess;
    }
}

void Muxer::takeDropCounts(uint32_t& audio, uint32_t& video)
{
    ZQMutexLock guard(m_queueLock);
    // Read and reset under one lock, so a drop between two calls is neither lost nor reported
    // twice.
    audio = m_audioDrops;
    video = m_videoDrops;
    m_audioDrops = 0;
    m_videoDrops = 0;
}

size_t Muxer::size()
{
    ZQMutexLock guard(m_queueLock);
    return m_queue.size();
}

uint32_t Muxer::audioCount()
{
    ZQMutexLock guard(m_queueLock);
    return m_audioCount;
}
