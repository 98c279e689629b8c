// The services the media server applications ask for through their
// registries: the leg service (a category 2 connection with the service
// name and passcode as connect arguments) and the control service (a
// category 4 connection of type "nonprivate"). Each reads its connection's
// queue on the message thread: a "NetConnection.Connect.Success" status
// makes it connected, any other status ends it, and the connection manager
// drops ended services at its next housekeeping.
//
// This build carries their lifecycle; the leg and control requests they
// carry are not handled yet and are dropped with a log line.
#ifndef KVR_PROTO_RTMP_RTMPSERVICES_H
#define KVR_PROTO_RTMP_RTMPSERVICES_H

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"
#include "protocols/plqmg_proto_rtmp/RtmpProfile.h"

class RTMPService : public ZQObject {
public:
    // Reads the service's queued messages (message thread).
    virtual void onMessage() = 0;
};

class RTMPServicePtr : public ZQPtr<RTMPService> {
public:
    RTMPServicePtr(RTMPService* service = nullptr) : ZQPtr<RTMPService>(service) {}
    RTMPServicePtr(const RTMPServicePtr& other) = default;
    RTMPServicePtr& operator=(const RTMPServicePtr& other) = default;
    ~RTMPServicePtr() override = default;
};

class RTMPCallLegService : public RTMPService {
public:
    static constexpr size_t kConnectArgumentsSize = 10240;

    // Connects with the URL's profile (none: logged and ended at once); an
    // empty passcode takes the profile's.
    RTMPCallLegService(const ZQString& url, const ZQString& serviceName, const ZQString& passcode,
                       const ZQString& audioDumpBase, const RtmpProfilePtr& profile);
    void onMessage() override;

    bool isConnected();
    bool isEnded();
    // Sends on the main connection when connected; false otherwise.
    bool send(const RtmpMGMessagePtr& message);
    const ZQString& getURL() const { return m_url; }
    const ZQString& getServiceName() const { return m_serviceName; }
    const ZQString& getAudioDumpBase() const { return m_audioDumpBase; }
    RtmpProfilePtr getProfile() const { return m_profile; }
    RTMPConnectionPtr getConnection() const { return m_connection; }

private:
    const ZQString m_url;
    const ZQString m_serviceName;
    ZQString m_passcode;
    const ZQString m_audioDumpBase;
    RtmpProfilePtr m_profile;
    ZQThreadOnlyMutex m_statusLock;
    bool m_connected GUARDED_BY(m_statusLock) = false;
    bool m_ended GUARDED_BY(m_statusLock) = false;
    RTMPConnectionPtr m_connection;
};

class RTMPCallLegServicePtr : public ZQPtr<RTMPCallLegService> {
public:
    RTMPCallLegServicePtr(RTMPCallLegService* service = nullptr) : ZQPtr<RTMPCallLegService>(service) {}
    RTMPCallLegServicePtr(const RTMPCallLegServicePtr& other) = default;
    RTMPCallLegServicePtr& operator=(const RTMPCallLegServicePtr& other) = default;
    ~RTMPCallLegServicePtr() override = default;
};

class RtmpCallControlService : public RTMPService {
public:
    explicit RtmpCallControlService(const ZQString& url);
    void onMessage() override;

    bool isConnected();
    bool isEnded();
    bool send(const RtmpMGMessagePtr& message);
    const ZQString& getURL() const { return m_url; }
    RTMPConnectionPtr getConnection();

private:
    const ZQString m_url;
    ZQThreadOnlyMutex m_stateLock;
    bool m_connected GUARDED_BY(m_stateLock) = false;
    bool m_ended GUARDED_BY(m_stateLock) = false;
    RTMPConnectionPtr m_connection GUARDED_BY(m_stateLock);
};

class RtmpCallControlServicePtr : public ZQPtr<RtmpCallControlService> {
public:
    RtmpCallControlServicePtr(RtmpCallControlService* service = nullptr) : ZQPtr<RtmpCallControlService>(service) {}
    RtmpCallControlServicePtr(const RtmpCallControlServicePtr& other) = default;
    RtmpCallControlServicePtr& operator=(const RtmpCallControlServicePtr& other) = default;
    ~RtmpCallControlServicePtr() override = default;
};

#endif
