// RTMP call legs carrying audio end to end, in a test gateway with the
// "callu" test legs, against the media-server simulator on loopback: a
// server's leg bridged by the workflow to a test leg hears the G.711 A-law
// (made by ffmpeg) that the simulator plays on the server's request; after
// "leg.message.type.writeCodec" "g711u" the test leg's A-law reaches the
// simulator as mu-law in every audio message (the workflow bridges before
// that message can arrive), whose recording ffprobe reads as pcm_mulaw of
// the duration of the audio sent, and the RTMP leg's own FLV dumps (incoming
// A-law, decoded PCM, outgoing mu-law) as the call's duration; two played
// streams are both heard in what the test leg gets and removing one stops
// it.
// Video: a test leg that also reads and records H.264 ("callv") sends
// ffmpeg's libx264 frames, which ffprobe reads from the simulator's
// recording at the source size, all but at most the last; an FLV with
// H.264 played by the simulator reaches that test leg as Annex-B that
// ffmpeg decodes without error to the same frame count.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "core/PLQMGCallLegManager.h"
#include "tests/protocols/plqmg_proto_rtmp/media/MediaTestSupport.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpLegTestSupport.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"

namespace {

using mediatest::accessUnits;
using mediatest::readFile;

using rtmplegs::findArrays;
using rtmplegs::serverArray;
using rtmplegs::waitArrays;
using rtmpsim::waitFor;
using std::chrono::milliseconds;

const char kApp[] = "legs/m";
const char kVideoApp[] = "legs/v";

// The leg application: a leg that announces itself is told to write
// G.711 mu-law and to start (a second START: the leg has started already).
const char kScenario[] = R"({"apps": {
  "registry/LegReg": {"on_connect": [{"delay": 0.1, "call": "onRequest", "args": ["S", "rtmp://X/A/legs/m"]},
                                      {"delay": 0.1, "call": "onRequest", "args": ["V", "rtmp://X/A/legs/v"]}]},
  "legs/m": {"on_array": [
    {"match": {"7": "onLeg", "11": "originator"},
     "actions": [{"delay": 0.05, "send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegMessage",
                                                "leg.message.type.writeCodec", "g711u"]},
                 {"delay": 0.05, "send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegStatus", "leg.state.init"]}]}
  ]},
  "legs/v": {"on_array": [
    {"match": {"7": "onLeg", "11": "originator"},
     "actions": [{"delay": 0.05, "send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegMessage",
                                                "leg.message.type.writeCodec", "g711u"]},
                 {"delay": 0.05, "send_array": ["0", "sim", "3", "{1}", "1", "7", "9", "onLegStatus", "leg.state.init"]}]}
  ]}}})";


// Slices (NAL types 1 and 5) of an Annex-B stream: one per picture here.
size_t slices(const std::vector<uint8_t>& s)
{
    size_t n = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1 && ((s[i + 3] & 0x1F) == 1 || (s[i + 3] & 0x1F) == 5))
            ++n;
    }
    return n;
}


// What the video test legs send and what they were written.
struct VideoWorld {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> toSend;
    std::vector<uint8_t> received; // Annex-B, as written
    size_t sent = 0;
};
VideoWorld& videoWorld()
{
    static VideoWorld* world = new VideoWorld();
    return *world;
}

// A "callu" leg that, after each audio frame it reads, reads one H.264
// access unit of the list, and records the video written to it.
class VideoTestLeg : public CallTestLeg {
public:
    KVRStatus readRawFrame(KVRFrame* frame) override
    {
        VideoWorld& w = videoWorld();
        {
            std::lock_guard<std::mutex> lock(w.mutex);
            if (m_audioNext || w.sent >= w.toSend.size()) {
                m_audioNext = false;
                frame->videoMarker = 0;
                return CallTestLeg::readRawFrame(frame);
            }
            const std::vector<uint8_t>& unit = w.toSend[w.sent++];
            std::memcpy(frame->data, unit.data(), unit.size());
            frame->length = static_cast<uint32_t>(unit.size());
        }
        m_audioNext = true;
        frame->setCodec(getVideoCodec());
        frame->videoMarker = 1;
        frame->duration = 0;
        frame->flags = 0;
        return 0;
    }
    KVRStatus writeRawFrame(KVRFrame* frame) override
    {
        if (frame->videoMarker != 1)
            return CallTestLeg::writeRawFrame(frame);
        VideoWorld& w = videoWorld();
        std::lock_guard<std::mutex> lock(w.mutex);
        // Each unit comes between two start codes: keep the leading one.
        w.received.insert(w.received.end(), frame->data, frame->data + (frame->length >= 4 ? frame->length - 4 : 0));
        return 0;
    }

private:
    bool m_audioNext = true;
};

