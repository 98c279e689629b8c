// KVRMain with the control plug-in in its module folder, run on the
// console as an operator would: "shutdown" must end it cleanly every time,
// a broken http.xml must leave the gateway running without administration,
// and eight administrators changing the configuration at once must leave a
// gateway that still answers and a file that still parses.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/control/plqmg_control_http/common/ConsoleGatewaySupport.h"
#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"
#include "tests/WaitSupport.h"
#include "tests/host_main/GatewayTreeSupport.h"

namespace fs = std::filesystem;

namespace {

class KVRControlHttpGatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* exe = std::getenv("KVR_MAIN_EXE");
        const char* source = std::getenv("KVR_SOURCE_DIR");
        const char* plugin = std::getenv("KVR_CONTROL_PLUGIN");
        ASSERT_TRUE(exe != nullptr && source != nullptr && plugin != nullptr);
        m_root = makeGatewayTree("kvr-control-http", exe, source, {plugin});
        ASSERT_FALSE(m_root.empty());
        // An administrator and a listener on a free loopback port.
        m_port = kvrtest::freeLoopbackPort();
        kvrtest::writeAdminConf(m_root / "conf", m_port);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!m_root.empty())
            fs::remove_all(m_root, ec);
    }
    // Feeds the console lines (one per second) and returns the exit code;
    // the output goes to out.txt in the tree.
    int runConsole(const std::string& lines, double* seconds, int delaySeconds = 1)
    {
        std::string command = "cd '" + m_root.string() + "' && KVR_RUN_DIR='" + (m_root / "run").string() +
                              "' ZQ_CONF_FILE= ; export KVR_RUN_DIR; unset ZQ_CONF_FILE; " + leakOption() + "(sleep " +
                              std::to_string(delaySeconds) + "; printf '" +
                              lines + "') | timeout 60 ./KVRMain -console > out.txt 2>&1";
        auto start = std::chrono::steady_clock::now();
        int status = std::system(command.c_str());
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Starts KVRMain -console in the tree with its console on a pipe of
    // ours, its listener on a port picked free for it (again on a new one
    // when another process took the port first); the pid, or -1.
    pid_t startGateway(const std::vector<std::string>& launcher = {})
    {
        return kvrtest::startConsoleGatewayOnFreePort(m_root, launcher, [this](int port) { writeHttpXml(port); },
                                                      &m_console, &m_port);
    }
    // The gateway on a machine that reads as idle (its /proc/stat), so its
    // state follows its own load only.
    pid_t startGatewayOnAnIdleMachine()
    {
        const char* preload = std::getenv("KVR_IDLE_MACHINE_PRELOAD");
        if (preload == nullptr)
            return -1;
        return startGateway({"/usr/bin/env", std::string("LD_PRELOAD=") + preload});
    }
    void writeHttpXml(int port)
    {
        m_port = port;
        std::ofstream(m_root / "conf" / "http.xml") << kvrtest::adminHttpXml(port);
    }
    // The exit code of pid within the seconds, else -1 (the gateway is
    // then told "shutdown" and, failing that, killed).
    int waitGateway(pid_t pid, int seconds)
    {
        int status = 0;
        auto ended = [&] { return ::waitpid(pid, &status, WNOHANG) == pid; };
        if (kvrtest::waitUntil("the gateway's exit", ended, std::chrono::seconds(seconds), std::chrono::milliseconds(10))) {
            ::close(m_console);
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        (void)!::write(m_console, "shutdown\n", 9);
        if (!kvrtest::waitUntil("the gateway's exit", ended, std::chrono::seconds(10), std::chrono::milliseconds(10))) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(m_console);
        return -1;
    }
    // One administration call with curl; the reply's text (empty when curl
    // fails). Each reply must be well-formed XML.
    std::string admin(const std::string& call)
    {
        std::string file = (m_root / "reply.xml").string();
        std::string command = "curl -s -u admin:adminpw -o '" + file + "' 'http://127.0.0.1:" +
                              std::to_string(m_port) + "/admin/" + call + "'";
        if (std::system(command.c_str()) != 0)
            return std::string();
        std::string lint = "xmllint --noout '" + file + "' 2>/dev/null";
        EXPECT_EQ(std::system(lint.c_str()), 0) << call;
        return readWholeFile(file);
    }
    // Whether the administration listener came up within the seconds.
    ::testing::AssertionResult listens(int seconds)
    {
        return kvrtest::waitUntil("the administration listener", [this] { return kvrtest::loopbackListens(m_port); },
                                  std::chrono::seconds(seconds), std::chrono::milliseconds(10));
    }
    // One call with curl into the thread's own file: curl's exit code and
    // whether the reply is well-formed XML.
    bool adminInto(const std::string& call, const std::string& file, std::string* reply)
    {
        std::string command = "curl -s --max-time 60 -u admin:adminpw -o '" + file + "' 'http://127.0.0.1:" +
                              std::to_string(m_port) + "/admin/" + call + "'";
        if (std::system(command.c_str()) != 0)
            return false;
        *reply = readWholeFile(file);
        return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()) == 0;
    }
    int m_console = -1;

    // Under the sanitizers: the singletons that the administration
    // server's libraries make with new are lost once per load when the core
    // unloads the plug-in; the leak check would fail every run on them.
    static std::string leakOption()
    {
        const char* asan = std::getenv("ASAN_OPTIONS");
        return std::string("ASAN_OPTIONS='") + (asan != nullptr ? std::string(asan) + ":" : "") +
               "detect_leaks=0'; export ASAN_OPTIONS; ";
    }
    fs::path m_root;
    int m_port = 0;
};

} // namespace

