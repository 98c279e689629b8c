#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"

namespace {

std::string tool()
{
    const char* t = std::getenv("KVR_SERVICE_TOOL");
    return t != nullptr ? t : "";
}

// Runs the tool with its output and exit code; env is prefixed to the command.
std::string runTool(const std::string& env, const std::string& args, int* code)
{
    const std::string command = env + " " + tool() + " " + args + " 2>&1; echo \"exit=$?\"";
    std::string out = admintest::run(command);
    const size_t at = out.rfind("exit=");
    *code = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
    return out.substr(0, at);
}

std::string ownerName(const std::string& path)
{
    return admintest::run("stat -c %U " + path + " | tr -d '\\n'");
}

TEST(WDXAdminServiceTest, InstallWritesAUnitRunAsTheProgramOwnerAndRemoveDeletesIt)
{
    ASSERT_FALSE(tool().empty());
    kvrtest::TempDir units;
    const std::string env = "KVR_UNIT_DIR=" + units.path();
    int code = -1;
    std::string out = runTool(env, "-install", &code);
    EXPECT_EQ(0, code);
    EXPECT_NE(std::string::npos, out.find("Palqen Administration Server installed.")) << out;
    const std::string unit = kvrtest::readFile(units.file("PLQAdmin.service"));
    ASSERT_FALSE(unit.empty()) << out;
    EXPECT_NE(std::string::npos, unit.find("User=" + ownerName(tool()) + "\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("Description=Palqen Administration Server\n"));
    EXPECT_NE(std::string::npos, unit.find("ExecStart=\"" + std::string(tool()) + "\""));
    struct stat st;
    EXPECT_EQ(0, ::lstat(units.file("multi-user.target.wants/PLQAdmin.service").c_str(), &st));

    // A name and a display name; "-console" after them is a name too.
    out = runTool(env, "-install other \"Other Admin\"", &code);
    EXPECT_NE(std::string::npos, kvrtest::readFile(units.file("other.service")).find("Description=Other Admin\n"));
    out = runTool(env, "-install -console", &code);
    EXPECT_EQ(std::string::npos, out.find("Console mode")) << out;
    EXPECT_FALSE(kvrtest::readFile(units.file("-console.service")).empty());

    out = runTool(env, "-remove", &code);
    EXPECT_NE(std::string::npos, out.find("PLQAdmin removed.")) << out;
    EXPECT_TRUE(kvrtest::readFile(units.file("PLQAdmin.service")).empty());
    EXPECT_NE(0, ::lstat(units.file("multi-user.target.wants/PLQAdmin.service").c_str(), &st));
    out = runTool(env, "-remove", &code);
    EXPECT_NE(std::string::npos, out.find("OpenService failed")) << out;

    // No unit folder: no service manager to install into.
    out = runTool("KVR_UNIT_DIR=" + units.path() + "/none", "-install", &code);
    EXPECT_NE(std::string::npos, out.find("OpenSCManager failed")) << out;
}

TEST(WDXAdminServiceTest, HelpTexts)
{
    int code = -1;
    const struct {
        const char* args;
        const char* expected;
    } cases[] = {
        {"-help install", "-install   Registers service with Service Control Manager.\n\nPLQAdmin -install\n\n"},
        {"-help REMOVE", "-remove    Unregisters service from Service Control Manager.\n\nPLQAdmin -remove\n\n"},
        {"/? console", "-console   Run the application in console mode.\n\nPLQAdmin -console\n\n"},
        {"-help other",
         "Palqen Administration Server\n\nPLQAdmin [-install] | [-remove] | [-console] | [-help]\n"
         "-install   Registers service with Service Control Manager.\n"
         "-remove    Unregisters service from Service Control Manager.\n"
         "-console   Run the application in console mode.\n"
         "-help      Display this message. Try -help <cmd name> for command details.\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.expected, runTool("", c.args, &code)) << c.args;
        EXPECT_EQ(0, code);
    }
    // "-conf" last prints the general usage and runs nothing.
    std::string out = runTool("", "-conf", &code);
    EXPECT_NE(std::string::npos, out.find("PLQAdmin [-install]")) << out;
    EXPECT_EQ(std::string::npos, out.find("server ran")) << out;
}

TEST(WDXAdminServiceTest, ConsoleRunCarriesTheServersExitCode)
{
    int code = -1;
    std::string out = runTool("KVR_TOOL_EXIT=3", "-conf /tmp/kvr-x.xml -console", &code);
    EXPECT_EQ(3, code);
    EXPECT_NE(std::string::npos, out.find("Console mode : Palqen Administration Server.")) << out;
    EXPECT_NE(std::string::npos, out.find("configuration /tmp/kvr-x.xml")) << out;
    // "-debug" is "-console"; a service run (no option) ends with the
    // server's code too.
    out = runTool("KVR_TOOL_EXIT=5", "-debug", &code);
    EXPECT_EQ(5, code);
    out = runTool("KVR_TOOL_EXIT=4", "", &code);
    EXPECT_EQ(4, code);
    EXPECT_NE(std::string::npos, out.find("PLQAdmin -console  to run as a console application")) << out;

    // SIGINT stops a console run through the stop request.
    const std::string log = std::string(::testing::TempDir()) + "/kvr-service-tool-" + std::to_string(::getpid());
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("KVR_TOOL_WAIT", "1", 1);
        ::setenv("KVR_TOOL_EXIT", "6", 1);
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        (void)f;
        ::execl(tool().c_str(), tool().c_str(), "-console", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 500 && kvrtest::readFile(log).find("server ran") == std::string::npos; ++i)
        ::usleep(10000);
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(6, WEXITSTATUS(status));
    const std::string text = kvrtest::readFile(log);
    EXPECT_NE(std::string::npos, text.find("Stopping Palqen Administration Server.")) << text;
    EXPECT_NE(std::string::npos, text.find("server stopped")) << text;
    std::remove(log.c_str());
}

} // namespace
