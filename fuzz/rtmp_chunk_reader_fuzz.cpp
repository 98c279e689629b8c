// libFuzzer target: the chunk reader on peer bytes after a valid handshake.
// The first input byte sets how many bytes each input pull hands over, so
// headers and payloads also arrive split at every place.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpChunkReader.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

namespace {

struct Feed {
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    size_t step = 0;
    static size_t pull(void* context, uint8_t* buffer, size_t maxBytes)
    {
        auto* self = static_cast<Feed*>(context);
        size_t n = maxBytes < self->bytes.size() - self->pos ? maxBytes : self->bytes.size() - self->pos;
        if (self->step != 0 && n > self->step)
            n = self->step;
        memcpy(buffer, self->bytes.data() + self->pos, n);
        self->pos += n;
        return n;
    }
};

// Accepts every event but looks at what it carries, as the engine would.
bool onEvent(void*, const RtmpControlEvent& event)
{
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < event.length; ++i)
        sink = sink ^ event.data[i];
    (void)sink;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rtmpwire::logThreshold = 99;
    if (size == 0)
        return 0;
    Feed feed;
    feed.step = data[0] % 17 == 0 ? 0 : data[0] % 17;
    feed.bytes.assign(1 + 2 * kRtmpHandshakeSize, 0);
    feed.bytes[0] = 3;
    feed.bytes.insert(feed.bytes.end(), data + 1, data + size);

    RtmpChunkReader reader;
    reader.setInput(&Feed::pull, &feed);
    reader.setControlEventHandler(&onEvent, nullptr);
    bool more = true;
    while (more) {
        RtmpMessagePtr message = reader.nextMessage(&more);
        if (message && message->length() > 0) {
            volatile uint8_t last = message->data()[message->length() - 1];
            (void)last;
        }
        reader.decideAcknowledgement();
    }
    return 0;
}
