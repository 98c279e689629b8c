// The gateway's registration as an operator runs it: KVRMain -console with
// the control plug-in, plqmg.xml naming an https registration server (nginx
// on loopback with a certificate from a test CA) and a password that needs
// percent-encoding. The password must reach the server encoded and nowhere
// else; the cookie the server sets must be kept in a 0600 file. Without the
// CA file the registration fails and is retried, never sent in the clear.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/common/ConsoleGatewaySupport.h"
#include "tests/control/plqmg_control_http/common/ControlHttpTestSupport.h"
#include "tests/control/plqmg_control_http/common/http/HttpPeers.h"
#include "tests/host_main/GatewayTreeSupport.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

const char* const kPassword = "p&ss w0rd";
const char* const kEncoded = "kvr-password=p%26ss%20w0rd";
const char* const kFaketime = "/usr/bin/faketime";


// The runnable tree with the control plug-in in mod/.
class PluginTree : public GatewayTree {
public:
    PluginTree() : GatewayTree("kvr-registration")
    {
        const char* plugin = std::getenv("KVR_CONTROL_PLUGIN");
        std::error_code ec;
        if (m_ready && plugin != nullptr)
            fs::copy_file(plugin, m_root / "mod" / fs::path(plugin).filename(), ec);
        m_ready = m_ready && plugin != nullptr && !ec;
    }
};

class RegistrationGatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tree.ready()) << "KVR_MAIN_EXE, KVR_SOURCE_DIR and KVR_CONTROL_PLUGIN name the tree's parts";
        m_root = tree.root();
        std::string error;
        ASSERT_TRUE(peers.start(&error)) << error;
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_console >= 0)
            ::close(m_console);
    }
    // plqmg.xml naming the registration server, http.xml with the CA file
    // setting when caFile is not empty; written by startGateway, with the
    // administration port it picks.
    void configure(const std::string& remoteHost, const std::string& caFile)
    {
        m_remoteHost = remoteHost;
        m_caFile = caFile;
    }
    void writeConf(int adminPort)
    {
        kvrtest::writeAdminConf(m_root / "conf", adminPort);
        std::string tls = m_caFile.empty() ? "" :
            "<ResourceLimits><Connector><HTTP><TLS><CAFile>" + m_caFile + "</CAFile></TLS></HTTP></Connector>"
            "</ResourceLimits>";
        std::string http = kvrtest::adminHttpXml(adminPort);
        // Log lines reach the files within 50 ms: the tests wait on them.
        http.insert(http.find("</Server>"), tls + "<Logging><UpdateInterval>50</UpdateInterval></Logging>");
        std::ofstream(m_root / "conf" / "http.xml") << http;
        std::ofstream(m_root / "conf" / "plqmg.xml")
            << "<PLQMG><Config><maxCallLegs>10</maxCallLegs><logLevel>INFO</logLevel><RemoteHTTPHost>" << m_remoteHost
            << "</RemoteHTTPHost><RemoteHTTPPass>p&amp;ss w0rd</RemoteHTTPPass></Config></PLQMG>";
    }
    // KVRMain -console in the tree, its console on a pipe of ours and its
    // output in out.txt; under faketime at `rate` when rate is not empty.
    // Its administration listener is on a loopback port picked free for it,
    // again on a new one when another process took the port first: what
    // the registration server saw of a lost start is forgotten.
    void startGateway(const std::string& rate = "")
    {
        std::vector<std::string> launcher;
        if (!rate.empty())
            launcher = {kFaketime, "-f", "+0 x" + rate};
        int adminPort = -1;
        m_pid = kvrtest::startConsoleGatewayOnFreePort(m_root, launcher, [&](int port) {
            writeConf(port);
            m_accessFrom = peers.accessLog().size();
        }, &m_console, &adminPort);
        ASSERT_GT(m_pid, 0) << "every administration port picked was taken before the gateway bound it\n"
                            << readWholeFile(m_root / "out.txt") << tree.logs();
        ASSERT_TRUE(kvrtest::listensOn(m_pid, adminPort))
            << "no administration listener\n" << readWholeFile(m_root / "out.txt") << tree.logs();
    }
    // What the registration server logged since the gateway started.
    std::string accessLog() const { return peers.accessLog().substr(m_accessFrom); }
    // "shutdown" on the console; the exit code (-1 when it did not end).
    int shutdown()
    {
        (void)!::write(m_console, "shutdown\n", 9);
        int status = 0;
        if (!kvrtest::waitUntil("the gateway's exit", [&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                std::chrono::seconds(60), std::chrono::milliseconds(10)))
            return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path cookieFile() const { return m_root / "tmp" / "http" / "abcd" / "cookies.txt"; }

    httptest::HttpPeers peers;
    PluginTree tree;
    fs::path m_root;
    pid_t m_pid = -1;
    int m_console = -1;
    std::string m_remoteHost;
    std::string m_caFile;
    size_t m_accessFrom = 0;
};

TEST_F(RegistrationGatewayTest, RegistersOnceOverTlsAndKeepsThePasswordAndCookieSafe)
{
    configure("https://127.0.0.1:" + std::to_string(peers.tlsPort), peers.caFile());
    ASSERT_NO_FATAL_FAILURE(startGateway());
    ASSERT_TRUE(kvrtest::waitUntil("registration", [&] { return httptest::countOf(accessLog(), "kvr-register") > 0; }, 60s))
        << readWholeFile(m_root / "out.txt");
    ASSERT_TRUE(kvrtest::waitUntil("answer logged", [&] {
        return tree.logs().find("Got OK for HTTP Request") != std::string::npos;
    }, 30s)) << tree.logs();
    // After "ok" the next announcement waits for the 600 s renewal (timed
    // in the faketime test below): the one request is all the server sees.
    EXPECT_EQ(shutdown(), 0) << readWholeFile(m_root / "out.txt");

    const std::string access = accessLog();
    EXPECT_EQ(httptest::countOf(access, "kvr-register"), 1u) << access;
    EXPECT_EQ(httptest::countOf(access, kEncoded), 1u) << access;

    struct stat st {};
    ASSERT_EQ(::stat(cookieFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string cookies = readWholeFile(cookieFile());
    EXPECT_NE(cookies.find("kvrsess"), std::string::npos) << cookies;
    EXPECT_NE(cookies.find("abc123"), std::string::npos) << cookies;

    // Neither the console nor any file the gateway wrote holds the password
    // (conf/ is the test's own).
    std::error_code ec;
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(m_root, ec)) {
        if (!entry.is_regular_file() || entry.path().string().find("/conf/") != std::string::npos)
            continue;
        ++files;
        const std::string text = readWholeFile(entry.path());
        for (const char* secret : {kPassword, "p%26ss%20w0rd", "p&amp;ss"})
            EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds " << secret;
    }
    EXPECT_GE(files, 3u);  // at least the console output, a log and the cookie file
}

// Without the CA file the server's certificate is not trusted: the
// registration fails with status -1 and is asked again after the 60 s pause
// (faketime runs the gateway's clock twenty times faster), never over
// plain HTTP.
TEST_F(RegistrationGatewayTest, UntrustedCertificateFailsAndIsRetriedNeverDowngraded)
{
    if (::access(kFaketime, X_OK) != 0)
        GTEST_SKIP() << kFaketime << " is missing (Debian package faketime)";
    configure("https://127.0.0.1:" + std::to_string(peers.tlsPort), "");
    ASSERT_NO_FATAL_FAILURE(startGateway("20"));
    const std::string failed = "Got StatusCode (-1) for HTTP Request";
    EXPECT_TRUE(kvrtest::waitUntil("a retry", [&] { return httptest::countOf(tree.logs(), failed) >= 2; }, 60s))
        << tree.logs() << readWholeFile(m_root / "out.txt");
    EXPECT_EQ(shutdown(), 0) << readWholeFile(m_root / "out.txt");
    EXPECT_EQ(httptest::countOf(accessLog(), "kvr-register"), 0u) << accessLog();
    const std::string logs = tree.logs();
    EXPECT_EQ(logs.find("p&ss"), std::string::npos);
    EXPECT_EQ(logs.find("p%26ss"), std::string::npos);
}

// The gateway's clock times of the log lines holding `what`, in seconds
// (its log stamps read "YYYY-MM-DD::HH:MM:SS.mmm" at the line start).
std::vector<double> stampsOf(const std::string& logs, const std::string& what)
{
    std::vector<double> out;
    size_t lineStart = 0;
    while (lineStart < logs.size()) {
        size_t lineEnd = logs.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = logs.size();
        const std::string line = logs.substr(lineStart, lineEnd - lineStart);
        std::tm t{};
        int ms = 0;
        if (line.find(what) != std::string::npos &&
            std::sscanf(line.c_str(), "%d-%d-%d::%d:%d:%d.%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                        &t.tm_min, &t.tm_sec, &ms) == 7) {
            t.tm_year -= 1900;
            t.tm_mon -= 1;
            out.push_back(double(timegm(&t)) + ms / 1000.0);
        }
        lineStart = lineEnd + 1;
    }
    return out;
}

// Each outcome sets the pause before the next announcement: 60 s after a
// refusal or a failure, 600 s after "ok". faketime runs the gateway's clock
// forty times faster; the pause is measured on that clock, in its log.
TEST_F(RegistrationGatewayTest, EachOutcomeSetsTheNextPause)
{
    if (::access(kFaketime, X_OK) != 0)
        GTEST_SKIP() << kFaketime << " is missing (Debian package faketime)";
    const struct {
        int httptest::HttpPeers::*port;
        const char* logged;
        double pause;
    } cases[] = {
        {&httptest::HttpPeers::notFoundPort, "Got StatusCode (404) for HTTP Request", 60},
        {&httptest::HttpPeers::badPort, "Got Invalid Result for HTTP Request", 60},
        {&httptest::HttpPeers::noStatusPort, "Got no status for HTTP Request", 60},
        {&httptest::HttpPeers::plainPort, "Got OK for HTTP Request", 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        std::error_code ec;
        fs::remove_all(m_root / "logs", ec);
        configure("127.0.0.1:" + std::to_string(peers.*c.port), "");
        ASSERT_NO_FATAL_FAILURE(startGateway("40"));
        ASSERT_TRUE(kvrtest::waitUntil("two announcements", [&] {
            return stampsOf(tree.logs(), c.logged).size() >= 2;
        }, 90s)) << tree.logs();
        EXPECT_EQ(shutdown(), 0) << readWholeFile(m_root / "out.txt");
        const std::string logs = tree.logs();
        const std::vector<double> at = stampsOf(logs, c.logged);
        ASSERT_GE(at.size(), 2u);
        // A second on the real clock is forty on the gateway's: the bound
        // above leaves room for a slow machine.
        EXPECT_GE(at[1] - at[0], c.pause - 0.5) << logs;
        EXPECT_LT(at[1] - at[0], c.pause + 40) << logs;
        EXPECT_EQ(httptest::countOf(logs, "uses plain HTTP: the password travels unencrypted"), 1u) << logs;
        EXPECT_EQ(logs.find("p%26ss"), std::string::npos);
    }
}

}  // namespace