class VideoTestLegFactory : public KvrPluginFactory<KVRCallLeg> {
public:
    KVRCallLeg* create() override
    {
        VideoTestLeg* leg = new VideoTestLeg();
        KVRPluginManager* plugins = KVRPluginManager::getInstance();
        leg->setReadCodec(plugins->getNewCodec(ZQString(u"G711u")));
        leg->setWriteCodec(plugins->getNewCodec(ZQString(u"G711u")));
        leg->setVideoCodec(plugins->getNewCodec(ZQString(u"H264")));
        CallTestWorld::instance().noteMade(leg->getuuid());
        return leg;
    }
    int destroy(KVRCallLeg* leg) override
    {
        delete leg;
        return 0;
    }
};

// Events of the simulator's log of one kind.
std::vector<std::string> events(rtmpsim::Simulator& sim, const std::string& kind)
{
    std::vector<std::string> out;
    for (const std::string& line : sim.events()) {
        if (line.find("\"event\": \"" + kind + "\"") != std::string::npos)
            out.push_back(line);
    }
    return out;
}

// Codec name and duration in seconds (-1 when unknown) of the first
// stream of a media file, as ffprobe reads them.
std::pair<std::string, double> probeAudio(const std::string& path)
{
    const std::string probe = rtmptest::run("ffprobe -v error -show_entries stream=codec_name:format=duration "
                                            "-of default=nw=1 '" + path + "'");
    const size_t codec = probe.find("codec_name=");
    const size_t duration = probe.find("duration=");
    return {codec == std::string::npos ? probe : probe.substr(codec + 11, probe.find('\n', codec) - codec - 11),
            duration == std::string::npos ? -1.0 : std::atof(probe.c_str() + duration + 9)};
}

// Power of one frequency in 8 kHz samples: the mean over 40 ms windows
// (Hann-weighted, Goertzel), so that gaps between frames do not cancel it.
double tonePower(const std::vector<short>& pcm, double hertz)
{
    const size_t window = 320;
    const double k = 2 * std::cos(2 * M_PI * hertz / 8000.0);
    double sum = 0;
    size_t windows = 0;
    for (size_t at = 0; at + window <= pcm.size(); at += window, ++windows) {
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < window; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / (window - 1));
            const double s0 = hann * pcm[at + i] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        sum += s1 * s1 + s2 * s2 - k * s1 * s2;
    }
    return windows > 0 ? sum / static_cast<double>(windows) : 0;
}

