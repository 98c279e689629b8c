// Calls through the gateway beside calls straight between two sipp
// instances, in the same run: sipp's own caller (INVITE, ACK, BYE) at rising
// rates, either into the gateway, whose workflow bridges each call to a sipp
// answering side through a profile, or into that answering side directly.
// Prints, for each path, the highest rate (calls/s) held with no failed call
// and the ratio gateway / direct (goal: 500 calls/s through the gateway).
//
// Needs KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_TEST_CODEC and KVR_SOURCE_DIR
// (defaults: this build's) and sipp on the PATH; everything on 127.0.0.1.
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "protocols/sip/SipPeerTestSupport.h"
#include "platform/zqEnvironment.h"

using namespace sippeer;

namespace {

const int kRates[] = {25, 50, 100, 150, 200, 250, 300, 400, 500, 750};
const int kSeconds = 3;

// sipp's caller at rate toward port: true when every call succeeded.
bool calls(const fs::path& dir, int port, int rate)
{
    int count = rate * kSeconds;
    std::string cmd = "timeout 90 sipp -sn uac -s echo -r " + std::to_string(rate) + " -m " + std::to_string(count) +
                      " -l " + std::to_string(rate * 4) + " -i 127.0.0.1 -p " + std::to_string(freePort()) +
                      " -mp " + std::to_string(freePort()) + " -timeout 60s -timeout_error -nostdin -trace_err "
                      "-error_file " + (dir / ("errors-" + std::to_string(port) + ".log")).string() +
                      " 127.0.0.1:" + std::to_string(port) + " >/dev/null";
    return run(cmd) == 0;
}

// The answering side for the whole run (answers every call, any number).
std::unique_ptr<Process> answerer(const fs::path& dir, int port)
{
    return std::make_unique<Process>(std::vector<std::string>{"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p",
                                                              std::to_string(port), "-mp", std::to_string(freePort()),
                                                              "-aa", "-nostdin"},
                                     dir / ("uas-" + std::to_string(port) + ".out"));
}

int highestRate(const fs::path& dir, int port)
{
    int held = 0;
    for (int rate : kRates) {
        if (!calls(dir, port, rate))
            break;
        held = rate;
    }
    return held;
}

} // namespace

int main()
{
#ifdef KVR_BENCH_MAIN_EXE
    (void)zqPlatformSetEnv("KVR_MAIN_EXE", KVR_BENCH_MAIN_EXE, false);
    (void)zqPlatformSetEnv("KVR_SIP_PLUGIN", KVR_BENCH_SIP_PLUGIN, false);
    (void)zqPlatformSetEnv("KVR_SOURCE_DIR", KVR_BENCH_SOURCE_DIR, false);
    (void)zqPlatformSetEnv("KVR_TEST_CODEC", KVR_BENCH_TEST_CODEC, false);
#endif
    Installation install;
    if (!install.ready() || std::getenv("KVR_TEST_CODEC") == nullptr) {
        std::printf("SipCalls_bench: no gateway tree (KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_TEST_CODEC, KVR_SOURCE_DIR)\n");
        return 1;
    }
    fs::copy_file(std::getenv("KVR_TEST_CODEC"), install.root() / "mod" / "TestCodec.so");
    int gatewayPort = freePort();
    int uasPort = freePort();
    writeWhole(install.root() / "conf" / "workflow.xml",
               "<Workflow><ContextList><Context name=\"default\"><Condition variable=\"destNum\" value=\".*\">"
               "<AppNode app=\"bridge\" args=\"sip|1000@uas\" sequence=\"1\"/></Condition></Context>"
               "</ContextList></Workflow>");
    install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(gatewayPort) +
                     "</SipPort><pingTime>0</pingTime><infoTime>0</infoTime><portLowerLimit>20000</portLowerLimit>"
                     "<portUpperLimit>40000</portUpperLimit></PLQMGConfig><CodecList><codecID>G711u</codecID>"
                     "</CodecList><Profiles><Profile><profileID>default</profileID><userName>default</userName>"
                     "<remoteSipHost>127.0.0.1</remoteSipHost></Profile><Profile><profileID>uas</profileID>"
                     "<userName>gw</userName><password>bench-pw</password><remoteSipHost>127.0.0.1:" +
                     std::to_string(uasPort) + "</remoteSipHost></Profile></Profiles></SIPConfig>");
    std::unique_ptr<Process> uas = answerer(install.root(), uasPort);
    Gateway gateway(install);
    if (!gateway.started() || !gateway.waitOutput("KVR@", 30000) ||
        !waitFor(20000, [&] {
            return run("sipsak -H 127.0.0.1 -s sip:probe@127.0.0.1:" + std::to_string(gatewayPort) + " >/dev/null") == 0;
        })) {
        std::printf("SipCalls_bench: the gateway did not start\n%s\n", gateway.output().c_str());
        return 1;
    }
    int throughGateway = highestRate(install.root(), gatewayPort);
    gateway.send("shutdown\n");
    int code = -1;
    gateway.wait(60000, code);

    int directPort = freePort();
    std::unique_ptr<Process> direct = answerer(install.root(), directPort);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int straight = highestRate(install.root(), directPort);

    std::printf("calls held with no failure: gateway (bridged to sipp) %d calls/s, sipp to sipp %d calls/s\n",
                throughGateway, straight);
    std::printf("ratio gateway / direct: %.2f (goal 500 calls/s through the gateway)\n",
                straight > 0 ? static_cast<double>(throughGateway) / straight : 0.0);
    return 0;
}
