/*
 * Serves the log streams that administration sessions play. A play command finds or creates the
 * named stream and has the session subscribe to it; a log message is later looked up by the same
 * name and copied to each subscriber. Subscriptions are recorded twice, in the stream and in the
 * session, so ending one goes through the session's closeStream, which clears both. Stream ids
 * come from one counter shared by all managers.
 */
#include "control/plqmg_control_http/admin/session/WDXAdminStream.h"

#include <cstring>

#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/session/WDXClientSession.h"

namespace {

ZQThreadOnlyMutex& streamIdLock()
{
    // A local static is built on first use, so the lock exists whenever the first id is requested,
    // whatever the order of static initialisation.
    static ZQThreadOnlyMutex lock(false);
    return lock;
}
// Guarded by streamIdLock(). The counter is raised before it is returned, so the first id handed
// out is 1.
int32_t g_lastStreamId = 0;

// A message with its own header over the same payload: the subscriber's
// stream id, the rest of the header as the source's.
plq::ZQMessagePtr withStreamId(const plq::ZQMessagePtr& source, int32_t streamId)
{
    plq::ZQMessagePtr copy = plq::newZQMessage();
    if (copy.Ptr() == nullptr)
        return copy;
    // An empty payload is valid and needs no append. A failed append gives a null message, which
    // broadcast skips for that one subscriber.
    if (source->getFill() > 0 && !copy->append(source->getData(), source->getFill()))
        return plq::ZQMessagePtr();
    copy->setTypeByte(source->getTypeByte());
    copy->setTimestamp(source->getTimestamp());
    // Only the low 24 bits go into the header: 0x01000005 would be sent as 5.
    copy->setStreamId(static_cast<uint32_t>(streamId) & 0xFFFFFF);
    return copy;
}

} // namespace

// These members are defined here, where WDXClientSession is a complete type; the header only
// declares its name.
WDXClientSessionRef::WDXClientSessionRef(WDXClientSession* ptr) : ZQPtr<WDXClientSession>(ptr) {}
WDXClientSessionRef::WDXClientSessionRef(const WDXClientSessionRef& other) = default;
WDXClientSessionRef& WDXClientSessionRef::operator=(const WDXClientSessionRef& other) = default;
WDXClientSessionRef::~WDXClientSessionRef() = default;

void StopStream::handle()
{
    // Going through the session instead of the stream removes the entry on both sides. The
    // handler's reference keeps the session alive until the timer has fired or been dropped.
    if (m_session)
        m_session->closeStream(m_streamId);
}

WDXAdminStream::WDXAdminStream(const ZQString& name, ZQEventScheduler* scheduler)
    : m_name(name), m_lock(false), m_count(0), m_scheduler(scheduler)
{
}

WDXAdminStream::~WDXAdminStream()
{
    ZQMutexLock guard(m_lock);
    m_subscribers.clear();
}

void WDXAdminStream::addSubscriber(const WDXClientSessionRef& session, int32_t streamId, int32_t duration)
{
    ZQMutexLock guard(m_lock);
    // Subscribers are keyed by stream id alone, so a repeated id keeps its first session and its
    // first timer.
    if (m_subscribers.count(streamId) != 0)
        return;
    // Seconds become milliseconds: a duration of 3 schedules the stop after 3000. A negative
    // duration sets no timer, and the subscription lasts until it is closed.
    int32_t stopEntry = -1;
    if (duration > 0 && m_scheduler != nullptr)
        stopEntry = m_scheduler->schedule(false, 0, -1 /* a queue at random */, double(duration) * 1000.0,
                                          IZQScheduleHandlerPtr(new StopStream(session, streamId)));
    m_subscribers[streamId] = WDXAdminNetStreamPtr(new WDXAdminNetStream(session, streamId, stopEntry));
    ++m_count;
}

void WDXAdminStream::removeSubscriber(int32_t streamId)
{
    ZQMutexLock guard(m_lock);
    // An id may already be gone, because detach removes subscribers but leaves the session's own
    // map entries, which closeStream can visit later. The count drops only when an entry is really
    // erased.
    auto it = m_subscribers.find(streamId);
    if (it == m_subscribers.end())
        return;
    if (it->second->stopEntry > 0 && m_scheduler != nullptr)
        m_scheduler->cancel(it->second->stopEntry);
    m_subscribers.erase(it);
    --m_count;
}

