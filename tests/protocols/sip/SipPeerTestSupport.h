// Test helper for the SIP peer tests: a gateway installation of its own
// with KVRProtoSIP in mod/, the gateway run with its console on a pipe,
// background peers (sipp, kamailio) that are stopped when the test ends,
// free loopback ports, small file helpers and a kamailio registrar
// configuration.
#ifndef KVR_TESTS_PROTOCOLS_SIP_SIPPEERTESTSUPPORT_H
#define KVR_TESTS_PROTOCOLS_SIP_SIPPEERTESTSUPPORT_H

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/PortOwnerSupport.h"
#include "tests/host_main/GatewayTreeSupport.h"

extern char** environ;

namespace sippeer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeWhole(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// True when a UDP socket holds port (a peer has bound its SIP port), as
// /proc lists it: a probe that bound the port itself could make the peer's
// own bind fail.
inline bool udpPortTaken(int port)
{
    return !kvrtest::socketsOnPort({"/proc/net/udp", "/proc/net/udp6"}, port).empty();
}

// Polls until done() or the deadline; true when done.
inline bool waitFor(int timeoutMs, const std::function<bool()>& done)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A loopback port free for both UDP and TCP right now.
inline int freePort()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ::close(udp);
            continue;
        }
        int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
        bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(tcp);
        ::close(udp);
        if (ok)
            return ntohs(a.sin_port);
    }
    return -1;
}

// True when the process pid holds a UDP socket bound to port (on any
// address).
inline bool processHoldsUdpPort(pid_t pid, int port)
{
    return kvrtest::processHoldsSocket(pid, kvrtest::socketsOnPort({"/proc/net/udp", "/proc/net/udp6"}, port));
}

// Runs a SIP stack of this process on thread, on a SIP port picked free
// for it (into port), and returns once up() says it runs. run(port) writes
// the configuration for the port and runs the stack to its end (at once,
// when it could not start). A port another process took before the stack
// bound it makes the start fail: it starts again on another (three starts
// at most). False when no start came up.
inline bool runStackOnFreePort(int& port, std::thread& thread, const std::function<bool(int)>& run,
                               const std::function<bool()>& up, int timeoutMs = 20000)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = freePort();
        auto ended = std::make_shared<std::atomic<bool>>(false);
        thread = std::thread([run, ended, picked = port] {
            run(picked);
            ended->store(true);
        });
        waitFor(timeoutMs, [&] { return up() || ended->load(); });
        if (up())
            return true;
        if (!ended->load())
            return false;
        thread.join();
        if (!udpPortTaken(port))
            return false;
    }
    return false;
}

// argv and an environment (this process's, then env) as exec takes them.
class ExecArgs {
public:
    ExecArgs(const std::vector<std::string>& argv, const std::vector<std::string>& env) : m_args(argv)
    {
        for (char** e = environ; *e != nullptr; ++e)
            m_envs.emplace_back(*e);
        m_envs.insert(m_envs.end(), env.begin(), env.end());
        for (std::string& a : m_args)
            m_argp.push_back(a.data());
        m_argp.push_back(nullptr);
        for (std::string& e : m_envs)
            m_envp.push_back(e.data());
        m_envp.push_back(nullptr);
    }
    ExecArgs(const ExecArgs&) = delete;
    ExecArgs& operator=(const ExecArgs&) = delete;
    char* const* argv() const { return m_argp.data(); }
    char* const* envp() const { return m_envp.data(); }

private:
    std::vector<std::string> m_args;
    std::vector<std::string> m_envs;
    std::vector<char*> m_argp;
    std::vector<char*> m_envp;
};

// A child process in a process group of its own as its owner sees it: its
// pid, a pipe to its standard input, its exit code once it ended. What
// starts it sets m_pid (and m_stdin).
class ChildProcess {
public:
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void send(const std::string& text)
    {
        if (m_stdin >= 0 && ::write(m_stdin, text.data(), text.size()) < 0)
            return;
    }
    // The exit code once it ended within timeoutMs (a signal: 128 + number;
    // -1 when something else reaped it).
    bool wait(int timeoutMs, int& code)
    {
        if (m_pid <= 0)
            return false;
        if (!m_exited)
            m_exited = waitFor(timeoutMs, [&] { return reap(); });
        code = m_code;
        return m_exited;
    }

protected:
    ChildProcess() = default;
    ~ChildProcess() = default;
    bool exited() const { return m_exited; }
    void closeInput()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }
    // TERM to its group, then KILL when it did not end within 3 s.
    void stopGroup()
    {
        if (m_pid <= 0 || m_exited)
            return;
        ::kill(-m_pid, SIGTERM);
        int code;
        if (!wait(3000, code)) {
            ::kill(-m_pid, SIGKILL);
            wait(3000, code);
        }
    }

    pid_t m_pid = -1;
    int m_stdin = -1;

