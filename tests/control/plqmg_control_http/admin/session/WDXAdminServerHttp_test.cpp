// The administration server joined end to end, in this process: the server
// with its connection factory on a free 127.0.0.1 port over a temporary
// configuration tree with one administrator (PBKDF2 password), driven by
// curl and by one raw socket for pipelined requests.
#include <gtest/gtest.h>

#include <string>

#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "control/plqmg_control_http/admin/api/IClientSession.h"
#include "control/plqmg_control_http/admin/session/WDXAdminConnectionFactory.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/AdminServerTestSupport.h"
#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"
#include "tests/control/plqmg_control_http/admin/api/AdminDispatchTestSupport.h"

namespace {

const char kGood[] = "boss:pbkdf-secret";

// Every "<name>" element of doc in order.
std::vector<std::string> elements(const std::string& doc, const std::string& name)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t a = doc.find("<" + name + ">", at);
        if (a == std::string::npos)
            return out;
        const size_t b = doc.find("</" + name + ">", a);
        if (b == std::string::npos)
            return out;
        out.push_back(doc.substr(a + name.size() + 2, b - a - name.size() - 2));
        at = b;
    }
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!admintest::haveTool("curl") || !admintest::haveTool("python3"))
            GTEST_SKIP() << "curl or python3 missing";
        static bool registered = [] {
            IClientSession::registerGatewayHandler("getKVRStatus", &admintest::AnsweringHandler::make);
            // Its handler never replies: the expiry answers it.
            IClientSession::registerGatewayHandler("getPluginStatus", &admintest::SilentHandler::make);
            return true;
        }();
        (void)registered;
        // Commands expire after a second, looked at every second.
        const std::string limits = "<Server><ResourceLimits><Protocol><RTMP><Admin><CmdHandler>"
                                   "<CmdIdleTime>1</CmdIdleTime><GCInterval>1</GCInterval>"
                                   "</CmdHandler></Admin></RTMP></Protocol></ResourceLimits></Server>";
        const std::string conf = dir.path() + "/conf";
        ::mkdir(conf.c_str(), 0700);
        ::mkdir((conf + "/_defaultRoot_").c_str(), 0700);
        ::mkdir((conf + "/_defaultRoot_/_defaultVHost_").c_str(), 0700);
        kvrtest::writeFile(conf + "/_defaultRoot_/Adaptor.xml", "<Root/>");
        kvrtest::writeFile(conf + "/_defaultRoot_/_defaultVHost_/Vhost.xml", "<VirtualHost/>");
        root.reset(new admintest::TestRoot(conf + "/http.xml"));
        port = admintest::startOnFreePort([&](int picked) {
            head = "<Root><AdminServer><HostPort>127.0.0.1:" + std::to_string(picked) + "</HostPort></AdminServer>" +
                   limits;
            writeUsers(admintest::pbkdfStored());
            server.reset();
            factory.reset();
            server.reset(new WDXAdminServer(root.get(), ZQString(u"wdxserver_http_e2e")));
            factory.reset(new WDXAdminConnectionFactory(server.get()));
            server->setConnectionFactory(factory.get());
            server->setFallbackPort(picked);
            return server->startup();
        });
        ASSERT_GT(port, 0);
        ASSERT_TRUE(server->run());
        started = true;
    }
    void TearDown() override
    {
        if (started) {
            EXPECT_TRUE(server->shutdown());
        }
        server.reset();
        factory.reset();
        root.reset();
    }

    void writeUsers(const std::string& password) const
    {
        kvrtest::writeFile(dir.path() + "/conf/http.xml", head + "<UserList><User name=\"boss\"><Password>" +
                                                              password + "</Password></User></UserList></Root>");
    }
    std::string url(const std::string& method, const std::string& query = "") const
    {
        return "'http://127.0.0.1:" + std::to_string(port) + "/admin/" + method + "?" + query + "'";
    }
    // Basic credentials "user:password".
    std::string curl(const std::string& urls, const std::string& credentials = kGood) const
    {
        return admintest::run("curl -s --max-time 30 -u '" + credentials + "' " + urls);
    }

    kvrtest::TempDir dir;
    std::string head;
    int port = 0;
    bool started = false;
    std::unique_ptr<admintest::TestRoot> root;
    std::unique_ptr<WDXAdminServer> server;
    std::unique_ptr<WDXAdminConnectionFactory> factory;
};

