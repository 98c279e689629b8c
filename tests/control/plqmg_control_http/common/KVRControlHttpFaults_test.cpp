// KVRMain with the control plug-in and the tests' console commands, tried
// as administrators and attackers would: curl, and an RTMP connect written
// by hand (tcUrl with and without a port, none at all, zero bytes in the
// credentials). Each case checks its refusal and that every configuration
// file still parses afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/common/ConsoleGatewaySupport.h"
#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"
#include "tests/host_main/GatewayTreeSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixture that gives each test its own gateway tree, port and child process. A positive m_pid
// marks a gateway that still has to be stopped and reaped. admin() and rtmpConnect() reuse one
// output file each in the tree, so two calls of the same helper must not overlap.
class KVRControlHttpFaultsTest : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, so m_root may be empty
    // and m_pid -1 there.
    void SetUp() override
    {
        const char* exe = std::getenv("KVR_MAIN_EXE");
        const char* plugin = std::getenv("KVR_CONTROL_PLUGIN");
        const char* commands = std::getenv("KVR_ADMIN_TEST_MODULE");
        // The variable is tested before use because a std::string cannot be built from a null
        // pointer.
        m_source = std::getenv("KVR_SOURCE_DIR") != nullptr ? std::getenv("KVR_SOURCE_DIR") : "";
        ASSERT_TRUE(exe != nullptr && plugin != nullptr && commands != nullptr && !m_source.empty());
        m_root = makeGatewayTree("kvr-control-faults", exe, m_source, {plugin, commands});
        ASSERT_FALSE(m_root.empty());
        m_port = kvrtest::freeLoopbackPort();
        kvrtest::writeAdminConf(m_root / "conf", m_port);
    }
    // m_pid is still positive here when a test returned early or left the gateway running;
    // stopGateway() sets it to -1.
    void TearDown() override
    {
        if (m_pid > 0)
            stopGateway(10);
        // With the error_code overload a failed removal does not throw out of TearDown.
        // KVR_KEEP_TEST_TREE keeps the tree whatever its value, even an empty one.
        std::error_code ec;
        if (!m_root.empty() && std::getenv("KVR_KEEP_TEST_TREE") == nullptr)
            fs::remove_all(m_root, ec);
    }

    // Starts the gateway and waits for its administration listener, on a
    // port picked free for it (again on a new one when another process took
    // the port first).
    ::testing::AssertionResult start()
    {
        // The callback rewrites http.xml for the port about to be tried. The temporary stream
        // closes at the end of its statement, so the file is complete when the callback returns.
        m_pid = kvrtest::startConsoleGatewayOnFreePort(m_root, {}, [this](int port) {
            std::ofstream(m_root / "conf" / "http.xml") << kvrtest::adminHttpXml(port);
        }, &m_console, &m_port);
        if (m_pid <= 0)
            return ::testing::AssertionFailure() << "no gateway";
        // A pid only shows that the process exists. Calls made before the listener accepts
        // connections would fail, so the port is polled.
        return kvrtest::waitUntil("the administration listener", [this] { return kvrtest::loopbackListens(m_port); },
                                  60s, 10ms);
    }
    // "shutdown" on the console; the exit code within the seconds, else -1
    // (the gateway is then killed).
    int stopGateway(int seconds)
    {
        (void)!::write(m_console, "shutdown\n", 9);
        int code = -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the child runs, and its pid once it has ended
            // and been reaped.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // Death by a signal also yields -1, so a test that expects 0 fails on a crash as
                // well as on a timeout.
                code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (code == -1) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_console);
        // Tells TearDown that nothing is left to stop, and lets a test call start() again on the
        // same tree.
        m_pid = -1;
        return code;
    }
    // One call with curl (extra options before the URL, the administrator's
    // login unless they bring their own); the reply, which must be
    // well-formed XML.
    std::string admin(const std::string& call, const std::string& options = "-u admin:adminpw")
    {
        const std::string file = (m_root / "reply.xml").string();
        // Without this, the reply of an earlier call could be taken for the answer to this one.
        fs::remove(file);
        // The single quotes keep the shell from acting on the & and ? of the URL, so call must not
        // hold a single quote itself. curl runs without -f and so exits with 0 on an HTTP error
        // status too, which lets the tests read the body of a refusal.
        const std::string command = "curl -s --max-time 60 " + options + " -o '" + file + "' 'http://127.0.0.1:" +
                                    std::to_string(m_port) + "/admin/" + call + "'";
        // An empty string means that curl itself failed, for instance on a refused connection or
        // after 60 s.
        if (std::system(command.c_str()) != 0)
            return std::string();
        EXPECT_EQ(std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()), 0) << call;
        return readWholeFile(file);
    }
    // The RTMP connect of the script: "SUCCESS", "REFUSED" or "NOTHING"
    // followed by what came back.
    std::string rtmpConnect(const std::string& user, const std::string& password, const char* tcUrl)
    {
        const std::string out = (m_root / "rtmp.txt").string();
        std::string command = "python3 '" + m_source + "/tests/control/plqmg_control_http/common/rtmp_admin_connect.py' " +
                              std::to_string(m_port) + " '" + user + "' '" + password + "'";
        // A null tcUrl drops the argument altogether, which is a different case from passing an
        // empty one.
        if (tcUrl != nullptr)
            command += std::string(" '") + tcUrl + "'";
        // Error output goes into the same file, so a Python traceback shows up in the returned
        // text.
        command += " > '" + out + "' 2>&1";
        // The script has to exit with 0 for a refused login too; the outcome is read from its
        // text.
        EXPECT_EQ(std::system(command.c_str()), 0);
        return readWholeFile(out);
    }
    // Every XML file of the configuration parses.
    void expectConfigurationWhole(const std::string& when)
    {
        // The walk includes subfolders such as _defaultRoot_. Only the last extension counts:
        // .plqmg.xml.Ab12Cd has the extension .Ab12Cd and is passed over.
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(m_root / "conf")) {
            if (e.is_regular_file() && e.path().extension() == ".xml") {
                EXPECT_EQ(std::system(("xmllint --noout '" + e.path().string() + "' 2>/dev/null").c_str()), 0)
                    << when << ": " << e.path();
            }
        }
    }
    std::string log() { return readWholeFile(m_root / "logs" / "core.00.log"); }
    // Reads the integer between <name> and </name>: <threads>12</threads> gives 12. A missing
    // element, or one holding anything but digits after an optional minus, gives -1, so checks for
    // "above 0" and "at least 0" both fail on it. The name goes into the pattern unescaped.
    static int number(const std::string& reply, const std::string& name)
    {
        std::smatch m;
        if (!std::regex_search(reply, m, std::regex("<" + name + ">(-?[0-9]+)</" + name + ">")))
            return -1;
        return std::stoi(m[1]);
    }

    std::string m_source;
    fs::path m_root;
    int m_port = 0;
    pid_t m_pid = -1;
    int m_console = -1;
};