TEST_F(KVRControlHttpGatewayTest, ShutdownWithThePluginLoadedExitsCleanlyTwentyTimes)
{
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        double seconds = 0;
        ASSERT_EQ(runConsole("shutdown\\n", &seconds), 0) << readWholeFile(m_root / "out.txt");
        // The console's own 3 s countdown and the second before the line
        // are included.
        EXPECT_LT(seconds, 11.0);
    }
    std::string log = readWholeFile(m_root / "logs" / "core.00.log");
    EXPECT_NE(log.find("Server running with configuration"), std::string::npos);
    EXPECT_NE(log.find("Server stopped."), std::string::npos);
}

TEST_F(KVRControlHttpGatewayTest, TheAdministrationListenerLivesAsLongAsTheGateway)
{
    int code = -1;
    double seconds = 0;
    bool listened = false;
    // A run whose picked port another process took first runs again on a
    // new port.
    kvrtest::startOnFreePort([&](int port) {
        writeHttpXml(port);
        std::thread gateway([&] { code = runConsole("shutdown\\n", &seconds, 4); });
        listened = kvrtest::waitUntil("the listener", [this] { return kvrtest::loopbackListens(m_port); },
                                      std::chrono::seconds(3), std::chrono::milliseconds(10));
        gateway.join();
        if (!kvrtest::gatewayLostPort(m_root, port))
            return true;
        std::error_code ec;
        fs::remove_all(m_root / "logs", ec);
        return false;
    });
    EXPECT_TRUE(listened);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(kvrtest::loopbackListens(m_port));
}

TEST_F(KVRControlHttpGatewayTest, BrokenHttpXmlLeavesTheGatewayRunningWithoutAdministration)
{
    std::ofstream(m_root / "conf" / "http.xml") << "<Root><Server>";
    double seconds = 0;
    EXPECT_EQ(runConsole("countlegs\\nshutdown\\n", &seconds), 0);
    std::string out = readWholeFile(m_root / "out.txt");
    EXPECT_NE(out.find("Total Call Legs: 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Shutdown Completed"), std::string::npos) << out;
}

TEST_F(KVRControlHttpGatewayTest, CurlReachesTheGatewayMethodsAndStopKVREndsTheGateway)
{
    pid_t pid = startGateway();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(listens(30));

    std::string status = admin("getKVRStatus");
    EXPECT_NE(status.find("<level>status</level>"), std::string::npos) << status;
    EXPECT_NE(status.find("<totalCallLegs>0</totalCallLegs>"), std::string::npos) << status;
    EXPECT_NE(status.find("<status>NORMAL</status>"), std::string::npos) << status;
    EXPECT_NE(status.find(" hours "), std::string::npos) << status;
    EXPECT_EQ(status.find("Day(s)"), std::string::npos) << status;

    std::string legs = admin("kvrCommand?command=countlegs");
    EXPECT_NE(legs.find("<result>Total Call Legs: 0"), std::string::npos) << legs;
    for (const char* refused : {"kvrCommand?command=nosuchcommand", "kvrCommand?command=count%5Clegs",
                                "getPluginStatus?plugin=none"}) {
        std::string reply = admin(refused);
        EXPECT_NE(reply.find("<level>error</level>"), std::string::npos) << refused << reply;
    }

    std::string file = admin("KVRGetOID?OID=KVR.plqmg");
    EXPECT_NE(file.find("&lt;PLQMG&gt;"), std::string::npos) << file;
    EXPECT_NE(admin("KVRSetOIDValue?OID=KVR.plqmg.Config.logLevel&value=DEBUG").find("ReloadRequired"),
              std::string::npos);
    EXPECT_NE(admin("KVRSaveConfig?OID=KVR.plqmg").find("<level>status</level>"), std::string::npos);
    EXPECT_NE(readWholeFile(m_root / "conf" / "plqmg.xml").find("<logLevel>DEBUG</logLevel>"), std::string::npos);

    admin("addAudioDumpFilter?accountId=acc1&scoId=s1");
    admin("addAudioDumpFilter?accountId=acc2");
    std::string filters = admin("getAudioDumpFilters");
    EXPECT_NE(filters.find("<Count>2</Count>"), std::string::npos) << filters;
    EXPECT_NE(filters.find("/acc1/s1"), std::string::npos) << filters;
    EXPECT_NE(admin("clearAudioDumpFilters").find("<Cleared>true</Cleared>"), std::string::npos);
    EXPECT_NE(admin("getAudioDumpFilters").find("<Count>0</Count>"), std::string::npos);

    std::string stop = admin("stopKVR?restart=false&wait=false");
    EXPECT_NE(stop.find("<level>status</level>"), std::string::npos) << stop;
    EXPECT_EQ(waitGateway(pid, 30), 0) << readWholeFile(m_root / "out.txt");
}

