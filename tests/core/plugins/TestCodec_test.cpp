// The test codec plug-in: names, identifiers and frame sizes, and G.711
// against sox's G.711 coder over every input step and every code.
#include "tests/core/plugins/TestCodec.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQMBString.h"

namespace {

// Checks the codecs as callers get them, through the plug-in manager. Before each test the fixture
// makes sure the plug-in is loaded, which happens once per process, and creates a temporary
// directory that is removed afterwards. The sox helper passes bytes through files in that
// directory, giving the G.711 test an independent coder to compare with. Only that test needs sox,
// and it is skipped where sox is not installed.
class TestCodecTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(loadTestCodecs(error)) << error;
        // mkdtemp replaces the X characters in place, so this has to be a writable array rather
        // than a pointer to a literal.
        char dir[] = "/tmp/kvr-codec-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // sox converting a raw file; false when sox is missing or fails.
    bool sox(const std::string& inEncoding, int inBits, const std::string& outEncoding, int outBits,
             const std::vector<uint8_t>& input, std::vector<uint8_t>& output)
    {
        std::string in = m_dir + "/in.raw";
        std::string out = m_dir + "/out.raw";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before sox opens it.
        std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), input.size());
        // -D turns off dithering, which would otherwise add noise to the low bits and spoil an
        // exact comparison. Raw files have no header, so rate, channels, encoding and width are
        // all spelled out.
        std::string command = "sox -D -t raw -r 8000 -c 1 -e " + inEncoding + " -b " + std::to_string(inBits) +
                              " '" + in + "' -t raw -e " + outEncoding + " -b " + std::to_string(outBits) +
                              " '" + out + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            return false;
        std::ifstream file(out, std::ios::binary);
        // assign replaces the old contents, so a caller can reuse one output vector for several
        // conversions.
        output.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return true;
    }

    std::string m_dir;
};

TEST_F(TestCodecTest, CodecsCarryTheSharedNamesIdentifiersAndFrameSizes)
{
    struct Case {
        const char16_t* name;
        int id;
        unsigned int rate;
        unsigned int pcmBytes;
        unsigned int codedBytes;
    } cases[] = {
        {u"G711u", 0, 8000, 320, 160}, {u"G711a", 8, 8000, 320, 160}, {u"raw", 117, 8000, 320, 320},
        {u"opus", 202, 16000, 640, 640}, {u"H264", 99, 90000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZQString(c.name).toMultiByte().c_str());
        KVRCodecPtr codec = makeTestCodec(c.name);
        ASSERT_NE(codec.Ptr(), nullptr);
        EXPECT_EQ(codec->getCodecName(), ZQString(c.name));
        EXPECT_EQ(codec->getCodecId(), c.id);
        EXPECT_EQ(codec->getSamplesPerSecond(), c.rate);
        EXPECT_EQ(codec->getBytesPerFrame(), c.pcmBytes);
        EXPECT_EQ(codec->getCodecBytesPerFrame(), c.codedBytes);
    }
    // Every codec object is a fresh one: coding state is per leg direction.
    EXPECT_NE(makeTestCodec(u"G711u").Ptr(), makeTestCodec(u"G711u").Ptr());
}

TEST_F(TestCodecTest, G711MatchesSoxForEveryInputStepAndEveryCode)
{
    // Tested up front so that a missing sox skips the test, while a sox that is present but fails
    // makes the assertions below fail.
    if (std::system("command -v sox >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "sox is not installed";
    std::vector<uint8_t> codes;
    for (int c = 0; c < 256; ++c)
        codes.push_back(static_cast<uint8_t>(c));

    // The laws work on 14-bit (mu-law) and 13-bit (A-law) samples; how a
    // coder rounds the low bits of 16-bit input is its own, so every input
    // step of the law is compared.
    struct Case {
        const char16_t* name;
        const char* encoding;
        int step;
    } cases[] = {{u"G711u", "u-law", 4}, {u"G711a", "a-law", 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        KVRCodecPtr codec = makeTestCodec(c.name);
        ASSERT_NE(codec.Ptr(), nullptr);

        std::vector<short> values;
        // v is an int because a short could not pass 32767 to end the loop. Steps of 4 and 8 give
        // 16384 and 8192 values.
        for (int v = -32768; v <= 32767; v += c.step)
            values.push_back(static_cast<short>(v));
        std::vector<uint8_t> samples(values.size() * 2);
        std::memcpy(samples.data(), values.data(), samples.size());
        std::vector<uint8_t> expected;
        ASSERT_TRUE(sox("signed-integer", 16, c.encoding, 8, samples, expected));
        ASSERT_EQ(expected.size(), values.size());
        std::vector<uint8_t> encoded(values.size());
        // Both value counts are multiples of 128, so no block runs past the end. 128 samples are
        // 256 bytes of PCM and become 128 codes.
        for (size_t i = 0; i < values.size(); i += 128) {
            // Set anew for each block, since encode takes it as the room available and overwrites
            // it with the length written.
            unsigned int out = 128;
            ASSERT_EQ(codec->encode(values.data() + i, 256, encoded.data() + i, &out), 0);
            ASSERT_EQ(out, 128u);
        }
        // Differences are counted so that a wrong coder gives one failure with a total, not
        // thousands of messages.
        int encodeDiffs = 0;
        for (size_t i = 0; i < values.size(); ++i)
            encodeDiffs += encoded[i] != expected[i] ? 1 : 0;
        EXPECT_EQ(encodeDiffs, 0);

        ASSERT_TRUE(sox(c.encoding, 8, "signed-integer", 16, codes, expected));
        // Each of the 256 codes decodes to one 16-bit sample, hence 512 bytes.
        ASSERT_EQ(expected.size(), 512u);
        std::vector<short> decoded(256);
        unsigned int pcmBytes = 512;
        ASSERT_EQ(codec->decode(codes.data(), 256, decoded.data(), &pcmBytes), 0);
        ASSERT_EQ(pcmBytes, 512u);
        EXPECT_EQ(0, std::memcmp(decoded.data(), expected.data(), 512));
    }
}

TEST_F(TestCodecTest, CodingRefusesWhatDoesNotFit)
{
    KVRCodecPtr codec = makeTestCodec(u"G711u");
    ASSERT_NE(codec.Ptr(), nullptr);
    unsigned char coded[160] = {};
    short pcm[160];
    // 160 codes need 320 bytes of PCM, so 100 is too little, and the refusal must also report a
    // length of 0.
    unsigned int pcmBytes = 100;
    EXPECT_NE(codec->decode(coded, 160, pcm, &pcmBytes), 0);
    EXPECT_EQ(pcmBytes, 0u);
    // 320 bytes of PCM make 160 codes, against room for 10. The check comes before any sample is
    // read, so pcm may still be uninitialised here.
    unsigned int out = 10;
    EXPECT_NE(codec->encode(pcm, 320, coded, &out), 0);
    EXPECT_EQ(out, 0u);
}

} // namespace