// The reply without its time stamp.
std::string dataOf(const std::string& reply)
{
    // Two replies with the same data differ in their time stamp, so they can be compared only from
    // <data> on. A reply without that element comes back whole.
    const size_t at = reply.find("<data>");
    return at == std::string::npos ? reply : reply.substr(at);
}

// Both marks are needed: a call that passes the login but has a bad argument also answers with
// level error. An empty reply does not count as refused.
bool refused(const std::string& reply)
{
    return reply.find("<level>error</level>") != std::string::npos &&
           reply.find("kvr.request.rejected") != std::string::npos;
}

} // namespace

// A comparison that treats credentials as C strings would stop at the zero byte and see the valid
// login, so the bytes after it must count.
TEST_F(KVRControlHttpFaultsTest, CredentialsHoldingAZeroByteNeverLogIn)
{
    ASSERT_TRUE(start());
    // base64 of "admin:adminpw\0x" and of "admin\0x:adminpw".
    const struct {
        const char* what;
        const char* header;
    } basic[] = {
        {"password with a zero byte", "YWJluS03VBLkmH2swbQ3"},
        {"user with a zero byte", "YWRtaW4AeDphZG1pbnB3"},
    };
    for (const auto& c : basic) {
        SCOPED_TRACE(c.what);
        // The header takes the place of the default -u option, so the request carries only these
        // credentials.
        EXPECT_TRUE(refused(admin("getKVRStatus", std::string("-H 'Authorization: Basic ") + c.header + "'")));
    }
    // The plain login must still work, or the refusals above would prove nothing.
    EXPECT_NE(admin("getKVRStatus").find("<level>status</level>"), std::string::npos);

    // The doubled backslash passes the text \x00 to the script, since a process argument cannot
    // hold a real zero byte. rfind(text, 0) == 0 means "starts with".
    EXPECT_EQ(rtmpConnect("admin", "adminpw\\x00x", "rtmp://127.0.0.1/admin").rfind("REFUSED", 0), 0u);
    EXPECT_EQ(rtmpConnect("admin\\x00x", "adminpw", "rtmp://127.0.0.1/admin").rfind("REFUSED", 0), 0u);
    EXPECT_EQ(rtmpConnect("admin", "adminpw", "rtmp://127.0.0.1/admin").rfind("SUCCESS", 0), 0u);
    expectConfigurationWhole("after the logins");
}

