// REGISTER throughput of the gateway's registrar beside kamailio's, with one
// sipp scenario (REGISTER, 401, REGISTER with digest, 200) for 1,000 users
// from a CSV file against each, in the same run. Prints both rates in
// REGISTER/s, the failures and the ratio gateway / kamailio (goal: at least
// 1,000 REGISTER/s, no failure, a ratio of at least 0.5).
//
// Needs KVR_MAIN_EXE, KVR_SIP_PLUGIN and KVR_SOURCE_DIR (defaults: this
// build's), sipp and kamailio on the PATH; everything on 127.0.0.1.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "protocols/sip/SipPeerTestSupport.h"
#include "platform/zqEnvironment.h"

using namespace sippeer;

namespace {

// Sizes the profiles, the CSV lines, sipp's call count and both rates, so they stay in step. The
// ids run from user0000 to user0999.
const int kUsers = 1000;
const char kPassword[] = "bench-pw-31337";

// The exit code starts at -1, so a run that never happened doesn't read as a success.
struct Result {
    double seconds = 0;
    int exitCode = -1;
    std::string output;
};

// All users once, at most 50 registrations at a time.
Result runSipp(const fs::path& dir, const fs::path& users, int port)
{
    int local = freePort();
    // The call rate of 100000 is far above what the run needs, so the limit of 50 open calls sets
    // the pace and the server's speed shows in the elapsed time. A stalled run ends as an error
    // after sipp's own 60 s; the outer 120 s catches a sipp that hangs. KVR_SOURCE_DIR must be set
    // by now.
    std::string cmd = "timeout 120 sipp -sf " + (fs::path(std::getenv("KVR_SOURCE_DIR")) / "bench/sip_register.xml").string() +
                      " -inf " + users.string() + " -m " + std::to_string(kUsers) +
                      " -l 50 -r 100000 -i 127.0.0.1 -p " + std::to_string(local) +
                      " -timeout 60s -timeout_error -nostdin -trace_err -error_file " + (dir / "errors.log").string() +
                      " 127.0.0.1:" + std::to_string(port) + " >/dev/null";
    Result r;
    // The wall time includes sipp's start and exit, for both servers alike.
    auto start = std::chrono::steady_clock::now();
    r.exitCode = run(cmd, &r.output);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// The ids and password here must match those main() writes to the CSV file, or the digest logins
// fail.
std::string profiles()
{
    std::string text;
    char id[16];
    for (int i = 0; i < kUsers; ++i) {
        std::snprintf(id, sizeof id, "user%04d", i);
        text += std::string("<Profile><profileID>") + id + "</profileID><userName>" + id +
                "</userName><password>" + kPassword + "</password></Profile>";
    }
    return text;
}

} // namespace

int main()
{
#ifdef KVR_BENCH_MAIN_EXE
    (void)zqPlatformSetEnv("KVR_MAIN_EXE", KVR_BENCH_MAIN_EXE, false);
    (void)zqPlatformSetEnv("KVR_SIP_PLUGIN", KVR_BENCH_SIP_PLUGIN, false);
    (void)zqPlatformSetEnv("KVR_SOURCE_DIR", KVR_BENCH_SOURCE_DIR, false);
#endif
    Installation install;
    if (!install.ready()) {
        std::printf("SipRegistrar_bench: no gateway tree (KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_SOURCE_DIR)\n");
        return 1;
    }
    fs::path users = install.root() / "users.csv";
    // SEQUENTIAL makes sipp take the lines in order, so kUsers calls use each user once.
    std::string csv = "SEQUENTIAL\n";
    char id[16];
    for (int i = 0; i < kUsers; ++i) {
        std::snprintf(id, sizeof id, "user%04d", i);
        csv += std::string(id) + ";[authentication username=" + id + " password=" + kPassword + "]\n";
    }
    writeWhole(users, csv);

    int gwPort = freePort();
    // The configuration holds the port and the profiles, so it is written before the gateway
    // starts.
    install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(gwPort) +
                     "</SipPort><pingTime>0</pingTime></PLQMGConfig><CodecList><codecID>G711u</codecID></CodecList>"
                     "<Profiles>" + profiles() + "</Profiles></SIPConfig>");
    // Declared outside the block so the result outlives the gateway, whose scope ends before
    // kamailio starts; the two are measured one after the other.
    Result gw;
    {
        Gateway gateway(install);
        // The checks run in order and stop at the first failure: process, console prompt, then a
        // SIP reply. The prompt alone doesn't show that the SIP port answers, and sipp's timing
        // must not include startup.
        if (!gateway.started() || !gateway.waitOutput("KVR@", 30000) ||
            !waitFor(20000, [&] { return run("sipsak -H 127.0.0.1 -s sip:probe@127.0.0.1:" + std::to_string(gwPort) +
                                             " >/dev/null") == 0; })) {
            std::printf("SipRegistrar_bench: the gateway did not start\n");
            return 1;
        }
        fs::create_directories(install.root() / "gw");
        gw = runSipp(install.root() / "gw", users, gwPort);
        gateway.send("shutdown\n");
        int code;
        gateway.wait(60000, code);
    }

    fs::path kdir = install.root() / "kamailio";
    fs::create_directories(kdir);
    int kamPort = freePort();
    writeWhole(kdir / "kamailio.cfg", kamailioRegistrar(kdir, kamPort, kPassword, 300));
    Result kam;
    {
        Process kamailio({"kamailio", "-f", (kdir / "kamailio.cfg").string(), "-DD", "-E", "-Y", kdir.string(), "-P",
                          (kdir / "kamailio.pid").string()},
                         kdir / "kamailio.out", kdir);
        // A reply on the control socket shows that kamailio is up, which keeps its startup out of
        // the timing too.
        waitFor(10000, [&] { return run("kamcmd -s unix:" + (kdir / "ctl.sock").string() + " core.version >/dev/null") == 0; });
        kam = runSipp(kdir, users, kamPort);
    }

    // Each user sends two REGISTERs, one before the 401 and one with the digest: 1000 users in 0.5
    // s give 4000 REGISTER/s.
    double gwRate = 2.0 * kUsers / gw.seconds;
    double kamRate = 2.0 * kUsers / kam.seconds;
    std::printf("registrar: %d users, %.3f s, %.0f REGISTER/s, sipp exit %d (%s)\n", kUsers, gw.seconds, gwRate,
                gw.exitCode, gw.exitCode == 0 ? "0 failures" : "failures");
    std::printf("kamailio:  %d users, %.3f s, %.0f REGISTER/s, sipp exit %d (%s)\n", kUsers, kam.seconds, kamRate,
                kam.exitCode, kam.exitCode == 0 ? "0 failures" : "failures");
    std::printf("ratio registrar/kamailio: %.2f (goal >= 0.5; registrar goal >= 1000 REGISTER/s)\n",
                gwRate / kamRate);
    // Missed goals and sipp failures appear only in the printed lines; the status is 1 only when
    // the gateway's setup or start fails.
    return 0;
}