private:
    bool reap()
    {
        int status = 0;
        const pid_t got = ::waitpid(m_pid, &status, WNOHANG);
        if (got == m_pid) {
            m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return got < 0 && errno == ECHILD;
    }

    bool m_exited = false;
    int m_code = -1;
};

// A process in the background with its output in a file; killed (TERM, then
// KILL) when destroyed.
class Process : public ChildProcess {
public:
    Process(const std::vector<std::string>& argv, const fs::path& output, const fs::path& cwd = fs::path(),
            const std::vector<std::string>& env = {}, bool stdinPipe = false)
    {
        const ExecArgs exec(argv, env);
        int in[2] = {-1, -1};
        if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdinPipe)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::string dir = cwd.empty() ? std::string(".") : cwd.string();
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawnp(&m_pid, exec.argv()[0], &actions, &attr, exec.argv(), exec.envp()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (stdinPipe) {
            ::close(in[0]);
            m_stdin = in[1];
        }
    }
    ~Process()
    {
        closeInput();
        stop();
    }
    void stop() { stopGroup(); }
};

// Starts a peer on the given loopback UDP ports and returns once the peer
// itself holds them all, or has ended on its own (a short call may be over
// before its ports are looked at). Another process may have taken a port:
// a peer whose output (the file it writes) then tells of a failed bind, or
// that does not hold its ports within timeoutMs, is stopped and null comes
// back. Null with *failed set when start made no peer. held names the ports
// the peer binds for the given ones, when it binds more than those
// (sippHeld: sipp's video RTP port).
inline std::unique_ptr<Process> startOnPorts(
    const std::vector<int>& ports, const fs::path& output,
    const std::function<std::unique_ptr<Process>(const std::vector<int>&)>& start, int timeoutMs = 10000,
    const std::function<std::vector<int>(const std::vector<int>&)>& held = nullptr, bool* failed = nullptr)
{
    const size_t written = readWhole(output).size();
    std::unique_ptr<Process> peer = start(ports);
    if (failed != nullptr)
        *failed = !peer || !peer->started();
    if (!peer || !peer->started())
        return nullptr;
    bool ended = false;
    const std::vector<int> bound = held ? held(ports) : ports;
    const bool holds = waitFor(timeoutMs, [&] {
        int code = 0;
        ended = peer->wait(0, code);
        if (ended)
            return true;
        for (int port : bound) {
            if (!processHoldsUdpPort(peer->pid(), port))
                return false;
        }
        return true;
    });
    if (ended) {
        const std::string said = readWhole(output).substr(written);
        if (said.find("Unable to bind") == std::string::npos &&
            said.find("Address already in use") == std::string::npos)
            return peer;
    } else if (holds) {
        return peer;
    }
    return nullptr;
}

// Starts a peer on loopback UDP ports picked free for it (startOnPorts),
// picked anew and started again when the peer lost one of them (five starts
// at most). start builds the peer for the ports (as many as ports holds).
// Null when no start got its ports.
inline std::unique_ptr<Process> startOnFreePorts(
    std::vector<int>& ports, const fs::path& output,
    const std::function<std::unique_ptr<Process>(const std::vector<int>&)>& start, int timeoutMs = 10000,
    const std::function<std::vector<int>(const std::vector<int>&)>& held = nullptr)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (int& port : ports)
            port = freePort();
        bool failed = false;
        std::unique_ptr<Process> peer = startOnPorts(ports, output, start, timeoutMs, held, &failed);
        if (peer || failed)
            return peer;
    }
    return nullptr;
}

// The ports sipp binds for ports picked as {SIP port, -mp port}: its audio
// RTP port and its video RTP port two above it as well.
inline std::vector<int> sippHeld(const std::vector<int>& ports)
{
    std::vector<int> bound = ports;
    if (ports.size() >= 2)
        bound.push_back(ports[1] + 2);
    return bound;
}

