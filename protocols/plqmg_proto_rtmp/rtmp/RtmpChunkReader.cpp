// Handshake reading, chunk reassembly and the protocol control messages a
// client receives.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.h"

#include <algorithm>
#include <new>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpHandshake.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

using namespace rtmpwire;

namespace {
// A 24-bit timestamp field holding this value means the real timestamp follows as four extra
// bytes.
constexpr uint32_t kExtendedMarker = 0xFFFFFF;
// First allocation for a message, whatever length its header announces. A peer that claims 10 MB
// costs little until the bytes arrive, because readPayload grows the store as they do.
constexpr uint32_t kInitialPayloadStore = 65536;
// Message header bytes, indexed by the top two bits of the basic header. 11 is timestamp 3, length
// 3, type 1 and stream id 4. 7 leaves out the stream id, 3 keeps the timestamp alone and 0 repeats
// everything.
constexpr size_t kHeaderSize[4] = {11, 7, 3, 0};
} // namespace

RtmpChunkReader::RtmpChunkReader() = default;

RtmpChunkReader::~RtmpChunkReader()
{
    freeChannels();
}

void RtmpChunkReader::setInput(RtmpInputFn input, void* context)
{
    m_input = input;
    m_inputContext = context;
}

void RtmpChunkReader::setControlEventHandler(RtmpControlEventFn handler, void* context)
{
    m_events = handler;
    m_eventsContext = context;
}

// The parse position is reset with the list, since m_current would otherwise point at a deleted
// channel. Handshake progress, byte counts and the protocol-error flag stay as they are.
void RtmpChunkReader::freeChannels()
{
    while (m_channels != nullptr) {
        RtmpChunkChannel* channel = m_channels;
        m_channels = channel->next;
        delete channel;
    }
    m_channelCount = 0;
    m_current = nullptr;
    m_pendingBytes = 0;
    m_state = ST_BASIC;
    m_fieldPos = 0;
}

// Nothing in this class clears the flag again. The first reason is the one logged; later ones
// usually follow from it.
void RtmpChunkReader::fail(const char* why)
{
    if (!m_protocolError)
        log(LOG_INFO, "protocol error from peer: %s", why);
    m_protocolError = true;
}

// Every input byte passes through here, so m_bytesReceived covers the handshake and chunk headers
// as well as payload. That total is what acknowledgements report.
size_t RtmpChunkReader::pull(uint8_t* buffer, size_t maxBytes)
{
    if (m_input == nullptr || maxBytes == 0)
        return 0;
    size_t n = m_input(m_inputContext, buffer, maxBytes);
    if (n > maxBytes)
        n = maxBytes;
    m_bytesReceived += n;
    return n;
}

// Collects a fixed-size field that may arrive in pieces. m_fieldPos survives between calls, so a
// false return can simply be retried with the same count. The caller must zero m_fieldPos once it
// has used the field. A count of 0 succeeds without reading.
bool RtmpChunkReader::fillField(size_t count)
{
    while (m_fieldPos < count) {
        size_t n = pull(m_field + m_fieldPos, count - m_fieldPos);
        if (n == 0)
            return false;
        m_fieldPos += n;
    }
    return true;
}

// With no handler set, every event counts as accepted. A handler that returns false turns the
// event into a protocol error.
bool RtmpChunkReader::raise(const RtmpControlEvent& event)
{
    if (m_events == nullptr)
        return true;
    if (m_events(m_eventsContext, event))
        return true;
    fail("control event refused");
    return false;
}

