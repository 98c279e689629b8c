// The RTMP plug-in as a user meets it: KVRMain -console with KVRProtoRTMP in
// mod/, registries pointing at the media-server simulator (and one host that
// never answers). The status command prints the document, the configuration
// command reaches the server without its passcode reaching the log, and
// "shutdown" closes the connected registries once.
#include <gtest/gtest.h>

#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpSimPeer.h"
#include "tests/protocols/sip/SipPeerTestSupport.h"

namespace {

namespace fs = std::filesystem;
using sippeer::Process;
using sippeer::readWhole;

const char kPasscode[] = "SENTINEL-rtmp-pw-77";

TEST(RtmpGateway, ConsoleStatusConfigurationAndShutdown)
{
    const char* plugin = std::getenv("KVR_RTMP_PLUGIN");
    GatewayTree tree("kvr-rtmpgw");
    ASSERT_TRUE(tree.ready() && plugin != nullptr);
    fs::copy_file(plugin, tree.root() / "mod" / "KVRProtoRTMP.so");

    rtmpsim::Simulator sim;
    ASSERT_TRUE(sim.start(R"({"apps": {"registry/LegReg": {"on_connect": [
        {"delay": 0.3, "call": "onRequest", "args": ["S", "rtmp://X/A/B"]},
        {"delay": 0.3, "call": "onRequest", "args": ["S", "rtmp://X/A/B"]}]}}})"));
    std::string host = "127.0.0.1:" + std::to_string(sim.port);
    std::string silent = "127.0.0.1:" + std::to_string(sim.silentPort);
    sippeer::writeWhole(tree.root() / "conf" / "rtmp.xml", R"(<RTMPConfig>
  <Registrations>
    <LegService><Server host=")" + host + R"(">LegReg</Server><Server host=")" + silent +
                                                         R"(">Quiet</Server></LegService>
    <ControlService><Server host=")" + host + R"(">CtlReg</Server></ControlService>
  </Registrations>
  <Profiles><EnableAutoProfile>true</EnableAutoProfile></Profiles>
</RTMPConfig>)");
    std::string plqmg = readWhole(tree.root() / "conf" / "plqmg.xml");
    size_t level = plqmg.find("<logLevel>INFO</logLevel>");
    if (level != std::string::npos)
        plqmg.replace(level, 25, "<logLevel>DEBUG</logLevel>");
    sippeer::writeWhole(tree.root() / "conf" / "plqmg.xml", plqmg);
    // Log lines reach the files within 50 ms, so that the test can wait on
    // them.
    std::string http = readWhole(tree.root() / "conf" / "http.xml");
    const size_t logging = http.find("<Logging>");
    ASSERT_NE(logging, std::string::npos);
    http.insert(logging + 9, "<UpdateInterval>50</UpdateInterval>");
    sippeer::writeWhole(tree.root() / "conf" / "http.xml", http);

    fs::path output = tree.root() / "gateway.out";
    Process gateway({tree.program().string(), "-console"}, output, tree.root(),
                    {"KVR_RUN_DIR=" + tree.runDir().string(),
                     "KVR_OBJECT_PREFIX=rtmpgw" + std::to_string(::getpid()) + "_"},
                    true);
    ASSERT_TRUE(gateway.started());
    auto out = [&] { return readWhole(output); };
    auto command = [&](const std::string& line) {
        size_t from = out().size();
        gateway.send(line + "\n");
        rtmpsim::waitFor([&] { return out().find("KVR@", from) != std::string::npos; }, 10);
        std::string text = out();
        return from < text.size() ? text.substr(from) : std::string();
    };
    ASSERT_TRUE(rtmpsim::waitFor([&] { return out().find("KVR@") != std::string::npos; }, 20)) << out();
    ASSERT_TRUE(rtmpsim::waitFor(
        [&] { return sim.find({"\"event\": \"connect\"", "\"app\": \"B\""}).size() == 1; }, 15))
        << sim.dump() << out();
    ASSERT_TRUE(rtmpsim::waitFor(
        [&] { return sim.find({"\"event\": \"connect\"", "\"app\": \"registry/CtlReg\""}).size() == 1; }, 15));

    // The second request has been made and refused (its log line) before
    // the status.
    ASSERT_TRUE(rtmpsim::waitFor(
        [&] { return sim.find({"\"event\": \"action\"", "\"app\": \"registry/LegReg\""}).size() == 2; }, 10));
    const std::string refused = "Request Rejected, Call Leg Service already exists for rtmp://" + host + "/B";
    ASSERT_TRUE(rtmpsim::waitFor([&] { return tree.logs().find(refused) != std::string::npos; }, 10)) << tree.logs();
    std::string status = command("getPluginStatus_rtmp");
    EXPECT_NE(status.find("<Status><Registrations><LegService>"), std::string::npos) << status;
    EXPECT_NE(status.find("<ServiceName>LegReg</ServiceName><Status>Connected</Status>"), std::string::npos) << status;
    EXPECT_NE(status.find("<ServiceName>Quiet</ServiceName><Status>Disconnected</Status>"), std::string::npos);
    EXPECT_NE(status.find("<LegServicesCount>1</LegServicesCount>"), std::string::npos);
    EXPECT_NE(status.find("<Url>rtmp://" + host + "/B</Url>"), std::string::npos);

    command("changePluginConf_rtmp createService,LegService," + sim.url("adm") + "," + kPasscode + ",admname");
    ASSERT_TRUE(rtmpsim::waitFor(
        [&] { return !sim.find({"\"event\": \"connect\"", "\"app\": \"adm\""}).empty(); }, 10))
        << sim.dump();
    EXPECT_NE(sim.find({"\"event\": \"connect\"", "\"app\": \"adm\""})[0].find(
                  std::string("\"args\": [\"admname\", \"") + kPasscode + "\"]"),
              std::string::npos);
    command("changePluginConf_rtmp makeService,LegService," + sim.url("x") + "," + kPasscode);

    auto started = std::chrono::steady_clock::now();
    gateway.send("shutdown\n");
    EXPECT_TRUE(rtmpsim::waitFor([&] { return out().find("Shutdown Completed") != std::string::npos; }, 20)) << out();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    int code = -1;
    EXPECT_TRUE(gateway.wait(15000, code));
    EXPECT_EQ(code, 0);
    auto closes = [&](const char* app) {
        return sim.find({"\"event\": \"close\"", std::string("\"app\": \"") + app + "\"", "\"by\": \"peer\""}).size();
    };
    EXPECT_EQ(closes("registry/LegReg"), 1u) << sim.dump();
    EXPECT_EQ(closes("registry/CtlReg"), 1u);
    std::string logs = tree.logs();
    EXPECT_NE(logs.find("Console Command [changePluginConf_rtmp]"), std::string::npos);
    EXPECT_NE(logs.find("Invalid cmd: makeService,LegService,"), std::string::npos);
    EXPECT_EQ(logs.find(kPasscode), std::string::npos) << "the passcode reached the log";
    EXPECT_NE(logs.find("Success: Registry Connection to rtmp://" + host + "/registry/LegReg"), std::string::npos);
    EXPECT_NE(logs.find("Request Rejected, Call Leg Service already exists for rtmp://" + host + "/B"),
              std::string::npos)
        << sim.dump();
    EXPECT_EQ(sim.find({"\"event\": \"connect\"", "\"app\": \"B\""}).size(), 1u);
    EXPECT_EQ(out().find(kPasscode), std::string::npos);
}

