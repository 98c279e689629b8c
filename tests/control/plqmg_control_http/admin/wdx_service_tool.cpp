// The administration server's service entry as a program, for the tests of
// the entry: its "server" prints what it was given and, with
// KVR_TOOL_WAIT set, waits until the stop request; its exit code is
// KVR_TOOL_EXIT (default 0).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "control/plqmg_control_http/admin/WDXAdminService.h"

namespace {
std::atomic<bool> g_stop{false};
}

int main(int argc, char** argv)
{
    WDXServiceHooks hooks;
    hooks.run = [](int n, char** args) {
        const char* conf = std::getenv("ZQ_CONF_FILE");
        std::printf("server ran with %d arguments, configuration %s\n", n, conf != nullptr ? conf : "(none)");
        std::fflush(stdout);
        if (std::getenv("KVR_TOOL_WAIT") != nullptr) {
            while (!g_stop.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::printf("server stopped\n");
        }
        (void)args;
        const char* code = std::getenv("KVR_TOOL_EXIT");
        return code != nullptr ? std::atoi(code) : 0;
    };
    hooks.stop = [] { g_stop.store(true); };
    WDXAdminService::setHooks(hooks);
    const int code = WDXAdminService::main(argc, argv);
    std::fflush(stdout);
    _exit(code);
}
