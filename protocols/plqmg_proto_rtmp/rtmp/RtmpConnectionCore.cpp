// The connection core: command queue, closing and stream-0 dispatch.
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpConnectionCore.h"

#include <strings.h>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSendQueue.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxSharedObject.h"

// Received messages enter at onMessage: those on a nonzero stream go straight to the handler,
// while stream 0 commands are parsed and either settled here (the reply to transaction 1, "close")
// or passed on. Outgoing commands wait in one queue that the engine's writer drains, so the queue
// is attached at construction and again by startConnecting, and detached by close. The connected
// flag ties both directions together: an accepted reply raises it and close lowers it.
RtmpConnectionCore::RtmpConnectionCore(MessageHandler* handler)
    : m_handler(handler), m_sharedObjects(new RtmpSharedObjectRegistry)
{
    m_engine.reset(new RtmpSession(this));
    m_commands.reset(new RtmpSendQueue(m_engine.get(), false));
    m_commands->attach(RtmpChunkWriter::kDefaultWeight);
}

RtmpConnectionCore::~RtmpConnectionCore()
{
    // The engine's threads call back into this object and its handler, so they must have ended
    // before either goes away.
    m_engine->stop();
    m_engine->joinThreads();
    m_engine.reset();
    m_handler = nullptr;
}

void RtmpConnectionCore::setUrl(const char* url)
{
    ZQMutexLock lock(m_urlLock);
    m_url = url != nullptr ? url : "";
}

std::string RtmpConnectionCore::url()
{
    ZQMutexLock lock(m_urlLock);
    return m_url;
}

bool RtmpConnectionCore::startConnecting(const char* host, int port, int scheme)
{
    // An engine thread turns back here because joinThreads below would make it wait for itself.
    if (m_engine->isOpen() || m_engine->onEngineThread())
        return true;
    // The order counts: leftover commands are dropped and the old threads joined before reset puts
    // the writer back to its handshake, and only then does the queue get a channel again.
    m_commands->clear();
    m_engine->joinThreads();
    m_engine->writer().reset();
    {
        ZQMutexLock lock(m_channelLock);
        m_commands->attach(RtmpChunkWriter::kDefaultWeight);
    }
    m_engine->start(host, port, scheme);
    return true;
}

void RtmpConnectionCore::queueCommand(RtmpMessagePtr message)
{
    m_commands->append(std::move(message));
}

void RtmpConnectionCore::close()
{
    // Both must be false to return, so an open engine whose connect was not yet accepted is still
    // closed and reported.
    if (!m_engine->isOpen() && !m_connected.load())
        return;
    // Cleared before the report, so a handler that asks isConnected during the callback already
    // sees false.
    m_connected.store(false);
    reportStatus("NetConnection.Connect.Closed", "status", nullptr, nullptr);
    {
        // An API close and the server's "close" may meet here.
        ZQMutexLock lock(m_channelLock);
        m_commands->detach();
    }
    // Stopped but not joined, since this may be the receive thread; startConnecting or the
    // destructor joins later.
    m_engine->stop();
    m_sharedObjects->clear();
}

void RtmpConnectionCore::setConnected(bool connected)
{
    m_connected.store(connected);
    if (connected)
        m_engine->wake();
}

void RtmpConnectionCore::reportStatus(const char* code, const char* level, const char* description,
                                      const char* details)
{
    if (m_handler != nullptr)
        m_handler->onStatus(code, level, description, details);
}

void RtmpConnectionCore::onUserControl(uint32_t streamId, uint32_t eventType)
{
    if (m_handler != nullptr)
        m_handler->onUserControl(streamId, eventType);
}

void RtmpConnectionCore::onMessage(RtmpMessagePtr message)
{
    // dispatchCommand uses the handler without a test of its own and relies on this one.
    if (m_handler == nullptr)
        return;
    if (message->streamId != 0) {
        m_handler->onStreamMessage(message->streamId, message->timestamp, message->type, message->data(),
                                   message->length());
        return;
    }
    if (message->type == RTMP_MSG_AMF0_COMMAND)
        dispatchCommand(message->data(), message->length());
    else if (message->type == RTMP_MSG_AMF0_SHARED_OBJECT && message->length() != 0)
        m_handler->onSharedObjectMessage(message->timestamp, message->type, message->data(), message->length());
}

void RtmpConnectionCore::dispatchCommand(const uint8_t* data, uint32_t length)
{
    AmfStream in(data, length);
    std::string name;
    if (!in.readString(name))
        return;
    int32_t transactionId = 0;
    // An unreadable id becomes 0, so it can't pass for the reply to transaction 1.
    if (!in.readInt(transactionId))
        transactionId = 0;
    in.skipValue();
    // After an overrun the rest is empty. Otherwise, a 40-byte message read up to position 29
    // leaves 11 bytes.
    size_t pos = in.overrun() ? length : in.position();
    const uint8_t* rest = data + pos;
    uint32_t restLength = uint32_t(length - pos);
    // Any name but "_error" counts as acceptance here, and the flag is raised before the status
    // goes out.
    if (transactionId == 1) {
        bool accepted = strcasecmp(name.c_str(), "_error") != 0;
        if (accepted)
            setConnected(true);
        reportStatusObject(rest, restLength);
        return;
    }
    if (strcasecmp(name.c_str(), "_error") == 0)
        m_handler->onError(transactionId, rest, restLength);
    else if (strcasecmp(name.c_str(), "_result") == 0)
        m_handler->onResult(transactionId, rest, restLength);
    else if (strcasecmp(name.c_str(), "onStatus") == 0)
        reportStatusObject(rest, restLength);
    else if (strcasecmp(name.c_str(), "close") == 0)
        close();
    else
        m_handler->onCommand(name.c_str(), transactionId, rest, restLength);
}

void RtmpConnectionCore::reportStatusObject(const uint8_t* data, uint32_t length)
{
    AmfStream in(data, length);
    if (in.peekMarker() == AMF_NULL)
        in.skipValue();
    std::string level, code, description;
    bool haveLevel = false, haveCode = false, haveDescription = false;
    if (in.peekMarker() == AMF_OBJECT) {
        AmfValue status;
        if (in.value(status) == AMF_OBJECT && status.getContainer() != nullptr) {
            const AmfObject& o = *status.getContainer();
            // Properties must match by position as well as name; "description" may stand third or,
            // after another property, fourth.
            if (o.count() > 0 && o.name(0) == "level") {
                level = o.value(0).getString();
                haveLevel = true;
            }
            if (o.count() > 1 && o.name(1) == "code") {
                code = o.value(1).getString();
                haveCode = true;
            }
            if (o.count() > 2 && o.name(2) == "description") {
                description = o.value(2).getString();
                haveDescription = true;
            } else if (o.count() > 3 && o.name(3) == "description") {
                description = o.value(3).getString();
                haveDescription = true;
            }
        }
    }
    // A missing property is reported as null, distinct from an empty string. The pointers refer to
    // locals and hold only during the call.
    reportStatus(haveCode ? code.c_str() : nullptr, haveLevel ? level.c_str() : nullptr,
                 haveDescription ? description.c_str() : nullptr, nullptr);
}
