// Administration requests per second under load: wrk for a fixed time on 4
// connections at the gateway's getKVRStatus (KVRMain -console with the
// control plug-in, Basic credentials), as an administrator whose password is
// stored readable and as one stored as pbkdf2-sha256$200000$... (as the
// README shows it), against the same wrk at a small static file served by
// nginx, measured in the same run. The gateway's administration engine and
// nginx get the same number of threads (4 I/O threads, 4 worker processes).
// The two administrators take turns (readable, stored, stored, readable,
// half the time each), so a load that drifts during the runs weighs on both
// alike. Prints the three rates, the ratio of the stored form to nginx
// (above 1: the gateway answers more requests than nginx) and the ratio of
// the stored form to the readable one (1: the stored form costs nothing).
// KVR_LOAD_SECONDS sets the time of each run (10 s; the test command runs
// it once with 1 s).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"
#include "tests/host_main/GatewayTreeSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

int g_seconds = 10;
// The gateway's administration I/O threads and nginx's worker processes.
const int kThreads = 4;
std::string g_nginxUrl;
std::string g_gatewayUrl;
std::string g_method;
double g_rate[3] = {0, 0, 0};

// "admin:adminpw", stored readable; "kdf:kdfpw", stored as PBKDF2-SHA256
// with 200000 iterations under the salt "kvrbench".
const char kPlainBasic[] = "Authorization: Basic YWRtaW46YWRtaW5wdw==";
const char kStoredBasic[] = "Authorization: Basic a2RmOmtkZnB3";
const char kStoredPassword[] =
    "pbkdf2-sha256$200000$kvrbench$d78978ce5f38be796bb701b3b430cf4a3f8f8297ccee530c92f3500dcefe216d";

// http.xml: the listener on 127.0.0.1:port, both administrators, the
// administration engine's I/O threads fixed at kThreads.
std::string benchHttpXml(int port)
{
    const std::string threads = std::to_string(kThreads);
    return "<Root><Server><NetworkingIPv6 enable=\"false\"/><ResourceLimits><Protocol><RTMP><Admin><MinIOThreads>" +
           threads + "</MinIOThreads><MaxIOThreads>" + threads +
           "</MaxIOThreads></Admin></RTMP></Protocol></ResourceLimits></Server><AdminServer><HostPort>127.0.0.1:" +
           std::to_string(port) +
           "</HostPort><Order>Deny,Allow</Order></AdminServer><UserList><User name=\"admin\"><Password>adminpw"
           "</Password></User><User name=\"kdf\"><Password>" +
           kStoredPassword + "</Password></User></UserList></Root>";
}

