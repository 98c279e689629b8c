// Handshake output, chunking with header compression, control messages
// and the peer's flow control.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"

#include <algorithm>
#include <new>

#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

using namespace rtmpwire;

namespace {
constexpr uint32_t kExtendedMarker = 0xFFFFFF;
// Highest id the three-byte basic header can hold: 64 + 255 + 256 * 255.
constexpr uint32_t kMaxChunkStreamId = 65599;
// Audio is chunked in pieces of up to this size: a Set Chunk Size goes out
// when a longer audio message would be cut smaller.
constexpr uint32_t kAudioChunkSize = 1024;
} // namespace

// Ownership moves from the smart pointer to the raw next links. pop wraps each message again, so
// one left in the list has to be released through pop or clear.
void RtmpChunkWriter::ControlList::push(RtmpMessagePtr message)
{
    RtmpMessageBuffer* raw = message.release();
    raw->next = nullptr;
    if (tail != nullptr)
        tail->next = raw;
    else
        head = raw;
    tail = raw;
}

RtmpMessagePtr RtmpChunkWriter::ControlList::pop()
{
    RtmpMessageBuffer* raw = head;
    if (raw == nullptr)
        return nullptr;
    head = raw->next;
    if (head == nullptr)
        tail = nullptr;
    raw->next = nullptr;
    return RtmpMessagePtr(raw);
}

// Each popped message is a temporary that is freed at the end of the loop condition.
void RtmpChunkWriter::ControlList::clear()
{
    while (pop())
        ;
}

// The control channel exists for the writer's whole life: closeChannel refuses it and reset keeps
// it. It has a plain source, so it is never marked exhausted and stays in the active list.
RtmpChunkWriter::RtmpChunkWriter()
{
    ZQMutexLock lock(m_lock);
    m_control = new RtmpChunkChannel;
    m_control->chunkStreamId = kRtmpControlChunkStream;
    m_control->weight = kControlWeight;
    m_control->source = &RtmpChunkWriter::controlSource;
    m_control->sourceContext = this;
    m_channels = m_control;
    activate(m_control);
    m_lastAckTime = clockMillis();
}

RtmpChunkWriter::~RtmpChunkWriter()
{
    ZQMutexLock lock(m_lock);
    while (m_channels != nullptr) {
        RtmpChunkChannel* channel = m_channels;
        m_channels = channel->next;
        delete channel;
    }
    m_high.clear();
    m_normal.clear();
}

// Prepares the writer for a new connection. Open channels survive with their sources and ids,
// closed ones are deleted, and everything the old peer knew about is forgotten. The output
// callback is kept.
void RtmpChunkWriter::reset()
{
    ZQMutexLock lock(m_lock);
    {
        // m_readyLock is taken while m_lock is held, here and in the other methods that need both.
        // Keep that order.
        ZQMutexLock readyLock(m_readyLock);
        for (RtmpChunkChannel* channel = m_ready; channel != nullptr; channel = channel->readyNext)
            channel->readyQueued = false;
        m_ready = nullptr;
    }
    m_active = nullptr;
    m_closedPending = 0;
    RtmpChunkChannel** link = &m_channels;
    while (*link != nullptr) {
        RtmpChunkChannel* channel = *link;
        if (channel->closed && channel != m_control) {
            *link = channel->next;
            delete channel;
            continue;
        }
        // A message already taken from its source is dropped, even if part of it was sent, as the
        // new peer has none of its earlier chunks.
        channel->message.reset();
        channel->done = 0;
        channel->recentChunks = 0;
        channel->sourceExhausted = false;
        channel->newMessage = false;
        // A lastTimestamp of 0 makes prepareChunk start the channel with a full type 0 header,
        // which the new peer needs before any compressed one.
        channel->lastTimestamp = 0;
        channel->headerTimestamp = 0;
        channel->headerLength = 0;
        channel->headerType = 0;
        channel->headerStreamId = 0;
        channel->headerExtendedTimestamp = 0;
        channel->headerFormat = 0;
        // Every channel is asked once: a queue still holding messages
        // from before goes on, an empty one says so and drops out.
        channel->active = false;
        activate(channel);
        link = &channel->next;
    }
    m_current = nullptr;
    m_headerLength = m_headerPos = m_payloadLength = m_payloadPos = 0;
    m_chunkSize = kRtmpDefaultChunkSize;
    m_queuedChunkSize = 0;
    std::fill(std::begin(m_ring), std::end(m_ring), nullptr);
    m_ringCursor = 0;
    m_high.clear();
    m_normal.clear();
    m_flowControl = true;
    m_peerBandwidth = kRtmpDefaultWindow;
    m_lastAck = 0;
    m_sent = m_sentAtLastAck = 0;
    m_allowance = kRtmpDefaultWindow;
    m_lastAckTime = clockMillis();
    m_acksQueued = 0;
    m_lastLimit = 0;
    m_lastLimitHard = true;
    m_peerWindowSize = 0;
    m_state = SEND_C0_C1;
    m_c0c1Pos = 0;
    m_c0c1Made = false;
    m_c2Ready = false;
    m_c2Pos = 0;
}

