// The Speex plug-in loaded from mod/ through the plug-in manager: its name
// and sizes, its frames against bare libspeex with the same settings, a
// table of decode cases (multi-frame packets, damaged data, capacities),
// the silence frame, and both directions against ffmpeg through Ogg Speex
// files (ffmpeg's libspeex encoder in, ffmpeg's own Speex decoder out).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <speex/speex.h>

#include "PLQMGUtils/ZQMBString.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/codecs/speex/OggSpeexFile.h"
#include "tests/core/TestLegSupport.h"

namespace {

using kvrtest::Bytes;
using kvrtest::makeCodec;
using Pcm = std::vector<short>;

// One frame of 160 samples at 2 bytes each, 20 ms at 8 kHz. Lengths of PCM passed to the codec are
// in bytes, not samples.
constexpr unsigned int kFrameBytes = 320;

const unsigned char kSilence[20] = {0x1B, 0x95, 0xEE, 0xE0, 0x00, 0x39, 0xCE, 0x70, 0x00, 0x1D,
                                    0x9C, 0x81, 0x87, 0x30, 0xAD, 0x14, 0xD7, 0x97, 0xFF, 0x8A};

// libspeex called bare with the plug-in's settings.
class BareSpeex {
public:
    // Encoder and decoder carry state from one frame to the next, so a comparison with the plug-in
    // holds when both start fresh and see the same frames in the same order. The settings must
    // match the plug-in's too, or the bytes differ.
    BareSpeex()
    {
        m_enc = speex_encoder_init(&speex_nb_mode);
        m_dec = speex_decoder_init(&speex_nb_mode);
        int quality = 3, complexity = 1, off = 0;
        speex_encoder_ctl(m_enc, SPEEX_SET_QUALITY, &quality);
        speex_encoder_ctl(m_enc, SPEEX_SET_COMPLEXITY, &complexity);
        speex_encoder_ctl(m_enc, SPEEX_SET_HIGHPASS, &off);
        speex_decoder_ctl(m_dec, SPEEX_SET_HIGHPASS, &off);
        speex_bits_init(&m_encBits);
        speex_bits_init(&m_decBits);
    }
    ~BareSpeex()
    {
        speex_bits_destroy(&m_encBits);
        speex_bits_destroy(&m_decBits);
        speex_encoder_destroy(m_enc);
        speex_decoder_destroy(m_dec);
    }
    Bytes encode(const short* pcm)
    {
        // speex_encode_int takes a non-const pointer, so it gets a copy and the caller's samples
        // stay as they are.
        Pcm frame(pcm, pcm + 160);
        // Without the reset the bits of this frame would be appended to those of the frame before.
        speex_bits_reset(&m_encBits);
        speex_encode_int(m_enc, frame.data(), &m_encBits);
        Bytes out(1024);
        // speex_bits_write returns the number of bytes it wrote, and the buffer is cut down to
        // that.
        out.resize(static_cast<size_t>(speex_bits_write(&m_encBits, reinterpret_cast<char*>(out.data()), 1024)));
        return out;
    }
    Pcm decode(const Bytes& packet)
    {
        speex_bits_read_from(&m_decBits, reinterpret_cast<const char*>(packet.data()), static_cast<int>(packet.size()));
        Pcm out;
        short frame[160];
        // A packet may hold several frames. The loop ends on any nonzero result, be it the end of
        // the bits or corrupt data, and keeps the frames decoded until then.
        while (speex_decode_int(m_dec, &m_decBits, frame) == 0)
            out.insert(out.end(), frame, frame + 160);
        return out;
    }

private:
    // The object owns both states and both bit buffers and frees them in its destructor, so it
    // must not be copied.
    void* m_enc;
    void* m_dec;
    SpeexBits m_encBits;
    SpeexBits m_decBits;
};

// Decodes the packet with the codec into a buffer of the given capacity:
// the status, and the PCM when it succeeded.
KVRStatus decodePacket(KVRCodecPtr& codec, const Bytes& packet, unsigned int capacity, Pcm& pcm)
{
    // Rounds up for an odd capacity and gives the decoder a real buffer even when the capacity is
    // 0.
    Pcm buffer(capacity / 2 + 1);
    // Carries the capacity in bytes into the call and the number of PCM bytes out of it, hence the
    // halving below to get samples.
    unsigned int length = capacity;
    const KVRStatus status = codec->decode(packet.data(), static_cast<unsigned int>(packet.size()), buffer.data(), &length);
    buffer.resize(status == 0 ? length / 2 : 0);
    pcm = buffer;
    return status;
}

// Joining frames byte by byte makes a valid multi-frame packet because a frame at this quality is
// exactly 160 bits, 20 bytes with no padding between one frame and the next.
Bytes concat(const std::vector<Bytes>& frames, size_t first, size_t count)
{
    Bytes all;
    for (size_t i = first; i < first + count; ++i)
        all.insert(all.end(), frames[i].begin(), frames[i].end());
    return all;
}

class SpeexCodecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        // makeCodec needs the plug-in loaded first. A failed ASSERT here keeps the test body from
        // running.
        ASSERT_TRUE(kvrtest::loadCodecPlugin(kvrtest::modPlugin("KVRCodecSpeex.so"), error)) << error;
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kvr-speex-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // Plug-in frames of the audio, one per 160 samples.
    static std::vector<Bytes> encodeAll(const Pcm& audio)
    {
        // One codec encodes the whole audio, so its state runs on from frame to frame. A tail
        // shorter than 160 samples is dropped.
        KVRCodecPtr codec = makeCodec(u"speex");
        std::vector<Bytes> frames;
        for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
            Bytes out(1024);
            unsigned int length = static_cast<unsigned int>(out.size());
            // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
            EXPECT_EQ(codec->encode(audio.data() + at, kFrameBytes, out.data(), &length), 0);
            out.resize(length);
            frames.push_back(out);
        }
        return frames;
    }

    // Succeeds when the shell command exits with 0; its output is thrown away, so a failing ffmpeg
    // call shows up as a plain false.
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

    // The bytes are taken as samples in the machine's own order, which matches ffmpeg's s16le on a
    // little-endian host. A file that cannot be opened gives an empty result, and an odd last byte
    // is dropped.
    static Pcm readPcm(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Pcm pcm(bytes.size() / 2);
        std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
        return pcm;
    }

    void writePcm(const std::string& path, const Pcm& pcm)
    {
        // The temporary stream is closed at the end of this statement, so the data is on file
        // before ffmpeg is started to read it.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    }

    std::string m_dir;
};

