// The call-leg media path: frames written to a leg are passed on, or
// decoded, gained, re-framed and encoded for the leg's write codec; the leg
// dumps what it got, decoded and sent into FLV files.
#include "core/PLQMGCallLeg.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQConfig.h"
#include "core/KVRCodec.h"
#include "tests/core/LogCapture.h"
#include "tests/core/TestLegSupport.h"
#include "tests/core/plugins/TestCodec.h"

namespace {

// What the protocol side was handed in one write.
struct Written {
    // A copy of the bytes, since the frame's buffer may be filled anew after the write returns.
    std::vector<uint8_t> data;
    // -1 stands for a frame without a codec.
    int codecId;
    uint32_t samples;
    uint32_t timestamp;
    int32_t activityLevel;
    // Only compared with the address of the frame the test wrote, to tell passing on from
    // converting. It is never followed, as a converted frame may be gone by then.
    const KVRFrame* frame;
};

// Stands in for the protocol side: it records each frame the media path hands over and answers
// with writeResult, so a test can play a refusal. The dump file names all come from one directory.
class MediaLeg : public StubLeg {
public:
    KVRStatus writeRawFrame(KVRFrame* frame) override
    {
        KVRCodecPtr codec = frame->getCodec();
        written.push_back({std::vector<uint8_t>(frame->data, frame->data + frame->length),
                           codec.Ptr() != nullptr ? codec->getCodecId() : -1, frame->samples, frame->timestamp,
                           frame->activityLevel, frame});
        return writeResult;
    }
    void setAudioDumpDir(const ZQString& dir) override { m_dir = dir.toMultiByte().c_str(); }
    ZQString getAudioDumpDir() override { return ZQString(m_dir.c_str()); }
    ZQString getAudioPropsFileName() override { return path("props.txt"); }
    ZQString getIncomingAudioFileName() override { return path("in.flv"); }
    ZQString getDecodedAudioFileName() override { return path("decoded.flv"); }
    ZQString getOutgoingAudioFileName() override { return path("out.flv"); }

