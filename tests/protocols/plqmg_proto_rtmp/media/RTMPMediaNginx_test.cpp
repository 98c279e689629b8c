// The RTMP leg media against nginx with the RTMP module on loopback: one
// stream manager publishes G.711 A-law and H.264 (made by ffmpeg with
// libx264), a second one on its own connection plays that stream; the
// player hands on the same audio frames and Annex-B units that ffmpeg
// decodes to the frames sent, and ffprobe reads the server's recording as
// pcm_alaw and h264 at the source size.
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/PLQMGCallLeg.h"
#include "protocols/plqmg_proto_rtmp/RTMPActiveStreamsManager.h"
#include "protocols/plqmg_proto_rtmp/RTMPCodecIds.h"
#include "tests/protocols/plqmg_proto_rtmp/media/MediaTestSupport.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"
#include "tests/WaitSupport.h"

namespace {

using mediatest::accessUnits;
using mediatest::readFile;

using namespace rtmptest;



bool waitLog(LogCapture& log, const std::string& text, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (log.count(text) > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class MediaNginxTest : public NginxFixture {
protected:
    void SetUp() override
    {
        NginxFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(mediatest::loadCodecs());
        ASSERT_TRUE(publisher.connect(server.url("rec"))) << server.log();
        ASSERT_TRUE(player.connect(server.url("rec"))) << server.log();
    }

    ClientRig publisher;
    ClientRig player;
};

TEST_F(MediaNginxTest, PublishedAudioAndVideoComeBackThroughAPlayedStream)
{
    const std::string source = server.dir + "/source.h264";
    ASSERT_EQ(std::system(("ffmpeg -loglevel error -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 30 "
                           "-pix_fmt yuv420p -c:v libx264 -profile:v baseline -x264-params aud=1:keyint=10 "
                           "-bsf:v h264_mp4toannexb -f h264 '" +
                           source + "'")
                              .c_str()),
              0);
    const std::vector<std::vector<uint8_t>> frames = accessUnits(readFile(source));
    ASSERT_EQ(frames.size(), 30u);

    LogCapture log;
    ActiveStreamManager out(ZQConfigNodePtr(), publisher.connection, mediatest::manager());
    ActiveStreamManager in(ZQConfigNodePtr(), player.connection, mediatest::manager());
    out.start(ZQString("kvrleg"));
    ASSERT_TRUE(waitLog(log, "<NetStream.Publish.Start>", 10)) << server.log();
    ASSERT_TRUE(in.addPlayedStream(ZQString("kvrleg")));
    ASSERT_TRUE(waitLog(log, "<NetStream.Play.Start>", 10)) << server.log();
    KVRFrame got(100000);
    uint32_t codec = 0;
    in.readAudio(&got, &codec); // reading starts: the buffers are flushed

    KVRFrame frame(100000);
    KVRCodecPtr alaw = mediatest::manager()->getNewCodec(ZQString(u"G711a"));
    KVRCodecPtr h264 = mediatest::manager()->getNewCodec(ZQString(u"H264"));
    ASSERT_TRUE(alaw && h264);
    for (size_t i = 0; i < frames.size(); ++i) {
        frame.setCodec(h264);
        frame.videoMarker = 1;
        frame.flags = 0;
        std::memcpy(frame.data, frames[i].data(), frames[i].size());
        frame.length = static_cast<uint32_t>(frames[i].size());
        EXPECT_TRUE(out.writeFrame(&frame));
        for (int a = 0; a < 2; ++a) {
            frame.setCodec(alaw);
            frame.videoMarker = 0;
            std::memset(frame.data, static_cast<int>(0x40 + (2 * i + a) % 64), 160);
            frame.length = 160;
            EXPECT_TRUE(out.writeFrame(&frame));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }

    // Audio: the 60 frames in order (nginx may hold back the last few).
    std::vector<uint8_t> firstBytes;
    std::vector<uint8_t> annexB;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline && (firstBytes.size() < 58 || annexB.empty())) {
        while (in.readVideo(&got) == ActiveStreamManager::VIDEO_READ)
            annexB.insert(annexB.end(), got.data, got.data + got.length - 4);
        in.readAudio(&got, &codec);
        if (got.length == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        EXPECT_EQ(codec, rtmpmedia::kG711a);
        EXPECT_EQ(got.length, 160u);
        firstBytes.push_back(got.data[0]);
    }
    ASSERT_GE(firstBytes.size(), 58u) << server.log();
    for (size_t i = 0; i < firstBytes.size(); ++i)
        EXPECT_EQ(firstBytes[i], 0x40 + i % 64) << i;
    // The video of the last frames may still be on its way.
    size_t delimiters = accessUnits(annexB).size();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (delimiters < 29 && std::chrono::steady_clock::now() < deadline) {
        if (in.readVideo(&got) != ActiveStreamManager::VIDEO_READ) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        annexB.insert(annexB.end(), got.data, got.data + got.length - 4);
        delimiters = accessUnits(annexB).size();
    }

    // Video: what the player handed on decodes to every frame sent but at
    // most the last, which the sender's parser still holds.
    const std::string received = server.dir + "/received.h264";
    std::ofstream(received, std::ios::binary).write(reinterpret_cast<const char*>(annexB.data()),
                                                     static_cast<std::streamsize>(annexB.size()));
    const std::string decoded = run("ffmpeg -v error -f h264 -i '" + received + "' -f framemd5 - 2>&1");
    EXPECT_EQ(decoded.find("rror"), std::string::npos) << decoded.substr(0, 2000);
    const size_t decodedFrames = countLines(run("ffmpeg -v quiet -f h264 -i '" + received +
                                                "' -f framemd5 - | grep -v '^#'"));
    EXPECT_GE(decodedFrames, 29u) << delimiters;
    EXPECT_LE(decodedFrames, 30u);

    in.stop();
    out.stop();
    publisher.connection->close();
    player.connection->close();
    // Until nginx's recording holds both streams (it closes the file as
    // the publisher goes).
    std::string probe;
    kvrtest::waitUntil("the recording", [&] {
        probe = run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + server.dir +
                    "/kvrleg.flv'");
        return probe.find("h264,176,144") != std::string::npos && probe.find("pcm_alaw") != std::string::npos;
    }, std::chrono::seconds(10), std::chrono::milliseconds(50));
    EXPECT_NE(probe.find("h264,176,144"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pcm_alaw"), std::string::npos) << probe;
}

} // namespace
