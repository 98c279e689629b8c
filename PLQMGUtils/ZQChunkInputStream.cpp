// Reassembly of the incoming chunk stream.
#include "PLQMGUtils/ZQChunkInputStream.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQChannelSecurity.h"
#include "PLQMGUtils/ZQChunkFormat.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQTime.h"

using namespace zqchunk;

namespace {

// Message header bytes by header type 0x00, 0x40, 0x80, 0xC0.
const int kHeaderSize[4] = {11, 7, 3, 0};

inline uint32_t be24(const uint8_t* p)
{
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The casts matter: without them a top byte of 0x80 or more would be shifted into the sign bit of
// an int. The caller must have checked that four bytes are there; handleControl does so through
// its needed count.
inline uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Only the message stream id is sent in this order: bytes 01 00 00 00 give 1 here, where be32
// would give 16777216.
inline uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

} // namespace

// One chunk stream id seen on the connection; lives until the stream is
// destroyed.
struct ZQChunkInputStream::Record {
    // New records go in at the head and none is removed before the destructor, so Record pointers
    // such as m_current and the cursor of getPartialMessage stay valid for the life of the stream.
    Record* next = nullptr;
    uint32_t id = 0;
    // The message in progress; empty between messages.
    ZQMessagePtr message{nullptr};
    // Set by startMessage and cleared once getPartialMessage has handed the message out, so each
    // message is offered there at most once.
    bool newPartial = false;
    // Payload bytes from finished chunks only. While a chunk is still arriving, its bytes are
    // counted in m_position and added here when it is complete.
    uint32_t received = 0;
    // Running absolute time. A type 0x00 header restarts it from zero; startMessage adds the
    // header's field for each new message.
    uint32_t timestamp = 0;
    // The last message header in wire form: 3-byte timestamp field, 3-byte
    // length, type byte, 4-byte little-endian stream id.
    uint8_t header[11] = {};
    // Because the header is kept between chunks, a timestamp field of 0xFFFFFF makes every
    // following chunk of this id carry these four bytes again, even one of type 0xC0 with no
    // header, until a header replaces the field.
    uint8_t extended[4] = {};