    std::vector<Written> written;
    KVRStatus writeResult = 0;

private:
    // Without a directory each name is empty rather than "/in.flv", which is how a test leaves the
    // dumps without a place to go.
    ZQString path(const char* name) { return m_dir.empty() ? ZQString() : ZQString((m_dir + "/" + name).c_str()); }
    std::string m_dir;
};

// A pass-through codec with an identifier and rate of the test's choice.
class CopyCodec : public KVRCodec {
public:
    CopyCodec(uint8_t id, unsigned int rate, unsigned int pcmBytes)
    {
        // PCM and coded blocks have the same size: 320 bytes make 160 samples of two bytes and a
        // coded block of 320.
        setParams(id, ZQString("copy"), rate, 20, pcmBytes / 2, pcmBytes, pcmBytes);
    }
    KVRStatus encode(const short* pcm, unsigned int n, unsigned char* out, unsigned int* len) override
    {
        // n counts bytes, not samples. The incoming value of len is not looked at, so the caller's
        // buffer must hold n bytes.
        std::memcpy(out, pcm, n);
        *len = n;
        return 0;
    }
    KVRStatus decode(const unsigned char* in, unsigned int n, short* pcm, unsigned int* len) override
    {
        std::memcpy(pcm, in, n);
        *len = n;
        return 0;
    }
    KVRStatus getSilenceFrame(unsigned char*, unsigned int, unsigned int* len) override
    {
        *len = 0;
        return 0;
    }
};

// Each test gets a new directory and starts with the dump duration at 0, so files come only from
// tests that ask for them.
class CallLegMediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(loadTestCodecs(error)) << error;
        // An array and not a pointer to the literal, because mkdtemp writes the final name over
        // the X characters.
        char dir[] = "/tmp/kvr-media-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        setDumpDuration(0);
    }
    // If SetUp stopped before m_dir was set, the command gets an empty path and removes nothing.
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // The dump duration a leg made afterwards reads, in seconds.
    void setDumpDuration(int seconds)
    {
        std::string file = m_dir + "/dump.ini";
        // The stream is a temporary that is closed at the end of this statement, so the setting is
        // on disk before the next line reads the file.
        std::ofstream(file) << "SERVER.DUMPAUDIO.DURATION=" << seconds << "\n";
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(ZQConfig::processKeyValueFile(ZQString(file.c_str())));
    }

    // A frame of coded bytes in the codec.
    static void fillCoded(KVRFrame& frame, const KVRCodecPtr& codec, const std::vector<uint8_t>& bytes,
                          uint32_t timestamp = 0)
    {
        // Nothing checks the room here: the frame must have been made with at least bytes.size()
        // bytes.
        std::memcpy(frame.data, bytes.data(), bytes.size());
        frame.length = static_cast<uint32_t>(bytes.size());
        frame.timestamp = timestamp;
        frame.setCodec(codec);
    }

    // n samples of a ramp, or of one value.
    static std::vector<short> samples(unsigned int n, int start, int step)
    {
        std::vector<short> s(n);
        // Computed as int and then narrowed, so callers keep the ramp within 16 bits: samples(160,
        // -4000, 50) runs from -4000 to 3950.
        for (unsigned int i = 0; i < n; ++i)
            s[i] = static_cast<short>(start + step * static_cast<int>(i));
        return s;
    }

    // Gives the expected coded bytes, made apart from the leg. len goes in as the room in the
    // buffer and comes back as the bytes written; 160 samples offer 320 bytes, of which mu-law
    // uses 160.
    static std::vector<uint8_t> encodeWith(const char16_t* name, const std::vector<short>& pcm)
    {
        KVRCodecPtr codec = makeTestCodec(name);
        std::vector<uint8_t> out(pcm.size() * 2);
        unsigned int len = static_cast<unsigned int>(out.size());
        codec->encode(pcm.data(), static_cast<unsigned int>(pcm.size() * 2), out.data(), &len);
        out.resize(len);
        return out;
    }

    // The counterpart of encodeWith. The buffer has two samples for each coded byte, more than
    // G.711 needs with its one, and is cut to what was decoded: len is in bytes, hence the
    // halving.
    static std::vector<short> decodeWith(const char16_t* name, const std::vector<uint8_t>& coded)
    {
        KVRCodecPtr codec = makeTestCodec(name);
        std::vector<short> pcm(coded.size() * 2);
        unsigned int len = static_cast<unsigned int>(pcm.size() * 2);
        codec->decode(coded.data(), static_cast<unsigned int>(coded.size()), pcm.data(), &len);
        pcm.resize(len / 2);
        return pcm;
    }

    // Copies rather than casts, so the alignment of the byte buffer does not matter. An odd last
    // byte is dropped.
    static std::vector<short> asSamples(const std::vector<uint8_t>& bytes)
    {
        std::vector<short> s(bytes.size() / 2);
        std::memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }

    std::string m_dir;
};

TEST_F(CallLegMediaTest, FrameInTheWriteCodecIsPassedOnUnchanged)
{
    MediaLeg leg;
    leg.setWriteCodec(makeTestCodec(u"G711u"));
    KVRFrame frame(1024);
    fillCoded(frame, makeTestCodec(u"G711u"), encodeWith(u"G711u", samples(160, -4000, 50)), 77);
    EXPECT_EQ(leg.writeFrame(&frame), 0);
    ASSERT_EQ(leg.written.size(), 1u);
    // The same frame object arrives, so there was neither a conversion nor a copy.
    EXPECT_EQ(leg.written[0].frame, &frame);
    EXPECT_EQ(leg.written[0].data, encodeWith(u"G711u", samples(160, -4000, 50)));
}