// Audio tags of an FLV file: (header byte, payload bytes).
std::vector<std::pair<int, size_t>> audioTags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> s((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::pair<int, size_t>> tags;
    size_t pos = 13;
    while (pos + 11 <= s.size()) {
        const size_t length = (size_t(s[pos + 1]) << 16) | (size_t(s[pos + 2]) << 8) | s[pos + 3];
        if (pos + 11 + length > s.size())
            break;
        if (s[pos] == 8 && length > 0)
            tags.emplace_back(s[pos + 11], length - 1);
        pos += 11 + length + 4;
    }
    return tags;
}

// The count of an FLV file's AVC frame tags (not the sequence header).
size_t videoFrameTags(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> s((std::istreambuf_iterator<char>(in)), {});
    size_t frames = 0;
    size_t pos = 13;
    while (pos + 11 <= s.size()) {
        const size_t length = (size_t(s[pos + 1]) << 16) | (size_t(s[pos + 2]) << 8) | s[pos + 3];
        if (pos + 11 + length > s.size())
            break;
        if (s[pos] == 9 && length > 1 && s[pos + 12] == 1)
            ++frames;
        pos += 11 + length + 4;
    }
    return frames;
}

class RtmpMediaCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_media = rtmptest::makeTempDir("rtmpmedia");
        for (const auto& [name, tone] : {std::pair<const char*, int>{"srvA", 440}, {"srvB", 660}}) {
            const std::string cmd = "ffmpeg -y -loglevel error -f lavfi -i sine=frequency=" + std::to_string(tone) +
                                    ":sample_rate=8000 -t 6 -c:a pcm_alaw -ar 8000 -ac 1 -f flv '" + s_media + "/" +
                                    name + ".flv'";
            if (std::system(cmd.c_str()) != 0) {
                s_error = "ffmpeg did not make " + std::string(name);
                return;
            }
        }
        // Thirty frames of libx264 with delimiters, as a raw stream for the
        // test leg and as an FLV for the simulator to play.
        const std::string x264 = "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 30 -pix_fmt yuv420p -c:v libx264 "
                                 "-profile:v baseline -x264-params aud=1:keyint=10 ";
        if (std::system(("ffmpeg -y -loglevel error " + x264 + "-bsf:v h264_mp4toannexb -f h264 '" + s_media +
                         "/source.h264'").c_str()) != 0 ||
            std::system(("ffmpeg -y -loglevel error " + x264 + "-f flv '" + s_media + "/vidA.flv'").c_str()) != 0) {
            s_error = "ffmpeg did not make the H.264 sources";
            return;
        }
        s_sim = new rtmpsim::Simulator();
        if (!s_sim->start(kScenario, {"--media", s_media})) {
            s_error = "the simulator did not start";
            return;
        }
        const std::string host = "127.0.0.1:" + std::to_string(s_sim->port);
        const std::string xml = R"(<rtmp>
  <Registrations><LegService><Server host=")" + host + R"(">LegReg</Server></LegService></Registrations>
  <Profiles>
    <Profile><ProfileID>M</ProfileID><Server>)" + host + R"(</Server><Application>legs</Application>
      <Instance>m</Instance><Context>rtmpmedia</Context></Profile>
    <Profile><ProfileID>V</ProfileID><Server>)" + host + R"(</Server><Application>legs</Application>
      <Instance>v</Instance><Context>rtmpvideo</Context></Profile>
  </Profiles>
  <CallLegs><Audio><SilenceLevel>0</SilenceLevel></Audio></CallLegs>
</rtmp>)";
        // A server's leg starts at once, before the server's choice of
        // codec can arrive, and the workflow bridges it at once.
        const std::string media = callTestContext("rtmpmedia", "bridge", "callau|1000");
        if (!rtmplegs::startRtmpTestGateway(media +
                                                callTestContext("rtmpvideo", "bridge", "callv|1000"),
                                            xml, s_error, [] {
                                                // Dumps of every leg of legs/m, for the whole call, under
                                                // the media folder.
                                                const std::string ini = s_media + "/dumps.ini";
                                                std::ofstream(ini) << "SERVER.DUMPAUDIO.DURATION=-1\nROOT=" << s_media
                                                                   << "\nSERVER.DUMPAUDIO.BASEPATH=dumps\n";
                                                ZQConfig::processKeyValueFile(ZQString(ini.c_str()));
                                                KVRPluginManager::getInstance()->AddAudioDumpConfig(ZQString("legs"),
                                                                                                    ZQString("m"));
                                                KVRPluginManager::getInstance()->registerCallLegPluginFactory(
                                                    ZQString(u"callau"), new CallTestLegFactory(u"G711a", u"G711u"));
                                            }))
            return;
        KVRPluginManager::getInstance()->registerCallLegPluginFactory(ZQString(u"callv"), new VideoTestLegFactory());
        s_url = "rtmp://" + host + "/legs/m";
        const std::string videoUrl = "rtmp://" + host + "/legs/v";
        RTMPConnectionManagerPtr manager = RTMPConnectionManager::peekInstance();
        s_ready = waitFor(
            [&] {
                return manager->findConnectedLegService(ZQString(s_url.c_str())) &&
                       manager->findConnectedLegService(ZQString(videoUrl.c_str()));
            },
            20);
        if (!s_ready)
            s_error = "the leg service did not connect: " + s_sim->dump();
    }

    static void TearDownTestSuite()
    {
        KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK);
        delete s_sim;
        s_sim = nullptr;
        rtmptest::removeDir(s_media);
        removeCallTestGateway();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_ready) << s_error;
        CallTestScript script;
        script.pacedSource = true;
        CallTestWorld::instance().setScript(script);
        m_before = CallTestWorld::instance().made().size();
    }

    void TearDown() override { KVRCallLegManager::getInstance()->hangupAllLegs(KVR_CAUSE_OK); }

    // A server leg bridged to a test leg: the RTMP leg's uuid, its
    // published stream's name and the test leg's uuid.
    bool call(const std::string& reference, std::string& uuid, std::string& published, std::string& callee,
              const char* app = kApp, const char* service = "S")
    {
        s_sim->order(app, "[{\"send_array\": " +
                              serverArray(2, service, {"CreateOutGoingCall", "bob", "1000", reference, "Bob", "42"}) +
                              "}]");
        if (!waitArrays(*s_sim, {{7, "onLeg"}, {12, reference}}, 1))
            return false;
        const rtmplegs::SimArray onLeg = findArrays(*s_sim, {{7, "onLeg"}, {12, reference}})[0];
        uuid = onLeg.at(1);
        published = onLeg.at(10);
        if (!waitArrays(*s_sim, {{1, uuid}, {9, "message.indication.remoteAnswer"}}, 1))
            return false;
        CallTestWorld& world = CallTestWorld::instance();
        world.poll(milliseconds(15000), [&] { return world.made().size() > m_before; });
        callee = world.made().size() > m_before ? world.made()[m_before] : std::string();
        return !callee.empty();
    }

    static void toLeg(const std::string& uuid, const std::vector<std::string>& params, const char* app = kApp)
    {
        s_sim->order(app, "[{\"send_array\": " + serverArray(1, uuid, params) + "}]");
    }

    static std::string recordingOf(const std::string& published)
    {
        std::string name = published;
        for (char& c : name)
            c = c == '/' ? '_' : c;
        return s_media + "/" + name + ".flv";
    }

    // The mu-law the test leg was written since its write number from.
    static std::vector<short> heard(const std::string& uuid, size_t from)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        KVRCodecPtr mulaw = KVRPluginManager::getInstance()->getNewCodec(ZQString(u"G711u"));
        std::vector<short> pcm;
        std::lock_guard<std::mutex> lock(record->mutex);
        for (size_t i = from; i < record->writes.size(); ++i) {
            short out[512];
            unsigned int bytes = sizeof out;
            if (mulaw->decode(record->writes[i].data(), static_cast<unsigned int>(record->writes[i].size()), out,
                              &bytes) == 0)
                pcm.insert(pcm.end(), out, out + bytes / 2);
        }
        return pcm;
    }

    static size_t writes(const std::string& uuid)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->writes.size();
    }

    static size_t written(const std::string& uuid)
    {
        auto record = CallTestWorld::instance().record(ZQString(uuid.c_str()));
        std::lock_guard<std::mutex> lock(record->mutex);
        return static_cast<size_t>(record->bytesWritten);
    }

    static std::string s_error;
    static bool s_ready;
    static std::string s_url;
    static std::string s_media;
    static rtmpsim::Simulator* s_sim;
    size_t m_before = 0;
};

