#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQThread.h"
#include "control/plqmg_control_http/admin/root/WDXRoot.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminTestSessions.h"

namespace {

ZQConfigNodePtr configOf(const std::string& xml)
{
    return ZQConfig::processString(ZQString(xml.c_str()));
}

std::string limits(const std::string& rtmp, const std::string& cmd)
{
    return "<Root><Server><ResourceLimits><Protocol><RTMP>" + rtmp + "<Admin><CmdHandler>" + cmd +
           "</CmdHandler></Admin></RTMP></Protocol></ResourceLimits></Server></Root>";
}

TEST(WDXAdminAdaptorTest, SettingsDefaultsAndClamps)
{
    const struct {
        std::string xml;
        int minCmd, maxCmd, minIO, maxIO, table, buckets, idle, gc;
    } cases[] = {
        {"<Root/>", 1, 10, 2, 8, 1000, 64, 30, 30},
        {limits("", "<MinCmdThreads>51</MinCmdThreads><MaxCmdThreads>0</MaxCmdThreads>"), 1, 10, 2, 8, 1000, 64, 30,
         30},
        {limits("", "<MinCmdThreads>20</MinCmdThreads><MaxCmdThreads>5</MaxCmdThreads>"), 20, 20, 2, 8, 1000, 64, 30,
         30},
        {limits("", "<MaxCmdThreads>101</MaxCmdThreads><MinCmdThreads>-3</MinCmdThreads>"), 1, 10, 2, 8, 1000, 64, 30,
         30},
        // Four processors: -2 per processor gives 8; above the maximum lowered.
        {limits("<MinIOThreads>-2</MinIOThreads><MaxIOThreads>16</MaxIOThreads>", ""), 1, 10, 8, 16, 1000, 64, 30, 30},
        {limits("<MinIOThreads>0</MinIOThreads>", ""), 1, 10, 2, 8, 1000, 64, 30, 30},
        {limits("<MinIOThreads>12</MinIOThreads><MaxIOThreads>8</MaxIOThreads>", ""), 1, 10, 8, 8, 1000, 64, 30, 30},
        {limits("<SocketTableSize>-1</SocketTableSize><SocketOverflowBuckets>0</SocketOverflowBuckets>", ""), 1, 10,
         2, 8, 1000, 64, 30, 30},
        // The Admin child is looked at before the protocol node.
        {limits("<MaxIOThreads>4</MaxIOThreads><Admin><MaxIOThreads>6</MaxIOThreads></Admin>", ""), 1, 10, 2, 6,
         1000, 64, 30, 30},
        {limits("", "<CmdIdleTime>-1</CmdIdleTime><GCInterval>0</GCInterval>"), 1, 10, 2, 8, 1000, 64, -1, 30},
        {limits("", "<CmdIdleTime>0</CmdIdleTime><GCInterval>-4</GCInterval>"), 1, 10, 2, 8, 1000, 64, 30, 30},
        {limits("", "<CmdIdleTime>1</CmdIdleTime><GCInterval>2</GCInterval>"), 1, 10, 2, 8, 1000, 64, 1, 2},
    };
    for (const auto& c : cases) {
        ZQConfigNodePtr root = configOf(c.xml);
        ASSERT_TRUE(root) << c.xml;
        const WDXAdminAdaptorSettings s = WDXAdminAdaptorSettings::read(root, 4);
        EXPECT_EQ(c.minCmd, s.minCmdThreads) << c.xml;
        EXPECT_EQ(c.maxCmd, s.maxCmdThreads) << c.xml;
        EXPECT_EQ(c.minIO, s.minIOThreads) << c.xml;
        EXPECT_EQ(c.maxIO, s.maxIOThreads) << c.xml;
        EXPECT_EQ(c.table, s.socketTableSize) << c.xml;
        EXPECT_EQ(c.buckets, s.socketOverflowBuckets) << c.xml;
        EXPECT_EQ(c.idle, s.cmdIdleTime) << c.xml;
        EXPECT_EQ(c.gc, s.gcInterval) << c.xml;
    }
}

TEST(WDXAdminAdaptorTest, RtmpChannelFlagsAndAddressRules)
{
    const struct {
        const char* adminServer;
        int flags;
    } cases[] = {
        {"", 1},
        {"<RTMP/>", 1 | 2},
        {"<RTMP><RTMPE enabled=\"FALSE\"/></RTMP>", 1},
        {"<RTMP><RTMPE revision=\"3\"/></RTMP>", 1 | 2},
        {"<RTMP><RTMPE revision=\"2\"/></RTMP>", 1 | 4},
        {"<RTMP><RTMPE enabled=\"true\" revision=\"1\"/></RTMP>", 1 | 2},
        {"<RTMP><RTMPE/></RTMP>", 1 | 2},
    };
    for (const auto& c : cases) {
        ZQConfigNodePtr root = configOf(std::string("<Root><AdminServer>") + c.adminServer + "</AdminServer></Root>");
        EXPECT_EQ(c.flags, WDXAdminAdaptorSettings::read(root, 4).rtmpFlags) << c.adminServer;
    }
    ZQConfigNodePtr root =
        configOf("<Root><AdminServer><Allow>10.0.0.1</Allow><Deny>all</Deny><Order>Allow,Deny</Order></AdminServer></Root>");
    const WDXAdminAdaptorSettings s = WDXAdminAdaptorSettings::read(root, 4);
    EXPECT_EQ("10.0.0.1", kvrtest::utf8(s.allow));
    EXPECT_EQ("all", kvrtest::utf8(s.deny));
    EXPECT_EQ("Allow,Deny", kvrtest::utf8(s.order));
    EXPECT_EQ("Deny,Allow", kvrtest::utf8(WDXAdminAdaptorSettings::read(configOf("<Root/>"), 4).order));
}

TEST(WDXAdminAdaptorTest, FirstByteSelectsTheTransport)
{
    const struct {
        uint8_t byte;
        const char* transport;
    } cases[] = {
        {0x03, "RTMPTransport"}, {0x06, "RTMPTransport"}, {0x00, "RTMPTransport"}, {0x80, "RTMPTransport"},
        {0xFF, "RTMPTransport"}, {0x05, "HTTPTransport"}, {'G', "HTTPTransport"}, {0x04, "HTTPTransport"},
        {0x07, "HTTPTransport"}, {0x7F, "HTTPTransport"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.transport, kvrtest::utf8(ZQString(WDXAdminAdaptor::transportForFirstByte(c.byte))))
            << int(c.byte);
}

int connectTo(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

SockAddrStore loopback(int port)
{
    return SockAddrStore(ZQString(u"127.0.0.1"), SockAddrStore::ResolveByAddr, short(port), AF_INET,
                         SockAddrStore::ProtoTCP);
}

class AdaptorFixture : public ::testing::Test {
protected:
    void startAdaptor(const std::string& xml)
    {
        scheduler.reset(new ZQEventScheduler(2));
        ASSERT_TRUE(scheduler->start(2, 1));
        adaptor.reset(new WDXAdminAdaptor());
        adaptor->setConfigRoot(configOf(xml));
        adaptor->setScheduler(scheduler.get());
        adaptor->setAddresses({loopback(0)});
        adaptor->setConnectionFactory(&factory);
        ASSERT_TRUE(adaptor->init());
        port = adaptor->getListenPort(0);
        ASSERT_GT(port, 0);
    }
    void TearDown() override
    {
        if (adaptor) {
            EXPECT_TRUE(adaptor->term());
        }
        adaptor.reset();
        if (scheduler)
            scheduler->stop();
    }

    admintest::RecordingFactory factory;
    std::unique_ptr<ZQEventScheduler> scheduler;
    std::unique_ptr<WDXAdminAdaptor> adaptor;
    int port = 0;
};

// Real connections over loopback: the whole first read reaches the chosen
// transport, dispatch byte first; a connection closed before sending gets
// no transport.
TEST_F(AdaptorFixture, ConnectionsAreDispatchedByTheirFirstByte)
{
    startAdaptor("<Root/>");
    int quiet = connectTo(port);
    ASSERT_GE(quiet, 0);
    ::close(quiet);
    const std::string http = "GET /admin/getKVRStatus?auser=a&apswd=b HTTP/1.1\r\nHost: x\r\n\r\n";
    int h = connectTo(port);
    ASSERT_GE(h, 0);
    ASSERT_EQ(ssize_t(http.size()), ::write(h, http.data(), http.size()));
    ASSERT_TRUE(kvrtest::waitUntil("the HTTP bytes", [&] { return factory.record.received(0) == http; },
                                   std::chrono::seconds(10)));
    const std::string rtmp("\x03\x01\x02\x03", 4);
    int r = connectTo(port);
    ASSERT_GE(r, 0);
    ASSERT_EQ(4, ::write(r, rtmp.data(), rtmp.size()));
    ASSERT_TRUE(kvrtest::waitUntil("the RTMP bytes", [&] { return factory.record.received(1) == rtmp; },
                                   std::chrono::seconds(10)));
    // A second read on a dispatched connection goes to the same transport.
    ASSERT_EQ(3, ::write(h, "abc", 3));
    ASSERT_TRUE(kvrtest::waitUntil("the second HTTP read", [&] { return factory.record.received(0) == http + "abc"; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ((std::vector<std::string>{"http", "rtmp"}), factory.record.madeKinds());
    ::close(h);
    ::close(r);
}

// A handler as the production ones are: execute never answers, and
// onTimeout is the base's (counted).
class NeverAnswering : public IAdminCmdHandler {
public:
    using IAdminCmdHandler::IAdminCmdHandler;
    bool execute(plq::ZQMessagePtr) override { return true; }
    void onTimeout() override
    {
        timeouts.fetch_add(1);
        IAdminCmdHandler::onTimeout();
    }
    std::atomic<int> timeouts{0};
};

TEST_F(AdaptorFixture, PendingCommandsAndTheirExpiry)
{
    startAdaptor(limits("", "<CmdIdleTime>1</CmdIdleTime><GCInterval>1</GCInterval>"));
    ASSERT_GE(adaptor->getExpiryEventId(), 0);
    admintest::RecordingReplySession* session = new admintest::RecordingReplySession(adaptor.get());
    IAdminReplySessionPtr held(session);
    auto* handler = new NeverAnswering(admintest::commandMessage("getKVRStatus", 7), held);
    IAdminCmdHandlerPtr ptr(handler);
    const int key = handler->hashCode();
    EXPECT_NE(0, key);
    ASSERT_TRUE(adaptor->addPendingCommand(key, ptr));
    // A key added twice keeps the later handler.
    auto* later = new NeverAnswering(admintest::commandMessage("getKVRStatus", 8), held);
    IAdminCmdHandlerPtr laterPtr(later);
    adaptor->addPendingCommand(later->hashCode(), laterPtr);
    EXPECT_EQ(handler, adaptor->findPendingCommand(key).Ptr());
    EXPECT_FALSE(adaptor->findPendingCommand(-12345));

    // Each command that never replies is answered once, by its onTimeout,
    // within a few passes, and leaves the table.
    ASSERT_TRUE(kvrtest::waitUntil("the time-out replies", [&] { return session->replies().size() == 2; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(0u, adaptor->pendingCount());
    EXPECT_TRUE(handler->isAnswered());
    // Exactly one time-out each, and a further pass adds none.
    EXPECT_EQ(1, handler->timeouts.load());
    EXPECT_EQ(1, later->timeouts.load());
    adaptor->expireCommands(0);
    EXPECT_EQ(1, handler->timeouts.load());
    EXPECT_EQ(1, later->timeouts.load());
    EXPECT_EQ(2u, session->replies().size());
    auto commands = session->commands();
    ASSERT_EQ(2u, commands.size());
    for (auto& c : commands) {
        EXPECT_STREQ("_error", c->getMethodName());
        ZQDataArray* record = c->getArg(0).getObject();
        ASSERT_NE(nullptr, record);
        EXPECT_STREQ("error", record->get("level").getString());
        EXPECT_STREQ("Request timed out", record->get("description").getString());
    }
    // Replies keep their transaction ids, so the HTTP side can match them.
    EXPECT_EQ(7.0, commands[0]->getTransactionId().getNumber() + commands[1]->getTransactionId().getNumber() - 8.0);
}

TEST_F(AdaptorFixture, NoExpiryWithIdleTimeMinusOneAndCoreEnds)
{
    startAdaptor(limits("", "<CmdIdleTime>-1</CmdIdleTime><MinCmdThreads>2</MinCmdThreads>"));
    EXPECT_EQ(-1, adaptor->getExpiryEventId());
    IAdminReplySessionPtr held(new admintest::RecordingReplySession(adaptor.get()));
    auto* handler = new admintest::SilentHandler(admintest::commandMessage("kvrCommand", 3), held);
    IAdminCmdHandlerPtr ptr(handler);
    handler->addReachedCore(12);
    handler->addReachedCore(13);
    adaptor->addPendingCommand(handler->hashCode(), ptr);
    // A command that awaits no core is not completed by a core's end.
    auto* local = new admintest::SilentHandler(admintest::commandMessage("getKVRStatus", 4), held);
    IAdminCmdHandlerPtr localPtr(local);
    adaptor->addPendingCommand(local->hashCode(), localPtr);
    adaptor->coreSessionClosed(12);
    EXPECT_EQ(0, handler->timeouts.load());
    adaptor->coreSessionClosed(13);
    EXPECT_EQ(1, handler->timeouts.load());
    adaptor->coreSessionClosed(13);
    adaptor->coreSessionClosed(14);
    EXPECT_EQ(1, handler->timeouts.load());
    EXPECT_EQ(0, local->timeouts.load());
    adaptor->removePendingCommand(local->hashCode());
    // Work runs on the pools, which delete each item after it ran.
    struct Work : ZQThreadPoolHandler {
        std::atomic<int>* ran;
        void run() override { ran->fetch_add(1); }
    };
    std::atomic<int> ran{0};
    auto* w = new Work;
    w->ran = &ran;
    ASSERT_TRUE(adaptor->addCommandWork(w));
    auto* s = new Work;
    s->ran = &ran;
    ASSERT_TRUE(adaptor->addSingleWork(s));
    EXPECT_TRUE(kvrtest::waitUntil("the work items", [&] { return ran.load() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(1u, adaptor->pendingCount());
    EXPECT_TRUE(adaptor->term());
    EXPECT_EQ(0u, adaptor->pendingCount());
    EXPECT_FALSE(adaptor->addCommandWork(nullptr));
    adaptor.reset();
}

TEST(WDXAdminAdaptorStopCoreTest, AsksTheMasterThroughTheQueue)
{
    WDXAdminAdaptor adaptor;
    ZQString member;
    unsigned type = 0;
    std::string bytes;
    adaptor.setQueuePoster([&](const ZQString& m, unsigned t, const ZQMBString& b) {
        member = m;
        type = t;
        bytes.assign(b.c_str(), size_t(b.size()));
        return true;
    });
    adaptor.stopCore(4242);
    EXPECT_EQ("Master", kvrtest::utf8(member));
    EXPECT_EQ(110u, type);
    ZQCommand c(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()));
    EXPECT_STREQ("StopCore", c.getMethodName());
    ASSERT_GE(c.argCount(), 1);
    EXPECT_EQ(4242.0, c.getArg(c.argCount() - 1).getNumber());
}

// The HTTP administration connection of the session test: it keeps the
// administrator it was made for.
class GateSession : public IWDXHttpAdminSession {
public:
    GateSession(IAdminCommandAdaptor* adaptor, const ZQAdminInfoPtr& admin) : IWDXHttpAdminSession(adaptor), m_admin(admin)
    {
    }
    bool send(const plq::ZQMessagePtr&) override { return true; }
    ZQAdminInfoPtr getAdminInfo() const override { return m_admin; }
    bool callMethod(const ZQAdminReqRespPtr&) override { return false; }

private:
    ZQAdminInfoPtr m_admin;
};

class GateFactory : public admintest::RecordingFactory {
public:
    IWDXHttpAdminSessionPtr newHttpSession(WDXAdminAdaptor* adaptor, const ZQAdminInfoPtr& admin) override
    {
        return IWDXHttpAdminSessionPtr(new GateSession(adaptor, admin));
    }
};

TEST(WDXAdminAdaptorSessionsTest, HttpSessionsAreKeptPerUserAndVirtualHost)
{
    WDXAdminAdaptor adaptor;
    ZQAdminInfoPtr admin(new ZQAdminInfo(ZQString(u"root"), ZQString(u"pw"), ZQString(), ZQString(), ZQString(),
                                         ZQString()));
    // Without a factory no session is made.
    EXPECT_EQ(nullptr, adaptor.openSession(admin, ZQString(u"root"), ZQString(u"a")).Ptr());
    GateFactory factory;
    adaptor.setConnectionFactory(&factory);
    IWDXHttpAdminSessionPtr s = adaptor.openSession(admin, ZQString(u"root"), ZQString(u"Alpha"));
    ASSERT_NE(nullptr, s.Ptr());
    EXPECT_EQ(admin.Ptr(), s->getAdminInfo().Ptr());
    // Host names match without regard to case; user names with it.
    EXPECT_EQ(s.Ptr(), adaptor.findSession(ZQString(u"root"), ZQString(u"alpha")).Ptr());
    EXPECT_EQ(nullptr, adaptor.findSession(ZQString(u"Root"), ZQString(u"Alpha")).Ptr());
    EXPECT_EQ(nullptr, adaptor.findSession(ZQString(u"root"), ZQString(u"other")).Ptr());
    EXPECT_EQ(nullptr, adaptor.openSession(ZQAdminInfoPtr(), ZQString(u"x"), ZQString(u"y")).Ptr());
    EXPECT_TRUE(adaptor.removeHttpConnection(WDXAdminAdaptor::sessionKey(ZQString(u"root"), ZQString(u"Alpha"))));
    EXPECT_EQ(nullptr, adaptor.findSession(ZQString(u"root"), ZQString(u"Alpha")).Ptr());
}

} // namespace

namespace {

// An adaptor whose listener thread stays in the making of a channel until
// the test lets it go.
class StuckListenerAdaptor : public WDXAdminAdaptor {
public:
    ZQObjectPtr createChannel(int32_t id, ZQObjectPtr* out, bool flag, int listenerFlag) override
    {
        entered.store(true);
        while (!released.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return WDXAdminAdaptor::createChannel(id, out, flag, listenerFlag);
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
};

} // namespace

// A listener thread that is still running when the wait is over: term fails
// and the plug-in's library is marked as still in use.
TEST(WDXAdminAdaptorStopTest, TermFailsWhileAListenerThreadStillRuns)
{
    WDXRoot::resetProcessStateForTests();
    ZQProtocolAdaptor::setStopWaitPasses(1);
    ZQEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(1, 1));
    admintest::RecordingFactory factory;
    const long before = zqGetThreadCount();
    {
        StuckListenerAdaptor adaptor;
        adaptor.setConfigRoot(configOf(limits("", "")));
        adaptor.setScheduler(&scheduler);
        adaptor.setAddresses({loopback(0)});
        adaptor.setConnectionFactory(&factory);
        ASSERT_TRUE(adaptor.init());
        const int fd = connectTo(adaptor.getListenPort(0));
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(kvrtest::waitUntil("the listener in createChannel", [&] { return adaptor.entered.load(); },
                                       std::chrono::seconds(10)));
        EXPECT_FALSE(WDXRoot::undrained());
        EXPECT_FALSE(adaptor.term());
        EXPECT_TRUE(WDXRoot::undrained());
        adaptor.released.store(true);
        ::close(fd);
        // The thread ends on its own once let go; the engine it served is
        // stopped by a second term, and the adaptor goes only after every
        // thread of it is gone.
        EXPECT_TRUE(adaptor.term());
        EXPECT_TRUE(kvrtest::waitUntil("the adaptor's threads gone", [&] { return zqGetThreadCount() <= before; },
                                       std::chrono::seconds(20)));
    }
    scheduler.stop();
    ZQProtocolAdaptor::setStopWaitPasses(60);
    WDXRoot::resetProcessStateForTests();
}
