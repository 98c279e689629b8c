// The media nodes on test legs, with prompts made by espeak-ng and sox as
// 8 kHz raw PCM: playing in real time with the last chunk padded after its
// own bytes, the error prompt for a missing file, names that would leave
// the audio directory, recording until "#", and digit collection.
#include "core/KVRMediaAppNodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/KVRRuntime.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/codecs/CodecTestSupport.h"
#include "tests/core/CallTestLegs.h"

namespace {

using std::chrono::milliseconds;

// Runs the play, record and digit functions on a leg's own thread and judges them from the test's
// thread. A test may first set a script for the leg's behaviour, then starts a leg with a lambda
// and waits until the leg's record says it has ended. After that it compares the status the lambda
// stored with the bytes the sink received or the file on disk. Gateway, audio directory and
// prompts are made once and shared by the suite. Script and probe function are shared too, so the
// fixture resets the script before a test and clears the probe after it.
std::vector<unsigned char> readFile(const std::string& path)
{
    // A path that cannot be opened gives an empty vector and no error.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path)
{
    struct stat st;
    // Any failure of stat counts as absent, and a directory counts as present.
    return ::stat(path.c_str(), &st) == 0;
}

// Speaks the text into an 8 kHz 16-bit raw file of exactly that length.
bool makePrompt(const std::string& path, const std::string& text, double seconds)
{
    const std::string wav = path + ".wav";
    // sox first appends the full length in silence and then cuts to that length, so speech of any
    // duration fits: 1.8 s of speech for a 3.0 s prompt grows to 4.8 s and is cut to 3.0 s. Paths
    // and text stand in single quotes, so they must not contain one.
    const std::string command = "espeak-ng -w '" + wav + "' '" + text + "' >/dev/null 2>&1 && sox '" + wav +
                                "' -t raw -r 8000 -e signed-integer -b 16 -c 1 '" + path + "' pad 0 " +
                                std::to_string(seconds) + " trim 0 " + std::to_string(seconds) + " >/dev/null 2>&1";
    // The commands are joined by &&, so a missing or failing tool of either kind gives false. The
    // intermediate WAV is removed in both cases.
    const bool made = std::system(command.c_str()) == 0;
    ::unlink(wav.c_str());
    return made;
}

class KVRMediaAppNodesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ready = startCallTestGateway(callTestContext("probe", "probe", ""), s_error);
        if (!s_ready)
            return;
        s_audio = KVRRuntime::getInstance()->getDir(KVR_DIR_AUDIO).toMultiByte().c_str();
        s_prompts = makePrompt(s_audio + "/prompt3.raw", "please say your name after the tone", 3.0) &&
                    makePrompt(s_audio + "/error.raw", "error", 0.5) &&
                    makePrompt(s_audio + "/desired-exten.raw", "extension", 0.3) &&
                    makePrompt(s_audio + "/valid-exten.raw", "again", 0.3);
        // A tail that is not a whole frame, of bytes that are not silence.
        std::ofstream(s_audio + "/prompt3.raw", std::ios::binary | std::ios::app) << std::string(100, '\x55');
    }

    static void TearDownTestSuite()
    {
        KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
        removeCallTestGateway();
    }

    void SetUp() override
    {
        // Checked before the prompts, because s_prompts also stays false when the gateway did not
        // start. That case must fail, while missing tools only skip the test.
        ASSERT_TRUE(s_ready) << s_error;
        if (!s_prompts)
            GTEST_SKIP() << "espeak-ng and sox are needed to make the prompts";
        CallTestWorld::instance().setScript(CallTestScript());
    }

    // The installed function can hold references to locals of the finished test, so it must not
    // stay in place.
    void TearDown() override { setCallProbeFunction(nullptr); }

