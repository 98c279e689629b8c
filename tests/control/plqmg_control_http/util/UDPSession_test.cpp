// Datagrams through the engine: socat's echo over UDP, the session and
// transport forwarding, and a source address kept whole.
#include "control/plqmg_control_http/util/UDPSession.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "PLQMGUtils/UDPConnection.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

namespace {

class EchoSession : public UDPSession {
public:
    explicit EchoSession(ZQAsyncIO* engine) : UDPSession(engine) {}
    bool queueRead() override { return m_engine->readAsync(int32_t(m_id)); }
    void onReadComplete(const ZQBuffer& buffer, uint32_t bytes, const SockAddrStore& from, int fromLength) override
    {
        lastFromLength = fromLength;
        received.fetch_add(bytes);
        m_engine->writeTo(int32_t(m_id), buffer.begin(), buffer.length(), &from);
    }
    std::atomic<uint64_t> received{0};
    int lastFromLength = 0;
};

class EchoUdpAdaptor : public UDPProtocolAdaptor {
public:
    EchoUdpAdaptor() : UDPProtocolAdaptor(u"EchoUdp") {}
    ~EchoUdpAdaptor() override { stop(); }
    UDPSessionPtr createSession() override
    {
        session = UDPSessionPtr(new EchoSession(this));
        return session;
    }
    UDPSessionPtr session;
};

class UDPSessionTest : public ::testing::Test {
protected:
    void SetUp() override { SockAddrStore::Init(false); }
    int start(EchoUdpAdaptor& a)
    {
        ZQIOSettings s;
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoUDP)};
        EXPECT_TRUE(a.start(s, addresses));
        return a.getBoundPort(0);
    }
};

TEST_F(UDPSessionTest, SocatGetsTenMegabytesBack)
{
    EchoUdpAdaptor a;
    int port = start(a);
    ASSERT_GT(port, 0);
    auto dir = std::filesystem::temp_directory_path() / ("kvr-udp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string data(10 * 1024 * 1024, '\0');
    std::mt19937 rng(11);
    for (auto& c : data)
        c = char(rng());
    std::ofstream(dir / "in.bin", std::ios::binary).write(data.data(), std::streamsize(data.size()));
    // Datagrams of 1024 bytes; the pipe's pace keeps socat from outrunning
    // the loopback buffers.
    std::string cmd = "set -o pipefail; cat " + (dir / "in.bin").string() + " | socat -t 5 -b 1024 - UDP:127.0.0.1:" +
                      std::to_string(port) + " > " + (dir / "out.bin").string();
    std::string shell = "bash -c '" + cmd + "'";
    ASSERT_EQ(0, std::system(shell.c_str()));
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.size(), back.size());
    EXPECT_TRUE(back == data);
    EXPECT_EQ(int(sizeof(sockaddr_in)), static_cast<EchoSession*>(a.session.Ptr())->lastFromLength);
    std::filesystem::remove_all(dir);
}

TEST_F(UDPSessionTest, TransportForwardsToItsSession)
{
    UDPTransport empty(5, nullptr, UDPSessionPtr());
    EXPECT_FALSE(empty.canGC());
    EXPECT_FALSE(empty.queueRead());
    UDPSessionPtr session(new UDPSession(nullptr));
    UDPTransport t(7, nullptr, session);
    EXPECT_EQ(7u, session->getId());
    EXPECT_TRUE(t.canGC());
    EXPECT_TRUE(t.queueRead());
    EXPECT_TRUE(t.queueWrite());
    UDPTransport copy(t);
    EXPECT_EQ(7u, copy.getId());
    EXPECT_TRUE(t.onDisconnect());
    EXPECT_EQ(0u, session->getId());
    EXPECT_EQ(0u, t.getId());
    EXPECT_FALSE(t.disconnect());
}

TEST_F(UDPSessionTest, DatagramReadKeepsAnIpv6SourceWhole)
{
    UDPConnection conn(false, AF_INET6);
    EXPECT_FALSE(conn.readAsync(nullptr, 0)); // not attached
    EXPECT_EQ(int(sizeof(sockaddr_storage)), conn.getReadAddressRoom());
    // Without a socket a datagram write sends nothing: 0.
    conn.close();
    SockAddrStore to(u"::1", SockAddrStore::ResolveByAddr, 9, AF_INET6, SockAddrStore::ProtoUDP);
    EXPECT_EQ(0, conn.writeTo("x", 1, &to));
}

} // namespace
