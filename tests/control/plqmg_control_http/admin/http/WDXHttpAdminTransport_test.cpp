// The HTTP administration transport against curl and socat on 127.0.0.1:
// replies in request order, the interim reply, the cross-domain policy,
// malformed requests and limits that end the connection, and the request
// parser's table of cases.
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/http/HttpAdminTestSupport.h"
#include "tests/control/plqmg_control_http/admin/session/AdminSessionTestSupport.h"

using namespace httpadmin;

namespace {

// A "_result" whose record names the request's path and its "name"
// parameter, as member name and value.
plq::ZQMessagePtr resultFor(const ZQAdminReqResp& pair)
{
    ZQCommand reply;
    ZQDataArrayPtr record(new ZQDataArray());
    record->append("level", ZQAmfValue("status"));
    ZQAmfValue path;
    path.setString(pair.path);
    record->append("path", path);
    auto it = pair.params.find(ZQMBString("name"));
    if (it != pair.params.end()) {
        ZQAmfValue v;
        v.setString(it->second);
        record->append(it->second, v);
    }
    ZQAmfValue arg;
    arg.setContainer(record.Ptr(), ZQAmfValue::OBJECT);
    reply.addArg(arg);
    return reply.toMessage();
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.onRequest = [this](WDXHttpAdminTransport& t, const ZQAdminReqRespPtr& pair) {
            if (pair->crossDomain) {
                t.writeCrossDomain(pair);
                return;
            }
            t.queuePair(pair);
            auto it = pair->params.find(ZQMBString("ms"));
            int ms = it == pair->params.end() ? 0 : it->second.atoi();
            if (pair->params.find(ZQMBString("never")) != pair->params.end())
                return;
            if (ms == 0) {
                pair->completeOnce(resultFor(*pair.Ptr()));
                return;
            }
            std::lock_guard<std::mutex> g(m_mutex);
            m_threads.emplace_back([pair, ms] {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                pair->completeOnce(resultFor(*pair.Ptr()));
            });
        };
    }
    void TearDown() override
    {
        adaptor.reset();
        std::lock_guard<std::mutex> g(m_mutex);
        for (auto& t : m_threads)
            t.join();
    }
    int start(const WDXHttpAdminLimits& limits = WDXHttpAdminLimits(), const ZQConfigNodePtr& config = ZQConfigNodePtr())
    {
        adaptor = std::make_unique<TestAdaptor>(&host, config, limits);
        int port = adaptor->start();
        EXPECT_GT(port, 0);
        return port;
    }

