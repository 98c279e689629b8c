/*
 * Calls the administration built-in methods directly, with no network connection. Logins against a
 * temporary configuration tree give the administrators, commands are built in memory, and replies
 * are read back from the returned message or from a recording session. The tests that need rights
 * log in both a server administrator (root) and a virtual-host administrator (site1/va on Alpha),
 * so one call can be checked for its answer and for its refusal. A refusal may be an exception, an
 * empty reply, a false return or an error record, and the tests tell these apart.
 */
#include "control/plqmg_control_http/admin/WDXAdminBuiltins.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/WDXAdminLogin.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/AdminTestSessions.h"

namespace {

using kvrtest::utf8;

// Peer address handed to the login; the port is 0 because no socket stands behind it.
SockAddrStore local()
{
    return SockAddrStore(ZQString(u"127.0.0.1"), SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP);
}

// GoogleTest builds a new fixture for each test, so a test may add folders to the tree, as the
// admin list test does with site1/Gamma, without changing what the others see.
class BuiltinsTest : public ::testing::Test {
protected:
    // Opens a new login door on the tree's main file for each call. A refused login is recorded as
    // a failure but does not end the test, so the returned pointer may then be null. A name such
    // as site1/va carries the adaptor before the slash.
    ZQAdminInfoPtr login(const char* user, const char* password, const char* vhost = "")
    {
        WDXAdminLogin door(ZQString(tree.mainFile().c_str()), ZQString());
        ZQAdminInfoPtr admin;
        EXPECT_EQ(WDXAdminLogin::LOGIN_ACCEPTED,
                  door.login(WDXLoginRequest{ZQString(user), ZQString(password), ZQString(vhost), local()}, admin))
            << user;
        return admin;
    }
    // The array is reached through the command kept in holder, so use it only until holder is
    // reset. A second call with the same holder replaces that command, and pointers taken from the
    // first result must not be used after it.
    static ZQDataArray* resultOf(const plq::ZQMessagePtr& reply, std::unique_ptr<ZQCommand>& holder)
    {
        if (!reply)
            return nullptr;
        holder.reset(new ZQCommand(*reply.Ptr()));
        return holder->getArg(0).getObject();
    }
    // Turns a missing string into "", since building a std::string from null is undefined. An
    // expected "" therefore cannot tell an empty member from an absent one.
    static std::string member(ZQDataArray* data, const char* name)
    {
        const char* s = data->get(name).getString();
        return s != nullptr ? s : "";
    }