TEST_F(KVRControlHttpFaultsTest, RtmpConnectWithOrWithoutPortOrTcUrlBindsTheDefaultVirtualHost)
{
    ASSERT_TRUE(start());
    // Must outlive the table below, which keeps only its c_str() pointer.
    const std::string withPort = "rtmp://127.0.0.1:" + std::to_string(m_port) + "/admin";
    const struct {
        const char* what;
        const char* tcUrl;
    } cases[] = {
        {"with a port", withPort.c_str()},
        {"without a port", "rtmp://127.0.0.1/admin"},
        {"a host name only", "rtmp://localhost"},
        {"no tcUrl", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string good = rtmpConnect("admin", "adminpw", c.tcUrl);
        EXPECT_EQ(good.rfind("SUCCESS", 0), 0u) << good;
        // The wrong password shows that the login is really checked for this form of tcUrl, and
        // the message tells this refusal from one for another reason.
        std::string bad = rtmpConnect("admin", "wrong", c.tcUrl);
        EXPECT_EQ(bad.rfind("REFUSED", 0), 0u) << bad;
        EXPECT_NE(bad.find("Authentication failed."), std::string::npos) << bad;
    }
    expectConfigurationWhole("after the connects");
}

TEST_F(KVRControlHttpFaultsTest, ValuesXmlCannotHoldAreRefusedAndASaveKeepsAReadableFile)
{
    ASSERT_TRUE(start());
    const std::string before = dataOf(admin("KVRGetOID?OID=KVR.plqmg.Config.logLevel"));
    // Without this check two empty replies would compare equal below and hide a failed read.
    ASSERT_NE(before.find("logLevel"), std::string::npos) << before;
    // Below 0x20, XML 1.0 allows only 09, 0A and 0D. The last value is the UTF-8 form of U+FFFE,
    // which is valid UTF-8 but not an XML character.
    for (const char* value : {"%01", "a%08b", "%0B", "%0C", "x%1Fy", "%EF%BF%BE"}) {
        SCOPED_TRACE(value);
        std::string reply = admin(std::string("KVRSetOIDValue?OID=KVR.plqmg.Config.logLevel&value=") + value);
        EXPECT_NE(reply.find("<level>error</level>"), std::string::npos) << reply;
        EXPECT_NE(reply.find("Invalid value"), std::string::npos) << reply;
        reply = admin(std::string("KVRSetOIDAttrib?OID=KVR.plqmg.Config.logLevel&attrib=note&value=") + value);
        EXPECT_NE(reply.find("Invalid value"), std::string::npos) << reply;
        // Neither refused call may have changed the value or added the attribute.
        EXPECT_EQ(dataOf(admin("KVRGetOID?OID=KVR.plqmg.Config.logLevel")), before);
    }
    // Tab, line feed and carriage return are XML characters.
    EXPECT_NE(admin("KVRSetOIDValue?OID=KVR.plqmg.Config.logLevel&value=DEBUG%09").find("<level>status</level>"),
              std::string::npos);
    // Saved after the accepted value with its tab, so the parse check covers a file written with
    // such a character.
    EXPECT_NE(admin("KVRSaveConfig?OID=KVR.plqmg").find("<level>status</level>"), std::string::npos);
    expectConfigurationWhole("after the saves");
    EXPECT_NE(admin("KVRRevertConfigChanges").find("<level>status</level>"), std::string::npos);
    // Nothing of a save is left beside the file.
    for (const fs::directory_entry& e : fs::directory_iterator(m_root / "conf"))
        EXPECT_NE(e.path().filename().string().rfind(".plqmg.xml.", 0), 0u) << e.path();
}

// The second call differs only in case, so acc1/s1 and ACC1/S1 must count as one filter. The
// duplicate is reported by Added being false, not by an error.
TEST_F(KVRControlHttpFaultsTest, AnAudioDumpFilterAddedTwiceIsAStatusWithFalse)
{
    ASSERT_TRUE(start());
    std::string first = admin("addAudioDumpFilter?accountId=acc1&scoId=s1");
    EXPECT_NE(first.find("<level>status</level>"), std::string::npos) << first;
    EXPECT_NE(first.find("<Added>true</Added>"), std::string::npos) << first;
    std::string again = admin("addAudioDumpFilter?accountId=ACC1&scoId=S1");
    EXPECT_NE(again.find("<level>status</level>"), std::string::npos) << again;
    EXPECT_NE(again.find("<Added>false</Added>"), std::string::npos) << again;
    EXPECT_NE(admin("getAudioDumpFilters").find("<Count>1</Count>"), std::string::npos);
    expectConfigurationWhole("after the filters");
}

TEST_F(KVRControlHttpFaultsTest, StaleTemporariesOfKilledSavesGoAtStartAndNothingElse)
{
    const fs::path conf = m_root / "conf";
    // The names to be removed have a leading dot, a name ending in .xml, and a suffix of six
    // letters or digits. One lies in a subfolder, so the clean-up must reach below conf.
    const std::vector<fs::path> stale = {conf / ".plqmg.xml.Ab12Cd", conf / ".workflow.xml.zzzzzz",
                                         conf / "_defaultRoot_" / ".Adaptor.xml.X1y2Z3"};
    // Each name breaks one part of that pattern: a suffix of eight characters, no .xml, no leading
    // dot, a hyphen in the suffix.
    const std::vector<fs::path> kept = {conf / ".plqmg.xml.tooshort", conf / ".notes.Ab12Cd", conf / "plqmg.xml.Ab12Cd",
                                        conf / ".plqmg.xml.Ab-2Cd"};
    for (const fs::path& p : stale)
        std::ofstream(p) << "<Root><half";
    for (const fs::path& p : kept)
        std::ofstream(p) << "mine";
    // The files must exist before the start. They are checked as soon as the listener answers, so
    // the clean-up has to be finished by then.
    ASSERT_TRUE(start());
    for (const fs::path& p : stale)
        EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : kept)
        EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(stopGateway(60), 0);
    expectConfigurationWhole("after the start");
}