TEST_F(SpeexCodecTest, FactoryMakesSpeexWithItsSizesAndTheNameIsCaseSensitive)
{
    KVRCodecPtr codec = makeCodec(u"speex");
    ASSERT_NE(codec.Ptr(), nullptr);
    EXPECT_EQ(codec->getCodecId(), 111);
    EXPECT_TRUE(codec->getCodecName() == ZQString(u"speex"));
    EXPECT_EQ(codec->getSamplesPerSecond(), 8000u);
    EXPECT_EQ(codec->getmsPerFrame(), 20);
    EXPECT_EQ(codec->getSamplesPerFrame(), 160u);
    EXPECT_EQ(codec->getBytesPerFrame(), 320u);
    // This reported size is not the length of an encoded frame, which the tests below find to be
    // 20 bytes.
    EXPECT_EQ(codec->getCodecBytesPerFrame(), 160u);
    EXPECT_EQ(makeCodec(u"Speex").Ptr(), nullptr);
}

TEST_F(SpeexCodecTest, FramesAreBareLibspeexsByteForByteAndDecodeSampleForSample)
{
    // Ten seconds make 500 frames, long enough for a difference in carried state to show.
    const Pcm audio = kvrtest::speechLike(8000 * 10);
    KVRCodecPtr codec = makeCodec(u"speex");
    ASSERT_NE(codec.Ptr(), nullptr);
    BareSpeex bare;
    for (size_t at = 0; at + 160 <= audio.size(); at += 160) {
        unsigned char out[1024];
        unsigned int length = sizeof(out);
        ASSERT_EQ(codec->encode(audio.data() + at, kFrameBytes, out, &length), 0);
        const Bytes expected = bare.encode(audio.data() + at);
        ASSERT_EQ(Bytes(out, out + length), expected) << "frame " << at / 160;
        Pcm pcm;
        // The same codec object encodes and decodes in turn, so a match in both directions also
        // shows that neither disturbs the other's state.
        ASSERT_EQ(decodePacket(codec, expected, 4096, pcm), 0);
        ASSERT_EQ(pcm, bare.decode(expected)) << "frame " << at / 160;
    }
}

