// Soak of the gateway's memory: sipp calls of 2 s at 100 calls/s, bridged
// through the gateway to a sipp answering side, 10,000 in all (KVR_SOAK_CALLS
// sets another count, e.g. 1000 for a run in the sanitizer build, whose leak
// report then comes at the gateway's exit). Prints the gateway's resident
// memory after the first 1,000 calls and at the end (both once the loop
// has been idle a while) and their ratio (goal: at most 1.10).
//
// Needs KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_TEST_CODEC and KVR_SOURCE_DIR
// (defaults: this build's) and sipp on the PATH; everything on 127.0.0.1.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/zqEnvironment.h"
#include "protocols/sip/SipPeerTestSupport.h"
#include "bench/sip_bridge_bench.h"

using namespace sippeer;

namespace {

const int kRate = 100;
const int kFirst = 1000;

// The resident memory of a process in kB (-1 unknown).
long residentKb(pid_t pid)
{
    std::string status = readWhole("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

bool calls(const fs::path& dir, int port, int count, const std::string& tag)
{
    return sipbench::runChild({"sipp", "-sn", "uac", "-d", "2000", "-r", std::to_string(kRate), "-m",
                               std::to_string(count), "-l", std::to_string(kRate * 4), "-i", "127.0.0.1", "-p",
                               std::to_string(freePort()), "-mp", std::to_string(freePort()), "-timeout", "500s",
                               "-timeout_error", "-nostdin", "-trace_err", "-error_file",
                               (dir / ("soak-errors-" + tag + ".log")).string(), "127.0.0.1:" + std::to_string(port)},
                              dir / ("soak-" + tag + ".out"), dir, 600000) == 0;
}

} // namespace

int main()
{
    sipbench::guardChildren();
    sipbench::useThisBuild();
    int total = std::getenv("KVR_SOAK_CALLS") != nullptr ? std::atoi(std::getenv("KVR_SOAK_CALLS")) : 10000;
    if (total < kFirst)
        total = kFirst;
    sipbench::Tree tree;
    Installation& install = tree.install();
    int gatewayPort = freePort();
    int uasPort = freePort();
    if (!sipbench::prepareBridgingGateway(install, "SipSoak_bench", gatewayPort, uasPort))
        return 1;
    sipbench::Child uas({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(uasPort), "-mp",
                         std::to_string(freePort()), "-aa", "-nostdin"},
                        install.root() / "uas.out");
    sipbench::Gateway gateway(install);
    if (!gateway.started() || !gateway.waitOutput("KVR@", 60000) ||
        !waitFor(30000, [&] {
            return sipbench::runChild({"sipsak", "-H", "127.0.0.1", "-s",
                                       "sip:probe@127.0.0.1:" + std::to_string(gatewayPort)},
                                      install.root() / "sipsak.out", fs::path(), 10000) == 0;
        })) {
        std::printf("SipSoak_bench: the gateway did not start\n%s\n", gateway.output().c_str());
        return 1;
    }
    // The stack gives memory back while its loop is idle after a burst,
    // until the calls' transactions (kept 32 s) have ended.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::seconds(40)); };
    long startKb = residentKb(gateway.pid());
    bool firstOk = calls(install.root(), gatewayPort, kFirst, "first");
    settle();
    long afterFirstKb = residentKb(gateway.pid());
    bool restOk = total == kFirst || calls(install.root(), gatewayPort, total - kFirst, "rest");
    settle();
    long endKb = residentKb(gateway.pid());
    gateway.send("shutdown\n");
    int code = -1;
    gateway.wait(120000, code);

    std::printf("soak: %d calls of 2 s at %d calls/s, %s\n", total, kRate,
                firstOk && restOk ? "none failed" : "SOME FAILED");
    std::printf("resident memory: %ld kB at the start, %ld kB after %d calls, %ld kB at the end\n", startKb,
                afterFirstKb, kFirst, endKb);
    std::printf("ratio end / after %d calls: %.3f (goal at most 1.10)\n", kFirst,
                afterFirstKb > 0 ? static_cast<double>(endKb) / afterFirstKb : 0.0);
    std::string out = gateway.output();
    size_t leak = out.find("LeakSanitizer");
    if (leak != std::string::npos)
        std::printf("leak report:\n%s\n", out.substr(leak, 4000).c_str());
    return firstOk && restOk ? 0 : 1;
}
