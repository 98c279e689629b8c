// KVRMain -console in a gateway tree with its administration listener on a
// loopback port picked free for it, started again on a new port when
// another process took the port before the gateway bound it.
#ifndef KVR_TESTS_CONTROL_HTTP_COMMON_CONSOLEGATEWAYSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_COMMON_CONSOLEGATEWAYSUPPORT_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"
#include "tests/host_main/GatewayTreeSupport.h"

namespace kvrtest {

// True when the gateway of the tree root said it cannot listen on
// 127.0.0.1:port, in a log file of the tree or in its output (out.txt).
inline bool gatewayLostPort(const std::filesystem::path& root, int port)
{
    const std::string line = lostPortLine(port);
    return treeLogs(root).find(line) != std::string::npos ||
           readWholeFile(root / "out.txt").find(line) != std::string::npos;
}

// Starts KVRMain -console in the tree root (startConsoleGateway, with
// launcher) once configure(port) has written the configuration naming
// 127.0.0.1:port, a port picked free for it. A gateway that says it cannot
// listen on the port before it listens on it is killed (with the processes
// it started), its log files removed, and started again on a new port while
// another process holds the port (startOnFreePort). The pid of the start
// that kept its port, its console in *console and the port in *port; -1
// when no start kept one. Whether its listener came up within timeout is
// the caller's to check.
inline pid_t startConsoleGatewayOnFreePort(const std::filesystem::path& root, const std::vector<std::string>& launcher,
                                           const std::function<void(int)>& configure, int* console, int* port,
                                           std::chrono::steady_clock::duration timeout = std::chrono::seconds(60))
{
    pid_t pid = -1;
    *port = startOnFreePort([&](int picked) {
        configure(picked);
        pid = startConsoleGateway(root, launcher, console);
        if (pid <= 0)
            return true;
        bool lost = false;
        (void)waitUntil("the administration listener", [&] {
            lost = gatewayLostPort(root, picked);
            siginfo_t ended{};
            // Ended (not reaped: the caller waits for its exit code).
            if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid == pid)
                return true;
            return lost || listensOn(pid, picked);
        }, timeout, std::chrono::milliseconds(10));
        if (!lost)
            return true;
        // The launcher's children first: killed, it would leave them running.
        const std::vector<pid_t> started = processAndChildren(pid);
        for (auto p = started.rbegin(); p != started.rend(); ++p)
            ::kill(*p, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(*console);
        *console = -1;
        pid = -1;
        std::error_code ec;
        std::filesystem::remove_all(root / "logs", ec);
        return false;
    });
    return pid;
}

} // namespace kvrtest

#endif