    admintest::AdminConfTree tree;
};

TEST_F(BuiltinsTest, RtmpMethodListAndClientIds)
{
    for (const char* yes : {"KVRSaveConfig", "kvrsaveconfig", "@GETCLIENTID", "stopKVR", "getCallDetails", "KVRGetOID"})
        EXPECT_TRUE(WDXAdminBuiltins::isRtmpAdminMethod(yes)) << yes;
    // "kvr" begins several accepted names, so a match on the prefix alone would wrongly let it
    // through. getAdminContext is a built-in too, yet it is not in this list.
    for (const char* no : {"getAdmins", "getAdminContext", "startServer", "", "kvr"})
        EXPECT_FALSE(WDXAdminBuiltins::isRtmpAdminMethod(no)) << no;
    EXPECT_FALSE(WDXAdminBuiltins::isRtmpAdminMethod(nullptr));
    std::set<std::string> ids;
    // The values sit at byte and sign limits. A mapping that kept just the low byte would give
    // 255, 0x7FFFFFFF and -1 the same text, and the set would then hold fewer than six entries.
    for (int32_t id : {1, 2, 255, 256, 0x7FFFFFFF, -1}) {
        const std::string text = utf8(WDXAdminBuiltins::makeClientID(id));
        EXPECT_EQ(8u, text.size());
        EXPECT_EQ(text, utf8(WDXAdminBuiltins::makeClientID(id)));
        ids.insert(text);
    }
    EXPECT_EQ(6u, ids.size());
    admintest::RecordingReplySession session;
    ZQCommand request(*admintest::commandMessage("@getClientID", 4).Ptr());
    // The reply must repeat transaction id 4, by which a caller matches it to its request, while
    // the client id comes from the 77 passed in and not from the command.
    EXPECT_TRUE(WDXAdminBuiltins::getClientID(session, 77, request));
    auto replies = session.commands();
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(4.0, replies[0]->getTransactionId().getNumber());
    EXPECT_EQ(utf8(WDXAdminBuiltins::makeClientID(77)), replies[0]->getArg(0).getString());
}

TEST_F(BuiltinsTest, AdminContextAsServerAndVHostAdministrator)
{
    ZQAdminInfoPtr root = login("root", "rootpw");
    ZQAdminInfoPtr va = login("site1/va", "vapw", "Alpha");
    // The arguments are user, adaptor and virtual host. Without them the caller's own context is
    // given, so root gets the two default names; naming root explicitly finds the same
    // administrator but leaves both members empty. A nullptr adaptor marks the rows where nobody
    // is found.
    const struct {
        ZQAdminInfoPtr* who;
        std::vector<std::string> args;
        const char* type;
        const char* adaptor;
        const char* vhost;
    } cases[] = {
        {&va, {}, "vhost", "site1", "Alpha"},
        {&root, {}, "server", "_defaultRoot_", "_defaultVHost_"},
        {&root, {"va", "site1", "Alpha"}, "vhost", "site1", "Alpha"},
        {&root, {"root"}, "server", "", ""},
        {&root, {"nobody"}, "none", nullptr, nullptr},
        // User, empty adaptor and virtual host: _defaultRoot_/_defaultVHost_,
        // whose folder has no users file.
        {&root, {"root", "", ""}, "none", nullptr, nullptr},
        {&root, {"va", "../site1", "Alpha"}, "none", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        ZQCommand request(*admintest::commandMessage("getAdminContext", 9, c.args).Ptr());
        std::unique_ptr<ZQCommand> holder;
        ZQDataArray* result = resultOf(WDXAdminBuiltins::getAdminContext(*c.who, request, true), holder);
        ASSERT_NE(nullptr, result);
        EXPECT_EQ(9.0, holder->getTransactionId().getNumber());
        EXPECT_EQ("status", member(result, "level"));
        ZQDataArray* data = result->get("data").getObject();
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(c.type, member(data, "admin_type"));
        if (c.adaptor != nullptr) {
            EXPECT_EQ(c.adaptor, member(data, "adaptor"));
            EXPECT_EQ(c.vhost, member(data, "vhost"));
            EXPECT_EQ("true", member(data, "connected"));
        } else {
            // A context of type "none" holds admin_type and nothing else, not even an empty
            // adaptor.
            EXPECT_EQ(1, data->size());
        }
    }
    // Asking about another user is beyond a virtual-host administrator: the call throws instead of
    // returning an error record.
    ZQCommand other(*admintest::commandMessage("getAdminContext", 1, {"root"}).Ptr());
    EXPECT_THROW(WDXAdminBuiltins::getAdminContext(va, other, true), ZQInvalidAdminPriv);
}

TEST_F(BuiltinsTest, AdminListsAndTheirRefusals)
{
    ZQAdminInfoPtr root = login("root", "rootpw");
    ZQAdminInfoPtr va = login("site1/va", "vapw", "Alpha");
    ZQCommand request(*admintest::commandMessage("getAdmins", 3, {"site1"}).Ptr());
    std::unique_ptr<ZQCommand> holder;
    ZQDataArray* result = resultOf(WDXAdminBuiltins::getAdmins(root, request), holder);
    ASSERT_NE(nullptr, result);
    ZQDataArray* data = result->get("data").getObject();
    ASSERT_NE(nullptr, data);
    ZQDataArray* server = data->get("server_admins").getObject();
    ASSERT_NE(nullptr, server);
    EXPECT_EQ("root", member(server, "0"));
    EXPECT_EQ(8, server->size());  // the empty name included
    ZQDataArray* vhosts = data->get("vhost_admins").getObject();
    ASSERT_NE(nullptr, vhosts);
    ZQDataArray* alpha = vhosts->get("Alpha").getObject();
    ASSERT_NE(nullptr, alpha);
    // Names are stored under decimal string keys counted from 0, inside one array for each virtual
    // host.
    EXPECT_EQ("both", member(alpha, "0"));
    EXPECT_EQ("va", member(alpha, "1"));
    ASSERT_NE(nullptr, vhosts->get("Off").getObject());

    // The command is the one root just used with success, so the administrator alone decides the
    // outcome: an exception for va, an empty message for a null administrator.
    EXPECT_THROW(WDXAdminBuiltins::getAdmins(va, request), ZQInvalidAdminPriv);
    EXPECT_FALSE(WDXAdminBuiltins::getAdmins(ZQAdminInfoPtr(), request));

    // A virtual host whose users file has no UserList: an error reply.
    tree.mkdirs("site1/Gamma");
    kvrtest::writeFile(tree.conf() + "/site1/Gamma/http.xml", "<Root/>");
    // One unreadable virtual host fails the whole list, although Alpha could be listed a moment
    // ago.
    result = resultOf(WDXAdminBuiltins::getAdmins(root, request), holder);
    ASSERT_NE(nullptr, result);
    EXPECT_EQ("error", member(result, "level"));
    EXPECT_EQ("Method getAdmins failed.", member(result, "description"));

    admintest::RecordingReplySession session;
    EXPECT_TRUE(WDXAdminBuiltins::sendAdminContext(session, va, *std::make_unique<ZQCommand>(*admintest::commandMessage("getAdminContext", 2).Ptr())));
    EXPECT_EQ(1u, session.replies().size());
}

TEST_F(BuiltinsTest, StartServerChecksItsArgumentsAndRunsOnTheSinglePool)
{
    ZQAdminInfoPtr root = login("root", "rootpw");
    ZQAdminInfoPtr va = login("site1/va", "vapw", "Alpha");
    // The scheduler runs before the adaptor receives its address, because accepted start requests
    // are answered later, from a queue.
    ZQEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(1, 1));
    WDXAdminAdaptor adaptor;
    adaptor.setConfigRoot(ZQConfig::processString(ZQString(u"<Root/>")));
    adaptor.setScheduler(&scheduler);
    ASSERT_TRUE(adaptor.init());
    // A service that does not exist, whatever the machine's service manager.
    const ZQString service((std::string("kvr-test-missing-") + std::to_string(::getpid())).c_str());
    // queued is the value startServer returns. "RESTART" shows that case is ignored, and the extra
    // argument after it does no harm.
    const struct {
        std::vector<std::string> args;
        bool queued;
        const char* description;
    } cases[] = {
        {{"bounce"}, false, "Invalid arguments for startServer."},
        {{}, true, "Service could not be started."},
        {{"RESTART", "ignored"}, true, "Service could not be started."},
    };
    for (const auto& c : cases) {
        // The plain pointer is kept for inspection while held owns the session; a new session for
        // each row makes "one reply" an exact condition.
        auto* session = new admintest::RecordingReplySession();
        IAdminReplySessionPtr held(session);
        ZQCommand request(*admintest::commandMessage("startServer", 6, c.args).Ptr());
        EXPECT_EQ(c.queued, WDXAdminBuiltins::startServer(&adaptor, root, held, request, service));
        // A refused request returns false but still sends its reply, so the same wait serves the
        // refused and the queued rows.
        ASSERT_TRUE(kvrtest::waitUntil("the reply", [&] { return session->replies().size() == 1; },
                                       std::chrono::seconds(20)));
        auto replies = session->commands();
        ZQDataArray* record = replies[0]->getArg(0).getObject();
        ASSERT_NE(nullptr, record);
        EXPECT_STREQ("error", record->get("level").getString());
        EXPECT_EQ(c.description, std::string(record->get("description").getString()));
    }
    // A number argument is refused too, and a virtual-host administrator
    // may not call it.
    ZQCommand number;
    number.setMethodName("startServer");
    ZQAmfValue n;
    n.setNumber(1.0);
    number.addArg(n);
    IAdminReplySessionPtr held(new admintest::RecordingReplySession());
    EXPECT_FALSE(WDXAdminBuiltins::startServer(&adaptor, root, held, number, service));
    // The number argument alone would give false, as the line before shows. The exception proves
    // that the privilege is checked before the arguments.
    EXPECT_THROW(WDXAdminBuiltins::startServer(&adaptor, va, held, number, service), ZQInvalidAdminPriv);
    // The adaptor holds a plain pointer to the scheduler, so it is ended first.
    EXPECT_TRUE(adaptor.term());
    scheduler.stop();
}

} // namespace
