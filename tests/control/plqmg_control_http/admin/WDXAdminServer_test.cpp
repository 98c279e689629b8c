/*
 * Runs the administration server inside the test process: address parsing, real listening on the
 * loopback, queue messages, bandwidth sampling and the result records. A listening server goes
 * through startup(), run() and shutdown(), and the tests look at its port from outside with a
 * plain connect. Where a free port is needed, the configuration is rewritten and a new server made
 * for the picked port. Statistics meet through a shared name: a ZQServerStats object opened with
 * the server's name publishes counters that the server then adds up. The root object stands in for
 * the host and records what the server asks of it.
 */
#include "control/plqmg_control_http/admin/WDXAdminServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQThread.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/AdminServerTestSupport.h"

namespace {

using kvrtest::utf8;

using admintest::TestRoot;

// True when something accepts on the loopback port. A port that is merely bound refuses the
// connection, so the tests can hold a port themselves and still see whether the server listens
// there.
bool canConnect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Wraps the fragment in a minimal configuration and renders each address as ip:port, so that a
// whole list can be compared at once.
std::vector<std::string> addressTexts(const std::string& adminServer, bool* fallback)
{
    ZQConfigNodePtr root = ZQConfig::processString(ZQString(("<Root><AdminServer>" + adminServer + "</AdminServer></Root>").c_str()));
    std::vector<std::string> out;
    for (const SockAddrStore& a : WDXAdminServer::configuredAddresses(root, fallback))
        out.push_back(utf8(a.getIp()) + ":" + std::to_string(uint16_t(a.getPort())));
    return out;
}

TEST(WDXAdminServerTest, ListeningAddresses)
{
    const struct {
        std::string xml;
        std::vector<std::string> addresses;
        bool fallback;
    } cases[] = {
        // Without HostPort only the local host listens, never every address.
        {"", {"127.0.0.1:2222"}, true},
        {"<HostPort>1111</HostPort>", {"127.0.0.1:2222"}, true},
        {"<HostPort>127.0.0.1:0,-5,abc</HostPort>", {"127.0.0.1:2222"}, true},
        {"<HostPort>127.0.0.1:1111,1112</HostPort>", {"127.0.0.1:1111", "127.0.0.1:1112"}, false},
        {"<HostPort>127.0.0.1:,1111</HostPort>", {"127.0.0.1:1111"}, false},
        {"<HostPort>  </HostPort><HostPort>127.0.0.2:1113</HostPort>", {"127.0.0.2:1113"}, false},
        // An explicit empty host is every address, as configured.
        {"<HostPort>:1114</HostPort>", {"0.0.0.0:1114"}, false},
    };
    for (const auto& c : cases) {
        // Preset to false, so a true row shows that the call itself set the flag.
        bool fallback = false;
        EXPECT_EQ(c.addresses, addressTexts(c.xml, &fallback)) << c.xml;
        EXPECT_EQ(c.fallback, fallback) << c.xml;
    }
}

// The core protocol's address: host and port, port 11110 when none is
// given; read, never listened on.
TEST(WDXAdminServerTest, IpcHostPort)
{
    const struct {
        std::string xml;
        std::string address;
    } cases[] = {
        {"", "0.0.0.0:11110"},
        {"<IpcHostPort>127.0.0.1:1935</IpcHostPort>", "127.0.0.1:1935"},
        {"<IpcHostPort> 127.0.0.2 </IpcHostPort>", "127.0.0.2:11110"},
        {"<IpcHostPort>127.0.0.1:</IpcHostPort>", "127.0.0.1:11110"},
        {"<IpcHostPort>127.0.0.1:70000</IpcHostPort>", "127.0.0.1:11110"},
        {"<IpcHostPort>:1200</IpcHostPort>", "0.0.0.0:1200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        ZQConfigNodePtr root =
            ZQConfig::processString(ZQString(("<Root><AdminServer>" + c.xml + "</AdminServer></Root>").c_str()));
        SockAddrStore a;
        // Success is expected even for the empty element, whose address consists of defaults
        // alone.
        ASSERT_TRUE(WDXAdminServer::ipcAddress(root, a));
        EXPECT_EQ(c.address, utf8(a.getIp()) + ":" + std::to_string(uint16_t(a.getPort())));
    }

    // The core protocol's port is held by the test, so nobody else listens
    // on it.
    const admintest::HeldPort held;
    const int ipcPort = held.port();
    ASSERT_GT(ipcPort, 0);
    admintest::AdminConfTree tree;
    TestRoot root(tree.mainFile());
    std::unique_ptr<WDXAdminServer> server;
    // The callback may run more than once, each time with another port, so it must write the
    // configuration and build the server from the start.
    const int port = admintest::startOnFreePort([&](int picked) {
        tree.setAdminServer("<HostPort>127.0.0.1:" + std::to_string(picked) + "</HostPort><IpcHostPort>127.0.0.1:" +
                            std::to_string(ipcPort) + "</IpcHostPort>");
        // Destroys the previous server first. With reset(new ...) alone the second server would be
        // constructed while the first still exists.
        server.reset();
        server.reset(new WDXAdminServer(&root, ZQString(u"wdxserver_ipc")));
        // Sends the fallback to the picked port as well; otherwise a failed bind could end on the
        // fixed fallback port and the checks below would look at the wrong one.
        server->setFallbackPort(picked);
        return server->startup();
    });
    ASSERT_GT(port, 0);
    ASSERT_EQ(1u, server->getIpcAddress().size());
    EXPECT_EQ(ipcPort, int(uint16_t(server->getIpcAddress()[0].getPort())));
    ASSERT_TRUE(server->run());
    EXPECT_TRUE(canConnect(port));
    // The address was read, as the lines above show, yet nothing accepts on it: the test only
    // holds the port.
    EXPECT_FALSE(canConnect(ipcPort));
    EXPECT_TRUE(server->shutdown());
}

TEST(WDXAdminServerTest, StartsListensAndStops)
{
    admintest::AdminConfTree tree;
    TestRoot root(tree.mainFile());
    {
        std::unique_ptr<WDXAdminServer> server;
        const int port = admintest::startOnFreePort([&](int picked) {
            tree.setAdminServer("<HostPort>127.0.0.1:" + std::to_string(picked) + "</HostPort>");
            server.reset();
            server.reset(new WDXAdminServer(&root, ZQString(u"wdxserver_start")));
            // The instance is already set by the constructor, before startup() has run.
            EXPECT_EQ(server.get(), WDXAdminServer::instance());
            server->setFallbackPort(picked);
            return server->startup();
        });
        ASSERT_GT(port, 0);
        // During startup the server asks the root for a watch with a period of 60 seconds. The
        // kind recorded here is the one handed back through onMonitor().
        EXPECT_EQ(60, root.watchSeconds);
        EXPECT_EQ("KVR", utf8(server->getServiceName()));
        EXPECT_EQ(int(WDXAdminServer::kBandwidthWatch), root.watchKind);
        ASSERT_TRUE(server->getVHostMgr() != nullptr);
        ASSERT_TRUE(server->run());
        EXPECT_TRUE(canConnect(port));
        ASSERT_EQ(1u, server->getAdaptor()->getListeners().size());
        EXPECT_EQ("127.0.0.1", utf8(server->getAdaptor()->getListeners()[0]->getAddress().getIp()));
        // The login door uses the server's configuration.
        ZQAdminInfoPtr admin;
        WDXLoginRequest r{ZQString(u"root"), ZQString(u"rootpw"), ZQString(), SockAddrStore(ZQString(u"127.0.0.1"),
                          SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
        EXPECT_EQ(WDXAdminLogin::LOGIN_ACCEPTED, server->getLogin()->login(r, admin));
        EXPECT_TRUE(server->shutdown());
        EXPECT_FALSE(canConnect(port));
    }
    // The inner block has destroyed the server by now, so the global pointer must be cleared and
    // not left dangling.
    EXPECT_EQ(nullptr, WDXAdminServer::instance());
}

TEST(WDXAdminServerTest, NoAdministratorNoListener)
{
    // The port is held by the test (others may bind it, nobody listens), so
    // only the server could listen on it.
    const admintest::HeldPort held(true);
    const int port = held.port();
    ASSERT_GT(port, 0);
    kvrtest::TempDir dir;
    ::mkdir((dir.path() + "/_defaultRoot_").c_str(), 0700);
    // The single administrator has an empty password, which does not count as being able to log
    // in. Startup must refuse before it opens a listener.
    kvrtest::writeFile(dir.path() + "/http.xml", "<Root><AdminServer><HostPort>127.0.0.1:" + std::to_string(port) +
                                                     "</HostPort></AdminServer><UserList><User name=\"admin\">"
                                                     "<Password></Password></User></UserList></Root>");
    TestRoot root(dir.path() + "/http.xml");
    kvrtest::SinkScope sink;
    WDXAdminServer server(&root, ZQString(u"wdxserver_noadmin"));
    server.setFallbackPort(port);
    EXPECT_FALSE(server.startup());
    EXPECT_FALSE(canConnect(port));
    EXPECT_TRUE(sink->saw("no administrator can log in"));
}

TEST(WDXAdminServerTest, BusyPortFailsTheStartInsteadOfTheProcess)
{
    const admintest::HeldPort holder(false, true);
    const int port = holder.port();
    ASSERT_GT(port, 0);
    admintest::AdminConfTree tree("<HostPort>127.0.0.1:" + std::to_string(port) + "</HostPort>");
    TestRoot root(tree.mainFile());
    kvrtest::SinkScope sink;
    {
        WDXAdminServer server(&root, ZQString(u"wdxserver_busy"));
        // The fallback is the same busy port here.
        server.setFallbackPort(port);
        // The failure comes back as false, with two messages: the summary, and the address that
        // could not be used.
        EXPECT_FALSE(server.startup());
        EXPECT_TRUE(sink->saw("No listener could be created for admin."));
        EXPECT_TRUE(sink->saw("cannot listen on 127.0.0.1:" + std::to_string(port)));
    }
}

// Builds a statistics message: the method name carries the adaptor, the first argument the virtual
// host, the second an object of counters. values counts the name too, so 3 adds nothing and 4 adds
// one "extra"; a smaller number still gives three.
plq::ZQMessagePtr statsMessage(const char* adaptor, const char* vhost, int values)
{
    ZQCommand c;
    c.setMethodName(adaptor);
    c.addArg(ZQAmfValue(vhost));
    ZQDataArrayPtr object(new ZQDataArray());
    ZQAmfValue n;
    n.setNumber(1234.0);
    object->append("bytes_in", n);
    // The same value object is reused for the next two entries. 7.9 must arrive as 7, "MSG_IN"
    // must match in spite of its capitals, and "unknown" must be ignored.
    n.setNumber(7.9);
    object->append("MSG_IN", n);
    object->append("unknown", n);
    ZQAmfValue o;
    o.setContainer(object.Ptr(), ZQAmfValue::OBJECT);
    c.addArg(o);
    for (int i = 3; i < values; ++i)
        c.addArg(ZQAmfValue("extra"));
    return c.toDataMessage();
}

TEST(WDXAdminServerTest, QueueMessagesFromMembersOnly)
{
    admintest::AdminConfTree tree;
    TestRoot root(tree.mainFile());
    std::unique_ptr<WDXAdminServer> started;
    ASSERT_GT(admintest::startOnFreePort([&](int picked) {
        tree.setAdminServer("<HostPort>127.0.0.1:" + std::to_string(picked) + "</HostPort>");
        started.reset();
        started.reset(new WDXAdminServer(&root, ZQString(u"wdxserver_queue")));
        started->setFallbackPort(picked);
        return started->startup();
    }), 0);
    WDXAdminServer& server = *started;
    ASSERT_TRUE(server.run());
    const int self = zqGetPID();

    // Statistics of a virtual host not known yet: it is made and counts.
    plq::ZQMessagePtr m = statsMessage("_defaultRoot_", "_defaultVHost_", 3);
    // Hands the message straight to the handler, bypassing the queue, with this process as the
    // sender.
    server.onIpcMessage(self, 200, 0, m->getData(), m->getFill());
    WDXAdminVHostStats stats;
    // The names differ in case from those in the message, so finding 1234 proves that the lookup
    // ignores case and reaches the same entry.
    server.getVHostMgr()->getVHost(ZQString(u"_DEFAULTROOT_"), ZQString(u"_defaultvhost_"))->getStats(stats);
    EXPECT_EQ(1234u, stats.bytesIn);
    EXPECT_EQ(7u, stats.msgIn);
    // Two or four values: dropped.
    plq::ZQMessagePtr four = statsMessage("_defaultRoot_", "_defaultVHost_", 4);
    server.onIpcMessage(self, 200, 0, four->getData(), four->getFill());
    server.getVHostMgr()->getVHost(ZQString(u"_defaultRoot_"), ZQString(u"_defaultVHost_"))->getStats(stats);
    EXPECT_EQ(1234u, stats.bytesIn);

    // 401 from a process that is no member of the queue changes nothing.
    // A core's counters (kind 2) in the same statistics.
    ZQServerStats core(ZQString(u"wdxserver_queue"), 2);
    ZQStatsBlock block;
    block.set64(ZQStatsBlock::BYTES_IN, 5000);
    core.publish(block);
    server.onIpcMessage(999999, 401, 0, nullptr, 0);
    ZQStatsBlock sum;
    int32_t count = 0;
    server.serverStats().aggregate(sum, count);
    EXPECT_EQ(5000u, sum.get64(ZQStatsBlock::BYTES_IN));

    // From a member process (a child on the same queue) it resets. The
    // child stays a member until the parent has seen the reset (its pipe
    // closes).
    int held[2];
    ASSERT_EQ(0, ::pipe(held));
    const pid_t child = ::fork();
    // The child closes its copy of the write end at once. If it kept that copy, its read below
    // would never see the end of file when the parent closes the other one.
    if (child == 0) {
        ::close(held[1]);
        int code = 1;
        // No exception may leave this block, or the child would unwind into its copy of the test.
        // Leaving through _exit also skips the exit handlers and destructors inherited from the
        // parent.
        try {
            struct Member : ZQIpcQueue {
                Member() : ZQIpcQueue(ZQString(u"__KVR_REGISTRY__"), 102400, 100, 2, ZQString(u"tester"), -1, nullptr, 0, 0) {}
                void onIpcMessage(int, unsigned, unsigned, const unsigned char*, unsigned) override {}
            } member;
            if (member.start() && member.post(ZQString(u"admin"), 401, 0)) {
                char byte;
                while (::read(held[0], &byte, 1) > 0)
                    ;
                code = 0;
            }
            member.stop();
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(held[0]);
    // The message travels through the real queue this time, so the reset is awaited and not
    // expected at once.
    EXPECT_TRUE(kvrtest::waitUntil("the reset", [&] {
        ZQStatsBlock s;
        int32_t n = 0;
        server.serverStats().aggregate(s, n);
        return s.get64(ZQStatsBlock::BYTES_IN) == 0;
    }, std::chrono::seconds(10)));
    ::close(held[1]);
    // The write end was closed just before. Waiting first would block for good, because the child
    // ends only after its read returns.
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Preset to 1, so that a 0 shows the rate was really written.
    uint32_t in = 1, out = 1;
    server.getBandwidth(in, out);
    EXPECT_EQ(0u, in);
    // Other types go to the root.
    server.onIpcMessage(self, 107, 0, nullptr, 0);
    // The list is compared as a whole: the messages of type 200 and 401 were not passed on to the
    // root.
    EXPECT_EQ(std::vector<unsigned>{107}, root.rootTypes);
    EXPECT_TRUE(server.shutdown());
}

TEST(WDXAdminServerTest, BandwidthSamples)
{
    admintest::AdminConfTree tree;
    TestRoot root(tree.mainFile());
    // The server is never started here; sampling needs nothing but the shared statistics of its
    // name.
    WDXAdminServer server(&root, ZQString(u"wdxserver_bw"));
    ZQServerStats core(ZQString(u"wdxserver_bw"), 2);
    ZQStatsBlock block;
    block.set64(ZQStatsBlock::BYTES_IN, 0);
    core.publish(block);
    // Sets the baseline. A rate needs two samples and the time between them.
    server.sampleBandwidth();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    block.set64(ZQStatsBlock::BYTES_IN, 100000);
    block.set64(ZQStatsBlock::BYTES_OUT, 50000);
    core.publish(block);
    // The watch callback takes the second sample, just as a direct call to sampleBandwidth()
    // would.
    server.onMonitor(WDXAdminServer::kBandwidthWatch);
    uint32_t in = 0, out = 0;
    server.getBandwidth(in, out);
    // 100000 bytes in 0.2 s or a little more.
    EXPECT_GT(in, 100000u);
    // The sleep lasts at least 0.2 s, and 100000 / 0.2 is 500000 bytes per second, the upper
    // bound. A slow machine lowers the rate, and the lower bound allows for almost a whole second.
    // Half the bytes went out, hence half the rate, with room for rounding.
    EXPECT_LE(in, 500000u);
    EXPECT_NEAR(double(in) / 2, double(out), 2.0);
    // Totals that go backwards keep the rates.
    block.set64(ZQStatsBlock::BYTES_IN, 10);
    // The incoming total falls from 100000 to 10, while the outgoing one stays at 50000. An
    // ordinary sample would set the outgoing rate to 0, so the unchanged pair shows that the whole
    // sample is dropped.
    core.publish(block);
    server.sampleBandwidth();
    uint32_t in2 = 0, out2 = 0;
    server.getBandwidth(in2, out2);
    EXPECT_EQ(in, in2);
    EXPECT_EQ(out, out2);
}

TEST(WDXAdminServerTest, QueueMessageReadersTakeAnyNumber)
{
    // A core-close message whose pid is NaN, infinite or beyond 64 bits
    // reads as pid 0.
    for (double pid : {std::nan(""), 1e300, -1e300, 12.9}) {
        ZQCommand c;
        c.setMethodName("_defaultRoot_");
        for (const char* part : {"v", "a", "i", "k"})
            c.addArg(ZQAmfValue(part));
        ZQAmfValue n;
        // Converting a double that is NaN or out of range to an integer is undefined in C++, so
        // the reader has to test the value first. 12.9 is in range and is cut to 12.
        n.setNumber(pid);
        c.addArg(n);
        plq::ZQMessagePtr m = c.toDataMessage();
        ZQString adaptor, vhost;
        // Starts at -1, so a 0 afterwards was written by the reader.
        int read = -1;
        ASSERT_TRUE(WDXAdminServer::readCloseCore(m->getData(), m->getFill(), adaptor, vhost, read));
        EXPECT_EQ(pid == 12.9 ? 12 : 0, read) << pid;
        EXPECT_EQ("v", utf8(vhost));
    }
}

TEST(WDXAdminServerTest, ResultBuilders)
{
    ZQAmfValue v;
    // The returned record lives inside v, which must therefore outlive it.
    ZQDataArray* record = createResult(v, true, 0x40000474);
    ASSERT_NE(nullptr, record);
    EXPECT_STREQ("status", record->get("level").getString());
    EXPECT_STREQ("Request succeeded.", record->get("code").getString());
    EXPECT_EQ(ZQAmfValue::DATE, record->get("timestamp").getType());
    ZQDataArray* data = addDataArray(record);
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(ZQAmfValue::ECMA_ARRAY, record->get("data").getType());
    // Rewrites the successful record in place: level, code and description change, and the method
    // name is put into the description.
    setErrorResult("getAdmins", 0xC0000424, 0xC000045E, record);
    EXPECT_STREQ("error", record->get("level").getString());
    EXPECT_STREQ("Request failed.", record->get("code").getString());
    EXPECT_STREQ("Method getAdmins is not permitted.", record->get("description").getString());
}

} // namespace
