// The HTTP client: request objects, header handling and masking, the
// handle cache, cookie contexts, the connector's limits against a slow
// python3 server, and transfers against nginx (TLS, redirects, reuse).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/common/http/ZQHttpCurlConnector.h"
#include "control/plqmg_control_http/common/http/ZQHttpRequest.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/common/http/HttpPeers.h"
#include "tests/core/LogCapture.h"

namespace {

using namespace std::chrono_literals;

// Records every callback; completion can be waited on.
class Probe : public ZQHttpRequest {
public:
    Probe(const std::string& url, const ZQConfigNodePtr& node = ZQConfigNodePtr(),
          const ZQObjectPtr& user = ZQObjectPtr())
        : ZQHttpRequest(url, node, user)
    {
    }
    bool onComplete(bool ok, const char* text) override
    {
        okResult = ok;
        this->text = text != nullptr ? text : "";
        ++completions;
        return ok;
    }
    void onHeader(const std::string& name, const std::string& value) override
    {
        headers.push_back(name + "=" + value);
    }
    std::atomic<int> completions{0};
    bool okResult = false;
    std::string text;
    std::vector<std::string> headers;
};

ZQConfigNodePtr xml(const std::string& text)
{
    ZQConfigNodePtr node = ZQConfig::processString(ZQString(text.c_str()));
    EXPECT_TRUE(node) << text;
    return node;
}

TEST(ZQHttpRequest, HostOfUrl)
{
    const struct {
        const char* url;
        const char* host;
    } cases[] = {{"http://example.org:8080/api/xml?a=1", "example.org:8080"},
                 {"https://example.org", "example.org"},
                 {"example.org/path", ""},
                 {"http://", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ZQHttpRequest::hostOf(c.url), c.host) << c.url;
}

TEST(ZQHttpRequest, ResponseHeaderLines)
{
    ZQHttpRequestPtr holder(new Probe("http://h/"));
    auto* r = static_cast<Probe*>(holder.Ptr());
    EXPECT_EQ(r->statusCode(), -1);
    const char* lines[] = {"HTTP/1.1 302 Found\r\n", "content-length:  42 \r\n", "no colon here\r\n", "\r\n",
                           "http/1.0 200 OK\r\n", "X-Empty:\r\n"};
    for (const char* l : lines)
        handleResponseHeader(*r, l, strlen(l));
    EXPECT_EQ(r->statusCode(), 200);
    EXPECT_EQ(r->statusLine(), "http/1.0 200 OK\r\n");
    EXPECT_EQ(r->contentLength(), 42);
    EXPECT_EQ(r->headers, (std::vector<std::string>{"content-length=42", "X-Empty="}));
    // A status line without a blank keeps the code.
    handleResponseHeader(*r, "HTTP/x\r\n", 8);
    EXPECT_EQ(r->statusCode(), 200);
}

TEST(ZQHttpRequest, BodyIsBounded)
{
    ZQHttpRequestPtr holder(new Probe("http://h/"));
    holder->setBodyLimit(8);
    EXPECT_TRUE(holder->onData("12345", 5));
    EXPECT_TRUE(holder->onData("678", 3));
    EXPECT_FALSE(holder->onData("9", 1));
    EXPECT_TRUE(holder->responseBody().empty());
    EXPECT_FALSE(holder->onData("", 0));
    XMLRequestPtr x(new XMLRequest("http://h/", ZQObjectPtr()));
    EXPECT_EQ(x->bodyLimit(), 1u << 20);
}

TEST(XMLRequest, CompletionSignal)
{
    const int before = ZQTime::GetTime();
    XMLRequestPtr x(new XMLRequest("http://h/", ZQObjectPtr()));
    // Its time of creation, on the clock of the time-outs.
    EXPECT_LE(before, x->createdAt());
    EXPECT_LE(x->createdAt(), ZQTime::GetTime());
    EXPECT_EQ(x->waitForCompletion(30), 2);
    EXPECT_FALSE(x->isCompleted());
    EXPECT_TRUE(x->onComplete(true, nullptr));
    EXPECT_EQ(x->waitForCompletion(30), 1);
    EXPECT_TRUE(x->isCompleted());
}

TEST(ZQHttpClient, MaskSecrets)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"GET /api/xml?action=kvr-register&kvr-host-name=h&kvr-password=p%26ss%20w0rd HTTP/1.1\r\n",
         "GET /api/xml?action=kvr-register&kvr-host-name=h&kvr-password=**** HTTP/1.1\r\n"},
        {"http://h/x?kvr-password=a&b=c", "http://h/x?kvr-password=****&b=c"},
        {"Authorization: Basic dXNlcjpwdw==\r\nHost: h\r\n", "Authorization: ****\r\nHost: h\r\n"},
        {"Proxy-Authorization: Basic eA==\r\n", "Proxy-Authorization: ****\r\n"},
        {"cookie: kvrsess=abc\r\nset-cookie: a=b\r\n", "cookie: ****\r\nset-cookie: ****\r\n"},
        {"Host: kvr-password\r\n", "Host: kvr-password\r\n"},
        {"Added cookie kvrsess=\"abc\" for domain h, path /\n", "Added cookie kvrsess=\"****\" for domain h, path /\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskSecrets(c.in), c.out) << c.in;
}

TEST(HandleCache, KeysLimitsAndTrim)
{
    plq::curl::globalInit();
    {
        plq::curl::HandleCache cache;
        void* a = cache.get("Example.org");
        ASSERT_NE(a, nullptr);
        cache.put(a, "Example.org");
        EXPECT_EQ(cache.get("example.ORG"), a);  // one pool for both spellings
        cache.put(a, "");
        EXPECT_EQ(cache.poolCount(""), 1);
        cache.setMaximum(0);
        void* b = cache.get("x");
        cache.put(b, "x");  // full: closed
        EXPECT_EQ(cache.poolCount("x"), 0);
        EXPECT_EQ(cache.count(), 1);
    }
    const struct {
        int handles;
        int left;
    } trims[] = {{3, 2}, {10, 8}, {1, 0}};
    for (const auto& t : trims) {
        plq::curl::HandleCache cache;
        for (int i = 0; i < t.handles; ++i)
            cache.put(cache.get(std::to_string(i)) /* fresh handle */, "k");
        cache.trim(30, 0.2f);  // not idle: nothing closed
        EXPECT_EQ(cache.poolCount("k"), t.handles);
        cache.trim(0, 0.2f);
        EXPECT_EQ(cache.poolCount("k"), t.left) << t.handles;
        EXPECT_EQ(cache.count(), t.left);
    }
}

TEST(ZQHttpCurlConnector, DefaultsCookieContextsAndRefusals)
{
    plq::curl::globalInit();
    ZQHttpCurlConnector c;
    ZQHttpRequestPtr early(new Probe("http://127.0.0.1:1/"));
    EXPECT_FALSE(c.submit(early));
    EXPECT_EQ(static_cast<Probe*>(early.Ptr())->completions, 1);
    EXPECT_FALSE(static_cast<Probe*>(early.Ptr())->okResult);
    EXPECT_FALSE(c.submit(ZQHttpRequestPtr()));
    ASSERT_TRUE(c.init());
    EXPECT_EQ(c.maxActiveRequests(), -1);
    EXPECT_EQ(c.maxReqQueueSize(), -1);
    EXPECT_EQ(c.idleTime(), 30);
    EXPECT_FLOAT_EQ(c.trimSize(), 0.2f);
    EXPECT_EQ(c.pool()->getNumStaticThreads(), 2);
    EXPECT_EQ(c.pool()->getMaxThreads(), 10);
    ZQHttpCookieCtxPtr a = c.createCookieCtx("/tmp/Cookies.txt");
    ZQHttpCookieCtxPtr b = c.createCookieCtx("/tmp/cookies.TXT");
    EXPECT_EQ(a.Ptr(), b.Ptr());
    EXPECT_NE(a->share(), nullptr);
    EXPECT_TRUE(c.stop());
}

class HttpPeersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plq::curl::globalInit();
        std::string error;
        if (!peers.start(&error))
            GTEST_FAIL() << error;
    }
    std::string url(int port, const std::string& path, bool tls = false)
    {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    }
    // Submits and waits for the completion.
    // The fixture keeps the request alive for the test's checks.
    Probe* run(ZQHttpCurlConnector& c, const ZQHttpRequestPtr& r)
    {
        kept.push_back(r);
        auto* p = static_cast<Probe*>(r.Ptr());
        c.submit(r);
        EXPECT_TRUE(kvrtest::waitUntil("completion", [p] { return p->completions > 0; }, 30s));
        return p;
    }
    httptest::HttpPeers peers;
    std::vector<ZQHttpRequestPtr> kept;
};

