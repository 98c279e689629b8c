// Requests per second through the HTTP client to a local nginx: with the
// cached easy handles keeping their connections, against the same requests
// with connection reuse forbidden, measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "bench/bench_ratio_reporter.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"

extern char** environ;

namespace {

std::string g_url;

class Done : public ZQHttpRequest {
public:
    Done(const std::string& url, const ZQConfigNodePtr& node) : ZQHttpRequest(url, node, ZQObjectPtr()) {}
    bool onComplete(bool ok, const char*) override
    {
        result = ok ? 1 : 2;
        return ok;
    }
    std::atomic<int> result{0};
};

void runRequests(benchmark::State& state, bool reuse)
{
    ZQHttpCurlConnector connector;
    connector.init();
    ZQConfigNodePtr node;
    if (!reuse)
        node = ZQConfig::processString(ZQString(u"<R><Connections><Reuse>false</Reuse></Connections></R>"));
    for (auto _ : state) {
        ZQHttpRequestPtr r(new Done(g_url, node));
        connector.submit(r);
        auto* d = static_cast<Done*>(r.Ptr());
        while (d->result == 0)
            std::this_thread::yield();
        if (d->result != 1) {
            state.SkipWithError("request failed");
            break;
        }
    }
    connector.stop();
}

void BM_Reuse(benchmark::State& state) { runRequests(state, true); }
void BM_NoReuse(benchmark::State& state) { runRequests(state, false); }
BENCHMARK(BM_Reuse)->Arg(1)->UseRealTime();
BENCHMARK(BM_NoReuse)->Arg(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    plq::curl::globalInit();
    char dirTemplate[] = "/tmp/kvr-http-bench-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    // A free loopback port from the kernel, then nginx listening there.
    int port = 0;
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
    }
    std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\nerror_log " << dir
                                       << "/error.log;\npid " << dir << "/nginx.pid;\nevents {}\nhttp {\n"
                                       << "access_log off;\nclient_body_temp_path " << dir << "/cb;\n"
                                       << "server { listen 127.0.0.1:" << port
                                       << "; location / { return 200 'ok'; } }\n}\n";
    std::string conf = dir + "/nginx.conf";
    const char* args[] = {"/usr/sbin/nginx", "-p", dir.c_str(), "-c", conf.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    g_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatios("HTTP requests with handle reuse", "BM_Reuse", "BM_NoReuse");
    benchmark::Shutdown();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", dir.c_str());
    return 0;
}
