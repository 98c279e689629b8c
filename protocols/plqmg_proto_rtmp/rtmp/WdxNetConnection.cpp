// The net connection: connect, calls, incoming calls and replies, results,
// stream messages and the stream and shared-object tables.
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "PLQMGUtils/ZQSleep.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/ParsedUrl.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxSharedObject.h"

namespace {

AmfValue stringValue(const char* text)
{
    AmfValue v;
    v.setString(text);
    return v;
}

// Level, code and description of a status object read positionally: each
// only when its property has the expected name.
void readStatusFields(AmfStream& in, std::string* level, std::string* code, std::string* description)
{
    // Anything but an object leaves the three outputs as the caller passed them in, which is empty
    // strings for both callers here.
    AmfValue status;
    if (in.peekMarker() != AMF_OBJECT || in.value(status) != AMF_OBJECT || status.getContainer() == nullptr)
        return;
    const AmfObject& o = *status.getContainer();
    // Position and name must both match. An object laid out as level, code, description fills all
    // three, while one that starts code, level fills neither of them, because index 0 is not
    // "level" and index 1 is not "code".
    if (o.count() > 0 && o.name(0) == "level")
        *level = o.value(0).getString();
    if (o.count() > 1 && o.name(1) == "code")
        *code = o.value(1).getString();
    if (o.count() > 2 && o.name(2) == "description")
        *description = o.value(2).getString();
}

// Takes the entry that is `wanted` out of the table, null when it is not
// there. Compared as interface pointers, before any cast: the caller may
// hand one that is already gone.
template <typename Entry, typename Interface>
Entry* takeEntry(std::set<Entry*>& table, const Interface* wanted)
{
    // The search walks the whole set instead of using its ordering, since the key would need a
    // cast of `wanted` to Entry. `wanted` is compared but not dereferenced, so a stale or null
    // pointer simply finds nothing. The caller owns the entry that comes back.
    auto found = std::find_if(table.begin(), table.end(),
                              [&](Entry* e) { return static_cast<const Interface*>(e) == wanted; });
    if (found == table.end())
        return nullptr;
    Entry* entry = *found;
    table.erase(found);
    return entry;
}

// The reply to one incoming call.
class RetValue : public IRetValue {
public:
    void setResult(const uint8_t* data, uint32_t length) override
    {
        // Repeated calls append, so a sink may deliver its result in pieces. A call with null data
        // still marks the result as set, which makes onCommand send "_result" with no bytes after
        // the id.
        if (data != nullptr)
            result.insert(result.end(), data, data + length);
        resultSet = true;
    }
    void setError(const char* level, const char* code, const char* description, const char* details) override
    {
        // Null strings are stored as empty ones so that the positions stay fixed: level, code,
        // description, details. onCommand reads the first four entries, so the first call wins if
        // there are several.
        for (const char* s : {level, code, description, details})
            errors.emplace_back(s != nullptr ? s : "");
    }

    bool resultSet = false;
    std::vector<uint8_t> result;
    std::vector<std::string> errors;
};

} // namespace

// Without a sink the caller gets null in place of a connection, because the callbacks use m_sink
// without checking it.
void createNetConnection(INetConnection** connection, INetConnectionSink* sink)
{
    if (connection == nullptr)
        return;
    *connection = sink != nullptr ? new WdxNetConnection(sink) : nullptr;
}

void releaseNetConnection(INetConnection* connection)
{
    if (connection == nullptr)
        return;
    // Closing first lets the streams be destroyed while the connection may still be up, so that
    // their closing commands can be queued before the engine stops.
    connection->close();
    delete connection;
}

// m_core is the first member, so the core receives this object before the tables, the locks and
// m_sink are initialised. It must not call the handler from its own constructor.
WdxNetConnection::WdxNetConnection(INetConnectionSink* sink) : m_core(new RtmpConnectionCore(this)), m_sink(sink) {}

WdxNetConnection::~WdxNetConnection()
{
    // Joined without the API lock: an engine thread inside onResult or onStreamMessage may be
    // waiting for that lock, and a join that held it would never return.
    m_core->engine().stop();
    m_core->engine().joinThreads();
    {
        // The stream destructors still look into m_pending and queue commands on m_core. That
        // fixes the order: streams first, then the pending table, the core last.
        ZQMutexLock lock(m_apiLock);
        destroyStreamsAndObjects();
        m_pending.clear();
    }
    m_core.reset();
}

