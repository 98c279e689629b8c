// The chunk stream writer: selection, header compression, control
// messages and flow control. The handshake half is zqchunkhandshake.cpp.
#include "control/plqmg_control_http/util/zqchunkstream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQChannelSecurity.h"
#include "PLQMGUtils/ZQChunkFormat.h"
#include "PLQMGUtils/ZQMessage.h"
#include "PLQMGUtils/ZQTime.h"

using namespace zqchunk;

namespace {

const uint32_t kFirstId = 3;
const uint32_t kLastId = 65599;
const uint32_t kHistory = 100;
// Audio messages get a chunk size of up to this many bytes.
const uint32_t kAudioChunkSize = 1024;

inline uint32_t be24(const uint8_t* p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

inline void putBe24(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

inline void putBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void putLe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

uint32_t systemClock()
{
    return static_cast<uint32_t>(ZQTime::GetTime());
}

inline uint32_t elapsedMillis(uint32_t now, uint32_t then)
{
    // GetTime is a 31-bit count.
    return (now - then) & 0x7FFFFFFFu;
}

} // namespace

ZQChunkOutputStream::ZQChunkOutputStream(uint8_t modeBits)
    : m_streams(nullptr), m_current(nullptr), m_control(nullptr), m_send(nullptr), m_sendContext(nullptr),
      m_history{}, m_historyIndex(0), m_totalWeight(0), m_chunkState(0), m_position(0), m_chunkHeader{},
      m_chunkHeaderLength(0), m_chunkData(0), m_chunkSize(DEFAULT_CHUNK_SIZE), m_queuedChunkSize(0),
      m_event(nullptr), m_eventContext(nullptr), m_bandwidth(INITIAL_BANDWIDTH), m_peerSequence(0), m_bytesSent(0),
      m_ackPending(false), m_sentAtLastAck(0), m_sendLimit(INITIAL_BANDWIDTH),
      m_lastAckTime(systemClock()), m_lastLimitHard(true), m_clock(&systemClock), m_handshake(HS_WAIT),
      m_firstBlockSent(false), m_replyLeft(HANDSHAKE_BLOCK), m_version(3), m_modeBits(modeBits),
      m_encryptionAgreed(false), m_failed(false), m_ownKey{}, m_peerKey{}, m_secret{}, m_firstBlock{},
      m_firstDigest(0), m_firstPosition(0)
{
    ZQMutexLock guard(m_lock);
    ZQChunkStreamRecord* control = new ZQChunkStreamRecord(&ZQChunkOutputStream::controlSource, this);
    control->id = CONTROL_CHUNK_STREAM;
    m_control = control;
    addStream(control, CONTROL_WEIGHT, nullptr);
}

ZQChunkOutputStream::~ZQChunkOutputStream()
{
    ZQMutexLock guard(m_lock);
    while (m_streams != nullptr) {
        ZQChunkStreamRecord* r = m_streams;
        m_streams = r->next;
        // Streams closed but not yet removed by a selection are fine.
        if (r != m_control && !r->closed)
            DumpAssertMessage(__FILE__, __LINE__);
        delete r;
    }
}

void ZQChunkOutputStream::setSendFunction(ZQChunkSendFn send, void* context)
{
    ZQMutexLock guard(m_lock);
    m_send = send;
    m_sendContext = context;
}

void ZQChunkOutputStream::setEventFunction(ZQChunkEventFn event, void* context)
{
    ZQMutexLock guard(m_lock);
    m_event = event;
    m_eventContext = context;
}

void ZQChunkOutputStream::setClock(ZQChunkClockFn clock)
{
    ZQMutexLock guard(m_lock);
    m_clock = clock != nullptr ? clock : &systemClock;
    m_lastAckTime = m_clock();
}

void ZQChunkOutputStream::resetCounts()
{
    for (ZQChunkStreamRecord* r = m_streams; r != nullptr; r = r->next)
        r->count = 0;
    std::fill(std::begin(m_history), std::end(m_history), 0u);
    m_historyIndex = 0;
}

void ZQChunkOutputStream::addStream(ZQChunkStreamRecord* record, uint32_t weight, void* argument)
{
    if (record == nullptr)
        return;
    ZQMutexLock guard(m_lock);
    if (weight == 0)
        weight = 1;
    record->weight = weight;
    record->share = 10000 / weight;
    record->sourceArgument = argument;
    if (record == m_control) {
        for (ZQChunkStreamRecord* r = m_streams; r != nullptr; r = r->next)
            if (r->id == CONTROL_CHUNK_STREAM)
                DumpAssertMessage(__FILE__, __LINE__);
        record->next = m_streams;
        m_streams = record;
    } else {
        // The lowest free id from 3 on, inserted where the list stays sorted.
        uint32_t id = kFirstId;
        ZQChunkStreamRecord** link = &m_streams;
        while (*link != nullptr && (*link)->id < id)
            link = &(*link)->next;
        while (*link != nullptr && (*link)->id == id) {
            ++id;
            link = &(*link)->next;
        }
        if (id > kLastId) {
            DumpAssertMessage(__FILE__, __LINE__);
            delete record;
            return;
        }
        record->id = id;
        record->next = *link;
        *link = record;
    }
    m_totalWeight += weight;
    resetCounts();
}

void ZQChunkOutputStream::closeStream(ZQChunkStreamRecord* record)
{
    ZQMutexLock guard(m_lock);
    if (record != nullptr && record != m_control)
        record->closed = true;
}

bool ZQChunkOutputStream::controlSource(plq::ZQMessagePtr& out, void* context, void*, uint32_t* streamId,
                                        uint32_t* timestamp) NO_THREAD_SAFETY_ANALYSIS
{
    ZQChunkOutputStream* self = static_cast<ZQChunkOutputStream*>(context);
    std::deque<plq::ZQMessagePtr>& queue = !self->m_protocolQueue.empty() ? self->m_protocolQueue : self->m_userQueue;
    if (queue.empty())
        return false;
    out = std::move(queue.front());
    queue.pop_front();
    *streamId = out->getStreamId();
    *timestamp = out->getTimestamp();
    return true;
}

void ZQChunkOutputStream::queueControl(uint8_t type, uint32_t value)
{
    plq::ZQMessagePtr message = plq::newZQMessage();
    uint8_t bytes[4];
    putBe32(bytes, value);
    if (!message->append(bytes, 4))
        return;
    message->setType(type);
    m_protocolQueue.push_back(std::move(message));
}

void ZQChunkOutputStream::queueAbort(uint32_t id)
{
    queueControl(ABORT_MESSAGE, id);
}

void ZQChunkOutputStream::sendUserControl(const uint8_t bytes[6])
{
    ZQMutexLock guard(m_lock);
    plq::ZQMessagePtr message = plq::newZQMessage();
    if (!message->append(bytes, 6))
        return;
    message->setType(USER_CONTROL);
    m_userQueue.push_back(std::move(message));
}

void ZQChunkOutputStream::setChunkSize(uint32_t size)
{
    ZQMutexLock guard(m_lock);
    if (size == 0 || (size & 0x80000000u) != 0)
        return;
    queueControl(SET_CHUNK_SIZE, size);
    m_queuedChunkSize = size;
}

// The record takes the message its source just gave.
void ZQChunkOutputStream::takeMessage(ZQChunkStreamRecord& record)
{
    record.newMessage = true;
    record.sent = 0;
    record.length = record.message->getLength();
    record.payload = record.message->beginCut();
    // A message whose type byte carries 0x20 never reuses the previous type.
    record.header[6] &= static_cast<uint8_t>(~plq::Message::FLAG_BIT);
}

bool ZQChunkOutputStream::fetch(ZQChunkStreamRecord& record)
{
    if (record.message)
        return true;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    if (record.source == nullptr ||
        !record.source(record.message, record.sourceContext, record.sourceArgument, &streamId, &timestamp) ||
        !record.message) {
        record.message = plq::ZQMessagePtr();
        return false;
    }
    record.streamId = streamId & 0xFFFFFF;
    record.timestamp = timestamp;
    takeMessage(record);
    return true;
}

void ZQChunkOutputStream::removeClosed()
{
    bool removed = false;
    ZQChunkStreamRecord** link = &m_streams;
    while (*link != nullptr) {
        ZQChunkStreamRecord* r = *link;
        if (!r->closed) {
            link = &r->next;
            continue;
        }
        if (r->message && r->sent > 0)
            queueAbort(r->id);
        *link = r->next;
        m_totalWeight -= r->weight;
        delete r;
        removed = true;
    }
    if (removed)
        resetCounts();
}

ZQChunkStreamRecord* ZQChunkOutputStream::select()
{
    for (;;) {
        if (!m_protocolQueue.empty() && fetch(*m_control))
            return m_control;
        size_t queued = m_protocolQueue.size();
        removeClosed();
        if (m_protocolQueue.size() == queued)
            break;
    }
    for (ZQChunkStreamRecord* r = m_streams; r != nullptr; r = r->next)
        r->skip = false;
    for (;;) {
        ZQChunkStreamRecord* best = nullptr;
        uint64_t bestProduct = 0;
        for (ZQChunkStreamRecord* r = m_streams; r != nullptr; r = r->next) {
            if (r->skip)
                continue;
            uint64_t product = uint64_t(r->count) * r->share;
            if (best == nullptr || product < bestProduct) {
                best = r;
                bestProduct = product;
            }
        }
        if (best == nullptr) {
            // An Abort queued on the way goes out at once.
            if (!m_protocolQueue.empty() && fetch(*m_control))
                return m_control;
            return nullptr;
        }
        best->skip = true;
        if (!fetch(*best))
            continue;
        if (best->message->isAborted()) {
            if (best->sent > 0)
                queueAbort(best->id);
            best->message = plq::ZQMessagePtr();
            best->payload = ZQMemoryPtr();
            continue;
        }
        uint32_t fill = std::min(best->payload ? best->payload->getFill() : 0, best->length);
        if (fill < best->length && fill - best->sent < m_chunkSize)
            continue;
        best->count += 1;
        uint32_t old = m_history[m_historyIndex];
        if (old != 0) {
            for (ZQChunkStreamRecord* r = m_streams; r != nullptr; r = r->next) {
                if (r->id == old) {
                    if (r->count > 0)
                        r->count -= 1;
                    break;
                }
            }
        }
        m_history[m_historyIndex] = best->id;
        m_historyIndex = (m_historyIndex + 1) % kHistory;
        return best;
    }
}

// Fills m_chunkHeader with the basic header, the message header and the
// extended timestamp of the record's next chunk.
void ZQChunkOutputStream::buildHeader(ZQChunkStreamRecord& record)
{
    uint32_t id = record.id;
    if (id < CONTROL_CHUNK_STREAM || id > kLastId)
        DumpAssertMessage(__FILE__, __LINE__);
    int type = 3;
    if (record.newMessage) {
        plq::ZQMessage& message = *record.message.Ptr();
        uint8_t typeByte = message.getTypeByte();
        if (message.carriesFlag())
            typeByte |= plq::Message::FLAG_BIT;
        uint32_t storedValue = be24(record.header) == EXTENDED_TIMESTAMP ? be32(record.extended) : be24(record.header);
        int64_t delta = int64_t(record.timestamp) - int64_t(record.previousTimestamp);
        uint32_t value;
        if (le32(record.header + 7) != record.streamId || !record.hasPrevious || record.previousTimestamp == 0 ||
            delta < 0) {
            type = 0;
            value = record.timestamp;
        } else {
            value = static_cast<uint32_t>(delta);
            if (be24(record.header + 3) != record.length || record.header[6] != typeByte)
                type = 1;
            else if (value != storedValue)
                type = 2;
        }
        if (type < 3) {
            if (value >= EXTENDED_TIMESTAMP) {
                putBe24(record.header, EXTENDED_TIMESTAMP);
                putBe32(record.extended, value);
            } else {
                putBe24(record.header, value);
                std::memset(record.extended, 0, 4);
            }
        }
        if (type < 2) {
            putBe24(record.header + 3, record.length);
            record.header[6] = typeByte;
        }
        if (type == 0)
            putLe32(record.header + 7, record.streamId);
        record.newMessage = false;
    }
    uint8_t* p = m_chunkHeader;
    uint8_t top = static_cast<uint8_t>(type << 6);
    if (id < 64) {
        *p++ = static_cast<uint8_t>(top | id);
    } else if (id < 320) {
        *p++ = top;
        *p++ = static_cast<uint8_t>(id - 64);
    } else {
        *p++ = static_cast<uint8_t>(top | 1);
        *p++ = static_cast<uint8_t>((id - 64) & 0xFF);
        *p++ = static_cast<uint8_t>((id - 64) >> 8);
    }
    static const int kHeaderSize[4] = {11, 7, 3, 0};
    std::memcpy(p, record.header, kHeaderSize[type]);
    p += kHeaderSize[type];
    if (be24(record.header) == EXTENDED_TIMESTAMP) {
        std::memcpy(p, record.extended, 4);
        p += 4;
    }
    m_chunkHeaderLength = static_cast<uint32_t>(p - m_chunkHeader);
}

bool ZQChunkOutputStream::sendPiece(const uint8_t* bytes, uint32_t length, uint32_t& position, ZQObject* keepAlive,
                                    uint32_t flags, bool& wrote)
{
    if (position >= length)
        return true;
    if (m_send == nullptr)
        return false;
    uint32_t n = length - position;
    if (m_outputCipher) {
        // An encrypted copy in a block of its own, which the owner must
        // take whole: the keystream has moved on. The block is reused while
        // no owner kept a reference to it.
        if (!m_scratch || m_scratch->_get() != 1 || m_scratch->getCapacity() < n)
            m_scratch = ZQMemoryPtr(new ZQMemory(std::max<uint32_t>(n, 4096), nullptr));
        ZQMemoryPtr& copy = m_scratch;
        int out = static_cast<int>(n);
        if (!m_outputCipher->encrypt(bytes + position, static_cast<int>(n), copy->getData(), &out) ||
            out != static_cast<int>(n)) {
            DumpAssertMessage(__FILE__, __LINE__);
            return false;
        }
        uint32_t taken = m_send(m_sendContext, copy->getData(), n, copy.Ptr(), SEND_ALL);
        if (taken != n) {
            DumpAssertMessage(__FILE__, __LINE__);
            return false;
        }
        position = length;
        m_bytesSent += n;
        wrote = true;
        return true;
    }
    uint32_t taken = m_send(m_sendContext, bytes + position, n, keepAlive, flags);
    if (taken > n)
        taken = n;
    if (taken > 0)
        wrote = true;
    position += taken;
    m_bytesSent += taken;
    return position >= length;
}

bool ZQChunkOutputStream::throttled()
{
    return !m_ackPending && m_bytesSent > m_sendLimit + 2 * uint64_t(m_bandwidth);
}

plq::ZQMessagePtr ZQChunkOutputStream::writeChunks(bool& wrote)
{
    wrote = false;
    ZQMutexLock guard(m_lock);
    if (m_failed)
        return plq::ZQMessagePtr();
    if (m_handshake != HS_DONE) {
        writeHandshake(wrote);
        return plq::ZQMessagePtr();
    }
    return writeChunk(wrote);
}

plq::ZQMessagePtr ZQChunkOutputStream::writeChunk(bool& wrote)
{
    if (throttled())
        return plq::ZQMessagePtr();
    if (m_current == nullptr) {
        m_current = select();
        if (m_current == nullptr)
            return plq::ZQMessagePtr();
        buildHeader(*m_current);
        m_chunkData = std::min(m_current->length - m_current->sent, m_chunkSize);
        m_chunkState = 2;
        m_position = 0;
    }
    ZQChunkStreamRecord& record = *m_current;
    if (m_chunkState == 2) {
        if (!sendPiece(m_chunkHeader, m_chunkHeaderLength, m_position, nullptr, SEND_HEADER, wrote))
            return plq::ZQMessagePtr();
        m_chunkState = 5;
        m_position = 0;
    }
    const uint8_t* data = record.payload ? record.payload->getData() + record.sent : nullptr;
    if (m_chunkData > 0 && !sendPiece(data, m_chunkData, m_position, record.message.Ptr(), SEND_DATA, wrote))
        return plq::ZQMessagePtr();
    record.sent += m_chunkData;
    m_current = nullptr;
    m_chunkState = 0;
    m_position = 0;
    return finishChunk(record);
}

plq::ZQMessagePtr ZQChunkOutputStream::finishChunk(ZQChunkStreamRecord& record)
{
    plq::ZQMessage& message = *record.message.Ptr();
    if (record.sent < record.length) {
        if (message.priorityClass() == 0) {
            uint32_t wanted = std::min(record.length, kAudioChunkSize);
            uint32_t coming = m_queuedChunkSize != 0 ? m_queuedChunkSize : m_chunkSize;
            if (coming < wanted) {
                queueControl(SET_CHUNK_SIZE, wanted);
                m_queuedChunkSize = wanted;
            }
        }
        return plq::ZQMessagePtr();
    }
    record.hasPrevious = true;
    record.previousTimestamp = record.timestamp;
    plq::ZQMessagePtr done = std::move(record.message);
    record.payload = ZQMemoryPtr();
    if (&record != m_control)
        return done;
    const uint8_t* p = done->getData();
    switch (done->getType() & 0x7F) {
    case SET_CHUNK_SIZE:
        if (done->getLength() >= 4) {
            m_chunkSize = be32(p);
            if (m_queuedChunkSize == m_chunkSize)
                m_queuedChunkSize = 0;
        }
        break;
    case ACKNOWLEDGEMENT:
        m_ackPending = false;
        break;
    case ABORT_MESSAGE:
    case USER_CONTROL:
    case WINDOW_ACK_SIZE:
    case SET_PEER_BANDWIDTH:
    case CONTROL_TYPE_7:
        break;
    default:
        DumpAssertMessage(__FILE__, __LINE__);
        break;
    }
    return plq::ZQMessagePtr();
}

void ZQChunkOutputStream::onAcknowledgement(uint32_t sequence)
{
    uint32_t now = m_clock();
    int64_t delta = int64_t(m_bytesSent) - int64_t(m_sentAtLastAck);
    m_sentAtLastAck = m_bytesSent;
    if (sequence < m_peerSequence) {
        // The peer's 32-bit count wrapped or restarted.
        m_bytesSent = m_bytesSent > m_peerSequence ? m_bytesSent - m_peerSequence : 0;
        m_sentAtLastAck = m_bytesSent;
        m_sendLimit = 0;
    }
    m_peerSequence = sequence;
    int64_t allowance = int64_t(m_bandwidth) * int64_t(elapsedMillis(now, m_lastAckTime)) / 1000;
    m_lastAckTime = now;
    int64_t excess = delta > allowance ? delta - allowance : 0;
    int64_t u = int64_t(sequence) - int64_t(m_bytesSent) + int64_t(m_bandwidth);
    int64_t limit;
    if (u < 0)
        limit = 0;
    else
        limit = std::max<int64_t>(u - int64_t(m_bandwidth / 2) + 1, int64_t(m_bandwidth) - excess);
    if (limit < 0)
        limit = 0;
    m_sendLimit = uint64_t(limit) + m_bytesSent;
}

void ZQChunkOutputStream::onPeerBandwidth(uint32_t value, uint8_t limitType)
{
    if (value == 0 || (value & 0x80000000u) != 0)
        return;
    if (value < 1001)
        value = 1000;
    uint32_t before = m_bandwidth;
    switch (limitType) {
    case 0:
        m_bandwidth = value;
        m_lastLimitHard = true;
        break;
    case 1:
        m_bandwidth = std::min(m_bandwidth, value);
        m_lastLimitHard = false;
        break;
    case 2:
        if (m_lastLimitHard && value != m_bandwidth)
            m_bandwidth = value;
        break;
    default:
        break;
    }
    if (m_bandwidth != before)
        m_sendLimit += m_bandwidth;
    queueControl(WINDOW_ACK_SIZE, m_bandwidth);
}

bool ZQChunkOutputStream::onStreamEvent(int event, intptr_t arg1, intptr_t arg2)
{
    ZQMutexLock guard(m_lock);
    switch (event) {
    case EVENT_ACK_DUE: {
        // The input stream's message is KVRCore's class: the writer sends
        // an Acknowledgement of its own with the same 4 bytes.
        const ::ZQMessage* in = reinterpret_cast<const ::ZQMessage*>(arg1);
        if (in == nullptr || in->getLength() < 4 || in->getData() == nullptr)
            return false;
        queueControl(ACKNOWLEDGEMENT, be32(in->getData()));
        m_ackPending = true;
        return true;
    }
    case EVENT_ACK_RECEIVED: {
        const ::ZQMessage* in = reinterpret_cast<const ::ZQMessage*>(arg1);
        if (in == nullptr || in->getLength() < 4 || in->getData() == nullptr)
            return false;
        onAcknowledgement(be32(in->getData()));
        return true;
    }
    case EVENT_PEER_BANDWIDTH: {
        const ::ZQMessage* in = reinterpret_cast<const ::ZQMessage*>(arg1);
        if (in == nullptr || in->getLength() < 5 || in->getData() == nullptr)
            return false;
        onPeerBandwidth(be32(in->getData()), in->getData()[4]);
        return true;
    }
    case EVENT_WINDOW_SIZE:
        return true;
    case EVENT_VERSION:
        onVersion(static_cast<int>(arg1));
        return true;
    case EVENT_HANDSHAKE_1:
        if (arg1 == 0)
            return false;
        onFirstBlock(reinterpret_cast<const uint8_t*>(arg1), static_cast<uint32_t>(arg2));
        return true;
    case EVENT_HANDSHAKE_2:
        if (arg1 == 0)
            return false;
        onSecondBlock(reinterpret_cast<const uint8_t*>(arg1));
        return true;
    case EVENT_PRESET_KEY:
        if (arg1 == 0)
            return false;
        onPresetKey(reinterpret_cast<const uint8_t*>(arg1), arg2 != 0 ? *reinterpret_cast<uint32_t*>(arg2) : 0);
        return true;
    default:
        return false;
    }
}

ZQChunkOutputStream::HandshakeState ZQChunkOutputStream::handshakeState()
{
    ZQMutexLock guard(m_lock);
    return m_handshake;
}

bool ZQChunkOutputStream::outputEncrypted()
{
    ZQMutexLock guard(m_lock);
    return m_outputCipher != nullptr;
}

bool ZQChunkOutputStream::failed()
{
    ZQMutexLock guard(m_lock);
    return m_failed;
}

uint32_t ZQChunkOutputStream::chunkSize()
{
    ZQMutexLock guard(m_lock);
    return m_chunkSize;
}

uint32_t ZQChunkOutputStream::bandwidth()
{
    ZQMutexLock guard(m_lock);
    return m_bandwidth;
}

uint64_t ZQChunkOutputStream::bytesSent()
{
    ZQMutexLock guard(m_lock);
    return m_bytesSent;
}

uint64_t ZQChunkOutputStream::sendLimit()
{
    ZQMutexLock guard(m_lock);
    return m_sendLimit;
}