    // Starts a new inbound leg that runs the function on its own thread (in
    // EXEC); the leg's uuid.
    std::string startOnLeg(const char16_t* protocol, std::function<KVRStatus(KVRCallLeg*)> function)
    {
        // The probe is installed before the leg starts and holds its own copy of the function,
        // which may run after startOnLeg has returned. The function's result is dropped here, so a
        // test gets its status out through a captured variable.
        setCallProbeFunction([function](KVRCallLeg* leg) {
            function(leg);
            return KVR_STATUS_BREAK;
        });
        std::string uuid = startInboundCallLeg(protocol, "probe");
        EXPECT_FALSE(uuid.empty());
        return uuid;
    }

    static bool waitEnded(const std::string& uuid)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        // Gives false when the leg has not ended within 30 s. The record is shared with the
        // running leg, so each look takes its mutex.
        return CallTestWorld::instance().poll(milliseconds(30000), [&] {
            std::lock_guard<std::mutex> lock(record->mutex);
            return record->ended;
        });
    }

    // startOnLeg, then waits for the leg to end.
    std::string runOnLeg(const char16_t* protocol, std::function<KVRStatus(KVRCallLeg*)> function)
    {
        std::string uuid = startOnLeg(protocol, std::move(function));
        // Waiting here is what lets callers capture their locals by reference and read them
        // without a lock afterwards.
        EXPECT_TRUE(waitEnded(uuid));
        return uuid;
    }

    static std::vector<unsigned char> sinkBytes(const std::string& uuid)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        std::lock_guard<std::mutex> lock(record->mutex);
        std::vector<unsigned char> all;
        // Joins the writes in the order they were made; the bounds between chunks are lost, so
        // only content and total length can be compared.
        for (const auto& write : record->writes)
            all.insert(all.end(), write.begin(), write.end());
        return all;
    }

    // The file as it should reach a raw sink: whole frames, the last one
    // filled up with silence.
    static std::vector<unsigned char> asFrames(std::vector<unsigned char> bytes)
    {
        // Rounds up to a multiple of 320 and fills with zeros: 48100 bytes become 151 frames or
        // 48320 bytes, the last 220 of them silence. A size that is already a multiple stays as it
        // is.
        bytes.resize((bytes.size() + 319) / 320 * 320, 0);
        return bytes;
    }

    static std::string s_error;
    static std::string s_audio;
    static bool s_ready;
    static bool s_prompts;
};

std::string KVRMediaAppNodesTest::s_error;
std::string KVRMediaAppNodesTest::s_audio;
bool KVRMediaAppNodesTest::s_ready = false;
bool KVRMediaAppNodesTest::s_prompts = false;

TEST_F(KVRMediaAppNodesTest, PlayFileTakesThePromptsLengthAndPadsTheLastChunkAfterItsBytes)
{
    CallTestScript script;
    script.keepBytes = true;
    CallTestWorld::instance().setScript(script);
    KVRStatus status = -1;
    double seconds = 0;
    // G.711 in, raw PCM out: the file is coded (not raw) and reaches the
    // sink unconverted.
    std::string leg = runOnLeg(u"callur", [&](KVRCallLeg* l) {
        auto start = CallClock::now();
        status = KVRPlayFile(l, ZQString(u"prompt3.raw"), 0);
        seconds = std::chrono::duration<double>(CallClock::now() - start).count();
        return status;
    });
    EXPECT_EQ(status, 0);
    // A frame of 320 bytes is 160 samples or 20 ms, so the prompt's 150 whole frames last 3.0 s.
    // The frame begun by the 100 byte tail adds 20 ms, well within the tolerance.
    EXPECT_NEAR(seconds, 3.0, 0.3);
    std::vector<unsigned char> sent = sinkBytes(leg);
    std::vector<unsigned char> expected = asFrames(readFile(s_audio + "/prompt3.raw"));
    ASSERT_EQ(sent.size(), expected.size());
    // Compared as one boolean, so that a mismatch does not print some 48000 byte values.
    EXPECT_TRUE(sent == expected);
}

