// The master program run as a real process over a gateway of its own: a
// stub that does what the test asks (KVRMasterStub_child), or the real
// KVRMain. Relaunch after deaths and the give-up rule, the stop through
// message 100 on SIGTERM and SIGINT, the kill of a gateway that ignores it,
// restart and keep-alive messages, the single instance, and the systemd
// unit written by -install.
//
// Each test gets an installation of its own: a copy of KVRMaster with
// libKVRCore.so beside it, the gateway as KVRMain, conf/ from the
// repository, its own lock folder (KVR_RUN_DIR) and unit folder
// (KVR_UNIT_DIR).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQString.h"
#include "tests/WaitSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string readWhole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Polls cond until it holds or the deadline passes.
::testing::AssertionResult waitUntil(const std::function<bool()>& cond, Clock::duration timeout,
                                     const char* what = "the master or its gateway")
{
    return kvrtest::waitUntil(what, cond, timeout, milliseconds(20));
}

bool processGone(int pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// The children of pid, from /proc/<pid>/task/*/children.
std::vector<int> childrenOf(int pid)
{
    std::vector<int> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::istringstream in(readWhole(task.path() / "children"));
        int child;
        while (in >> child)
            out.push_back(child);
    }
    return out;
}

std::string argv0Of(int pid)
{
    std::string cmdline = readWhole(fs::path("/proc") / std::to_string(pid) / "cmdline");
    return cmdline.substr(0, cmdline.find('\0'));
}

// A started master: its pid and, once reaped, its exit code.
class Master {
public:
    explicit Master(int pid = -1) : m_pid(pid) {}
    int pid() const { return m_pid; }

    // The exit code when it ended in time (128 + the signal when killed).
    std::optional<int> waitExit(Clock::duration timeout)
    {
        if (m_status || m_pid <= 0)
            return m_status;
        waitUntil(
            [&] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status.has_value();
            },
            timeout);
        return m_status;
    }

private:
    int m_pid;
    std::optional<int> m_status;
};

