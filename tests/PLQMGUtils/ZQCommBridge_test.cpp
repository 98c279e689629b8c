// The socket factory: the allow and deny filter table (local peers under
// the lists too), listener errors, a quiet end of accept, connect and
// import on loopback.
#include "PLQMGUtils/ZQCommBridge.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQConnection.h"
#include "tests/WaitSupport.h"

namespace {

class ZQCommBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { SockAddrStore::Init(false); }
};

ZQConnection* peerAt(const char16_t* ip)
{
    auto* c = new ZQConnection(AF_INET);
    c->getPeer() = SockAddrStore(ip, SockAddrStore::ResolveByAddr, 1000, AF_INET, SockAddrStore::ProtoTCP);
    return c;
}

TEST_F(ZQCommBridgeTest, FilterTable)
{
    struct Case {
        const char16_t* peer;
        ZQFilterList allow;
        ZQFilterList deny;
        const char16_t* order;
        bool accepted;
    };
    const Case cases[] = {
        {u"10.1.2.3", {}, {}, u"AD", true},
        {u"10.1.2.3", {u"10.1.2.3"}, {u"10.1.2.3"}, u"DA", true},
        {u"10.1.2.3", {u"10.1.2.3"}, {u"10.1.2.3"}, u"da", true},
        {u"10.1.2.3", {u"10.1.2.3"}, {u"10.1.2.3"}, u"AD", false},
        {u"10.1.2.3", {}, {u"10.9.9.9"}, u"AD", false},
        {u"10.1.2.3", {u"10.1.2.3"}, {}, u"AD", true},
        {u"10.1.2.3", {}, {u"ALL"}, u"DA", false},
        {u"10.1.2.3", {u"All"}, {u"10.1.2.3"}, u"DA", true},
        // Local peers are filtered like any other.
        {u"127.0.0.1", {}, {u"127.0.0.1"}, u"DA", false},
        {u"127.0.0.1", {u"10.1.2.3"}, {}, u"AD", false},
        {u"127.0.0.1", {u"127.0.0.1"}, {}, u"AD", true},
        // An unknown order honours the lists set: deny only...
        {u"10.1.2.3", {}, {u"10.1.2.3"}, u"XY", false},
        {u"10.1.2.4", {}, {u"10.1.2.3"}, u"", true},
        // ...else allow, then deny.
        {u"10.1.2.3", {u"10.1.2.3"}, {u"10.1.2.3"}, u"", false},
        {u"10.1.2.4", {u"10.1.2.3"}, {}, u"", false},
        {u"10.1.2.3", {u"10.1.2.3"}, {}, u"?", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ZQString(c.peer).toMultiByte().c_str() << " order "
                                        << ZQString(c.order).toMultiByte().c_str());
        ZQConnection* conn = peerAt(c.peer);
        EXPECT_EQ(c.accepted, ZQCommBridge::acceptConnection(conn, c.allow, c.deny, c.order, nullptr));
        delete conn;
    }
    EXPECT_FALSE(ZQCommBridge::acceptConnection(nullptr, {}, {}, u"AD", nullptr));
    EXPECT_TRUE(ZQCommBridge::isKnownOrder(u"ad"));
    EXPECT_FALSE(ZQCommBridge::isKnownOrder(u"ADA"));
}

