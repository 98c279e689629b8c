// Drives a ZQInputStream the way a connection does: each received buffer
// is handed over, every complete message taken out, and the
// acknowledgement check run after the buffer. Records messages and events.
#ifndef KVR_TESTS_PLQMGUTILS_CHUNK_TEST_HARNESS_H
#define KVR_TESTS_PLQMGUTILS_CHUNK_TEST_HARNESS_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQInputStream.h"

namespace chunktest {

struct Received {
    uint8_t type;
    uint32_t length;
    uint32_t timestamp;
    uint32_t streamId;
    uint32_t aborted;
    std::vector<uint8_t> payload;
    bool operator==(const Received&) const = default;
};

struct Event {
    int event;
    intptr_t arg1;
    intptr_t arg2;
    // For message arguments: type and payload.
    int type = -1;
    std::vector<uint8_t> payload;
    bool operator==(const Event&) const = default;
};

class Harness {
public:
    Harness() { stream.getChunkInputStream().setEventHandler(&Harness::onEvent, this); }

    // Hands bytes over as one buffer and drains it.
    void feed(const uint8_t* data, size_t n)
    {
        ZQMemoryPtr block(new ZQMemory(static_cast<uint32_t>(n ? n : 1), nullptr));
        if (n > 0)
            std::memcpy(block->getData(), data, n);
        ZQBuffer buffer;
        buffer.set(block, 0, static_cast<uint32_t>(n));
        stream.setBuffer(buffer);
        bool more = true, error = false;
        while (more) {
            bool got = stream.getMessage(more, error);
            if (error) {
                failed = true;
                return;
            }
            if (!got)
                break;
            ZQMessagePtr m = stream.detachMessage();
            Received r{m->getType(), m->getLength(), m->getTimestamp(), m->getStreamId(), m->getAborted(), {}};
            r.payload.assign(m->getData(), m->getData() + m->getFill());
            messages.push_back(std::move(r));
        }
        stream.getChunkInputStream().sendAcknowledgement(1);
    }
    void feed(const std::vector<uint8_t>& bytes) { feed(bytes.data(), bytes.size()); }
    // Hands bytes over in pieces of the given sizes (the rest in one).
    void feedSplit(const std::vector<uint8_t>& bytes, const std::vector<size_t>& sizes)
    {
        size_t at = 0;
        for (size_t s : sizes) {
            if (at >= bytes.size())
                break;
            size_t n = s < bytes.size() - at ? s : bytes.size() - at;
            feed(bytes.data() + at, n);
            at += n;
        }
        if (at < bytes.size())
            feed(bytes.data() + at, bytes.size() - at);
    }

    // Events whose first argument is a message get its type and payload;
    // the handshake block events keep only the block's first byte.
    static int onEvent(void* context, int event, intptr_t arg1, intptr_t arg2)
    {
        Harness* self = static_cast<Harness*>(context);
        Event e{event, arg1, arg2, -1, {}};
        if (event == 1 || event == 2 || event == 5 || event == 9 || event == 11) {
            ZQMessage* m = reinterpret_cast<ZQMessage*>(arg1);
            e.arg1 = 0;
            e.type = m->getType();
            e.payload.assign(m->getData(), m->getData() + m->getFill());
        } else if (event == 7 || event == 8) {
            e.arg1 = reinterpret_cast<const uint8_t*>(arg1)[0];
            if (event == 7)
                e.arg2 = 0;
        }
        self->events.push_back(std::move(e));
        return 0;
    }

    std::vector<int> eventCodes() const
    {
        std::vector<int> codes;
        for (const Event& e : events)
            codes.push_back(e.event);
        return codes;
    }

    ZQInputStream stream;
    std::vector<Received> messages;
    std::vector<Event> events;
    bool failed = false;
};

} // namespace chunktest

#endif