TEST_F(KVRMediaAppNodesTest, MissingFilePlaysTheErrorPromptAndFails)
{
    CallTestScript script;
    script.keepBytes = true;
    CallTestWorld::instance().setScript(script);
    KVRStatus status = -1;
    std::string leg = runOnLeg(u"callr", [&](KVRCallLeg* l) {
        ZQString name(u"missing.raw");
        return status = KVRPlayFileApp(l, name);
    });
    EXPECT_EQ(status, KVR_STATUS_FAILURE);
    // The error prompt of 0.5 s is 8000 bytes, exactly 25 frames, so no padding is expected here.
    EXPECT_TRUE(sinkBytes(leg) == asFrames(readFile(s_audio + "/error.raw")));
}

TEST_F(KVRMediaAppNodesTest, NamesOutsideTheAudioDirectoryAreRefused)
{
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char outside[] = "/tmp/kvr-outside-XXXXXX";
    ASSERT_NE(::mkdtemp(outside), nullptr);
    const std::string base = KVRRuntime::getInstance()->getDir(KVR_DIR_BASE).toMultiByte().c_str();
    struct Case {
        std::string name;
        std::string wouldBe;
    };
    // wouldBe is where the file would appear if the name were simply joined to the audio
    // directory, which lies directly below the base. The second row goes down one level and up
    // two, and the last one shows that a backslash must count as a separator too.
    const std::vector<Case> cases = {
        {"../escape.raw", base + "/escape.raw"},
        {"sub/../../escape2.raw", base + "/escape2.raw"},
        {std::string(outside) + "/abs.raw", std::string(outside) + "/abs.raw"},
        {"..\\escape3.raw", base + "/escape3.raw"},
    };
    std::vector<KVRStatus> recorded, played;
    runOnLeg(u"callr", [&](KVRCallLeg* l) {
        for (const Case& c : cases) {
            // Recording comes first because it is the call that would create a file; the check
            // below then finds any that appeared. Results are only collected on the leg's thread
            // and are judged after it has ended.
            recorded.push_back(KVRRecordFile(l, ZQString(c.name.c_str())));
            played.push_back(KVRPlayFile(l, ZQString(c.name.c_str()), 0));
        }
        return 0;
    });
    // Guards the indexing in the loop: the vectors stay short if the function did not run to its
    // end.
    ASSERT_EQ(recorded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(recorded[i], KVR_STATUS_FAILURE);
        EXPECT_EQ(played[i], KVR_STATUS_FAILURE);
        EXPECT_FALSE(exists(cases[i].wouldBe));
    }
    ::rmdir(outside);
}

TEST_F(KVRMediaAppNodesTest, RecordStopsAtHashWithTheFramesWritten)
{
    CallTestScript script;
    script.pacedSource = true;
    CallTestWorld::instance().setScript(script);
    std::atomic<KVRStatus> status{-1};
    std::string uuid = startOnLeg(u"callr", [&](KVRCallLeg* l) {
        ZQString name(u"message.raw");
        return status = KVRRecordApp(l, name);
    });
    // Once a second of audio has come in, the caller presses "#".
    auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
    EXPECT_TRUE(CallTestWorld::instance().poll(milliseconds(20000), [&] {
        std::lock_guard<std::mutex> lock(record->mutex);
        // At 20 ms a frame, 50 frames make the second of audio.
        return record->framesRead >= 50;
    }));
    {
        // The block ends this use of the leg before the test waits for the leg to end.
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(uuid.c_str()));
        ASSERT_TRUE(leg);
        EXPECT_EQ(leg->queueDTMF("#"), 0);
    }
    ASSERT_TRUE(waitEnded(uuid));
    EXPECT_TRUE(status == KVR_STATUS_SUCCESS || status == KVR_STATUS_NO_DATA) << status;
    unsigned int frames;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        frames = record->framesRead;
    }
    std::vector<unsigned char> file = readFile(s_audio + "/message.raw");
    EXPECT_EQ(file.size() % 320, 0u);
    EXPECT_GE(file.size() / 320, 50u);
    // The file must hold at least the 50 frames read before the key was pressed, and cannot hold
    // more than were read in all.
    EXPECT_LE(file.size() / 320, frames);
    ASSERT_GE(file.size(), 320u);
    // The source's pattern, frame by frame.
    EXPECT_EQ(file[0], 0);
    // Byte 320 opens the second frame. Finding 0 and then 1 shows that the recording starts with
    // the first frame and keeps the order.
    EXPECT_EQ(file[320], 1);
}

