/*
 * Joins the general root with the administration server in one object. Startup and run go to the
 * root first and then to the server, while shutdown takes the server first, so the server works
 * only while the root's queue and scheduler exist. Incoming queue messages go to the server, and
 * onRootIpcMessage() leads them back to the root's own handling. Monitor calls are split by code
 * between the two. The IAdminRoot methods give the server its view of the root's configuration,
 * scheduler, queue and options.
 */
#include "control/plqmg_control_http/admin/root/WDXAdminServerEntry.h"

#include <map>
#include <memory>
#include <new>

#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "control/plqmg_control_http/admin/session/WDXAdminConnectionFactory.h"

namespace {

// The process's administration root: the root's queue, scheduler, monitor
// and pools with the administration server (adaptor, listeners, virtual
// hosts, its own queue) started after them and stopped before them.
class WDXAdminRootServer : public WDXRoot, public IAdminRoot {
public:
    WDXAdminRootServer()
    {
        // Set before startup(), because the root's queue takes the kind and own id when it is
        // constructed, and limit lookups use the name to find their own section.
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
    int processKind() override { return getKind(); }
    bool noAdministrator() override { return m_server->noAdministrator(); }

    bool startup(int argc, char** argv) override
    {
        if (!WDXRoot::startup(argc, argv))
            return false;
        m_factory.reset(new WDXAdminConnectionFactory(m_server.get()));
        m_server->setConnectionFactory(m_factory.get());
        m_serverStarted = m_server->startup();
        return m_serverStarted;
    }
    bool run() override { return WDXRoot::run() && m_server->run(); }
    int shutdown() override
    {
        // The flag makes a second call skip the server, which happens when the destructor runs
        // after wait() has already shut everything down.
        if (m_serverStarted) {
            m_serverStarted = false;
            m_server->shutdown();
        }
        // The connection factory, on whose pool the transports flush, goes
        // after the server's connections.
        int result = WDXRoot::shutdown();
        // The adaptor's pointer is cleared before the factory is freed, since it would otherwise
        // dangle.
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
        // The watch is registered with this object, so it comes back through onMonitor() above
        // with kind as its code.
        if (getMonitor() != nullptr)
            getMonitor()->addWatch(static_cast<uint32_t>(seconds), static_cast<uint32_t>(kind), this);
    }
    void onRootIpcMessage(int senderPid, unsigned type, unsigned subType, const unsigned char* data,
                          unsigned length) override
    {
        // The qualified name matters: a plain call would reach the override above and hand the
        // message to the server again.
        WDXRoot::onIpcMessage(senderPid, type, subType, data, length);
    }

private:
    std::unique_ptr<WDXAdminServer> m_server;
    std::unique_ptr<WDXAdminConnectionFactory> m_factory;
    bool m_serverStarted = false;
};

} // namespace

WDXRoot* createAdminServer()
{
    return new (std::nothrow) WDXAdminRootServer();
}
