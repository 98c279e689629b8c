// The method dispatch: the gate of server-level methods, the gateway table,
// the forwarded request, the pending-handler table, and the answers when
// the pool refuses or a handler times out.
#include "control/plqmg_control_http/admin/api/IClientSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/api/AdminDispatchTestSupport.h"

using namespace admintest;

namespace {

// Keeps the replies instead of sending them. Handlers reply from pool threads, so send and
// sentCount take the lock; the tests read the list itself only once no further reply is expected.
class RecordingSession : public IClientSession {
public:
    // The adaptor is passed as a plain pointer, so each test declares it before the session and it
    // is destroyed after the test's own session pointer.
    RecordingSession(IAdminCommandAdaptor* adaptor, const ZQAdminInfoPtr& admin) : IClientSession(adaptor), m_admin(admin)
    {
    }
    bool send(const plq::ZQMessagePtr& reply) override
    {
        std::lock_guard<std::mutex> g(m);
        sent.push_back(reply);
        return true;
    }
    ZQAdminInfoPtr getAdminInfo() const override { return m_admin; }
    size_t sentCount()
    {
        std::lock_guard<std::mutex> g(m);
        return sent.size();
    }
    std::mutex m;
    std::vector<plq::ZQMessagePtr> sent;

private:
    ZQAdminInfoPtr m_admin;
};

// An administrator of the virtual host vhost (server scope when empty);
// not authenticated unless valid.
ZQAdminInfoPtr admin(const char* vhost, bool valid = true)
{
    ZQAdminInfoPtr a(new ZQAdminInfo(ZQString(u"root"), ZQString(u"secret-pw"), ZQString(u"/conf"), ZQString(u"PLQ"),
                                     ZQString(u"_defaultRoot_"), ZQString(u"_defaultVHost_")));
    // Without valid the scope is left unset as well, so such an administrator has neither a login
    // nor a scope.
    if (valid) {
        a->setScope(ZQString(vhost).c_str());
        a->setAuthenticated();
    }
    return a;
}

// Takes the method as an AMF value so that a test can also send one that is no string. The
// transaction id is the number the reply must carry back.
plq::ZQMessagePtr call(const ZQAmfValue& method, double transactionId = 5)
{
    ZQCommand c;
    c.method() = method;
    c.transactionId() = ZQAdminAPI::makeNumber(transactionId);
    return c.toMessage();
}

plq::ZQMessagePtr call(const char* method, double transactionId = 5)
{
    return call(ZQAmfValue(method), transactionId);
}

void registerHandlers()
{
    // The static initializer registers the handlers once per process, however many tests call
    // this, so each test can run alone or in any order.
    static bool done = [] {
        IClientSession::registerGatewayHandler("getKVRStatus", &AnsweringHandler::make);
        IClientSession::registerGatewayHandler("kvrCommand", &SilentHandler::make);
        return true;
    }();
    (void)done;
}

// Members that are missing or no strings give an empty text, so the comparison fails with a
// readable message.
std::string text(const ZQAmfValue& v)
{
    return v.getType() == ZQAmfValue::STRING ? v.getString() : "";
}

TEST(DispatchTest, GateAndGatewayTable)
{
    registerHandlers();
    ZQAmfValue numberMethod = ZQAdminAPI::makeNumber(3);
    // A false result alone does not tell a refused call from one the dispatch leaves alone; the
    // number of replies does. "getServerStats" gives false in both cases, but with one reply for
    // the vhost administrator and none for the server administrator. The first case also shows
    // that the case of the method name does not matter.
    struct Case {
        const char* what;
        plq::ZQMessagePtr message;
        const char* vhost;
        bool valid;
        bool result;
        size_t sent; // replies sent during the dispatch (handler replies not counted)
    } cases[] = {
        {"gateway method in other case", call("GETKVRSTATUS"), "", true, true, 0},
        {"server method, vhost administrator", call("getServerStats"), "vh1", true, false, 1},
        {"server method, unknown administrator", call("GC"), "", false, false, 1},
        {"server method, server administrator", call("getServerStats"), "", true, false, 0},
        {"in neither table", call("startServer"), "", true, false, 0},
        {"method that is no string", call(numberMethod), "", true, false, 0},
        {"gateway method without a handler class", call("KVRSaveConfig"), "", true, false, 0},
    };
    for (Case& c : cases) {
        FakeAdaptor adaptor;
        IClientSessionPtr session(new RecordingSession(&adaptor, admin(c.vhost, c.valid)));
        // Plain pointer to reach the recorded replies; the session pointer keeps the object alive
        // for the whole round.
        auto* s = static_cast<RecordingSession*>(session.Ptr());
        EXPECT_EQ(IClientSession::dispatchMethod(session, c.message), c.result) << c.what;
        // After an accepted call the handler answers on a pool thread, so the count could be 0 or
        // 1 here and is not compared.
        if (!c.result) {
            EXPECT_EQ(s->sentCount(), c.sent) << c.what;
        }
        if (c.sent == 1) {
            ZQCommand reply(*s->sent[0].Ptr());
            // The gate refuses with an ordinary "_result" whose record has the level "error". A
            // request that could not be queued or timed out gets "_error" instead, as a later test
            // shows.
            EXPECT_STREQ(reply.getMethodName(), "_result") << c.what;
            EXPECT_EQ(reply.getTransactionId().getInt64(), 5) << c.what;
            const ZQDataArray* r = reply.getArg(0).getObject();
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(text(r->get("level")), "error");
            EXPECT_EQ(text(r->get("code")), "Request failed.");
            EXPECT_NE(text(r->get("description")).find("not permitted"), std::string::npos) << c.what;
        }
    }
}

TEST(DispatchTest, TheHandlerGetsTheForwardedRequestWithoutThePassword)
{
    registerHandlers();
    FakeAdaptor adaptor;
    IClientSessionPtr session(new RecordingSession(&adaptor, admin("vh1")));
    auto* s = static_cast<RecordingSession*>(session.Ptr());
    // The list of seen requests is static and other tests add to it, so only the entries from this
    // index on belong to this test.
    size_t before;
    {
        std::lock_guard<std::mutex> g(AnsweringHandler::seenMutex);
        before = AnsweringHandler::seen().size();
    }
    ASSERT_TRUE(IClientSession::dispatchMethod(session, call("getKVRStatus", 7)));
    ASSERT_TRUE(IClientSession::dispatchMethod(session, call("getKVRStatus", 8)));
    // Both answers come from pool threads, hence the wait with a limit. That two replies are there
    // does not show that the handlers have left the table, so this is waited for separately.
    ASSERT_TRUE(kvrtest::waitUntil("two replies", [&] { return s->sentCount() == 2; }, std::chrono::seconds(20)));
    EXPECT_TRUE(kvrtest::waitUntil("table empty", [&] { return adaptor.pending() == 0; }, std::chrono::seconds(20)));
    std::vector<double> reqids;
    {
        std::lock_guard<std::mutex> g(AnsweringHandler::seenMutex);
        ASSERT_EQ(AnsweringHandler::seen().size(), before + 2);
        for (size_t i = before; i < before + 2; ++i) {
            ZQCommand forwarded(*AnsweringHandler::seen()[i].Ptr());
            const ZQDataArray* o = forwarded.getCommandObject().getObject();
            ASSERT_NE(o, nullptr);
            EXPECT_EQ(text(o->get("auser")), "root");
            // The level follows from the scope: this administrator was made for "vh1".
            EXPECT_EQ(text(o->get("level")), "vhost");
            // A default value has the type that stands for "not there", so this asserts that the
            // forwarded command object has no password member.
            EXPECT_EQ(o->get("apswd").getType(), ZQAmfValue().getType());
            reqids.push_back(o->get("reqid").getNumber());
        }
    }
    // Each forwarded request gets a positive number of its own, even for the same method and
    // session.
    EXPECT_NE(reqids[0], reqids[1]);
    EXPECT_GT(reqids[0], 0);
    // A set, because the two pool threads may answer in either order. The replies must carry the
    // client's numbers 7 and 8, not the reqid of the forwarded request.
    std::set<int64_t> ids;
    for (auto& m : s->sent)
        ids.insert(ZQCommand(*m.Ptr()).getTransactionId().getInt64());
    EXPECT_EQ(ids, (std::set<int64_t>{7, 8}));
}

TEST(DispatchTest, RefusedWorkAndTimedOutHandlersAnswerWithAFailure)
{
    registerHandlers();
    // With pool false the adaptor's addCommandWork returns false, so the dispatch itself fails and
    // answers. In the other case the work is accepted, and the result is true although no answer
    // follows until the time-out.
    struct Case {
        const char* what;
        bool pool;
        bool result;
        const char* description;
    } cases[] = {
        {"pool refuses", false, false, "Request could not be queued"},
        {"handler never answers", true, true, "Request timed out"},
    };
    for (const Case& c : cases) {
        FakeAdaptor adaptor(c.pool);
        IClientSessionPtr session(new RecordingSession(&adaptor, admin("")));
        auto* s = static_cast<RecordingSession*>(session.Ptr());
        EXPECT_EQ(IClientSession::dispatchMethod(session, call("kvrCommand", 9)), c.result) << c.what;
        if (c.result) {
            // SilentHandler neither replies nor leaves the table, so both numbers hold whether or
            // not the pool thread has run it yet.
            EXPECT_EQ(adaptor.pending(), 1u);
            EXPECT_EQ(s->sentCount(), 0u);
            // Calls onTimeout on this thread, so the reply is checked right after without waiting.
            adaptor.expireAll();
        }
        // In both cases the handler must be out of the table, and exactly one reply sent: a
        // handler left behind could answer the same request again on a later time-out.
        EXPECT_EQ(adaptor.pending(), 0u) << c.what;
        ASSERT_EQ(s->sentCount(), 1u) << c.what;
        ZQCommand reply(*s->sent[0].Ptr());
        EXPECT_STREQ(reply.getMethodName(), "_error") << c.what;
        EXPECT_EQ(reply.getTransactionId().getInt64(), 9);
        const ZQDataArray* r = reply.getArg(0).getObject();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(text(r->get("code")), "kvr.request.failure");
        EXPECT_EQ(text(r->get("description")), c.description);
    }
}

TEST(DispatchTest, TheAdministrationAdaptorWithoutPoolsRefusesTheWork)
{
    registerHandlers();
    // Not started: no command pool yet, so the work is refused and the
    // handler leaves the adaptor's table at once.
    WDXAdminAdaptor adaptor;
    IClientSessionPtr session(new RecordingSession(&adaptor, admin("")));
    auto* s = static_cast<RecordingSession*>(session.Ptr());
    // This method has a registered handler and the administrator has server scope, so the call
    // gets as far as queueing and fails only there. The answer is sent within the call, so no wait
    // is needed.
    EXPECT_FALSE(IClientSession::dispatchMethod(session, call("getKVRStatus", 4)));
    EXPECT_EQ(adaptor.pendingCount(), 0u);
    ASSERT_EQ(s->sentCount(), 1u);
    EXPECT_STREQ(ZQCommand(*s->sent[0].Ptr()).getMethodName(), "_error");
}

} // namespace
