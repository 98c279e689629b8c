// RTMP administrators against the administration server itself on
// 127.0.0.1: its adaptor makes a WDXClientSession for each RTMP connection,
// logins go through the server's login door against a configuration tree,
// and rtmpdump sees the success or the one rejection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "control/plqmg_control_http/admin/session/WDXAdminServerServices.h"
#include "tests/PLQMGUtils/ChildRunTestSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"

namespace {

// The configuration of a conf tree, a scheduler of its own, no root queue.
class Root : public IAdminRoot {
public:
    explicit Root(const std::string& file) : m_file(file.c_str()), m_scheduler(2) { m_scheduler.start(2, 1); }
    ~Root() override { m_scheduler.stop(); }
    ZQConfigNodePtr configRoot() override { return ZQConfig::processFile(m_file); }
    ZQString configFile() override { return m_file; }
    ZQEventScheduler* scheduler() override { return &m_scheduler; }
    ZQIpcQueue* rootQueue() override { return nullptr; }
    ZQString startupVariable(const char16_t*) override { return ZQString(); }
    void addMonitorWatch(int, int) override {}
    void onRootIpcMessage(int, unsigned, unsigned, const unsigned char*, unsigned) override {}

private:
    ZQString m_file;
    ZQEventScheduler m_scheduler;
};

// RTMP connections get the session; HTTP ones are closed (not served here).
class Factory : public IAdminConnectionFactory {
public:
    explicit Factory(WDXAdminServerServices& services) : m_services(services) {}
    ZQTransportPtr newHttpTransport(WDXAdminAdaptor*) override { return ZQTransportPtr(); }
    IWDXClientSession* newClientSession(WDXAdminAdaptor* adaptor) override
    {
        return m_services.newClientSession(adaptor);
    }

private:
    WDXAdminServerServices& m_services;
};

int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

} // namespace

TEST(WDXAdminServerSessions, RtmpdumpLogsInThroughTheServer)
{
    if (!exists("/usr/bin/rtmpdump"))
        GTEST_SKIP() << "rtmpdump is not installed";
    const int port = freePort();
    admintest::AdminConfTree tree("<HostPort>127.0.0.1:" + std::to_string(port) + "</HostPort>");
    Root root(tree.mainFile());
    WDXAdminServer server(&root, ZQString(u"wdxserver_sessions"));
    WDXAdminServerServices services(&server);
    Factory factory(services);
    ASSERT_TRUE(server.startup());
    server.getAdaptor()->setConnectionFactory(&factory);
    ASSERT_TRUE(server.run());

    const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/admin";
    const std::string good = tree.mainFile() + ".good.log";
    childrun::wait(childrun::spawnLogged({"/usr/bin/rtmpdump", "-z", "-r", url, "--conn", "S:root", "--conn",
                                          "S:rootpw", "-y", "logs/system", "-v", "-o", "/dev/null", "-m", "3"},
                                         good),
                   30);
    std::string log = readFile(good);
    EXPECT_NE(log.find("NetConnection.Connect.Success"), std::string::npos) << log;

    const std::string bad = tree.mainFile() + ".bad.log";
    int status = childrun::wait(
        childrun::spawnLogged({"/usr/bin/rtmpdump", "-z", "-r", url, "--conn", "S:root", "--conn", "S:wrong", "-y",
                               "logs/system", "-v", "-o", "/dev/null", "-m", "20"},
                              bad),
        30);
    log = readFile(bad);
    EXPECT_NE(status, -1) << log;
    EXPECT_NE(log.find("kvr.request.rejected"), std::string::npos) << log;
    EXPECT_NE(log.find("<close>"), std::string::npos) << log;
    EXPECT_EQ(log.find("NetConnection.Connect.Success"), std::string::npos) << log;
    EXPECT_TRUE(server.shutdown());
}
