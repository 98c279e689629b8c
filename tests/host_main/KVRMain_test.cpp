// The gateway program run as a real process: its options and exit codes, the
// console, the single-instance lock, the master's stop message and the loss
// of the master, and a start from a broken plqmg.xml.
//
// Each test gets an installation of its own (a copy of the program with
// libKVRCore.so beside it, conf/ from the repository, mod/, audio/, log/)
// and a lock folder of its own through KVR_RUN_DIR.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQString.h"
#include "tests/host_main/GatewayTreeSupport.h"
#include "platform/zqEnvironment.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Installation : public GatewayTree {
public:
    Installation() : GatewayTree("kvr-main") {}
};

// One run of the program with its three standard streams on pipes.
class Gateway {
public:
    Gateway(const Installation& install, const std::vector<std::string>& args)
    {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "KVR_RUN_DIR=", 12) != 0 && std::strncmp(*e, "ZQ_CONF_FILE=", 13) != 0)
                env.emplace_back(*e);
        }
        env.push_back("KVR_RUN_DIR=" + install.runDir().string());
        std::vector<std::string> argv{install.program().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> argvp, envp;
        for (std::string& a : argv)
            argvp.push_back(a.data());
        argvp.push_back(nullptr);
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        int rc = ::posix_spawn(&m_pid, argvp[0], &actions, nullptr, argvp.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_stdin = in[1];
        if (rc != 0) {
            m_pid = -1;
            ::close(out[0]);
            ::close(err[0]);
            return;
        }
        m_reader = std::thread([this, o = out[0], e = err[0]] { readStreams(o, e); });
    }

    ~Gateway()
    {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            int code;
            waitExit(10000, code);
        }
        closeInput();
        if (m_reader.joinable())
            m_reader.join();
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    pid_t pid() const { return m_pid; }

    void send(const std::string& text)
    {
        if (m_stdin >= 0) {
            ASSERT_EQ(::write(m_stdin, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        }
    }
    void closeInput()
    {
        if (m_stdin >= 0)
            ::close(m_stdin);
        m_stdin = -1;
    }

    // The exit code (a signal gives 128 + its number) once the process ended
    // within timeoutMs; false when it still runs.
    bool waitExit(int timeoutMs, int& code)
    {
        if (m_pid <= 0)
            return false;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_exited) {
            int status = 0;
            pid_t done = ::waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                m_exited = true;
                m_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        code = m_code;
        // The streams end with the process; wait for the reader to see it.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_until(lock, Clock::now() + std::chrono::seconds(5), [this] { return m_streamsEnded; });
        return true;
    }

    // True once standard output holds text.
    bool waitOutput(const std::string& text, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_until(lock, Clock::now() + std::chrono::milliseconds(timeoutMs), [&] {
            return m_out.find(text) != std::string::npos || m_streamsEnded;
        }) && m_out.find(text) != std::string::npos;
    }

    std::string out()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_out;
    }
    std::string err()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_err;
    }

private:
    void readStreams(int out, int err)
    {
        struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0)
                    continue;
                char buffer[4096];
                ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (n > 0) {
                    (i == 0 ? m_out : m_err).append(buffer, static_cast<size_t>(n));
                } else {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                }
                m_changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streamsEnded = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    bool m_exited = false;
    int m_code = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    bool m_streamsEnded = false;
};

size_t countOf(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

const char kUsage[] = "KVR command line arguments\n\t-console\t\t\t-- run KVRMain in a stand alone mode with console.\n";
const char kCountdown[] = "Exiting in 3 secs .....2 secs .....1 secs .....";

// The test process plays the master on the real queue.
class TestMaster : public ZQIpcQueue {
public:
    TestMaster() : ZQIpcQueue(ZQString(u"__KVR__"), 20000, 100, 1, ZQString(u"KVRMaster"), 50000, nullptr, 0, 0) {}
    void onIpcMessage(int, unsigned int, unsigned int, const unsigned char*, unsigned int) override {}
    ~TestMaster() override { stop(); }
};

class KVRMainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("KVR_MAIN_EXE") == nullptr)
            GTEST_SKIP() << "KVR_MAIN_EXE is not set";
        ASSERT_TRUE(m_install.ready());
    }

    // Runs the program to its end with the given input.
    int runToEnd(const std::vector<std::string>& args, const std::string& input, std::string* out = nullptr,
                 std::string* err = nullptr)
    {
        Gateway gateway(m_install, args);
        gateway.send(input);
        int code = -1;
        EXPECT_TRUE(gateway.waitExit(30000, code));
        if (out != nullptr)
            *out = gateway.out();
        if (err != nullptr)
            *err = gateway.err();
        return code;
    }

    // Under LeakSanitizer a quick exit under a master reports the
    // process-wide singletons, which are never destroyed by design, as lost;
    // the console shut-down tests keep the leak check on the same exit path.
    std::unique_ptr<Gateway> startWithoutLeakCheck(const std::vector<std::string>& args)
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::string savedAsan = asan != nullptr ? asan : "";
        EXPECT_TRUE(
            zqPlatformSetEnv("ASAN_OPTIONS", (savedAsan + (savedAsan.empty() ? "" : ":") + "detect_leaks=0").c_str()));
        auto gateway = std::make_unique<Gateway>(m_install, args);
        if (asan != nullptr)
            EXPECT_TRUE(zqPlatformSetEnv("ASAN_OPTIONS", savedAsan.c_str()));
        else
            EXPECT_TRUE(zqPlatformUnsetEnv("ASAN_OPTIONS"));
        return gateway;
    }

    // Posts the master's stop message (100) once the gateway's queue member
    // is there.
    static bool postStop(TestMaster& master, Gateway& gateway)
    {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            if (master.post(gateway.pid(), 100, 0, nullptr, 0))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Installation m_install;
};