void WdxNetConnection::destroyStreamsAndObjects()
{
    std::set<WdxNetStream*> streams;
    // The tables are emptied before the first delete, so nothing that runs during a destructor can
    // find a stream or object that is already gone.
    streams.swap(m_streams);
    m_streamIds.clear();
    m_streamsAtId.clear();
    for (WdxNetStream* s : streams)
        delete s;
    std::set<WdxSharedObject*> objects;
    objects.swap(m_sharedObjects);
    for (WdxSharedObject* o : objects)
        delete o;
}

bool WdxNetConnection::callWithTransaction(const char* method, const uint8_t* data, uint32_t length,
                                           OnResultHandler* handler, int32_t* transactionId)
{
    if (method == nullptr)
        return false;
    ZQMutexLock lock(m_apiLock);
    if (!m_core->isConnected())
        return false;
    int32_t id = 0;
    // Id 0 marks a call that expects no answer. The counter starts at 1 and is raised before use,
    // so the first call with a handler gets 2, and 1 stays with the connect command.
    if (handler != nullptr) {
        ZQMutexLock transactionLock(m_transactionLock);
        id = ++m_nextTransaction;
    }
    AmfCommand command;
    command.setName(method);
    command.setTransactionId(double(id));
    if (data != nullptr && length > 0)
        command.setRawArguments(data, length);
    RtmpMessagePtr message = command.buildCommandMessage();
    if (!message)
        return false;
    // The handler is registered before the message is queued, because the answer may arrive at
    // once on the receive thread. It is registered after the build, so a false return leaves no
    // entry behind and the caller may free the handler, as requestStreamId does.
    if (handler != nullptr)
        m_pending[id] = handler;
    if (transactionId != nullptr)
        *transactionId = id;
    m_core->queueCommand(std::move(message));
    return true;
}

bool WdxNetConnection::call(const char* method, const uint8_t* data, uint32_t length, OnResultHandler* handler)
{
    return callWithTransaction(method, data, length, handler, nullptr);
}

bool WdxNetConnection::close()
{
    {
        // Streams and shared objects are freed here only while connected. Otherwise they stay in
        // their tables until they are deleted singly or the destructor runs. After a close on a
        // live connection, stream pointers held by the caller are no longer valid.
        ZQMutexLock lock(m_apiLock);
        if (m_core->isConnected())
            destroyStreamsAndObjects();
    }
    RtmpSession& engine = m_core->engine();
    m_core->close();
    // The waits run without the API lock, which a callback may need in order to finish. A thread
    // must not wait for itself: a call from the receive thread waits for the send thread alone,
    // and one from the send thread waits for neither.
    if (!engine.onSendThread())
        while (engine.sendThreadRunning())
            plq::util::msleep(20);
    if (!engine.onReceiveThread() && !engine.onSendThread())
        while (engine.receiveThreadRunning())
            plq::util::msleep(20);
    return true;
}

bool WdxNetConnection::connect(const char* url, const uint8_t* data, uint32_t length, void* service)
{
    // The result does not tell whether an attempt began: a null url, a call from an engine thread
    // and an engine that is already open all return true as well.
    if (url == nullptr)
        return true;
    RtmpSession& engine = m_core->engine();
    if (engine.onEngineThread())
        return true;
    // A receive thread still winding down may wait for the API lock: it is
    // joined before the lock is taken.
    if (!engine.isOpen())
        engine.joinThreads();
    ZQMutexLock lock(m_apiLock);
    // Asked again under the lock, since another thread may have opened the engine between the
    // first test and this one.
    if (engine.isOpen())
        return true;
    int scheme = RTMP_SCHEME_RTMP;
    if (strncasecmp(url, "rtmpt:", 6) == 0)
        scheme = RTMP_SCHEME_RTMPT;
    else if (strncasecmp(url, "rtmps:", 6) == 0)
        scheme = RTMP_SCHEME_RTMPS;
    ParsedUrl parsed(url);
    const char* path = parsed.path();
    // The application name is the path without its leading slash: "/live/room" becomes
    // "live/room".
    std::string app = path[0] == '/' ? path + 1 : path;
    m_url = url;
    m_core->setUrl(url);
    // Connecting starts before the command is built and queued, so the connect message goes to an
    // engine that has already been told its host, port and scheme.
    m_core->startConnecting(parsed.host(), parsed.port(), scheme);
    RtmpMessagePtr message = buildConnect(app, m_url, service != nullptr, data, length);
    if (message)
        m_core->queueCommand(std::move(message));
    return true;
}