void WDXAdminStream::broadcast(const plq::ZQMessagePtr& message)
{
    ZQMutexLock guard(m_lock);
    for (auto& entry : m_subscribers) {
        // The send happens under the stream's lock, so it must not call back into this stream. Its
        // result is ignored: a session that cannot send stays subscribed until closeStream or
        // detach removes it.
        plq::ZQMessagePtr own = withStreamId(message, entry.first);
        if (own.Ptr() != nullptr && entry.second->session)
            entry.second->session->sendMessage(own);
    }
}

int32_t WDXAdminStream::subscriberCount()
{
    ZQMutexLock guard(m_lock);
    return m_count;
}

WDXAdminStreamMgr::WDXAdminStreamMgr() : m_scheduler(new ZQEventScheduler(QUEUES)), m_lock(false)
{
    m_scheduler->start(5, 1);
}

WDXAdminStreamMgr::~WDXAdminStreamMgr()
{
    m_scheduler->stop();
    ZQMutexLock guard(m_lock);
    m_streams.clear();
}

bool WDXAdminStreamMgr::isLogStreamName(const ZQString& name)
{
    // The two fixed names match in any case, while the application streams are tested by prefix:
    // "/logs/application/live" passes and "/logs/applications" does not.
    return name.equalsIgnoreCase(ZQString(u"/logs/system")) || name.equalsIgnoreCase(ZQString(u"/logs/access")) ||
           name.indexOf(u"/logs/application/") == 0;
}

int32_t WDXAdminStreamMgr::nextStreamId()
{
    ZQMutexLock guard(streamIdLock());
    return ++g_lastStreamId;
}

size_t WDXAdminStreamMgr::streamCount()
{
    ZQMutexLock guard(m_lock);
    return m_streams.size();
}

bool WDXAdminStreamMgr::onStreamCommand(const WDXClientSessionRef& session, const plq::ZQMessagePtr& message)
{
    if (!session || message.Ptr() == nullptr)
        return false;
    // Parsing may throw. Nothing is caught here, so the error travels up to
    // WDXClientSession::onMessage, which disconnects the client.
    ZQCommand command(*message.Ptr());
    ZQString name(command.getMethod().getType() == ZQAmfValue::STRING ? command.getMethodName() : "");
    const char* n = command.getMethodName();
    if (strcasecmp(n, "createStream") == 0) {
        ZQCommand reply;
        reply.transactionId() = command.getTransactionId();
        reply.commandObject().setNull();
        ZQAmfValue id;
        // The id is only reserved for the client; no stream or subscription exists until a play
        // arrives on it.
        id.setNumber(nextStreamId());
        reply.addArg(id);
        session->sendMessage(reply.toMessage());
        return true;
    }
    if (strcasecmp(n, "play") == 0)
        return play(session, message, command);
    if (strcasecmp(n, "closeStream") == 0) {
        // closeStream ends the stream whose id is in the message header, whereas deleteStream
        // names its stream in an argument.
        session->closeStream(static_cast<int32_t>(message->getStreamId()));
        return true;
    }
    if (strcasecmp(n, "deleteStream") == 0) {
        // The id must be a single positive number: deleteStream with 7 closes stream 7, and with 0
        // gets an error result.
        if (command.argCount() == 1 && command.getArg(0).getType() == ZQAmfValue::NUMBER &&
            command.getArg(0).getInt() > 0)
            session->closeStream(command.getArg(0).getInt());
        else
            wdxSendErrorResult(*session.Ptr(), command.getTransactionId(), 0xC0000478, 0xC0000425, name);
        return true;
    }
    wdxSendErrorResult(*session.Ptr(), command.getTransactionId(), 0xC0000424, 0xC000047D, name);
    return false;
}