bool RtmpChunkReader::readHandshake()
{
    // True until the version byte has been accepted, so a call that resumes inside S1 or S2 does
    // not take a payload byte for the version.
    if (m_peerVersion == 0 && m_handshakeLeft == 2 * kRtmpHandshakeSize && !m_handshake) {
        uint8_t version = 0;
        if (pull(&version, 1) == 0)
            return false;
        if (version > kRtmpVersion) {
            fail("handshake version above 3");
            return false;
        }
        RtmpControlEvent event;
        event.type = RTMP_EVENT_PEER_VERSION;
        event.value = version;
        m_peerVersion = version;
        if (version < kRtmpVersion) {
            raise(event);
            event.type = RTMP_EVENT_OLD_VERSION;
            raise(event);
            m_acksEnabled = false;
            fail("handshake version below 3");
            return false;
        }
        if (!raise(event))
            return false;
        // One buffer serves both halves: S2 overwrites S1. The data pointer in the S1 and S2
        // events is therefore good only during the callback.
        m_handshake.reset(new (std::nothrow) uint8_t[kRtmpHandshakeSize]);
        if (!m_handshake) {
            fail("no memory for the handshake");
            return false;
        }
    }
    while (m_handshakeLeft > 0) {
        bool readingS1 = m_handshakeLeft > kRtmpHandshakeSize;
        // Offset inside the current half. With halves of 1536 bytes, 3072 left gives 0, 1536 left
        // gives 0 again for the start of S2, and 1000 left gives 536. The read below asks for no
        // more than the rest of the half, so one read cannot run from S1 into S2.
        uint32_t pos = (2 * kRtmpHandshakeSize - m_handshakeLeft) % kRtmpHandshakeSize;
        size_t n = pull(m_handshake.get() + pos, kRtmpHandshakeSize - pos);
        if (n == 0)
            return false;
        // The S1 event reports the milliseconds from this first piece to the last one, close to 0
        // when S1 arrives in one read.
        if (readingS1 && pos == 0)
            m_s1Start = clockMillis();
        m_handshakeLeft -= uint32_t(n);
        RtmpControlEvent event;
        event.data = m_handshake.get();
        event.length = kRtmpHandshakeSize;
        if (readingS1 && m_handshakeLeft == kRtmpHandshakeSize) {
            event.type = RTMP_EVENT_S1;
            event.value = clockMillis() - m_s1Start;
            if (!raise(event))
                return false;
        } else if (m_handshakeLeft == 0) {
            event.type = RTMP_EVENT_S2;
            if (!raise(event))
                return false;
            m_handshake.reset();
        }
    }
    return true;
}

// Channels stay in the list until freeChannels, because later chunks with short headers depend on
// the fields kept in them. A null result means the protocol error is already set.
RtmpChunkChannel* RtmpChunkReader::findOrMakeChannel(uint32_t chunkStreamId)
{
    for (RtmpChunkChannel* channel = m_channels; channel != nullptr; channel = channel->next)
        if (channel->chunkStreamId == chunkStreamId)
            return channel;
    if (m_channelCount >= kMaxChunkStreams) {
        fail("too many chunk streams");
        return nullptr;
    }
    auto* channel = new (std::nothrow) RtmpChunkChannel;
    if (channel == nullptr) {
        fail("no memory for a chunk stream");
        return nullptr;
    }
    channel->chunkStreamId = chunkStreamId;
    channel->next = m_channels;
    m_channels = channel;
    ++m_channelCount;
    return channel;
}

// Call this before the message is reset or moved away, as it reads the capacity from it. The min
// keeps the unsigned total from wrapping below zero.
void RtmpChunkReader::releasePending(RtmpChunkChannel& channel)
{
    if (channel.message)
        m_pendingBytes -= std::min<uint64_t>(m_pendingBytes, channel.message->capacity());
}

// Runs on the first chunk of each message, after its header fields are stored.
bool RtmpChunkReader::startMessage()
{
    RtmpChunkChannel& channel = *m_current;
    uint32_t delta = channel.headerTimestamp == kExtendedMarker ? channel.headerExtendedTimestamp
                                                               : channel.headerTimestamp;
    // A type 0 header has set lastTimestamp to 0, so adding its absolute time works like adding a
    // delta. Type 0 with 1000, then type 2 with 40, then a new message with a type 3 header give
    // 1000, 1040 and 1080.
    channel.lastTimestamp += delta;
    uint32_t length = channel.headerLength;
    if (length > kMaxMessageLength) {
        fail("message longer than 10485760 bytes");
        return false;
    }
    uint32_t store = std::min(length, kInitialPayloadStore);
    if (m_pendingBytes + store > kMaxPendingBytes) {
        fail("too many bytes held for incomplete messages");
        return false;
    }
    RtmpMessagePtr message(new (std::nothrow) RtmpMessageBuffer(channel.headerType, channel.headerStreamId,
                                                                channel.lastTimestamp, 0));
    if (!message || !message->reserve(store)) {
        fail("no memory for a message");
        return false;
    }
    // The capacity is counted, not the requested size, because releasePending subtracts the
    // capacity.
    m_pendingBytes += message->capacity();
    channel.message = std::move(message);
    // Copied from the header field, so a chunk header that changes the length halfway through a
    // message does not move the end of this one.
    channel.messageLength = length;
    channel.done = 0;
    return true;
}