std::string RtmpMediaCalls::s_error;
bool RtmpMediaCalls::s_ready = false;
std::string RtmpMediaCalls::s_url;
std::string RtmpMediaCalls::s_media;
rtmpsim::Simulator* RtmpMediaCalls::s_sim = nullptr;

TEST_F(RtmpMediaCalls, PlayedALawReachesTheTestLegAndTheTestLegsAudioIsRecordedAndDumped)
{
    std::string uuid, published, callee;
    ASSERT_TRUE(call("ref-audio", uuid, published, callee)) << s_sim->dump();
    const auto answered = std::chrono::steady_clock::now();
    std::string dumps;
    if (KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(uuid.c_str())))
        dumps = rtmplegs::mb(leg->getAudioDumpDir());
    ASSERT_FALSE(dumps.empty());
    ASSERT_TRUE(waitFor([&] { return !events(*s_sim, "publish").empty(); }, 10)) << s_sim->dump();
    EXPECT_NE(events(*s_sim, "publish").back().find(published), std::string::npos);

    const size_t before = written(callee);
    toLeg(uuid, {"AddPLQToServerStream", "srvA"});
    ASSERT_TRUE(waitFor([&] { return !events(*s_sim, "play").empty(); }, 10)) << s_sim->dump();
    EXPECT_NE(events(*s_sim, "play").back().find("\"found\": true"), std::string::npos);
    // Two seconds of the server's audio reach the test leg (as its codec).
    EXPECT_TRUE(waitFor([&] { return written(callee) >= before + 2 * 8000; }, 15))
        << written(callee) - before << " bytes";

    // One more second of the server's audio at the test leg.
    const size_t more = written(callee) + 8000;
    EXPECT_TRUE(waitFor([&] { return written(callee) >= more; }, 15));
    // The call lasts from the answer to the server's hang-up.
    const double call = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    toLeg(uuid, {"onLegStatus", "leg.state.hangup", "200"});
    ASSERT_TRUE(waitFor([&] { return !KVRCallLegManager::getInstance()->locateAndUse(ZQString(uuid.c_str())); }, 15));
    ASSERT_TRUE(waitFor([&] { return !events(*s_sim, "delete-stream").empty(); }, 10)) << s_sim->dump();

    const std::string recording = recordingOf(published);
    const std::vector<std::pair<int, size_t>> tags = audioTags(recording);
    ASSERT_GT(tags.size(), 50u);
    // Every audio message of the call, from the first, in mu-law (header
    // 0x80): the leg was bridged at once, before the server's codec came.
    size_t bytes = 0, others = 0;
    for (const auto& [header, length] : tags) {
        others += header != 0x80 ? 1 : 0;
        bytes += length;
    }
    EXPECT_EQ(others, 0u) << "of " << tags.size() << " audio messages, the first with header " << tags[0].first;
    const auto [codec, duration] = probeAudio(recording);
    EXPECT_EQ(codec, "pcm_mulaw");
    const double audio = static_cast<double>(bytes) / 8000.0;
    EXPECT_NEAR(duration, audio, 0.05 * audio);

    // The RTMP leg's dumps of what it was written: the test leg's A-law as
    // it came, decoded, and as sent, each over the call's duration.
    const struct {
        const char* file;
        const char* codec;
    } dumped[] = {{"FromSipIncomingAudioData.flv", "pcm_alaw"},
                  {"FromSipDecodedAudioData.flv", "pcm_s16le"},
                  {"FromSipOutgoingAudioData.flv", "pcm_mulaw"}};
    for (const auto& d : dumped) {
        const auto [dumpCodec, dumpDuration] = probeAudio(dumps + "/" + d.file);
        EXPECT_EQ(dumpCodec, d.codec) << d.file;
        EXPECT_NEAR(dumpDuration, call, 0.05 * call) << d.file;
    }
}

