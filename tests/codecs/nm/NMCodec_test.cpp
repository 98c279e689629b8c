// The NM codec plug-in loaded from mod/ through the plug-in manager: names,
// identifiers and frame sizes, blocks equal to the block coder's own, the
// coder's delay on a round trip, the 22.05 kHz codec's block pattern and
// sample counts, and what each refuses.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQMBString.h"
#include "codecs/nm/NMCoder.h"
#include "codecs/nm/NMResampler.h"
#include "tests/codecs/CodecTestSupport.h"

namespace {

using kvrtest::makeCodec;

// The plug-in is loaded before each test, and a failed load ends SetUp with a fatal failure, so
// the test body does not run without its factories.
class NMCodecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(kvrtest::loadCodecPlugin(kvrtest::modPlugin("KVRCodecNM.so"), error)) << error;
    }
};

TEST_F(NMCodecTest, FactoriesMakeTheTwoCodecsByTheirCaseSensitiveNames)
{
    struct Expected {
        const char16_t* name;
        uint8_t id;
        const char16_t* codecName;
        int ms;
        unsigned samples, bytes, coded;
    };
    // The figures of a row do not follow from one another. For nm22k, 160 samples at 8000 Hz last
    // 20 ms, yet the frame time is 11 ms; a block of 256 samples at 22.05 kHz lasts about 11.6 ms.
    const Expected cases[] = {
        {u"nm", 200, u"NM", 32, 256, 512, 64},
        {u"nm22k", 201, u"NM22k", 11, 160, 320, 64},
    };
    for (const Expected& e : cases) {
        SCOPED_TRACE(ZQString(e.name).toMultiByte().c_str());
        KVRCodecPtr codec = makeCodec(e.name);
        ASSERT_NE(codec.Ptr(), nullptr);
        EXPECT_EQ(codec->getCodecId(), e.id);
        EXPECT_TRUE(codec->getCodecName() == ZQString(e.codecName));
        EXPECT_EQ(codec->getSamplesPerSecond(), 8000u);
        EXPECT_EQ(codec->getmsPerFrame(), e.ms);
        EXPECT_EQ(codec->getSamplesPerFrame(), e.samples);
        EXPECT_EQ(codec->getBytesPerFrame(), e.bytes);
        EXPECT_EQ(codec->getCodecBytesPerFrame(), e.coded);
        // Each request makes a codec of its own: coding state is per stream.
        KVRCodecPtr other = makeCodec(e.name);
        EXPECT_NE(other.Ptr(), codec.Ptr());
    }
    // The name a codec reports is not the name that makes it: the codec made as "nm" calls itself
    // "NM", and asking for "NM" gives null.
    EXPECT_EQ(makeCodec(u"NM22K").Ptr(), nullptr);
    EXPECT_EQ(makeCodec(u"NM").Ptr(), nullptr);
}

TEST_F(NMCodecTest, BlocksEqualTheBlockCodersAndRoundTripIsTheInputDelayed128Samples)
{
    const std::vector<short> input = kvrtest::speechLike(256 * 120);
    KVRCodecPtr codec = makeCodec(u"nm");
    ASSERT_NE(codec.Ptr(), nullptr);
    // This encoder must see the same blocks in the same order as the plug-in's, because coding a
    // block depends on the history left by the one before.
    Linear2NMEncoder bare;
    std::vector<short> output(input.size());
    for (size_t b = 0; b < input.size(); b += 256) {
        unsigned char block[64], expected[64];
        // The length goes in as the capacity of the buffer and comes out as the bytes written, so
        // it is set again before every call.
        unsigned int length = sizeof(block);
        ASSERT_EQ(codec->encode(input.data() + b, 512, block, &length), 0);
        ASSERT_EQ(length, 64u);
        ASSERT_TRUE(bare.encode(input.data() + b, expected, 64));
        ASSERT_EQ(std::memcmp(block, expected, 64), 0) << "block " << b / 256;
        unsigned int pcmBytes = 512;
        ASSERT_EQ(codec->decode(block, 64, output.data() + b, &pcmBytes), 0);
        ASSERT_EQ(pcmBytes, 512u);
    }
    // A longer payload decodes its first block only: callers split by the
    // coded frame size.
    {
        KVRCodecPtr first = makeCodec(u"nm"), second = makeCodec(u"nm");
        unsigned char two[128];
        unsigned int length = 64;
        ASSERT_EQ(first->encode(input.data(), 512, two, &length), 0);
        length = 64;
        ASSERT_EQ(first->encode(input.data() + 256, 512, two + 64, &length), 0);
        // There is room for two decoded blocks, so a result of 512 bytes shows that the codec
        // stopped after one block by itself and not for want of space.
        std::vector<short> whole(512), single(256);
        unsigned int pcmBytes = 1024;
        ASSERT_EQ(second->decode(two, 128, whole.data(), &pcmBytes), 0);
        EXPECT_EQ(pcmBytes, 512u);
        NM2LinearDecoder bareDecoder;
        ASSERT_TRUE(bareDecoder.decode(two, single.data(), 512));
        EXPECT_TRUE(std::equal(single.begin(), single.end(), whole.begin()));
    }
    // The block coder's own bound for speech, skipping the first block.
    EXPECT_GE(kvrtest::snrDb(input, output, 128, 256), 15.0);
}

