// The net streams of an RTMP call leg's media. WDXCStream wraps one net
// stream of the leg's connection: the one the leg publishes (its outgoing
// audio, video, silence and activity level) or one it plays (a server
// stream the leg hears). ConfNSSink, the played side's stream sink, turns
// incoming audio messages into jitter-buffer packets (decoding and
// resampling where the codec needs it) and incoming H.264 messages into
// Annex-B units of the video frame buffer. The header-byte maps fix the
// first byte of RTMP audio messages in both directions.
//
// Everything received is outside input: every length and field is checked
// against the message before it is read; a bad message is dropped with its
// log line and the stream stays usable.
//
// Threads: the sink's callbacks run on the connection's receive thread and
// write the jitter and video buffers, which lock themselves. fillMixer runs
// under the stream manager's mutex on the thread that reads the leg; the
// senders run on the thread that writes to the leg.
#ifndef KVR_PROTO_RTMP_RTMPSTREAMS_H
#define KVR_PROTO_RTMP_RTMPSTREAMS_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "codecs/nm/NMResampler.h"
#include "core/KVRCodec.h"
#include "core/SmootherQueue.h"
#include "protocols/plqmg_proto_rtmp/rtmp/INetConnection.h"

class IkvrPluginManager;
class RTMPJitterBuffer;
class videoFrameBuffer;

namespace rtmpmedia {

// Received audio: codec identifier and sample rate of a header byte; false
// for a byte outside the map.
bool audioHeaderToCodec(uint8_t header, uint32_t* codecId, uint32_t* sampleRate);
// Sent audio: the header byte of a codec identifier (nm22kAsNM: the frame's
// flag bit 1); false for an identifier outside the map.
bool codecToAudioHeader(uint32_t codecId, bool nm22kAsNM, uint8_t* header);
// Samples (8 kHz) counted in a Speex packet, -1 after a corrupt wideband
// run.
int speexSampleCount(const unsigned char* data, uint32_t length);

} // namespace rtmpmedia

class ConfNSSink : public INetStreamSink, public ZQObject {
public:
    // Opus PCM: the most one packet decodes to (120 ms at 48 kHz) behind
    // what is left of the last packet (less than one 480-sample piece).
    static constexpr uint32_t kOpusMaxDecodedSamples = 5760;
    static constexpr uint32_t kOpusPcmSamples = kOpusMaxDecodedSamples + 480;
    static constexpr uint32_t kNMPcmBytes = 1024;

    explicit ConfNSSink(IkvrPluginManager* manager);
    ~ConfNSSink() override;
    ConfNSSink(const ConfNSSink&) = delete;
    ConfNSSink& operator=(const ConfNSSink&) = delete;

    void onStatus(const char* code, const char* level, const char* description, const char* details) override;
    void onCommand(const char* name, const uint8_t* data, uint32_t length) override;
    void onData(uint32_t timestamp, uint8_t type, const uint8_t* data, uint32_t length) override;

    RTMPJitterBuffer* jitterBuffer() const { return m_jitter.get(); }
    // Null until the first H.264 message.
    videoFrameBuffer* videoBuffer() const { return m_video.load(std::memory_order_acquire); }
    uint32_t nalLengthSize() const { return m_nalLengthSize; }
    uint32_t droppedVideoBytes() const { return m_droppedVideoBytes; }

private:
    // Makes the sink's decoder one of that identifier with a new PCM buffer
    // of pcmSamples and a new resample queue, unless it is one already.
    bool useDecoder(uint32_t id, uint32_t pcmSamples);
    void receiveAudio(uint32_t timestamp, const uint8_t* data, uint32_t length);
    void receiveOpus(uint32_t timestamp, const uint8_t* payload, uint32_t length);
    void receiveNMResampled(uint32_t timestamp, uint32_t rate, const uint8_t* payload, uint32_t length);
    void receiveVideo(uint32_t timestamp, const uint8_t* data, uint32_t length);
    void receiveAvcc(const uint8_t* data, uint32_t length);
    void addVideoUnit(const uint8_t* unit, uint32_t length, uint32_t timestamp);

    IkvrPluginManager* const m_manager;
    std::unique_ptr<RTMPJitterBuffer> m_jitter;
    std::atomic<videoFrameBuffer*> m_video{nullptr};
    uint32_t m_nalLengthSize = 4;
    KVRCodecPtr m_decoder;
    std::unique_ptr<short[]> m_pcm;
    uint32_t m_pcmFill = 0; // samples kept from the last Opus packet
    NMResampler m_resampler;
    std::unique_ptr<SmootherQueue> m_resampleQueue;
    uint32_t m_droppedVideoBytes = 0;
    bool m_unsupportedVideoLogged = false;
    bool m_droppingVideo = false;
    uint64_t m_takesAtDrop = 0;
};

class WDXCStream : public ZQObject {
public:
    static constexpr uint32_t kMixerBytes = 512;
    static constexpr uint32_t kPcmBytes = 1024;

    // Creates the sink; when connection is connected, the net stream with it.
    WDXCStream(INetConnection* connection, IkvrPluginManager* manager);
    // Closes (when connected), deletes the net stream through the
    // connection, then the sink and the mixer queue.
    ~WDXCStream() override;
    WDXCStream(const WDXCStream&) = delete;
    WDXCStream& operator=(const WDXCStream&) = delete;

    bool play(const ZQString& name);
    bool publish(const ZQString& name);
    bool sendMedia(uint32_t timestamp, const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                   uint32_t length, uint8_t type);
    bool sendSilence();
    bool sendActivityLevel(int32_t level);
    bool sendRawMedia(const uint8_t* data, uint32_t length, uint8_t type);
    bool sendDataMessage(const char* text);
    bool close();

    // PCM bytes (8 kHz) ready in the mixer queue, at most kMixerBytes.
    uint32_t fillMixer();
    // Takes count bytes of the mixer queue; false when fewer are held.
    bool readMixer(unsigned char* dest, uint32_t count);
    uint32_t mixerLength() const;

    const ZQString& name() const { return m_name; }
    bool isPublished() const { return m_published; }
    bool hasNetStream() const { return m_netStream != nullptr; }
    ConfNSSink* sink() const { return m_sink; }

private:
    INetStream* m_netStream = nullptr;
    ZQString m_name;
    INetConnection* const m_connection;
    IkvrPluginManager* const m_manager;
    bool m_published = false;
    short m_pcm[kPcmBytes / 2];
    KVRCodecPtr m_decoder;
    std::unique_ptr<SmootherQueue> m_mixerQueue;
    ConfNSSink* m_sink;
    bool m_discarded = false;
};

#endif