// The replies are ignored here; only what the calls leave in the log matters.
TEST_F(KVRControlHttpFaultsTest, TheTraceHidesSecretValuesAndArguments)
{
    ASSERT_TRUE(start());
    admin("KVRSetOIDValue?OID=KVR.plqmg.Config.RemotePassword&value=hunter2value");
    admin("KVRSetOIDAttrib?OID=KVR.plqmg.Config&attrib=apiKey&value=hunter2attr");
    admin("kvrCommand?command=testsecret&args=hunter2args");
    // What is not secret is still shown.
    admin("kvrCommand?command=countlegs&args=plainargs");
    // The log is read after the exit, when the gateway can add nothing more to it.
    EXPECT_EQ(stopGateway(60), 0);
    const std::string text = log();
    // These two checks come first because an empty or unreadable log would pass the search for
    // secrets.
    EXPECT_NE(text.find("HTTP Request: "), std::string::npos) << text;
    EXPECT_NE(text.find("plainargs"), std::string::npos);
    for (const char* secret : {"hunter2value", "hunter2attr", "hunter2args"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    expectConfigurationWhole("after the calls");
}

TEST_F(KVRControlHttpFaultsTest, StatusFiguresAreThereFromTheFirstCallAndCpuUseShows)
{
    ASSERT_TRUE(start());
    const std::string first = admin("getKVRStatus");
    // number() gives -1 for a missing figure, so these checks also prove that the elements are
    // there. memoryLoad may be 0.
    EXPECT_GT(number(first, "threads"), 0) << first;
    EXPECT_GT(number(first, "handles"), 0) << first;
    EXPECT_GT(number(first, "physicalMemUsage"), 0) << first;
    EXPECT_GE(number(first, "memoryLoad"), 0) << first;
    ASSERT_NE(admin("kvrCommand?command=testbusy&args=20").find("testbusy started"), std::string::npos);
    // The statistics sample every 5 s; the busy thread shows in one of the
    // next samples.
    std::string last;
    // With a sample every 5 s, 18 s leave room for three of them. The last reply is kept for the
    // failure message.
    EXPECT_TRUE(kvrtest::waitUntil("cpuUsage above 0", [&] {
        last = admin("getKVRStatus");
        return number(last, "cpuUsage") > 0;
    }, 18s, 500ms)) << last;
    EXPECT_EQ(stopGateway(60), 0);
}

TEST_F(KVRControlHttpFaultsTest, ACommandRunningPastTheDrainWaitLeavesACleanStop)
{
    // 15 s ends about when the command pool's 10 s drain wait does; 25 s
    // outlives the wait and the console's countdown, so the gateway exits
    // while the command still sleeps in it.
    for (const char* seconds : {"15", "25"}) {
        // Both rounds use the same tree, each with a gateway of its own.
        SCOPED_TRACE(seconds);
        ASSERT_TRUE(start());
        std::string reply;
        // curl blocks until the command replies, so it needs its own thread while this one shuts
        // the gateway down. The reply is not checked, as the gateway may exit before sending it.
        std::thread call([&] { reply = admin(std::string("kvrCommand?command=testblock&args=") + seconds); });
        // Shutdown must arrive while the command is running; sent earlier, it would not test the
        // drain wait.
        const bool running = kvrtest::waitUntil("the blocking command", [this] {
            return log().find("testblock started") != std::string::npos;
        }, 30s, 20ms);
        const int code = running ? stopGateway(90) : -1;
        // The thread uses reply and the fixture, and destroying a joinable std::thread ends the
        // process, so it is joined before anything else.
        call.join();
        EXPECT_TRUE(running);
        const std::string out = readWholeFile(m_root / "out.txt");
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out.find("SIGSEGV"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(m_root))
            EXPECT_NE(e.path().extension(), ".dmp") << e.path();
        expectConfigurationWhole("after the stop");
        // Otherwise the second round would find "testblock started" from the first and send the
        // shutdown too early.
        fs::remove(m_root / "logs" / "core.00.log");
    }
}

// start() is not used because it would write an http.xml with an administrator and then wait for a
// listener.
TEST_F(KVRControlHttpFaultsTest, ADefaultInstallationSaysNoAdministratorIsConfigured)
{
    // Replaces the http.xml that SetUp wrote.
    fs::copy_file(fs::path(m_source) / "conf" / "http.xml", m_root / "conf" / "http.xml",
                  fs::copy_options::overwrite_existing);
    // The shipped http.xml names no administrator and listens on 2222: the
    // listener never opens, so that port is never touched.
    m_pid = kvrtest::startConsoleGateway(m_root, {}, &m_console);
    ASSERT_GT(m_pid, 0);
    EXPECT_TRUE(kvrtest::waitUntil("the control plug-in's verdict", [this] {
        return log().find("No administrator is configured") != std::string::npos;
    }, 60s, 20ms)) << log();
    // The console must still work and end the gateway with 0 although there is no administration.
    EXPECT_EQ(stopGateway(60), 0);
    // Having no administrator must not be reported as a failure to load the plug-in.
    EXPECT_EQ(log().find("Error loading HTTP plugin"), std::string::npos) << log();
    expectConfigurationWhole("after the start");
}
