// libFuzzer target: a played RTMP stream's sink receiving audio and video
// messages from a media server (header-byte map, Speex bit reading, frame
// splitting, Opus and resampled NM decoding, AVCC records, NAL lengths),
// then the leg's reads draining what was queued. The input is a series of
// messages: one byte type (even: audio, odd: video), two bytes length, then
// the message bytes. Codecs are pass-through stand-ins that decode each
// byte count the real ones would accept.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/KVRCodec.h"
#include "core/KVRLogger.h"
#include "core/PLQMGPlugins.h"
#include "protocols/plqmg_proto_rtmp/RTMPStreams.h"
#include "protocols/plqmg_proto_rtmp/bufferQueue.h"
#include "protocols/plqmg_proto_rtmp/videoFrameBuffer.h"

namespace {

// Decodes n bytes into n * scale bytes of PCM (a 64-byte NM block to 512).
class StandInCodec : public KVRCodec {
public:
    StandInCodec(uint8_t id, const char* name, unsigned scale) : m_scale(scale)
    {
        setParams(id, ZQString(name), 8000, 20, 160, 320, 160);
    }
    KVRStatus encode(const short*, unsigned int, unsigned char*, unsigned int* outLength) override
    {
        *outLength = 0;
        return 0;
    }
    KVRStatus decode(const unsigned char* in, unsigned int length, short* pcm, unsigned int* pcmBytes) override
    {
        const unsigned int need = length * m_scale;
        if (need > *pcmBytes) {
            *pcmBytes = 0;
            return 1;
        }
        auto* out = reinterpret_cast<unsigned char*>(pcm);
        for (unsigned int i = 0; i < need; ++i)
            out[i] = in[i / m_scale];
        *pcmBytes = need;
        return 0;
    }
    KVRStatus getSilenceFrame(unsigned char*, unsigned int, unsigned int* outLength) override
    {
        *outLength = 0;
        return 0;
    }

private:
    unsigned m_scale;
};

class StandInFactory : public KvrPluginFactory<KVRCodec> {
public:
    StandInFactory(uint8_t id, const char* name, unsigned scale) : m_id(id), m_name(name), m_scale(scale) {}
    KVRCodec* create() override { return new StandInCodec(m_id, m_name, m_scale); }
    int destroy(KVRCodec* product) override
    {
        delete product;
        return 0;
    }

private:
    uint8_t m_id;
    const char* m_name;
    unsigned m_scale;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static KVRPluginManager* manager = [] {
        KVRLogger::getInstance()->setLogLevel(ZQString("ERROR"));
        KVRPluginManager* m = KVRPluginManager::getInstance();
        m->registerCodecPluginFactory(ZQString(u"opus"), new StandInFactory(202, "opus", 1));
        m->registerCodecPluginFactory(ZQString(u"nm"), new StandInFactory(200, "nm", 8));
        return m;
    }();
    ConfNSSink sink(manager);
    size_t at = 0;
    uint32_t timestamp = 0;
    while (at + 3 <= size) {
        const uint8_t type = (data[at] & 1) ? 9 : 8;
        const uint32_t length = (uint32_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        const uint32_t n = static_cast<uint32_t>(length < size - at ? length : size - at);
        // The message in a buffer of its own size, so reads past it show.
        uint8_t* message = new uint8_t[n > 0 ? n : 1];
        if (n > 0)
            std::memcpy(message, data + at, n);
        sink.onData(timestamp, type, message, n);
        delete[] message;
        at += n;
        timestamp += 20;
    }
    while (AudioPacket* p = sink.jitterBuffer()->take(false))
        delete p;
    if (videoFrameBuffer* video = sink.videoBuffer()) {
        static unsigned char frame[100008];
        uint32_t length = 0;
        while (video->take(frame, sizeof(frame), &length) != videoFrameBuffer::TAKE_EMPTY) {
        }
    }
    return 0;
}