bool WDXAdminStreamMgr::play(const WDXClientSessionRef& session, const plq::ZQMessagePtr& message,
                             ZQCommand& command)
{
    ZQString commandName(command.getMethodName());
    const ZQAmfValue& first = command.getArg(0);
    // The subscription uses the id from the message header, so the client selects it by the stream
    // it sends play on.
    int32_t streamId = static_cast<int32_t>(message->getStreamId());
    if (command.argCount() == 0 || first.getType() != ZQAmfValue::STRING) {
        // A play with one boolean argument closes the stream; other calls without a leading name
        // get an error result.
        if (command.argCount() == 1 && first.getType() == ZQAmfValue::BOOLEAN)
            session->closeStream(streamId);
        else
            wdxSendErrorResult(*session.Ptr(), command.getTransactionId(), 0xC0000478, 0xC0000425, commandName);
        return true;
    }
    ZQString sent(first.getString());
    // The name gets a leading slash, so "logs/system" becomes "/logs/system", but error results
    // about the name quote it as the client sent it.
    ZQString name = sent;
    if (!name.isEmpty() && name.charAt(0) != u'/')
        name = ZQString(u"/") + name;
    if (!isLogStreamName(name)) {
        wdxSendErrorResult(*session.Ptr(), command.getTransactionId(), 0xC0000478, 0xC00004C4, sent);
        return true;
    }
    if (command.argCount() < 2 || command.getArg(1).getType() != ZQAmfValue::NUMBER) {
        wdxSendErrorResult(*session.Ptr(), command.getTransactionId(), 0xC0000478, 0xC0000425, commandName);
        return true;
    }
    // Only a negative start is accepted, so -1 and -2 pass while 0 and 5 are refused.
    if (command.getArg(1).getInt() >= 0) {
        wdxSendErrorResult(*session.Ptr(), command.getTransactionId(), 0xC0000478, 0xC00004C2, sent);
        return true;
    }
    // A missing or non-numeric duration stays -1, which means no time limit. Zero is served
    // without a subscription or a reply, and 30 ends the play after 30 seconds.
    int32_t duration = -1;
    if (command.argCount() >= 3 && command.getArg(2).getType() == ZQAmfValue::NUMBER)
        duration = command.getArg(2).getInt();
    if (duration == 0)
        return true;
    // The lock is held until playStream returns. Otherwise removeIdleStreams could drop the new
    // stream from the map before its first subscriber is added, and log messages would no longer
    // find it.
    ZQMutexLock guard(m_lock);
    // The lookup leaves a null entry for a new name, which is filled at once. Keys ignore case, so
    // "/Logs/System" and "/logs/system" share one stream.
    WDXAdminStreamPtr& stream = m_streams[name];
    if (!stream)
        stream = WDXAdminStreamPtr(new WDXAdminStream(name, m_scheduler.get()));
    session->playStream(stream, streamId, duration);
    return true;
}

void WDXAdminStreamMgr::onLogMessage(const plq::ZQMessagePtr& message)
{
    if (message.Ptr() == nullptr)
        return;
    ZQString name;
    // A log message that cannot be parsed, or whose command object has no "stream" string, is
    // dropped without an error to the feeder.
    try {
        ZQCommand command(*message.Ptr());
        const ZQAmfValue& object = command.getCommandObject();
        if (!object.isContainer() || object.getObject() == nullptr)
            return;
        const ZQAmfValue& stream = object.getObject()->get("stream");
        if (stream.getType() != ZQAmfValue::STRING)
            return;
        name = ZQString(stream.getString());
    } catch (const ZQThrowable&) {
        return;
    }
    if (name.isEmpty())
        return;
    ZQMutexLock guard(m_lock);
    // Using find keeps a log message from creating a stream nobody plays. The name is taken as it
    // stands, so it must already have its leading slash.
    auto it = m_streams.find(name);
    if (it != m_streams.end())
        it->second->broadcast(message);
}

void WDXAdminStreamMgr::removeIdleStreams()
{
    ZQMutexLock guard(m_lock);
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        // A stream stays in the map after its last subscriber leaves, until this pass erases it.
        // The count takes the stream's lock inside the manager's lock, the same order play uses.
        if (it->second->subscriberCount() == 0)
            it = m_streams.erase(it);
        else
            ++it;
    }
}