TEST_F(RtmpMediaCalls, TwoPlayedStreamsAreMixedAndRemovingOneStopsIt)
{
    CallTestScript script;
    script.pacedSource = true;
    script.keepBytes = true;
    CallTestWorld::instance().setScript(script);
    std::string uuid, published, callee;
    ASSERT_TRUE(call("ref-mix", uuid, published, callee)) << s_sim->dump();
    const size_t plays = events(*s_sim, "play").size();
    toLeg(uuid, {"AddPLQToServerStream", "srvA", "srvB"});
    ASSERT_TRUE(waitFor([&] { return events(*s_sim, "play").size() >= plays + 2; }, 10)) << s_sim->dump();
    // Half a second of both tones after both streams have started: 25
    // writes of 20 ms skipped first.
    const size_t started = writes(callee);
    ASSERT_TRUE(waitFor([&] { return writes(callee) >= started + 25; }, 15));
    size_t from = writes(callee);
    ASSERT_TRUE(waitFor([&] { return writes(callee) >= from + 25; }, 15));
    const std::vector<short> both = heard(callee, from);
    EXPECT_GT(tonePower(both, 440), 20 * tonePower(both, 1000));
    EXPECT_GT(tonePower(both, 660), 20 * tonePower(both, 1000));

    const size_t deletes = events(*s_sim, "delete-stream").size();
    toLeg(uuid, {"RemovePLQToServerStream", "srvB"});
    ASSERT_TRUE(waitFor([&] { return events(*s_sim, "delete-stream").size() > deletes; }, 10)) << s_sim->dump();
    // 300 ms (15 writes) for what was mixed of it to pass.
    const size_t removed = writes(callee);
    ASSERT_TRUE(waitFor([&] { return writes(callee) >= removed + 15; }, 15));
    from = writes(callee);
    ASSERT_TRUE(waitFor([&] { return writes(callee) >= from + 25; }, 15));
    const std::vector<short> one = heard(callee, from);
    EXPECT_GT(tonePower(one, 440), 20 * tonePower(one, 1000));
    EXPECT_LT(tonePower(one, 660), tonePower(one, 440) / 100);
}