TEST_F(CallLegMediaTest, ConversionDecodesAndEncodesForTheWriteCodec)
{
    // The third source has identifier 117, the same as the raw codec, but another rate. Comparing
    // identifiers alone would pass its frame on unchanged, and the check for a different frame
    // object would fail.
    struct Case {
        const char* what;
        KVRCodecPtr from;
        KVRCodecPtr to;
    } cases[] = {
        {"mu-law to raw", makeTestCodec(u"G711u"), makeTestCodec(u"raw")},
        {"mu-law to A-law", makeTestCodec(u"G711u"), makeTestCodec(u"G711a")},
        {"same id, other rate", KVRCodecPtr(new CopyCodec(117, 16000, 320)), makeTestCodec(u"raw")},
    };
    const std::vector<short> pcm = samples(160, -8000, 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaLeg leg;
        leg.setWriteCodec(c.to);
        KVRFrame frame(1024);
        std::vector<uint8_t> coded(320);
        unsigned int len = 320;
        // The 320 is the size in bytes of the 160 samples. len then holds the coded size, 160 for
        // mu-law and 320 for the copying codec.
        c.from->encode(pcm.data(), 320, coded.data(), &len);
        coded.resize(len);
        fillCoded(frame, c.from, coded, 1234);
        ASSERT_EQ(leg.writeFrame(&frame), 0);
        ASSERT_EQ(leg.written.size(), 1u);
        EXPECT_NE(leg.written[0].frame, &frame);
        EXPECT_EQ(leg.written[0].codecId, c.to->getCodecId());
        EXPECT_EQ(leg.written[0].samples, 160u);
        // One frame in gives one frame out here, so the source's timestamp carries over.
        EXPECT_EQ(leg.written[0].timestamp, 1234u);
        // What the far side decodes is what the source frame decoded to.
        std::vector<short> decoded(160);
        unsigned int pcmBytes = 320;
        c.from->decode(coded.data(), len, decoded.data(), &pcmBytes);
        std::vector<short> got(160);
        // decode has overwritten the value with its result, so the room is set again before the
        // second call.
        pcmBytes = 320;
        c.to->decode(leg.written[0].data.data(), static_cast<unsigned int>(leg.written[0].data.size()), got.data(),
                     &pcmBytes);
        // Raw PCM loses nothing and can be compared sample by sample. A-law is lossy, so there the
        // coded bytes are compared with an encoding of the same decoded samples.
        if (c.to->getCodecId() == 117)
            EXPECT_EQ(got, decoded);
        else
            EXPECT_EQ(leg.written[0].data, encodeWith(u"G711a", decoded));
    }
}

TEST_F(CallLegMediaTest, BlocksOfAnotherSizeAreReframedThroughTheWriteBuffer)
{
    // The raw codec takes 320 bytes a frame. With 480-byte blocks the first call sends one frame
    // and keeps 160 bytes; the second has 640 and sends two, which makes 3; the third again sends
    // one and keeps 160, which makes 4. With 160-byte blocks every second call completes a frame.
    struct Case {
        const char* what;
        // Source codec, or null for PCM frames.
        const char16_t* source;
        unsigned int pcmBytesPerCall;
        // Frames written to the protocol side after each call.
        std::vector<size_t> writtenAfter;
    } cases[] = {
        {"160-byte PCM blocks", nullptr, 160, {0, 1, 1, 2}},
        {"80 mu-law bytes = 160 PCM bytes", u"G711u", 160, {0, 1, 1, 2}},
        {"480-byte blocks", nullptr, 480, {1, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MediaLeg leg;
        leg.setWriteCodec(makeTestCodec(u"raw"));
        std::vector<short> all;
        for (size_t call = 0; call < c.writtenAfter.size(); ++call) {
            // Each block starts 1000 higher than the one before, so lost, repeated or swapped
            // blocks show up in the comparison.
            std::vector<short> pcm = samples(c.pcmBytesPerCall / 2, static_cast<int>(call) * 1000, 3);
            KVRFrame frame(2048);
            if (c.source != nullptr) {
                std::vector<uint8_t> coded = encodeWith(c.source, pcm);
                fillCoded(frame, makeTestCodec(c.source), coded);
                // Mu-law changes the samples, so the leg's output is compared with the decoded
                // ones and not with the ramp.
                pcm = decodeWith(c.source, coded);
            } else {
                // A frame with no codec set is taken as PCM.
                std::memcpy(frame.data, pcm.data(), pcm.size() * 2);
                frame.length = static_cast<uint32_t>(pcm.size() * 2);
            }
            all.insert(all.end(), pcm.begin(), pcm.end());
            EXPECT_EQ(leg.writeFrame(&frame), 0);
            EXPECT_EQ(leg.written.size(), c.writtenAfter[call]) << "after call " << call;
        }
        std::vector<short> sent;
        for (const Written& w : leg.written) {
            EXPECT_EQ(w.data.size(), 320u);
            EXPECT_EQ(w.codecId, 117);
            std::vector<short> s = asSamples(w.data);
            sent.insert(sent.end(), s.begin(), s.end());
        }
        // The output need only be a prefix of the input, because an incomplete frame stays in the
        // buffer: three 480-byte blocks are 1440 bytes, of which 1280 are sent.
        ASSERT_LE(sent.size(), all.size());
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), all.begin()));
    }
}