// False means either that the input ran dry or that fail was called. In the first case the state
// stays ST_PAYLOAD and the next call goes on at channel.done.
bool RtmpChunkReader::readPayload()
{
    RtmpChunkChannel& channel = *m_current;
    RtmpMessageBuffer& message = *channel.message;
    while (m_chunkLeft > 0) {
        uint32_t needed = channel.done + m_chunkLeft;
        if (message.capacity() < needed) {
            // Doubles the store, but takes at least what this chunk needs and at most the message
            // length. For a 100000-byte message in 4096-byte chunks, the 65536 bytes are full when
            // 69632 are needed, and min(max(131072, 69632), 100000) gives 100000.
            uint32_t grown = std::min(std::max(2 * message.capacity(), needed), channel.messageLength);
            uint32_t extra = grown - message.capacity();
            if (m_pendingBytes + extra > kMaxPendingBytes) {
                fail("too many bytes held for incomplete messages");
                return false;
            }
            if (!message.reserve(grown)) {
                fail("payload store cannot grow");
                return false;
            }
            m_pendingBytes += extra;
        }
        size_t n = pull(message.data() + channel.done, m_chunkLeft);
        if (n == 0)
            return false;
        channel.done += uint32_t(n);
        m_chunkLeft -= uint32_t(n);
        message.setLength(channel.done);
    }
    return true;
}

// The message belongs to the caller and is freed after this returns, so event.data must not be
// kept by a handler.
void RtmpChunkReader::handleControl(RtmpMessageBuffer& message)
{
    const uint8_t* p = message.data();
    uint32_t length = message.length();
    RtmpControlEvent event;
    if (message.type >= RTMP_MSG_SET_CHUNK_SIZE && message.type <= RTMP_MSG_SET_PEER_BANDWIDTH) {
        // Four bytes hold one 32-bit value, five add the limit type, and two hold a user control
        // event type. Longer messages are accepted and the rest ignored.
        uint32_t needed = message.type == RTMP_MSG_SET_PEER_BANDWIDTH ? 5 : message.type == RTMP_MSG_USER_CONTROL ? 2 : 4;
        if (length < needed) {
            fail("control message shorter than its fields");
            return;
        }
        if (message.type != RTMP_MSG_USER_CONTROL)
            event.value = readBE32(p);
    }
    switch (message.type) {
    case RTMP_MSG_SET_CHUNK_SIZE:
        // A size of 0 would give chunks without payload, so no message with a body could ever
        // complete.
        if (event.value == 0 || event.value > kMaxChunkSize) {
            fail("chunk size out of range");
            return;
        }
        m_chunkSize = event.value;
        return;
    case RTMP_MSG_ABORT:
        // Only the partial message goes. The channel keeps its header fields, which the next
        // compressed header on it may still refer to. An id with nothing pending is ignored.
        for (RtmpChunkChannel* channel = m_channels; channel != nullptr; channel = channel->next) {
            if (channel->chunkStreamId == event.value && channel->message) {
                releasePending(*channel);
                channel->message.reset();
                channel->done = 0;
            }
        }
        return;
    case RTMP_MSG_ACKNOWLEDGEMENT:
        event.type = RTMP_EVENT_ACK_RECEIVED;
        raise(event);
        return;
    case RTMP_MSG_USER_CONTROL: {
        uint32_t kind = readBE16(p);
        // Sizes include the 2-byte event type: 10 adds a stream id and a 4-byte buffer length, 6
        // adds one 4-byte value. Other kinds are passed on with whatever they carry.
        uint32_t needed = kind == RTMP_UC_SET_BUFFER_LENGTH ? 10
                          : (kind <= RTMP_UC_PING_RESPONSE && kind != 5) ? 6
                                                                          : 2;
        if (length < needed) {
            fail("user control message shorter than its fields");
            return;
        }
        event.type = RTMP_EVENT_USER_CONTROL;
        event.value = kind;
        event.data = p;
        event.length = length;
        raise(event);
        return;
    }
    case RTMP_MSG_WINDOW_ACK_SIZE:
        m_window = event.value;
        event.type = RTMP_EVENT_WINDOW_SIZE;
        // A smaller window can make an acknowledgement due at once, so the check is not left to
        // the next block of input.
        if (raise(event))
            decideAcknowledgement();
        return;
    case RTMP_MSG_SET_PEER_BANDWIDTH:
        event.type = RTMP_EVENT_PEER_BANDWIDTH;
        event.limitType = p[4];
        raise(event);
        return;
    default:
        fail("unknown message type on the control chunk stream");
        return;
    }
}

