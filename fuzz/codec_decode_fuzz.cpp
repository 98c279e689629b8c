// libFuzzer target: decoding coded audio from peers with the Speex, NM and
// NM 22.05 kHz codecs. The first byte picks the codec and the PCM capacity;
// the rest is a run of packets, each a length byte and that many bytes,
// decoded in order by one codec object (so its state runs on). The PCM
// buffer is exactly the capacity given: any write past it is a sanitizer
// report, and a length above it or a status that disagrees with the length
// aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codecs/nm/NMCodec.h"
#include "codecs/speex/SpeexCodec.h"

namespace {

// Capacities around the frame sizes that matter: one Speex frame, one NM
// block at 8 kHz, 92 or 93 samples, the core's 4096 bytes.
const unsigned int kCapacities[] = {0, 1, 183, 184, 185, 186, 319, 320, 321, 511, 512, 640, 959, 960, 4096, 4095};

void decodeAll(KVRCodec& codec, unsigned int capacity, const uint8_t* data, size_t size)
{
    size_t at = 0;
    while (at < size) {
        const size_t length = data[at++];
        const size_t take = length < size - at ? length : size - at;
        std::vector<unsigned char> pcm(capacity);
        std::vector<unsigned char> packet(data + at, data + at + take);
        at += take;
        unsigned int pcmBytes = capacity;
        const KVRStatus status = codec.decode(packet.empty() ? nullptr : packet.data(),
                                              static_cast<unsigned int>(packet.size()),
                                              reinterpret_cast<short*>(pcm.data()), &pcmBytes);
        if (pcmBytes > capacity || (status != 0 && pcmBytes != 0))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned int capacity = kCapacities[(data[0] >> 2) % (sizeof(kCapacities) / sizeof(kCapacities[0]))];
    switch (data[0] & 3) {
    case 0: {
        speexCodec codec;
        if (codec.readyForUse())
            decodeAll(codec, capacity, data + 1, size - 1);
        break;
    }
    case 1: {
        NMCodec codec;
        decodeAll(codec, capacity, data + 1, size - 1);
        break;
    }
    default: {
        NMCodec_22KHz codec;
        decodeAll(codec, capacity, data + 1, size - 1);
        break;
    }
    }
    return 0;
}
