// HTTP administration requests end to end over curl and socat on
// 127.0.0.1: identification and refusals that answer alike, the URL,
// method-permission and API checks, dispatch to a gateway handler, the
// block after repeated failures, and a handler that never answers.
#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <vector>

#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/api/AdminDispatchTestSupport.h"
#include "tests/control/plqmg_control_http/admin/http/HttpAdminTestSupport.h"

using namespace admintest;
using namespace httpadmin;

namespace {

// The HTTP administration connection in small: pending pairs by
// transaction id, completed by the replies sent to it.
class HttpSession : public IWDXHttpAdminSession {
public:
    HttpSession(IAdminCommandAdaptor* adaptor, const ZQAdminInfoPtr& admin) : IWDXHttpAdminSession(adaptor), m_admin(admin)
    {
    }
    ZQAdminInfoPtr getAdminInfo() const override { return m_admin; }
    bool send(const plq::ZQMessagePtr& reply) override
    {
        int id = int(ZQCommand(*reply.Ptr()).getTransactionId().getInt64());
        ZQAdminReqRespPtr pair;
        {
            std::lock_guard<std::mutex> g(m);
            auto it = pending.find(id);
            if (it == pending.end())
                return false;
            pair = it->second;
            pending.erase(it);
        }
        return pair->completeOnce(reply);
    }
    bool callMethod(const ZQAdminReqRespPtr& pair) override
    {
        {
            std::lock_guard<std::mutex> g(m);
            pending[pair->transactionId] = pair;
        }
        return IClientSession::dispatchMethod(IClientSessionPtr(this), pair->request);
    }

private:
    std::mutex m;
    std::map<int, ZQAdminReqRespPtr> pending;
    ZQAdminInfoPtr m_admin;
};

// The adaptor's session table; the administrator "b64" is given no method
// rights.
class Sessions : public IWDXHttpAdminSessions {
public:
    explicit Sessions(IAdminCommandAdaptor* adaptor) : m_adaptor(adaptor) {}
    IWDXHttpAdminSessionPtr findSession(const ZQString& user, const ZQString& vhost) override
    {
        std::lock_guard<std::mutex> g(m);
        auto it = sessions.find(key(user, vhost));
        return it == sessions.end() ? IWDXHttpAdminSessionPtr() : it->second;
    }
    IWDXHttpAdminSessionPtr openSession(const ZQAdminInfoPtr& admin, const ZQString& user,
                                        const ZQString& vhost) override
    {
        opened.fetch_add(1);
        if (user == ZQString(u"b64"))
            admin->methodPermissions() = ZQPermissionSet();
        IWDXHttpAdminSessionPtr s(new HttpSession(m_adaptor, admin));
        std::lock_guard<std::mutex> g(m);
        sessions[key(user, vhost)] = s;
        return s;
    }
    std::atomic<int> opened{0};

private:
    static std::string key(const ZQString& user, const ZQString& vhost)
    {
        return std::string(user.toMultiByte().c_str()) + "@" + vhost.toMultiByte().c_str();
    }
    IAdminCommandAdaptor* m_adaptor;
    std::mutex m;
    std::map<std::string, IWDXHttpAdminSessionPtr> sessions;
};

std::string element(const std::string& doc, const std::string& name)
{
    size_t a = doc.find("<" + name + ">");
    size_t b = doc.find("</" + name + ">");
    if (a == std::string::npos || b == std::string::npos)
        return "";
    return doc.substr(a + name.size() + 2, b - a - name.size() - 2);
}

const std::string kRejected = "Authentication failed.";
// root:rootpw
const std::string kRootBasic = "Authorization: Basic cm9vdDpyb290cHc=\r\n";

class RequestHandlingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        static bool registered = [] {
            IClientSession::registerGatewayHandler("getKVRStatus", &AnsweringHandler::make);
            IClientSession::registerGatewayHandler("kvrCommand", &SilentHandler::make);
            return true;
        }();
        (void)registered;
        host.onRequest = [this](WDXHttpAdminTransport& t, const ZQAdminReqRespPtr& pair) { handler.handle(t, pair); };
        port = adaptor.start();
        ASSERT_GT(port, 0);
    }
    // The target's "auser" and "apswd" travel as curl's Basic credentials
    // (decoded), the rest of the target as it is.
    std::string get(const std::string& target)
    {
        std::string url = target;
        std::string user, password;
        for (const char* name : {"auser=", "apswd="}) {
            std::string lower = url;
            for (char& c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            size_t at = lower.find(name);
            if (at == std::string::npos)
                continue;
            size_t end = url.find('&', at);
            std::string raw = url.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
            url.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
            std::vector<char> text(raw.begin(), raw.end());
            text.push_back(0);
            const char* decoded = decodeQueryText(text.data());
            (name[1] == 'u' ? user : password) = decoded != nullptr ? decoded : "";
        }
        while (!url.empty() && (url.back() == '&' || url.back() == '?'))
            url.pop_back();
        return curl(url, user.empty() ? "" : "-u '" + user + ":" + password + "' ");
    }
    std::string curl(const std::string& target, const std::string& options)
    {
        return run("curl -s --max-time 20 " + options + "'http://127.0.0.1:" + std::to_string(port) + target + "'");
    }

    FakeAdaptor commands;
    AdminConfTree conf{"", "<User name=\"denied\"><Password>deniedpw</Password><Deny>127.0.0.1</Deny></User>"};
    WDXAdminLogin login{ZQString(conf.mainFile().c_str()), ZQString()};
    Sessions sessions{&commands};
    WDXHttpAdminRequestHandler handler{&login, &sessions};
    TestHost host;
    TestAdaptor adaptor{&host};
    int port = 0;
};

