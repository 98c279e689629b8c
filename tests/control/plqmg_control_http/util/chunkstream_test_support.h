// Test helpers of the chunk stream writer: an owner that collects what the
// writer sends, message queues as output chunk streams, and a decoder that
// lists the chunks of the collected bytes with their header types.
#ifndef KVR_TESTS_CONTROL_HTTP_UTIL_CHUNKSTREAM_TEST_SUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_UTIL_CHUNKSTREAM_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "control/plqmg_control_http/util/zqchunkstream.h"

namespace chunkout {

// Collects the writer's output; takes at most `limit` bytes per call unless
// the writer says all must be taken.
struct Collector {
    std::vector<uint8_t> out;
    std::vector<uint32_t> flags;
    uint32_t limit = 0xFFFFFFFF;

    static uint32_t send(void* context, const uint8_t* bytes, uint32_t length, ZQObject*, uint32_t flags)
    {
        Collector* self = static_cast<Collector*>(context);
        uint32_t n = (flags & 0x80) != 0 || length < self->limit ? length : self->limit;
        self->out.insert(self->out.end(), bytes, bytes + n);
        self->flags.push_back(flags);
        return n;
    }
};

// An output chunk stream over a queue of messages; `refill` makes a new
// message whenever the queue is empty.
struct Queue {
    std::deque<plq::ZQMessagePtr> messages;
    uint32_t refill = 0;
    uint8_t refillType = 20;

    static bool source(plq::ZQMessagePtr& out, void* context, void*, uint32_t* streamId, uint32_t* timestamp)
    {
        Queue* self = static_cast<Queue*>(context);
        if (self->messages.empty() && self->refill > 0)
            self->push(self->refillType, 0, 1, std::vector<uint8_t>(self->refill, 0x55));
        if (self->messages.empty())
            return false;
        out = self->messages.front();
        self->messages.pop_front();
        *streamId = out->getStreamId();
        *timestamp = out->getTimestamp();
        return true;
    }

    plq::ZQMessagePtr push(uint8_t type, uint32_t timestamp, uint32_t streamId, const std::vector<uint8_t>& payload)
    {
        plq::ZQMessagePtr m = plq::newZQMessage();
        if (!payload.empty() && !m->append(payload.data(), static_cast<uint32_t>(payload.size())))
            return plq::ZQMessagePtr();
        m->setType(type);
        m->setTimestamp(timestamp);
        m->setStreamId(streamId);
        messages.push_back(m);
        return m;
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

// Pumps writeChunks until nothing more is written or `max` calls.
inline std::vector<plq::ZQMessagePtr> pump(ZQChunkOutputStream& writer, int max = 1000000)
{
    std::vector<plq::ZQMessagePtr> done;
    for (int i = 0; i < max; ++i) {
        bool wrote = false;
        plq::ZQMessagePtr m = writer.writeChunks(wrote);
        if (m)
            done.push_back(m);
        if (!wrote && !m)
            break;
    }
    return done;
}

// One chunk as decoded from the wire.
struct Chunk {
    int format;
    uint32_t csid;
    uint32_t timestampField;
    uint32_t length;
    uint8_t type;
    uint32_t streamId;
    uint32_t dataLength;
    uint32_t dataOffset;
    bool first;
};

// Lists the chunks of bytes (no version byte, no handshake), following Set
// Chunk Size messages on chunk stream 2. Stops at the first byte it cannot
// place.
inline std::vector<Chunk> decode(const std::vector<uint8_t>& bytes, size_t start = 0)
{
    struct Stream {
        uint32_t timestamp = 0, length = 0, streamId = 0, received = 0;
        uint8_t type = 0;
        bool extended = false;
        std::vector<uint8_t> payload;
    };
    std::map<uint32_t, Stream> streams;
    std::vector<Chunk> chunks;
    uint32_t chunkSize = 128;
    size_t p = start;
    auto be = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v = v << 8 | bytes[p++];
        return v;
    };
    while (p < bytes.size()) {
        Chunk c{};
        uint8_t b0 = bytes[p++];
        c.format = b0 >> 6;
        c.csid = b0 & 0x3F;
        if (c.csid == 0) {
            if (p + 1 > bytes.size())
                break;
            c.csid = 64 + bytes[p++];
        } else if (c.csid == 1) {
            if (p + 2 > bytes.size())
                break;
            c.csid = 64 + bytes[p] + 256u * bytes[p + 1];
            p += 2;
        }
        Stream& s = streams[c.csid];
        static const int kSize[4] = {11, 7, 3, 0};
        if (p + kSize[c.format] > bytes.size())
            break;
        if (c.format <= 2) {
            s.timestamp = be(3);
            s.extended = s.timestamp == 0xFFFFFF;
        }
        if (c.format <= 1) {
            s.length = be(3);
            s.type = bytes[p++];
        }
        if (c.format == 0) {
            s.streamId = uint32_t(bytes[p]) | uint32_t(bytes[p + 1]) << 8 | uint32_t(bytes[p + 2]) << 16 |
                         uint32_t(bytes[p + 3]) << 24;
            p += 4;
        }
        if (s.extended) {
            if (p + 4 > bytes.size())
                break;
            p += 4;
        }
        c.first = s.received == 0;
        c.timestampField = s.timestamp;
        c.length = s.length;
        c.type = s.type;
        c.streamId = s.streamId;
        c.dataLength = std::min(chunkSize, s.length - s.received);
        c.dataOffset = static_cast<uint32_t>(p);
        if (p + c.dataLength > bytes.size())
            break;
        s.payload.insert(s.payload.end(), bytes.begin() + p, bytes.begin() + p + c.dataLength);
        p += c.dataLength;
        s.received += c.dataLength;
        chunks.push_back(c);
        if (s.received >= s.length) {
            if (c.csid == 2 && s.type == 1 && s.payload.size() >= 4)
                chunkSize = uint32_t(s.payload[0]) << 24 | uint32_t(s.payload[1]) << 16 |
                            uint32_t(s.payload[2]) << 8 | s.payload[3];
            if (c.csid == 2 && s.type == 2 && s.payload.size() >= 4) {
                uint32_t id = uint32_t(s.payload[0]) << 24 | uint32_t(s.payload[1]) << 16 |
                              uint32_t(s.payload[2]) << 8 | s.payload[3];
                streams[id].received = 0;
                streams[id].payload.clear();
            }
            s.received = 0;
            s.payload.clear();
        }
    }
    return chunks;
}

} // namespace chunkout

#endif
