// RTMP administrators against the administration server itself on
// 127.0.0.1: its adaptor makes a WDXClientSession for each RTMP connection,
// logins go through the server's login door against a configuration tree,
// and rtmpdump sees the success or the one rejection.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "control/plqmg_control_http/admin/session/WDXAdminServerServices.h"
#include "tests/PLQMGUtils/ChildRunTestSupport.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/AdminServerTestSupport.h"

namespace {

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
    admintest::AdminConfTree tree;
    admintest::TestRoot root(tree.mainFile());
    std::unique_ptr<WDXAdminServer> started;
    const int port = admintest::startOnFreePort([&](int picked) {
        tree.setAdminServer("<HostPort>127.0.0.1:" + std::to_string(picked) + "</HostPort>");
        started.reset();
        started.reset(new WDXAdminServer(&root, ZQString(u"wdxserver_sessions")));
        started->setFallbackPort(picked);
        return started->startup();
    });
    ASSERT_GT(port, 0);
    WDXAdminServer& server = *started;
    WDXAdminServerServices services(&server);
    Factory factory(services);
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
