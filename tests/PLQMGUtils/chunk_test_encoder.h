// A small RTMP chunk encoder for tests, fuzz seeds and benchmarks of the
// chunk input stream: version byte, handshake blocks and messages cut into
// chunks with full first headers and 0xC0 continuation headers.
#ifndef KVR_TESTS_PLQMGUTILS_CHUNK_TEST_ENCODER_H
#define KVR_TESTS_PLQMGUTILS_CHUNK_TEST_ENCODER_H

#include <cstdint>
#include <vector>

namespace chunktest {

struct Encoder {
    std::vector<uint8_t> out;
    uint32_t chunkSize = 128;

    void byte(uint8_t b) { out.push_back(b); }
    void be(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void le32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void handshake(uint8_t version)
    {
        byte(version);
        for (int i = 0; i < 2 * 1536; ++i)
            byte(static_cast<uint8_t>(i * 7));
    }
    void basic(int format, uint32_t csid)
    {
        uint8_t top = static_cast<uint8_t>(format << 6);
        if (csid < 64) {
            byte(top | static_cast<uint8_t>(csid));
        } else if (csid < 320) {
            byte(top);
            byte(static_cast<uint8_t>(csid - 64));
        } else {
            byte(top | 1);
            byte(static_cast<uint8_t>((csid - 64) & 0xFF));
            byte(static_cast<uint8_t>((csid - 64) >> 8));
        }
    }
    // One message: a header of `format` (0 absolute, 1 and 2 with the
    // timestamp as a delta), then 0xC0 continuation chunks. A timestamp at
    // or above 0xFFFFFF goes in the extended field of every chunk.
    void message(uint32_t csid, uint8_t type, uint32_t timestamp, uint32_t streamId, const std::vector<uint8_t>& payload,
                 int format = 0)
    {
        bool extended = timestamp >= 0xFFFFFF;
        uint32_t field = extended ? 0xFFFFFF : timestamp;
        basic(format, csid);
        if (format <= 2)
            be(field, 3);
        if (format <= 1) {
            be(static_cast<uint32_t>(payload.size()), 3);
            byte(type);
        }
        if (format == 0)
            le32(streamId);
        if (extended)
            be(timestamp, 4);
        size_t sent = 0;
        do {
            size_t n = payload.size() - sent < chunkSize ? payload.size() - sent : chunkSize;
            if (sent > 0) {
                basic(3, csid);
                if (extended)
                    be(timestamp, 4);
            }
            out.insert(out.end(), payload.begin() + sent, payload.begin() + sent + n);
            sent += n;
        } while (sent < payload.size());
    }
    // The first `bytes` bytes of message(...): a message cut short.
    void partialMessage(uint32_t csid, uint8_t type, uint32_t timestamp, uint32_t streamId,
                        const std::vector<uint8_t>& payload, size_t bytes)
    {
        Encoder whole;
        whole.chunkSize = chunkSize;
        whole.message(csid, type, timestamp, streamId, payload);
        out.insert(out.end(), whole.out.begin(), whole.out.begin() + bytes);
    }
    void control(uint8_t type, const std::vector<uint8_t>& payload) { message(2, type, 0, 0, payload); }
    static std::vector<uint8_t> u32(uint32_t v)
    {
        return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
    // Set Chunk Size on chunk stream 2, and the encoder follows it.
    void setChunkSize(uint32_t size)
    {
        control(1, u32(size));
        chunkSize = size;
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

} // namespace chunktest

#endif
