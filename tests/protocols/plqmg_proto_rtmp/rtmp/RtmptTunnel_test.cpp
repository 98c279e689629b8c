// RTMP over HTTP and HTTPS: the client against nginx through the test's
// tunnel relay (itself checked with rtmpdump), the relay's record of the
// requests, broken tunnel answers, and RTMPS through stunnel with a CA
// made for the test.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmptTunnel.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetStream.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"
#include "platform/zqEnvironment.h"
#include "tests/WaitSupport.h"

using namespace rtmptest;

namespace {

using RtmptTunnelTest = NginxFixture;

TEST(RtmptTunnelParseTest, OpenAnswersAndPollDelays)
{
    // The id is the text before the first line feed, and what follows it is ignored, so
    // "abcd\nmore" gives "abcd". An empty id, a missing line feed, and a slash, dot or space
    // inside the id are refused. The two rows of B pin the length limit: 31 characters pass, 32 do
    // not.
    struct Case {
        std::string answer;
        bool ok;
        std::string id;
    } cases[] = {
        {"abcd\n", true, "abcd"},
        {"abcd\nmore", true, "abcd"},
        {"\nabcd", false, ""},
        {std::string(40, 'A'), false, ""},
        {std::string(31, 'B') + "\n", true, std::string(31, 'B')},
        {std::string(32, 'B') + "\n", false, ""},
        {"ab/../c\n", false, ""},
        {"a b\n", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::string id;
        EXPECT_EQ(RtmptTunnel::parseOpenResponse(reinterpret_cast<const uint8_t*>(c.answer.data()), c.answer.size(), &id),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(id, c.id);
        }
    }
    // 99 is none of the expected delays, so a call that returned true without writing its result
    // would fail on the first row.
    uint32_t delay = 99;
    // Every row fits (byte - 1) * 16 milliseconds: 0x03 gives 2 * 16 = 32 and 0x21 gives 32 * 16 =
    // 512. The even byte 0x04 tried after the loop lies between two accepted values and must still
    // be refused.
    const std::pair<uint8_t, uint32_t> delays[] = {{0x01, 0}, {0x03, 32}, {0x05, 64}, {0x09, 128}, {0x11, 256}, {0x21, 512}};
    for (const auto& [byte, ms] : delays) {
        EXPECT_TRUE(RtmptTunnel::pollDelayFromByte(byte, &delay));
        EXPECT_EQ(delay, ms);
    }
    EXPECT_FALSE(RtmptTunnel::pollDelayFromByte(0x04, &delay));
}

TEST_F(RtmptTunnelTest, RelayServesRtmpdump)
{
    if (!exists("/usr/bin/rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    Relay relay;
    ASSERT_TRUE(relay.start(server.port, server.dir));
    ChildProcess ffmpeg;
    // With -re ffmpeg sends at playing speed, so the stream stays live while it is dumped. Its 30
    // seconds cover the longest wait for the publish, 20 seconds, plus the 6 seconds rtmpdump may
    // run.
    ASSERT_TRUE(ffmpeg.start({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                              "sine=frequency=440:sample_rate=44100", "-t", "30", "-c:a", "aac", "-f", "flv",
                              server.url("live") + "/kvrdump"}));
    // nginx has the stream published.
    ASSERT_TRUE(kvrtest::waitUntil("the publish", [&] { return server.log().find("publish: name='kvrdump'") != std::string::npos; },
                                   std::chrono::seconds(20))) << server.log();
    std::string out = server.dir + "/dump.flv";
    run("timeout -s INT 6 rtmpdump -q -r '" + relay.url("rtmpt", "live") + "' -y kvrdump --live --stop 2 -o '" + out +
        "' 2>&1");
    // Opening at the end makes tellg return the file size. If the dump was never written, tellg
    // returns -1, which fails the signed comparison below.
    std::ifstream in(out, std::ios::binary | std::ios::ate);
    EXPECT_GT(int64_t(in.tellg()), 1000) << server.log();
    // A recorded request shows that the dump went through the relay and not straight to nginx.
    EXPECT_FALSE(relay.lines().empty());
}

TEST_F(RtmptTunnelTest, PublishesAndPlaysThroughTheTunnel)
{
    Relay relay;
    ASSERT_TRUE(relay.start(server.port, server.dir));
    std::string flv = server.dir + "/source.flv";
    ASSERT_TRUE(makeTestFlv(flv, 4));
    std::vector<FlvTag> tags = readFlvTags(flv);

    // The player asks for the name before anyone publishes it, so it is already waiting when the
    // media starts.
    ClientRig player;
    ASSERT_TRUE(player.connect(relay.url("rtmpt", "live"))) << server.log();
    RecordingStreamSink playSink;
    INetStream* played = player.connection->createStream(&playSink);
    ASSERT_TRUE(played->play("kvrtun", -1000, -1, 0, 0));

    ClientRig publisher;
    ASSERT_TRUE(publisher.connect(relay.url("rtmpt", "live")));
    EXPECT_EQ(static_cast<WdxNetConnection*>(publisher.connection)->core().engine().transportMode(), 1);
    RecordingStreamSink publishSink;
    auto* stream = static_cast<WdxNetStream*>(publisher.connection->createStream(&publishSink));
    ASSERT_TRUE(stream->publish("kvrtun", "live"));
    ASSERT_TRUE(publishSink.waitUntil([&] { return publishSink.hasStatus("NetStream.Publish.Start"); }));
    // The clock starts only once publishing is confirmed. Each tag then waits for start plus its
    // own timestamp, not for the gap since the last tag, so time spent sending does not add up to
    // a drift.
    auto start = Clock::now();
    for (const FlvTag& t : tags) {
        // Real time, so the relayed live stream is played as it goes.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(t.timestamp));
        if (t.type == RTMP_MSG_AMF0_DATA)
            stream->sendData("@setDataFrame", t.data.data(), uint32_t(t.data.size()));
        else
            stream->sendMedia(t.timestamp, t.type, t.data.data(), uint32_t(t.data.size()));
    }
    ASSERT_TRUE(playSink.waitUntil(
        [&] {
            size_t audio = 0;
            for (const auto& d : playSink.data)
                audio += d.type == RTMP_MSG_AUDIO;
            return audio >= 40;
        },
        15000))
        << server.log();
    {
        // The player is still connected here and more messages may arrive, so the lock keeps the
        // list unchanged during the walk.
        std::lock_guard<std::mutex> lock(playSink.mutex);
        uint32_t previous = 0;
        for (const auto& d : playSink.data)
            if (d.type == RTMP_MSG_AUDIO) {
                // Equal timestamps pass; only a step backwards fails.
                EXPECT_GE(d.timestamp, previous);
                previous = d.timestamp;
            }
    }
    publisher.connection->close();
    player.connection->close();

    // What the relay saw: per tunnel, sequence numbers 0, 1, 2, ... without
    // a gap up to the close, never an Expect header, never more than two in
    // flight.
    std::map<std::string, std::set<long>> sequences;
    int opens = 0;
    for (const std::string& line : relay.lines()) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("expect=0"), std::string::npos);
        // The count begins 9 characters on, the length of "inflight=", and stoi stops at the first
        // character that is not a digit.
        size_t at = line.find("inflight=");
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(std::stoi(line.substr(at + 9)), 2);
        std::istringstream fields(line);
        std::string verb, path;
        fields >> verb >> path;
        if (verb == "open") {
            ++opens;
            EXPECT_EQ(path, "/open/1");
            continue;
        }
        // Closing cuts off what is still in flight, so "/close" may follow
        // a number the server never saw.
        if (verb == "close")
            continue;
        // The id lies between the second and the last slash, and the sequence number follows the
        // last. In "/send/abc/5" the last slash is at 9 and the id starts at 6, giving "abc" and
        // 5.
        size_t slash = path.rfind('/');
        size_t idStart = path.find('/', 1) + 1;
        std::string id = path.substr(idStart, slash - idStart);
        // insert reports false for a number already seen, so a repeated request fails here. The
        // set alone would hide it from the gap check below.
        EXPECT_TRUE(sequences[id].insert(std::stol(path.substr(slash + 1))).second);
    }
    // One open for each of the two clients, so neither replaced its tunnel along the way.
    EXPECT_EQ(opens, 2);
    ASSERT_EQ(sequences.size(), 2u);
    for (const auto& [id, numbers] : sequences) {
        SCOPED_TRACE(id);
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(*numbers.begin(), 0);
        // The numbers are distinct and start at 0, so the largest equals the count minus one only
        // if none is missing: {0, 1, 2} ends at 2, while {0, 1, 3} ends at 3 and fails.
        EXPECT_EQ(*numbers.rbegin(), long(numbers.size()) - 1);
    }
}

TEST_F(RtmptTunnelTest, BrokenTunnelAnswersEndOrFailTheConnection)
{
    struct Case {
        const char* mode;
        const char* expected;
    } cases[] = {
        {"even", "NetConnection.Connect.Closed"},
        {"nolf", "NetConnection.Connect.Failed"},
        {"leadinglf", "NetConnection.Connect.Failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode gets a new relay and a new client, so nothing left from one broken answer
        // affects the next.
        Relay relay;
        ASSERT_TRUE(relay.start(server.port, server.dir, c.mode));
        ClientRig client;
        client.connection->connect(relay.url("rtmpt", "live").c_str(), nullptr, 0);
        EXPECT_TRUE(client.sink.waitFor(c.expected, 10000));
        EXPECT_FALSE(client.connection->isConnected());
    }
}

// A CA, and server certificates signed by it, made with openssl.
struct TestPki {
    // True only if every openssl command succeeds; the chain stops at the first failure. Both
    // authorities come first because signing a server certificate needs the issuer's .pem and .key
    // files.
    bool make(const std::string& dir_)
    {
        dir = dir_;
        std::string q = " >/dev/null 2>&1";
        auto ok = [&](const std::string& cmd) { return system((cmd + q).c_str()) == 0; };
        // A self-signed authority. -nodes leaves the key unencrypted, so openssl never stops to
        // ask for a passphrase.
        auto ca = [&](const std::string& name) {
            return ok("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/" + name + ".key -out " + dir +
                      "/" + name + ".pem -days 2 -subj /CN=" + name);
        };
        auto leaf = [&](const std::string& name, const std::string& host, const std::string& issuer) {
            // The temporary stream closes at the end of this statement, so the file is complete
            // before openssl reads it. The host name is added at the signing step through
            // -extfile.
            std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=DNS:" << host << "\n";
            return ok("openssl req -newkey rsa:2048 -nodes -keyout " + dir + "/" + name + ".key -out " + dir + "/" +
                      name + ".csr -subj /CN=" + host) &&
                   ok("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/" + issuer + ".pem -CAkey " +
                      dir + "/" + issuer + ".key -CAcreateserial -days 2 -out " + dir + "/" + name + ".pem -extfile " +
                      dir + "/" + name + ".ext");
        };
        // Each bad certificate is wrong in one way only: "foreign" has the right host but the
        // other issuer, "misnamed" the right issuer but another host. A refusal therefore points
        // to one particular check.
        return ca("kvrca") && ca("otherca") && leaf("good", "localhost", "kvrca") &&
               leaf("foreign", "localhost", "otherca") && leaf("misnamed", "elsewhere.invalid", "kvrca");
    }
    std::string dir;
};

TEST_F(RtmptTunnelTest, RtmpsVerifiesTheServerCertificateAndItsName)
{
    if (!exists("/usr/bin/stunnel4") || !exists("/usr/bin/openssl"))
        GTEST_SKIP() << "stunnel4 or openssl is not installed";
    Relay relay;
    ASSERT_TRUE(relay.start(server.port, server.dir));
    TestPki pki;
    ASSERT_TRUE(pki.make(server.dir));
    // One stunnel serves the three certificates, each on a port of its own.
    std::string conf = server.dir + "/stunnel.conf";
    ChildProcess stunnel;
    // Each call writes the whole configuration again for the ports it is given, so no port from an
    // earlier call remains in it.
    const std::vector<int> ports = kvrtest::startOnFreePorts(3, [&](const std::vector<int>& picked) {
        std::ofstream out(conf);
        out << "foreground = quiet\npid =\noutput = " << server.dir << "/stunnel.log\n";
        // The order here decides which port serves which certificate and must match the unpacking
        // of ports below.
        const char* names[] = {"good", "foreign", "misnamed"};
        for (size_t i = 0; i < picked.size(); ++i)
            out << "[" << names[i] << "]\naccept = 127.0.0.1:" << picked[i] << "\nconnect = 127.0.0.1:" << relay.port
                << "\ncert = " << server.dir << "/" << names[i] << ".pem\nkey = " << server.dir << "/" << names[i]
                << ".key\n";
        // The stream would otherwise stay open until the lambda returns, and stunnel could read a
        // file whose last lines are still buffered.
        out.close();
        return stunnel.startListening({"/usr/bin/stunnel4", conf}, picked);
    });
    ASSERT_EQ(ports.size(), 3u);
    const int good = ports[0], foreign = ports[1], misnamed = ports[2];
    std::string caFile = pki.dir + "/kvrca.pem";
    // Only kvrca is named, so the issuer of the "foreign" certificate is unknown to the client.
    // This has to be set before the first connect below.
    EXPECT_TRUE(zqPlatformSetEnv("KVR_RTMP_CA_FILE", caFile.c_str()));

    {
        ClientRig client;
        ASSERT_TRUE(client.connect("rtmps://localhost:" + std::to_string(good) + "/live")) << server.log();
        RecordingStreamSink sink;
        client.connection->createStream(&sink);
        // A created stream needs an answer from the server, so this shows data passing both ways
        // through TLS and the tunnel, beyond a finished handshake.
        EXPECT_TRUE(sink.waitUntil([&] { return sink.hasStatus("Success|status|StreamCreated"); }));
    }
    for (int port : {foreign, misnamed}) {
        SCOPED_TRACE(port);
        // The relay sits behind stunnel and records requests. An unchanged count after the failure
        // shows that the client gave up before any HTTP request got through.
        size_t before = relay.lines().size();
        ClientRig client;
        auto start = Clock::now();
        client.connection->connect(("rtmps://localhost:" + std::to_string(port) + "/live").c_str(), nullptr, 0);
        ASSERT_TRUE(client.sink.waitFor("NetConnection.Connect.Failed", 10000));
        // A certificate error is not retried.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(relay.lines().size(), before);
    }
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_RTMP_CA_FILE"));
}

} // namespace
