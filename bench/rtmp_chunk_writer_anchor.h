// The RTMP client's chunk writer as a benchmark anchor: an output buffer
// like the engine's, a source that hands one message back and forth, the
// client handshake with an unlimited peer bandwidth, and the chunking loop
// of whole messages.
#ifndef KVR_BENCH_RTMP_CHUNK_WRITER_ANCHOR_H
#define KVR_BENCH_RTMP_CHUNK_WRITER_ANCHOR_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkWriter.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

namespace rtmpanchor {

// Copies into a send buffer as the engine does (or keeps everything).
struct Output {
    std::vector<uint8_t>* keep = nullptr;
    uint8_t buffer[8192];
    size_t fill = 0;
    static size_t push(void* context, const uint8_t* data, size_t length)
    {
        auto* self = static_cast<Output*>(context);
        if (self->keep != nullptr) {
            self->keep->insert(self->keep->end(), data, data + length);
            return length;
        }
        if (self->fill == sizeof self->buffer)
            self->fill = 0;
        size_t n = std::min(length, sizeof self->buffer - self->fill);
        memcpy(self->buffer + self->fill, data, n);
        self->fill += n;
        benchmark::DoNotOptimize(self->buffer);
        return n;
    }
};

struct Recycler {
    RtmpMessagePtr next;
    static RtmpMessagePtr take(void* context) { return std::move(static_cast<Recycler*>(context)->next); }
};

inline void handshake(RtmpChunkWriter& writer)
{
    bool wrote = false;
    writer.produce(&wrote);
    std::vector<uint8_t> s1(kRtmpHandshakeSize, 1);
    RtmpControlEvent event;
    event.type = RTMP_EVENT_S1;
    event.data = s1.data();
    event.length = kRtmpHandshakeSize;
    writer.handleControlEvent(event);
    writer.produce(&wrote);
    event = RtmpControlEvent();
    event.type = RTMP_EVENT_PEER_BANDWIDTH;
    event.value = 0x7FFFFFFF;
    event.limitType = 0;
    writer.handleControlEvent(event);
}

// Produces until the writer hands the message back.
inline RtmpMessagePtr writeOne(RtmpChunkWriter& writer)
{
    bool wrote = true;
    while (wrote) {
        if (RtmpMessagePtr done = writer.produce(&wrote))
            return done;
    }
    return nullptr;
}

// Whole messages of state.range(0) bytes at chunk size state.range(1)
// through the writer (MB/s of payload).
inline void runRtmpChunkWriter(benchmark::State& state)
{
    rtmpwire::logThreshold = 99;
    uint32_t size = uint32_t(state.range(0));
    uint32_t chunkSize = uint32_t(state.range(1));
    RtmpChunkWriter writer;
    Output output;
    writer.setOutput(&Output::push, &output);
    handshake(writer);
    writer.queueSetChunkSize(chunkSize);
    bool wrote = true;
    while (wrote)
        writer.produce(&wrote);
    Recycler source;
    writer.registerChannel(&Recycler::take, &source, RtmpChunkWriter::kDefaultWeight);
    RtmpMessagePtr message = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_VIDEO, 1, 1, size);
    std::vector<uint8_t> payload(size, 0x42);
    message->append(payload.data(), size);
    uint32_t timestamp = 1;
    int64_t count = 0;
    for (auto _ : state) {
        message->timestamp = timestamp += 40;
        source.next = std::move(message);
        message = writeOne(writer);
        if ((++count & 1023) == 0) {
            RtmpControlEvent ack;
            ack.type = RTMP_EVENT_ACK_RECEIVED;
            ack.value = uint32_t(writer.bytesSent());
            writer.handleControlEvent(ack);
        }
    }
    state.SetBytesProcessed(count * size);
}

} // namespace rtmpanchor

#endif
