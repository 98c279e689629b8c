// The control service: lets a media server application control the
// gateway's calls through the core's control interface (KVRControl) over a
// category 4 connection of its own. The server creates, moves and hangs up
// legs, runs commands and chooses which call-leg events it receives; the
// service sends back the results and the events.
//
// Requests are accepted only from the service's own connection, after it
// reported "NetConnection.Connect.Success" and before it ended. They run in
// order on the service's worker thread, so that a create request, which
// waits for the new leg to ring, never holds up the message thread that
// carries the ringing.
//
// Threads: onMessage on the message thread (it only queues requests); the
// requests and the result slots 4-7 on the worker; slot 8 (events) on
// whichever thread changed the leg, under the distributor's lock, so it
// only takes the scope lock and the connection's send lock.
//
// Ownership: held by the connection manager; the worker holds a reference
// until it has stopped, which happens when the service ends.
#ifndef KVR_PROTO_RTMP_RTMPCALLCONTROLSERVICE_H
#define KVR_PROTO_RTMP_RTMPCALLCONTROLSERVICE_H

#include <deque>
#include <set>
#include <vector>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVREventDistributor.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"
#include "protocols/plqmg_proto_rtmp/RTMPServices.h"

// Which call-leg events the server receives.
enum RtmpEventScopeMode : int32_t {
    RTMP_SCOPE_DISABLED = 0,
    RTMP_SCOPE_SERVER = 1,
    RTMP_SCOPE_SERVICE = 2,
};

// One control request, read from a message's parameters.
struct RtmpControlRequest {
    enum Kind { NONE, CREATE, MOVE, HANGUP, COMMAND, SCOPE };
    Kind kind = NONE;
    // In message order after the code.
    std::vector<ZQString> fields;
};

class RtmpCallControlService : public KVRControl, public RTMPService {
public:
    // Connects to url (category 4, "nonprivate") and starts the worker.
    explicit RtmpCallControlService(const ZQString& url);
    ~RtmpCallControlService() override;

    // Slots 0-8 of the control interface.
    KVRStatus controlMessage(const ZQString& text) override;
    KVRStatus controlNotice(const ZQString& text) override;
    KVRStatus controlMessage5(const ZQString& first, const ZQString& second, const ZQString& third,
                              const ZQString& fourth, const ZQString& fifth) override;
    KVRStatus controlMessage3(const ZQString& first, const ZQString& second, const ZQString& third) override;
    KVRStatus createLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status) override;
    KVRStatus moveLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status) override;
    KVRStatus hangupLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status) override;
    KVRStatus commandResult(ZQString& requestId, const ZQString& uuid, std::vector<ZQString>& output,
                            KVRStatus status) override;
    KVRStatus callLegEvent(const KVRCallLegEvent& event) override;

    // Reads the connection's queue (message thread).
    void onMessage() override;
    // One message; false when this onMessage call ends with it.
    bool handleMessage(const RtmpMGMessagePtr& message);

    // The request a message's parameters make; false (logged with the
    // request's own line) when they make none.
    static bool parseRequest(const std::vector<ZQString>& params, RtmpControlRequest& request);
    // The scope mode a text names (any letter case); false for another.
    static bool parseScope(const ZQString& text, RtmpEventScopeMode& mode);
    static const char* statusText(KVRStatus status);

    // Runs one request as the worker does (also for tests).
    void runRequest(const RtmpControlRequest& request);
    // Sets the event scope from its text (logged).
    void setCallEventScope(const ZQString& text);

    bool isConnected();
    bool isEnded();
    bool send(const RtmpMGMessagePtr& message);
    const ZQString& getURL() const { return m_url; }
    RTMPConnectionPtr getConnection();
    RtmpEventScopeMode getScopeMode();
    bool isTracked(const ZQString& uuid);

    // The worker's body.
    void runWorker();

private:
    RtmpMGMessagePtr newMessage(const char* code);
    void end();

    const ZQString m_url;
    ZQThreadOnlyMutex m_stateLock;
    // The scope record's own lock, taken under the distributor's lock.
    ZQThreadOnlyMutex m_scopeLock;
    std::set<ZQString> m_scopeLegs GUARDED_BY(m_scopeLock);
    RtmpEventScopeMode m_scopeMode GUARDED_BY(m_scopeLock) = RTMP_SCOPE_DISABLED;
    bool m_connected GUARDED_BY(m_stateLock) = false;
    bool m_ended GUARDED_BY(m_stateLock) = false;
    RTMPConnectionPtr m_connection GUARDED_BY(m_stateLock);
    // The worker's queue.
    ZQThreadOnlyMutex m_workLock;
    ZQConditionSignal m_workSignal;
    std::deque<RtmpControlRequest> m_work GUARDED_BY(m_workLock);
    bool m_workerStop GUARDED_BY(m_workLock) = false;
};

class RtmpCallControlServicePtr : public ZQPtr<RtmpCallControlService> {
public:
    RtmpCallControlServicePtr(RtmpCallControlService* service = nullptr) : ZQPtr<RtmpCallControlService>(service) {}
    RtmpCallControlServicePtr(const RtmpCallControlServicePtr& other) = default;
    RtmpCallControlServicePtr& operator=(const RtmpCallControlServicePtr& other) = default;
    ~RtmpCallControlServicePtr() override = default;
};

#endif