void RtmpChunkWriter::setOutput(RtmpOutputFn output, void* context)
{
    ZQMutexLock lock(m_lock);
    m_output = output;
    m_outputContext = context;
}

// Runs under m_lock, called from chooseChannel. Everything queued through queueHigh goes out
// before user control messages.
RtmpMessagePtr RtmpChunkWriter::controlSource(void* context)
{
    auto* writer = static_cast<RtmpChunkWriter*>(context);
    RtmpMessagePtr message = writer->m_high.pop();
    if (!message)
        message = writer->m_normal.pop();
    return message;
}

// Resumes at *pos, so after a false return the same call goes on where the output stopped taking
// bytes. The data must be the same on each attempt.
bool RtmpChunkWriter::write(const uint8_t* data, uint32_t length, uint32_t* pos, bool* wrote)
{
    while (*pos < length) {
        size_t n = m_output(m_outputContext, data + *pos, length - *pos);
        if (n == 0)
            return false;
        n = std::min<size_t>(n, length - *pos);
        *pos += uint32_t(n);
        m_outputCount += n;
        *wrote = true;
        // Handshake bytes stay out of m_sent, the count flow control works with. m_outputCount
        // includes them.
        if (m_state == SEND_CHUNKS)
            m_sent += int64_t(n);
    }
    return true;
}

RtmpMessagePtr RtmpChunkWriter::produce(bool* wrote)
{
    ZQMutexLock lock(m_lock);
    return produceLocked(wrote);
}

// Repeats single steps until nothing more goes out, the output is full or the budget is passed.
// *more tells the caller whether to come back for a chunk cut short or a spent budget.
size_t RtmpChunkWriter::produceAll(int64_t budget, bool* more)
{
    ZQMutexLock lock(m_lock);
    *more = false;
    const size_t start = m_outputCount;
    for (;;) {
        bool wrote = false;
        // Cleared before each step, so it names the channel of a message completed in this step
        // and not an earlier one.
        m_finished = nullptr;
        RtmpMessagePtr done = produceLocked(&wrote);
        // A completed message goes back to its queue, or is freed here. A
        // channel not marked closed has its queue still there: closing
        // takes the writer's lock.
        if (done && m_finished != nullptr && m_finished->queueReturn != nullptr && !m_finished->closed)
            m_finished->queueReturn(m_finished->sourceContext, std::move(done));
        done.reset();
        // A chunk still current was cut short by a full output.
        if (!wrote || m_current != nullptr) {
            *more = m_current != nullptr;
            break;
        }
        // Checked after a step, so the last chunk can overrun the budget. With a budget of 1000
        // and steps of 900 bytes, two go out and 1800 are returned.
        if (int64_t(m_outputCount - start) > budget) {
            *more = true;
            break;
        }
    }
    return m_outputCount - start;
}