TEST_F(HttpPeersTest, ConnectorLimits)
{
    const struct {
        const char* limits;
        int active;          // requests that run at once
        int queued;          // requests queued
        int refused;         // refused with "Request queue too big."
    } cases[] = {
        {"", 4, 0, 0},
        {"<MaxActiveRequests>-5</MaxActiveRequests><MaxReqQueueSize>-5</MaxReqQueueSize>", 4, 0, 0},
        {"<MaxActiveRequests>0</MaxActiveRequests><MaxReqQueueSize>2</MaxReqQueueSize>", 0, 2, 2},
        {"<MaxActiveRequests>1</MaxActiveRequests><MaxReqQueueSize>0</MaxReqQueueSize>", 1, 0, 3},
        {"<MaxActiveRequests>1</MaxActiveRequests><MaxReqQueueSize>5</MaxReqQueueSize>", 1, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limits);
        ZQHttpCurlConnector connector;
        ASSERT_TRUE(connector.init(xml(std::string("<C><Server><ResourceLimits><Connector><HTTP>") + c.limits +
                                       "</HTTP></Connector></ResourceLimits></Server></C>")));
        std::vector<ZQHttpRequestPtr> requests;
        int refused = 0;
        for (int i = 0; i < 4; ++i) {
            requests.emplace_back(new Probe(url(peers.slowPort, "/?400")));
            if (!connector.submit(requests.back())) {
                auto* p = static_cast<Probe*>(requests.back().Ptr());
                EXPECT_EQ(p->text, "Request queue too big.");
                ++refused;
            }
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(connector.activeCount(), c.active);
        EXPECT_EQ(connector.queuedCount(), c.queued);
        if (c.active > 0) {
            // One queued request starts per finished one; active stays within the limit.
            int maxActive = 0;
            EXPECT_TRUE(kvrtest::waitUntil(
                "all done",
                [&] {
                    maxActive = std::max(maxActive, connector.activeCount());
                    int done = 0;
                    for (auto& r : requests)
                        done += static_cast<Probe*>(r.Ptr())->completions;
                    return done == 4;
                },
                30s));
            EXPECT_LE(maxActive, c.active);
            EXPECT_EQ(connector.queuedCount(), 0);
            for (auto& r : requests) {
                auto* p = static_cast<Probe*>(r.Ptr());
                EXPECT_EQ(p->completions, 1);
                if (p->okResult) {
                    EXPECT_EQ(p->statusCode(), 200);
                }
            }
        }
        EXPECT_TRUE(connector.stop());
    }
}

TEST_F(HttpPeersTest, TlsVerificationAndCookies)
{
    const std::string jar = peers.dir + "/jar.txt";
    {
        ZQHttpCurlConnector noCa;
        ASSERT_TRUE(noCa.init());
        ZQHttpCookieCtxPtr ctx = noCa.createCookieCtx(jar);
        Probe* p = run(noCa, ZQHttpRequestPtr(new Probe(url(peers.tlsPort, "/api/xml", true), ZQConfigNodePtr(),
                                                        ZQObjectPtr(ctx.Ptr()))));
        EXPECT_FALSE(p->okResult);
        EXPECT_EQ(p->statusCode(), -1);
        noCa.stop();
    }
    ZQHttpCurlConnector c;
    ASSERT_TRUE(c.init(xml("<C><Server><ResourceLimits><Connector><HTTP><TLS><CAFile>" + peers.caFile() +
                           "</CAFile></TLS></HTTP></Connector></ResourceLimits></Server></C>")));
    ZQHttpCookieCtxPtr ctx = c.createCookieCtx(jar);
    ZQHttpRequestPtr first(new Probe(url(peers.tlsPort, "/api/xml", true), ZQConfigNodePtr(), ZQObjectPtr(ctx.Ptr())));
    Probe* p = run(c, first);
    EXPECT_TRUE(p->okResult) << p->text;
    EXPECT_EQ(p->statusCode(), 200);
    EXPECT_EQ(p->responseBody(), "<r><status code=\"ok\"/></r>");
    EXPECT_NE(httptest::readFile(jar).find("kvrsess\tabc123"), std::string::npos);
    // The shared store sends the cookie with the next request.
    Probe* q = run(c, ZQHttpRequestPtr(new Probe(url(peers.plainPort, "/api/xml"), ZQConfigNodePtr(),
                                                 ZQObjectPtr(ctx.Ptr()))));
    EXPECT_TRUE(q->okResult);
    // nginx logs a request after it answered it.
    EXPECT_TRUE(kvrtest::waitUntil("the cookie in the access log", [&] {
        return peers.accessLog().find("/api/xml|-|kvrsess=abc123") != std::string::npos;
    }, 10s)) << peers.accessLog();
    // https to http is never followed.
    Probe* down = run(c, ZQHttpRequestPtr(new Probe(url(peers.tlsPort, "/down", true), ZQConfigNodePtr(),
                                                    ZQObjectPtr(ctx.Ptr()))));
    EXPECT_FALSE(down->okResult);
    EXPECT_EQ(down->statusCode(), 302);
    c.stop();
}

TEST_F(HttpPeersTest, RedirectDropsCredentialsAndBodyLimit)
{
    ZQHttpCurlConnector c;
    ASSERT_TRUE(c.init());
    ZQHttpRequestPtr r(new Probe(url(peers.plainPort, "/away"),
                                 xml("<R><Redirect><UnrestrictedAuth>true</UnrestrictedAuth></Redirect></R>")));
    r->requestHeaders()["Authorization"] = "Basic c2VjcmV0OnNlY3JldA==";
    Probe* p = run(c, r);
    EXPECT_TRUE(p->okResult) << p->text;
    EXPECT_EQ(p->statusCode(), 200);
    EXPECT_EQ(p->responseBody(), "second");
    // nginx logs a request after it answered it.
    EXPECT_TRUE(kvrtest::waitUntil("the credentials in the first server's log", [&] {
        return peers.accessLog().find("/away|Basic c2VjcmV0OnNlY3JldA==") != std::string::npos;
    }, 10s)) << peers.accessLog();
    EXPECT_TRUE(kvrtest::waitUntil("the redirect's target in the second server's log", [&] {
        return !peers.secondLog().empty();
    }, 10s));
    EXPECT_NE(peers.secondLog().find("/target|-|"), std::string::npos) << peers.secondLog();

    XMLRequestPtr big(new XMLRequest(url(peers.plainPort, "/big"), ZQObjectPtr()));
    c.submit(ZQHttpRequestPtr(big.Ptr()));
    ASSERT_TRUE(kvrtest::waitUntil("big", [&] { return big->isCompleted(); }, 30s));
    EXPECT_NE(big->errorText().find("larger than 1048576"), std::string::npos) << big->errorText();
    EXPECT_TRUE(big->responseBody().empty());
    c.stop();
}

TEST_F(HttpPeersTest, ReusedHandleForgetsEarlierSettings)
{
    ZQHttpCurlConnector c;
    ASSERT_TRUE(c.init(xml("<C><Server><ResourceLimits><Connector><HTTP><MaxActiveRequests>1</MaxActiveRequests>"
                           "</HTTP></Connector></ResourceLimits></Server></C>")));
    // A proxy that nobody serves (a port held bound, not listening, that
    // refuses the connect): the request fails...
    kvrtest::HeldPort dead;
    const int deadPort = dead.port();
    ASSERT_GT(deadPort, 0);
    Probe* viaProxy = run(c, ZQHttpRequestPtr(new Probe(
                                 url(peers.plainPort, "/api/xml"),
                                 xml("<R><Proxy><Host>127.0.0.1</Host><Port>" + std::to_string(deadPort) +
                                     "</Port><Username>u:x</Username><Password encrypt=\"true\">cHc=</Password>"
                                     "</Proxy></R>"))));
    EXPECT_FALSE(viaProxy->okResult);
    EXPECT_EQ(c.handleCache().poolCount("127.0.0.1:" + std::to_string(peers.plainPort)), 1);
    // ...and the next request on the same handle goes direct.
    Probe* direct = run(c, ZQHttpRequestPtr(new Probe(url(peers.plainPort, "/api/xml"))));
    EXPECT_TRUE(direct->okResult) << direct->text;
    EXPECT_EQ(direct->statusCode(), 200);
    c.stop();
}

TEST_F(HttpPeersTest, VerboseOutputHoldsNoSecret)
{
    LogCapture log;
    ZQHttpCurlConnector c;
    ASSERT_TRUE(c.init());
    ZQHttpCookieCtxPtr ctx = c.createCookieCtx(peers.dir + "/verbose-jar.txt");
    for (int i = 0; i < 2; ++i) {  // the second request sends the cookie
        ZQHttpRequestPtr r(new Probe(url(peers.plainPort, "/api/xml?kvr-password=s3cr3tpw"),
                                     xml("<R><Verbose>true</Verbose></R>"), ZQObjectPtr(ctx.Ptr())));
        r->requestHeaders()["Authorization"] = "Basic s3cr3tauth";
        EXPECT_TRUE(run(c, r)->okResult);
    }
    c.stop();
    EXPECT_GT(log.count("curl: "), 0);
    EXPECT_GT(log.count("kvr-password=****"), 0);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("abc123"), std::string::npos) << line;
    }
}

}  // namespace