TEST_F(RequestHandlingTest, ChecksInOrderAndAnswersEveryRequest)
{
    struct Case {
        const char* what;
        const char* target;
        const char* level;
        const char* code;
        std::string description; // empty: not compared
    } cases[] = {
        {"dispatched", "/admin/getKVRStatus?auser=root&apswd=rootpw", "status", "Request succeeded.", ""},
        {"reused session, other case", "/ADMIN/GETKVRSTATUS?AUSER=root&APSWD=rootpw", "status", "Request succeeded.", ""},
        {"no /admin/", "/status?auser=root&apswd=rootpw", "error", "Admin.API.InvalidURL", "/status"},
        {"no such method", "/admin/startServer?auser=root&apswd=rootpw", "error", "Admin.API.InvalidMethod",
         "startserver - No such method found!"},
        {"missing argument", "/admin/getPluginStatus?auser=root&apswd=rootpw", "error", "Admin.API.MissingArgument", ""},
        {"misformatted argument", "/admin/getPluginStatus?auser=root&apswd=rootpw&plugin=%5Babc", "error",
         "Admin.API.MisformattedData", ""},
        {"undeclared argument", "/admin/getKVRStatus?auser=root&apswd=rootpw&bogus=1", "error",
         "Admin.API.InvalidArgument", "bogus - Invalid parameter!"},
        {"no method rights", "/admin/getKVRStatus?auser=b64&apswd=b64pw", "error", "Admin.API.MethodNotAllowed",
         "getkvrstatus - Method not allowed!"},
        // Four refusals: below the block.
        {"wrong password on the kept session", "/admin/getKVRStatus?auser=root&apswd=rootpw2", "error",
         "kvr.request.rejected", kRejected},
        {"unknown user", "/admin/getKVRStatus?auser=nobody&apswd=rootpw", "error", "kvr.request.rejected", kRejected},
        {"refused address", "/admin/getKVRStatus?auser=denied&apswd=deniedpw", "error", "kvr.request.rejected",
         kRejected},
        {"adaptor part naming another folder", "/admin/getKVRStatus?auser=..%2Fx/root&apswd=rootpw", "error",
         "kvr.request.rejected", kRejected},
    };
    for (const Case& c : cases) {
        std::string doc = get(c.target);
        EXPECT_TRUE(xmlWellFormed(doc)) << c.what << ": " << doc;
        EXPECT_EQ(element(doc, "level"), c.level) << c.what << ": " << doc;
        EXPECT_EQ(element(doc, "code"), c.code) << c.what << ": " << doc;
        if (!c.description.empty()) {
            EXPECT_EQ(element(doc, "description"), c.description) << c.what << ": " << doc;
        }
        EXPECT_NE(element(doc, "timestamp"), "") << c.what;
    }
    // Sessions were opened for root and b64 only: the other requests of
    // root reused its session.
    EXPECT_EQ(sessions.opened.load(), 2);
}

TEST_F(RequestHandlingTest, CredentialsComeFromTheBasicHeaderOrAPostForm)
{
    struct Case {
        const char* what;
        const char* target;
        const char* options;
        const char* code;
    } cases[] = {
        {"Basic header", "/admin/getKVRStatus", "-u root:rootpw ", "Request succeeded."},
        {"POST form", "/admin/getKVRStatus", "-d 'auser=root&apswd=rootpw' ", "Request succeeded."},
        {"POST form, encoded, with an argument", "/admin/getPluginStatus",
         "-d 'auser=r%6Fot&apswd=root%70w&plugin=%5Babc' ", "Admin.API.MisformattedData"},
        {"the Basic header before the form", "/admin/getKVRStatus", "-u root:nope -d 'auser=root&apswd=rootpw' ",
         "kvr.request.rejected"},
        {"a user in the query is no credential", "/admin/getKVRStatus?auser=root", "-d 'apswd=rootpw' ",
         "kvr.request.rejected"},
        {"a text body is no form", "/admin/getKVRStatus",
         "-H 'Content-Type: text/plain' -d 'auser=root&apswd=rootpw' ", "kvr.request.rejected"},
    };
    for (const Case& c : cases) {
        std::string doc = curl(c.target, c.options);
        EXPECT_TRUE(xmlWellFormed(doc)) << c.what << ": " << doc;
        EXPECT_EQ(element(doc, "code"), c.code) << c.what << ": " << doc;
    }
}