TEST_F(KVRMainTest, OptionsThatEndTheStartAtOnce)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        bool usage;
    } cases[] = {
        {{"-help"}, 0, true},
        {{"-console", "-help"}, 0, true},
        {{"-unknown", "-help"}, 0, true},
        {{"-KVRMaster"}, 255, false},
        {{"-KVRMaster", "0"}, 255, false},
        {{"-KVRMaster", "word"}, 255, false},
        {{"-KVRMaster", ""}, 255, false},
        {{"-console", "-KVRMaster"}, 255, false},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args)
            joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        std::string out;
        EXPECT_EQ(runToEnd(c.args, "", &out), c.code);
        EXPECT_EQ(out.find(kUsage) != std::string::npos, c.usage) << out;
        // A failed start still runs the shut-down steps.
        EXPECT_EQ(out.find("Shutdown Completed\n") != std::string::npos, !c.usage) << out;
    }
}

TEST_F(KVRMainTest, ConsoleShutdownWhileASecondStartIsTurnedAway)
{
    Gateway first(m_install, {"-console"});
    ASSERT_TRUE(first.waitOutput("KVR@", 30000)) << first.out() << first.err();

    std::string out, err;
    EXPECT_EQ(runToEnd({"-console"}, "shutdown\n", &out, &err), 255);
    EXPECT_NE(out.find("KVR Already Running("), std::string::npos) << out;
    EXPECT_NE(err.find("an instance is already running\n"), std::string::npos) << err;

    // The first instance was not touched: it still runs its console. A line
    // with a leading blank is a command with an empty name.
    first.send("nosuchcommand arg\n shutdown\nshutdown\n");
    int code = -1;
    ASSERT_TRUE(first.waitExit(30000, code));
    EXPECT_EQ(code, 0);
    std::string text = first.out();
    EXPECT_NE(text.find("Command nosuchcommand not found\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Command  not found\n"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Shutdown Completed\n") + kCountdown), std::string::npos) << text;
}

TEST_F(KVRMainTest, KilledInstanceDoesNotBlockTheNextStart)
{
    {
        Gateway first(m_install, {"-console"});
        ASSERT_TRUE(first.waitOutput("KVR@", 30000)) << first.out() << first.err();
        ::kill(first.pid(), SIGKILL);
        int code = -1;
        ASSERT_TRUE(first.waitExit(10000, code));
        EXPECT_EQ(code, 128 + SIGKILL);
    }
    std::string out;
    EXPECT_EQ(runToEnd({"-console"}, "shutdown\n", &out), 0);
    EXPECT_NE(out.find("Shutdown Completed\n"), std::string::npos) << out;
}

TEST_F(KVRMainTest, MasterStopMessageEndsTheGateway)
{
    TestMaster master;
    ASSERT_TRUE(master.start());
    std::string self = std::to_string(::getpid());
    // "-KVRMaster" written last turns the console off.
    auto gateway = startWithoutLeakCheck({"-console", "-KVRMaster", self});
    ASSERT_TRUE(postStop(master, *gateway));
    auto sent = Clock::now();
    int code = -1;
    ASSERT_TRUE(gateway->waitExit(10000, code)) << gateway->out() << gateway->err();
    EXPECT_EQ(code, 0) << gateway->out() << gateway->err();
    // Within the loop's 1000 ms pause and the shut-down steps.
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(4));
    EXPECT_EQ(gateway->out().find("KVR@"), std::string::npos);
    EXPECT_EQ(gateway->out().find("Shutdown Completed"), std::string::npos);
}

TEST_F(KVRMainTest, MasterStopMessageEndsAConsoleRunWithoutATypedLine)
{
    TestMaster master;
    ASSERT_TRUE(master.start());
    auto gateway = startWithoutLeakCheck({"-KVRMaster", std::to_string(::getpid()), "-console"});
    ASSERT_TRUE(gateway->waitOutput("KVR@", 30000)) << gateway->out() << gateway->err();
    ASSERT_TRUE(postStop(master, *gateway));
    int code = -1;
    // Seen at the end of the console's current 5000 ms wait at the latest;
    // standard input stays open and silent.
    ASSERT_TRUE(gateway->waitExit(15000, code)) << gateway->out() << gateway->err();
    EXPECT_EQ(code, 0) << gateway->out() << gateway->err();
    EXPECT_EQ(countOf(gateway->out(), "KVR@"), 1u) << gateway->out();
}

TEST_F(KVRMainTest, ConsoleWrittenLastRunsTheConsoleUnderAMaster)
{
    // The audio-dump folder is made, with its parents, below the program.
    std::ofstream(m_install.root() / "conf" / "Substitution.xml")
        << "<Substitution><Symbols><SERVER.DUMPAUDIO.BASEPATH>dumps/x/../calls</SERVER.DUMPAUDIO.BASEPATH>"
           "</Symbols></Substitution>";
    std::string self = std::to_string(::getpid());
    std::string out;
    EXPECT_EQ(runToEnd({"-KVRMaster", self, "-console"}, "shutdown\n", &out), 0);
    EXPECT_NE(out.find("KVR@"), std::string::npos) << out;
    // With a master the program ends at once, without the countdown.
    EXPECT_EQ(out.find("Shutdown Completed"), std::string::npos) << out;
    EXPECT_TRUE(fs::is_directory(m_install.root() / "dumps" / "calls"));
    EXPECT_FALSE(fs::exists(m_install.root() / "dumps" / "x"));
}

TEST_F(KVRMainTest, LostMasterEndsTheGateway)
{
    pid_t master = ::fork();
    ASSERT_GE(master, 0);
    if (master == 0) {
        ::pause();
        ::_exit(0);
    }
    Gateway gateway(m_install, {"-KVRMaster", std::to_string(master)});
    // The gateway is up once it has joined the queue; only then does its
    // master go.
    TestMaster probe;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (probe.getState(gateway.pid()) != 1 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(probe.getState(gateway.pid()), 1);
    ::kill(master, SIGKILL);
    ::waitpid(master, nullptr, 0);
    auto gone = Clock::now();
    int code = -1;
    ASSERT_TRUE(gateway.waitExit(20000, code)) << gateway.out() << gateway.err();
    EXPECT_EQ(code, 0);
    // One watch period of 5000 ms and the loop's 1000 ms pause.
    EXPECT_LT(Clock::now() - gone, std::chrono::seconds(8));
    EXPECT_NE(m_install.logs().find("doesn't exit anymore;"), std::string::npos) << m_install.logs();
}

TEST_F(KVRMainTest, UnreadablePlqmgXmlCannotInitialize)
{
    struct Case {
        const char* name;
        const char* content;  // null: no file
    } cases[] = {
        {"missing", nullptr},
        {"malformed", "<PLQMG><Config><maxCallLegs>5</Config>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = m_install.root() / "conf" / "plqmg.xml";
        fs::remove(file);
        if (c.content != nullptr)
            std::ofstream(file) << c.content;
        std::string out, err;
        EXPECT_EQ(runToEnd({}, "", &out, &err), 255);
        EXPECT_NE(err.find("Cannot Initialize\n"), std::string::npos) << err;
        EXPECT_NE(out.find("Shutdown Completed\n"), std::string::npos) << out;
    }
}

TEST_F(KVRMainTest, LineAfterAQuietPeriodGetsNoPromptAfterIt)
{
    Gateway gateway(m_install, {"-console"});
    ASSERT_TRUE(gateway.waitOutput("KVR@", 30000)) << gateway.out() << gateway.err();
    gateway.send("countlegs\n");
    ASSERT_TRUE(gateway.waitOutput("Total Call Legs: 0\n\nKVR@", 30000)) << gateway.out();
    // Longer than the console's 5000 ms wait: the wait sees no input.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    gateway.send("countlegs\n");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (countOf(gateway.out(), "Total Call Legs: 0") < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gateway.send("shutdown\n");
    int code = -1;
    ASSERT_TRUE(gateway.waitExit(30000, code));
    EXPECT_EQ(code, 0);
    const std::string out = gateway.out();
    EXPECT_EQ(countOf(out, "Total Call Legs: 0\n"), 2u) << out;
    EXPECT_EQ(countOf(out, "KVR@"), 2u) << out;
}

} // namespace