bool WdxNetConnection::connect(const char* url, const uint8_t* data, uint32_t length)
{
    // The pointer is only compared with null, never followed. Any non-null value selects the
    // "service" type, so this overload is the same as passing a service.
    return connect(url, data, length, reinterpret_cast<void*>(1));
}

RtmpMessagePtr WdxNetConnection::buildConnect(const std::string& app, const std::string& url, bool service,
                                              const uint8_t* data, uint32_t length)
{
    AmfCommand command;
    command.setName("connect");
    // Transaction 1 is reserved for connect. callWithTransaction hands out ids from 2, so an
    // answer to connect cannot match an entry in m_pending.
    command.setTransactionId(1);
    command.addCommandProperty("app", stringValue(app.c_str()));
    command.addCommandProperty("tcUrl", stringValue(url.c_str()));
    command.addCommandProperty("swfUrl", stringValue(url.c_str()));
    command.addCommandProperty("type", stringValue(service ? "service" : "nonprivate"));
    // The default flashVer is added only if setParameter has never succeeded. Once another
    // parameter has been set, flashVer is sent only if the caller set it too. setParameter takes
    // the API lock again, which works because the lock is re-entrant.
    if (!m_parametersSet)
        setParameter("flashVer", "");
    for (const auto& [name, value] : m_parameters)
        command.addCommandProperty(name.c_str(), stringValue(value.c_str()));
    // Zero, the initial value, or a negative value leaves the property out of the command
    // altogether.
    if (m_audioCodecs > 0) {
        AmfValue v;
        v.setNumber(m_audioCodecs);
        command.addCommandProperty("audioCodecs", v);
    }
    if (m_videoCodecs > 0) {
        AmfValue v;
        v.setNumber(m_videoCodecs);
        command.addCommandProperty("videoCodecs", v);
    }
    if (data != nullptr && length > 0)
        command.setRawArguments(data, length);
    return command.buildCommandMessage();
}

bool WdxNetConnection::setParameter(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr)
        return false;
    ZQMutexLock lock(m_apiLock);
    m_parametersSet = true;
    std::string stored = value;
    // An empty flashVer stands for the default text. This test ignores case, but the search below
    // does not, so "flashver" and "flashVer" are kept as two entries.
    if (strcasecmp(name, "flashVer") == 0 && stored.empty())
        stored = kDefaultFlashVer;
    // An existing name keeps its place and gets the new value; a new name goes to the front.
    // Values take effect at the next connect, since buildConnect is what reads them.
    for (auto& [n, v] : m_parameters) {
        if (n == name) {
            v = stored;
            return true;
        }
    }
    m_parameters.insert(m_parameters.begin(), {name, stored});
    return true;
}

std::vector<std::pair<std::string, std::string>> WdxNetConnection::parameters()
{
    ZQMutexLock lock(m_apiLock);
    return m_parameters;
}

bool WdxNetConnection::getUrl(char* buffer, uint32_t* size)
{
    if (size == nullptr)
        return false;
    ZQMutexLock lock(m_apiLock);
    if (!m_core->isConnected()) {
        *size = 0;
        return false;
    }
    // The size includes the terminating zero: a url of 20 characters needs 21 bytes. A null or
    // short buffer gets that number in *size and false, so the caller can ask first and then call
    // again. On success *size is left alone.
    uint32_t needed = uint32_t(m_url.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return false;
    }
    memcpy(buffer, m_url.c_str(), needed);
    return true;
}

int32_t WdxNetConnection::setAudioCodecs(int32_t codecs)
{
    ZQMutexLock lock(m_apiLock);
    m_audioCodecs = codecs;
    return codecs;
}

int32_t WdxNetConnection::setVideoCodecs(int32_t codecs)
{
    ZQMutexLock lock(m_apiLock);
    m_videoCodecs = codecs;
    return codecs;
}

bool WdxNetConnection::isConnected()
{
    return m_core->isConnected();
}

INetStream* WdxNetConnection::createStream(INetStreamSink* sink)
{
    ZQMutexLock lock(m_apiLock);
    auto* stream = new WdxNetStream(this, m_core.get(), sink);
    m_streams.insert(stream);
    // The API lock is still held here, so the answer cannot be handled before the stream has
    // recorded its pending request. A stream made while not connected sends no request at this
    // point.
    if (m_core->isConnected())
        stream->requestStreamId();
    return stream;
}