class Installation {
public:
    // gateway: the program installed as KVRMain.
    explicit Installation(const char* gateway)
    {
        const char* master = std::getenv("KVR_MASTER_EXE");
        const char* source = std::getenv("KVR_SOURCE_DIR");
        if (master == nullptr || source == nullptr || gateway == nullptr)
            return;
        char tmpl[] = "/tmp/kvr-master-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr)
            return;
        m_root = made;
        fs::path program(master);
        fs::copy_file(program, m_root / "KVRMaster");
        fs::copy_file(gateway, m_root / "KVRMain");
        fs::create_symlink(program.parent_path() / "libKVRCore.so", m_root / "libKVRCore.so");
        fs::copy(fs::path(source) / "conf", m_root / "conf", fs::copy_options::recursive);
        for (const char* dir : {"mod", "audio", "log", "run", "units"})
            fs::create_directory(m_root / dir);
        m_ready = true;
    }
    ~Installation()
    {
        for (Master& master : m_masters) {
            if (!master.waitExit(milliseconds(0))) {
                ::kill(master.pid(), SIGKILL);
                master.waitExit(seconds(5));
            }
        }
        for (int pid : gatewayPids())
            ::kill(pid, SIGKILL);
        std::error_code ec;
        if (!m_root.empty())
            fs::remove_all(m_root, ec);
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    bool ready() const { return m_ready; }
    const fs::path& root() const { return m_root; }

    // Starts KVRMaster with one argument (none when empty); its output goes
    // to the files out and err. The returned master stays valid as long as
    // the installation.
    Master& start(const std::string& argument, const std::string& stubMode = "obey",
                  const std::vector<std::string>& extraEnv = {})
    {
        // The first of a name counts: extraEnv goes before the defaults.
        std::vector<std::string> env = extraEnv;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        env.push_back("KVR_RUN_DIR=" + (m_root / "run").string());
        env.push_back("KVR_UNIT_DIR=" + (m_root / "units").string());
        env.push_back("KVR_STUB_DIR=" + m_root.string());
        env.push_back("KVR_STUB_MODE=" + stubMode);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = (m_root / "KVRMaster").string();
        std::string arg = argument;
        std::vector<char*> argv = {program.data()};
        if (!arg.empty())
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (m_root / "out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (m_root / "err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = 0;
        int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        m_masters.emplace_back(rc == 0 ? pid : -1);
        return m_masters.back();
    }

    // Runs KVRMaster with one argument to its end.
    std::optional<int> run(const std::string& argument, const std::vector<std::string>& extraEnv = {})
    {
        return start(argument, "obey", extraEnv).waitExit(seconds(60));
    }

    std::string out() const { return readWhole(m_root / "out"); }
    std::string err() const { return readWhole(m_root / "err"); }
    std::vector<std::string> events() const { return lines(readWhole(m_root / "events")); }
    size_t countEvents(const std::string& prefix) const
    {
        size_t n = 0;
        for (const auto& line : events())
            if (line.rfind(prefix, 0) == 0)
                ++n;
        return n;
    }
    // argv[0] and pid of each start of the stub.
    std::vector<std::pair<std::string, int>> starts() const
    {
        std::vector<std::pair<std::string, int>> out;
        for (const auto& line : events()) {
            std::istringstream in(line);
            std::string word, argv0;
            int pid = 0;
            if (in >> word >> argv0 >> pid && word == "start")
                out.emplace_back(argv0, pid);
        }
        return out;
    }
    std::vector<int> gatewayPids() const
    {
        std::vector<int> out;
        for (const auto& start : starts())
            out.push_back(start.second);
        return out;
    }
    bool waitEvents(const std::string& prefix, size_t count, Clock::duration timeout = seconds(20)) const
    {
        return waitUntil([&] { return countEvents(prefix) >= count; }, timeout);
    }

private:
    fs::path m_root;
    bool m_ready = false;
    std::deque<Master> m_masters;
};

// A member of the queue that only looks: whether a gateway has joined.
class QueueObserver : public ZQIpcQueue {
public:
    QueueObserver() : ZQIpcQueue(ZQString(u"__KVR__"), 20000, 100, 1, ZQString(u"KVRMasterTest"), 50000, nullptr, 0, 0)
    {
    }
    ~QueueObserver() override { stop(); }
    void onIpcMessage(int, unsigned, unsigned, const unsigned char*, unsigned) override {}
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

#define REQUIRE_INSTALLATION(inst)                                                                         \
    if (!(inst).ready())                                                                                   \
    GTEST_SKIP() << "KVR_MASTER_EXE, KVR_MASTER_STUB or KVR_SOURCE_DIR not set"

TEST(KVRMasterTest, GatewayThatDiesAtOnceIsRelaunchedUntilSixthFailure)
{
    Installation inst(std::getenv("KVR_MASTER_STUB"));
    REQUIRE_INSTALLATION(inst);
    // Six deaths a second apart, then the master stops by itself.
    std::optional<int> code = inst.start("-console", "die").waitExit(seconds(30));
    ASSERT_TRUE(code.has_value()) << inst.err();
    EXPECT_EQ(*code, 1);

    const auto starts = inst.starts();
    ASSERT_EQ(starts.size(), 6u) << inst.err();
    EXPECT_EQ(starts[0].first, "KVRMGMain");
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_EQ(starts[i].first, "KVRMain") << i;

    const std::string err = inst.err();
    for (int n = 1; n <= 6; ++n)
        EXPECT_TRUE(contains(err, "m_restartCount " + std::to_string(n) + " avgTimeToFailure: ")) << n;
    EXPECT_FALSE(contains(err, "m_restartCount 7"));
    EXPECT_TRUE(contains(err, "Fatal Error: Too many failures!! Will not restart process KVRMain"));
    EXPECT_TRUE(contains(err, "KVRMain has exited"));
    EXPECT_LT(err.find("Too many failures"), err.find("KVRMain has exited"));
    EXPECT_TRUE(contains(inst.out(), "Service stopped.\n"));

    // The same lines reach the master's diagnostic log.
    std::string logs;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(inst.root() / "logs", ec))
        if (entry.path().filename().string().rfind("master", 0) == 0)
            logs += readWhole(entry.path());
    EXPECT_TRUE(contains(logs, "Too many failures")) << logs;
    EXPECT_TRUE(contains(logs, "KVRMain has exited"));
}

TEST(KVRMasterTest, StopSignalStopsGatewayThroughShutdownMessage)
{
    struct Case {
        int signal;
        const char* argument;
        int exitCode;
    };
    const Case cases[] = {{SIGTERM, "-console", 1}, {SIGINT, "-console", 1}, {SIGTERM, "-start", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + " signal " + std::to_string(c.signal));
        Installation inst(std::getenv("KVR_MASTER_STUB"));
        REQUIRE_INSTALLATION(inst);
        Master& master = inst.start(c.argument, "obey");
        ASSERT_TRUE(inst.waitEvents("ready ", 1)) << inst.err();

        // A second master finds the first and leaves it alone.
        EXPECT_EQ(inst.run("-console"), std::optional<int>(0));
        EXPECT_TRUE(contains(inst.out(), "KVR Already Running("));

        const auto begin = Clock::now();
        ASSERT_EQ(::kill(master.pid(), c.signal), 0);
        EXPECT_EQ(master.waitExit(seconds(20)), std::optional<int>(c.exitCode)) << inst.err();
        // Well inside the stop wait: the gateway ended on the message.
        EXPECT_LT(Clock::now() - begin, seconds(10));
        EXPECT_EQ(inst.countEvents("got 100"), 1u);
        EXPECT_EQ(inst.countEvents("exit "), 1u);
        EXPECT_EQ(inst.starts().size(), 1u);
        // Only outside the service are the lines also on standard error.
        if (c.exitCode == 1) {
            EXPECT_TRUE(contains(inst.err(), "KVR has shutdown")) << inst.err();
        }
        // The watch loop's own stop after the gateway's end finds the work done.
        const std::string out = inst.out();
        EXPECT_EQ(out.find("Service stopped.\n"), out.rfind("Service stopped.\n")) << out;
    }
}

TEST(KVRMasterTest, GatewayThatIgnoresShutdownIsKilledAfterStopWait)
{
    Installation inst(std::getenv("KVR_MASTER_STUB"));
    REQUIRE_INSTALLATION(inst);
    Master& master = inst.start("-console", "ignore");
    ASSERT_TRUE(inst.waitEvents("ready ", 1)) << inst.err();
    const int gateway = inst.gatewayPids().at(0);

    const auto begin = Clock::now();
    ASSERT_EQ(::kill(master.pid(), SIGTERM), 0);
    EXPECT_EQ(master.waitExit(seconds(40)), std::optional<int>(1)) << inst.err();
    const auto took = Clock::now() - begin;
    // Sixteen one-second steps, the first total above 15 s, then the kill.
    EXPECT_GE(took, seconds(15));
    EXPECT_LT(took, seconds(25));
    EXPECT_TRUE(processGone(gateway));
    const std::string err = inst.err();
    EXPECT_TRUE(contains(err, "KVRMain.exe has failed to shutdown, terminating KVRMain.exe"));
    EXPECT_TRUE(contains(err, "Terminating process " + std::to_string(gateway)));
    EXPECT_FALSE(contains(err, "Could not terminate process"));
    EXPECT_EQ(inst.countEvents("got 100"), 1u);
}

TEST(KVRMasterTest, StopDuringRequestedRestartWaitsForItAndStartsNoNewGateway)
{
    Installation inst(std::getenv("KVR_MASTER_STUB"));
    REQUIRE_INSTALLATION(inst);
    // The gateway asks for a restart and then ignores the master's 100, so
    // the restart's stop runs into its wait; the service is stopped then.
    Master& master = inst.start("-console", "restart-ignore");
    ASSERT_TRUE(inst.waitEvents("got 100", 1)) << inst.err();
    const auto begin = Clock::now();
    ASSERT_EQ(::kill(master.pid(), SIGTERM), 0);
    EXPECT_EQ(master.waitExit(seconds(40)), std::optional<int>(1)) << inst.err();
    // The stop waited for the restart's kill instead of reporting at once.
    EXPECT_GE(Clock::now() - begin, seconds(10));
    EXPECT_TRUE(contains(inst.err(), "Terminating process"));
    EXPECT_EQ(inst.starts().size(), 1u) << inst.err();
    EXPECT_TRUE(processGone(inst.gatewayPids().at(0)));
}

TEST(KVRMasterTest, GatewayMessagesRestartStopAndKeepAlive)
{
    // restart: 103 at the first start; the gateway is stopped with 100 and
    // started again with the first command line, and that is no failure.
    {
        SCOPED_TRACE("restart");
        Installation inst(std::getenv("KVR_MASTER_STUB"));
        REQUIRE_INSTALLATION(inst);
        Master& master = inst.start("-console", "restart");
        ASSERT_TRUE(inst.waitEvents("ready ", 2)) << inst.err();
        const auto starts = inst.starts();
        ASSERT_EQ(starts.size(), 2u);
        EXPECT_EQ(starts[0].first, "KVRMGMain");
        EXPECT_EQ(starts[1].first, "KVRMGMain");
        EXPECT_EQ(inst.countEvents("got 100"), 1u);
        ASSERT_EQ(::kill(master.pid(), SIGTERM), 0);
        EXPECT_EQ(master.waitExit(seconds(20)), std::optional<int>(1));
        EXPECT_FALSE(contains(inst.err(), "m_restartCount")) << inst.err();
        EXPECT_EQ(inst.countEvents("exit "), 2u);
    }
    // stop: the gateway's 100 stops the service, and the master with it.
    {
        SCOPED_TRACE("stop");
        Installation inst(std::getenv("KVR_MASTER_STUB"));
        REQUIRE_INSTALLATION(inst);
        Master& master = inst.start("-console", "stop");
        EXPECT_EQ(master.waitExit(seconds(20)), std::optional<int>(1)) << inst.err();
        EXPECT_EQ(inst.countEvents("got 100"), 1u);
        EXPECT_EQ(inst.countEvents("exit "), 1u);
        EXPECT_EQ(inst.starts().size(), 1u);
    }
    // keepalive: 101 is answered with 102.
    {
        SCOPED_TRACE("keepalive");
        Installation inst(std::getenv("KVR_MASTER_STUB"));
        REQUIRE_INSTALLATION(inst);
        Master& master = inst.start("-console", "keepalive");
        EXPECT_TRUE(inst.waitEvents("got 102", 1)) << inst.err();
        ASSERT_EQ(::kill(master.pid(), SIGTERM), 0);
        EXPECT_EQ(master.waitExit(seconds(20)), std::optional<int>(1));
    }
}

TEST(KVRMasterTest, InstallWritesUnitThatSystemdAccepts)
{
    Installation inst(std::getenv("KVR_MASTER_STUB"));
    REQUIRE_INSTALLATION(inst);
    const fs::path unit = inst.root() / "units" / "KVR.service";

    ASSERT_EQ(inst.run("-install"), std::optional<int>(0)) << inst.err();
    EXPECT_TRUE(contains(inst.err(), "KVR Service installed successfully"));
    const std::string text = readWhole(unit);
    EXPECT_TRUE(contains(text, "Description=Kivara\n"));
    EXPECT_TRUE(contains(text, "ExecStart=\"" + (inst.root() / "KVRMaster").string() + "\" \"-start\"\n")) << text;
    EXPECT_TRUE(contains(text, "After=network-online.target\n"));
    EXPECT_TRUE(contains(text, "TimeoutStopSec=30\n"));
    EXPECT_EQ(fs::read_symlink(inst.root() / "units" / "multi-user.target.wants" / "KVR.service"), unit);

    if (::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
        const fs::path report = inst.root() / "verify";
        std::string command = "systemd-analyze verify '" + unit.string() + "' >'" + report.string() + "' 2>&1";
        EXPECT_EQ(::system(command.c_str()), 0) << readWhole(report);
        // verify also reports unparsable lines only as warnings.
        EXPECT_FALSE(contains(readWhole(report), "KVR.service")) << readWhole(report);
    } else {
        ADD_FAILURE() << "systemd-analyze is not installed (package systemd)";
    }

    struct Case {
        const char* argument;
        std::vector<std::string> env;
        int exitCode;
        const char* line;
    };
    const std::string missing = "KVR_UNIT_DIR=" + (inst.root() / "none").string();
    const Case cases[] = {
        {"-install", {}, 1, "CreateService failed (File exists)"},
        {"-uninstall", {}, 0, "Service deleted successfully"},
        {"-uninstall", {}, 1, "OpenService failed (No such file or directory)"},
        {"-install", {missing}, 1, "No service manager available"},
        {"-uninstall", {missing}, 1, "No service manager available"},
        {"-help", {}, 0, "\t-install         -- install plqmg as a service\n"},
        {"-bogus", {}, 0, "\t-console         -- Run KVR asa console\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.argument) + " " + (c.env.empty() ? "" : c.env[0]));
        fs::remove(inst.root() / "out");
        fs::remove(inst.root() / "err");
        EXPECT_EQ(inst.run(c.argument, c.env), std::optional<int>(c.exitCode));
        EXPECT_TRUE(contains(inst.out() + inst.err(), c.line)) << inst.out() << inst.err();
        EXPECT_TRUE(contains(inst.err(), "Shutdown triggered...Exiting..."));
    }
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::is_symlink(inst.root() / "units" / "multi-user.target.wants" / "KVR.service"));
}

TEST(KVRMasterTest, RealGatewayIsStoppedAndRelaunched)
{
    Installation inst(std::getenv("KVR_MAIN_EXE"));
    if (!inst.ready())
        GTEST_SKIP() << "KVR_MAIN_EXE not set (KVRMain not built)";
    Master& master = inst.start("-console");

    auto gateway = [&]() {
        std::vector<int> children = childrenOf(master.pid());
        return children.empty() ? 0 : children[0];
    };
    int first = 0;
    ASSERT_TRUE(waitUntil([&] { return (first = gateway()) != 0 && argv0Of(first) == "KVRMGMain"; }, seconds(10)));

    // A gateway killed outright is started again as "KVRMain".
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    int second = 0;
    // Until the new child has run its program, it still shows the master's
    // command line.
    ASSERT_TRUE(waitUntil([&] { return (second = gateway()) != 0 && second != first && argv0Of(second) == "KVRMain"; },
                          seconds(3)))
        << inst.err() << argv0Of(second);
    EXPECT_TRUE(contains(inst.err(), "Error: KVRMain failure detected, trying to relaunch"));

    // SIGTERM: message 100 ends the gateway, and both processes exit. The
    // message reaches a gateway only once it has joined the queue.
    QueueObserver queue;
    ASSERT_TRUE(waitUntil([&] { return queue.getState(second) != 0; }, seconds(20)));
    const auto begin = Clock::now();
    ASSERT_EQ(::kill(master.pid(), SIGTERM), 0);
    EXPECT_EQ(master.waitExit(seconds(30)), std::optional<int>(1)) << inst.err();
    EXPECT_LT(Clock::now() - begin, seconds(14));
    EXPECT_TRUE(waitUntil([&] { return processGone(second); }, seconds(5)));
    EXPECT_TRUE(contains(inst.err(), "KVR has shutdown")) << inst.err();
}

} // namespace