// A leg service asked for on the console, with a profile and the pool at
// 10/12/5: one main connection and three auxiliary ones, all with the
// profile's passcode, which reaches no log; a URL's password is masked and
// a service name too long for the connect arguments is refused.
TEST(RtmpGateway, ConsoleLegServiceWithThePoolKeepsSecretsOutOfTheLogs)
{
    const char* plugin = std::getenv("KVR_RTMP_PLUGIN");
    GatewayTree tree("kvr-rtmppool");
    ASSERT_TRUE(tree.ready() && plugin != nullptr);
    fs::copy_file(plugin, tree.root() / "mod" / "KVRProtoRTMP.so");
    rtmpsim::Simulator sim;
    // A registry asks for a service whose name does not fit the connect
    // arguments.
    ASSERT_TRUE(sim.start(R"({"apps": {"registry/LongReg": {"on_connect": [{"delay": 0.2, "call": "onRequest",
        "args": [")" + std::string(20000, 'n') + R"(", "rtmp://X/A/long/inst"]}]}}})"));
    std::string host = "127.0.0.1:" + std::to_string(sim.port);
    const std::string urlPassword = "URLPW-secret-55";
    sippeer::writeWhole(tree.root() / "conf" / "rtmp.xml", R"(<RTMPConfig>
  <Registrations><LegService><Server host=")" + host + R"(">LongReg</Server></LegService></Registrations>
  <Profiles><EnableAutoProfile>true</EnableAutoProfile>
    <Profile><ProfileID>P</ProfileID><Server>)" + host + R"(</Server><Application>app</Application>
      <Instance>inst</Instance><PassCode>)" + kPasscode + R"(</PassCode></Profile></Profiles>
  <AuxConnectionPool enabled="true"><LoadPerConnection>5</LoadPerConnection><MinFreeSlots>10</MinFreeSlots>
    <MaxFreeSlots>12</MaxFreeSlots></AuxConnectionPool>
</RTMPConfig>)");
    fs::path output = tree.root() / "gateway.out";
    Process gateway({tree.program().string(), "-console"}, output, tree.root(),
                    {"KVR_RUN_DIR=" + tree.runDir().string(),
                     "KVR_OBJECT_PREFIX=rtmppool" + std::to_string(::getpid()) + "_"},
                    true);
    ASSERT_TRUE(gateway.started());
    auto out = [&] { return readWhole(output); };
    ASSERT_TRUE(rtmpsim::waitFor([&] { return out().find("KVR@") != std::string::npos; }, 20)) << out();
    gateway.send("changePluginConf_rtmp createService,LegService,rtmp://" + host + "/app/inst\n");
    ASSERT_TRUE(rtmpsim::waitFor(
        [&] { return sim.find({"\"event\": \"connect\"", "KVR Aux Leg Service 1.0"}).size() == 3; }, 20))
        << sim.dump() << out();
    std::vector<std::string> main = sim.find({"\"event\": \"connect\"", "KVR Leg Service 1.0"});
    ASSERT_EQ(main.size(), 1u);
    EXPECT_NE(main[0].find(std::string("\"args\": [\"admin\", \"") + kPasscode + "\"]"), std::string::npos) << main[0];
    for (const std::string& aux : sim.find({"\"event\": \"connect\"", "KVR Aux Leg Service 1.0"}))
        EXPECT_NE(aux.find(std::string("\"args\": [\"admin\", \"") + kPasscode + "\"]"), std::string::npos) << aux;

    gateway.send("changePluginConf_rtmp createService,LegService,rtmp://user:" + urlPassword + "@" + host +
                 "/cred/inst\n");
    ASSERT_TRUE(rtmpsim::waitFor([&] { return tree.logs().find("refused: service name and passcode take") !=
                                              std::string::npos; }, 20)) << out();
    gateway.send("shutdown\n");
    int code = -1;
    EXPECT_TRUE(gateway.wait(20000, code));
    EXPECT_TRUE(sim.find({"\"event\": \"connect\"", "\"app\": \"long/inst\""}).empty());
    std::string logs = tree.logs();
    EXPECT_EQ(logs.find(kPasscode), std::string::npos) << "the passcode reached the log";
    EXPECT_EQ(logs.find(urlPassword), std::string::npos) << "the URL's password reached the log";
    EXPECT_EQ(out().find(kPasscode), std::string::npos);
}

} // namespace