// A 320-byte block could go straight to the encoder, but with bytes waiting in the buffer that
// would send it ahead of older audio. The sizes add up to 960 bytes, exactly three frames, so
// nothing stays behind and the whole input can be compared.
TEST_F(CallLegMediaTest, WholeFrameAfterAnOddOneWaitsBehindTheBufferedBytes)
{
    MediaLeg leg;
    leg.setWriteCodec(makeTestCodec(u"raw"));
    std::vector<short> all;
    // Half a frame, then whole frames: the buffered half goes out first.
    const unsigned int sizes[] = {160, 320, 320, 160};
    for (unsigned int i = 0; i < 4; ++i) {
        std::vector<short> pcm = samples(sizes[i] / 2, static_cast<int>(i) * 1000, 1);
        KVRFrame frame(2048);
        std::memcpy(frame.data, pcm.data(), sizes[i]);
        frame.length = sizes[i];
        all.insert(all.end(), pcm.begin(), pcm.end());
        ASSERT_EQ(leg.writeFrame(&frame), 0);
    }
    std::vector<short> sent;
    for (const Written& w : leg.written) {
        std::vector<short> s = asSamples(w.data);
        sent.insert(sent.end(), s.begin(), s.end());
    }
    EXPECT_EQ(sent, all);
}

TEST_F(CallLegMediaTest, GainScalesDecodedAudio)
{
    // The factor is 10 to the power of level / 50 - 1: 50 gives 1, 100 gives 10 and 1 gives about
    // 0.105. Level 0 and below mean silence, not the 0.1 the formula would give, and levels over
    // 100 count as 100.
    struct Case {
        int level;
        double factor;
    } cases[] = {{0, 0.0}, {-5, 0.0}, {50, 1.0}, {100, 10.0}, {150, 10.0}, {1, std::pow(10.0f, 1.0f / 50 - 1)}};
    const std::vector<short> pcm = samples(160, -8000, 100);
    const std::vector<uint8_t> coded = encodeWith(u"G711u", pcm);
    const std::vector<short> decoded = decodeWith(u"G711u", coded);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        MediaLeg leg;
        leg.setWriteCodec(makeTestCodec(u"raw"));
        // Levels out of range are accepted and clamped, so the call succeeds for -5 and 150 too.
        EXPECT_TRUE(leg.setWriteAudioGain(c.level));
        KVRFrame frame(1024);
        fillCoded(frame, makeTestCodec(u"G711u"), coded);
        ASSERT_EQ(leg.writeFrame(&frame), 0);
        ASSERT_EQ(leg.written.size(), 1u);
        std::vector<short> got = asSamples(leg.written[0].data);
        ASSERT_EQ(got.size(), decoded.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // The factor is narrowed to float first, the product is cut toward zero and then held
            // within 16 bits. The tolerance of 1 below covers differences in rounding.
            double expected = std::trunc(decoded[i] * static_cast<double>(static_cast<float>(c.factor)));
            expected = std::min(32767.0, std::max(-32768.0, expected));
            ASSERT_NEAR(got[i], expected, 1.0) << "sample " << i;
        }
        // The ramp runs from -8000 to 7900, so ten times its ends lie well outside 16 bits. Both
        // limits must be met exactly; a wrapped sample would change sign instead.
        if (c.factor == 10.0) {
            EXPECT_EQ(*std::max_element(got.begin(), got.end()), 32767);
            EXPECT_EQ(*std::min_element(got.begin(), got.end()), -32768);
        }
    }
}