bool WdxNetConnection::deleteStream(INetStream* stream)
{
    ZQMutexLock lock(m_apiLock);
    WdxNetStream* s = takeEntry(m_streams, stream);
    if (s == nullptr)
        return false;
    // Both arrays lose the same index, or later look-ups would return the wrong stream. The index
    // does not advance after an erase, because the next element has moved into that place.
    for (size_t i = 0; i < m_streamsAtId.size();) {
        if (m_streamsAtId[i] == s) {
            m_streamIds.erase(m_streamIds.begin() + std::ptrdiff_t(i));
            m_streamsAtId.erase(m_streamsAtId.begin() + std::ptrdiff_t(i));
        } else {
            ++i;
        }
    }
    delete s;
    return true;
}

void WdxNetConnection::enterStreamId(WdxNetStream* stream, int32_t streamId)
{
    ZQMutexLock lock(m_apiLock);
    // The stream may have been deleted by now; one that is no longer in the set must not enter the
    // index.
    if (m_streams.count(stream) == 0)
        return;
    auto at = std::lower_bound(m_streamIds.begin(), m_streamIds.end(), streamId);
    const std::ptrdiff_t i = at - m_streamIds.begin();
    // An id that is already present is handed to the new stream instead of being stored twice,
    // which keeps the ids unique for the binary search.
    if (at != m_streamIds.end() && *at == streamId) {
        m_streamsAtId[size_t(i)] = stream;
        return;
    }
    m_streamIds.insert(at, streamId);
    m_streamsAtId.insert(m_streamsAtId.begin() + i, stream);
}

WdxNetStream* WdxNetConnection::streamWithId(int32_t streamId)
{
    // With ids 1, 3, 7, a search for 3 stops at index 1 and returns that stream. A search for 4
    // stops at 7, which differs, and gives null.
    auto at = std::lower_bound(m_streamIds.begin(), m_streamIds.end(), streamId);
    if (at == m_streamIds.end() || *at != streamId)
        return nullptr;
    return m_streamsAtId[size_t(at - m_streamIds.begin())];
}

bool WdxNetConnection::removePendingResult(int32_t transactionId, OnResultHandler* handler)
{
    ZQMutexLock lock(m_apiLock);
    auto it = m_pending.find(transactionId);
    // The handler must match as well as the id. True passes ownership back to the caller; false
    // means the answer has already been taken, so the caller must not free the handler.
    if (it == m_pending.end() || it->second != handler)
        return false;
    m_pending.erase(it);
    return true;
}

ISharedObject* WdxNetConnection::createSharedObject(const char* name, int32_t persistent, ISharedObjectSink* sink)
{
    ZQMutexLock lock(m_apiLock);
    RtmpSharedObjectStatePtr state;
    // A refused name or a persistent value other than 0 or 1 still yields an object, one with an
    // empty state, so the caller always has something to hand to deleteSharedObject.
    if (rtmpSharedObjectNameAllowed(name) && (persistent == 0 || persistent == 1))
        state = m_core->sharedObjects().findOrCreate(name, m_core->url(), persistent == 1, m_core.get(), sink);
    auto* object = new WdxSharedObject(std::move(state));
    m_sharedObjects.insert(object);
    return object;
}

void WdxNetConnection::deleteSharedObject(ISharedObject* object)
{
    ZQMutexLock lock(m_apiLock);
    delete takeEntry(m_sharedObjects, object);
}

bool WdxNetConnection::reserved(int32_t, int32_t, int32_t)
{
    ZQMutexLock lock(m_apiLock);
    return false;
}

// ---- MessageHandler ----