TEST_F(NMCodecTest, WideCodecYieldsItsBlockPatternAndEqualsTheCoderBehindTheConverter)
{
    const std::vector<short> input = kvrtest::speechLike(160 * 40);
    KVRCodecPtr codec = makeCodec(u"nm22k");
    ASSERT_NE(codec.Ptr(), nullptr);
    // The same chain built by hand: upsample, queue, encode.
    NMResampler resampler;
    Linear2NMEncoder bare;
    std::vector<short> wide;
    // Each call adds 441 samples to the queue and each block takes 256. The queue holds 441, 626,
    // 555 and 484 samples in the first four calls, which gives 1, 2, 2 and 1 blocks and leaves
    // 185, 114, 43 and 228 samples.
    const unsigned int firstFour[4] = {64, 128, 128, 64};
    for (int call = 0; call < 40; ++call) {
        // Two blocks are the most a call can yield: at most 255 samples are left over, and 255 +
        // 441 = 696 is less than three blocks.
        unsigned char out[128];
        unsigned int length = sizeof(out);
        ASSERT_EQ(codec->encode(input.data() + 160 * call, 320, out, &length), 0);
        if (call < 4) {
            EXPECT_EQ(length, firstFour[call]) << "call " << call;
        }
        EXPECT_TRUE(length == 64 || length == 128);

        std::vector<short> s(input.begin() + 160 * call, input.begin() + 160 * (call + 1));
        // The converter works in place, so the 160 input samples need a buffer already grown to
        // the 441 samples of the output.
        s.resize(441);
        ASSERT_TRUE(resampler.upsample(s.data(), 160, 441, 441));
        wide.insert(wide.end(), s.begin(), s.end());
        for (unsigned int k = 0; k < length / 64; ++k) {
            unsigned char expected[64];
            ASSERT_TRUE(bare.encode(wide.data(), expected, 64));
            // The samples of a coded block leave the queue, and the rest stay in front of the next
            // call's samples.
            wide.erase(wide.begin(), wide.begin() + 256);
            ASSERT_EQ(std::memcmp(out + 64 * k, expected, 64), 0) << "call " << call;
        }
    }
}

// A block of 256 samples at 22.05 kHz makes 256 * 160 / 441 = 92.9 samples at 8 kHz, hence 92 or
// 93. Twenty blocks make 1857.6, so the fraction has to carry over from call to call: dropping it
// each time would give 20 * 92 = 1840.
TEST_F(NMCodecTest, WideDecodesGive92Or93SamplesAnd1857InTwenty)
{
    // The narrow codec serves as a source of well-formed blocks. Its input is not at 22.05 kHz,
    // which does not matter here because the test looks at sample counts and not at the sound.
    KVRCodecPtr encoder = makeCodec(u"nm");
    KVRCodecPtr codec = makeCodec(u"nm22k");
    ASSERT_TRUE(encoder.Ptr() != nullptr && codec.Ptr() != nullptr);
    const std::vector<short> input = kvrtest::speechLike(256 * 20);
    unsigned int total = 0;
    for (int b = 0; b < 20; ++b) {
        unsigned char block[64];
        unsigned int length = 64;
        ASSERT_EQ(encoder->encode(input.data() + 256 * b, 512, block, &length), 0);
        short pcm[200];
        unsigned int pcmBytes = sizeof(pcm);
        ASSERT_EQ(codec->decode(block, 64, pcm, &pcmBytes), 0);
        EXPECT_TRUE(pcmBytes == 184 || pcmBytes == 186) << pcmBytes;
        total += pcmBytes / 2;
    }
    EXPECT_EQ(total, 1857u);
}