TEST_F(ServerFixture, AnswersAndRefusesOverCurl)
{
    const std::string ok = curl(url("getKVRStatus"));
    EXPECT_EQ(std::vector<std::string>{"status"}, elements(ok, "level")) << ok;
    // The kept connection answers again; a wrong password, the one rejection.
    EXPECT_EQ(std::vector<std::string>{"status"}, elements(curl(url("getKVRStatus")), "level"));
    for (const char* credentials : {"boss:wrong", "nobody:pbkdf-secret"}) {
        const std::string refused = curl(url("getKVRStatus"), credentials);
        EXPECT_EQ(std::vector<std::string>{"error"}, elements(refused, "level")) << credentials << refused;
        EXPECT_EQ(std::vector<std::string>{"kvr.request.rejected"}, elements(refused, "code")) << refused;
        EXPECT_EQ(std::string::npos, refused.find("pbkdf-secret")) << refused;
    }
    // A password in the URL query: the same rejection.
    const std::string inQuery =
        admintest::run("curl -s --max-time 30 " + url("getKVRStatus", "auser=boss&apswd=pbkdf-secret"));
    EXPECT_EQ(std::vector<std::string>{"kvr.request.rejected"}, elements(inQuery, "code")) << inQuery;
    // The users file changes: the kept connection goes, the old password
    // is refused and the new one logs in.
    writeUsers("freshpw");
    EXPECT_EQ(std::vector<std::string>{"kvr.request.rejected"}, elements(curl(url("getKVRStatus")), "code"));
    EXPECT_EQ(std::vector<std::string>{"status"},
              elements(curl(url("getKVRStatus"), "boss:freshpw"), "level"));
}

TEST_F(ServerFixture, PipelinedRequestsAnsweredInOrder)
{
    // Two requests in one write: the one that never replies first, so the
    // answered one waits behind it and both come back in request order.
    const std::string script = dir.path() + "/pipe.py";
    kvrtest::writeFile(script, std::string("import socket,sys,base64\n"
                                           "s=socket.create_connection(('127.0.0.1',int(sys.argv[1])))\n"
                                           "a=base64.b64encode(b'") + kGood + "').decode()\n"
                                           "r=''.join('GET /admin/%s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n"
                                           "Authorization: Basic %s\\r\\n\\r\\n'%(m,a)"
                                           " for m in ('getPluginStatus?plugin=x','getKVRStatus'))\n"
                                           "s.sendall(r.encode())\n"
                                           "s.settimeout(30)\n"
                                           "d=b''\n"
                                           "while d.count(b'</result>')<2:\n"
                                           "  c=s.recv(65536)\n"
                                           "  if not c: break\n"
                                           "  d+=c\n"
                                           "sys.stdout.write(d.decode('utf-8','replace'))\n");
    const std::string out = admintest::run("python3 " + script + " " + std::to_string(port));
    const std::vector<std::string> levels = elements(out, "level");
    ASSERT_EQ(2u, levels.size()) << out;
    EXPECT_EQ("error", levels[0]) << out;
    EXPECT_NE(std::string::npos, out.find("timed out")) << out;
    EXPECT_EQ("status", levels[1]) << out;
    EXPECT_LT(out.find("timed out"), out.rfind("<level>status</level>")) << out;
}

TEST_F(ServerFixture, UnansweredRequestsExpireOneAfterAnother)
{
    // Two requests on one kept-alive curl connection, neither ever replied
    // to by its handler: each is answered at its expiry, then one answered
    // request on the same connection still is.
    const std::string out = curl(url("getPluginStatus", "plugin=x") + " " + url("getPluginStatus", "plugin=x") + " " +
                                 url("getKVRStatus"));
    const std::vector<std::string> levels = elements(out, "level");
    ASSERT_EQ(3u, levels.size()) << out;
    EXPECT_EQ("error", levels[0]) << out;
    EXPECT_EQ("error", levels[1]) << out;
    EXPECT_EQ("status", levels[2]) << out;
    size_t n = 0;
    for (size_t at = out.find("timed out"); at != std::string::npos; at = out.find("timed out", at + 1))
        ++n;
    EXPECT_EQ(2u, n) << out;
}

} // namespace
