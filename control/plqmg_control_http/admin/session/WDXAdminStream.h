// The log streams of one virtual host: WDXAdminStreamMgr answers the
// stream commands of the RTMP administration sessions bound to the host
// (createStream, play, closeStream, deleteStream) and relays each log
// message to every session playing its stream ("/logs/system",
// "/logs/access", "/logs/application/..."), on the stream id that session
// chose. A play with a duration ends by itself after that many seconds.
//
// Each subscriber gets its own message header over the one shared payload,
// so a session that still has an earlier log message queued keeps it on its
// own stream id.
//
// Threads: stream commands run on the session's input thread, log messages
// on the thread that feeds them, timed stops on the manager's scheduler.
// Lock order: manager lock, then the session's stream lock, then a log
// stream's lock, then whatever the session's send takes.
#ifndef KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINSTREAM_H
#define KVR_CONTROL_HTTP_ADMIN_SESSION_WDXADMINSTREAM_H

#include <cstdint>
#include <map>
#include <memory>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/WDXAdminVHost.h"
#include "control/plqmg_control_http/util/ZQEventScheduler.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class WDXClientSession;

class WDXClientSessionRef : public ZQPtr<WDXClientSession> {
public:
    WDXClientSessionRef(WDXClientSession* ptr = nullptr);
    WDXClientSessionRef(const WDXClientSessionRef& other);
    WDXClientSessionRef& operator=(const WDXClientSessionRef& other);
    ~WDXClientSessionRef() override;
};

// One subscription: a session playing a log stream on one stream id.
class WDXAdminNetStream : public ZQObject {
public:
    WDXAdminNetStream(const WDXClientSessionRef& session, int32_t streamId, int32_t stopEntry)
        : session(session), streamId(streamId), stopEntry(stopEntry)
    {
    }
    WDXClientSessionRef session;
    int32_t streamId;
    // The scheduled stop's entry id, -1 when none.
    int32_t stopEntry;
};

class WDXAdminNetStreamPtr : public ZQPtr<WDXAdminNetStream> {
public:
    WDXAdminNetStreamPtr(WDXAdminNetStream* ptr = nullptr) : ZQPtr<WDXAdminNetStream>(ptr) {}
    WDXAdminNetStreamPtr(const WDXAdminNetStreamPtr& other) = default;
    WDXAdminNetStreamPtr& operator=(const WDXAdminNetStreamPtr& other) = default;
    ~WDXAdminNetStreamPtr() override = default;
};

class WDXAdminStream : public ZQObject {
public:
    WDXAdminStream(const ZQString& name, ZQEventScheduler* scheduler);
    ~WDXAdminStream() override;

    // Adds (session, id) unless the id already subscribes; a duration above
    // 0 schedules the stop after that many seconds.
    void addSubscriber(const WDXClientSessionRef& session, int32_t streamId, int32_t duration);
    // Removes the id and cancels its scheduled stop; an absent id is ignored.
    void removeSubscriber(int32_t streamId);
    // Hands the message to every subscriber, each on its own stream id.
    void broadcast(const plq::ZQMessagePtr& message);
    int32_t subscriberCount();
    const ZQString& getName() const { return m_name; }

private:
    ZQString m_name;
    ZQThreadOnlyMutex m_lock;
    std::map<int32_t, WDXAdminNetStreamPtr> m_subscribers GUARDED_BY(m_lock);
    int32_t m_count GUARDED_BY(m_lock);
    ZQEventScheduler* m_scheduler;
};

class WDXAdminStreamPtr : public ZQPtr<WDXAdminStream> {
public:
    WDXAdminStreamPtr(WDXAdminStream* ptr = nullptr) : ZQPtr<WDXAdminStream>(ptr) {}
    WDXAdminStreamPtr(const WDXAdminStreamPtr& other) = default;
    WDXAdminStreamPtr& operator=(const WDXAdminStreamPtr& other) = default;
    ~WDXAdminStreamPtr() override = default;
};

// The scheduled end of a timed subscription.
class StopStream : public IZQScheduleHandler {
public:
    StopStream(const WDXClientSessionRef& session, int32_t streamId) : m_session(session), m_streamId(streamId) {}
    void handle() override;

private:
    WDXClientSessionRef m_session;
    int32_t m_streamId;
};

// The virtual host owns it as its log-stream manager.
class WDXAdminStreamMgr : public IAdminStreamMgr {
public:
    static const int16_t QUEUES = 8;

    WDXAdminStreamMgr();
    ~WDXAdminStreamMgr() override;
    WDXAdminStreamMgr(const WDXAdminStreamMgr&) = delete;
    WDXAdminStreamMgr& operator=(const WDXAdminStreamMgr&) = delete;

    // Serves createStream, play, closeStream and deleteStream; true when
    // served (also when play or deleteStream answered an error result).
    bool onStreamCommand(const WDXClientSessionRef& session, const plq::ZQMessagePtr& message);
    // Relays a log message to the stream its "stream" property names.
    void onLogMessage(const plq::ZQMessagePtr& message);
    void removeIdleStreams();
    size_t streamCount();
    static bool isLogStreamName(const ZQString& name);
    static int32_t nextStreamId();

private:
    struct NoCaseLess {
        bool operator()(const ZQString& a, const ZQString& b) const { return a.compareIgnoreCaseTo(b.c_str()) < 0; }
    };
    bool play(const WDXClientSessionRef& session, const plq::ZQMessagePtr& message, class ZQCommand& command);

    std::unique_ptr<ZQEventScheduler> m_scheduler;
    ZQThreadOnlyMutex m_lock;
    std::map<ZQString, WDXAdminStreamPtr, NoCaseLess> m_streams GUARDED_BY(m_lock);
};

#endif