// A gateway tree with KVRProtoSIP (KVR_SIP_PLUGIN) in mod/.
class Installation : public GatewayTree {
public:
    Installation() : GatewayTree("kvr-sipgw")
    {
        const char* plugin = std::getenv("KVR_SIP_PLUGIN");
        if (!m_ready || plugin == nullptr) {
            m_ready = false;
            return;
        }
        fs::copy_file(plugin, m_root / "mod" / "KVRProtoSIP.so");
    }
    void writeSip(const std::string& text) { writeWhole(m_root / "conf" / "sip.xml", text); }
    // Removes what a stopped gateway logged and printed: a start that lost
    // its port leaves nothing the next start's tests would read as theirs.
    void removeLogs()
    {
        std::error_code ec;
        for (const char* dir : {"log", "logs"}) {
            for (const auto& entry : fs::directory_iterator(m_root / dir, ec)) {
                if (entry.path().extension() == ".log")
                    fs::remove(entry.path(), ec);
            }
        }
        fs::remove(m_root / "gateway.out", ec);
    }
};

// The gateway with its console; output (standard output and error) in a file.
class Gateway {
public:
    explicit Gateway(const Installation& install)
        : m_output(install.root() / "gateway.out"),
          m_process({(install.root() / "KVRMain").string(), "-console"}, m_output, install.root(),
                    {"KVR_RUN_DIR=" + (install.root() / "run" / "lock").string(),
                     "KVR_OBJECT_PREFIX=sipgw" + std::to_string(::getpid()) + "_"},
                    true)
    {
    }
    bool started() const { return m_process.started(); }
    pid_t pid() const { return m_process.pid(); }
    std::string output() const { return readWhole(m_output); }
    bool waitOutput(const std::string& text, int timeoutMs, size_t from = 0) const
    {
        return waitFor(timeoutMs, [&] {
            std::string out = output();
            return out.size() > from && out.find(text, from) != std::string::npos;
        });
    }
    // Runs a console command; its output is what the console printed after
    // it, up to the next prompt.
    std::string command(const std::string& line, int timeoutMs = 10000)
    {
        size_t from = output().size();
        m_process.send(line + "\n");
        waitOutput("KVR@", timeoutMs, from);
        std::string out = output();
        return from < out.size() ? out.substr(from) : std::string();
    }
    void send(const std::string& text) { m_process.send(text); }
    bool wait(int timeoutMs, int& code) { return m_process.wait(timeoutMs, code); }

private:
    fs::path m_output;
    Process m_process;
};

// Runs a shell command to its end; its exit code, output into out.
inline int run(const std::string& command, std::string* out = nullptr)
{
    std::string full = command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[4096];
    std::string text;
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    int status = ::pclose(pipe);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a sipp client to its end on a SIP port picked free for it and, with
// withMedia, an -mp port (sipp binds it and the one two above it); its exit
// code, its output into out. command is sipp's command line less its own
// ports. A port taken before sipp binds it makes sipp end at once saying
// so: it runs again on others (five runs at most).
inline int runSippOnFreePorts(const std::string& command, std::string* out = nullptr, bool withMedia = false)
{
    std::string text;
    int rc = -1;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string ports = " -p " + std::to_string(freePort());
        if (withMedia)
            ports += " -mp " + std::to_string(freePort());
        rc = run(command + ports, &text);
        if (rc == 0 || text.find("Unable to bind") == std::string::npos)
            break;
    }
    if (out != nullptr)
        *out = text;
    return rc;
}

