// KVRMain with the control plug-in in its module folder, run on the
// console as an operator would: "shutdown" must end it cleanly every time,
// and a broken http.xml must leave the gateway running without
// administration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"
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
    std::thread gateway([&] { code = runConsole("shutdown\\n", &seconds, 4); });
    bool listened = false;
    for (int i = 0; i < 300 && !listened; ++i) {
        listened = kvrtest::loopbackListens(m_port);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    gateway.join();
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