TEST_F(KVRControlHttpGatewayTest, EightAdministratorsSettingSavingAndRevertingAtOnceLeaveASoundGateway)
{
    pid_t pid = startGatewayOnAnIdleMachine();
    ASSERT_GT(pid, 0);
    if (!listens(60)) {
        waitGateway(pid, 0);
        FAIL() << "the listener never came up\n" << readWholeFile(m_root / "out.txt");
    }

    // Each client cycles through set, get, save and revert of the one file
    // until the common end; every reply must be well-formed XML and none an
    // error, whatever the others did in between.
    const char* const kCalls[] = {"KVRSetOIDValue?OID=KVR.plqmg.Config.logLevel&value=",
                                  "KVRGetOID?OID=KVR.plqmg", "KVRSaveConfig?OID=KVR.plqmg",
                                  "KVRRevertConfigChanges"};
    constexpr int kClients = 8;
    struct Outcome {
        int answers = 0;
        std::vector<std::string> faults;
    };
    std::vector<Outcome> outcomes(kClients);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const std::string file = (m_root / ("reply-" + std::to_string(c) + ".xml")).string();
            for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
                std::string call = kCalls[(n + c) % 4];
                if (call.back() == '=')
                    call += (n + c) % 8 < 4 ? "DEBUG" : "INFO";
                std::string reply;
                if (!adminInto(call, file, &reply))
                    outcomes[c].faults.push_back(call + ": no well-formed reply: " + reply);
                else if (reply.find("<level>error</level>") != std::string::npos)
                    outcomes[c].faults.push_back(call + ": " + reply);
                else
                    ++outcomes[c].answers;
            }
        });
    }
    for (std::thread& t : clients)
        t.join();
    int total = 0;
    for (const Outcome& o : outcomes)
        total += o.answers;
    std::printf("%d sound answers to %d clients\n", total, kClients);
    for (int c = 0; c < kClients; ++c) {
        SCOPED_TRACE(c);
        // A slow machine may serve few calls, but every client got some.
        EXPECT_GE(outcomes[c].answers, 4);
        EXPECT_TRUE(outcomes[c].faults.empty()) << outcomes[c].faults.size() << " faults, first "
                                                << outcomes[c].faults.front();
    }

    std::string status;
    EXPECT_TRUE(adminInto("getKVRStatus", (m_root / "status.xml").string(), &status));
    // The machine reads as idle and eight administration clients keep the
    // gateway far below its cut-offs: NORMAL.
    EXPECT_NE(status.find("<totalCPUUsage>0</totalCPUUsage>"), std::string::npos) << status;
    EXPECT_NE(status.find("<status>NORMAL</status>"), std::string::npos) << status;
    (void)!::write(m_console, "shutdown\n", 9);
    EXPECT_EQ(waitGateway(pid, 60), 0);

    const fs::path saved = m_root / "conf" / "plqmg.xml";
    EXPECT_EQ(std::system(("xmllint --noout '" + saved.string() + "'").c_str()), 0);
    std::string text = readWholeFile(saved);
    EXPECT_TRUE(text.find("<logLevel>DEBUG</logLevel>") != std::string::npos ||
                text.find("<logLevel>INFO</logLevel>") != std::string::npos)
        << text;
    // The gateway's stdout and stderr: no sanitizer report in the
    // sanitizer build, and nothing that looks like one in the other.
    std::string out = readWholeFile(m_root / "out.txt");
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error:"), std::string::npos) << out;
}
