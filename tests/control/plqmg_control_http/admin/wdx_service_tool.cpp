// The administration server's service entry as a program, for the tests of
// the entry. With KVR_TOOL_SERVER set it runs the plug-in's own
// administration server. Otherwise its "server" prints what it was given;
// with KVR_TOOL_PORT set it listens on that port of 127.0.0.1 first (and
// fails with the error when it cannot); with KVR_TOOL_WAIT set it waits
// until the stop request; its exit code is KVR_TOOL_EXIT (default 0).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "control/plqmg_control_http/admin/WDXAdminService.h"

namespace {
std::atomic<bool> g_stop{false};

// A listening socket on 127.0.0.1:port; -errno when it cannot be made.
int listenOn(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}
} // namespace

int main(int argc, char** argv)
{
    WDXServiceHooks hooks;
    if (std::getenv("KVR_TOOL_SERVER") != nullptr) {
        hooks = WDXAdminService::serverHooks();
    } else {
        hooks.run = [](int n, char** args, const WDXServiceHooks::Started& started) {
            const char* conf = std::getenv("ZQ_CONF_FILE");
            std::printf("server ran with %d arguments, configuration %s\n", n, conf != nullptr ? conf : "(none)");
            std::fflush(stdout);
            int fd = -1;
            if (const char* port = std::getenv("KVR_TOOL_PORT")) {
                fd = listenOn(std::atoi(port));
                if (fd < 0) {
                    started(-fd);
                    return 1;
                }
            }
            started(0);
            if (std::getenv("KVR_TOOL_WAIT") != nullptr) {
                while (!g_stop.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::printf("server stopped\n");
            }
            if (fd >= 0)
                ::close(fd);
            (void)args;
            const char* code = std::getenv("KVR_TOOL_EXIT");
            return code != nullptr ? std::atoi(code) : 0;
        };
        hooks.stop = [] { g_stop.store(true); };
    }
    WDXAdminService::setHooks(hooks);
    const int code = WDXAdminService::main(argc, argv);
    std::fflush(stdout);
    _exit(code);
}