// Performs one step: a handshake part or one chunk. C0 and C1 go first, C2 waits until
// handleControlEvent has seen S1, and chunks start after C2 is fully written. A message is
// returned when its last chunk is out.
RtmpMessagePtr RtmpChunkWriter::produceLocked(bool* wrote)
{
    *wrote = false;
    if (m_output == nullptr)
        return nullptr;
    if (m_state == SEND_C0_C1) {
        // Built once. After a partial write the remaining bytes must come from the same block, not
        // from one with a newer time.
        if (!m_c0c1Made) {
            rtmpMakeC0C1(m_c0c1, clockMillis());
            m_c0c1Made = true;
        }
        if (write(m_c0c1, sizeof m_c0c1, &m_c0c1Pos, wrote))
            m_state = SEND_C2;
        return nullptr;
    }
    if (m_state == SEND_C2) {
        if (m_c2Ready && write(m_c2, sizeof m_c2, &m_c2Pos, wrote))
            m_state = SEND_CHUNKS;
        return nullptr;
    }
    if (m_current == nullptr) {
        // Holds back new chunks once m_sent is more than ten bandwidths past the allowance. A
        // queued acknowledgement lifts the hold, since the peer may itself be waiting for it. A
        // chunk already begun is not affected, because m_current is set.
        if (m_flowControl && m_acksQueued == 0 && m_sent > m_allowance + 10 * int64_t(m_peerBandwidth))
            return nullptr;
        RtmpChunkChannel* channel = chooseChannel();
        if (channel == nullptr)
            return nullptr;
        prepareChunk(*channel);
    }
    if (!write(m_header, m_headerLength, &m_headerPos, wrote))
        return nullptr;
    // done moves on in finishChunk, not here, so a retry computes the same address and
    // m_payloadPos gives the place inside the chunk.
    const uint8_t* payload = m_current->message->data() + m_current->done;
    if (!write(payload, m_payloadLength, &m_payloadPos, wrote))
        return nullptr;
    return finishChunk();
}

// The counts and the ring describe the same picks and must be cleared together. An old ring entry
// would otherwise lower a count that no longer includes it.
void RtmpChunkWriter::resetCounts()
{
    for (RtmpChunkChannel* channel = m_channels; channel != nullptr; channel = channel->next)
        channel->recentChunks = 0;
    std::fill(std::begin(m_ring), std::end(m_ring), nullptr);
    m_ringCursor = 0;
}

// Clears sourceExhausted even for a channel already in the list, so a queue that was filled again
// is asked again. The order of this list does not matter, as chooseChannel settles ties by id.
void RtmpChunkWriter::activate(RtmpChunkChannel* channel)
{
    if (channel->closed)
        return;
    channel->sourceExhausted = false;
    if (channel->active)
        return;
    channel->active = true;
    channel->activeNext = m_active;
    m_active = channel;
}

// Keeps m_channels sorted by id, which addChannel relies on to find the first gap.
void RtmpChunkWriter::insertChannel(RtmpChunkChannel* channel)
{
    RtmpChunkChannel** link = &m_channels;
    while (*link != nullptr && (*link)->chunkStreamId < channel->chunkStreamId)
        link = &(*link)->next;
    channel->next = *link;
    *link = channel;
}

// The channel is active at once and its source is asked on each choice while it holds no message.
RtmpChunkChannel* RtmpChunkWriter::registerChannel(RtmpMessageSource source, void* context, uint32_t weight)
{
    ZQMutexLock lock(m_lock);
    RtmpChunkChannel* channel = addChannel(source, nullptr, context, weight);
    if (channel != nullptr)
        activate(channel);
    return channel;
}

// Not activated here: the queue is first asked after markReady, or after a reset. giveBack
// receives completed messages from produceAll.
RtmpChunkChannel* RtmpChunkWriter::registerQueueChannel(RtmpQueueSource source, void* context, uint32_t weight,
                                                        RtmpQueueReturn giveBack)
{
    ZQMutexLock lock(m_lock);
    RtmpChunkChannel* channel = addChannel(nullptr, source, context, weight);
    if (channel != nullptr)
        channel->queueReturn = giveBack;
    return channel;
}