bool waitListening(int port, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (kvrtest::loopbackListens(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// wrk's requests per second for url; -1 when wrk failed or saw non-2xx
// answers.
double wrk(const std::string& url, const char* header)
{
    std::string command = "wrk -t4 -c4 -d" + std::to_string(g_seconds) + "s ";
    if (header != nullptr)
        command += std::string("-H '") + header + "' ";
    command += "'" + url + "' 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        return -1;
    std::fputs(out.c_str(), stderr);
    if (out.find("Non-2xx") != std::string::npos)
        return -1;
    const size_t at = out.find("Requests/sec:");
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 13);
}

// One call with curl and the administrator's credentials: the reply.
std::string once(const std::string& url, const char* credentials)
{
    FILE* p = popen(("curl -s --max-time 20 -u " + std::string(credentials) + " '" + url + "'").c_str(), "r");
    if (p == nullptr)
        return std::string();
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

void run(benchmark::State& state, const std::string& url, const char* header, int slot)
{
    for (auto _ : state) {
        const double rate = wrk(url, header);
        if (rate <= 0) {
            state.SkipWithError("wrk failed or got error answers");
            return;
        }
        g_rate[slot] = rate;
        state.SetIterationTime(double(g_seconds));
        state.counters["requests_per_second"] = rate;
    }
}

void BM_NginxStaticFile(benchmark::State& state)
{
    run(state, g_nginxUrl, nullptr, 0);
}
// Both administrators, in the order readable, stored, stored, readable,
// each half the time: a machine whose load drifts during the runs weighs on
// both alike. Each rate is the mean of its two runs.
void BM_GatewayAdminCalls(benchmark::State& state)
{
    const int whole = g_seconds;
    g_seconds = std::max(1, whole / 2);
    for (auto _ : state) {
        double sum[2] = {0, 0};
        for (int k : {0, 1, 1, 0}) {
            const double rate = wrk(g_gatewayUrl, k == 0 ? kPlainBasic : kStoredBasic);
            if (rate <= 0) {
                g_seconds = whole;
                state.SkipWithError("wrk failed or got error answers");
                return;
            }
            sum[k] += rate;
        }
        g_rate[1] = sum[0] / 2;
        g_rate[2] = sum[1] / 2;
        state.SetIterationTime(double(4 * g_seconds));
        state.counters["readable_stored_requests_per_second"] = g_rate[1];
        state.counters["pbkdf2_stored_requests_per_second"] = g_rate[2];
        state.counters["pbkdf2_over_readable_ratio"] = g_rate[2] / g_rate[1];
    }
    g_seconds = whole;
}
BENCHMARK(BM_NginxStaticFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_GatewayAdminCalls)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

const char* setting(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    g_seconds = std::max(1, std::atoi(setting("KVR_LOAD_SECONDS", "10")));
    ::signal(SIGPIPE, SIG_IGN);

    // nginx, in the foreground, kThreads workers, a 64-byte file (readable
    // by the workers' account when started as root).
    char dirTemplate[] = "/tmp/kvr-admin-load-XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const int nginxPort = kvrtest::freeLoopbackPort();
    fs::create_directories(dir + "/www");
    std::ofstream(dir + "/www/small.txt") << std::string(63, 'x') << "\n";
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir + "/www", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(dir + "/www/small.txt",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    std::ofstream(dir + "/nginx.conf") << "daemon off;\nworker_processes " << kThreads << ";\nerror_log " << dir
                                       << "/error.log;\npid " << dir << "/nginx.pid;\nevents {}\nhttp {\n"
                                       << "access_log off;\nclient_body_temp_path " << dir << "/cb;\n"
                                       << "server { listen 127.0.0.1:" << nginxPort << "; root " << dir
                                       << "/www; }\n}\n";
    const std::string conf = dir + "/nginx.conf";
    const char* nginxArgs[] = {"/usr/sbin/nginx", "-p", dir.c_str(), "-c", conf.c_str(), nullptr};
    pid_t nginx = 0;
    if (posix_spawn(&nginx, nginxArgs[0], nullptr, nullptr, const_cast<char**>(nginxArgs), environ) != 0 ||
        !waitListening(nginxPort, 10)) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    g_nginxUrl = "http://127.0.0.1:" + std::to_string(nginxPort) + "/small.txt";

    // The gateway with the control plug-in, its administration on a free
    // loopback port.
    const fs::path root = makeGatewayTree("kvr-admin-load", setting("KVR_MAIN_EXE", KVR_BENCH_MAIN_EXE),
                                          setting("KVR_SOURCE_DIR", KVR_BENCH_SOURCE_DIR),
                                          {setting("KVR_CONTROL_PLUGIN", KVR_BENCH_CONTROL_PLUGIN)});
    if (root.empty()) {
        std::fprintf(stderr, "no gateway tree\n");
        return 1;
    }
    const int adminPort = kvrtest::freeLoopbackPort();
    kvrtest::writeAdminConf(root / "conf", adminPort);
    std::ofstream(root / "conf" / "http.xml") << benchHttpXml(adminPort);
    int console = -1;
    const pid_t gateway = kvrtest::startConsoleGateway(root, {}, &console);
    int result = 0;
    if (gateway < 0 || !waitListening(adminPort, 60)) {
        std::fprintf(stderr, "the gateway's administration did not listen\n%s\n",
                     readWholeFile(root / "out.txt").c_str());
        result = 1;
    } else {
        // The load is of calls that succeed: one of each administrator
        // first must.
        g_method = "getKVRStatus";
        g_gatewayUrl = "http://127.0.0.1:" + std::to_string(adminPort) + "/admin/" + g_method;
        for (const char* credentials : {"admin:adminpw", "kdf:kdfpw"}) {
            const std::string reply = once(g_gatewayUrl, credentials);
            if (reply.find("<level>status</level>") == std::string::npos) {
                std::fprintf(stderr, "%s did not succeed: %s\n", g_method.c_str(), reply.c_str());
                result = 1;
            }
        }
        if (result == 0)
            benchmark::RunSpecifiedBenchmarks();
        if (result == 0) {
            std::printf("\nnginx static file (%d workers, %d s, 4 connections): %.0f requests/s\n", kThreads,
                        g_seconds, g_rate[0]);
            std::printf("gateway %s, administrator stored readable (%d I/O threads, 2 x %d s, 4 connections): "
                        "%.0f requests/s\n",
                        g_method.c_str(), kThreads, std::max(1, g_seconds / 2), g_rate[1]);
            std::printf("gateway %s, administrator stored as pbkdf2-sha256$200000 (%d I/O threads, 2 x %d s, 4 "
                        "connections): %.0f requests/s\n",
                        g_method.c_str(), kThreads, std::max(1, g_seconds / 2), g_rate[2]);
            if (g_rate[0] > 0 && g_rate[1] > 0 && g_rate[2] > 0) {
                std::printf("ratio gateway %s (pbkdf2-sha256 stored) / nginx static file, requests per second: "
                            "%.3f\n",
                            g_method.c_str(), g_rate[2] / g_rate[0]);
                std::printf("ratio gateway %s, pbkdf2-sha256 stored / readable stored administrator, requests per "
                            "second: %.3f\n",
                            g_method.c_str(), g_rate[2] / g_rate[1]);
            } else {
                result = 1;
            }
        }
    }
    benchmark::Shutdown();
    if (gateway > 0) {
        (void)!::write(console, "shutdown\n", 9);
        int status = 0;
        for (int i = 0; i < 3000 && ::waitpid(gateway, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::waitpid(gateway, &status, WNOHANG) == 0) {
            ::kill(gateway, SIGKILL);
            ::waitpid(gateway, nullptr, 0);
        }
        ::close(console);
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(dir, ec);
    return result;
}