// Starts the gateway with the sip.xml that sip makes for its SIP port and
// returns once the gateway itself holds the port and it answers OPTIONS.
// The port is picked free (port, when not yet picked): when another process
// takes it before the gateway binds it, the gateway starts again on another
// (three starts at most). sip(port) may write more of the start's
// configuration, naming other ports it picked; others, when given, then
// says once the port answered who holds those: the gateway (it started),
// another process (lost: the gateway is stopped and started again, sip
// called anew) or nobody (the start failed). Null, and why in error, when
// no start answered.
inline std::unique_ptr<Gateway> startGatewayOnFreePort(
    Installation& install, int& port, const std::function<std::string(int)>& sip, std::string& error,
    const std::function<kvrtest::PortHolder(const Gateway&)>& others = nullptr)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0 || port <= 0)
            port = freePort();
        install.writeSip(sip(port));
        auto gateway = std::make_unique<Gateway>(install);
        if (!gateway->started()) {
            error = "the gateway did not start";
            return nullptr;
        }
        if (!gateway->waitOutput("KVR@", 30000)) {
            error = "no prompt\n" + gateway->output();
            return nullptr;
        }
        bool lost = false;
        const bool answered = waitFor(20000, [&] {
            const kvrtest::PortHolder holder = kvrtest::udpPortHolder(gateway->pid(), port);
            lost = holder == kvrtest::PortHolder::other;
            return lost || (holder == kvrtest::PortHolder::process &&
                            run("sipsak -H 127.0.0.1 -s sip:probe@127.0.0.1:" + std::to_string(port) +
                                " >/dev/null") == 0);
        });
        if (!answered) {
            // The tree's logs say why the stack never answered.
            error = "no answer on the SIP port " + std::to_string(port) + "\n" + gateway->output() + "\n" +
                    install.logs();
            return nullptr;
        }
        const kvrtest::PortHolder rest =
            lost ? kvrtest::PortHolder::other : others ? others(*gateway) : kvrtest::PortHolder::process;
        if (rest == kvrtest::PortHolder::process)
            return gateway;
        if (rest == kvrtest::PortHolder::none) {
            error = "the gateway did not come up on the other ports it was given\n" + gateway->output() + "\n" +
                    install.logs();
            return nullptr;
        }
        gateway.reset();
        install.removeLogs();
    }
    error = "every start lost a port it was given to another process before the gateway bound it";
    return nullptr;
}

// Who listens on TCP port for the gateway (on the port a start gave it
// beside its SIP port), once the gateway listens there or lostLine, its word
// that it cannot, shows in its output or logs (another process's port then,
// whoever listens on it); nobody after timeoutMs.
inline kvrtest::PortHolder gatewayTcpListener(const Installation& install, const Gateway& gateway, int port,
                                              const std::string& lostLine, int timeoutMs = 20000)
{
    kvrtest::PortHolder holder = kvrtest::PortHolder::none;
    waitFor(timeoutMs, [&] {
        holder = kvrtest::tcpListenerOf(gateway.pid(), port);
        if (holder == kvrtest::PortHolder::none &&
            (gateway.output() + install.logs()).find(lostLine) != std::string::npos)
            holder = kvrtest::PortHolder::other;
        return holder != kvrtest::PortHolder::none;
    });
    return holder;
}

// A sipp UAS scenario, named name, that answers an INVITE with 200 (To tag
// toTag, Contact user contactUser) and the SDP body sdp (whole lines), then
// takes the ACK and the BYE, which it answers 200.
inline std::string sippAnsweringUas(const std::string& name, const std::string& toTag,
                                    const std::string& contactUser, const std::string& sdp)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name +
           "\">\n<recv request=\"INVITE\"/>\n<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=" +
           toTag + "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:" + contactUser +
           "@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\n" + sdp +
           "]]></send>\n<recv request=\"ACK\"/>\n<recv request=\"BYE\"/>\n<send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n"
           "[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n\n]]></send>\n</scenario>\n";
}

// kamailio as a registrar: digest against one fixed password with qop, the
// locations in memory, its control socket in dir.
inline std::string kamailioRegistrar(const fs::path& dir, int port, const std::string& password, int nonceExpire)
{
    return "#!KAMAILIO\n"
           "debug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
           "listen=udp:127.0.0.1:" + std::to_string(port) + "\n"
           "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
           "loadmodule \"kex.so\"\nloadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
           "loadmodule \"ctl.so\"\nloadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
           "modparam(\"ctl\", \"binrpc\", \"unix:" + (dir / "ctl.sock").string() + "\")\n"
           "modparam(\"usrloc\", \"db_mode\", 0)\n"
           "modparam(\"registrar\", \"min_expires\", 1)\n"
           "modparam(\"auth\", \"nonce_count\", 1)\n"
           "modparam(\"auth\", \"nonce_expire\", " + std::to_string(nonceExpire) + ")\n"
           "request_route {\n"
           "    if (is_method(\"REGISTER\")) {\n"
           "        if (!pv_www_authenticate(\"$td\", \"" + password + "\", \"0\")) {\n"
           "            www_challenge(\"$td\", \"1\");\n"
           "            exit;\n"
           "        }\n"
           "        save(\"location\");\n"
           "        exit;\n"
           "    }\n"
           "    sl_send_reply(\"404\", \"Not Here\");\n"
           "}\n";
}

} // namespace sippeer

#endif
