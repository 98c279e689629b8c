// The engine on loopback with real peers: socat's echo, closing peers,
// close by identifier, idle collection, a socket exported to a child
// process, 10,000 connections from a child process, term with connections
// open.
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQCommBridge.h"
#include "PLQMGUtils/ZQConnection.h"
#include "PLQMGUtils/ZQTime.h"
#include "tests/PLQMGUtils/ChildRunTestSupport.h"
#include "tests/control/plqmg_control_http/util/EchoAdaptor.h"
#include "tests/WaitSupport.h"

extern char** environ;

namespace {

class ZQAsyncIOTest : public ::testing::Test {
protected:
    void SetUp() override { SockAddrStore::Init(false); }

    int startEcho(EchoAdaptor& a, unsigned threads = 2, unsigned max = 8)
    {
        ZQIOSettings s;
        s.iocpThreads = threads;
        s.maxThreads = max;
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
        EXPECT_TRUE(a.start(s, addresses));
        return a.getListenPort(0);
    }

    static int dial(int port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
        return fd;
    }

    static std::string roundTrip(int fd, const std::string& text)
    {
        EXPECT_EQ(ssize_t(text.size()), ::send(fd, text.data(), text.size(), MSG_NOSIGNAL));
        std::string back(text.size(), '\0');
        size_t got = 0;
        while (got < back.size()) {
            ssize_t n = ::recv(fd, &back[got], back.size() - got, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        back.resize(got);
        return back;
    }

    static std::filesystem::path tempDir()
    {
        auto dir = std::filesystem::temp_directory_path() / ("kvr-asyncio-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        return dir;
    }

    static int runChild(std::vector<std::string> args, int seconds = 90)
    {
        return childrun::run(std::move(args), seconds);
    }
};

TEST_F(ZQAsyncIOTest, SocatGetsTenMegabytesBack)
{
    EchoAdaptor a;
    int port = startEcho(a);
    auto dir = tempDir();
    std::string data(10 * 1024 * 1024, '\0');
    std::mt19937 rng(7);
    for (auto& c : data)
        c = char(rng());
    {
        std::ofstream(dir / "in.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
    }
    std::string cmd = "socat -t 30 -b 65536 - TCP:127.0.0.1:" + std::to_string(port) + " < " +
                      (dir / "in.bin").string() + " > " + (dir / "out.bin").string() + " 2>" + (dir / "err.txt").string();
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
        std::ifstream err(dir / "err.txt");
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        ADD_FAILURE() << text;
    }
    ASSERT_EQ(0, rc);
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == 1; }));
    EXPECT_EQ(0, a.m_doubleDisconnects);
    std::filesystem::remove_all(dir);
}

TEST_F(ZQAsyncIOTest, ClosingPeerGivesOneDisconnect)
{
    EchoAdaptor a;
    int port = startEcho(a);
    for (int i = 0; i < 20; ++i) {
        int fd = dial(port);
        EXPECT_EQ("ping", roundTrip(fd, "ping"));
        ::close(fd);
    }
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == 20; }));
    EXPECT_EQ(0, a.m_doubleDisconnects);
    EXPECT_EQ(a.getStats().plainAdded, a.getStats().plainRemoved);
}

TEST_F(ZQAsyncIOTest, CloseByIdCancelsTheReadAndRemovesOnce)
{
    EchoAdaptor a;
    int port = startEcho(a);
    int fd = dial(port);
    ASSERT_TRUE(a.waitFor([&] { return a.m_ids.size() == 1; }));
    int32_t id = *a.m_ids.begin();
    EXPECT_TRUE(id < 0);
    EXPECT_EQ(0x80020000u & 0xFFFF0000u, uint32_t(id) & 0xFFFF0000u);
    ZQIOHandlePtr h = a.queryHandle(id);
    ASSERT_TRUE(h);
    ASSERT_TRUE(a.waitFor([&] { return h->isReadBusy(); }, 5));
    // The read is posted, so this close leaves the claim to its completion.
    a.close(id, true);
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == 1; }));
    EXPECT_FALSE(a.close(id, true));
    EXPECT_FALSE(a.close(id, false));
    EXPECT_FALSE(a.queryHandle(id));
    EXPECT_EQ(ZQIOHandle::CLAIMED, h->getState());
    // The peer sees the end.
    char c;
    EXPECT_EQ(0, ::recv(fd, &c, 1, 0));
    ::close(fd);
    EXPECT_EQ(0, a.m_doubleDisconnects);
}

