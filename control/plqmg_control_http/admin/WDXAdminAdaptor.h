// WDXAdminAdaptor: the listening adaptor through which every administration
// connection, HTTP or RTMP, enters. It reads its settings from the server
// configuration (address rules, RTMP channel flags, expiry of pending
// commands, command thread pools, engine limits), gives each accepted
// connection a channel whose first received byte picks its transport, owns
// the command pools, the table of pending command handlers and the periodic
// expiry of commands that ran too long, and keeps the HTTP administration
// connections by name.
//
// The transports themselves come from the connection factory the plug-in
// sets (the HTTP administration transport, the RTMP administration session):
// without one, a connection of that kind is closed.
//
// Threads: init and term on the control thread; the pending table and the
// HTTP connection table under their own locks from connection, command and
// scheduler threads; the expiry pass runs on a scheduler thread on a copy of
// the table, with no lock held while handler code runs.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXADMINADAPTOR_H
#define KVR_CONTROL_HTTP_ADMIN_WDXADMINADAPTOR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "PLQMGUtils/ZQThreadPool.h"
#include "PLQMGUtils/ZQTransport.h"
#include "control/plqmg_control_http/admin/WDXChannelAdaptor.h"
#include "control/plqmg_control_http/admin/ZQAdminInfo.h"
#include "control/plqmg_control_http/admin/api/IClientSession.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminRequestHandler.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"
#include "control/plqmg_control_http/util/WDXSession.h"
#include "control/plqmg_control_http/util/ZQEventScheduler.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

class WDXAdminAdaptor;

// What the plug-in supplies for the two kinds of administration connection.
class IAdminConnectionFactory {
public:
    virtual ~IAdminConnectionFactory() = default;
    // The HTTP administration transport of a new connection; null closes it.
    virtual ZQTransportPtr newHttpTransport(WDXAdminAdaptor* adaptor) = 0;
    // The RTMP administration session of a new connection; null closes it.
    virtual IWDXClientSession* newClientSession(WDXAdminAdaptor* adaptor) = 0;
    // The HTTP administration connection of an administrator who has just
    // logged in; null refuses the request.
    virtual IWDXHttpAdminSessionPtr newHttpSession(WDXAdminAdaptor* adaptor, const ZQAdminInfoPtr& admin)
    {
        (void)adaptor;
        (void)admin;
        return IWDXHttpAdminSessionPtr();
    }
};

// The adaptor's settings as read from the configuration, defaults and
// clamps applied.
struct WDXAdminAdaptorSettings {
    ZQString allow;
    ZQString deny;
    ZQString order = u"Deny,Allow";
    // Bit 0 plain RTMP, bit 1 RTMPE revision 1, bit 2 revision 2.
    uint8_t rtmpFlags = 1;
    // Seconds; -1: commands never expire.
    int cmdIdleTime = 30;
    int gcInterval = 30;
    bool terminateUnresponsiveCores = false;
    int minCmdThreads = 1;
    int maxCmdThreads = 10;
    int minIOThreads = 2;
    int maxIOThreads = 8;
    int socketTableSize = 1000;
    int socketOverflowBuckets = 64;
    ZQIOSettings io;

    // root: the main tree of the server configuration (null: defaults).
    // processors 0: the machine's count.
    static WDXAdminAdaptorSettings read(const ZQConfigNodePtr& root, unsigned processors = 0);
};