    TestHost host;
    std::unique_ptr<TestAdaptor> adaptor;

private:
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

TEST_F(TransportTest, PipelinedRepliesKeepRequestOrderWhenTheSecondFinishesFirst)
{
    int port = start();
    std::string out = socatExchange(port,
                                    "GET /admin/first?ms=600 HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                    "GET /admin/second HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                    3);
    auto replies = splitReplies(out);
    ASSERT_EQ(replies.size(), 2u) << out;
    EXPECT_NE(replies[0].second.find("<path>/admin/first</path>"), std::string::npos) << out;
    EXPECT_NE(replies[1].second.find("<path>/admin/second</path>"), std::string::npos) << out;
    for (auto& r : replies) {
        EXPECT_EQ(r.first.rfind("HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n", 0), 0u) << r.first;
        EXPECT_NE(r.first.find("Content-Type: application/xml\r\n"), std::string::npos);
        EXPECT_TRUE(xmlWellFormed(r.second)) << r.second;
    }
}

TEST_F(TransportTest, CurlGetsTheInterimReplyAndWellFormedResults)
{
    int port = start();
    std::string body(2000, 'x');
    std::string bodyPath = tempPath("body.bin");
    writeFile(bodyPath, body);
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // A name with "<&" in member name and value still gives a document.
    std::string out = run("curl -sv --max-time 20 -H 'Expect: 100-continue' --data-binary @'" + bodyPath + "' '" + base +
                          "/admin/echo?name=a%3C%26b' 2>&1");
    ::unlink(bodyPath.c_str());
    EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out;
    size_t doc = out.find("<?xml");
    ASSERT_NE(doc, std::string::npos) << out;
    std::string document = out.substr(doc, out.find("</result>\n", doc) + 10 - doc);
    EXPECT_TRUE(xmlWellFormed(document)) << document;
    EXPECT_NE(document.find("a&lt;&amp;b"), std::string::npos) << document;

    // HTTP/1.0: no keep-alive header, the old status line.
    std::string head = run("curl -s -0 -D - -o /dev/null --max-time 20 '" + base + "/admin/echo'");
    EXPECT_EQ(head.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
    EXPECT_NE(head.find("Pragma: no-cache"), std::string::npos) << head;

    std::string policy = run("curl -s --max-time 20 '" + base + "/crossdomain.xml'");
    EXPECT_NE(policy.find("<cross-domain-policy>"), std::string::npos) << policy;
    EXPECT_TRUE(xmlWellFormed(policy)) << policy;
}

TEST_F(TransportTest, MalformedRequestsAndLimitsEndTheConnection)
{
    WDXHttpAdminLimits limits;
    int port = start(limits);
    std::string longPath(1024 - std::string("GET / HTTP/1.1").size(), 'a');
    std::string tooLong = "GET /" + longPath + "x HTTP/1.1\r\n\r\n";
    std::string longest = "GET /" + longPath + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(longest.size(), 1024u + 4u);
    std::string manyHeaders = "GET /admin/x HTTP/1.1\r\n";
    for (int i = 0; i < 65; ++i)
        manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
    manyHeaders += "\r\n";
    std::string manyPairs;
    for (int i = 0; i < 17; ++i)
        manyPairs += "GET /admin/x?never=1 HTTP/1.1\r\n\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* reply; // start of the only reply, or null for none
    } cases[] = {
        {"1025-byte line", tooLong, nullptr},
        {"PUT", "PUT /admin/x HTTP/1.1\r\n\r\n", nullptr},
        {"lower-case get", "get /admin/x HTTP/1.1\r\n\r\n", nullptr},
        {"HTTP/2", "GET /admin/x HTTP/2\r\n\r\n", nullptr},
        {"negative length", "POST /admin/x HTTP/1.1\r\nContent-Length: -1\r\n\r\n", nullptr},
        {"odd Expect", "POST /admin/x HTTP/1.1\r\nExpect: later\r\n\r\n", nullptr},
        {"Host without value", "GET /admin/x HTTP/1.1\r\nHost\r\n\r\n", nullptr},
        {"bad escape in path", "GET /admin/x%4 HTTP/1.1\r\n\r\n", nullptr},
        {"65 headers", manyHeaders, "HTTP/1.1 400 Bad Request\r\n"},
        {"body over 64 KiB", "POST /admin/x HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"17 waiting pairs", manyPairs, "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const Case& c : cases) {
        bool closed = false;
        std::string out = rawExchange(port, c.request, 20, closed);
        EXPECT_TRUE(closed) << c.what;
        if (c.reply == nullptr)
            EXPECT_EQ(out, "") << c.what;
        else
            EXPECT_EQ(out.rfind(c.reply, 0), 0u) << c.what << ": " << out;
    }
    // The longest line that is allowed still gets its answer.
    std::string out = socatExchange(port, longest, 2);
    auto replies = splitReplies(out);
    ASSERT_EQ(replies.size(), 1u) << out;
    EXPECT_TRUE(xmlWellFormed(replies[0].second));
}

TEST_F(TransportTest, ARequestThatDoesNotArriveInTimeEndsTheConnection)
{
    WDXHttpAdminLimits limits;
    limits.requestSeconds = 1;
    int port = start(limits);
    int fd = connectLoopback(port, 20);
    ASSERT_GE(fd, 0);
    std::string head = "GET /admin/x HTTP/1.1\r\n";
    const int sent = WDXHttpRequestParser::nowSeconds();
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    // Until the parser's own clock has the request late: begun at most a
    // second after `sent`, it is late once more than requestSeconds whole
    // seconds have passed since.
    EXPECT_TRUE(kvrtest::waitUntil("the request late", [sent, &limits] {
        return WDXHttpRequestParser::nowSeconds() > sent + 1 + limits.requestSeconds;
    }, std::chrono::seconds(10), std::chrono::milliseconds(10)));
    ::send(fd, "Host: h\r\n\r\n", 11, MSG_NOSIGNAL);
    char buf[256];
    EXPECT_LE(::recv(fd, buf, sizeof(buf), 0), 0);
    ::close(fd);
}

TEST_F(TransportTest, TheIdleSweepClosesOnlyConnectionsThatOweNothing)
{
    adaptor = std::make_unique<TestAdaptor>(&host);
    // Swept every second; idle means more than 5 x 1 s without traffic.
    adaptor->setIdleCollection(1, 1, 1000);
    int port = adaptor->start();
    ASSERT_GT(port, 0);
    int idle = connectLoopback(port, 30);
    int owed = connectLoopback(port, 0, 200000);
    ASSERT_GE(idle, 0);
    ASSERT_GE(owed, 0);
    std::string request = "GET /admin/x?never=1 HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(owed, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    char buf[64];
    EXPECT_EQ(::recv(idle, buf, sizeof(buf), 0), 0);
    // The connection that waits for its reply is still open.
    EXPECT_TRUE(kvrtest::waitUntil("the idle connection's removal", [&] { return adaptor->disconnects.load() >= 1; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(adaptor->disconnects.load(), 1);
    EXPECT_LT(::recv(owed, buf, sizeof(buf), 0), 0);
    ::close(idle);
    ::close(owed);
}

TEST_F(TransportTest, TheRequestTraceMasksThePassword)
{
    LogLines log;
    int port = start();
    std::string out = socatExchange(port, "GET /admin/echo?auser=a&APSWD=s3cr3t&x=1 HTTP/1.1\r\n\r\n", 1);
    log.stop();
    EXPECT_EQ(splitReplies(out).size(), 1u);
    bool seen = false;
    for (auto& l : log.lines()) {
        EXPECT_EQ(l.find("s3cr3t"), std::string::npos) << l;
        if (l.find("HTTP Request: /admin/echo?auser=a&APSWD=***&x=1 HTTP/1.1") != std::string::npos)
            seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST_F(TransportTest, TheHttpAdministrationConnectionRoutesRepliesIntoThePairs)
{
    // The connection's dispatcher answers at once with a status naming the
    // method; the reply comes back by transaction id into its pair.
    adminsession::FakeServices services;
    WDXHttpAdminConnectionPtr connection(new WDXHttpAdminConnection(&services));
    connection->open(IWDXAdminIdentityPtr(new adminsession::FakeIdentity(u"admin", u"_defaultRoot_", u"_defaultVHost_")));
    host.onRequest = [&](WDXHttpAdminTransport& t, const ZQAdminReqRespPtr& pair) {
        t.queuePair(pair);
        pair->transactionId = nextAdminHashCode();
        ZQCommand call;
        call.setMethodName(ZQMBString(pair->path.c_str() + 1));
        call.transactionId() = ZQAdminAPI::makeNumber(double(pair->transactionId));
        pair->request = call.toMessage();
        connection->submit(IWDXHttpRequestPtr(pair.Ptr()));
    };
    int port = start();
    std::string out = socatExchange(port, "GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n", 2);
    auto replies = splitReplies(out);
    ASSERT_EQ(replies.size(), 2u) << out;
    EXPECT_NE(replies[0].second.find("<description>one</description>"), std::string::npos) << out;
    EXPECT_NE(replies[1].second.find("<description>two</description>"), std::string::npos) << out;
    EXPECT_EQ(connection->pendingCount(), 0u);
}

TEST_F(TransportTest, AClosedConnectionsRecordsLeaveTheAdministrationConnection)
{
    // The dispatcher never answers: the record stays pending until the
    // peer goes away.
    adminsession::FakeServices services;
    services.answerCalls = false;
    WDXHttpAdminConnectionPtr connection(new WDXHttpAdminConnection(&services));
    connection->open(IWDXAdminIdentityPtr(new adminsession::FakeIdentity(u"admin", u"_defaultRoot_", u"_defaultVHost_")));
    std::atomic<int> submitted{0};
    host.onRequest = [&](WDXHttpAdminTransport& t, const ZQAdminReqRespPtr& pair) {
        t.queuePair(pair);
        pair->transactionId = nextAdminHashCode();
        ZQCommand call;
        call.setMethodName(ZQMBString("never"));
        call.transactionId() = ZQAdminAPI::makeNumber(double(pair->transactionId));
        pair->request = call.toMessage();
        pair->session = ZQObjectPtr(connection.Ptr());
        connection->submit(IWDXHttpRequestPtr(pair.Ptr()));
        submitted.fetch_add(1);
    };
    int port = start();
    std::string out = socatExchange(port, "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 1);
    EXPECT_EQ(splitReplies(out).size(), 0u) << out;
    EXPECT_EQ(submitted.load(), 2);
    EXPECT_TRUE(kvrtest::waitUntil("records dropped", [&] { return connection->pendingCount() == 0; },
                                   std::chrono::seconds(20)));
}

TEST(TransportSettings, AdminServerKeysOfTheServerConfiguration)
{
    struct Case {
        const char* xml;
        bool adminElem;
        int mib;
    } cases[] = {
        {nullptr, false, 1},
        {"<Server><AdminServer><AdminElem>TRUE</AdminElem><MaxResponseSize>3</MaxResponseSize></AdminServer></Server>",
         true, 3},
        {"<Server><AdminServer><AdminElem>yes</AdminElem><MaxResponseSize>-2</MaxResponseSize></AdminServer></Server>",
         false, 1},
        {"<Server><AdminServer><MaxResponseSize>0</MaxResponseSize></AdminServer></Server>", false, 1},
    };
    for (const Case& c : cases) {
        ZQConfigNodePtr config = c.xml != nullptr ? ZQConfig::processString(ZQString(c.xml)) : ZQConfigNodePtr();
        WDXHttpAdminTransportPtr t(new WDXHttpAdminTransport(nullptr, nullptr, config));
        EXPECT_EQ(t->getDocumentSettings().adminElem, c.adminElem) << (c.xml ? c.xml : "none");
        EXPECT_EQ(t->getDocumentSettings().maxResponseMiB, c.mib) << (c.xml ? c.xml : "none");
    }
    EXPECT_EQ(WDXHttpAdminTransport::header(1, true, 12),
              "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 12\r\nContent-Type: application/xml\r\n"
              "Cache-Control: no-cache\r\nServer: Wodexa/5.0.4\r\n\r\n");
}

TEST(RequestParser, TableOfRequests)
{
    struct Case {
        const char* what;
        std::string input;
        int completed;
        const char* path;
        int version;
        bool keepAlive;
    } cases[] = {
        {"decoded and lower-cased", "GET /Admin/X%41?AUser=a&&apswd=b+c HTTP/1.0\r\n\r\n", 1, "/admin/xa", 0, false},
        {"keep-alive asked on 1.0", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 1, "/a", 0, true},
        {"close on 1.1", "GET /a HTTP/1.1\r\nconnection: Close\r\n\r\n", 1, "/a", 1, false},
        {"body skipped, next parsed", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdeGET /b HTTP/1.1\r\n\r\n", 2, "/b",
         1, true},
        {"bare LF is line content", "GET /a HTTP/1.1\nHost: x\n\n", 0, nullptr, 0, false},
    };
    for (const Case& c : cases) {
        WDXHttpRequestParser p;
        p.setTrace(false);
        // Byte by byte: every split point of the input.
        int completed = 0;
        ZQAdminReqRespPtr last;
        for (char ch : c.input) {
            uint8_t b = uint8_t(ch);
            p.append(&b, 1);
            for (;;) {
                auto e = p.next();
                if (e == WDXHttpRequestParser::NEED_MORE)
                    break;
                if (e == WDXHttpRequestParser::COMPLETE) {
                    last = p.takeCurrent();
                    ++completed;
                }
            }
        }
        EXPECT_EQ(completed, c.completed) << c.what;
        if (c.path == nullptr || !last)
            continue;
        EXPECT_STREQ(last->path.c_str(), c.path) << c.what;
        EXPECT_EQ(last->httpVersion, c.version) << c.what;
        EXPECT_EQ(last->keepAlive, c.keepAlive) << c.what;
    }
    WDXHttpRequestParser p;
    p.setTrace(false);
    std::string first = "GET /Admin/X%41?AUser=a&&apswd=b+c&=v&n%4=1&d=%zz HTTP/1.0\r\nHost: h:80\r\n\r\n";
    p.append(reinterpret_cast<const uint8_t*>(first.data()), first.size());
    while (p.next() != WDXHttpRequestParser::COMPLETE) {
    }
    ZQAdminReqRespPtr pair = p.takeCurrent();
    // A password in the query is noted, its value not kept.
    ASSERT_EQ(pair->params.size(), 2u);
    EXPECT_STREQ(pair->params[ZQMBString("auser")].c_str(), "a");
    EXPECT_EQ(pair->params.count(ZQMBString("apswd")), 0u);
    EXPECT_TRUE(pair->passwordInQuery);
    // "%zz" reads as the byte 0, which ends the value.
    EXPECT_STREQ(pair->params[ZQMBString("d")].c_str(), "");
    EXPECT_EQ(pair->host.toMultiByte(), ZQMBString("h:80"));

    // A bare-LF head fails once 1024 bytes pass without CR LF.
    WDXHttpRequestParser q;
    q.setTrace(false);
    std::string lf = "GET /a HTTP/1.1\n" + std::string(1100, 'h');
    q.append(reinterpret_cast<const uint8_t*>(lf.data()), lf.size());
    EXPECT_THROW(q.next() == WDXHttpRequestParser::STARTED && q.next(), WDXHttpRequestParser::WebAdminReadError);
}

TEST(RequestParser, KeepsAPostFormAndTheAuthorizationHeader)
{
    struct Case {
        const char* what;
        std::string request;
        // "name=value;" of params, then of form, as read.
        const char* params;
        const char* form;
        const char* authorization;
        bool passwordInQuery;
    };
    const std::string form = "auser=ro+ot&apswd=p%26w&plugin=x";
    const std::string len = std::to_string(form.size());
    const Case cases[] = {
        {"POST form, split like the query; credentials stay in the form",
         "POST /admin/m?a=1 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
         "Content-Length: " + len + "\r\n\r\n" + form,
         "a=1;plugin=x;", "apswd=p&w;auser=ro ot;plugin=x;", "", false},
        {"the query keeps its value over the form's", "POST /admin/m?plugin=q HTTP/1.1\r\nContent-Type: "
         "APPLICATION/X-WWW-FORM-URLENCODED\r\nContent-Length: " + len + "\r\n\r\n" + form,
         "plugin=q;", "apswd=p&w;auser=ro ot;plugin=x;", "", false},
        {"another type is skipped", "POST /admin/m HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: " +
         len + "\r\n\r\n" + form, "", "", "", false},
        {"a GET body is skipped", "GET /admin/m HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " + len + "\r\n\r\n" + form, "", "", "", false},
        {"the Authorization header as sent", "GET /admin/m HTTP/1.1\r\nauthorization:  Basic cm9vdDpyb290cHc= \r\n\r\n",
         "", "", "Basic cm9vdDpyb290cHc=", false},
        {"a query password that does not decode is noted", "GET /admin/m?x=1&APSWD=%zq%4 HTTP/1.1\r\n\r\n", "x=1;",
         "", "", true},
    };
    auto joined = [](const ZQAdminAPI::ParameterMap& m) {
        std::string out;
        for (const auto& p : m)
            out += std::string(p.first.c_str()) + "=" + p.second.c_str() + ";";
        return out;
    };
    for (const Case& c : cases) {
        // Whole, and a byte at a time, followed by a second request on
        // the same connection, which starts clean.
        for (size_t step : {c.request.size(), size_t(1)}) {
            WDXHttpRequestParser p;
            p.setTrace(false);
            std::string bytes = c.request + "GET /admin/n HTTP/1.1\r\n\r\n";
            std::vector<ZQAdminReqRespPtr> done;
            for (size_t i = 0; i < bytes.size(); i += step) {
                p.append(reinterpret_cast<const uint8_t*>(bytes.data()) + i, std::min(step, bytes.size() - i));
                for (WDXHttpRequestParser::Event e; (e = p.next()) != WDXHttpRequestParser::NEED_MORE;)
                    if (e == WDXHttpRequestParser::COMPLETE)
                        done.push_back(p.takeCurrent());
            }
            ASSERT_EQ(done.size(), 2u) << c.what;
            EXPECT_EQ(joined(done[0]->params), c.params) << c.what;
            EXPECT_EQ(joined(done[0]->form), c.form) << c.what;
            EXPECT_EQ(done[0]->authorization, c.authorization) << c.what;
            EXPECT_EQ(done[0]->passwordInQuery, c.passwordInQuery) << c.what;
            EXPECT_STREQ(done[1]->path.c_str(), "/admin/n") << c.what;
            EXPECT_TRUE(done[1]->form.empty() && done[1]->params.empty() && done[1]->authorization.empty()) << c.what;
        }
    }
}

TEST(RequestParser, PasswordMasking)
{
    EXPECT_EQ(WDXHttpRequestParser::maskPassword("/admin/x?apswd=secret HTTP/1.1"), "/admin/x?apswd=*** HTTP/1.1");
    EXPECT_EQ(WDXHttpRequestParser::maskPassword("/a?x=1&ApSwd=s&%61pswd=t&y=2 HTTP/1.0"),
              "/a?x=1&ApSwd=***&%61pswd=***&y=2 HTTP/1.0");
    EXPECT_EQ(WDXHttpRequestParser::maskPassword("/a?apswdx=1 HTTP/1.0"), "/a?apswdx=1 HTTP/1.0");
    EXPECT_EQ(WDXHttpRequestParser::maskPassword("/a HTTP/1.0"), "/a HTTP/1.0");
}

} // namespace
