// HTTP administration requests through the administration adaptor itself,
// with curl on 127.0.0.1: the first byte picks the HTTP transport, the
// request handling logs the administrator in against a users tree and the
// adaptor keeps its connection, and every kind of failed login is answered
// alike.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "PLQMGUtils/ZQConfig.h"
#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"
#include "tests/control/plqmg_control_http/admin/api/AdminDispatchTestSupport.h"
#include "tests/control/plqmg_control_http/admin/http/HttpAdminTestSupport.h"

namespace {

// An HTTP administration connection in small: pending pairs by transaction
// id, completed by the replies sent to it.
class Connection : public IWDXHttpAdminSession {
public:
    Connection(IAdminCommandAdaptor* adaptor, const ZQAdminInfoPtr& admin) : IWDXHttpAdminSession(adaptor), m_admin(admin)
    {
    }
    ZQAdminInfoPtr getAdminInfo() const override { return m_admin; }
    bool send(const plq::ZQMessagePtr& reply) override
    {
        const int id = int(ZQCommand(*reply.Ptr()).getTransactionId().getInt64());
        ZQAdminReqRespPtr pair;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            auto it = m_pending.find(id);
            if (it == m_pending.end())
                return false;
            pair = it->second;
            m_pending.erase(it);
        }
        return pair->completeOnce(reply);
    }
    bool callMethod(const ZQAdminReqRespPtr& pair) override
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_pending[pair->transactionId] = pair;
        }
        return IClientSession::dispatchMethod(IClientSessionPtr(this), pair->request);
    }

private:
    ZQAdminInfoPtr m_admin;
    std::mutex m_mutex;
    std::map<int, ZQAdminReqRespPtr> m_pending;
};

class Factory : public IAdminConnectionFactory {
public:
    explicit Factory(IWDXHttpAdminHost* host) : m_host(host) {}
    ZQTransportPtr newHttpTransport(WDXAdminAdaptor* adaptor) override
    {
        return ZQTransportPtr(new WDXHttpAdminTransport(adaptor, m_host, ZQConfigNodePtr(), WDXHttpAdminLimits()));
    }
    IWDXClientSession* newClientSession(WDXAdminAdaptor*) override { return nullptr; }
    IWDXHttpAdminSessionPtr newHttpSession(WDXAdminAdaptor* adaptor, const ZQAdminInfoPtr& admin) override
    {
        return IWDXHttpAdminSessionPtr(new Connection(adaptor, admin));
    }

private:
    IWDXHttpAdminHost* m_host;
};

std::string element(const std::string& doc, const std::string& name)
{
    const size_t a = doc.find("<" + name + ">");
    const size_t b = doc.find("</" + name + ">");
    if (a == std::string::npos || b == std::string::npos)
        return "";
    return doc.substr(a + name.size() + 2, b - a - name.size() - 2);
}

TEST(WDXAdminHttpLoginTest, LoginsThroughTheAdaptorOverCurl)
{
    if (!admintest::haveTool("curl"))
        GTEST_SKIP() << "curl missing";
    static bool registered = [] {
        IClientSession::registerGatewayHandler("getKVRStatus", &admintest::AnsweringHandler::make);
        return true;
    }();
    (void)registered;
    admintest::AdminConfTree tree("", "<User name=\"far\"><Password>farpw</Password><Deny>127.0.0.1</Deny></User>");
    ZQEventScheduler scheduler(1);
    ASSERT_TRUE(scheduler.start(1, 1));
    httpadmin::TestHost host;
    WDXAdminAdaptor adaptor;
    WDXAdminLogin login(ZQString(tree.mainFile().c_str()), ZQString());
    WDXHttpAdminRequestHandler gateHandler(&login, &adaptor);
    host.onRequest = [&](WDXHttpAdminTransport& t, const ZQAdminReqRespPtr& pair) { gateHandler.handle(t, pair); };
    Factory factory(&host);
    adaptor.setConnectionFactory(&factory);
    adaptor.setConfigRoot(ZQConfig::processFile(ZQString(tree.mainFile().c_str())));
    adaptor.setScheduler(&scheduler);
    adaptor.setAddresses({SockAddrStore(ZQString(u"127.0.0.1"), SockAddrStore::ResolveByAddr, 0, AF_INET,
                                        SockAddrStore::ProtoTCP)});
    ASSERT_TRUE(adaptor.init());
    const int port = adaptor.getListenPort(0);
    // Basic credentials ("user:password"), or a POST form ("auser=...")
    // for a name that holds a colon, which Basic cannot carry.
    auto get = [&](const std::string& credentials) {
        const std::string how = credentials.rfind("auser=", 0) == 0 ? "-d '" : "-u '";
        return admintest::run("curl -s --max-time 20 " + how + credentials + "' 'http://127.0.0.1:" +
                              std::to_string(port) + "/admin/getKVRStatus'");
    };

    const std::string ok = get("root:rootpw");
    EXPECT_EQ("status", element(ok, "level")) << ok;
    EXPECT_EQ("Request succeeded.", element(ok, "code")) << ok;
    // The first login of a password stored under PBKDF2 costs one
    // derivation of its 1000 iterations; the requests of the kept session
    // that follow cost none; a wrong password on that session still costs
    // one.
    const uint64_t before = ZQAdminInfo::derivedIterations();
    const std::string pbkdf = get("pbkdf:pbkdf-secret");
    EXPECT_EQ("status", element(pbkdf, "level")) << pbkdf;
    EXPECT_EQ(1000u, ZQAdminInfo::derivedIterations() - before);
    for (int i = 0; i < 8; ++i) {
        const std::string again = get("pbkdf:pbkdf-secret");
        EXPECT_EQ("status", element(again, "level")) << again;
    }
    EXPECT_EQ(1000u, ZQAdminInfo::derivedIterations() - before);
    const std::string guess = get("pbkdf:pbkdf-guess");
    EXPECT_EQ("kvr.request.rejected", element(guess, "code")) << guess;
    EXPECT_EQ(2000u, ZQAdminInfo::derivedIterations() - before);
    EXPECT_EQ("status", element(get("pbkdf:pbkdf-secret"), "level"));
    EXPECT_EQ(2000u, ZQAdminInfo::derivedIterations() - before);

    // Unknown user, wrong password, refused address, a name leaving the
    // tree: one answer.
    for (const char* query : {"nobody:x", "root:wrong", "far:farpw", "../x/admin:rootpw", "auser=srv:..%2F..%2Fetc%2Fadmin&apswd=rootpw"}) {
        const std::string reply = get(query);
        EXPECT_EQ("error", element(reply, "level")) << query << reply;
        EXPECT_EQ("kvr.request.rejected", element(reply, "code")) << query << reply;
        EXPECT_EQ(kvrtest::utf8(WDXAdminLogin::rejectionText()), element(reply, "description")) << query << reply;
        EXPECT_EQ(std::string::npos, reply.find("rootpw")) << reply;
        EXPECT_EQ(std::string::npos, reply.find("farpw")) << reply;
    }
    EXPECT_TRUE(adaptor.term());
    scheduler.stop();
}

} // namespace