// Takes only m_readyLock, so a producer does not wait for a thread that is writing output under
// m_lock. The flag keeps a channel from being linked twice, which would break the list.
void RtmpChunkWriter::markReady(RtmpChunkChannel* channel)
{
    if (channel == nullptr)
        return;
    ZQMutexLock lock(m_readyLock);
    if (channel->readyQueued)
        return;
    channel->readyQueued = true;
    channel->readyNext = m_ready;
    m_ready = channel;
}

RtmpChunkChannel* RtmpChunkWriter::addChannel(RtmpMessageSource source, RtmpQueueSource queueSource, void* context,
                                              uint32_t weight)
{
    // Finds the lowest free id from 3 up. With 2, 3, 4 and 6 in use, the candidate moves to 4,
    // then 5, and the loop stops at 6.
    uint32_t id = kRtmpControlChunkStream + 1;
    for (RtmpChunkChannel* channel = m_channels; channel != nullptr; channel = channel->next) {
        if (channel->chunkStreamId == id)
            ++id;
        else if (channel->chunkStreamId > id)
            break;
    }
    if (id > kMaxChunkStreamId)
        return nullptr;
    auto* channel = new (std::nothrow) RtmpChunkChannel;
    if (channel == nullptr)
        return nullptr;
    channel->chunkStreamId = id;
    channel->source = source;
    channel->queueSource = queueSource;
    channel->sourceContext = context;
    // With weight 0, a channel would lose every comparison against a weighted one as soon as it
    // had a recent chunk.
    channel->weight = std::max<uint32_t>(weight, 1);
    insertChannel(channel);
    // All channels start level again. Otherwise the new one, with no recent chunks, would win
    // every choice until it had caught up.
    resetCounts();
    return channel;
}

// Only marks the channel. It may be the current one with a chunk half written, so deletion waits
// for the next chooseChannel. After this returns the source is not called again, and the caller
// must not use the pointer any more, not even for markReady.
void RtmpChunkWriter::closeChannel(RtmpChunkChannel* channel)
{
    ZQMutexLock lock(m_lock);
    if (channel != nullptr && channel != m_control && !channel->closed) {
        channel->closed = true;
        ++m_closedPending;
    }
}

// Closed channels are unlinked from the ready and active lists before the last loop deletes them,
// so neither list keeps a dangling pointer. Runs between chunks, when m_current is null.
void RtmpChunkWriter::removeClosedChannels()
{
    {
        ZQMutexLock readyLock(m_readyLock);
        RtmpChunkChannel** link = &m_ready;
        while (*link != nullptr) {
            RtmpChunkChannel* channel = *link;
            if (channel->closed) {
                *link = channel->readyNext;
                channel->readyQueued = false;
            } else {
                link = &channel->readyNext;
            }
        }
    }
    RtmpChunkChannel** activeLink = &m_active;
    while (*activeLink != nullptr) {
        RtmpChunkChannel* channel = *activeLink;
        if (channel->closed)
            *activeLink = channel->activeNext;
        else
            activeLink = &channel->activeNext;
    }
    RtmpChunkChannel** link = &m_channels;
    while (*link != nullptr) {
        RtmpChunkChannel* channel = *link;
        if (!channel->closed) {
            link = &channel->next;
            continue;
        }
        // The message taken from the source will not be finished, so the peer is told to discard
        // what it has of it.
        if (channel->message)
            queueHigh(RTMP_MSG_ABORT, channel->chunkStreamId);
        *link = channel->next;
        delete channel;
    }
    m_closedPending = 0;
    // Also needed because the ring may still point at channels deleted above.
    resetCounts();
}

void RtmpChunkWriter::takeReadyChannels()
{
    ZQMutexLock readyLock(m_readyLock);
    for (RtmpChunkChannel* channel = m_ready; channel != nullptr; channel = channel->readyNext) {
        // Cleared under the same lock as the list. A markReady that comes later links the channel
        // again and is not lost; at worst an empty queue is asked once more.
        channel->readyQueued = false;
        activate(channel);
    }
    m_ready = nullptr;
}

