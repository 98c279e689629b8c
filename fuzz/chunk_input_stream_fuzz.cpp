// libFuzzer target: the chunk input stream on peer bytes, the version byte
// included. The first input byte seeds the sizes of the buffers the bytes
// are handed over in, so every field also arrives split at every place;
// each buffer is drained and acknowledged as a connection does.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "PLQMGUtils/ZQInputStream.h"

namespace {

int onEvent(void*, int event, intptr_t arg1, intptr_t)
{
    // Look at what message events carry, as the writer would.
    if (event == 1 || event == 2 || event == 5 || event == 9 || event == 11) {
        ZQMessage* m = reinterpret_cast<ZQMessage*>(arg1);
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < m->getFill(); ++i)
            sink = sink ^ m->getData()[i];
        (void)sink;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    uint32_t seed = data[0] * 2654435761u + 1;
    uint32_t span = data[0] % 4 == 0 ? 4096 : data[0] % 4 == 1 ? 64 : data[0] % 4 == 2 ? 7 : 1;
    ++data;
    --size;

    ZQInputStream stream;
    stream.getChunkInputStream().setEventHandler(&onEvent, nullptr);
    size_t at = 0;
    while (at < size) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 8) % span;
        if (n > size - at)
            n = size - at;
        ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(n), nullptr));
        std::memcpy(block->getData(), data + at, n);
        at += n;
        ZQBuffer buffer;
        buffer.set(block, 0, static_cast<uint32_t>(n));
        stream.setBuffer(buffer);
        bool more = true, error = false;
        while (more) {
            if (!stream.getMessage(more, error))
                break;
            ZQMessagePtr m = stream.detachMessage();
            if (m->getFill() > 0) {
                volatile uint8_t last = m->getData()[m->getFill() - 1];
                (void)last;
            }
        }
        if (error)
            return 0;
        stream.getChunkInputStream().sendAcknowledgement(1);
        void* cursor = nullptr;
        while (stream.getPartialMessage(cursor)) {
        }
    }
    return 0;
}