TEST_F(ZQAsyncIOTest, CollectIdleClosesSilentConnectionsTheTransportAllows)
{
    EchoAdaptor a;
    a.setIdleCollection(0, 60, 1000);
    int port = startEcho(a);
    int silent = dial(port), busy = dial(port), kept = dial(port);
    ASSERT_TRUE(a.waitFor([&] { return a.m_ids.size() == 3; }));
    std::vector<int32_t> ids(a.m_ids.begin(), a.m_ids.end());
    // The first read stamps the time: age the handles after it.
    for (int32_t id : ids)
        ASSERT_TRUE(a.waitFor([&] { return a.queryHandle(id)->isReadBusy(); }, 5));
    auto now = int64_t(ZQTime::getCurrentTime());
    // Identifiers come in accept order: silent, busy, kept (slots 0, 1, 2).
    std::sort(ids.begin(), ids.end(), [](int32_t x, int32_t y) { return (x & 0xFFFF) < (y & 0xFFFF); });
    for (int32_t id : {ids[0], ids[2]}) {
        a.queryHandle(id)->setLastRead(now - 301);
        a.queryHandle(id)->setLastWrite(now - 301);
    }
    a.queryHandle(ids[1])->setLastRead(now - 200);
    a.queryHandle(ids[1])->setLastWrite(now - 200);
    a.m_canGC = false;
    a.collectIdle(60, 1000);
    EXPECT_FALSE(a.waitFor([&] { return a.m_disconnected > 0; }, 1));
    a.m_canGC = true;
    a.collectIdle(60, 1000);
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == 2; }));
    EXPECT_TRUE(a.queryHandle(ids[1]));
    // Beyond the limit the strict sweep takes anything idle over 60 s.
    a.collectIdle(60, 0);
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == 3; }));
    for (int fd : {silent, busy, kept})
        ::close(fd);
}

TEST_F(ZQAsyncIOTest, TimerCollectsIdleConnections)
{
    EchoAdaptor a;
    a.setIdleCollection(1, 60, 1000);
    int port = startEcho(a);
    int fd = dial(port);
    ASSERT_TRUE(a.waitFor([&] { return a.m_ids.size() == 1; }));
    ZQIOHandlePtr h = a.queryHandle(*a.m_ids.begin());
    ASSERT_TRUE(a.waitFor([&] { return h->isReadBusy(); }, 5));
    auto now = int64_t(ZQTime::getCurrentTime());
    h->setLastRead(now - 400);
    h->setLastWrite(now - 400);
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == 1; }, 10));
    ::close(fd);
}

TEST_F(ZQAsyncIOTest, BlockedWriteTimesOutAndCloses)
{
    EchoAdaptor a;
    a.m_echo = false;
    a.setSendTimeout(300);
    int port = startEcho(a);
    int fd = dial(port);
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(a.waitFor([&] { return a.m_ids.size() == 1; }));
    int32_t id = *a.m_ids.begin();
    // The peer never reads: the write gives up and the connection goes.
    std::vector<char> big(64 * 1024 * 1024, 'w');
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(0, a.write(id, big.data(), unsigned(big.size()), 1));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == 1; }));
    EXPECT_EQ(0, a.write(id, "x", 1, 1));
    ::close(fd);
}

TEST_F(ZQAsyncIOTest, ConnectionWithoutChannelLeavesNothingInThePool)
{
    EchoAdaptor a;
    a.m_refuseChannels = true;
    int port = startEcho(a);
    int fd = dial(port);
    char c;
    EXPECT_EQ(0, ::recv(fd, &c, 1, 0));
    ::close(fd);
    EXPECT_TRUE(a.waitFor([&] { return a.getPool()->sweep(100000, false) == 0; }, 5));
}