RtmpChunkChannel* RtmpChunkWriter::chooseChannel()
{
    if (m_closedPending > 0)
        removeClosedChannels();
    takeReadyChannels();

    // Fewest recent chunks for its weight wins; ties go to the lower chunk
    // stream id, so the control channel comes first. A queue channel that
    // has said it has nothing more leaves the list until it is ready again.
    RtmpChunkChannel* best = nullptr;
    RtmpChunkChannel** link = &m_active;
    while (*link != nullptr) {
        RtmpChunkChannel* channel = *link;
        // Each active channel holds at most one message here. The source is asked again when that
        // one has been sent completely.
        if (!channel->message && !channel->sourceExhausted) {
            bool last = false;
            if (channel->queueSource != nullptr)
                channel->message = channel->queueSource(channel->sourceContext, &last);
            else if (channel->source != nullptr)
                channel->message = channel->source(channel->sourceContext);
            // A queue can hand over a message and say it was the last. The channel then stays in
            // the list until that message is out, and leaves on the next pass.
            channel->sourceExhausted = channel->queueSource != nullptr && (last || !channel->message);
            if (channel->message) {
                channel->done = 0;
                channel->newMessage = true;
            }
        }
        if (!channel->message) {
            if (channel->sourceExhausted) {
                *link = channel->activeNext;
                channel->active = false;
                continue;
            }
            link = &channel->activeNext;
            continue;
        }
        if (best == nullptr) {
            best = channel;
        } else {
            // Compares recentChunks / weight without dividing. A channel of weight 3 with 4 chunks
            // against a best of weight 1 with 2 gives 4 < 6, so it wins. 64-bit products cannot
            // overflow.
            const uint64_t mine = uint64_t(channel->recentChunks) * best->weight;
            const uint64_t theirs = uint64_t(best->recentChunks) * channel->weight;
            if (mine < theirs || (mine == theirs && channel->chunkStreamId < best->chunkStreamId))
                best = channel;
        }
        link = &channel->activeNext;
    }
    if (best == nullptr)
        return nullptr;
    // recentChunks counts how often a channel appears in the last 100 picks: the new pick adds
    // one, and the pick it overwrites in the ring loses one.
    ++best->recentChunks;
    RtmpChunkChannel* previous = m_ring[m_ringCursor];
    m_ring[m_ringCursor] = best;
    m_ringCursor = (m_ringCursor + 1) % 100;
    if (previous != nullptr && previous->recentChunks > 0)
        --previous->recentChunks;
    return best;
}