void RtmpChunkReader::decideAcknowledgement()
{
    if (!m_acksEnabled || m_protocolError)
        return;
    // Acknowledgements carry 32 bits: restart both counts well before they
    // wrap, keeping what is still unacknowledged.
    if (m_bytesReceived > 0xEFFFFFFFull) {
        // The difference between the counts does not change: 0xF0000000 received with 0xEFFFF000
        // acknowledged becomes 0x1000 and 0.
        m_bytesReceived -= m_bytesAcknowledged;
        m_bytesAcknowledged = 0;
    }
    // With a window of 2500000, the acknowledgement is due once 1250001 bytes are outstanding.
    if (m_bytesReceived - m_bytesAcknowledged > m_window / 2) {
        RtmpControlEvent event;
        event.type = RTMP_EVENT_QUEUE_ACK;
        event.value = uint32_t(m_bytesReceived);
        m_bytesAcknowledged = m_bytesReceived;
        raise(event);
    }
}

// A resumable state machine. Each case either finishes its step and sets the next state, or
// returns null with the state kept, so parsing goes on at the same byte when more input comes.
RtmpMessagePtr RtmpChunkReader::nextMessage(bool* inputRemains)
{
    *inputRemains = false;
    if (m_protocolError)
        return nullptr;
    if (!handshakeDone() && !readHandshake())
        return nullptr;
    while (!m_protocolError) {
        switch (m_state) {
        case ST_BASIC: {
            if (!fillField(1))
                return nullptr;
            m_fieldPos = 0;
            m_basic[0] = m_field[0];
            // Ids 2 to 63 sit in the low six bits. 0 means one more id byte follows, 1 means two.
            uint32_t id = m_basic[0] & 0x3F;
            if (id < 2) {
                m_state = ST_BASIC_EXTRA;
                break;
            }
            m_current = findOrMakeChannel(id);
            if (m_current == nullptr)
                return nullptr;
            m_state = ST_HEADER;
            break;
        }
        case ST_BASIC_EXTRA: {
            size_t extra = (m_basic[0] & 0x3F) == 0 ? 1 : 2;
            if (!fillField(extra))
                return nullptr;
            m_fieldPos = 0;
            m_basic[1] = m_field[0];
            m_basic[2] = extra == 2 ? m_field[1] : 0;
            // The low byte comes first: extra bytes 0x10 and 0x02 give 64 + 16 + 512 = 592.
            m_current = findOrMakeChannel(64 + m_basic[1] + 256u * m_basic[2]);
            if (m_current == nullptr)
                return nullptr;
            m_state = ST_HEADER;
            break;
        }
        case ST_HEADER: {
            unsigned format = m_basic[0] >> 6;
            if (!fillField(kHeaderSize[format]))
                return nullptr;
            m_fieldPos = 0;
            // A shorter header keeps the fields of the longer one before it.
            RtmpChunkChannel& channel = *m_current;
            if (format == 0)
                channel.lastTimestamp = 0;
            if (format <= 2)
                channel.headerTimestamp = readBE24(m_field);
            if (format <= 1) {
                channel.headerLength = readBE24(m_field + 3);
                channel.headerType = m_field[6];
            }
            if (format == 0)
                channel.headerStreamId = readLE32(m_field + 7);
            m_state = ST_EXTENDED;
            break;
        }
        case ST_EXTENDED: {
            RtmpChunkChannel& channel = *m_current;
            // headerTimestamp is kept from the last longer header, so a chunk without a header
            // also carries the four bytes while the marker stands.
            if (channel.headerTimestamp == kExtendedMarker) {
                if (!fillField(4))
                    return nullptr;
                m_fieldPos = 0;
                channel.headerExtendedTimestamp = readBE32(m_field);
            }
            if (!channel.message && !startMessage())
                return nullptr;
            // A 300-byte message with chunk size 128 arrives as 128, 128 and 44. A message of
            // length 0 gives 0 here and completes without reading.
            m_chunkLeft = std::min(channel.messageLength - channel.done, m_chunkSize);
            m_state = ST_PAYLOAD;
            break;
        }
        case ST_PAYLOAD: {
            if (!readPayload())
                return nullptr;
            // Back to the basic header even when the message is unfinished, since the next chunk
            // may belong to another channel.
            m_state = ST_BASIC;
            RtmpChunkChannel& channel = *m_current;
            if (channel.done < channel.messageLength)
                break;
            releasePending(channel);
            RtmpMessagePtr message = std::move(channel.message);
            channel.done = 0;
            // Control messages are used up here and the loop goes on. If one of them failed, the
            // loop condition ends it.
            if (channel.chunkStreamId == kRtmpControlChunkStream) {
                handleControl(*message);
                break;
            }
            *inputRemains = true;
            return message;
        }
        }
    }
    return nullptr;
}