TEST_F(KVRMediaAppNodesTest, GetDtmfFollowsItsArguments)
{
    struct Case {
        const char* arguments;
        const char* pressed;
        KVRStatus status;
        const char* digits;
    };
    // The outcomes show the rules: "#" ends the collection and is not among the digits, "6|2"
    // takes six of the eight keys, and dtmfDigits is empty after a failure even though two keys
    // were pressed.
    const Case cases[] = {
        {"4|4|2|5", "1234", 0, "1234"},
        {"", "12#", 0, "12"},
        {"6|2", "12345678", 0, "123456"},
        {"4|4|1|1", "12#", KVR_STATUS_FAILURE, ""},
        {"1|5|1|1", "", KVR_STATUS_TIMEOUT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        KVRStatus status = -1;
        std::string digits;
        runOnLeg(u"callr", [&](KVRCallLeg* l) {
            // The keys are queued before the collection starts, so the result does not depend on
            // the timing between two threads.
            if (*c.pressed != '\0')
                l->queueDTMF(c.pressed);
            ZQString arguments(c.arguments);
            status = KVRGetDTMFApp(l, arguments);
            // Read inside the function, while the leg is certainly still there, and copied into a
            // string of the test.
            digits = l->getVariable(ZQString(u"dtmfDigits")).toMultiByte().c_str();
            return status;
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(digits, c.digits);
    }
}

TEST_F(KVRMediaAppNodesTest, PlayFileOfNm22kAudioTakesTheLengthItDecodesTo)
{
    // The NM 22.05 kHz codec counts 11 ms per block, but a block decodes to
    // 92 or 93 samples (11.6 ms): playback must pace by the latter.
    std::string error;
    // The plugin has to be loaded before makeCodec can find the codec.
    ASSERT_TRUE(kvrtest::loadCodecPlugin(kvrtest::modPlugin("KVRCodecNM.so"), error)) << error;
    KVRPluginManager::getInstance()->registerFilePluginFactory(ZQString(u"nm22k"), new CallTestRawFileFactory());
    KVRCodecPtr codec = kvrtest::makeCodec(u"nm22k");
    ASSERT_NE(codec.Ptr(), nullptr);
    const std::vector<short> pcm = kvrtest::speechLike(8000 * 10);
    std::vector<unsigned char> coded;
    for (size_t at = 0; at + 160 <= pcm.size(); at += 160) {
        // 20 ms are 441 samples at 22050 Hz, about 1.7 blocks of 256, so the output varies from
        // call to call and the buffer has room for two blocks of 64 bytes. length goes in as that
        // room and comes back as the bytes written.
        unsigned char out[128];
        unsigned int length = sizeof(out);
        ASSERT_EQ(codec->encode(pcm.data() + at, 320, out, &length), 0);
        coded.insert(coded.end(), out, out + length);
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is played.
    std::ofstream(s_audio + "/ten.nm22k", std::ios::binary)
        .write(reinterpret_cast<const char*>(coded.data()), static_cast<std::streamsize>(coded.size()));
    // The integer division counts whole blocks of 64 bytes, each decoding to 256 samples at 22050
    // Hz or 11.61 ms. Ten seconds of speech give about 861 blocks, or 9.996 s.
    const double length = (coded.size() / 64) * 256 / 22050.0;

    KVRStatus status = -1;
    double seconds = 0;
    // Read G.711, write raw PCM: every block is decoded and re-framed.
    runOnLeg(u"callur", [&](KVRCallLeg* l) {
        auto start = CallClock::now();
        status = KVRPlayFile(l, ZQString(u"ten.nm22k"), 0);
        seconds = std::chrono::duration<double>(CallClock::now() - start).count();
        return status;
    });
    EXPECT_EQ(status, 0);
    // The 2% leaves about 0.2 s. Pacing 861 blocks at 11 ms would take 9.47 s, half a second
    // short, and so fail.
    EXPECT_NEAR(seconds, length, length * 0.02);
}

} // namespace