class WDXAdminAdaptor : public WDXChannelAdaptor,
                        public IWDXSessionMaker,
                        public IAdminCommandAdaptor,
                        public IWDXHttpAdminSessions {
public:
    WDXAdminAdaptor();
    ~WDXAdminAdaptor() override;

    // What init needs of the server: its configuration tree, the event
    // scheduler of the expiry pass, the listening addresses, and the poster
    // of a message to another member of the administration queue (stopCore).
    void setConfigRoot(const ZQConfigNodePtr& root) { m_configRoot = root; }
    void setScheduler(ZQEventScheduler* scheduler) { m_scheduler = scheduler; }
    void setAddresses(const std::vector<SockAddrStore>& addresses) { m_addresses = addresses; }
    void setQueuePoster(std::function<bool(const ZQString& member, unsigned type, const ZQMBString& bytes)> poster)
    {
        m_poster = std::move(poster);
    }
    void setConnectionFactory(IAdminConnectionFactory* factory) { m_factory.store(factory); }

    // Reads the settings, builds the pools, schedules the expiry pass and
    // starts the engine and the listeners; true when they listen.
    bool init();
    // Cancels the expiry (waiting for a pass that runs), destroys the pools,
    // empties the pending table, then the adaptor's term (listeners, then
    // engine); false when the listeners did not stop.
    bool term() override;

    bool addPendingCommand(int key, const IAdminCmdHandlerPtr& handler) override;
    bool removePendingCommand(int key);
    IAdminCmdHandlerPtr findPendingCommand(int key);
    size_t pendingCount();
    bool removeCommandHandler(int requestId) override { return removePendingCommand(requestId); }
    // Hands the item to the command pool or the single-thread pool; false
    // when the pool does not exist or refuses it (the caller keeps the item).
    bool addCommandWork(ZQThreadPoolHandler* item) override;
    bool addSingleWork(ZQThreadPoolHandler* item);
    // A core process ended: drop it from every handler's awaited set.
    void coreSessionClosed(int pid);
    // The expiry pass: handlers older than idleSeconds are logged, answered
    // with "Command (<name>) timed out." and removed.
    void expireCommands(int idleSeconds);
    // Asks the master to stop core process pid.
    void stopCore(int pid);

    // The HTTP administration connection kept for (user, virtual host).
    IWDXHttpAdminSessionPtr findSession(const ZQString& user, const ZQString& vhost) override;
    // Makes the connection of an administrator who has just logged in
    // through the connection factory and keeps it for (user, virtual host).
    IWDXHttpAdminSessionPtr openSession(const ZQAdminInfoPtr& admin, const ZQString& user,
                                        const ZQString& vhost) override;
    static ZQString sessionKey(const ZQString& user, const ZQString& vhost);

    // The HTTP administration connections, by the key their owner chooses.
    ZQObjectPtr findHttpConnection(const ZQString& key);
    void addHttpConnection(const ZQString& key, const ZQObjectPtr& connection);
    bool removeHttpConnection(const ZQString& key);

    const WDXAdminAdaptorSettings& getSettings() const { return m_settings; }
    uint8_t getRtmpFlags() const { return m_settings.rtmpFlags; }
    int32_t getExpiryEventId() const { return m_expiryEventId; }
    ZQThreadPool* getCommandPool() const { return m_commandPool; }

    // The first bytes of a connection pick its transport: a first byte of
    // 0x00-0x03, 0x80-0xFF or 0x06 is RTMP, any other HTTP.
    void onReadComplete(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes) override;
    ZQObjectPtr createTransport(const ZQString& name, const ZQObjectPtr& channel) override;

    IWDXClientSession* newClientSession() override;
    IWDXServerSession* newServerSession() override { return nullptr; }

    // Which transport a first byte selects: "RTMPTransport" or "HTTPTransport".
    static const char16_t* transportForFirstByte(uint8_t byte);

private:
    ZQConfigNodePtr m_configRoot;
    ZQEventScheduler* m_scheduler = nullptr;
    std::vector<SockAddrStore> m_addresses;
    std::function<bool(const ZQString&, unsigned, const ZQMBString&)> m_poster;
    std::atomic<IAdminConnectionFactory*> m_factory{nullptr};
    WDXAdminAdaptorSettings m_settings;

    ZQThreadOnlyMutex m_lock;
    std::map<int, IAdminCmdHandlerPtr> m_pending GUARDED_BY(m_lock);
    ZQThreadOnlyMutex m_httpLock;
    std::map<ZQString, ZQObjectPtr> m_httpConnections GUARDED_BY(m_httpLock);
    ZQThreadPool* m_commandPool = nullptr;
    ZQThreadPool* m_singlePool = nullptr;
    int32_t m_expiryEventId = -1;
    // Held by a running expiry pass; term takes it to wait for the pass.
    ZQThreadOnlyMutex m_expiryLock;
    bool m_expiryStopped GUARDED_BY(m_expiryLock) = false;
};

#endif