TEST_F(ZQCommBridgeTest, ListenerAcceptsConnectsAndEndsQuietly)
{
    ZQCommBridge bridge;
    SockAddrStore address(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP);
    ZQString error;
    ASSERT_TRUE(bridge.createListener(&address, error, 65536, 65536, 8));
    SockAddrStore local(unsigned(bridge.getListenSocket()), SockAddrStore::GetByLocal, AF_INET);
    uint16_t port = uint16_t(local.getPort());

    // A second listener on the same port fails with the bind message.
    ZQCommBridge other;
    SockAddrStore same(u"127.0.0.1", SockAddrStore::ResolveByAddr, short(port), AF_INET, SockAddrStore::ProtoTCP);
    EXPECT_FALSE(other.createListener(&same, error, -1, -1, 8));
    EXPECT_NE(-1, error.indexOf(u"bind failed!!!"));
    EXPECT_EQ(0, error.indexOf(u"ZQCommBridge::createListener 127.0.0.1:"));
    // A datagram factory has no listener.
    ZQCommBridge datagram(ZQCommBridge::DATAGRAM);
    ZQString untouched = u"x";
    EXPECT_FALSE(datagram.createListener(&same, untouched, -1, -1, 8));
    EXPECT_EQ(ZQString(u"x").toMultiByte().c_str(), std::string(untouched.toMultiByte().c_str()));

    ZQConnection* client = bridge.connect(u"127.0.0.1", port, error, -1, -1, nullptr, nullptr);
    ASSERT_NE(nullptr, client);
    bool failed = true;
    ZQConnection* server = bridge.accept({}, {}, u"AD", nullptr, nullptr, &failed);
    ASSERT_NE(nullptr, server);
    EXPECT_FALSE(failed);
    EXPECT_EQ("127.0.0.1", std::string(server->getPeerAddress().toMultiByte().c_str()));
    EXPECT_EQ(5, client->write("hello", 5, 0));
    char buf[8] = {};
    EXPECT_EQ(5, server->readBlocking(buf, sizeof(buf)));
    EXPECT_EQ("hello", std::string(buf));

    // A refused peer: null, the flag set, the socket closed.
    ZQConnection* second = bridge.connect(u"127.0.0.1", port, error, -1, -1, nullptr, nullptr);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(nullptr, bridge.accept({}, {u"127.0.0.1"}, u"DA", nullptr, nullptr, &failed));
    EXPECT_TRUE(failed);
    EXPECT_EQ(0, second->readBlocking(buf, sizeof(buf)));

    // Closing the listener ends a waiting accept without the error flag:
    // it is closed once this thread sleeps in the accept.
    const pid_t acceptor = ::gettid();
    std::thread closer([&] {
        EXPECT_TRUE(kvrtest::waitUntil("the accept waiting",
                                       [&] { return kvrtest::threadAsleepIn(acceptor, kvrtest::networkWaits()); },
                                       std::chrono::seconds(10)));
        bridge.closeListener();
    });
    failed = true;
    EXPECT_EQ(nullptr, bridge.accept({}, {}, u"AD", nullptr, nullptr, &failed));
    EXPECT_FALSE(failed);
    closer.join();

    // Nothing listens on the port any more.
    EXPECT_EQ(nullptr, bridge.connect(u"127.0.0.1", port, error, -1, -1, nullptr, nullptr));
    EXPECT_EQ("Connect failed", std::string(error.toMultiByte().c_str()));
    delete client;
    delete server;
    delete second;
}

TEST_F(ZQCommBridgeTest, ConnectionEdgeCases)
{
    ZQConnection bare(AF_INET);
    // Without a socket nothing is sent: 0, so the caller closes.
    EXPECT_EQ(0, bare.write("abc", 3, 0));
    EXPECT_EQ(0, bare.write("abc", 0, 0));
    EXPECT_EQ(0, bare.read(nullptr, 0));
    EXPECT_FALSE(bare.readAsync(nullptr, 0));
    EXPECT_FALSE(bare.attach(nullptr));

    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ZQConnection conn(AF_INET);
    conn.setSocket(pair[0]);
    ZQMemoryPtr block(759, nullptr);
    ZQBuffer out;
    out.set(block, 0, 0);
    EXPECT_FALSE(conn.duplicate(0, out));
    ZQMemoryPtr big(760, nullptr);
    out.set(big, 0, 0);
    EXPECT_TRUE(conn.duplicate(0, out));
    EXPECT_EQ(760u, out.length());
    // A record shorter than 760 bytes is refused.
    ZQCommBridge bridge;
    ZQBuffer shortRecord;
    shortRecord.set(big, 0, 759);
    EXPECT_EQ(nullptr, bridge.import(shortRecord));
    // A read that fails for good returns at once instead of waiting.
    ::close(pair[1]);
    conn.close();
    char c;
    EXPECT_EQ(0, conn.readBlocking(&c, 1));
    EXPECT_FALSE(conn.isReadIdle());
}

} // namespace
