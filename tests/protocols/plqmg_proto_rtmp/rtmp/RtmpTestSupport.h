// Test helpers for the RTMP wire layer: byte pipes for the reader's input
// and the writer's output, a recorder of control events, and the server
// side of a handshake.
#ifndef KVR_TESTS_RTMP_RTMPTESTSUPPORT_H
#define KVR_TESTS_RTMP_RTMPTESTSUPPORT_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"

namespace rtmptest {

using Bytes = std::vector<uint8_t>;

// Bytes waiting for the reader; each pull hands out at most `step` bytes.
struct ByteSource {
    Bytes data;
    size_t pos = 0;
    size_t step = SIZE_MAX;

    void add(const Bytes& more) { data.insert(data.end(), more.begin(), more.end()); }
    static size_t pull(void* context, uint8_t* buffer, size_t maxBytes)
    {
        auto* self = static_cast<ByteSource*>(context);
        size_t n = std::min({maxBytes, self->data.size() - self->pos, self->step});
        memcpy(buffer, self->data.data() + self->pos, n);
        self->pos += n;
        return n;
    }
};

// Collects the writer's output; each call takes at most `step` bytes.
struct ByteSink {
    Bytes data;
    size_t step = SIZE_MAX;

    static size_t push(void* context, const uint8_t* bytes, size_t length)
    {
        auto* self = static_cast<ByteSink*>(context);
        size_t n = std::min(length, self->step);
        self->data.insert(self->data.end(), bytes, bytes + n);
        return n;
    }
};

struct RecordedEvent {
    int type;
    uint32_t value;
    uint8_t limitType;
    Bytes data;
};

// Records every control event; accepts all, or hands them to a writer.
struct EventRecorder {
    std::vector<RecordedEvent> events;
    RtmpChunkWriter* writer = nullptr;

    static bool handle(void* context, const RtmpControlEvent& event)
    {
        auto* self = static_cast<EventRecorder*>(context);
        self->events.push_back({event.type, event.value, event.limitType,
                                Bytes(event.data, event.data + event.length)});
        if (self->writer != nullptr && event.type != RTMP_EVENT_USER_CONTROL)
            return self->writer->handleControlEvent(event);
        return true;
    }
    std::vector<int> types() const
    {
        std::vector<int> out;
        for (const auto& e : events)
            out.push_back(e.type);
        return out;
    }
};

// S0, S1 (with a recognisable pattern) and S2.
inline Bytes serverHandshake(uint8_t version = 3)
{
    Bytes bytes(1 + 2 * kRtmpHandshakeSize);
    bytes[0] = version;
    for (size_t i = 1; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 7);
    return bytes;
}

// A complete message as one type-0 chunk sequence at the given chunk size.
inline Bytes chunked(uint32_t chunkStreamId, uint8_t type, uint32_t streamId, uint32_t timestamp,
                     const Bytes& payload, uint32_t chunkSize = 128)
{
    Bytes out;
    auto basic = [&](unsigned format) {
        if (chunkStreamId < 64) {
            out.push_back(uint8_t(format << 6 | chunkStreamId));
        } else if (chunkStreamId < 320) {
            out.push_back(uint8_t(format << 6));
            out.push_back(uint8_t(chunkStreamId - 64));
        } else {
            out.push_back(uint8_t(format << 6 | 1));
            out.push_back(uint8_t((chunkStreamId - 64) % 256));
            out.push_back(uint8_t((chunkStreamId - 64) / 256));
        }
    };
    bool extended = timestamp >= 0xFFFFFF;
    uint32_t field = extended ? 0xFFFFFF : timestamp;
    basic(0);
    out.insert(out.end(), {uint8_t(field >> 16), uint8_t(field >> 8), uint8_t(field)});
    uint32_t length = uint32_t(payload.size());
    out.insert(out.end(), {uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), type});
    out.insert(out.end(), {uint8_t(streamId), uint8_t(streamId >> 8), uint8_t(streamId >> 16), uint8_t(streamId >> 24)});
    auto ext = [&] {
        if (extended)
            out.insert(out.end(), {uint8_t(timestamp >> 24), uint8_t(timestamp >> 16), uint8_t(timestamp >> 8),
                                   uint8_t(timestamp)});
    };
    ext();
    for (size_t done = 0; done < payload.size() || done == 0;) {
        if (done > 0) {
            basic(3);
            ext();
        }
        size_t n = std::min<size_t>(chunkSize, payload.size() - done);
        out.insert(out.end(), payload.begin() + long(done), payload.begin() + long(done + n));
        done += n;
        if (payload.empty())
            break;
    }
    return out;
}

inline Bytes be32(uint32_t v)
{
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// A protocol control message on chunk stream 2.
inline Bytes control(uint8_t type, const Bytes& payload)
{
    return chunked(kRtmpControlChunkStream, type, 0, 0, payload);
}

inline Bytes pattern(size_t length, uint8_t seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(seed + i * 31);
    return bytes;
}

// Runs a writer through its handshake; the sink is emptied afterwards.
inline void completeHandshake(RtmpChunkWriter& writer, ByteSink& sink)
{
    bool wrote = false;
    writer.produce(&wrote);
    Bytes s1 = pattern(kRtmpHandshakeSize, 1);
    RtmpControlEvent event;
    event.type = RTMP_EVENT_S1;
    event.data = s1.data();
    event.length = uint32_t(s1.size());
    writer.handleControlEvent(event);
    writer.produce(&wrote);
    sink.data.clear();
}

} // namespace rtmptest

#endif
