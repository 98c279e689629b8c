// The FLV audio dump writer: the bytes of the header and of a tag, the
// timestamp extension, the flags byte per codec as ffprobe reads it, and
// write errors reported once.
#include "core/KVRFLVWriter.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/KVRCodec.h"
#include "core/PLQMGCallLeg.h"
#include "tests/core/LogCapture.h"
#include "tests/core/TestLegSupport.h"

namespace {

class IdCodec : public KVRCodec {
public:
    explicit IdCodec(uint8_t id) { setParams(id, ZQString("id"), 8000, 20, 160, 320, 160); }
    KVRStatus encode(const short*, unsigned int, unsigned char*, unsigned int* out) override
    {
        *out = 0;
        return 0;
    }
    KVRStatus decode(const unsigned char*, unsigned int, short*, unsigned int* out) override
    {
        *out = 0;
        return 0;
    }
    KVRStatus getSilenceFrame(unsigned char*, unsigned int, unsigned int* out) override
    {
        *out = 0;
        return 0;
    }
};

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class CFLVWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/kvr-flv-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override { std::system(("rm -rf '" + m_dir + "'").c_str()); }

    // A frame of n bytes 0, 1, 2 ... with the codec of that id (none for a
    // negative id).
    static void fill(KVRFrame& frame, unsigned int n, int codecId)
    {
        for (unsigned int i = 0; i < n; ++i)
            frame.data[i] = static_cast<unsigned char>(i);
        frame.length = n;
        frame.setCodec(codecId < 0 ? KVRCodecPtr() : KVRCodecPtr(new IdCodec(static_cast<uint8_t>(codecId))));
    }

    std::string m_dir;
};

TEST_F(CFLVWriterTest, FirstFrameGivesHeaderAndOneAudioTag)
{
    std::string path = m_dir + "/a.flv";
    {
        CFLVWriter writer{ZQString(path.c_str())};
        EXPECT_FALSE(writer.isOpen());
        KVRFrame frame(64);
        fill(frame, 20, 0);
        ASSERT_TRUE(writer.WriteAudio(&frame, 0));
        EXPECT_EQ(writer.getHeaderFlags(), 0x04);
    }
    std::vector<uint8_t> bytes = readFile(path);
    ASSERT_EQ(bytes.size(), 13u + 11u + 21u + 4u);
    const std::vector<uint8_t> header = {'F', 'L', 'V', 1, 0x04, 0, 0, 0, 9, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 13), header);
    const std::vector<uint8_t> tagHeader = {8, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 13, bytes.begin() + 25), tagHeader);
    for (unsigned int i = 0; i < 20; ++i)
        EXPECT_EQ(bytes[25 + i], i);
    const std::vector<uint8_t> previous = {0, 0, 0, 32};
    EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), previous);
}

TEST_F(CFLVWriterTest, TimeAndFlagsByteGoIntoTheTagHeader)
{
    struct Case {
        int codecId;
        uint32_t time;
        uint8_t flags;
        std::vector<uint8_t> timeBytes;
    } cases[] = {
        {8, 20, 0x70, {0, 0, 20, 0}},
        {111, 0xFFFFFF, 0xB2, {0xFF, 0xFF, 0xFF, 0}},
        {200, 16777216, 0x52, {0, 0, 0, 1}},
        {201, 0x12345678, 0x6A, {0x34, 0x56, 0x78, 0x12}},
        {202, 1, 0xCE, {0, 0, 1, 0}},
        {-1, 2, 0x06, {0, 0, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codecId);
        std::string path = m_dir + "/t" + std::to_string(c.codecId) + ".flv";
        {
            CFLVWriter writer{ZQString(path.c_str())};
            KVRFrame frame(16);
            fill(frame, 4, c.codecId);
            ASSERT_TRUE(writer.WriteAudio(&frame, c.time));
        }
        std::vector<uint8_t> bytes = readFile(path);
        ASSERT_EQ(bytes.size(), 13u + 11u + 5u + 4u);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 17, bytes.begin() + 21), c.timeBytes);
        EXPECT_EQ(bytes[24], c.flags);
    }
}

TEST_F(CFLVWriterTest, FfprobeReadsCodecAndTimestamps)
{
    if (std::system("command -v ffprobe >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "ffprobe is not installed";
    struct Case {
        int codecId;
        const char* codecName;
    } cases[] = {{0, "pcm_mulaw"}, {8, "pcm_alaw"}, {-1, "pcm_s16le"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codecName);
        std::string path = m_dir + "/p" + std::to_string(c.codecId) + ".flv";
        {
            CFLVWriter writer{ZQString(path.c_str())};
            KVRFrame frame(400);
            fill(frame, c.codecId < 0 ? 320 : 160, c.codecId);
            for (uint32_t t : {0u, 20u, 40u, 16777216u + 60u})
                ASSERT_TRUE(writer.WriteAudio(&frame, t));
        }
        std::string streams = runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path + "'");
        EXPECT_EQ(streams, std::string(c.codecName) + "\n");
        std::string packets = runCommand("ffprobe -v error -show_entries packet=pts -of csv=p=0 '" + path + "'");
        EXPECT_EQ(packets, "0\n20\n40\n16777276\n");
    }
}

TEST_F(CFLVWriterTest, OpenAndWriteFailuresAreReportedOnce)
{
    LogCapture log;
    KVRFrame frame(1024);
    fill(frame, 1000, 0);
    {
        CFLVWriter writer{ZQString((m_dir + "/no/such/dir/x.flv").c_str())};
        for (int i = 0; i < 5; ++i)
            EXPECT_FALSE(writer.WriteAudio(&frame, 20 * i));
    }
    EXPECT_EQ(log.count("CFLVWriter::Open could not open file"), 1);
    if (::access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    {
        CFLVWriter writer{ZQString("/dev/full")};
        int failed = 0;
        for (int i = 0; i < 50; ++i)
            failed += writer.WriteAudio(&frame, 20 * i) ? 0 : 1;
        EXPECT_GT(failed, 0);
    }
    EXPECT_EQ(log.count("could not write to file /dev/full"), 1);
}

} // namespace
