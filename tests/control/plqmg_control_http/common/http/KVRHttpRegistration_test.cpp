// The registration thread against nginx on loopback: the schedule, the
// percent-encoded password that never reaches a log line, the cookie file
// and its mode, TLS without the CA file, and a stop that does not wait out
// a pause.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/common/http/KVRHttpRegistration.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/common/http/HttpPeers.h"
#include "tests/core/LogCapture.h"

namespace {

using namespace std::chrono_literals;
const char* const kPassword = "p&ss w0rd";

TEST(KVRHttpRegistration, Url)
{
    EXPECT_EQ(KVRHttpRegistration::buildUrl("gw.example:8080", "my host", kPassword),
              "http://gw.example:8080/api/xml?action=kvr-register&kvr-host-name=my%20host&kvr-password=p%26ss%20w0rd");
    EXPECT_EQ(KVRHttpRegistration::buildUrl("https://gw/", "h", "x"),
              "https://gw/api/xml?action=kvr-register&kvr-host-name=h&kvr-password=x");
    EXPECT_EQ(KVRHttpRegistration::buildUrl("", "h", "x"), "");
    EXPECT_EQ(KVRHttpRegistration::buildUrl("gw", "h", ""), "");
}

TEST(KVRHttpRegistration, MissingSettingsEndTheThread)
{
    LogCapture log;
    KVRHttpRegistration r;
    KVRHttpRegistrationSettings s;
    s.remoteHost = "127.0.0.1:1";
    ASSERT_TRUE(r.start(s));
    EXPECT_TRUE(kvrtest::waitUntil("warning", [&] {
        return log.count("No remote HTTP host or pass specified in plqmg.xml, exiting discoverHttp") == 1;
    }, 10s));
    r.stop();
}

class RegistrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plq::curl::globalInit();
        std::string error;
        if (!peers.start(&error))
            GTEST_FAIL() << error;
        program = peers.dir + "/prog";
        mkdir(program.c_str(), 0755);
    }
    KVRHttpRegistrationSettings settings(const std::string& host)
    {
        KVRHttpRegistrationSettings s;
        s.remoteHost = host;
        s.remotePassword = kPassword;
        s.programDir = program;
        s.localHostName = "kvr-test-host";
        s.retryMilliseconds = 150;
        s.replyWaitMilliseconds = 5000;
        return s;
    }
    httptest::HttpPeers peers;
    std::string program;
};

TEST_F(RegistrationTest, AcceptedOnceThenRenewedLater)
{
    LogCapture log;
    KVRHttpRegistration r;
    ASSERT_TRUE(r.start(settings("127.0.0.1:" + std::to_string(peers.plainPort))));
    ASSERT_TRUE(kvrtest::waitUntil("OK", [&] { return log.count("Got OK for HTTP Request(") == 1; }, 20s));
    // An accepted one waits for the renewal, not for a retry.
    const long renew = settings("").renewMilliseconds;
    ASSERT_TRUE(kvrtest::waitUntil("the renewal pause", [&] { return r.currentPauseForTest() == renew; }, 20s));
    const auto stopAt = std::chrono::steady_clock::now();
    r.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    const std::string access = peers.accessLog();
    EXPECT_EQ(httptest::countOf(access, "/api/xml?"), 1u) << access;
    EXPECT_NE(access.find("kvr-host-name=kvr-test-host&kvr-password=p%26ss%20w0rd"), std::string::npos) << access;
    EXPECT_EQ(log.count("Got OK"), 1);
    EXPECT_EQ(log.count("plain HTTP"), 1);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("p%26ss"), std::string::npos) << line;
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
    const std::string jar = program + "/tmp/http/abcd/cookies.txt";
    struct stat st {};
    ASSERT_EQ(stat(jar.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((program + "/tmp/http/abcd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_NE(httptest::readFile(jar).find("kvrsess\tabc123"), std::string::npos);
    EXPECT_EQ(httptest::readFile(jar).find("p%26ss"), std::string::npos);
}

TEST_F(RegistrationTest, RefusalsAreRetried)
{
    const struct {
        std::string host;
        std::string logged;
    } cases[] = {
        {"127.0.0.1:" + std::to_string(peers.notFoundPort), "Got StatusCode (404) for HTTP Request("},
        {"127.0.0.1:" + std::to_string(peers.badPort), "Got Invalid Result for HTTP Request("},
        {"127.0.0.1:" + std::to_string(peers.noStatusPort), "Got no status for HTTP Request("},
        // TLS without the test CA: verification fails, nothing falls back to plain HTTP.
        {"https://127.0.0.1:" + std::to_string(peers.tlsPort), "Got StatusCode (-1) for HTTP Request("},
    };
    size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        before = httptest::countOf(peers.accessLog(), "/api/xml?");
        LogCapture log;
        KVRHttpRegistration r;
        ASSERT_TRUE(r.start(settings(c.host)));
        EXPECT_TRUE(kvrtest::waitUntil("retries", [&] { return log.count(c.logged) >= 3; }, 30s));
        r.stop();
        EXPECT_EQ(log.count("kvr-password=****"), log.count(" for HTTP Request("));
    }
    // The failed TLS registrations reached no plain HTTP server.
    EXPECT_EQ(httptest::countOf(peers.accessLog(), "/api/xml?"), before);
}

TEST_F(RegistrationTest, TlsWithTheCaFile)
{
    LogCapture log;
    KVRHttpRegistration r;
    KVRHttpRegistrationSettings s = settings("https://127.0.0.1:" + std::to_string(peers.tlsPort));
    s.serverRoot = ZQConfig::processString(ZQString(
        ("<C><Server><ResourceLimits><Connector><HTTP><TLS><CAFile>" + peers.caFile() +
         "</CAFile></TLS></HTTP></Connector></ResourceLimits></Server></C>").c_str()));
    ASSERT_TRUE(r.start(s));
    EXPECT_TRUE(kvrtest::waitUntil("OK", [&] { return log.count("Got OK for HTTP Request(") == 1; }, 20s));
    r.stop();
    EXPECT_EQ(log.count("plain HTTP"), 0);
}

}  // namespace