TEST_F(SpeexCodecTest, DecodeCases)
{
    const std::vector<Bytes> frames = encodeAll(kvrtest::speechLike(160 * 12, 11));
    ASSERT_EQ(frames.size(), 12u);
    // A valid frame, then a frame whose mode number no encoder writes.
    Bytes damaged = frames[0];
    // The frame before fills whole bytes, so the decoder meets these bytes exactly where a second
    // frame would begin. The case below expects success with the first frame's 320 bytes kept.
    damaged.insert(damaged.end(), {0x48, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC});
    struct Case {
        const char* what;
        Bytes packet;
        unsigned int capacity;
        KVRStatus status;
        unsigned int pcmBytes;
    };
    // Status 1 goes with a length of 0: a packet that does not fit is refused as a whole. Three
    // frames need 960 bytes, so at 959 not even the two that would fit are reported. Empty input
    // is a success with no PCM.
    const Case cases[] = {
        {"empty input", Bytes(), 4096, 0, 0},
        {"one frame", frames[0], 4096, 0, 320},
        {"two frames", concat(frames, 0, 2), 4096, 0, 640},
        {"three frames", concat(frames, 0, 3), 4096, 0, 960},
        {"twelve frames", concat(frames, 0, 12), 4096, 0, 3840},
        {"damaged data after a frame", damaged, 4096, 0, 320},
        {"three frames exactly filling the capacity", concat(frames, 0, 3), 960, 0, 960},
        {"capacity one frame too small", concat(frames, 0, 3), 959, 1, 0},
        {"capacity below one frame", frames[0], 318, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new codec for each case, since decoder state left by the case before would change the
        // samples and the comparison with a new BareSpeex would fail.
        KVRCodecPtr codec = makeCodec(u"speex");
        ASSERT_NE(codec.Ptr(), nullptr);
        // Held as bytes so that an odd capacity such as 959 can be given exactly, with 32 guard
        // bytes behind it to reveal a write past the end.
        std::vector<unsigned char> out(c.capacity + 32, 0xEE);
        unsigned int length = c.capacity;
        EXPECT_EQ(codec->decode(c.packet.data(), static_cast<unsigned int>(c.packet.size()),
                                reinterpret_cast<short*>(out.data()), &length),
                  c.status);
        EXPECT_EQ(length, c.pcmBytes);
        for (size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "guard byte " << i - c.capacity;
        if (c.status == 0 && c.pcmBytes > 0) {
            BareSpeex bare;
            Pcm expected = bare.decode(c.packet);
            expected.resize(c.pcmBytes / 2);
            EXPECT_EQ(std::memcmp(out.data(), expected.data(), c.pcmBytes), 0);
        }
    }
}

TEST_F(SpeexCodecTest, SilenceFrameIsAlwaysTheSame20BytesAndDecodesToOneFrame)
{
    KVRCodecPtr codec = makeCodec(u"speex");
    ASSERT_NE(codec.Ptr(), nullptr);
    // The sample count has no effect on the result: 0, 160 and 4000 all give the one 20-byte
    // frame.
    for (unsigned int samples : {0u, 160u, 4000u}) {
        SCOPED_TRACE(samples);
        unsigned char out[64];
        std::memset(out, 0xEE, sizeof(out));
        unsigned int length = sizeof(out);
        EXPECT_EQ(codec->getSilenceFrame(out, samples, &length), 0);
        ASSERT_EQ(length, 20u);
        EXPECT_EQ(std::memcmp(out, kSilence, 20), 0);
        // The first byte after the frame keeps its fill value, so nothing was written beyond the
        // reported length.
        EXPECT_EQ(out[20], 0xEE);
    }
    // One byte less than the frame needs; the refusal must also set the length to 0.
    unsigned char small[19];
    unsigned int length = sizeof(small);
    EXPECT_NE(codec->getSilenceFrame(small, 160, &length), 0);
    EXPECT_EQ(length, 0u);
    Pcm pcm;
    EXPECT_EQ(decodePacket(codec, Bytes(kSilence, kSilence + 20), 4096, pcm), 0);
    EXPECT_EQ(pcm.size(), 160u);
}

TEST_F(SpeexCodecTest, EncodeRefusesShortPcmAndSmallOutputWhole)
{
    KVRCodecPtr codec = makeCodec(u"speex");
    ASSERT_NE(codec.Ptr(), nullptr);
    const Pcm audio = kvrtest::speechLike(160);
    struct Case {
        const char* what;
        unsigned int pcmBytes;
        unsigned int capacity;
    };
    // Each case misses its limit by the smallest step: 318 bytes are 159 samples, one short of a
    // frame, and 19 bytes are one below an encoded frame. The guard check covers the bytes beyond
    // the capacity, not those inside it.
    for (const Case& c : {Case{"short PCM", 318, 1024}, Case{"output below one frame", 320, 19}}) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> out(c.capacity + 16, 0xEE);
        unsigned int length = c.capacity;
        EXPECT_NE(codec->encode(audio.data(), c.pcmBytes, out.data(), &length), 0);
        EXPECT_EQ(length, 0u);
        for (size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE);
    }
    // The exact sizes, 320 bytes in and 20 out, must be accepted, which fixes both limits from the
    // other side.
    unsigned char out[20];
    unsigned int length = sizeof(out);
    EXPECT_EQ(codec->encode(audio.data(), 320, out, &length), 0);
    EXPECT_EQ(length, 20u);
}

TEST_F(SpeexCodecTest, DecodesFfmpegsSpeexPacketsOfOneToEightFrames)
{
    if (!run("ffmpeg -version"))
        GTEST_SKIP() << "ffmpeg is needed";
    const Pcm audio = kvrtest::speechLike(8000 * 4, 3);
    writePcm(m_dir + "/in.raw", audio);
    // The largest packet decodes to 8 * 320 = 2560 bytes, which fits the 4096-byte capacity used
    // below.
    for (int perPacket : {1, 2, 3, 8}) {
        SCOPED_TRACE("frames per packet " + std::to_string(perPacket));
        const std::string ogg = m_dir + "/ff" + std::to_string(perPacket) + ".ogg";
        // Quality 3 is the plug-in's own setting, so the packets have the frame type it works
        // with.
        ASSERT_TRUE(run("ffmpeg -y -f s16le -ar 8000 -ac 1 -i '" + m_dir + "/in.raw' -c:a libspeex -cbr_quality 3 " +
                        "-frames_per_packet " + std::to_string(perPacket) + " '" + ogg + "'"));
        std::vector<Bytes> packets;
        std::string error;
        ASSERT_TRUE(kvrtest::readOggPackets(ogg, packets, error)) << error;
        // Two packets are headers, so this leaves at least two with audio: one of full length and
        // the last, which may be shorter.
        ASSERT_GT(packets.size(), 3u);
        KVRCodecPtr codec = makeCodec(u"speex");
        ASSERT_NE(codec.Ptr(), nullptr);
        Pcm ours;
        // The Speex header and the comments come first.
        for (size_t i = 2; i < packets.size(); ++i) {
            Pcm pcm;
            ASSERT_EQ(decodePacket(codec, packets[i], 4096, pcm), 0) << "packet " << i;
            // The last packet may end early with terminator codes.
            if (i + 1 < packets.size())
                ASSERT_EQ(pcm.size() * 2, kFrameBytes * perPacket) << "packet " << i;
            else
                ASSERT_TRUE(pcm.size() > 0 && pcm.size() * 2 <= kFrameBytes * perPacket) << pcm.size();
            ours.insert(ours.end(), pcm.begin(), pcm.end());
        }
        // The codec option stands before -i and so selects the decoder, here libspeex.
        ASSERT_TRUE(run("ffmpeg -y -c:a libspeex -i '" + ogg + "' -f s16le -ar 8000 -ac 1 '" + m_dir + "/ff.raw'"));
        // ffmpeg's decoder keeps Speex's output high-pass filter, which the
        // plug-in switches off: the two match through that filter.
        const Pcm theirs = readPcm(m_dir + "/ff.raw");
        EXPECT_EQ(theirs.size(), ours.size());
        // Equal sample counts come first, as a lost or extra frame would shift one signal against
        // the other. The 30 dB demanded below allows a residue of one thousandth of the signal's
        // power.
        const double snr = kvrtest::snrThroughFittedFilterDb(ours, theirs);
        // The key contains the packet size because a repeated key would overwrite the value of the
        // previous round.
        RecordProperty("snr_fpp" + std::to_string(perPacket), std::to_string(snr));
        EXPECT_GE(snr, 30.0);
    }
}

TEST_F(SpeexCodecTest, FfmpegsOwnDecoderReadsThePluginsFramesInOgg)
{
    if (!run("ffmpeg -version") || !run("ffprobe -version"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const Pcm audio = kvrtest::speechLike(8000 * 10, 5);
    const std::vector<Bytes> frames = encodeAll(audio);
    const std::string ogg = m_dir + "/ours.ogg";
    // The default writer puts one frame in each packet and advances the granule position by 160.
    // The 500 frames end at 80000, which at 8000 Hz is the 10 seconds that ffprobe must report.
    ASSERT_TRUE(kvrtest::OggSpeexWriter().write(ogg, frames));

    const std::string probe = runCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels "
                                      "-show_entries format=duration -of default=nw=1 '" + ogg + "' 2>&1");
    EXPECT_NE(probe.find("codec_name=speex"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    const size_t at = probe.find("duration=");
    ASSERT_NE(at, std::string::npos) << probe;
    // The 9 skips the text "duration=", and atof stops at the end of the number.
    EXPECT_NEAR(std::atof(probe.c_str() + at + 9), 10.0, 0.05) << probe;
    // Our reader gets back what our writer wrote.
    std::vector<Bytes> packets;
    std::string error;
    ASSERT_TRUE(kvrtest::readOggPackets(ogg, packets, error)) << error;
    // The two extra packets are the Speex header and the comments, which the comparison below
    // steps over.
    ASSERT_EQ(packets.size(), frames.size() + 2);
    EXPECT_TRUE(std::equal(frames.begin(), frames.end(), packets.begin() + 2));

    KVRCodecPtr codec = makeCodec(u"speex");
    ASSERT_NE(codec.Ptr(), nullptr);
    Pcm ours;
    for (const Bytes& frame : frames) {
        Pcm pcm;
        ASSERT_EQ(decodePacket(codec, frame, 4096, pcm), 0);
        ours.insert(ours.end(), pcm.begin(), pcm.end());
    }
    // Here the input option names speex, ffmpeg's native decoder, so the frames are read by an
    // implementation other than libspeex.
    ASSERT_TRUE(run("ffmpeg -y -c:a speex -i '" + ogg + "' -f s16le -ar 8000 -ac 1 '" + m_dir + "/native.raw'"));
    // As above, the native decoder's output high-pass filter is the one
    // difference.
    const Pcm theirs = readPcm(m_dir + "/native.raw");
    EXPECT_EQ(theirs.size(), ours.size());
    const double snr = kvrtest::snrThroughFittedFilterDb(ours, theirs);
    RecordProperty("snr_native", std::to_string(snr));
    EXPECT_GE(snr, 30.0);
}

} // namespace
