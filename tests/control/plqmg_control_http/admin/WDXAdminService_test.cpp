/*
 * Checks the service wrapper mostly from outside: the program named by KVR_SERVICE_TOOL is run as
 * a child and judged by its output, exit code, unit files and the messages it sends to a notify
 * socket. Short runs go through the shell. Runs that need a signal are forked and executed
 * directly, so that their pid is known, and the parent waits for a text or state before it
 * signals. Environment variables steer the child, such as its unit folder, exit code or
 * configuration. The last tests call the service class in this process and so have to put its
 * environment, hooks and locale back.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "control/plqmg_control_http/admin/WDXAdminService.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/AdminServerTestSupport.h"
#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"
#include "platform/zqEnvironment.h"
#include "tests/WaitSupport.h"

namespace {

// Empty when the variable is unset, which the install test checks before anything else.
std::string tool()
{
    const char* t = std::getenv("KVR_SERVICE_TOOL");
    return t != nullptr ? t : "";
}

// Runs the tool with its output and exit code; env is prefixed to the command.
std::string runTool(const std::string& env, const std::string& args, int* code)
{
    // The shell prints the exit code as a last line, because the helper gives back only text.
    // Errors are merged into the output so that messages from either stream can be searched. The
    // arguments pass through the shell, so quotes in them group words.
    const std::string command = env + " " + tool() + " " + args + " 2>&1; echo \"exit=$?\"";
    std::string out = admintest::run(command);
    // The search runs from the end, in case the tool prints the same word itself. For
    // "abc\nexit=3\n" the code is 3 and the returned text is "abc\n". Without the marker the code
    // is -1 and the whole text is returned.
    const size_t at = out.rfind("exit=");
    *code = at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 5);
    return out.substr(0, at);
}

// The newline is stripped so that the name can be placed inside the expected "User=" line.
std::string ownerName(const std::string& path)
{
    return admintest::run("stat -c %U " + path + " | tr -d '\\n'");
}

TEST(WDXAdminServiceTest, InstallWritesAUnitRunAsTheProgramOwnerAndRemoveDeletesIt)
{
    ASSERT_FALSE(tool().empty());
    kvrtest::TempDir units;
    // Keeps the installation inside a temporary folder, away from the machine's own units.
    const std::string env = "KVR_UNIT_DIR=" + units.path();
    int code = -1;
    std::string out = runTool(env, "-install", &code);
    EXPECT_EQ(0, code);
    EXPECT_NE(std::string::npos, out.find("Palqen Administration Server installed.")) << out;
    const std::string unit = kvrtest::readFile(units.file("PLQAdmin.service"));
    ASSERT_FALSE(unit.empty()) << out;
    // The expected user is the owner of the program file, whoever runs the installation.
    EXPECT_NE(std::string::npos, unit.find("User=" + ownerName(tool()) + "\n")) << unit;
    EXPECT_NE(std::string::npos, unit.find("Description=Palqen Administration Server\n"));
    EXPECT_NE(std::string::npos, unit.find("ExecStart=\"" + std::string(tool()) + "\""));
    struct stat st;
    // lstat looks at the entry in the wants folder itself and does not follow it, so a link counts
    // even if its target cannot be resolved.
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
    // Removal has to take away the wants entry as well as the unit file.
    EXPECT_NE(0, ::lstat(units.file("multi-user.target.wants/PLQAdmin.service").c_str(), &st));
    // The second removal finds no unit and must say so instead of reporting success again.
    out = runTool(env, "-remove", &code);
    EXPECT_NE(std::string::npos, out.find("OpenService failed")) << out;

    // No unit folder: no service manager to install into.
    out = runTool("KVR_UNIT_DIR=" + units.path() + "/none", "-install", &code);
    EXPECT_NE(std::string::npos, out.find("OpenSCManager failed")) << out;
}

TEST(WDXAdminServiceTest, HelpTexts)
{
    int code = -1;
    // The whole output is compared. The topic is matched without regard to case, "/?" works like
    // "-help", and an unknown topic falls back to the general usage.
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
    // KVR_TOOL_EXIT sets the code the tool's server ends with. Using 3, 5 and 4 in turn shows that
    // each code really comes from its own run.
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
    // Forked by hand because runTool() returns only after the tool has ended and gives no pid to
    // signal.
    const pid_t child = ::fork();
    if (child == 0) {
        EXPECT_TRUE(zqPlatformSetEnv("KVR_TOOL_WAIT", "1"));
        EXPECT_TRUE(zqPlatformSetEnv("KVR_TOOL_EXIT", "6"));
        // exec keeps the open descriptors, so the tool's standard output goes to the log, which
        // the parent can read while the tool still runs.
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        (void)f;
        ::execl(tool().c_str(), tool().c_str(), "-console", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The signal must wait for this text. A SIGINT that arrived before the tool had its handler in
    // place would end the process by the default action, and WIFEXITED below would be false.
    EXPECT_TRUE(kvrtest::waitUntil("the console run", [&] { return kvrtest::readFile(log).find("server ran") != std::string::npos; },
                                   std::chrono::seconds(5)));
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // 6 is the code set in the child, so the server ended in its regular way after the stop
    // request.
    EXPECT_EQ(6, WEXITSTATUS(status));
    const std::string text = kvrtest::readFile(log);
    EXPECT_NE(std::string::npos, text.find("Stopping Palqen Administration Server.")) << text;
    EXPECT_NE(std::string::npos, text.find("server stopped")) << text;
    std::remove(log.c_str());
}

// The installed unit is one systemd accepts: a notify service whose stop
// is the default SIGTERM.
TEST(WDXAdminServiceTest, SystemdAcceptsTheInstalledUnit)
{
    if (!admintest::haveTool("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    kvrtest::TempDir units;
    int code = -1;
    runTool("KVR_UNIT_DIR=" + units.path(), "-install", &code);
    ASSERT_EQ(0, code);
    const std::string unit = kvrtest::readFile(units.file("PLQAdmin.service"));
    EXPECT_NE(std::string::npos, unit.find("Type=notify\n")) << unit;
    EXPECT_EQ(std::string::npos, unit.find("KillSignal=")) << unit;
    // The exit code is printed after the tool's output, so one search covers the result and the
    // failure text shows the reasons.
    const std::string out =
        admintest::run("systemd-analyze verify " + units.file("PLQAdmin.service") + " 2>&1; echo \"rc=$?\"");
    EXPECT_NE(std::string::npos, out.find("rc=0")) << out;
    // The check sees a broken unit.
    kvrtest::writeFile(units.file("broken.service"), "[Service]\nType=bogus\n");
    const std::string bad = admintest::run("systemd-analyze verify " + units.file("broken.service") + " 2>&1");
    EXPECT_NE(std::string::npos, bad.find("bogus")) << bad;
}

// A notify socket of the test's own, as systemd gives one to a Type=notify
// service.
class NotifyListener {
public:
    NotifyListener() : m_path(m_dir.file("notify"))
    {
        // A datagram socket keeps message boundaries, so each report arrives as one unit.
        // Close-on-exec keeps the started service from inheriting the listener's descriptor.
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The structure is zeroed and the last byte is left alone, so the path stays terminated.
        std::strncpy(a.sun_path, m_path.c_str(), sizeof(a.sun_path) - 1);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~NotifyListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool bound() const { return m_bound; }
    const std::string& path() const { return m_path; }
    // The next message within the time; empty when none came.
    std::string next(int ms)
    {
        // A timeout and a poll error both end as an empty string, which the callers treat as "no
        // message".
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0)
            return std::string();
        char buf[4096];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
    // Messages until one holds part (included); false when none did in time.
    bool until(const std::string& part, std::vector<std::string>& seen, int ms = 20000)
    {
        // Waits in slices of 100 ms on the steady clock, so a change of the system time does not
        // matter and the limit is overrun by about one slice at most. Every message read is added
        // to seen, the matching one last, which lets the caller check the whole sequence.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            const std::string m = next(100);
            if (m.empty())
                continue;
            seen.push_back(m);
            if (m.find(part) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    // Declared before m_path, whose initialiser asks this folder for the file name; members are
    // built in the order of their declaration.
    kvrtest::TempDir m_dir;
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
};

// Run as a service: start pending with its wait and rising check points,
// READY=1 while the server runs; SIGTERM (the unit's stop) is the stop
// control: STOPPING=1, then the stopped state once the server has ended.
TEST(WDXAdminServiceTest, ServiceStatesReachTheNotifySocket)
{
    // Bound before the fork, so that the child's first report already finds the socket.
    NotifyListener listener;
    ASSERT_TRUE(listener.bound());
    const pid_t child = ::fork();
    if (child == 0) {
        // 126 stands for a failed setup and 127 for a failed exec, which keeps both apart from the
        // tool's own result.
        if (!zqPlatformSetEnv("NOTIFY_SOCKET", listener.path().c_str()) || !zqPlatformSetEnv("KVR_TOOL_WAIT", "1"))
            ::_exit(126);
        FILE* f = std::freopen("/dev/null", "w", stdout);
        (void)f;
        ::execl(tool().c_str(), tool().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<std::string> seen;
    ASSERT_TRUE(listener.until("READY=1", seen)) << (seen.empty() ? "" : seen.back());
    // Order and number must match exactly. The wait is given in microseconds, so 10000000 allows
    // the start ten more seconds from each report.
    EXPECT_EQ((std::vector<std::string>{
                  "STATUS=Start pending (check point 1)\nEXTEND_TIMEOUT_USEC=10000000",
                  "STATUS=Start pending (check point 2)\nEXTEND_TIMEOUT_USEC=10000000",
                  "STATUS=Start pending (check point 3)\nEXTEND_TIMEOUT_USEC=10000000",
                  "READY=1\nSTATUS=Running",
              }),
              seen);
    // Emptied so that the next comparison holds the messages of the stop alone.
    seen.clear();
    ::kill(child, SIGTERM);
    ASSERT_TRUE(listener.until("STATUS=Stopped", seen));
    // The check point goes on at 4 after the three of the start. 60000000 microseconds give the
    // stop a minute.
    EXPECT_EQ((std::vector<std::string>{
                  "STOPPING=1\nSTATUS=Stop pending (check point 4)\nEXTEND_TIMEOUT_USEC=60000000",
                  "STATUS=Stopped",
              }),
              seen);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));

    // In console mode nothing is reported.
    NotifyListener quiet;
    ASSERT_TRUE(quiet.bound());
    int code = -1;
    runTool("NOTIFY_SOCKET=" + quiet.path(), "-console", &code);
    EXPECT_EQ(0, code);
    // The tool has already ended, so anything it had sent would be waiting in the socket; the
    // short timeout is enough.
    EXPECT_EQ("", quiet.next(200));
}

namespace {

// Runs the tool as a service (no option) with the notify socket and the
// environment; its pid.
pid_t startService(const NotifyListener& listener, const std::vector<std::pair<std::string, std::string>>& env)
{
    // Returns while the child is still running. The caller has to read its states from the
    // listener and collect it with exitCodeOf(), or it stays behind as a zombie.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!zqPlatformSetEnv("NOTIFY_SOCKET", listener.path().c_str()))
            ::_exit(126);
        for (const auto& e : env)
            if (!zqPlatformSetEnv(e.first.c_str(), e.second.c_str()))
                ::_exit(126);
        FILE* f = std::freopen("/dev/null", "w", stdout);
        (void)f;
        ::execl(tool().c_str(), tool().c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return child;
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
bool connects(int port)
{
    // Shows that somebody accepts on the port, not who it is; the readiness test therefore also
    // asks whether the child itself is listening.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// Blocks until the child has ended and collects it, so call it once for each child. A child ended
// by a signal gives -1, which a check for "not 0" accepts too.
int exitCodeOf(pid_t child)
{
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

bool anyHolds(const std::vector<std::string>& seen, const std::string& part)
{
    for (const std::string& m : seen)
        if (m.find(part) != std::string::npos)
            return true;
    return false;
}

} // namespace

// The plug-in's own administration server run as a service: READY=1 comes
// once its administration port accepts, so a connection made on READY=1
// succeeds; SIGTERM stops it.
TEST(WDXAdminServiceTest, ReadyComesOnceTheAdministrationPortAccepts)
{
    kvrtest::SinkScope sink;
    admintest::AdminConfTree tree;
    // Another process may take the picked port before the server binds it
    // (the server then fails or moves to its fixed fallback port): the
    // service starts again on a new port.
    for (int attempt = 0;; ++attempt) {
        const int port = admintest::freePort();
        tree.setAdminServer("<HostPort>127.0.0.1:" + std::to_string(port) + "</HostPort>");
        // A new socket for each attempt, so late messages of an earlier child cannot be taken for
        // those of the next.
        NotifyListener listener;
        ASSERT_TRUE(listener.bound());
        const pid_t child = startService(listener, {{"KVR_TOOL_SERVER", "1"}, {"ZQ_CONF_FILE", tree.mainFile()}});
        std::vector<std::string> seen;
        const bool ready = listener.until("READY=1", seen);
        // The connection is tried at once after READY=1 and without a retry, since that is the
        // promise under test.
        const bool accepted = ready && connects(port);
        // Counts as lost only when the port is taken and the child is not ready or not the one
        // listening there. A child that fails while the port is free is a real failure and is not
        // tried again. This must be worked out before the SIGTERM, which ends the listener.
        const bool lost = (!ready || !kvrtest::listensOn(child, port)) && kvrtest::tcpPortTaken(port);
        ::kill(child, SIGTERM);
        // Attempts 0 to 3 may be repeated; the fifth goes on to the checks whatever happened.
        if (lost && attempt < 4) {
            // Collects the old child before the next attempt rewrites the configuration.
            exitCodeOf(child);
            continue;
        }
        // A separate list, so that seen keeps just the start messages for the ERRNO check below.
        std::vector<std::string> rest;
        EXPECT_TRUE(listener.until("STATUS=Stopped", rest));
        EXPECT_EQ(0, exitCodeOf(child));
        // Stands after the child was stopped and collected, because a failed ASSERT returns at
        // once and would otherwise leave it running.
        ASSERT_TRUE(ready) << (seen.empty() ? "" : seen.back());
        EXPECT_TRUE(accepted);
        EXPECT_FALSE(anyHolds(seen, "ERRNO="));
        return;
    }
}

// A server that cannot come up reports the failure with its error and never
// READY=1: the tool's server on a port the test holds, and the plug-in's
// server with no administrator who can log in.
TEST(WDXAdminServiceTest, AStartThatCannotListenReportsTheFailureInsteadOfReady)
{
    kvrtest::SinkScope sink;
    {
        const admintest::HeldPort held(false, true);
        ASSERT_GT(held.port(), 0);
        NotifyListener listener;
        ASSERT_TRUE(listener.bound());
        const pid_t child = startService(listener, {{"KVR_TOOL_PORT", std::to_string(held.port())}});
        std::vector<std::string> seen;
        // The stopped state is the last report even when the start failed, so seen then holds the
        // whole story.
        EXPECT_TRUE(listener.until("STATUS=Stopped", seen));
        EXPECT_NE(0, exitCodeOf(child));
        EXPECT_FALSE(anyHolds(seen, "READY=1"));
        // The text and the number are searched as one string, which proves that both were sent in
        // the same message and describe the same error.
        EXPECT_TRUE(anyHolds(seen, "STATUS=Start failed: " + std::string(std::strerror(EADDRINUSE)) +
                                       "\nERRNO=" + std::to_string(EADDRINUSE)))
            << (seen.empty() ? "" : seen.front());
    }

    kvrtest::TempDir conf;
    // The port is picked free and the user list is empty, so it is the missing administrator, not
    // a busy port, that should prevent the start.
    kvrtest::writeFile(conf.file("http.xml"), "<Root><AdminServer><HostPort>127.0.0.1:" +
                                                  std::to_string(admintest::freePort()) +
                                                  "</HostPort></AdminServer><UserList/></Root>");
    NotifyListener listener;
    ASSERT_TRUE(listener.bound());
    const pid_t child = startService(listener, {{"KVR_TOOL_SERVER", "1"}, {"ZQ_CONF_FILE", conf.file("http.xml")}});
    std::vector<std::string> seen;
    // A server that came up all the same is stopped, so the test ends.
    const bool stopped = listener.until("STATUS=Stopped", seen);
    // stopped was fixed before this clean-up, so a server that had to be signalled still fails the
    // test. Signalling a child that has ended but was not yet collected does nothing, as its pid
    // is still reserved.
    if (!stopped || anyHolds(seen, "READY=1")) {
        ::kill(child, SIGTERM);
        std::vector<std::string> rest;
        listener.until("STATUS=Stopped", rest);
    }
    EXPECT_TRUE(stopped);
    EXPECT_NE(0, exitCodeOf(child));
    EXPECT_FALSE(anyHolds(seen, "READY=1"));
    // Any error number will do here, unlike in the first part, where the cause is known to be a
    // busy address.
    EXPECT_TRUE(anyHolds(seen, "ERRNO=")) << (seen.empty() ? "" : seen.back());
}

// The control handler's table, the message of each state, and the
// installed units of the service's name.
TEST(WDXAdminServiceTest, ControlsMessagesAndInstalledUnits)
{
    // The wait is given in milliseconds and sent in microseconds: 60000 becomes 60000000 and 1
    // becomes 1000. The check point and the wait appear only in the two pending states.
    const struct {
        int state;
        uint32_t checkPoint;
        int wait;
        const char* message;
    } cases[] = {
        {WDXAdminService::RUNNING, 0, 0, "READY=1\nSTATUS=Running"},
        {WDXAdminService::PAUSED, 0, 0, "STATUS=Paused"},
        {WDXAdminService::STOPPED, 0, 0, "STATUS=Stopped"},
        {WDXAdminService::STOP_PENDING, 7, 60000, "STOPPING=1\nSTATUS=Stop pending (check point 7)\n"
                                                  "EXTEND_TIMEOUT_USEC=60000000"},
        {WDXAdminService::START_PENDING, 2, 1, "STATUS=Start pending (check point 2)\nEXTEND_TIMEOUT_USEC=1000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.message, WDXAdminService::statusMessage(c.state, c.checkPoint, c.wait)) << c.state;

    // Controls, in this process: stop raises the stop request.
    NotifyListener listener;
    ASSERT_TRUE(listener.bound());
    // Set in the test process itself, since the controls are called here and not in a child.
    EXPECT_TRUE(zqPlatformSetEnv("NOTIFY_SOCKET", listener.path().c_str()));
    int stops = 0;
    WDXServiceHooks hooks;
    hooks.stop = [&stops] { ++stops; };
    WDXAdminService::setHooks(hooks);
    // Control 2 pauses, 3 resumes and 1 stops. Each report is read before the next control is
    // given, so every check meets its own message.
    WDXAdminService::serviceCtrl(2);
    EXPECT_EQ("STATUS=Paused", listener.next(2000));
    WDXAdminService::serviceCtrl(3);
    EXPECT_EQ("READY=1\nSTATUS=Running", listener.next(2000));
    WDXAdminService::serviceCtrl(1);
    // The hook has run by the time serviceCtrl() returns, so no waiting is needed.
    EXPECT_EQ(1, stops);
    EXPECT_NE(std::string::npos, listener.next(2000).find("STOPPING=1\n"));
    // Control 4 reports the current state again, which is still the pending stop with its wait of
    // one minute.
    WDXAdminService::serviceCtrl(4);
    EXPECT_NE(std::string::npos, listener.next(2000).find("EXTEND_TIMEOUT_USEC=60000000"));
    WDXAdminService::serviceCtrl(200);
    // Holds for a report without a wait and equally when no report comes within the two seconds.
    EXPECT_EQ(std::string::npos, listener.next(2000).find("EXTEND_TIMEOUT_USEC"));
    // A socket that is gone: the report fails.
    EXPECT_TRUE(zqPlatformSetEnv("NOTIFY_SOCKET", "/nonexistent/notify"));
    EXPECT_FALSE(WDXAdminService::reportStatus(WDXAdminService::RUNNING, 0, 0));
    EXPECT_TRUE(zqPlatformUnsetEnv("NOTIFY_SOCKET"));
    // With no socket named there is nobody to tell, and that counts as success, unlike the
    // unreachable socket above.
    EXPECT_TRUE(WDXAdminService::reportStatus(WDXAdminService::RUNNING, 0, 0));
    // The hook refers to the local stops, so it must be replaced before this function returns.
    WDXAdminService::setHooks(WDXServiceHooks());

    kvrtest::TempDir units;
    // Only two of the four names qualify: "Other.service" lacks the service's name and
    // "PLQAdmin.conf" the unit ending.
    for (const char* name : {"PLQAdmin.service", "PLQAdmin-b.service", "Other.service", "PLQAdmin.conf"})
        kvrtest::writeFile(units.file(name), "[Unit]\n");
    EXPECT_TRUE(zqPlatformSetEnv("KVR_UNIT_DIR", units.path().c_str()));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(WDXAdminService::listInstalledServices());
    // The list is sorted by byte value: '-' comes before '.', so PLQAdmin-b precedes PLQAdmin
    // although it was written second.
    EXPECT_EQ("Installed Palqen Admin Server service(s).\n\t PLQAdmin-b.service.\n\t PLQAdmin.service.\n",
              ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(zqPlatformUnsetEnv("KVR_UNIT_DIR"));
}

// The process charset follows the environment; numbers stay C.
TEST(WDXAdminServiceTest, ProcessLocaleTakesTheCharsetOnly)
{
    EXPECT_TRUE(zqPlatformSetEnv("LC_ALL", "C.UTF-8"));
    WDXAdminService::setProcessLocale();
    // setlocale with a null name only asks for the current value and changes nothing.
    EXPECT_STREQ("C.UTF-8", std::setlocale(LC_CTYPE, nullptr));
    // Numbers must keep the point as decimal separator, whatever language the environment names.
    EXPECT_STREQ("C", std::setlocale(LC_NUMERIC, nullptr));
    EXPECT_TRUE(zqPlatformSetEnv("LC_ALL", "xx_NOWHERE.bogus"));
    WDXAdminService::setProcessLocale();
    // An unknown locale leads back to "C" and does not leave the charset of the call before in
    // force.
    EXPECT_STREQ("C", std::setlocale(LC_CTYPE, nullptr));
    EXPECT_TRUE(zqPlatformUnsetEnv("LC_ALL"));
    // The locale belongs to the whole process, so later tests would otherwise inherit it.
    std::setlocale(LC_CTYPE, "C");
}

} // namespace
