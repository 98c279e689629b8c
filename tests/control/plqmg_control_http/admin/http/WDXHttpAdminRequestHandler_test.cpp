// HTTP administration requests end to end over curl and socat on
// 127.0.0.1: identification and refusals that answer alike, the URL,
// method-permission and API checks, dispatch to a gateway handler, the
// block after repeated failures, and a handler that never answers.
#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/api/AdminDispatchTestSupport.h"
#include "tests/control/plqmg_control_http/admin/http/HttpAdminTestSupport.h"

using namespace admintest;
using namespace httpadmin;

namespace {

// The HTTP administration connection in small: pending pairs by
// transaction id, completed by the replies sent to it.
class HttpSession : public IWDXHttpAdminSession {
public:
    HttpSession(IAdminCommandAdaptor* adaptor, std::shared_ptr<AdminIdentity> admin)
        : IWDXHttpAdminSession(adaptor), m_admin(std::move(admin))
    {
    }
    std::shared_ptr<const AdminIdentity> getAdminInfo() const override { return m_admin; }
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
        return pair->complete(reply);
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
    std::shared_ptr<AdminIdentity> m_admin;
};

class FakeGate : public IWDXHttpAdminGate {
public:
    explicit FakeGate(IAdminCommandAdaptor* adaptor) : m_adaptor(adaptor)
    {
        add("admin", "pw1", true, false);
        add("nomethods", "pw2", false, false);
        add("local", "pw3", true, true);
    }
    IWDXHttpAdminSessionPtr findSession(const ZQString& user, const ZQString& vhost) override
    {
        std::lock_guard<std::mutex> g(m);
        auto it = sessions.find(user.toMultiByte().c_str() + std::string("@") + vhost.toMultiByte().c_str());
        return it == sessions.end() ? IWDXHttpAdminSessionPtr() : it->second;
    }
    IWDXHttpAdminSessionPtr openSession(const ZQString& user, const ZQString& password, const ZQString& vhost,
                                        Refusal& why, ZQString&) override
    {
        std::string name = user.toMultiByte().c_str();
        opened.fetch_add(1);
        if (vhost == ZQString(u"off")) {
            why = VHOST_DISABLED;
            return IWDXHttpAdminSessionPtr();
        }
        auto it = users.find(name);
        if (it == users.end() || !(it->second->password == password)) {
            why = NO_RECORD;
            return IWDXHttpAdminSessionPtr();
        }
        IWDXHttpAdminSessionPtr s(new HttpSession(m_adaptor, it->second));
        std::lock_guard<std::mutex> g(m);
        sessions[name + "@" + vhost.toMultiByte().c_str()] = s;
        return s;
    }
    std::atomic<int> opened{0};

private:
    void add(const char* name, const char* password, bool methods, bool denyLocal)
    {
        auto a = std::make_shared<AdminIdentity>();
        a->user = ZQString(name);
        a->password = ZQString(password);
        a->valid = true;
        if (methods)
            a->methodRules.setAllowList(ZQString(u"all"));
        if (denyLocal)
            a->addressRules.setDenyList(ZQString(u"127.0.0.1"));
        users[name] = a;
    }
    IAdminCommandAdaptor* m_adaptor;
    std::map<std::string, std::shared_ptr<AdminIdentity>> users;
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

std::string rejected(const std::string& user)
{
    return "Administrator " + user + " is not allowed from this address.";
}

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
    std::string get(const std::string& target)
    {
        return run("curl -s --max-time 20 'http://127.0.0.1:" + std::to_string(port) + target + "'");
    }