    uint32_t timestampField() const { return be24(header); }
    uint32_t length() const { return be24(header + 3); }
};

// Version 0 stands for "version byte not read yet", and m_handshakeLeft counts down from 3072 over
// both handshake blocks. Nothing is read until the first getMessage.
ZQChunkInputStream::ZQChunkInputStream(ZQChunkReadFn read, void* readContext)
    : m_records(nullptr), m_recordCount(0), m_current(nullptr), m_read(read), m_readContext(readContext),
      m_state(READ_BASIC), m_basic{0, 0, 0}, m_position(0), m_remaining(0), m_chunkSize(DEFAULT_CHUNK_SIZE),
      m_version(0), m_handshakeTime(0), m_handshakeLeft(2 * HANDSHAKE_BLOCK), m_eventContext(nullptr),
      m_event(nullptr), m_window(DEFAULT_WINDOW), m_acknowledged(0), m_received(0), m_acksOn(true), m_error(false),
      m_readFull(true), m_pendingBytes(0), m_encryptedVariant(false), m_inputCipher(nullptr)
{
}

ZQChunkInputStream::~ZQChunkInputStream()
{
    m_aborted.clear();
    while (m_records != nullptr) {
        Record* r = m_records;
        m_records = r->next;
        delete r;
    }
}

void ZQChunkInputStream::setEventHandler(ZQChunkEventFn handler, void* context)
{
    m_event = handler;
    m_eventContext = context;
}

void ZQChunkInputStream::setInputCipher(RC4* cipher)
{
    // Replacing a cipher takes two calls, null first and then the new one. A rejected call leaves
    // the current cipher in place.
    if (cipher != nullptr && (m_inputCipher != nullptr || !m_encryptedVariant)) {
        DumpAssertMessage(__FILE__, __LINE__);
        return;
    }
    m_inputCipher = cipher;
}

void ZQChunkInputStream::fail()
{
    // Nothing clears this flag, so after the first failure getMessage returns false for the rest
    // of the stream's life. Messages already cut short can still be fetched with takeAborted.
    m_error = true;
}

void ZQChunkInputStream::raise(int event, intptr_t arg1, intptr_t arg2)
{
    if (m_event != nullptr)
        m_event(m_eventContext, event, arg1, arg2);
}

// Reads the bytes still missing of the current field into field + position.
bool ZQChunkInputStream::readField(uint8_t* field)
{
    // The caller sets m_position and m_remaining once per field. A short read leaves both
    // advanced, so repeating the call with the same field pointer resumes where the bytes stopped.
    if (m_remaining < 0) {
        fail();
        return false;
    }
    // Empty fields, such as the header of a type 0xC0 chunk or the data of a zero-length message,
    // succeed without calling the read function and leave m_readFull as it was.
    if (m_remaining == 0)
        return true;
    bool more = false;
    int n = m_read == nullptr ? 0 : m_read(m_readContext, field + m_position, m_remaining, &more);
    if (n < 0 || n > m_remaining) {
        fail();
        return false;
    }
    // Only the n new bytes are decrypted, in place and exactly once, because the keystream moves
    // on with every call. No more than the current field is ever requested, so a cipher installed
    // from an event handler takes effect exactly at the next field.
    if (n > 0 && m_inputCipher != nullptr) {
        int out = n;
        if (!m_inputCipher->decrypt(field + m_position, n, field + m_position, &out) || out != n) {
            fail();
            return false;
        }
    }
    m_position += n;
    // Counts every byte taken off the wire, including the version byte, handshake and chunk
    // headers, since the acknowledgement total is built from it. It may wrap at 32 bits.
    m_received += static_cast<uint32_t>(n);
    m_remaining -= n;
    // A short read clears this and so ends the loop in getMessage; the parser state is kept for
    // the next call.
    m_readFull = m_remaining == 0;
    return m_readFull;
}

bool ZQChunkInputStream::readVersion()
{
    uint8_t byte = 0;
    m_position = 0;
    m_remaining = 1;
    if (!readField(&byte))
        return false;
    m_version = static_cast<signed char>(byte);
    if (m_encryptedVariant && (m_version == 5 || m_version > 7)) {
        ZQString text;
        text.format(u"bad chunk version %d on input stream %p", int(m_version), static_cast<void*>(this));
        DiagnosticLogger::Instance()->log(ErrorMessage(0x107, static_cast<int>(0xC0000405u), text));
        fail();
        return false;
    }
    if (m_version > (m_encryptedVariant ? 7 : 4)) {
        fail();
        return false;
    }
    if (m_version < 3) {
        raise(EVENT_VERSION, m_version, 0);
        // A peer below version 3 gets no acknowledgements, and getMessage goes straight to chunks
        // because it reads handshake blocks only for versions 3 and 6.
        m_acksOn = false;
        raise(EVENT_NO_HANDSHAKE, 0, 0);
    } else if (m_version == 4 || m_version == 7) {
        m_handshakeLeft = 0;
        raise(EVENT_VERSION, m_version, 0);
    } else {
        raise(EVENT_VERSION, m_version, 0);
    }
    return true;
}

bool ZQChunkInputStream::readHandshake()
{
    if (!m_handshake) {
        m_handshake.reset(new (std::nothrow) uint8_t[HANDSHAKE_BLOCK]);
        if (!m_handshake) {
            fail();
            return false;
        }
    }
    // The position is worked out from m_handshakeLeft on every call. With 2000 left, 1072 bytes of
    // the first block are in and 464 are missing; if 100 arrive, 1536 + 364 = 1900 are left. At
    // 1536 the second block starts at position 0.
    bool first = m_handshakeLeft > HANDSHAKE_BLOCK;
    uint32_t position = first ? 2 * HANDSHAKE_BLOCK - m_handshakeLeft : HANDSHAKE_BLOCK - m_handshakeLeft;
    if (first && position == 0)
        m_handshakeTime = static_cast<uint32_t>(ZQTime::GetTime());
    m_position = static_cast<int32_t>(position);
    m_remaining = static_cast<int32_t>(first ? m_handshakeLeft - HANDSHAKE_BLOCK : m_handshakeLeft);
    bool complete = readField(m_handshake.get());
    m_handshakeLeft = first ? HANDSHAKE_BLOCK + static_cast<uint32_t>(m_remaining) : static_cast<uint32_t>(m_remaining);
    if (!complete)
        return false;
    if (first) {
        // Unsigned subtraction keeps the elapsed time right even if the truncated clock wraps
        // between the two readings.
        m_handshakeTime = static_cast<uint32_t>(ZQTime::GetTime()) - m_handshakeTime;
        // Both blocks share one buffer, so the handler must copy what it needs: the second block
        // overwrites the first.
        raise(EVENT_HANDSHAKE_1, reinterpret_cast<intptr_t>(m_handshake.get()), m_handshakeTime);
    } else {
        raise(EVENT_HANDSHAKE_2, reinterpret_cast<intptr_t>(m_handshake.get()), 0);
        m_handshake.reset();
    }
    return true;
}

ZQChunkInputStream::Record* ZQChunkInputStream::findOrMakeRecord(uint32_t id)
{
    for (Record* r = m_records; r != nullptr; r = r->next)
        if (r->id == id)
            return r;
    // Records are never reused for other ids, so the limit counts all ids seen on the connection,
    // not those currently busy.
    if (m_recordCount >= MAX_CHUNK_STREAMS) {
        fail();
        return nullptr;
    }
    Record* r = new (std::nothrow) Record;
    if (r == nullptr) {
        fail();
        return nullptr;
    }
    r->id = id;
    r->next = m_records;
    m_records = r;
    ++m_recordCount;
    return r;
}

bool ZQChunkInputStream::startMessage(Record& record)
{
    uint32_t field = record.timestampField();
    // The field is a step from the previous message, or absolute after a type 0x00 header has
    // zeroed the sum. A first message with field 1000 gets 1000, a type 0x80 header with 20 gives
    // 1020, and a type 0xC0 chunk starting another message repeats the 20 for 1040.
    record.timestamp += field == EXTENDED_TIMESTAMP ? be32(record.extended) : field;
    record.received = 0;
    uint32_t length = record.length();
    if (length > MAX_MESSAGE_LENGTH) {
        fail();
        return false;
    }
    // The payload grows as bytes arrive, not to what the peer announces:
    // it starts at min(length, 64 KiB), never below the 256 of a new
    // message (made at that size at once, which is what growing a new
    // message of 256 to it gives).
    uint32_t initial = std::max<uint32_t>(256, std::min(length, INITIAL_PAYLOAD));
    // The bound is tested before allocating, with the payload size rounded down to a multiple of
    // four plus four: 256 counts as 260. The real capacity is what gets added below.
    if (m_pendingBytes + ((initial & ~3u) + 4) > MAX_PENDING_BYTES) {
        fail();
        return false;
    }
    ZQMessage* message = new (std::nothrow) ZQMessage(initial);
    if (message == nullptr) {
        fail();
        return false;
    }
    record.message = ZQMessagePtr(message);
    record.newPartial = true;
    message->setType(record.header[6]);
    message->setTimestamp(record.timestamp);
    message->setStreamId(le32(record.header + 7));
    message->setLength(length, false);
    m_pendingBytes += message->getCapacity();
    return true;
}

// Sets the data bytes of the next chunk and makes room for them.
bool ZQChunkInputStream::prepareChunk(Record& record)
{
    ZQMessage& message = *record.message.Ptr();
    uint32_t length = record.length();
    // Lengths are compared on every chunk because a type 0x00 or 0x40 header may arrive in
    // mid-message. A new length below the bytes already received is refused, as the remainder
    // would be negative.
    if (length != message.getLength()) {
        // A continuing chunk with a full header may restate the length.
        if (length > MAX_MESSAGE_LENGTH || length < record.received) {
            fail();
            return false;
        }
        message.setLength(length, false);
    }
    int64_t left = int64_t(length) - record.received;
    if (left < 0) {
        fail();
        return false;
    }
    // The last chunk is cut to what is left: a 300-byte message at chunk size 128 comes as 128,
    // 128 and 44. The length limit also keeps the value within the signed m_remaining.
    uint32_t chunk = static_cast<uint32_t>(std::min<int64_t>(m_chunkSize, left));
    uint32_t needed = record.received + chunk;
    uint32_t capacity = message.getCapacity();
    if (needed > capacity) {
        // Room for the whole chunk is made before its bytes are read, so READ_DATA can write
        // straight into the payload. Doubling keeps copying low, a chunk larger than that gets its
        // full size, and the announced length caps both.
        uint32_t grown = std::min(std::max(2 * capacity, needed), length);
        uint32_t fresh = (grown & ~3u) + 4;
        if (m_pendingBytes - capacity + fresh > MAX_PENDING_BYTES || !message.reserve(grown)) {
            fail();
            return false;
        }
        m_pendingBytes = m_pendingBytes - capacity + message.getCapacity();
    }
    m_position = 0;
    m_remaining = static_cast<int32_t>(chunk);
    return true;
}

bool ZQChunkInputStream::takeAborted(ZQMessagePtr& result)
{
    if (m_aborted.empty())
        return false;
    result = std::move(m_aborted.front());
    m_aborted.pop_front();
    // An aborted message counts against the pending limit until it is fetched here. The min keeps
    // the unsigned total from wrapping below zero.
    m_pendingBytes -= std::min<uint64_t>(m_pendingBytes, result->getCapacity());
    return true;
}

bool ZQChunkInputStream::getMessage(ZQMessagePtr& result)
{
    // While an aborted message is waiting, the loop below does not run at all, so an owner that
    // does not drain takeAborted gets no further messages.
    if (m_error)
        return false;
    bool obtained = false;
    m_readFull = true;
    // An Abort Message ends the call, so the cut message is handed out
    // before any message that follows it on the wire.
    while (!obtained && m_readFull && !m_error && m_aborted.empty()) {
        if (m_version == 0) {
            readVersion();
            continue;
        }
        if ((m_version == 3 || m_version == 6) && m_handshakeLeft > 0) {
            readHandshake();
            continue;
        }
        switch (m_state) {
        case READ_BASIC:
            m_basic[0] = m_basic[1] = m_basic[2] = 0;
            m_position = 0;
            m_remaining = 1;
            if (!readField(m_basic))
                break;
            m_state = READ_BASIC_REST;
            m_position = 1;
            // The low six bits choose the form: 0 means one more id byte, 1 means two, anything
            // else is the id itself. Position 1 keeps the first byte, which the next state still
            // needs.
            m_remaining = (m_basic[0] & 0x3F) == 0 ? 1 : (m_basic[0] & 0x3F) == 1 ? 2 : 0;
            break;
        case READ_BASIC_REST: {
            if (!readField(m_basic))
                break;
            uint32_t field = m_basic[0] & 0x3F;
            // The two-byte tail is low byte first: bytes 01 0A 02 give 64 + 10 + 512 = 586.
            uint32_t id = field == 0 ? 64 + m_basic[1] : field == 1 ? 64 + m_basic[1] + 256u * m_basic[2] : field;
            m_current = findOrMakeRecord(id);
            if (m_current == nullptr)
                break;
            int type = m_basic[0] >> 6;
            if (type == 0)
                m_current->timestamp = 0;
            m_state = READ_HEADER;
            m_position = 0;
            m_remaining = kHeaderSize[type];
            break;
        }
        case READ_HEADER:
            // A shorter header overwrites only the leading fields.
            if (!readField(m_current->header))
                break;
            m_state = READ_EXTENDED;
            m_position = 0;
            // Tested on the stored header, so it also applies when this chunk brought no timestamp
            // field of its own.
            m_remaining = m_current->timestampField() == EXTENDED_TIMESTAMP ? 4 : 0;
            break;
        case READ_EXTENDED:
            if (!readField(m_current->extended))
                break;
            // A message still in progress is continued; otherwise this chunk starts one.
            // prepareChunk must come second, as it works on the record's message.
            if (!m_current->message && !startMessage(*m_current))
                break;
            if (!prepareChunk(*m_current))
                break;
            m_state = READ_DATA;
            break;
        case READ_DATA: {
            Record& record = *m_current;
            if (!readField(record.message->getData() + record.received))
                break;
            record.received += static_cast<uint32_t>(m_position);
            record.message->setFill(record.received);
            m_state = READ_BASIC;
            m_current = nullptr;
            // An unfinished message stays in its record, so chunks of other ids may come in
            // between.
            if (record.received < record.message->getLength())
                break;
            ZQMessagePtr message = std::move(record.message);
            // The budget is released as soon as the message is complete; from here on its memory
            // is the receiver's matter.
            m_pendingBytes -= std::min<uint64_t>(m_pendingBytes, message->getCapacity());
            if (record.id == CONTROL_CHUNK_STREAM) {
                handleControl(*message.Ptr());
            } else {
                result = std::move(message);
                obtained = true;
            }
            break;
        }
        }
    }
    return obtained && !m_error;
}

void ZQChunkInputStream::handleControl(ZQMessage& message)
{
    const uint8_t* p = message.getData();
    uint32_t length = message.getLength();
    int type = message.getType() & 0x7F;
    // Minimum payload per type, checked before the be32 reads below. Type 7 may be empty, and
    // extra bytes are tolerated.
    uint32_t needed = type == SET_PEER_BANDWIDTH ? 5 : type == USER_CONTROL ? 2 : type == CONTROL_TYPE_7 ? 0 : 4;
    if (length < needed) {
        fail();
        return;
    }
    intptr_t arg = reinterpret_cast<intptr_t>(&message);
    switch (type) {
    case SET_CHUNK_SIZE: {
        // Zero would stall the reader for good; the size is a positive
        // 31-bit count.
        uint32_t size = be32(p);
        if (size == 0 || (size & 0x80000000u) != 0) {
            fail();
            return;
        }
        // Applies to chunks of all ids from the next one on, including the rest of messages
        // already in progress, because prepareChunk reads it for each chunk.
        m_chunkSize = size;
        return;
    }
    case ABORT_MESSAGE: {
        uint32_t id = be32(p);
        for (Record* r = m_records; r != nullptr; r = r->next) {
            if (r->id == id && r->message) {
                r->message->setAborted(1);
                // With its message moved out, the record's next chunk starts a new message. An id
                // that is unknown or has nothing in progress is ignored.
                m_aborted.push_back(std::move(r->message));
            }
        }
        return;
    }
    case ACKNOWLEDGEMENT:
        raise(EVENT_ACK_RECEIVED, arg, 0);
        return;
    case USER_CONTROL:
        raise(EVENT_USER_CONTROL, arg, 0);
        return;
    case WINDOW_ACK_SIZE:
        m_window = be32(p);
        raise(EVENT_WINDOW_SIZE, static_cast<intptr_t>(m_window), 0);
        // The new window may already be exceeded, so the check is made at once against half of it.
        acknowledge(1, true);
        return;
    case SET_PEER_BANDWIDTH:
        raise(EVENT_PEER_BANDWIDTH, arg, 0);
        return;
    case CONTROL_TYPE_7:
        raise(EVENT_CONTROL_7, arg, 0);
        return;
    default:
        fail();
        return;
    }
}

void ZQChunkInputStream::sendAcknowledgement(int shift)
{
    acknowledge(shift, false);
}

// peerWindow: the check right after a Window Acknowledgement Size, which
// restarts the counts near the 32-bit end; the owner's check after each
// buffer restarts them ten windows before it.
void ZQChunkInputStream::acknowledge(int shift, bool peerWindow)
{
    if (!m_acksOn || shift < 0 || shift > 31)
        return;
    // Unsigned subtraction stays correct if m_received has wrapped. With the default window and
    // shift 1 the limit is 125000, so 125001 unacknowledged bytes raise the event.
    uint32_t unacknowledged = m_received - m_acknowledged;
    if (unacknowledged <= (m_window >> shift))
        return;
    // The sum is taken in 64 bits so that it cannot wrap itself. With the default window the
    // owner's check restarts the counts once m_received passes 4024031839, and the total reported
    // is then just the unacknowledged bytes.
    bool wraps = peerWindow ? m_received > 0xEFFFFFFFu : uint64_t(m_received) + 10 * uint64_t(m_window) > 0xEFFFFFFFu;
    if (wraps) {
        m_received = unacknowledged;
        m_acknowledged = unacknowledged;
    }
    m_acknowledged = m_received;
    ZQMessagePtr message(new ZQMessage(256));
    uint8_t value[4] = {uint8_t(m_acknowledged >> 24), uint8_t(m_acknowledged >> 16), uint8_t(m_acknowledged >> 8),
                        uint8_t(m_acknowledged)};
    if (!message->append(value, 4))
        return;
    raise(EVENT_ACK_DUE, reinterpret_cast<intptr_t>(message.Ptr()), 0);
}

ZQMessagePtr ZQChunkInputStream::getPartialMessage(void*& cursor)
{
    Record* r = cursor != nullptr ? static_cast<Record*>(cursor) : m_records;
    for (; r != nullptr; r = r->next) {
        if (r->id == CONTROL_CHUNK_STREAM || !r->message || !r->newPartial)
            continue;
        r->newPartial = false;
        // After the last record the cursor is null again, which would start a new walk; newPartial
        // keeps that walk from returning the same messages twice.
        cursor = r->next;
        return r->message;
    }
    cursor = nullptr;
    return ZQMessagePtr(nullptr);
}
