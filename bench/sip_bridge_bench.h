// The gateway tree of the SIP call benchmarks: KVRMain with the SIP plug-in
// and the test codec module, every call bridged to the "uas" profile, a sipp
// answering side of the benchmark's own; and the benchmark's children
// (gateways, sipp, sipsak), which die with it whichever way it ends.
//
// Children: each runs in a process group of its own with PR_SET_PDEATHSIG,
// so a benchmark killed outright takes them along; a destroyed Child stops
// its group (TERM, then KILL) and reaps it; SIGINT, SIGTERM and SIGHUP stop
// every registered group, remove the registered trees and end the benchmark
// with that signal; std::terminate and exit() stop them too. Set-up and
// spawning run on the main thread only (the death signal follows the thread
// that forked).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/zqEnvironment.h"
#include "protocols/sip/SipPeerTestSupport.h"

namespace sipbench {

namespace fs = std::filesystem;

namespace detail {

const int kMaxChildren = 64;
// Process groups of the live children (0: free slot); read by the signal
// handler, hence plain atomics.
inline std::atomic<pid_t> g_groups[kMaxChildren];
inline std::atomic<bool> g_stopping{false};
inline int g_wake[2] = {-1, -1};
inline std::mutex g_treesLock;
inline std::vector<fs::path> g_trees;

inline void addGroup(pid_t pid)
{
    for (auto& slot : g_groups) {
        pid_t free = 0;
        if (slot.compare_exchange_strong(free, pid))
            return;
    }
}

inline void dropGroup(pid_t pid)
{
    for (auto& slot : g_groups) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0))
            return;
    }
}

inline void signalGroups(int sig)
{
    for (auto& slot : g_groups) {
        pid_t pid = slot.load();
        if (pid > 0)
            ::kill(-pid, sig);
    }
}

// Reaps what ended; true when no registered child is left.
inline bool reapGroups()
{
    bool none = true;
    for (auto& slot : g_groups) {
        pid_t pid = slot.load();
        if (pid <= 0)
            continue;
        int status = 0;
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD))
            dropGroup(pid);
        else
            none = false;
    }
    return none;
}

// TERM to every group, up to graceMs for them to end, then KILL.
inline void stopAllGroups(int graceMs)
{
    signalGroups(SIGTERM);
    for (int waited = 0; waited < graceMs && !reapGroups(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signalGroups(SIGKILL);
    for (int waited = 0; waited < 3000 && !reapGroups(); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

inline void removeTrees()
{
    std::lock_guard<std::mutex> hold(g_treesLock);
    for (const fs::path& tree : g_trees) {
        std::error_code ec;
        fs::remove_all(tree, ec);
    }
    g_trees.clear();
}

extern "C" inline void onStopSignal(int sig)
{
    g_stopping.store(true);
    char c = static_cast<char>(sig);
    if (::write(g_wake[1], &c, 1) < 0)
        signalGroups(SIGKILL);
}

} // namespace detail

// The file naming the benchmark that made a tree.
inline const char* kOwnerFile = "bench.pid";

// Removes the trees under /tmp whose benchmark was killed outright (its pid
// in the tree's owner file is gone), the one end no handler sees.
inline void removeOrphanTrees(const std::string& prefix)
{
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/tmp", ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix + "-", 0) != 0)
            continue;
        std::string owner = sippeer::readWhole(entry.path() / kOwnerFile);
        pid_t pid = static_cast<pid_t>(std::atol(owner.c_str()));
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
            std::error_code gone;
            fs::remove_all(entry.path(), gone);
        }
    }
}

// Installs the clean-up for every way the benchmark may end; call first in
// main, before any child is started.
inline void guardChildren()
{
    if (detail::g_wake[0] >= 0 || ::pipe2(detail::g_wake, O_CLOEXEC) != 0)
        return;
    removeOrphanTrees("kvr-sipgw");
    // The signal's work runs here, outside the handler: the main thread may
    // be blocked in a wait that the children's end releases.
    std::thread([] {
        char c = 0;
        while (::read(detail::g_wake[0], &c, 1) < 0 && errno == EINTR) {
        }
        std::fprintf(stderr, "stopping on signal %d: ending the gateways and sipp\n", c);
        detail::stopAllGroups(5000);
        detail::removeTrees();
        ::signal(c, SIG_DFL);
        ::raise(c);
        std::_Exit(128 + c);
    }).detach();
    struct sigaction action {};
    action.sa_handler = detail::onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(sig, &action, nullptr);
    // A console write to a gateway that has died fails instead of ending
    // the benchmark (children get the default back before exec).
    ::signal(SIGPIPE, SIG_IGN);
    std::set_terminate([] {
        detail::signalGroups(SIGKILL);
        detail::reapGroups();
        detail::removeTrees();
        std::abort();
    });
    std::atexit([] {
        detail::stopAllGroups(2000);
        detail::removeTrees();
    });
}

// True once a stop signal came: start nothing more.
inline bool stopping()
{
    return detail::g_stopping.load();
}

// A child process in a process group of its own, standard output and error
// in a file; stopped with its group when destroyed.
class Child : public sippeer::ChildProcess {
public:
    Child(const std::vector<std::string>& argv, const fs::path& output, const fs::path& cwd = fs::path(),
          const std::vector<std::string>& env = {}, bool stdinPipe = false)
    {
        if (argv.empty() || stopping())
            return;
        const sippeer::ExecArgs exec(argv, env);
        char* const* argp = exec.argv();
        char* const* envp = exec.envp();
        int in[2] = {-1, -1};
        if (stdinPipe && ::pipe2(in, O_CLOEXEC) != 0)
            return;
        std::string out = output.string();
        std::string dir = cwd.empty() ? std::string(".") : cwd.string();
        pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls until exec.
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(127);
            ::signal(SIGPIPE, SIG_DFL);
            int fd = stdinPipe ? in[0] : ::open("/dev/null", O_RDONLY);
            if (fd < 0 || ::dup2(fd, 0) < 0)
                ::_exit(127);
            int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (log < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0 || ::chdir(dir.c_str()) != 0)
                ::_exit(127);
            ::execvpe(argp[0], argp, envp);
            ::_exit(127);
        }
        if (stdinPipe) {
            ::close(in[0]);
            if (m_pid > 0)
                m_stdin = in[1];
            else
                ::close(in[1]);
        }
        if (m_pid <= 0) {
            m_pid = -1;
            return;
        }
        ::setpgid(m_pid, m_pid);
        detail::addGroup(m_pid);
        if (stopping())
            stop();
    }
    ~Child()
    {
        closeInput();
        stop();
    }
    // The exit code once it ended within timeoutMs (a signal: 128 + number;
    // -1 when the signal clean-up reaped it).
    bool wait(int timeoutMs, int& code)
    {
        const bool was = exited();
        const bool done = ChildProcess::wait(timeoutMs, code);
        if (done && !was)
            detail::dropGroup(m_pid);
        return done;
    }
    void stop()
    {
        if (m_pid <= 0 || exited())
            return;
        stopGroup();
        // Anything the child left in its group goes too.
        ::kill(-m_pid, SIGKILL);
        detail::dropGroup(m_pid);
    }
};