TEST_F(RequestHandlingTest, AQueryPasswordIsRefusedLikeAWrongOneAndNeverLogged)
{
    LogLines log;
    // root:Wr0ngS3ntinel
    const std::string wrong = socatExchange(
        port, "GET /admin/getKVRStatus HTTP/1.1\r\nAuthorization: Basic cm9vdDpXcjBuZ1MzbnRpbmVs\r\n\r\n", 1);
    // Right credentials in the header: the query's password alone refuses.
    const std::string query =
        socatExchange(port, "GET /admin/getKVRStatus?APSWD=Qu3rySentinel HTTP/1.1\r\n" + kRootBasic + "\r\n", 1);
    const std::string form = curl("/admin/getKVRStatus?apswd=Qu3rySentinel", "-d 'auser=root&apswd=rootpw' ");
    const std::string ok = curl("/admin/getKVRStatus", "-u root:rootpw ");
    log.stop();

    auto sameBytes = [](std::string s) {
        return std::regex_replace(s, std::regex("<timestamp>[^<]*</timestamp>"), "<timestamp/>");
    };
    ASSERT_EQ(splitReplies(wrong).size(), 1u) << wrong;
    EXPECT_EQ(element(wrong, "code"), "kvr.request.rejected") << wrong;
    EXPECT_EQ(sameBytes(query), sameBytes(wrong));
    EXPECT_EQ(element(form, "code"), "kvr.request.rejected") << form;
    EXPECT_EQ(element(ok, "code"), "Request succeeded.") << ok;

    bool traced = false;
    for (const std::string& l : log.lines()) {
        for (const char* secret : {"Qu3rySentinel", "Wr0ngS3ntinel", "rootpw", "cm9vdD"})
            EXPECT_EQ(l.find(secret), std::string::npos) << l;
        if (l.find("HTTP Request: /admin/getKVRStatus?APSWD=*** HTTP/1.1") != std::string::npos)
            traced = true;
    }
    EXPECT_TRUE(traced);
}

TEST_F(RequestHandlingTest, RepeatedFailuresBlockTheAddress)
{
    std::string vhostOff = get("/admin/getKVRStatus?auser=va&apswd=vapw&_wdx_vhost=Off:1935");
    EXPECT_EQ(element(vhostOff, "code"), "kvr.request.rejected");
    EXPECT_EQ(element(vhostOff, "description"), kRejected);
    for (int i = 0; i < 4; ++i)
        get("/admin/getKVRStatus?auser=root&apswd=wrong");
    // Blocked now: the right password is refused too.
    std::string doc = get("/admin/getKVRStatus?auser=root&apswd=rootpw");
    EXPECT_EQ(element(doc, "code"), "kvr.request.rejected") << doc;
    EXPECT_EQ(sessions.opened.load(), 0);
}

TEST_F(RequestHandlingTest, ANeverAnsweringHandlerTimesOutAndTheNextReplyFollows)
{
    size_t answered;
    {
        std::lock_guard<std::mutex> g(AnsweringHandler::seenMutex);
        answered = AnsweringHandler::seen().size();
    }
    auto exchange = std::async(std::launch::async, [this] {
        return socatExchange(port,
                             "GET /admin/kvrCommand?command=hang HTTP/1.1\r\n" + kRootBasic +
                                 "\r\nGET /admin/getKVRStatus HTTP/1.1\r\n" + kRootBasic + "\r\n",
                             6);
    });
    // The second is answered, its reply waits behind the first.
    ASSERT_TRUE(kvrtest::waitUntil("one pending handler", [&] {
        std::lock_guard<std::mutex> g(commands.m);
        std::lock_guard<std::mutex> h(AnsweringHandler::seenMutex);
        return AnsweringHandler::seen().size() == answered + 1 && commands.handlers.size() == 1 &&
               dynamic_cast<SilentHandler*>(commands.handlers.begin()->second.Ptr()) != nullptr;
    }, std::chrono::seconds(20)));
    commands.expireAll();
    auto replies = splitReplies(exchange.get());
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(element(replies[0].second, "code"), "kvr.request.failure");
    EXPECT_EQ(element(replies[0].second, "description"), "Request timed out");
    EXPECT_EQ(element(replies[1].second, "code"), "Request succeeded.");
}

TEST(RequestHandlingRules, VirtualHostOfARequest)
{
    ZQAdminReqResp pair;
    pair.host = ZQString(u"example.org:1111");
    EXPECT_EQ(WDXHttpAdminRequestHandler::requestVHost(pair), ZQString(u"example.org"));
    pair.params[ZQMBString("_wdx_vhost")] = ZQMBString("");
    EXPECT_EQ(WDXHttpAdminRequestHandler::requestVHost(pair), ZQString(u"_defaultVHost_"));
}

} // namespace