void WdxNetConnection::onStreamMessage(uint32_t streamId, uint32_t timestamp, uint8_t type, const uint8_t* data,
                                       uint32_t length)
{
    // The lock is held through the sink call, so another thread cannot delete the stream while its
    // sink is running. A slow sink therefore holds up API calls on other threads.
    ZQMutexLock lock(m_apiLock);
    WdxNetStream* stream = streamWithId(int32_t(streamId));
    if (stream == nullptr)
        return;
    INetStreamSink* sink = stream->sink();
    if (sink == nullptr)
        return;
    if (type == RTMP_MSG_AUDIO && !stream->receivesAudio())
        return;
    if (type == RTMP_MSG_VIDEO && !stream->receivesVideo())
        return;
    if (type == RTMP_MSG_AMF0_DATA || type == RTMP_MSG_AMF0_COMMAND) {
        // This switch covers commands as well as data, so with data turned off the sink gets no
        // onStatus either.
        if (!stream->receivesData())
            return;
        AmfStream in(data, length);
        std::string name;
        if (!in.readString(name))
            return;
        if (name != "onStatus" && name != "_error") {
            // The sink receives everything after the name still encoded. For a command message
            // that begins with the transaction id.
            size_t pos = in.position();
            sink->onCommand(name.c_str(), data + pos, uint32_t(length - pos));
            return;
        }
        std::string level, code, description;
        if (type == RTMP_MSG_AMF0_DATA) {
            AmfValue status;
            if (in.peekMarker() == AMF_OBJECT && in.value(status) == AMF_OBJECT && status.getContainer() != nullptr) {
                const AmfObject& o = *status.getContainer();
                if (o.count() > 0 && o.name(0) == "code")
                    code = o.value(0).getString();
            }
        } else {
            // Skips the transaction id and the command object, then one more null if there is one,
            // to reach the status object.
            in.skipValue();
            in.skipValue();
            if (in.peekMarker() == AMF_NULL)
                in.skipValue();
            readStatusFields(in, &level, &code, &description);
        }
        sink->onStatus(code.c_str(), level.c_str(), description.c_str(), nullptr);
        return;
    }
    sink->onData(timestamp, type, data, length);
}

void WdxNetConnection::onSharedObjectMessage(uint32_t, uint8_t, const uint8_t* data, uint32_t length)
{
    m_core->sharedObjects().onMessage(m_core->url(), data, length);
}

void WdxNetConnection::onStatus(const char* code, const char* level, const char* description, const char* details)
{
    m_sink->onStatus(code, level, description, details);
}

void WdxNetConnection::onCommand(const char* name, int32_t transactionId, const uint8_t* data, uint32_t length)
{
    // The sink runs without the API lock and must fill in the reply before it returns, since the
    // reply object lives on this stack frame. With id 0 it gets null, because no reply will be
    // sent.
    RetValue ret;
    m_sink->onCommand(name, data, length, transactionId != 0 ? &ret : nullptr);
    if (transactionId == 0)
        return;
    AmfCommand reply;
    // The id goes through uint32_t so that large ids come back unchanged: -1 in the signed
    // parameter is sent as 4294967295.
    reply.setTransactionId(double(uint32_t(transactionId)));
    RtmpMessagePtr message;
    if (ret.resultSet) {
        // "_result", the id, then the sink's bytes (which begin with the
        // command object).
        AmfStream out;
        AmfValue v;
        v.setString("_result");
        out.value(v);
        v.setNumber(double(uint32_t(transactionId)));
        out.value(v);
        out.writeRaw(ret.result.data(), ret.result.size());
        message = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_AMF0_COMMAND, 0, 0, uint32_t(out.size()));
        if (!message->append(out.data(), uint32_t(out.size())))
            return;
    } else {
        // Padding to four entries makes the indexing below valid. A sink that sets neither result
        // nor error still causes an error reply, with four empty strings.
        ret.errors.resize(std::max<size_t>(ret.errors.size(), 4));
        reply.setError();
        reply.addStatus(ret.errors[0].c_str(), ret.errors[1].c_str(), ret.errors[2].c_str(), ret.errors[3].c_str());
        message = reply.buildCommandMessage();
    }
    if (message)
        m_core->queueCommand(std::move(message));
}

void WdxNetConnection::onResult(int32_t transactionId, const uint8_t* data, uint32_t length)
{
    ZQMutexLock lock(m_apiLock);
    auto it = m_pending.find(transactionId);
    if (it == m_pending.end())
        return;
    OnResultHandler* handler = it->second;
    // Erased before the call, because the handler may delete itself, as StreamCreate does. The API
    // lock stays held during the call, which keeps the order API lock, then stream lock, when the
    // stream enters its id.
    m_pending.erase(it);
    handler->onResult(data, length);
}

void WdxNetConnection::onError(int32_t transactionId, const uint8_t* data, uint32_t length)
{
    OnResultHandler* handler = nullptr;
    {
        ZQMutexLock lock(m_apiLock);
        auto it = m_pending.find(transactionId);
        if (it == m_pending.end())
            return;
        handler = it->second;
        m_pending.erase(it);
    }
    AmfStream in(data, length);
    std::string level, code, description;
    readStatusFields(in, &level, &code, &description);
    handler->onError(code.c_str(), level.c_str(), description.c_str());
}

void WdxNetConnection::onUserControl(uint32_t, uint32_t) {}