TEST_F(CallLegMediaTest, WritesWithNothingToSendOrThatCannotBeTaken)
{
    MediaLeg leg;
    KVRFrame frame(8192);
    // No write codec: nothing is written.
    fillCoded(frame, makeTestCodec(u"G711u"), std::vector<uint8_t>(160, 0xFF));
    EXPECT_EQ(leg.writeFrame(&frame), 0);
    EXPECT_TRUE(leg.written.empty());

    leg.setWriteCodec(makeTestCodec(u"G711u"));
    // An empty frame is a success with nothing sent, unless it is marked as silence: then it is
    // handed on in spite of its length.
    frame.length = 0;
    EXPECT_EQ(leg.writeFrame(&frame), 0);
    EXPECT_TRUE(leg.written.empty());
    frame.flags = KVR_FRAME_SILENCE;
    EXPECT_EQ(leg.writeFrame(&frame), 0);
    EXPECT_EQ(leg.written.size(), 1u);

    // More coded bytes than the decoded frame holds: the decoder's error.
    LogCapture log;
    // Raw as write codec forces a decode. The 4000 mu-law bytes would become 8000 bytes of PCM.
    leg.setWriteCodec(makeTestCodec(u"raw"));
    fillCoded(frame, makeTestCodec(u"G711u"), std::vector<uint8_t>(4000, 0xFF));
    // The silence mark from the earlier step would otherwise still be on the reused frame.
    frame.flags = 0;
    EXPECT_NE(leg.writeFrame(&frame), 0);
    EXPECT_EQ(log.count("Codec G711u decoder error!"), 1);

    // A quiet frame under the activity check is dropped and marked.
    fillCoded(frame, makeTestCodec(u"G711u"), encodeWith(u"G711u", samples(160, 10, 0)));
    // The samples are all about 10, far below the threshold of 500. The drop has its own status,
    // so the caller can tell it from a frame that was sent.
    frame.activityCheck = true;
    frame.activityThreshold = 500;
    size_t before = leg.written.size();
    EXPECT_EQ(leg.writeFrame(&frame), KVR_STATUS_QUIET);
    EXPECT_TRUE(frame.quiet);
    EXPECT_EQ(leg.written.size(), before);

    // The protocol side's refusal comes back.
    frame.activityCheck = false;
    // With the check off, the same quiet frame gets as far as writeRawFrame, whose result
    // writeFrame must return unchanged.
    leg.writeResult = 9;
    EXPECT_EQ(leg.writeFrame(&frame), 9);

    // A re-framing buffer that cannot take more PCM refuses with 3.
    MediaLeg full;
    // This codec takes 100 bytes a frame, so the 5002 bytes below do not match its block size and
    // have to go through the buffer.
    full.setWriteCodec(KVRCodecPtr(new CopyCodec(50, 8000, 100)));
    KVRFrame pcm(8192);
    pcm.length = 100 * 50 + 2;
    EXPECT_EQ(full.writeFrame(&pcm), KVR_STATUS_NOT_TAKEN);
}

TEST_F(CallLegMediaTest, ActivityLevelIsTheMeanAbsoluteSample)
{
    MediaLeg leg;
    const short pcm[4] = {-100, 100, -300, 300};
    // (100 + 100 + 300 + 300) / 4 is 200. The length is in bytes, so 8 means four samples.
    EXPECT_EQ(leg.getActivityLevel(pcm, 8), 200);
    // One byte holds no whole sample; the result is 0 and not a division by zero.
    EXPECT_EQ(leg.getActivityLevel(pcm, 1), 0);
    leg.setActivityLevelRequired(true);
    leg.setWriteCodec(makeTestCodec(u"raw"));
    KVRFrame frame(1024);
    fillCoded(frame, makeTestCodec(u"G711u"), encodeWith(u"G711u", samples(160, -1000, 0)));
    ASSERT_EQ(leg.writeFrame(&frame), 0);
    ASSERT_EQ(leg.written.size(), 1u);
    // Mu-law does not keep -1000 exactly, hence the margin. The level has no sign, although all
    // samples are negative.
    EXPECT_NEAR(leg.written[0].activityLevel, 1000, 40);
}

