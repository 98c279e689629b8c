#include "control/plqmg_control_http/admin/root/WDXAdminServerEntry.h"

#include <map>
#include <memory>
#include <new>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminTransport.h"

namespace {

// The HTTP administration session of one logged-in administrator: the
// requests waiting for their reply, by transaction id; a reply sent to the
// session completes its request. Any thread.
class HttpAdminSession : public IWDXHttpAdminSession {
public:
    HttpAdminSession(IAdminCommandAdaptor* adaptor, const ZQAdminInfoPtr& admin)
        : IWDXHttpAdminSession(adaptor), m_admin(admin), m_lock(false)
    {
    }
    ZQAdminInfoPtr getAdminInfo() const override { return m_admin; }
    bool send(const plq::ZQMessagePtr& reply) override
    {
        if (reply.Ptr() == nullptr)
            return false;
        const int id = static_cast<int>(ZQCommand(*reply.Ptr()).getTransactionId().getInt64());
        ZQAdminReqRespPtr pair;
        {
            ZQMutexLock lock(m_lock);
            auto it = m_waiting.find(id);
            if (it == m_waiting.end())
                return false;
            pair = it->second;
            m_waiting.erase(it);
        }
        pair->complete(reply);
        return true;
    }
    bool callMethod(const ZQAdminReqRespPtr& pair) override
    {
        {
            ZQMutexLock lock(m_lock);
            m_waiting[pair->transactionId] = pair;
        }
        if (IClientSession::dispatchMethod(IClientSessionPtr(this), pair->request))
            return true;
        ZQMutexLock lock(m_lock);
        m_waiting.erase(pair->transactionId);
        return false;
    }

private:
    ZQAdminInfoPtr m_admin;
    ZQThreadOnlyMutex m_lock;
    std::map<int, ZQAdminReqRespPtr> m_waiting GUARDED_BY(m_lock);
};

// What the administration adaptor makes for its connections: the HTTP
// transport over the root's worker pool and the request handling, and the
// HTTP session of an administrator who logged in. RTMP administration
// connections are not served.
class HttpAdminFactory : public IAdminConnectionFactory, public IWDXHttpAdminHost {
public:
    HttpAdminFactory(WDXRoot* root, WDXAdminServer* server, const ZQConfigNodePtr& serverNode)
        : m_root(root), m_serverNode(serverNode), m_handler(server->getLogin(), server->getAdaptor())
    {
    }
    ZQTransportPtr newHttpTransport(WDXAdminAdaptor* adaptor) override
    {
        return ZQTransportPtr(new WDXHttpAdminTransport(adaptor, this, m_serverNode, WDXHttpAdminLimits()));
    }
    IWDXClientSession* newClientSession(WDXAdminAdaptor* /*adaptor*/) override { return nullptr; }
    IWDXHttpAdminSessionPtr newHttpSession(WDXAdminAdaptor* adaptor, const ZQAdminInfoPtr& admin) override
    {
        return IWDXHttpAdminSessionPtr(new HttpAdminSession(adaptor, admin));
    }
    int queueAPC(ApcFunction fn, const ZQObjectPtr& object, unsigned word, int delayMs) override
    {
        return m_root->queueAPC(fn, object.Ptr(), word, delayMs);
    }
    void handleRequest(WDXHttpAdminTransport& transport, const ZQAdminReqRespPtr& pair) override
    {
        m_handler.handle(transport, pair);
    }

private:
    WDXRoot* m_root;
    ZQConfigNodePtr m_serverNode;
    WDXHttpAdminRequestHandler m_handler;
};

// The process's administration root: the root's queue, scheduler, monitor
// and pools with the administration server (adaptor, listeners, virtual
// hosts, its own queue) started after them and stopped before them.
class WDXAdminRootServer : public WDXRoot, public IAdminRoot {
public:
    WDXAdminRootServer()
    {
        m_kind = 4;
        m_name = ZQString(u"Admin");
        m_ownId = ZQString(u"Admin");
        WDXRoot::setRoot(this);
        m_server.reset(new WDXAdminServer(this));
    }
    ~WDXAdminRootServer() override
    {
        // The threads end before the members they use go.
        shutdown();
        m_server.reset();
    }
    bool logsLifecycle() override { return true; }

    bool startup(int argc, char** argv) override
    {
        if (!WDXRoot::startup(argc, argv))
            return false;
        m_serverStarted = m_server->startup();
        if (m_serverStarted && m_server->getAdaptor() != nullptr) {
            m_factory.reset(new HttpAdminFactory(
                this, m_server.get(),
                ZQConfigNode::SafeFindNode(getServerConfig().GetConfigNode(0), ZQString(u"Server"))));
            m_server->getAdaptor()->setConnectionFactory(m_factory.get());
        }
        return m_serverStarted;
    }
    bool run() override { return WDXRoot::run() && m_server->run(); }
    int shutdown() override
    {
        if (m_serverStarted) {
            m_serverStarted = false;
            m_server->shutdown();
        }
        // The root's pools, on which the transports flush, go after the
        // server's connections.
        int result = WDXRoot::shutdown();
        if (m_server->getAdaptor() != nullptr)
            m_server->getAdaptor()->setConnectionFactory(nullptr);
        m_factory.reset();
        return result;
    }
    void onIpcMessage(int pid, unsigned type, unsigned subType, const void* data, unsigned length) override
    {
        m_server->onIpcMessage(pid, type, subType, static_cast<const unsigned char*>(data), length);
    }
    void onMonitor(uint32_t code, uint32_t lastRun, uint32_t periodMs) override
    {
        if (code == static_cast<uint32_t>(WDXAdminServer::kBandwidthWatch))
            m_server->onMonitor(static_cast<int>(code));
        else
            WDXRoot::onMonitor(code, lastRun, periodMs);
    }

    // IAdminRoot
    ZQConfigNodePtr configRoot() override { return getServerConfig().GetConfigNode(0); }
    ZQString configFile() override { return getServerConfig().GetConfigFile(); }
    ZQEventScheduler* scheduler() override { return getEventScheduler(); }
    ZQIpcQueue* rootQueue() override { return getIpcQueue(); }
    ZQString startupVariable(const char16_t* name) override
    {
        auto it = getOptions().find(ZQString(name));
        return it != getOptions().end() ? it->second : ZQString();
    }
    void addMonitorWatch(int seconds, int kind) override
    {
        if (getMonitor() != nullptr)
            getMonitor()->addWatch(static_cast<uint32_t>(seconds), static_cast<uint32_t>(kind), this);
    }
    void onRootIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                          unsigned length) override
    {
        WDXRoot::onIpcMessage(senderPid, type, subType, data, length);
    }

private:
    std::unique_ptr<WDXAdminServer> m_server;
    std::unique_ptr<HttpAdminFactory> m_factory;
    bool m_serverStarted = false;
};

} // namespace

WDXRoot* createAdminServer()
{
    return new (std::nothrow) WDXAdminRootServer();
}