// Builds the header and sets the positions; produceLocked does the writing. The header* fields of
// the channel mirror what the peer remembers, so they change only when the matching field is put
// in the header.
void RtmpChunkWriter::prepareChunk(RtmpChunkChannel& channel)
{
    RtmpMessageBuffer& message = *channel.message;
    unsigned format = 3;
    uint32_t timestampValue = 0;
    if (channel.newMessage) {
        channel.newMessage = false;
        // Signed 64-bit, so a timestamp that goes back shows as a negative delta and not as a huge
        // one.
        int64_t delta = int64_t(message.timestamp) - int64_t(channel.lastTimestamp);
        uint32_t lastDelta = channel.headerTimestamp == kExtendedMarker ? channel.headerExtendedTimestamp
                                                                       : channel.headerTimestamp;
        // A full header is needed when the stream id changes, when there is no earlier timestamp
        // to count from, or when time goes back, since a delta cannot express that.
        if (message.streamId != channel.headerStreamId || channel.lastTimestamp == 0 || delta < 0) {
            format = 0;
            timestampValue = message.timestamp;
        } else {
            // For single-chunk messages of equal length and type at 1000, 1023 and 1046, the first
            // gets type 0. The second gets type 2 with delta 23, as 23 differs from 1000, and the
            // third repeats 23 and gets type 3.
            timestampValue = uint32_t(delta);
            // A header-less message right after a type-0 header is read as a
            // zero delta by some servers (nginx-rtmp): send the delta then.
            if (message.length() != channel.headerLength || message.type != channel.headerType)
                format = 1;
            else
                format = timestampValue == lastDelta && channel.headerFormat != 0 ? 3 : 2;
        }
    }

    uint8_t* h = m_header;
    uint32_t n = 0;
    uint32_t id = channel.chunkStreamId;
    if (id < 64) {
        h[n++] = uint8_t((format << 6) | id);
    } else if (id >= 320) {
        // Low byte first, as the reader expects: id 592 is written as 1, 16, 2 with the format
        // bits in the first byte.
        h[n++] = uint8_t((format << 6) | 1);
        h[n++] = uint8_t((id - 64) % 256);
        h[n++] = uint8_t((id - 64) / 256);
    } else {
        h[n++] = uint8_t(format << 6);
        h[n++] = uint8_t(id - 64);
    }
    if (format <= 2) {
        // A value of exactly 0xFFFFFF takes the extended field as well, since the peer reads that
        // number as the marker.
        channel.headerTimestamp = std::min(timestampValue, kExtendedMarker);
        channel.headerExtendedTimestamp = timestampValue;
        writeBE24(h + n, channel.headerTimestamp);
        n += 3;
    }
    if (format <= 1) {
        channel.headerLength = message.length();
        channel.headerType = message.type;
        writeBE24(h + n, channel.headerLength);
        h[n + 3] = channel.headerType;
        n += 4;
    }
    if (format == 0) {
        channel.headerStreamId = message.streamId;
        writeLE32(h + n, channel.headerStreamId);
        n += 4;
    }
    // Also applies to type 3 headers, so continuation chunks repeat the extended timestamp. The
    // longest header is 3 + 3 + 4 + 4 + 4 = 18 bytes.
    if (channel.headerTimestamp == kExtendedMarker) {
        writeBE32(h + n, channel.headerExtendedTimestamp);
        n += 4;
    }
    channel.headerFormat = uint8_t(format);
    m_headerLength = n;
    m_headerPos = 0;
    // The chunk's length is fixed here. A new chunk size takes effect with the next chunk.
    m_payloadLength = std::min(message.length() - channel.done, m_chunkSize);
    m_payloadPos = 0;
    m_current = &channel;
}

// Returns a completed message to be given back to its source. Null means that more chunks follow
// or that it was a control message, which is freed here.
RtmpMessagePtr RtmpChunkWriter::finishChunk()
{
    RtmpChunkChannel& channel = *m_current;
    m_current = nullptr;
    channel.done += m_payloadLength;
    RtmpMessageBuffer& message = *channel.message;
    if (channel.done < message.length()) {
        if (message.type == RTMP_MSG_AUDIO) {
            // A 600-byte audio message cut at 128 asks for chunk size 600, a 3000-byte one for
            // 1024. Checking m_queuedChunkSize keeps the following chunks from queueing the same
            // request again.
            uint32_t wanted = std::min(message.length(), kAudioChunkSize);
            if (m_chunkSize < wanted && m_queuedChunkSize < wanted)
                queueHigh(RTMP_MSG_SET_CHUNK_SIZE, wanted);
        }
        return nullptr;
    }
    // Updated at the end of a message, so the next delta runs from message to message, however
    // many chunks lay between.
    channel.lastTimestamp = message.timestamp;
    channel.done = 0;
    m_finished = &channel;
    RtmpMessagePtr done = std::move(channel.message);
    if (&channel != m_control)
        return done;
    // Control messages take effect for the writer once they are out.
    if (done->type == RTMP_MSG_SET_CHUNK_SIZE && done->length() >= 4) {
        uint32_t size = readBE32(done->data());
        if (size > 0 && size <= 0x7FFFFFFF)
            m_chunkSize = size;
        // Another size may have been queued since; then the later request stays noted until it
        // goes out itself.
        if (m_queuedChunkSize == size)
            m_queuedChunkSize = 0;
    } else if (done->type == RTMP_MSG_ACKNOWLEDGEMENT && m_acksQueued > 0) {
        --m_acksQueued;
    }
    return nullptr;
}