TEST_F(CallLegMediaTest, DumpsGoIntoFlvFilesThatFfprobeReads)
{
    // Set before the leg is made, as the leg takes its duration from the configuration at that
    // time.
    setDumpDuration(-1);
    LogCapture log;
    {
        MediaLeg leg;
        leg.setAudioDumpDir(ZQString(m_dir.c_str()));
        leg.setWriteCodec(makeTestCodec(u"G711a"));
        KVRFrame frame(1024);
        for (int i = 0; i < 10; ++i) {
            // Mu-law comes in and A-law goes out, so every frame is decoded and encoded and all
            // three dumps get data.
            fillCoded(frame, makeTestCodec(u"G711u"), encodeWith(u"G711u", samples(160, i * 100, 7)));
            ASSERT_EQ(leg.writeFrame(&frame), 0);
        }
        EXPECT_EQ(leg.written.size(), 10u);
        // The files are complete only after the writers are closed, so this comes before anything
        // reads them.
        leg.CloseFlvWriters();
        std::ifstream props(m_dir + "/props.txt");
        std::string text((std::istreambuf_iterator<char>(props)), std::istreambuf_iterator<char>());
        // The properties describe the incoming audio: the name is that of the source codec G711u,
        // not of the write codec G711a.
        EXPECT_EQ(text, "LegId : " + std::string(leg.getuuid().toMultiByte().c_str()) +
                            "\r\nCodec Name : G711u\r\nSample per Second : 8000\r\nbits per sample : 16\r\n");
    }
    EXPECT_EQ(log.count("StreamRecordDuration = 0"), 0);
    // Only the file checks need ffprobe; the writes and the properties have been checked by now.
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        // The three files follow the audio through the leg: as received in mu-law, as decoded
        // 16-bit PCM and as sent in A-law.
        const char* file;
        const char* codec;
    } cases[] = {{"in.flv", "pcm_mulaw"}, {"decoded.flv", "pcm_s16le"}, {"out.flv", "pcm_alaw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::string path = m_dir + "/" + c.file;
        EXPECT_EQ(runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'"),
                  std::string(c.codec) + "\n");
        std::string pts = runCommand("ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + path + "'");
        // ffprobe prints one line for each packet, so ten line ends mean that each of the ten
        // frames became one packet.
        EXPECT_EQ(std::count(pts.begin(), pts.end(), '\n'), 10);
        // Times are counted from the leg's first frame, so they start at 0
        // (the frames here follow each other within milliseconds).
        EXPECT_LT(std::atoi(pts.c_str()), 1000);
    }
}

// A missing setting stops the dump but not the audio: each write still gives 0. The report must
// come once for a leg and not once for each of its 50 frames, yet again for the next leg.
TEST_F(CallLegMediaTest, MissingDumpSettingsAreReportedOncePerLeg)
{
    struct Case {
        const char* what;
        int duration;
        bool directory;
        const char* line;
        int count;
    } cases[] = {
        {"duration 0", 0, true, "StreamRecordDuration = 0", 1},
        {"no directory", -1, false, "Dump Audio szAudioDataDumpFilePath length = 0", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setDumpDuration(c.duration);
        LogCapture log;
        for (int legs = 0; legs < 2; ++legs) {
            MediaLeg leg;
            if (c.directory)
                leg.setAudioDumpDir(ZQString(m_dir.c_str()));
            leg.setWriteCodec(makeTestCodec(u"raw"));
            KVRFrame frame(1024);
            for (int i = 0; i < 50; ++i) {
                fillCoded(frame, makeTestCodec(u"G711u"), std::vector<uint8_t>(160, 0xFF));
                ASSERT_EQ(leg.writeFrame(&frame), 0);
            }
        }
        // Two legs with one report each make 2; a report per frame would make 100.
        EXPECT_EQ(log.count(c.line), 2 * c.count);
        // A result other than 0 means the file does not exist. The directory is new for each test,
        // so no earlier dump can be found here.
        EXPECT_NE(::access((m_dir + "/in.flv").c_str(), F_OK), 0);
    }
}

} // namespace
