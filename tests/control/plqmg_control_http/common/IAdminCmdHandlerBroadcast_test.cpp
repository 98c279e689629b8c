/*
 * Exercises a command handler's broadcast to the cores of several virtual hosts, the answer it
 * gives once the cores it reached have replied, and the search of an IPC queue for a running
 * server. The stub directory hands out the sessions registered under a virtual host's name, and
 * each stub core records a message or refuses it. Replies are then fed back one by one with
 * onCoreReply, where the pid in the reply says which core sent it.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "control/plqmg_control_http/admin/WDXAdminVHost.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/AdminTestSessions.h"

namespace {

class TestCore : public IAdminCoreSession {
public:
    explicit TestCore(int pid) : m_pid(pid) {}
    int getCorePid() const override { return m_pid; }
    ZQString getScopePart(int) const override { return ZQString(); }
    bool send(const plq::ZQMessagePtr& message) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        ++attempts;
        if (failing)
            return false;
        sent.push_back(message);
        return true;
    }
    void close() override {}
    std::mutex m_mutex;
    // While set, send returns false and records nothing, like a core that cannot be reached.
    bool failing = false;
    int attempts = 0;
    std::vector<plq::ZQMessagePtr> sent;

private:
    int m_pid;
};

// The cores of each virtual host, by its name.
class TestCores : public IAdminCoreDirectory {
public:
    void getCoreSessions(const ZQString&, const ZQString& vhost, const ZQString&, const ZQString&, const ZQString&,
                         std::vector<IAdminCoreSessionPtr>& out) override
    {
        // operator[] makes an empty list for a name not registered, so such a host adds no
        // session. Null entries are handed on as they are.
        for (const IAdminCoreSessionPtr& c : byHost[vhost.toMultiByte().c_str()])
            out.push_back(c);
    }
    bool findCoreSession(int, IAdminCoreSessionPtr&) override { return false; }
    std::map<std::string, std::vector<IAdminCoreSessionPtr>> byHost;
};

// The using-declarations make these base members callable from the tests, which start broadcasts
// directly; execute therefore has nothing to do.
class BroadcastHandler : public IAdminCmdHandler {
public:
    using IAdminCmdHandler::IAdminCmdHandler;
    bool execute(plq::ZQMessagePtr) override { return true; }
    using IAdminCmdHandler::broadcast;
    using IAdminCmdHandler::broadcastVia;
    using IAdminCmdHandler::isServerRunning;
    using IAdminCmdHandler::queueHasServer;
};

// Builds a command with transaction id 1. A pid other than 0 goes into the command object, so
// command("_result", 11) stands for the reply of core 11.
plq::ZQMessagePtr command(const char* method, int pid = 0)
{
    ZQCommand c;
    c.setMethodName(method);
    ZQAmfValue id;
    id.setNumber(1);
    c.transactionId() = id;
    if (pid != 0) {
        ZQAmfValue v;
        v.setNumber(pid);
        c.addCommandObjectMember("pid", v);
    }
    return c.toMessage();
}

TEST(IAdminCmdHandlerBroadcast, ReachesEachCoreOnceAndAnswersWhenAllReplied)
{
    admintest::AdminConfTree tree;
    TestCores cores;
    WDXAdminVHostMgr hosts(ZQString(tree.conf().c_str()), &cores);
    admintest::RecordingReplySession* session = new admintest::RecordingReplySession();
    IAdminReplySessionPtr sessionPtr(session);
    IAdminCmdHandlerPtr handlerPtr(new BroadcastHandler(command("getStats"), sessionPtr));
    // handlerPtr keeps the handler alive; the raw pointer gives access to the members that
    // BroadcastHandler opens.
    BroadcastHandler* handler = static_cast<BroadcastHandler*>(handlerPtr.Ptr());
    const plq::ZQMessagePtr message = command("coreStats");

    // No virtual host yet, and no core manager at all: nothing reached.
    EXPECT_FALSE(handler->broadcastVia(&hosts, message));
    EXPECT_FALSE(handler->broadcast(message));

    TestCore* c11 = new TestCore(11);
    TestCore* c12 = new TestCore(12);
    TestCore* c13 = new TestCore(13);
    IAdminCoreSessionPtr p11(c11), p12(c12), p13(c13);
    c12->failing = true;
    // The two hosts list 11, 12, a null session, then 11 and 13. Core 11 must get the message once
    // although it is met twice, the null entry is passed over, and 12 is not counted as reached
    // because its send fails.
    cores.byHost["Alpha"] = {p11, p12, IAdminCoreSessionPtr()};
    cores.byHost["_defaultVHost_"] = {p11, p13};
    hosts.getVHost(ZQString(u"site1"), ZQString(u"Alpha"));
    hosts.getVHost(ZQString(u"_defaultRoot_"), ZQString(u"_defaultVHost_"));

    EXPECT_TRUE(handler->broadcastVia(&hosts, message));
    EXPECT_EQ(1u, c11->sent.size());
    EXPECT_EQ(1u, c13->sent.size());
    EXPECT_EQ(0u, c12->sent.size());
    EXPECT_EQ((std::vector<int>{11, 13}), handler->getReachedCores());

    // The core whose send failed is tried again; the others are not.
    c12->failing = false;
    EXPECT_TRUE(handler->broadcastVia(&hosts, message));
    EXPECT_EQ(1u, c11->sent.size());
    EXPECT_EQ(1u, c12->sent.size());
    EXPECT_EQ(1u, c13->sent.size());

    // The cores reached are now 11, 13 and 12. The reply of 99, which was not reached, is accepted
    // and kept but completes nothing, so there is no answer until 12 replies. All four replies are
    // kept.
    EXPECT_TRUE(handler->onCoreReply(command("_result", 11)));
    EXPECT_TRUE(handler->onCoreReply(command("_result", 99)));
    EXPECT_TRUE(handler->onCoreReply(command("_result", 13)));
    EXPECT_TRUE(session->replies().empty());
    EXPECT_TRUE(handler->onCoreReply(command("_result", 12)));
    EXPECT_EQ(4u, handler->getCoreReplies().size());
    ASSERT_EQ(1u, session->replies().size());
    ZQCommand answer(*session->replies()[0].Ptr());
    EXPECT_STREQ("_error", answer.getMethodName());
}

class QueueMember : public ZQIpcQueue {
public:
    // Members share one queue name, so a record set by one instance is seen through another.
    QueueMember(int type)
        : ZQIpcQueue(ZQString(u"__KVR_BCAST__"), 20000, 100, type, ZQString(u"member"), -1, nullptr, 0, 0)
    {
    }
    void onIpcMessage(int, unsigned, unsigned, const unsigned char*, unsigned) override {}
};

TEST(IAdminCmdHandlerBroadcast, ServerRunningLooksForARunningServerRecord)
{
    IAdminCmdHandlerPtr handlerPtr(new BroadcastHandler(command("getStats"), IAdminReplySessionPtr()));
    BroadcastHandler* handler = static_cast<BroadcastHandler*>(handlerPtr.Ptr());
    EXPECT_FALSE(handler->isServerRunning());
    EXPECT_FALSE(BroadcastHandler::queueHasServer(nullptr));
    {
        QueueMember core(2);
        core.setState(tagZQProcessInfo::ZQ_PROCESS_RUNNING);
        EXPECT_FALSE(BroadcastHandler::queueHasServer(&core));
        QueueMember server(1);
        // Type and state must both match: a running member of type 2 does not count, nor does a
        // member of type 1 that is stopping.
        server.setState(tagZQProcessInfo::ZQ_PROCESS_STOPPING);
        EXPECT_FALSE(BroadcastHandler::queueHasServer(&core));
        server.setState(tagZQProcessInfo::ZQ_PROCESS_RUNNING);
        // The question is put through core, yet server's record decides it: the search covers the
        // queue's records, not the member asked.
        EXPECT_TRUE(BroadcastHandler::queueHasServer(&core));
    }
}

} // namespace