// Runs a program to its end (stopped after timeoutMs): its exit code, -1
// when it could not start or was stopped.
inline int runChild(const std::vector<std::string>& argv, const fs::path& output, const fs::path& cwd = fs::path(),
                    int timeoutMs = 60000)
{
    Child child(argv, output, cwd);
    int code = -1;
    if (!child.started() || !child.wait(timeoutMs, code))
        return -1;
    return code;
}

// The gateway tree, removed with the benchmark whichever way it ends.
class Tree {
public:
    Tree()
    {
        if (m_install.ready()) {
            sippeer::writeWhole(m_install.root() / kOwnerFile, std::to_string(::getpid()));
            std::lock_guard<std::mutex> hold(detail::g_treesLock);
            detail::g_trees.push_back(m_install.root());
        }
    }
    sippeer::Installation& install() { return m_install; }
    const fs::path& root() const { return m_install.root(); }

private:
    sippeer::Installation m_install;
};

// The gateway with its console on a pipe; output in gateway.out of the tree.
class Gateway {
public:
    explicit Gateway(const sippeer::Installation& install)
        : m_output(install.root() / "gateway.out"),
          m_process({(install.root() / "KVRMain").string(), "-console"}, m_output, install.root(),
                    {"KVR_RUN_DIR=" + (install.root() / "run" / "lock").string(),
                     "KVR_OBJECT_PREFIX=sipgw" + std::to_string(::getpid()) + "_" + std::to_string(++s_count) + "_"},
                    true)
    {
    }
    ~Gateway()
    {
        if (!m_process.started())
            return;
        int code;
        m_process.send("shutdown\n");
        if (!m_process.wait(30000, code))
            m_process.stop();
    }
    bool started() const { return m_process.started(); }
    pid_t pid() const { return m_process.pid(); }
    // The output from byte from on.
    std::string output(size_t from = 0) const
    {
        std::ifstream in(m_output, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text;
    }
    size_t outputSize() const
    {
        std::error_code ec;
        auto size = fs::file_size(m_output, ec);
        return ec ? 0 : static_cast<size_t>(size);
    }
    bool waitOutput(const std::string& text, int timeoutMs, size_t from = 0) const
    {
        return sippeer::waitFor(timeoutMs, [&] { return output(from).find(text) != std::string::npos; });
    }
    // Runs a console command; its output is what the console printed after
    // it, up to the next prompt.
    std::string command(const std::string& line, int timeoutMs = 10000)
    {
        size_t from = outputSize();
        m_process.send(line + "\n");
        waitOutput("KVR@", timeoutMs, from);
        return output(from);
    }
    void send(const std::string& text) { m_process.send(text); }
    bool wait(int timeoutMs, int& code) { return m_process.wait(timeoutMs, code); }

private:
    static inline int s_count = 0;
    fs::path m_output;
    Child m_process;
};

// This build's programs unless the environment names others (the benchmark
// target defines the KVR_BENCH_* paths).
inline void useThisBuild()
{
#ifdef KVR_BENCH_MAIN_EXE
    (void)zqPlatformSetEnv("KVR_MAIN_EXE", KVR_BENCH_MAIN_EXE, false);
    (void)zqPlatformSetEnv("KVR_SIP_PLUGIN", KVR_BENCH_SIP_PLUGIN, false);
    (void)zqPlatformSetEnv("KVR_SOURCE_DIR", KVR_BENCH_SOURCE_DIR, false);
    (void)zqPlatformSetEnv("KVR_TEST_CODEC", KVR_BENCH_TEST_CODEC, false);
#endif
}

// Fills the tree: the test codec in mod/, a workflow bridging every call to
// sip|1000@uas, and a sip.xml with the gateway on gatewayPort, the "uas"
// profile on uasPort and the media ports portLower to portUpper. False
// (with a line naming the benchmark) when the tree cannot be made.
inline bool prepareBridgingGateway(sippeer::Installation& install, const char* bench, int gatewayPort,
                                   int uasPort, int portLower = 20000, int portUpper = 40000)
{
    if (!install.ready() || std::getenv("KVR_TEST_CODEC") == nullptr) {
        std::printf("%s: no gateway tree (KVR_MAIN_EXE, KVR_SIP_PLUGIN, KVR_TEST_CODEC, KVR_SOURCE_DIR)\n", bench);
        return false;
    }
    sippeer::fs::copy_file(std::getenv("KVR_TEST_CODEC"), install.root() / "mod" / "TestCodec.so");
    sippeer::writeWhole(install.root() / "conf" / "workflow.xml",
                        "<Workflow><ContextList><Context name=\"default\"><Condition variable=\"destNum\" "
                        "value=\".*\"><AppNode app=\"bridge\" args=\"sip|1000@uas\" sequence=\"1\"/></Condition>"
                        "</Context></ContextList></Workflow>");
    install.writeSip("<SIPConfig><PLQMGConfig><SipPort>" + std::to_string(gatewayPort) +
                     "</SipPort><pingTime>0</pingTime><infoTime>0</infoTime><portLowerLimit>" +
                     std::to_string(portLower) + "</portLowerLimit><portUpperLimit>" + std::to_string(portUpper) +
                     "</portUpperLimit></PLQMGConfig><CodecList><codecID>G711u</codecID>"
                     "</CodecList><Profiles><Profile><profileID>default</profileID><userName>default</userName>"
                     "<remoteSipHost>127.0.0.1</remoteSipHost></Profile><Profile><profileID>uas</profileID>"
                     "<userName>gw</userName><password>bench-pw</password><remoteSipHost>127.0.0.1:" +
                     std::to_string(uasPort) + "</remoteSipHost></Profile></Profiles></SIPConfig>");
    return true;
}

// The number in <name>...</name> of a file of the tree's conf/ as shipped,
// or fallback.
inline int shippedSetting(const sippeer::Installation& install, const char* file, const std::string& name,
                          int fallback)
{
    std::string text = sippeer::readWhole(install.root() / "conf" / file);
    size_t at = text.find("<" + name + ">");
    return at == std::string::npos ? fallback : std::atoi(text.c_str() + at + name.size() + 2);
}

// Sets the core's leg limit (maxCallLegs of plqmg.xml, which also sizes the
// SIP stack) in the tree's copy of the shipped configuration; false when
// that file has no such element.
inline bool setLegLimit(sippeer::Installation& install, int legs)
{
    fs::path file = install.root() / "conf" / "plqmg.xml";
    std::string text = sippeer::readWhole(file);
    const std::string open = "<maxCallLegs>", close = "</maxCallLegs>";
    size_t at = text.find(open);
    size_t end = at == std::string::npos ? at : text.find(close, at);
    if (end == std::string::npos)
        return false;
    text.replace(at + open.size(), end - at - open.size(), std::to_string(legs));
    sippeer::writeWhole(file, text);
    return true;
}

} // namespace sipbench