TEST_F(RtmpMediaCalls, H264TravelsBothWaysBetweenTheServerAndAVideoTestLeg)
{
    const std::vector<std::vector<uint8_t>> frames = accessUnits(readFile(s_media + "/source.h264"));
    ASSERT_EQ(frames.size(), 30u);
    {
        std::lock_guard<std::mutex> lock(videoWorld().mutex);
        videoWorld().toSend = frames;
        videoWorld().sent = 0;
        videoWorld().received.clear();
    }
    std::string uuid, published, callee;
    ASSERT_TRUE(call("ref-video", uuid, published, callee, kVideoApp, "V")) << s_sim->dump();
    toLeg(uuid, {"AddPLQToServerStream", "vidA"}, kVideoApp);
    // The played file's 30 frames arrive within its 1.2 s; the test leg's
    // own frames go out meanwhile.
    ASSERT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(videoWorld().mutex);
            return slices(videoWorld().received) >= 30 && videoWorld().sent >= 30;
        },
        15));
    // The server has recorded the frames sent but the last.
    EXPECT_TRUE(waitFor([&] { return videoFrameTags(recordingOf(published)) >= 29; }, 15));
    toLeg(uuid, {"onLegStatus", "leg.state.hangup", "200"}, kVideoApp);
    ASSERT_TRUE(waitFor([&] { return !KVRCallLegManager::getInstance()->locateAndUse(ZQString(uuid.c_str())); }, 15));

    // Server to test leg: Annex-B that decodes cleanly to the 30 frames.
    const std::string received = s_media + "/received.h264";
    {
        std::lock_guard<std::mutex> lock(videoWorld().mutex);
        std::ofstream(received, std::ios::binary)
            .write(reinterpret_cast<const char*>(videoWorld().received.data()),
                   static_cast<std::streamsize>(videoWorld().received.size()));
    }
    const std::string errors = rtmptest::run("ffmpeg -v error -f h264 -i '" + received + "' -f null - 2>&1");
    EXPECT_TRUE(errors.empty()) << errors.substr(0, 2000);
    const std::string decoded = rtmptest::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                              "stream=nb_read_frames -of csv=p=0 -f h264 '" + received + "'");
    EXPECT_EQ(std::atoi(decoded.c_str()), 30) << decoded;

    // Test leg to server: h264 at the source size, every frame but at
    // most the last, which the sender still holds.
    const std::string probe = rtmptest::run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                            recordingOf(published) + "'");
    EXPECT_EQ(probe.rfind("h264,176,144,", 0), 0u) << probe;
    const int recorded = std::atoi(probe.substr(probe.rfind(',') + 1).c_str());
    EXPECT_GE(recorded, 29) << probe;
    EXPECT_LE(recorded, 30) << probe;
}

} // namespace
