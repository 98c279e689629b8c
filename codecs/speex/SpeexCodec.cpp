/*
 * Codes and decodes narrowband Speex through libspeex, one 160-sample frame at a time. The
 * constructor sets up encoder and decoder independently; a side that fails is left null, and its
 * method then returns KVR_STATUS_CREATE_FAILED while the other side still works. A non-null
 * encoder or decoder means that its bit buffer is initialised too, and the destructor relies on
 * that pairing. Both directions pass their samples through m_frame.
 */
#include "codecs/speex/SpeexCodec.h"

#include <cstring>
#include <limits>

#include <speex/speex.h>

#include "core/KVRLogger.h"

namespace {

constexpr int kQuality = 3;
constexpr int kComplexity = 1;
constexpr int kFrameSamples = 160;
constexpr unsigned int kFrameBytes = kFrameSamples * 2;
// The largest coded frame callers reserve room for.
constexpr unsigned int kCodedBytes = 160;

// A narrowband frame of silence at quality 3, as peers expect it.
const unsigned char kSilenceFrame[20] = {0x1B, 0x95, 0xEE, 0xE0, 0x00, 0x39, 0xCE, 0x70, 0x00, 0x1D,
                                         0x9C, 0x81, 0x87, 0x30, 0xAD, 0x14, 0xD7, 0x97, 0xFF, 0x8A};

// The pointer may be null: the argument checks below also come here when the length pointer itself
// is what is missing.
KVRStatus refuse(unsigned int* length)
{
    if (length != nullptr)
        *length = 0;
    return KVR_STATUS_FAILURE;
}

} // namespace

speexCodec::speexCodec() : m_encodeBits{}, m_decodeBits{}, m_encoder(nullptr), m_decoder(nullptr),
                           m_frameSize(kFrameSamples), m_frame{}
{
    m_encoder = speex_encoder_init(&speex_nb_mode);
    bool encoderReady = m_encoder != nullptr;
    if (encoderReady) {
        int quality = kQuality;
        int complexity = kComplexity;
        int highpass = 0;
        speex_encoder_ctl(m_encoder, SPEEX_SET_QUALITY, &quality);
        speex_encoder_ctl(m_encoder, SPEEX_SET_COMPLEXITY, &complexity);
        encoderReady = speex_encoder_ctl(m_encoder, SPEEX_SET_HIGHPASS, &highpass) >= 0;
    }
    if (encoderReady) {
        speex_bits_init(&m_encodeBits);
    } else {
        if (m_encoder != nullptr)
            speex_encoder_destroy(m_encoder);
        m_encoder = nullptr;
        KVRLogger::getInstance()->log(CORE, DEBUG, "Speex encoder not initialized \n");
    }

    m_decoder = speex_decoder_init(&speex_nb_mode);
    if (m_decoder != nullptr) {
        int highpass = 0;
        if (speex_decoder_ctl(m_decoder, SPEEX_SET_HIGHPASS, &highpass) != 0) {
            speex_decoder_destroy(m_decoder);
            m_decoder = nullptr;
        }
    }
    if (m_decoder != nullptr) {
        speex_bits_init(&m_decodeBits);
        int frameSize = 0;
        // The scratch frame holds one narrowband frame; anything else would
        // not be this codec.
        if (speex_decoder_ctl(m_decoder, SPEEX_GET_FRAME_SIZE, &frameSize) != 0 || frameSize != kFrameSamples) {
            speex_bits_destroy(&m_decodeBits);
            speex_decoder_destroy(m_decoder);
            m_decoder = nullptr;
        } else {
            m_frameSize = frameSize;
        }
    }

    // Set even when a side failed above. The numbers belong together: 160 samples at 8000 Hz last
    // 20 ms and take 320 bytes.
    setParams(111, ZQString(u"speex"), 8000, 20, kFrameSamples, kFrameBytes, kCodedBytes);
}