// Needs m_lock held by the caller. The counters change after the message is built, so a failed
// allocation leaves no trace in them.
void RtmpChunkWriter::queueHigh(uint8_t type, uint32_t value)
{
    RtmpMessagePtr message(new (std::nothrow) RtmpMessageBuffer(type, 0, 0, 4));
    if (!message)
        return;
    uint8_t bytes[4];
    writeBE32(bytes, value);
    if (!message->append(bytes, 4))
        return;
    if (type == RTMP_MSG_ACKNOWLEDGEMENT)
        ++m_acksQueued;
    else if (type == RTMP_MSG_SET_CHUNK_SIZE)
        m_queuedChunkSize = value;
    m_high.push(std::move(message));
}

void RtmpChunkWriter::queueAcknowledgement(uint32_t bytesReceived)
{
    ZQMutexLock lock(m_lock);
    queueHigh(RTMP_MSG_ACKNOWLEDGEMENT, bytesReceived);
}

void RtmpChunkWriter::queueSetChunkSize(uint32_t chunkSize)
{
    ZQMutexLock lock(m_lock);
    queueHigh(RTMP_MSG_SET_CHUNK_SIZE, chunkSize);
}

void RtmpChunkWriter::queueWindowAckSize(uint32_t windowSize)
{
    ZQMutexLock lock(m_lock);
    queueHigh(RTMP_MSG_WINDOW_ACK_SIZE, windowSize);
}

void RtmpChunkWriter::queueAbort(uint32_t chunkStreamId)
{
    ZQMutexLock lock(m_lock);
    queueHigh(RTMP_MSG_ABORT, chunkStreamId);
}

void RtmpChunkWriter::queueUserControl(RtmpMessagePtr message)
{
    if (!message)
        return;
    ZQMutexLock lock(m_lock);
    message->streamId = 0;
    m_normal.push(std::move(message));
}

void RtmpChunkWriter::clearControlQueues()
{
    ZQMutexLock lock(m_lock);
    m_high.clear();
    m_normal.clear();
    // Must go to 0 with the queues. A count left over from deleted acknowledgements would keep
    // flow control switched off.
    m_acksQueued = 0;
    m_queuedChunkSize = 0;
}

// Builds the message without queueing it: the 2-byte event type, then the data. Null when memory
// runs out.
RtmpMessagePtr RtmpChunkWriter::makeUserControl(uint16_t eventType, const uint8_t* data, uint32_t length)
{
    RtmpMessagePtr message(new (std::nothrow) RtmpMessageBuffer(RTMP_MSG_USER_CONTROL, 0, 0, 2 + length));
    if (!message)
        return nullptr;
    uint8_t type[2];
    writeBE16(type, eventType);
    if (!message->append(type, 2) || (length > 0 && !message->append(data, length)))
        return nullptr;
    return message;
}

// value is the peer's running total of received bytes. From it and the time since the last report
// comes m_allowance, the total up to which sending counts as within bounds.
void RtmpChunkWriter::onAcknowledgement(uint32_t value)
{
    int64_t sinceLast = m_sent - m_sentAtLastAck;
    m_sentAtLastAck = m_sent;
    // A value below the previous one: the peer restarted its count at what
    // it had not acknowledged; restart ours to match.
    if (value < m_lastAck) {
        // With 4000000000 acknowledged last and 4000100000 sent, our count becomes 100000, the
        // bytes then still unacknowledged.
        m_sent -= m_lastAck;
        m_sentAtLastAck = m_sent;
        m_allowance = m_sent;
    }
    uint32_t now = clockMillis();
    int64_t bandwidth = m_peerBandwidth;
    // The unsigned subtraction gives the right interval even when the millisecond clock has
    // wrapped.
    int64_t timeAllowance = bandwidth * int64_t(uint32_t(now - m_lastAckTime)) / 1000;
    int64_t slack = int64_t(value) - m_sent + bandwidth;
    // Negative when more than one full bandwidth is unacknowledged; the allowance then adds
    // nothing to what is already sent.
    if (slack < 0) {
        m_allowance = m_sent;
    } else {
        int64_t excess = sinceLast > timeAllowance ? sinceLast - timeAllowance : 0;
        // With bandwidth 1000000, 3000000 sent, value 2800000 and 1000000 sent in the last 500 ms,
        // slack is 800000 and excess 500000. The larger of 300001 and 500000 is added, giving
        // 3500000.
        m_allowance = m_sent + std::max(slack - bandwidth / 2 + 1, bandwidth - excess);
    }
    m_lastAck = value;
    m_lastAckTime = now;
}

