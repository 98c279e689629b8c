// Net streams against nginx with the RTMP module: a publish issued before
// the stream id is known, an FLV of ffmpeg's test sources published and
// read back by ffprobe from the server's recording, several megabytes
// without a stall, and playing a stream ffmpeg publishes until audio is
// switched off.
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetStream.h"

#include <gtest/gtest.h>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"
#include "tests/WaitSupport.h"

using namespace rtmptest;

namespace {

class WdxNetStreamTest : public NginxFixture {
protected:
    // Sends the tags, pacing by the stream's queue so nothing is dropped.
    static void publishTags(WdxNetStream* stream, const std::vector<FlvTag>& tags)
    {
        for (const FlvTag& t : tags) {
            while (stream->queuedMessages() > 100)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (t.type == RTMP_MSG_AMF0_DATA)
                stream->sendData("@setDataFrame", t.data.data(), uint32_t(t.data.size()));
            else
                EXPECT_TRUE(stream->sendMedia(t.timestamp, t.type, t.data.data(), uint32_t(t.data.size())));
        }
    }

    static bool drained(WdxNetStream* stream, int seconds)
    {
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (stream->queuedMessages() > 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return stream->queuedMessages() == 0;
    }
};

TEST_F(WdxNetStreamTest, PublishBeforeTheStreamIdGoesOutRightAfterItAndTheServerRecordsTheTags)
{
    std::string flv = server.dir + "/source.flv";
    ASSERT_TRUE(makeTestFlv(flv, 3));
    std::vector<FlvTag> tags = readFlvTags(flv);
    ASSERT_GT(tags.size(), 50u);

    // A loopback capture of the session for tshark, where capturing is allowed.
    std::string capture = server.dir + "/session.pcapng";
    ChildProcess dumpcap;
    bool capturing = exists("/usr/bin/dumpcap") && getuid() == 0 &&
                     dumpcap.start({"/usr/bin/dumpcap", "-q", "-i", "lo", "-f", "tcp port " + std::to_string(server.port),
                                    "-w", capture});
    for (int i = 0; capturing && i < 200 && !exists(capture.c_str()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // dumpcap writes the section header once it has the interface open.
    if (capturing)
        capturing = kvrtest::waitUntil("the capture open", [&] {
            struct stat st {};
            return ::stat(capture.c_str(), &st) == 0 && st.st_size > 0;
        }, std::chrono::seconds(5));

    // The sinks outlive the connection, whose threads call them.
    RecordingStreamSink sink;
    RecordingStreamSink second;
    ClientRig client;
    ASSERT_TRUE(client.connect(server.url("rec"))) << server.log();
    auto* stream = static_cast<WdxNetStream*>(client.connection->createStream(&sink));
    EXPECT_TRUE(stream->sendMedia(0, RTMP_MSG_AUDIO, tags[0].data.data(), 1)); // not publishing: true, dropped
    ASSERT_TRUE(stream->publish("kvrflv", "live"));
    ASSERT_TRUE(sink.waitUntil([&] { return sink.hasStatus("NetStream.Publish.Start"); })) << server.log();
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        ASSERT_GE(sink.statuses.size(), 2u);
        EXPECT_EQ(sink.statuses[0], "Success|status|StreamCreated");
        EXPECT_EQ(sink.statuses[1].substr(0, 23), "NetStream.Publish.Start");
    }
    EXPECT_GT(stream->streamId(), 0);
    publishTags(stream, tags);
    ASSERT_TRUE(drained(stream, 20));

    // More than 5 MB after it, paced only by the queue.
    Bytes audio(1000, 0x5A);
    audio[0] = 0xAF;
    audio[1] = 0x01;
    uint32_t lastTs = tags.back().timestamp;
    for (int i = 0; i < 5600; ++i) {
        while (stream->queuedMessages() > 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stream->sendMedia(lastTs + 23 * (i + 1), RTMP_MSG_AUDIO, audio.data(), uint32_t(audio.size()));
    }
    ASSERT_TRUE(drained(stream, 30)) << "the stream stalled";
    RtmpSession& engine = static_cast<WdxNetConnection*>(client.connection)->core().engine();
    EXPECT_GT(engine.writer().bytesSent(), 5600000);
    // A call answered after all of it: the server took every byte.
    client.connection->createStream(&second);
    ASSERT_TRUE(second.waitUntil([&] { return second.hasStatus("Success|status|StreamCreated"); })) << server.log();
    EXPECT_TRUE(client.connection->deleteStream(stream));
    client.connection->close();

    if (capturing && exists("/usr/bin/tshark")) {
        // Until the capture holds the closing FIN of both sides.
        kvrtest::waitUntil("the FINs captured", [&] {
            return countLines(run("/usr/bin/tshark -n -r '" + capture + "' -Y 'tcp.flags.fin == 1' 2>/dev/null")) >= 2;
        }, std::chrono::seconds(10), std::chrono::milliseconds(100));
        kill(dumpcap.pid, SIGINT);
        waitpid(dumpcap.pid, nullptr, 0);
        dumpcap.pid = 0;
        std::string base = "/usr/bin/tshark -n -r '" + capture + "' -d tcp.port==" + std::to_string(server.port) +
                           ",rtmpt -o tcp.desegment_tcp_streams:TRUE ";
        std::string malformed = run(base + "-Y '_ws.malformed' 2>/dev/null");
        EXPECT_EQ(countLines(malformed), 0u) << malformed.substr(0, 2000);
        std::string publish = run(base + "-Y 'amf.string == \"NetStream.Publish.Start\"' 2>/dev/null");
        EXPECT_EQ(countLines(publish), 1u);
    } else {
        fprintf(stderr, "no loopback capture here; the session is not dissected\n");
    }

    std::string recorded = server.dir + "/kvrflv.flv";
    std::string codecs = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + recorded + "'");
    EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs;
    EXPECT_NE(codecs.find("aac"), std::string::npos) << codecs;
}

TEST_F(WdxNetStreamTest, PlayDeliversRisingTimestampsUntilAudioIsSwitchedOff)
{
    ChildProcess ffmpeg;
    std::string url = server.url("live") + "/kvrplay";
    ASSERT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100", "-t", "30", "-c:a", "aac", "-b:a", "64k", "-f",
                              "flv", url}));
    // The sinks outlive the connection, whose threads call them.
    RecordingStreamSink sink;
    RecordingStreamSink other;
    ClientRig client;
    ASSERT_TRUE(client.connect(server.url("live")));
    INetStream* stream = client.connection->createStream(&sink);
    EXPECT_FALSE(stream->seek(1)); // not playing
    ASSERT_TRUE(stream->play("kvrplay", -1000, -1, 0, 0));
    auto audioCount = [&] {
        size_t n = 0;
        for (const auto& d : sink.data)
            n += d.type == RTMP_MSG_AUDIO;
        return n;
    };
    ASSERT_TRUE(sink.waitUntil([&] { return audioCount() >= 40; }, 20000)) << server.log();
    EXPECT_TRUE(stream->setBufferTime(0.5));
    EXPECT_EQ(stream->bufferTime(), 0u);
    EXPECT_TRUE(stream->receive(RTMP_MSG_AUDIO, 0));
    size_t stopped;
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        stopped = audioCount();
        uint32_t previous = 0;
        size_t rising = 0;
        for (const auto& d : sink.data) {
            if (d.type != RTMP_MSG_AUDIO)
                continue;
            EXPECT_GE(d.timestamp, previous);
            rising += d.timestamp > previous;
            previous = d.timestamp;
        }
        EXPECT_GT(rising, 30u);
    }
    // A second player of the same stream counts the window: 20 more audio
    // frames (about half a second of it) reach it, none the first.
    INetStream* otherStream = client.connection->createStream(&other);
    ASSERT_TRUE(otherStream->play("kvrplay", -1000, -1, 0, 0));
    ASSERT_TRUE(other.waitUntil([&] {
        size_t n = 0;
        for (const auto& d : other.data)
            n += d.type == RTMP_MSG_AUDIO;
        return n >= 20;
    }, 20000)) << server.log();
    {
        std::lock_guard<std::mutex> lock(sink.mutex);
        EXPECT_EQ(audioCount(), stopped);
    }
    ffmpeg.stop();
}

} // namespace