    FakeAdaptor commands;
    FakeGate gate{&commands};
    WDXHttpAdminRequestHandler handler{&gate};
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
        {"dispatched", "/admin/getKVRStatus?auser=admin&apswd=pw1", "status", "Request succeeded.", ""},
        {"reused session, other case", "/ADMIN/GETKVRSTATUS?AUSER=admin&APSWD=pw1", "status", "Request succeeded.", ""},
        {"no /admin/", "/status?auser=admin&apswd=pw1", "error", "Admin.API.InvalidURL", "/status"},
        {"no such method", "/admin/startServer?auser=admin&apswd=pw1", "error", "Admin.API.InvalidMethod",
         "startserver - No such method found!"},
        {"missing argument", "/admin/getPluginStatus?auser=admin&apswd=pw1", "error", "Admin.API.MissingArgument", ""},
        {"misformatted argument", "/admin/getPluginStatus?auser=admin&apswd=pw1&plugin=%5Babc", "error",
         "Admin.API.MisformattedData", ""},
        {"undeclared argument", "/admin/getKVRStatus?auser=admin&apswd=pw1&bogus=1", "error",
         "Admin.API.InvalidArgument", "bogus - Invalid parameter!"},
        {"no method rights", "/admin/getKVRStatus?auser=nomethods&apswd=pw2", "error", "Admin.API.MethodNotAllowed",
         "getkvrstatus - Method not allowed!"},
        // Four refusals: below the block.
        {"wrong password", "/admin/getKVRStatus?auser=admin&apswd=pw2", "error", "kvr.request.rejected",
         rejected("admin")},
        {"unknown user", "/admin/getKVRStatus?auser=nobody&apswd=pw1", "error", "kvr.request.rejected",
         rejected("nobody")},
        {"refused address", "/admin/getKVRStatus?auser=local&apswd=pw3", "error", "kvr.request.rejected",
         rejected("local")},
        {"adaptor part naming another folder", "/admin/getKVRStatus?auser=..%2Fx/admin&apswd=pw1", "error",
         "kvr.request.rejected", rejected("../x/admin")},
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
    // Sessions were opened for admin, nomethods, nobody and local only: the
    // other requests of admin reused its session, and the adaptor part was
    // refused before the gate was asked.
    EXPECT_EQ(gate.opened.load(), 4);
}

TEST_F(RequestHandlingTest, RepeatedFailuresBlockTheAddress)
{
    std::string vhostOff = get("/admin/getKVRStatus?auser=admin&apswd=pw1&_wdx_vhost=off:1935");
    EXPECT_EQ(element(vhostOff, "code"), "kvr.request.rejected");
    EXPECT_EQ(element(vhostOff, "description"), rejected("admin"));
    for (int i = 0; i < 4; ++i)
        get("/admin/getKVRStatus?auser=admin&apswd=wrong");
    // Blocked now: the right password is refused too, without a lookup.
    int opened = gate.opened.load();
    std::string doc = get("/admin/getKVRStatus?auser=admin&apswd=pw1");
    EXPECT_EQ(element(doc, "code"), "kvr.request.rejected") << doc;
    EXPECT_EQ(gate.opened.load(), opened);

    WDXHttpAdminRequestHandler h(nullptr);
    ZQString a(u"192.0.2.1");
    for (int i = 0; i < 4; ++i)
        h.noteFailure(a, 1000 + i * 20);
    // The first of the four is more than a minute old by the fifth.
    h.noteFailure(a, 1061);
    EXPECT_FALSE(h.isBlocked(a, 1061));
    h.noteFailure(a, 1062);
    EXPECT_TRUE(h.isBlocked(a, 1062));
    EXPECT_TRUE(h.isBlocked(a, 1091));
    EXPECT_FALSE(h.isBlocked(a, 1092));
    EXPECT_FALSE(h.isBlocked(ZQString(u"192.0.2.2"), 1062));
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
                             "GET /admin/kvrCommand?auser=admin&apswd=pw1&command=hang HTTP/1.1\r\n\r\n"
                             "GET /admin/getKVRStatus?auser=admin&apswd=pw1 HTTP/1.1\r\n\r\n",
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

TEST(RequestHandlingRules, UserNamesAndSecrets)
{
    struct Case {
        const char* user;
        bool unsafe;
    } cases[] = {{"admin", false},    {"site1/admin", false}, {"srv:site1/admin", false}, {"/admin", false},
                 {"a/b/c", false},    {"../admin", true},     {"srv:../x/admin", true},   {"a\\b/admin", true},
                 {"..\\x/admin", true}, {"x..y/admin", true}};
    for (const Case& c : cases)
        EXPECT_EQ(WDXHttpAdminRequestHandler::unsafeUserName(ZQMBString(c.user)), c.unsafe) << c.user;
    EXPECT_TRUE(WDXHttpAdminRequestHandler::sameSecret(ZQMBString("pw"), ZQMBString("pw")));
    EXPECT_FALSE(WDXHttpAdminRequestHandler::sameSecret(ZQMBString("pw"), ZQMBString("pW")));
    EXPECT_FALSE(WDXHttpAdminRequestHandler::sameSecret(ZQMBString("pw"), ZQMBString("pw1")));
    EXPECT_FALSE(WDXHttpAdminRequestHandler::sameSecret(ZQMBString(""), ZQMBString("x")));

    ZQAdminReqResp pair;
    pair.host = ZQString(u"example.org:1111");
    EXPECT_EQ(WDXHttpAdminRequestHandler::requestVHost(pair), ZQString(u"example.org"));
    pair.params[ZQMBString("_wdx_vhost")] = ZQMBString("");
    EXPECT_EQ(WDXHttpAdminRequestHandler::requestVHost(pair), ZQString(u"_defaultVHost_"));
}

} // namespace