void RtmpChunkWriter::onPeerBandwidth(uint32_t value, uint8_t limitType)
{
    // Ignores 0 and values above 0x7FFFFFFF, which turn negative as a signed number.
    if (int32_t(value) <= 0)
        return;
    value = std::max<uint32_t>(value, 1000);
    uint32_t bandwidth = m_peerBandwidth;
    // 0 is a hard limit and is taken as it stands. 1 is soft and can only lower: at 2500000, a
    // soft 5000000 changes nothing and a soft 1000000 applies. Other values count as dynamic and
    // apply only if the last limit was hard.
    switch (limitType) {
    case 0:
        bandwidth = value;
        m_lastLimit = value;
        m_lastLimitHard = true;
        break;
    case 1:
        if (bandwidth > value)
            bandwidth = value;
        m_lastLimit = value;
        m_lastLimitHard = false;
        break;
    default:
        if (m_lastLimitHard)
            bandwidth = value;
        break;
    }
    // An unchanged bandwidth sends no reply. A new one widens the allowance and is announced to
    // the peer as the window size.
    if (bandwidth == m_peerBandwidth)
        return;
    m_peerBandwidth = bandwidth;
    m_allowance += bandwidth;
    queueHigh(RTMP_MSG_WINDOW_ACK_SIZE, bandwidth);
}

// Takes m_lock, as events arise on the receiving side while another thread may be producing. False
// refuses the event, which the reader's raise treats as a protocol error.
bool RtmpChunkWriter::handleControlEvent(const RtmpControlEvent& event)
{
    ZQMutexLock lock(m_lock);
    switch (event.type) {
    case RTMP_EVENT_QUEUE_ACK:
        queueHigh(RTMP_MSG_ACKNOWLEDGEMENT, event.value);
        return true;
    case RTMP_EVENT_ACK_RECEIVED:
        onAcknowledgement(event.value);
        return true;
    case RTMP_EVENT_PEER_VERSION:
        return event.value >= kRtmpVersion;
    case RTMP_EVENT_S1:
        if (event.data == nullptr || event.length < kRtmpHandshakeSize)
            return false;
        // C2 must be made during the event, because the reader reuses the S1 buffer for S2.
        // Setting m_c2Ready lets produceLocked leave its wait in SEND_C2.
        rtmpMakeC2(m_c2, event.data, event.value);
        m_c2Ready = true;
        return true;
    case RTMP_EVENT_S2:
    case RTMP_EVENT_USER_CONTROL:
        return true;
    case RTMP_EVENT_PEER_BANDWIDTH:
        onPeerBandwidth(event.value, event.limitType);
        return true;
    case RTMP_EVENT_WINDOW_SIZE:
        m_peerWindowSize = event.value;
        return true;
    default:
        return false;
    }
}

RtmpChunkWriter::State RtmpChunkWriter::state()
{
    ZQMutexLock lock(m_lock);
    return m_state;
}

uint32_t RtmpChunkWriter::chunkSize()
{
    ZQMutexLock lock(m_lock);
    return m_chunkSize;
}

uint32_t RtmpChunkWriter::peerBandwidth()
{
    ZQMutexLock lock(m_lock);
    return m_peerBandwidth;
}

uint32_t RtmpChunkWriter::peerWindowSize()
{
    ZQMutexLock lock(m_lock);
    return m_peerWindowSize;
}

// Counts bytes sent after the handshake. It can drop, since onAcknowledgement lowers it when the
// peer restarts its own count.
int64_t RtmpChunkWriter::bytesSent()
{
    ZQMutexLock lock(m_lock);
    return m_sent;
}

// A total on the same scale as bytesSent, not the number of bytes still free to send.
int64_t RtmpChunkWriter::sendAllowance()
{
    ZQMutexLock lock(m_lock);
    return m_allowance;
}
