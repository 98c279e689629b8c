// A private name service for tests: the test process moves into its own
// mount and network namespaces, gets its own /etc/hosts and /etc/resolv.conf
// (bind-mounted over the real ones, visible to this process only) and a
// dnsmasq on its private loopback as the one DNS server. Nothing leaves the
// process; no port is shared with other tests.
//
// Call ResolverSandbox::start() at the top of main, before any thread
// exists (unshare needs a single-threaded process). Needs root and the
// dnsmasq of dnsmasq-base; available() says whether it all came up.
#ifndef KVR_TESTS_RESOLVERSANDBOX_H
#define KVR_TESTS_RESOLVERSANDBOX_H

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

class ResolverSandbox {
public:
    // hostsFile: the content of /etc/hosts; dnsArgs: dnsmasq record options
    // (--host-record=..., --ptr-record=...); probeName: a name the DNS
    // server answers, used to wait until it is up.
    static void start(const std::string& hostsFile, const std::vector<std::string>& dnsArgs, const char* probeName)
    {
        State& s = state();
        s.why = "not root";
        if (geteuid() != 0)
            return;
        const char* dnsmasq = "/usr/sbin/dnsmasq";
        s.why = "dnsmasq (dnsmasq-base) not installed";
        if (access(dnsmasq, X_OK) != 0)
            return;
        s.why = "no private mount and network namespace";
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            return;
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return;
        s.why = "loopback would not come up";
        if (!loopbackUp())
            return;
        char dir[] = "/tmp/kvr-resolver-XXXXXX";
        s.why = "no temporary directory";
        if (mkdtemp(dir) == nullptr)
            return;
        s.dir = dir;
        std::string hosts = s.dir + "/hosts";
        std::string resolv = s.dir + "/resolv.conf";
        if (!writeFile(hosts, hostsFile) || !writeFile(resolv, "nameserver 127.0.0.1\noptions timeout:1 attempts:3\n"))
            return;
        s.why = "could not bind the private hosts and resolv.conf";
        if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0
            || mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            return;

        std::vector<std::string> args = { dnsmasq, "--keep-in-foreground", "--no-hosts", "--no-resolv",
            "--port=53", "--listen-address=127.0.0.1", "--bind-interfaces", "--pid-file=", "--user=root",
            "--log-facility=/dev/null" };
        args.insert(args.end(), dnsArgs.begin(), dnsArgs.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        s.why = "dnsmasq did not start";
        int rc = posix_spawn(&s.pid, dnsmasq, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            s.pid = -1;
            return;
        }
        std::atexit(stop);
        s.why = "dnsmasq did not answer";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (resolves(probeName)) {
                s.ok = true;
                s.why = "";
                return;
            }
            int status = 0;
            if (waitpid(s.pid, &status, WNOHANG) == s.pid) {
                s.pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static bool available() { return state().ok; }
    static const char* why() { return state().why; }

private:
    struct State {
        bool ok = false;
        const char* why = "not started";
        pid_t pid = -1;
        std::string dir;
    };
    static State& state()
    {
        static State s;
        return s;
    }

    static void stop()
    {
        State& s = state();
        if (s.pid > 0) {
            kill(s.pid, SIGTERM);
            waitpid(s.pid, nullptr, 0);
            s.pid = -1;
        }
        if (!s.dir.empty()) {
            umount("/etc/hosts");
            umount("/etc/resolv.conf");
            std::remove((s.dir + "/hosts").c_str());
            std::remove((s.dir + "/resolv.conf").c_str());
            rmdir(s.dir.c_str());
        }
    }

    static bool loopbackUp()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        if (fd < 0)
            return false;
        ifreq r;
        std::memset(&r, 0, sizeof r);
        std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
        bool ok = ioctl(fd, SIOCGIFFLAGS, &r) == 0;
        if (ok) {
            r.ifr_flags |= IFF_UP;
            ok = ioctl(fd, SIOCSIFFLAGS, &r) == 0;
        }
        close(fd);
        return ok;
    }

    static bool writeFile(const std::string& path, const std::string& text)
    {
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr)
            return false;
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        return std::fclose(f) == 0 && ok;
    }

    static bool resolves(const char* name)
    {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        if (getaddrinfo(name, nullptr, &hints, &list) != 0)
            return false;
        freeaddrinfo(list);
        return true;
    }
};

#endif