TEST_F(NMCodecTest, WhatDoesNotFitOrIsTooShortIsRefusedWholeAndNothingWrittenPastTheCapacity)
{
    struct Case {
        const char* what;
        const char16_t* codec;
        bool encode;
        unsigned int inputBytes;
        unsigned int capacity;
    };
    // Most rows miss a limit by the least possible step, one byte of coded data or one 16-bit
    // sample of PCM, so that a bound off by one shows.
    const Case cases[] = {
        {"nm encode of less than 512 bytes", u"nm", true, 510, 64},
        {"nm encode into 63 bytes", u"nm", true, 512, 63},
        {"nm decode of 63 bytes", u"nm", false, 63, 512},
        {"nm decode into 510 bytes", u"nm", false, 64, 510},
        {"nm22k encode of less than 320 bytes", u"nm22k", true, 318, 128},
        // The first call yields one block: 63 bytes cannot hold it.
        {"nm22k encode into 63 bytes", u"nm22k", true, 320, 63},
        {"nm22k decode of 63 bytes", u"nm22k", false, 63, 512},
        // The first decode gives 92 samples (184 bytes).
        {"nm22k decode into 182 bytes", u"nm22k", false, 64, 182},
    };
    const std::vector<short> pcm = kvrtest::speechLike(512);
    std::vector<unsigned char> coded(128, 0x5A);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new codec for every row keeps the sizes of a first call valid: one block from a wide
        // encode, 92 samples from a wide decode.
        KVRCodecPtr codec = makeCodec(c.codec);
        ASSERT_NE(codec.Ptr(), nullptr);
        // Guard bytes behind the capacity must stay as they are.
        std::vector<unsigned char> out(c.capacity + 16, 0xEE);
        unsigned int length = c.capacity;
        const KVRStatus status =
            c.encode ? codec->encode(pcm.data(), c.inputBytes, out.data(), &length)
                     : codec->decode(coded.data(), c.inputBytes, reinterpret_cast<short*>(out.data()), &length);
        EXPECT_NE(status, 0);
        // A refusal also sets the length to zero, so a caller that goes by the length alone sends
        // or plays nothing.
        EXPECT_EQ(length, 0u);
        for (size_t i = c.capacity; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    }
    // A refused wide encode leaves the stream as it was: the next call with
    // room still yields the first block.
    KVRCodecPtr codec = makeCodec(u"nm22k");
    unsigned char out[128];
    unsigned int length = 63;
    EXPECT_NE(codec->encode(pcm.data(), 320, out, &length), 0);
    length = sizeof(out);
    EXPECT_EQ(codec->encode(pcm.data(), 320, out, &length), 0);
    // One block shows that the refused samples were not queued. Had they stayed, 882 samples would
    // have been waiting, enough for three blocks.
    EXPECT_EQ(length, 64u);
}

// Success here does not mean that a frame was made. The starting length of 41 is no codec's frame
// size, so a length written by the call would show.
TEST_F(NMCodecTest, SilenceFrameWritesNothingAndLeavesTheLength)
{
    for (const char16_t* name : {u"nm", u"nm22k"}) {
        KVRCodecPtr codec = makeCodec(name);
        ASSERT_NE(codec.Ptr(), nullptr);
        unsigned char out[64];
        std::memset(out, 0x33, sizeof(out));
        unsigned int length = 41;
        EXPECT_EQ(codec->getSilenceFrame(out, 160, &length), 0);
        EXPECT_EQ(length, 41u);
        EXPECT_EQ(out[0], 0x33);
    }
}

} // namespace