speexCodec::~speexCodec()
{
    if (m_encoder != nullptr) {
        speex_bits_destroy(&m_encodeBits);
        speex_encoder_destroy(m_encoder);
    }
    if (m_decoder != nullptr) {
        speex_bits_destroy(&m_decodeBits);
        speex_decoder_destroy(m_decoder);
    }
}

KVRStatus speexCodec::encode(const short* pcm, unsigned int pcmBytes, unsigned char* out, unsigned int* outLength)
{
    if (m_encoder == nullptr) {
        if (outLength != nullptr)
            *outLength = 0;
        return KVR_STATUS_CREATE_FAILED;
    }
    // PCM beyond the first 320 bytes is ignored; a shorter buffer is refused because the copy
    // below reads a full frame.
    if (outLength == nullptr || pcm == nullptr || out == nullptr || pcmBytes < kFrameBytes)
        return refuse(outLength);
    // Without the reset the new frame would be appended to the bits of the previous one.
    speex_bits_reset(&m_encodeBits);
    std::memcpy(m_frame, pcm, kFrameBytes);
    speex_encode_int(m_encoder, m_frame, &m_encodeBits);
    // Quality 3 spends 160 bits on a frame, so 20 bytes are needed. By now the frame has entered
    // the encoder's history, even if the capacity check refuses the output.
    const int needed = speex_bits_nbytes(&m_encodeBits);
    if (needed < 0 || static_cast<unsigned int>(needed) > *outLength)
        return refuse(outLength);
    const int written = speex_bits_write(&m_encodeBits, reinterpret_cast<char*>(out), needed);
    *outLength = written > 0 ? static_cast<unsigned int>(written) : 0;
    return KVR_STATUS_SUCCESS;
}

KVRStatus speexCodec::decode(const unsigned char* in, unsigned int length, short* pcm, unsigned int* pcmBytes)
{
    if (m_decoder == nullptr) {
        if (pcmBytes != nullptr)
            *pcmBytes = 0;
        return KVR_STATUS_CREATE_FAILED;
    }
    // libspeex takes the length as an int, hence the upper limit. A null input is accepted only
    // together with length 0.
    if (pcmBytes == nullptr || pcm == nullptr || (in == nullptr && length > 0) ||
        length > static_cast<unsigned int>(std::numeric_limits<int>::max()))
        return refuse(pcmBytes);
    // The field brings the capacity in and takes the result out, so it is saved before being
    // cleared.
    const unsigned int capacity = *pcmBytes;
    *pcmBytes = 0;
    speex_bits_reset(&m_decodeBits);
    if (length == 0)
        return KVR_STATUS_SUCCESS;
    // libspeex copies the packet into its own buffer and never reads past
    // the bits it was given.
    speex_bits_read_from(&m_decodeBits, reinterpret_cast<const char*>(in), static_cast<int>(length));
    const unsigned int frameBytes = static_cast<unsigned int>(m_frameSize) * 2;
    unsigned int written = 0;
    // A negative result is the end of the packet or a damaged frame.
    while (speex_decode_int(m_decoder, &m_decodeBits, m_frame) >= 0) {
        // written never exceeds capacity, so the subtraction cannot wrap. With a capacity of 640
        // two frames fit; a third leaves 0, less than 320, and the call fails with length 0
        // although pcm already holds the first two.
        if (capacity - written < frameBytes)
            return refuse(pcmBytes);
        std::memcpy(reinterpret_cast<unsigned char*>(pcm) + written, m_frame, frameBytes);
        written += frameBytes;
    }
    *pcmBytes = written;
    return KVR_STATUS_SUCCESS;
}

KVRStatus speexCodec::getSilenceFrame(unsigned char* out, unsigned int, unsigned int* outLength)
{
    // Needs neither encoder nor decoder, as the bytes are fixed.
    if (outLength == nullptr || out == nullptr || *outLength < sizeof(kSilenceFrame))
        return refuse(outLength);
    std::memcpy(out, kSilenceFrame, sizeof(kSilenceFrame));
    *outLength = sizeof(kSilenceFrame);
    return KVR_STATUS_SUCCESS;
}
