// The connection manager against the media-server simulator, with
// automatic profiles: registries announce themselves and connect, their
// requests open leg and control services, duplicates are refused, ended
// services are dropped by the housekeeping, a refused registry is retried
// at least 10 s apart, so is one whose host takes the connection and never
// answers, the configuration command reaches the server and closing the
// registries is done once, also with a host that never answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/KVRConfigDirs.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "tests/protocols/plqmg_proto_rtmp/plugin/RtmpSimPeer.h"

namespace {

using rtmpsim::jsonNumber;
using rtmpsim::waitFor;

std::string mb(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

bool registryConnected(RTMPConnectionManager* manager, const std::string& key)
{
    for (const auto& table : {manager->legRegistries(), manager->controlRegistries()})
        for (const auto& [k, connection] : table)
            if (mb(k) == key)
                return connection->isConnected();
    return false;
}

TEST(RTMPConnectionManagerSim, RegistriesServicesHousekeepingRetriesAndClose)
{
    rtmpsim::Simulator sim;
    ASSERT_TRUE(sim.start(R"({"apps": {
        "registry/LegReg": {"on_connect": [{"delay": 0.3, "call": "onRequest", "args": ["S", "rtmp://X/A/B"]},
                                           {"delay": 0.5, "call": "onRequest", "args": ["S", "rtmp://Y/A/B"]}]},
        "registry/CtlReg": {"on_connect": [{"delay": 0.3, "call": "onRequest", "args": ["C", "rtmp://X/A/ctl"]}]},
        "registry/Refused": {"reject_first": 2}}})"));
    std::string host = "127.0.0.1:" + std::to_string(sim.port);
    std::string silent = "127.0.0.1:" + std::to_string(sim.silentPort);
    std::string confDir = sim.dir + "/conf";
    std::system(("mkdir -p '" + confDir + "'").c_str());
    rtmpsim::writeFile(confDir + "/rtmp.xml", R"(<rtmp>
  <ConnectionProtocolType>rtmp</ConnectionProtocolType>
  <Registrations>
    <LegService><Server host=")" + host + R"(">LegReg</Server><Server host=")" + host +
                                               R"(">Refused</Server><Server host=")" + silent +
                                               R"(">Silent</Server></LegService>
    <ControlService><Server host=")" + host + R"(">CtlReg</Server></ControlService>
  </Registrations>
  <Profiles><EnableAutoProfile>true</EnableAutoProfile><DefaultPassCode>pc</DefaultPassCode></Profiles>
</rtmp>)");
    KVRConfigCONFIG_DIR = ZQString(confDir.c_str());
    g_rtmpManagerSettings.readinessPolls = 0;
    // The silent host's handshake gives up after 1 s instead of 10.
    g_rtmpEngineSettings.answerTimeoutMillis = 1000;
    RTMPConnectionManagerPtr manager = RTMPConnectionManager::getInstance(nullptr);
    ASSERT_TRUE(manager);

    // Registries: announced as services, connected.
    ASSERT_TRUE(waitFor([&] { return registryConnected(manager.Ptr(), "LegReg@" + host); }, 10)) << sim.dump();
    ASSERT_TRUE(waitFor([&] { return registryConnected(manager.Ptr(), "CtlReg@" + host); }, 10)) << sim.dump();
    EXPECT_EQ(sim.find({"\"app\": \"registry/LegReg\"", "\"type\": \"service\"",
                        "\"flashVer\": \"KVR Leg Registry 1.0\""}).size(), 1u);
    EXPECT_EQ(sim.find({"\"app\": \"registry/CtlReg\"", "\"type\": \"service\"",
                        "\"flashVer\": \"KVR Control Registry 1.0\""}).size(), 1u);

    // "onRequest" opens the leg service on the registry host's /B, once.
    std::string legUrl = "rtmp://" + host + "/B";
    ASSERT_TRUE(waitFor([&] { return bool(manager->findConnectedLegService(ZQString(legUrl.c_str()))); }, 10))
        << sim.dump();
    RTMPCallLegService* first = manager->findLegService(ZQString(legUrl.c_str())).Ptr();
    auto legConnects = sim.find({"\"event\": \"connect\"", "\"app\": \"B\""});
    ASSERT_EQ(legConnects.size(), 1u);
    EXPECT_NE(legConnects[0].find("\"flashVer\": \"KVR Leg Service 1.0\""), std::string::npos);
    EXPECT_NE(legConnects[0].find("\"type\": \"nonprivate\""), std::string::npos);
    EXPECT_NE(legConnects[0].find("\"args\": [\"S\", \"pc\"]"), std::string::npos) << legConnects[0];
    // Both leg requests (the second for the same /B) and the control one taken.
    ASSERT_TRUE(waitFor([&] { return manager->serviceRequestsTakenForTest() >= 3; }, 10)) << sim.dump();
    EXPECT_EQ(manager->legServiceCount(), 1u);
    EXPECT_EQ(manager->findLegService(ZQString(legUrl.c_str())).Ptr(), first);
    EXPECT_EQ(sim.find({"\"event\": \"connect\"", "\"app\": \"B\""}).size(), 1u);

    // The control request connects "nonprivate" without connect arguments.
    std::string controlUrl = "rtmp://" + host + "/ctl";
    ASSERT_TRUE(waitFor(
        [&] {
            RtmpCallControlServicePtr control = manager->findControlService(ZQString(controlUrl.c_str()));
            return control && control->isConnected();
        },
        10));
    auto controlConnects = sim.find({"\"event\": \"connect\"", "\"app\": \"ctl\""});
    ASSERT_EQ(controlConnects.size(), 1u);
    EXPECT_NE(controlConnects[0].find("\"type\": \"nonprivate\""), std::string::npos);
    EXPECT_NE(controlConnects[0].find("\"flashVer\": \"KVR Control Service 1.0\""), std::string::npos);
    EXPECT_NE(controlConnects[0].find("\"args\": []"), std::string::npos);

    std::string status = mb(manager->getStatus()->toString());
    EXPECT_NE(status.find("<LegServicesCount>1</LegServicesCount>"), std::string::npos) << status;
    EXPECT_NE(status.find("<Url>" + legUrl + "</Url>"), std::string::npos) << status;
    EXPECT_NE(status.find("<Host>" + host + "</Host><ServiceName>CtlReg</ServiceName><Status>Connected</Status>"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("<ServiceName>Silent</ServiceName><Status>Disconnected</Status>"), std::string::npos);

    // Closed by the server: ended, dropped by the next housekeeping; a new
    // request makes a new service.
    sim.order("B", R"([{"close": true}])");
    ASSERT_TRUE(waitFor([&] { return manager->legServiceCount() == 0; }, 15)) << sim.dump();
    sim.order("registry/LegReg", R"([{"call": "onRequest", "args": ["S", "rtmp://X/A/B"]}])");
    ASSERT_TRUE(waitFor([&] { return bool(manager->findConnectedLegService(ZQString(legUrl.c_str()))); }, 10));
    EXPECT_EQ(sim.find({"\"event\": \"connect\"", "\"app\": \"B\""}).size(), 2u);

    // The administration request reaches the server with name and passcode.
    ASSERT_TRUE(manager->changePluginConf(ZQString(("createService,LegService," + sim.url("adm") + ",code,nm").c_str())));
    ASSERT_TRUE(waitFor([&] { return !sim.find({"\"event\": \"connect\"", "\"app\": \"adm\""}).empty(); }, 10));
    EXPECT_NE(sim.find({"\"event\": \"connect\"", "\"app\": \"adm\""})[0].find("\"args\": [\"nm\", \"code\"]"),
              std::string::npos);

    // The refused registry: retried until connected, passes at least 10 s
    // apart (the very first pass may come at once).
    ASSERT_TRUE(waitFor([&] { return registryConnected(manager.Ptr(), "Refused@" + host); }, 40)) << sim.dump();
    auto attempts = sim.find({"\"event\": \"connect\"", "\"app\": \"registry/Refused\""});
    ASSERT_EQ(attempts.size(), 3u);
    EXPECT_NE(attempts[2].find("\"accepted\": true"), std::string::npos);
    EXPECT_GE(jsonNumber(attempts[2], "time") - jsonNumber(attempts[1], "time"), 9.9);
    // The silent host: its unanswered handshake is a failed connect, so the
    // registry is tried again, at least 10 s later.
    auto silentAttempts = sim.find({"\"event\": \"silent-connect\""});
    ASSERT_GE(silentAttempts.size(), 2u) << sim.dump();
    EXPECT_GE(jsonNumber(silentAttempts[1], "time") - jsonNumber(silentAttempts[0], "time"), 9.9);

    // Closing: connected registries once, the silent one does not block.
    auto started = std::chrono::steady_clock::now();
    manager->closeRegistries();
    manager->closeRegistries();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)); // nothing waits for the silent host
    ASSERT_TRUE(waitFor([&] { return sim.find({"\"event\": \"close\"", "\"app\": \"registry/", "\"by\": \"peer\""}).size() >= 3; }, 10));
    ASSERT_TRUE(sim.caughtUp());
    EXPECT_EQ(sim.find({"\"event\": \"close\"", "\"app\": \"registry/", "\"by\": \"peer\""}).size(), 3u);
    EXPECT_TRUE(manager->isStopping());
    // While stopping no service is made.
    const uint64_t taken = manager->serviceRequestsTakenForTest();
    EXPECT_TRUE(manager->changePluginConf(ZQString(("createService,LegService," + sim.url("late")).c_str())));
    ASSERT_TRUE(waitFor([&] { return manager->serviceRequestsTakenForTest() > taken; }, 10));
    ASSERT_TRUE(sim.caughtUp());
    EXPECT_TRUE(sim.find({"\"event\": \"connect\"", "\"app\": \"late\""}).empty());
    EXPECT_FALSE(manager->findLegService(ZQString(sim.url("late").c_str())));
}

} // namespace
