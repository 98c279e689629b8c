// Requests through proxies on loopback: tinyproxy as an HTTP proxy (plain
// forwarding, and a CONNECT tunnel to the TLS server) and dante as a SOCKS5
// proxy that asks for a user name and password. After each proxied request
// a request on the same cached handle without proxy settings goes direct.
//
// dante checks SOCKS users against the system's password files; the test
// runs it in a private mount namespace where passwd, group and shadow files
// of the test's own making are mounted over them: root (whom dante runs as)
// and the SOCKS user, with the SOCKS user's hash the only one in shadow.
// The machine's account files are neither read nor touched.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/common/http/HttpPeers.h"

namespace {

using namespace std::chrono_literals;

const char* const kTinyproxy = "/usr/bin/tinyproxy";
const char* const kDanted = "/usr/sbin/danted";
const char* const kUnshare = "/usr/bin/unshare";
const char* const kSocksUser = "kvrsocks";
const char* const kSocksPassword = "s0cks:pw";

class Probe : public ZQHttpRequest {
public:
    Probe(const std::string& url, const ZQConfigNodePtr& node) : ZQHttpRequest(url, node, ZQObjectPtr()) {}
    bool onComplete(bool ok, const char* text) override
    {
        okResult = ok;
        this->text = text != nullptr ? text : "";
        done = true;
        return ok;
    }
    std::atomic<bool> done{false};
    bool okResult = false;
    std::string text;
};


class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plq::curl::globalInit();
        std::string error;
        if (!peers.start(&error))
            GTEST_FAIL() << error;
    }
    void TearDown() override
    {
        proxy.stop();
        if (connector)
            connector->stop();
    }
    void initConnector()
    {
        connector = std::make_unique<ZQHttpCurlConnector>();
        // One request at a time, so both requests of a test share one handle.
        ZQConfigNodePtr root = ZQConfig::processString(ZQString(
            ("<C><Server><ResourceLimits><Connector><HTTP><MaxActiveRequests>1</MaxActiveRequests><TLS><CAFile>" +
             peers.caFile() + "</CAFile></TLS></HTTP></Connector></ResourceLimits></Server></C>")
                .c_str()));
        ASSERT_TRUE(connector->init(root));
    }
    // Performs one request and waits for its outcome.
    bool fetch(const std::string& url, const std::string& settings, std::string* text)
    {
        ZQConfigNodePtr node;
        if (!settings.empty())
            node = ZQConfig::processString(ZQString(("<R>" + settings + "</R>").c_str()));
        auto* probe = new Probe(url, node);
        ZQHttpRequestPtr holder(probe);
        connector->submit(holder);
        EXPECT_TRUE(kvrtest::waitUntil("completion", [probe] { return probe->done.load(); }, 60s));
        *text = probe->text;
        return probe->okResult && probe->statusCode() == 200 && probe->responseBody() == "<r><status code=\"ok\"/></r>";
    }
    std::string url(bool tls, const std::string& marker)
    {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" +
               std::to_string(tls ? peers.tlsPort : peers.plainPort) + "/api/xml?" + marker;
    }
    // The proxied request arrives, the proxy saw it, and the next request on
    // the same handle without settings goes direct.
    void proxiedThenDirect(bool tls, const std::string& settings, const std::string& proxyLog,
                           const std::string& proxyMark)
    {
        const std::string viaMarker = tls ? "via-tls" : "via-plain";
        std::string text;
        EXPECT_TRUE(fetch(url(tls, viaMarker), settings, &text)) << text;
        // nginx and the proxies write their log lines once the answer is on
        // its way: the test waits for them.
        EXPECT_TRUE(kvrtest::waitUntil("the request in the access log",
                                       [&] { return httptest::countOf(peers.accessLog(), viaMarker) >= 1; }, 10s));
        EXPECT_EQ(httptest::countOf(peers.accessLog(), viaMarker), 1u) << peers.accessLog();
        EXPECT_TRUE(kvrtest::waitUntil("the request in the proxy's log", [&] {
            return httptest::countOf(httptest::readFile(proxyLog), proxyMark) >= 1;
        }, 10s)) << httptest::readFile(proxyLog);
        const size_t seen = httptest::countOf(httptest::readFile(proxyLog), proxyMark);
        const std::string host = "127.0.0.1:" + std::to_string(tls ? peers.tlsPort : peers.plainPort);
        EXPECT_EQ(connector->handleCache().poolCount(host), 1);

        const std::string directMarker = tls ? "direct-tls" : "direct-plain";
        EXPECT_TRUE(fetch(url(tls, directMarker), "", &text)) << text;
        EXPECT_TRUE(kvrtest::waitUntil("the direct request in the access log",
                                       [&] { return httptest::countOf(peers.accessLog(), directMarker) >= 1; }, 10s));
        EXPECT_EQ(httptest::countOf(peers.accessLog(), directMarker), 1u);
        EXPECT_EQ(httptest::countOf(httptest::readFile(proxyLog), proxyMark), seen) << "the direct request went through the proxy";
        EXPECT_EQ(connector->handleCache().poolCount(host), 1);
    }

    // Starts a proxy on a port picked free for it: when another process
    // takes the port before the proxy binds it, the proxy ends, and it is
    // started again on another (kvrtest::startOnFreePort). command writes the
    // proxy's configuration for the port and gives its command line.
    bool startProxy(const std::function<std::vector<std::string>(int)>& command)
    {
        proxyPort = kvrtest::startOnFreePort(
            [&](int picked) { return proxy.startListening(command(picked), {picked}, 20); });
        return proxyPort > 0;
    }

    httptest::HttpPeers peers;
    std::unique_ptr<ZQHttpCurlConnector> connector;
    rtmptest::ChildProcess proxy;
    int proxyPort = 0;
};