TEST_F(ZQAsyncIOTest, ExportedConnectionEchoesInAChildProcess)
{
    const char* child = std::getenv("KVR_ASYNCIO_CHILD");
    ASSERT_NE(nullptr, child);
    int pair[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    // The accepting side: a bare factory, its connection handed over.
    ZQCommBridge bridge;
    SockAddrStore address(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP);
    ZQString error;
    ASSERT_TRUE(bridge.createListener(&address, error, -1, -1, 4));
    SockAddrStore local(unsigned(bridge.getListenSocket()), SockAddrStore::GetByLocal, AF_INET);
    int fd = dial(local.getPort());
    ZQConnection* conn = bridge.accept({}, {}, u"", nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, conn);
    ZQMemoryPtr block(2048, nullptr);
    ZQBuffer record;
    record.set(block, 0, 0);
    ASSERT_TRUE(conn->duplicate(0, record));
    EXPECT_EQ(ZQ_SOCKET_RECORD_SIZE, record.length());
    ASSERT_TRUE(ZQCommBridge::sendRecord(pair[0], record));
    EXPECT_EQ(0u, record.length());
    delete conn;
    std::thread peer([&] {
        EXPECT_EQ("over there", roundTrip(fd, "over there"));
        ::close(fd);
    });
    int rc = runChild({child, "import", std::to_string(pair[1])});
    peer.join();
    EXPECT_EQ(0, rc);
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(ZQAsyncIOTest, TenThousandConnectionsFromAChildAreEchoedAndRemoved)
{
    const char* child = std::getenv("KVR_ASYNCIO_CHILD");
    ASSERT_NE(nullptr, child);
    const int n = 10000;
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < rlim_t(n + 256))
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " is below " << n + 256;
    if (lim.rlim_cur < rlim_t(n + 256)) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    EchoAdaptor a;
    int port = startEcho(a, 4, 8);
    EXPECT_EQ(0, runChild({child, "clients", std::to_string(n), std::to_string(port)}, 120));
    EXPECT_TRUE(a.waitFor([&] { return a.m_disconnected == n; }, 60));
    EXPECT_EQ(n, a.m_created);
    EXPECT_EQ(0, a.m_doubleDisconnects);
}

TEST_F(ZQAsyncIOTest, TermWithConnectionsOpenJoinsEveryWorker)
{
    std::vector<int> fds;
    {
        EchoAdaptor a;
        int port = startEcho(a, 3, 3);
        for (int i = 0; i < 50; ++i)
            fds.push_back(dial(port));
        ASSERT_TRUE(a.waitFor([&] { return a.m_ids.size() == 50; }));
        a.stop();
        EXPECT_EQ(0u, a.getLiveThreads());
        EXPECT_EQ(50, a.m_disconnected);
    }
    for (int fd : fds) {
        char c;
        EXPECT_GE(0, ::recv(fd, &c, 1, 0));
        ::close(fd);
    }
}

TEST_F(ZQAsyncIOTest, InitDefaultsAndThreadGrowthUnderLoad)
{
    {
        EchoAdaptor a;
        a.init(0, 0, 0, 10, 4);
        EXPECT_TRUE(a.waitFor([&] { return a.getLiveThreads() == 10; }, 5));
        a.term();
        EXPECT_EQ(0u, a.getLiveThreads());
    }
    // Two workers, at most 4: echoes that keep both busy add workers.
    EchoAdaptor a;
    int port = startEcho(a, 2, 4);
    std::vector<int> fds;
    for (int i = 0; i < 32; ++i)
        fds.push_back(dial(port));
    std::string big(64 * 1024, 'b');
    std::vector<std::thread> peers;
    for (int fd : fds)
        peers.emplace_back([&, fd] { EXPECT_EQ(big.size(), roundTrip(fd, big).size()); });
    for (auto& t : peers)
        t.join();
    EXPECT_GT(a.getLiveThreads(), 2u);
    EXPECT_LE(a.getLiveThreads(), 4u + 2u);
    for (int fd : fds)
        ::close(fd);
}

TEST_F(ZQAsyncIOTest, ReadSizeDoublesToTheLimitWhenReadsComeFull)
{
    ZQAsyncIO::setReadBufferSize(1 << 20);
    EXPECT_EQ(65536u, ZQAsyncIO::getReadBufferSize());
    ZQAsyncIO::setReadBufferSize(1);
    EXPECT_EQ(128u, ZQAsyncIO::getReadBufferSize());
    ZQAsyncIO::setReadBufferThreshold(250);
    EXPECT_EQ(100u, ZQAsyncIO::getReadBufferThreshold());
    ZQAsyncIO::setReadBufferSize(65536);
    ZQAsyncIO::setReadBufferThreshold(70);
    EchoAdaptor a;
    a.m_echo = false;
    int port = startEcho(a);
    int fd = dial(port);
    ASSERT_TRUE(a.waitFor([&] { return a.m_ids.size() == 1; }));
    ZQIOHandlePtr h = a.queryHandle(*a.m_ids.begin());
    std::vector<uint32_t> sizes{h->getReadSize()};
    std::string chunk(65536, 'x');
    for (int i = 0; i < 6; ++i) {
        uint32_t size = h->getReadSize();
        uint64_t before = a.m_bytesIn.load();
        // Exactly one read's worth, so the read comes in full.
        ASSERT_EQ(ssize_t(size), ::send(fd, chunk.data(), size, MSG_NOSIGNAL));
        ASSERT_TRUE(kvrtest::waitUntil("the read", [&] { return a.m_bytesIn.load() >= before + size; },
                                        std::chrono::seconds(20)));
        ASSERT_TRUE(kvrtest::waitUntil("the next read posted", [&] { return h->isReadBusy(); },
                                        std::chrono::seconds(20)));
        sizes.push_back(h->getReadSize());
    }
    ::close(fd);
    ZQAsyncIO::setReadBufferSize(4096);
    EXPECT_EQ((std::vector<uint32_t>{4096, 8192, 16384, 32768, 65536, 65536, 65536}), sizes);
}

} // namespace
