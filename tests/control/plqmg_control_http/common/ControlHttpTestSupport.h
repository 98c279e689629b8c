// The control plug-in's tests: an http.xml with one administrator and the
// listener on a free loopback port, probes of that port (who listens on
// it), a start on such a port that picks another when the port was lost,
// and KVRMain -console started in a gateway tree.
#ifndef KVR_TESTS_CONTROL_HTTP_COMMON_CONTROLHTTPTESTSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_COMMON_CONTROLHTTPTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/zqEnvironment.h"
#include "tests/PortOwnerSupport.h"

namespace kvrtest {

// A loopback port nobody listens on right now.
inline int freeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool loopbackListens(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// True when a socket holds 127.0.0.1:port for TCP: binding it fails.
inline bool tcpPortTaken(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    ::close(fd);
    return taken;
}

// Runs start on a loopback port picked free for it: the port, or -1 when
// no start came up. start(port) writes the configuration naming
// 127.0.0.1:port and starts what listens on it: false when the start lost
// the port. Another process may take the port between the pick and the
// bind: a start that lost its port while the port is taken runs again on a
// new one (five starts at most).
inline int startOnFreePort(const std::function<bool(int)>& start)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freeLoopbackPort();
        if (start(port))
            return port;
        if (!tcpPortTaken(port))
            return -1;
    }
    return -1;
}

// What the administration server logs when it cannot bind 127.0.0.1:port.
inline std::string lostPortLine(int port)
{
    return "cannot listen on 127.0.0.1:" + std::to_string(port);
}

// True when pid, or a process it started (a launcher such as faketime runs
// the gateway as its child), listens on TCP port.
inline bool listensOn(pid_t pid, int port)
{
    return tcpListenerOf(pid, port) == PortHolder::process;
}

// http.xml of a gateway whose administration listens on 127.0.0.1:port
// with the administrator "admin" (password "adminpw").
inline std::string adminHttpXml(int port)
{
    return "<Root><Server><NetworkingIPv6 enable=\"false\"/></Server><AdminServer><HostPort>127.0.0.1:" +
           std::to_string(port) +
           "</HostPort><Order>Deny,Allow</Order></AdminServer><UserList><User name=\"admin\">"
           "<Password>adminpw</Password></User></UserList></Root>";
}

// Writes that http.xml into the configuration folder conf, with the
// default adaptor and virtual-host folders an administrator logs in
// through.
inline void writeAdminConf(const std::filesystem::path& conf, int port)
{
    std::filesystem::create_directories(conf / "_defaultRoot_" / "_defaultVHost_");
    std::ofstream(conf / "http.xml") << adminHttpXml(port);
    std::ofstream(conf / "_defaultRoot_" / "Adaptor.xml") << "<Root/>";
    std::ofstream(conf / "_defaultRoot_" / "_defaultVHost_" / "Vhost.xml") << "<VirtualHost/>";
}

// Starts KVRMain -console in the tree root (run folder root/run, output to
// root/out.txt) with its console on a pipe whose writing end goes to
// *console; the command starts with `launcher` when that is not empty (a
// wrapper such as faketime). The pid, or -1. Under the sanitizers the
// leak check is off (the plug-in's singletons are lost on unload by design)
// and a preloaded wrapper may come before the sanitizer runtime.
inline pid_t startConsoleGateway(const std::filesystem::path& root, const std::vector<std::string>& launcher,
                                 int* console)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        FILE* f = std::freopen((root / "out.txt").c_str(), "w", stdout);
        (void)f;
        ::dup2(1, 2);
        if (::chdir(root.c_str()) != 0)
            ::_exit(126);
        if (!zqPlatformSetEnv("KVR_RUN_DIR", (root / "run").c_str()) || !zqPlatformUnsetEnv("ZQ_CONF_FILE"))
            ::_exit(126);
        std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        asan += asan.empty() ? "detect_leaks=0:verify_asan_link_order=0" : ":detect_leaks=0:verify_asan_link_order=0";
        if (!zqPlatformSetEnv("ASAN_OPTIONS", asan.c_str()))
            ::_exit(126);
        std::vector<std::string> args = launcher;
        args.push_back("./KVRMain");
        args.push_back("-console");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    *console = fds[1];
    return pid;
}

} // namespace kvrtest

#endif