TEST_F(ProxyTest, HttpProxyForwardsAndTunnels)
{
    if (access(kTinyproxy, X_OK) != 0)
        GTEST_SKIP() << kTinyproxy << " is missing (Debian package tinyproxy)";
    const struct {
        bool tls;
        const char* tunnel;
        const char* mark;  // what tinyproxy logs for the request
    } cases[] = {{false, "false", "GET http://127.0.0.1:"}, {true, "true", "CONNECT 127.0.0.1:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mark);
        const std::string dir = peers.dir;
        std::string log;
        ASSERT_TRUE(startProxy([&](int port) {
            log = dir + "/tinyproxy-" + std::to_string(port) + ".log";
            std::ofstream(dir + "/tinyproxy.conf")
                << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log
                << "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
            return std::vector<std::string>{kTinyproxy, "-d", "-c", dir + "/tinyproxy.conf"};
        })) << httptest::readFile(log);
        initConnector();
        proxiedThenDirect(c.tls,
                          "<Proxy><Host>127.0.0.1</Host><Port>" + std::to_string(proxyPort) + "</Port><Tunnel>" +
                              c.tunnel + "</Tunnel></Proxy>",
                          log, c.mark);
        connector->stop();
        connector.reset();
        proxy.stop();
    }
}

TEST_F(ProxyTest, Socks5WithUserNameAndPassword)
{
    if (access(kDanted, X_OK) != 0)
        GTEST_SKIP() << kDanted << " is missing (Debian package dante-server)";
    const std::string dir = peers.dir;
    // The private view of the password files.
    const std::string hash = rtmptest::run("openssl passwd -6 '" + std::string(kSocksPassword) + "'");
    ASSERT_FALSE(hash.empty());
    std::ofstream(dir + "/passwd") << "root:x:0:0:root:/nonexistent:/usr/sbin/nologin\n"
                                   << kSocksUser << ":x:64123:64123::/nonexistent:/usr/sbin/nologin\n";
    std::ofstream(dir + "/group") << "root:x:0:\n" << kSocksUser << ":x:64123:\n";
    std::ofstream(dir + "/shadow") << kSocksUser << ":" << hash.substr(0, hash.find_last_not_of("\r\n") + 1)
                                   << ":19000:0:99999:7:::\n";
    chmod((dir + "/shadow").c_str(), 0600);
    const std::string probe = rtmptest::run(std::string(kUnshare) + " -m sh -c 'mount --bind " + dir +
                                            "/passwd /etc/passwd && echo mounted' 2>&1");
    if (probe.find("mounted") == std::string::npos)
        GTEST_SKIP() << "no private mount namespace here (" << probe
                     << "): the SOCKS5 user cannot be made without touching the machine's users";

    const std::string log = dir + "/danted.log";
    ASSERT_TRUE(startProxy([&](int port) {
        std::ofstream(dir + "/danted.conf")
            << "logoutput: " << log << "\ninternal: 127.0.0.1 port = " << port
            << "\nexternal: 127.0.0.1\nsocksmethod: username\nclientmethod: none\nuser.privileged: root\n"
               "user.unprivileged: root\nclient pass {\n from: 127.0.0.0/8 to: 0.0.0.0/0\n log: connect error\n}\n"
               "socks pass {\n from: 127.0.0.0/8 to: 127.0.0.0/8\n command: connect\n socksmethod: username\n"
               " log: connect disconnect error\n}\n";
        return std::vector<std::string>{kUnshare, "-m", "sh", "-c",
                                        "mount --bind '" + dir + "/passwd' /etc/passwd && mount --bind '" + dir +
                                            "/group' /etc/group && mount --bind '" + dir +
                                            "/shadow' /etc/shadow && exec " + kDanted + " -f '" + dir +
                                            "/danted.conf' -p '" + dir + "/danted.pid'"};
    })) << httptest::readFile(log);
    initConnector();
    const std::string socks = "<Proxy><Host>127.0.0.1</Host><Port>" + std::to_string(proxyPort) +
                              "</Port><Type>SOCKS5</Type><Username>" + kSocksUser + "</Username><Password>";
    // A wrong password is refused by the proxy: nothing arrives.
    std::string text;
    EXPECT_FALSE(fetch(url(false, "wrong-password"), socks + "nope</Password></Proxy>", &text));
    EXPECT_EQ(httptest::countOf(peers.accessLog(), "wrong-password"), 0u);
    proxiedThenDirect(false, socks + kSocksPassword + "</Password></Proxy>", log,
                      std::string("username%") + kSocksUser);
}

}  // namespace
