// WDXServerSession: the administration server's end of its conversation
// with one core process over the inter-process administration protocol.
// The core must first call "connect" with its process id ("pid") and scope
// ("adaptor:vhost:app:inst:key"); the session then binds it to its virtual
// host, registers it with the protocol and afterwards takes the core's log
// messages ("onLog"), its notices of application instances loaded and
// unloaded ("onAppLoad", "onAppUnload") and its replies to requests that a
// command handler broadcast to the cores (matched by their "reqid").
//
// The gateway builds the protocol but never starts it, so no session is
// made at run time.
//
// Threads: the engine's threads call onConnect, onData and onClose; command
// threads call send. The client's lock guards its state; the session's
// lock guards the application map and the core's identity.
#ifndef KVR_CONTROL_HTTP_ADMIN_WDXSERVERSESSION_H
#define KVR_CONTROL_HTTP_ADMIN_WDXSERVERSESSION_H

#include <functional>
#include <map>
#include <set>

#include "PLQMGUtils/ZQMessage.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/WDXAdminVHost.h"
#include "control/plqmg_control_http/admin/session/WDXAdminClient.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"
#include "control/plqmg_control_http/util/WDXSession.h"
#include "control/plqmg_control_http/util/ZQFileChangeMonitor.h"

class WDXAdminIpcProtocol;
class ZQCommand;

// The file-change handler of an application's Application.xml, made from
// the first three parts of its application URI (host, application,
// instance). A change is logged (information, facility 258) with the
// application and the file; the media server's side that would reload the
// application is not part of the gateway.
class ConfigHandler : public ZQFileChangeHandler {
public:
    ConfigHandler(const ZQString& part1, const ZQString& part2, const ZQString& part3);
    void fileChanged(const ZQString& path) override;
    const ZQString& getPart(int index) const { return m_parts[index < 0 || index > 2 ? 0 : index]; }

private:
    ZQString m_parts[3];
};

class WDXServerSession : public IWDXServerSession {
public:
    // Where the session finds the pending command handlers and tells that
    // its core has gone (by default the administration server's adaptor).
    using FindHandler = std::function<IAdminCmdHandlerPtr(int requestId)>;
    using CoreGone = std::function<void(int pid)>;

    WDXServerSession(WDXAdminIpcProtocol* owner, ZQAsyncIO* engine);
    ~WDXServerSession() override;
    WDXServerSession(const WDXServerSession&) = delete;
    WDXServerSession& operator=(const WDXServerSession&) = delete;

    void onConnect(int32_t id) override;
    bool onClose() override;
    void onData(const ZQBuffer& buffer, uint32_t count) override;
    IWDXAdminClient* getClient() override { return m_client.Ptr(); }

    // One received message (the engine's message form).
    bool onMessage(const ZQMessagePtr& message);
    // Through the client: false unless it is connected (or rejecting).
    bool send(const plq::ZQMessagePtr& message);
    bool isConnected();
    void disconnect();
    // Has the client queue its next read; false once it is closed.
    bool postRead();

    bool onAppLoad(const ZQCommand& request);
    bool onAppUnload(const ZQCommand& request);
    // "rtmp://" or "rtmps://", then three parts without '/' and the rest.
    static bool parseAppUri(const ZQString& uri, ZQString& part1, ZQString& part2, ZQString& part3,
                            ZQString& part4);

    int getCoreId();
    ZQString getScope();
    // Scope part index 0 (adaptor) to 4 (key); empty beyond.
    ZQString getScopePart(int index);
    WDXAdminVHostPtr getVHost();
    // The instance keys ("inst/rest", "|secure" for rtmps) reported under
    // an application.
    std::set<ZQString> getAppInstances(const ZQString& app);
    // The core as the protocol and the virtual hosts see it.
    IAdminCoreSessionPtr getCoreSession() const { return m_core; }

    void setPendingHooks(FindHandler find, CoreGone gone);
    // The monitor onAppLoad registers Application.xml with (by default the
    // administration root's; none without a root).
    void setFileMonitor(ZQFileChangeMonitor* monitor) { m_fileMonitor = monitor; }

private:
    class Core;
    bool onConnectCall(const ZQCommand& request);
    bool onAdmittedCall(const plq::ZQMessagePtr& message, const ZQCommand& request);
    void closeClient();

    WDXAdminIpcProtocol* m_owner;
    ZQAsyncIO* m_engine;
    WDXAdminClientPtr m_client;
    IAdminCoreSessionPtr m_core;
    FindHandler m_findHandler;
    CoreGone m_coreGone;
    ZQFileChangeMonitor* m_fileMonitor;
    ZQThreadOnlyMutex m_lock;
    WDXAdminVHostPtr m_vhost GUARDED_BY(m_lock);
    std::map<ZQString, std::set<ZQString>> m_apps GUARDED_BY(m_lock);
    int m_coreId GUARDED_BY(m_lock) = 0;
    ZQString m_scope GUARDED_BY(m_lock);
    ZQString m_scopeParts[5] GUARDED_BY(m_lock);
};

#endif
