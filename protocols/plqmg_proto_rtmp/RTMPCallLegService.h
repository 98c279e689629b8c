// The gateway's side of a server application's leg service: the channel
// over which the server asks for RTMP call legs ("CreateOutGoingCall") and
// over which every RTMP leg of that application signals. It owns the main
// connection (category 2), the auxiliary connection pool, the table of its
// live legs by uuid and the service status it reports to the server.
//
// Threads: onMessage, and with it the requests, the routing of leg messages
// and the status handling, runs on the plug-in's message thread. addLeg,
// newStreamName and takeConnection run where a leg is set up (the message
// thread, or the thread of a bridging leg); removeLeg and returnConnection
// where a leg is destroyed; send on any thread.
//
// Locks: the legs lock guards the leg table; the status lock the status,
// the connected, ended and forced-blocked flags and the pool. The legs lock
// may be held while the status lock is taken, never the other way round.
// A leg's message handling runs under the legs lock, so a leg cannot leave
// the table (its destructor) while a message is handed to it.
#ifndef KVR_PROTO_RTMP_RTMPCALLLEGSERVICE_H
#define KVR_PROTO_RTMP_RTMPCALLLEGSERVICE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadAnnotations.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRCause.h"
#include "core/KVRTypes.h"
#include "protocols/plqmg_proto_rtmp/RTMPAuxConnectionPool.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"
#include "protocols/plqmg_proto_rtmp/RTMPServices.h"
#include "protocols/plqmg_proto_rtmp/RtmpProfile.h"

class ProtoRTMPLeg;

// Status values reported to the server ("legService.status." texts).
enum LegServiceStatus : int32_t {
    LEG_SERVICE_INIT = 0,
    LEG_SERVICE_READY = 1,
    LEG_SERVICE_ACTIVE = 2,
    LEG_SERVICE_BUSY = 3,
    LEG_SERVICE_BLOCKED = 4,
    LEG_SERVICE_FAILED = 5,
    LEG_SERVICE_SHUTDOWN = 6,
    LEG_SERVICE_CLOSED = 7,
};

class RTMPCallLegService : public RTMPService {
public:
    // The most bytes the encoded service name and passcode may take.
    static constexpr size_t kConnectArgumentsSize = 10240;
    // Legs that may share the main connection without the pool.
    static constexpr uint32_t kCallLegLimit = 20;

    // Connects with the URL's profile (none: logged and ended at once); an
    // empty passcode takes the profile's. Connect arguments beyond
    // kConnectArgumentsSize are refused: logged, ended, no connection.
    RTMPCallLegService(const ZQString& url, const ZQString& serviceName, const ZQString& passcode,
                       const ZQString& audioDumpBase, const RtmpProfilePtr& profile);
    ~RTMPCallLegService() override;

    // Reads the main connection's queue (message thread).
    void onMessage() override;
    // One message of the queue; false when this onMessage call ends with it.
    bool handleMessage(const RtmpMGMessagePtr& message);

    // "kvr/<service name>/<n>", n running from 1 to 4294967294 and again.
    ZQString newStreamName();
    // Enters the leg when connected (true); the first leg turns ready into
    // active.
    bool addLeg(const ZQString& uuid, ProtoRTMPLeg* leg);
    // True when the uuid was in the table; the last leg turns active into
    // ready.
    bool removeLeg(const ZQString& uuid);
    // The connection a new leg (already in the table) uses for its media;
    // none when the pool has no slot or the leg limit is exceeded.
    RTMPConnectionPtr takeConnection();
    void returnConnection(const RTMPConnectionPtr& connection);
    // Hands a message to the leg its destination id names.
    void routeToLeg(const RtmpMGMessagePtr& message);
    // Every leg gets the cause and HANGUP.
    void hangUpAll(KVRCause cause);
    // The core's state as the service status (not while forced-blocked).
    void onSystemState(KVRSysState state);

    // On the main connection as "MGCallLegServiceMessage" when connected;
    // false (dropped) otherwise.
    bool send(const RtmpMGMessagePtr& message);
    void sendStatus(int status);
    // The error report of a failed "CreateOutGoingCall".
    void sendError(const ZQString& legReference, KVRCause cause, const ZQString& callerIdName,
                   const ZQString& callerIdNumber, const ZQString& destination, const ZQString& userName);

    bool isConnected();
    bool isEnded();
    bool isForcedBlocked();
    int getStatus();
    size_t legCount();
    RTMPAuxConnectionPoolPtr getPool();
    const ZQString& getURL() const { return m_url; }
    const ZQString& getServiceName() const { return m_serviceName; }
    const ZQString& getAudioDumpBase() const { return m_audioDumpBase; }
    RtmpProfilePtr getProfile() const { return m_profile; }
    RTMPConnectionPtr getConnection() const { return m_connection; }
    // Sets the stream-name counter (tests of its wrap).
    void setStreamNameCounter(uint32_t value) { m_streamCounter.store(value, std::memory_order_relaxed); }

    // The per-leg dump directory for a service URL: base, "<host>_<port>",
    // the URL's path segments and the time stamp, each segment made of
    // letters, digits, "-", "_" and "." only (other characters become
    // "_"). False (directory empty) when the URL does not parse, a path
    // segment is "." or "..", or the result would leave the base.
    // host and urlPath, when given, get the URL's host and path as parsed.
    static bool buildDumpDirectory(const ZQString& base, const ZQString& url, const ZQString& stamp,
                                   ZQString& directory, ZQString* host = nullptr, ZQString* urlPath = nullptr);

private:
    void createOutgoingCall(const RtmpMGMessagePtr& message);
    void prepareDumpDirectory(ProtoRTMPLeg* leg);
    void onMainConnected();
    void setStatus(int status) REQUIRES(m_statusLock);

    std::map<ZQString, ProtoRTMPLeg*> m_legs GUARDED_BY(m_legsLock);
    // Legs lock first, then the status lock.
    ZQThreadOnlyMutex m_legsLock;
    std::vector<uint8_t> m_connectArguments;
    const ZQString m_url;
    const ZQString m_streamPrefix;
    const RtmpProfilePtr m_profile;
    ZQThreadOnlyMutex m_statusLock;
    // Relaxed: only the value itself matters, each call takes the next one.
    std::atomic<uint32_t> m_streamCounter{0};
    const ZQString m_serviceName;
    ZQString m_passcode;
    int m_status GUARDED_BY(m_statusLock) = LEG_SERVICE_INIT;
    RTMPAuxConnectionPoolPtr m_pool GUARDED_BY(m_statusLock);
    bool m_connected GUARDED_BY(m_statusLock) = false;
    bool m_ended GUARDED_BY(m_statusLock) = false;
    bool m_forcedBlocked GUARDED_BY(m_statusLock) = false;
    const ZQString m_audioDumpBase;
    RTMPConnectionPtr m_connection;
};

class RTMPCallLegServicePtr : public ZQPtr<RTMPCallLegService> {
public:
    RTMPCallLegServicePtr(RTMPCallLegService* service = nullptr) : ZQPtr<RTMPCallLegService>(service) {}
    RTMPCallLegServicePtr(const RTMPCallLegServicePtr& other) = default;
    RTMPCallLegServicePtr& operator=(const RTMPCallLegServicePtr& other) = default;
    ~RTMPCallLegServicePtr() override = default;
};

#endif
