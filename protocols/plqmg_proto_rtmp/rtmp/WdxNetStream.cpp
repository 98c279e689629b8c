// Net streams: commands, the publish and play paths, media and the
// "createStream" answer.
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetStream.h"

#include <cstring>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpConnectionCore.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"
#include "protocols/plqmg_proto_rtmp/rtmp/rtmp_internal.h"

using namespace rtmpwire;

namespace {

double clockSeconds()
{
    // Milliseconds are cut to 31 bits and given as seconds: 1500 becomes 1.5.
    return double(clockMillis() & 0x7FFFFFFF) / 1000.0;
}

AmfValue stringValue(const char* text)
{
    AmfValue v;
    v.setString(text);
    return v;
}

AmfValue numberValue(double number)
{
    AmfValue v;
    v.setNumber(number);
    return v;
}

AmfValue booleanValue(bool flag)
{
    AmfValue v;
    v.setBoolean(flag);
    return v;
}

// A stream command: name, transaction id 0, null, then the arguments.
RtmpMessagePtr streamCommand(const char* name, std::initializer_list<AmfValue> arguments)
{
    AmfCommand command;
    command.setName(name);
    command.setTransactionId(0);
    // The arguments go out in list order, which is the order the server reads them in. The result
    // may be null, so callers test it or pass it to a method that does.
    for (const AmfValue& a : arguments)
        command.addArgument(a);
    return command.buildCommandMessage();
}

} // namespace

// ---- RtmpStreamCore ----

RtmpStreamCore::RtmpStreamCore(RtmpConnectionCore* connection)
    : m_connection(connection), m_queue(&connection->engine(), true)
{
    m_queue.attach(RtmpChunkWriter::kDefaultWeight);
}

RtmpStreamCore::~RtmpStreamCore()
{
    // The queue is detached first. "deleteStream" then travels through the connection's command
    // queue and names the stream by its argument.
    m_queue.detach();
    closeStream();
    RtmpMessagePtr m = streamCommand("deleteStream", {numberValue(double(m_streamId))});
    if (m) {
        m->timestamp = clockMillis() & 0x7FFFFFFF;
        m_connection->queueCommand(std::move(m));
    }
}

void RtmpStreamCore::setStreamId(uint32_t streamId)
{
    m_streamId = streamId;
    // The queue must learn the id together with the core, which stamps it on each message in
    // queue().
    m_queue.assignStreamId(streamId);
}

void RtmpStreamCore::updateTime()
{
    ZQMutexLock lock(m_timeLock);
    // Time moves only while publishing, and only when a message is queued. time() therefore
    // returns the value of the latest queue() call, not the present moment.
    if (m_mode == PUBLISHING)
        m_streamTime = clockSeconds() - m_publishStart;
}

double RtmpStreamCore::time()
{
    ZQMutexLock lock(m_timeLock);
    return m_streamTime;
}

void RtmpStreamCore::queue(RtmpMessagePtr message, uint32_t timestamp)
{
    if (!message)
        return;
    updateTime();
    // Id and timestamp are set here, so callers need not fill them in. A null message is dropped
    // quietly, which lets callers pass on a failed build.
    message->streamId = m_streamId;
    message->timestamp = timestamp;
    m_queue.append(std::move(message));
}

bool RtmpStreamCore::publishPath(RtmpMessagePtr message)
{
    // A playing stream is closed first and the publish message is dropped. The false return tells
    // the caller to try again, and the next call succeeds because the mode is then IDLE.
    if (m_mode == PLAYING) {
        closeStream();
        return false;
    }
    m_mode = PUBLISHING;
    {
        ZQMutexLock lock(m_timeLock);
        // The start time is set before the message is queued, because queue() computes the stream
        // time from it.
        m_publishStart = clockSeconds();
        m_streamTime = 0;
    }
    m_paused = false;
    queue(std::move(message), 0);
    return true;
}

bool RtmpStreamCore::playPath(RtmpMessagePtr message)
{
    // The mirror of publishPath: a publishing stream is closed, the play message is dropped, and a
    // second call is needed to start playing.
    if (m_mode == PUBLISHING) {
        closeStream();
        return false;
    }
    {
        ZQMutexLock lock(m_timeLock);
        m_streamTime = 0;
    }
    m_mode = PLAYING;
    m_paused = false;
    queue(std::move(message), 0);
    return true;
}

void RtmpStreamCore::closeStream()
{
    // The command is sent only from an active mode. The mode ends as IDLE, so a second close sends
    // nothing.
    if (m_mode == PLAYING || m_mode == PUBLISHING) {
        RtmpMessagePtr m = streamCommand("closeStream", {});
        if (m) {
            m->streamId = m_streamId;
            m->timestamp = clockMillis() & 0x7FFFFFFF;
            m_queue.append(std::move(m));
        }
    }
    {
        ZQMutexLock lock(m_timeLock);
        m_streamTime = 0;
    }
    m_paused = false;
    m_mode = IDLE;
}

bool RtmpStreamCore::setBufferLength(uint32_t milliseconds)
{
    // False also covers an unchanged value, so repeated calls with the same length send nothing.
    if ((m_mode != PLAYING && m_mode != PUBLISHING) || milliseconds == m_bufferLength)
        return false;
    m_bufferLength = milliseconds;
    // Two big-endian words, stream id then milliseconds. Stream 1 with 3000 ms gives 00 00 00 01
    // 00 00 0B B8.
    uint8_t data[8];
    writeBE32(data, m_streamId);
    writeBE32(data + 4, milliseconds);
    m_connection->engine().writer().queueUserControl(
        RtmpChunkWriter::makeUserControl(RTMP_UC_SET_BUFFER_LENGTH, data, 8));
    // The event goes straight to the writer and not through the stream's queue, so the engine is
    // woken to send it.
    m_connection->engine().wake();
    return true;
}

// ---- StreamCreate ----

void StreamCreate::onResult(const uint8_t* data, uint32_t length)
{
    // The handler frees itself once it has been answered. The stream clears its own pointer at the
    // start of onStreamId or onStreamFailed, so its destructor will not touch this object again.
    m_stream->onStreamId(data, length);
    delete this;
}

void StreamCreate::onError(const char* code, const char* level, const char* description)
{
    m_stream->onStreamFailed(code, level, description);
    delete this;
}

// ---- WdxNetStream ----

WdxNetStream::WdxNetStream(WdxNetConnection* connection, RtmpConnectionCore* core, INetStreamSink* sink)
    : m_connection(connection), m_sink(sink), m_core(new RtmpStreamCore(core))
{
}

WdxNetStream::~WdxNetStream()
{
    // The pending entry goes before the stream lock is taken (lock order:
    // API lock, then stream lock).
    if (m_create != nullptr) {
        // Deleted only if the entry was still pending. Otherwise the answer has already been taken
        // out of the table and the handler deletes itself.
        if (m_connection->removePendingResult(m_createTransaction, m_create))
            delete m_create;
        m_create = nullptr;
    }
    ZQMutexLock lock(m_lock);
    m_pending.reset();
    // close() takes the same lock again and sends "closeStream" if the stream is active, so it has
    // to run before the core is released.
    close();
    m_core.reset();
}

void WdxNetStream::requestStreamId()
{
    auto* create = new StreamCreate(this);
    int32_t transaction = 0;
    // The caller holds the API lock, as createStream does. An answer needs that lock to reach the
    // handler, so it cannot arrive before the two members below are set. On failure nothing was
    // registered and the handler is freed here.
    if (!m_connection->callWithTransaction("createStream", nullptr, 0, create, &transaction)) {
        delete create;
        return;
    }
    m_create = create;
    m_createTransaction = transaction;
}

void WdxNetStream::onStreamId(const uint8_t* data, uint32_t length)
{
    m_create = nullptr;
    AmfStream in(data, length);
    // A negative id means none was assigned. An unreadable answer keeps -1, so the stream is not
    // entered in the table and a waiting command is not sent.
    int32_t id = -1;
    if (!in.readInt(id))
        id = -1;
    {
        ZQMutexLock lock(m_lock);
        if (id >= 0) {
            m_streamId = id;
            if (m_core)
                m_core->setStreamId(uint32_t(id));
            // This takes the API lock inside the stream lock, against the usual order. It is sound
            // because onResult already holds the API lock on this thread.
            m_connection->enterStreamId(this, id);
        }
        if (m_pending && m_core && id >= 0) {
            // A publish or play requested before the id arrived goes out now, after the core has
            // its id, so the message carries the right stream id.
            RtmpMessagePtr pending = std::move(m_pending);
            if (m_pendingKind == PENDING_PUBLISH)
                m_core->publishPath(std::move(pending));
            else
                m_core->playPath(std::move(pending));
        }
    }
    // The stream lock has been released before the sink is called.
    if (m_sink != nullptr)
        m_sink->onStatus("Success", "status", "StreamCreated", "");
}

void WdxNetStream::onStreamFailed(const char* code, const char* level, const char* description)
{
    m_create = nullptr;
    if (m_sink != nullptr)
        m_sink->onStatus(code, level, description, "");
}

bool WdxNetStream::close()
{
    ZQMutexLock lock(m_lock);
    if (m_core && m_streamId > 0)
        m_core->closeStream();
    return true;
}

bool WdxNetStream::publish(const char* name, const char* type)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    ZQMutexLock lock(m_lock);
    if (!m_core)
        return false;
    RtmpMessagePtr m = streamCommand("publish", {stringValue(name), stringValue(type != nullptr ? type : "")});
    if (!m)
        return false;
    // With an id the command goes out now, and the result is that of publishPath. Without one it
    // is kept for onStreamId, and true means only that it is waiting. One command is kept: a later
    // publish or play replaces it.
    if (m_streamId >= 0)
        return m_core->publishPath(std::move(m));
    m_pending = std::move(m);
    m_pendingKind = PENDING_PUBLISH;
    return true;
}

bool WdxNetStream::unpublish()
{
    ZQMutexLock lock(m_lock);
    if (!m_core)
        return false;
    if (m_streamId >= 0)
        return m_core->publishPath(streamCommand("publish", {booleanValue(false)}));
    // A publish still waiting for the stream id is dropped: it must not go
    // out once the id arrives.
    if (m_pending && m_pendingKind == PENDING_PUBLISH)
        m_pending.reset();
    m_pendingKind = PENDING_PLAY;
    return false;
}

bool WdxNetStream::play(const char* name, double start, double length, uint8_t first, uint8_t second)
{
    if (name == nullptr || name[0] == '\0')
        return false;
    ZQMutexLock lock(m_lock);
    if (!m_core)
        return false;
    // The two switches become one number: first adds 1 and second adds 2, so both together send 3.
    double flags = (first != 0 ? 1 : 0) + (second != 0 ? 2 : 0);
    RtmpMessagePtr m =
        streamCommand("play", {stringValue(name), numberValue(start), numberValue(length), numberValue(flags)});
    if (!m)
        return false;
    if (m_streamId >= 0)
        return m_core->playPath(std::move(m));
    m_pending = std::move(m);
    m_pendingKind = PENDING_PLAY;
    return true;
}

bool WdxNetStream::sendCommand(RtmpMessagePtr message)
{
    // The caller must hold m_lock and have checked m_core. These commands carry timestamp 0.
    if (!message)
        return false;
    m_core->queue(std::move(message), 0);
    return true;
}

bool WdxNetStream::seek(double position)
{
    ZQMutexLock lock(m_lock);
    // Seeking makes sense only during play; in other modes nothing is sent.
    if (!m_core || m_core->mode() != RtmpStreamCore::PLAYING)
        return false;
    return sendCommand(streamCommand("seek", {numberValue(position)}));
}

bool WdxNetStream::pause(uint8_t flag)
{
    ZQMutexLock lock(m_lock);
    if (!m_core)
        return false;
    RtmpMessagePtr m = streamCommand("pause", {booleanValue(flag != 0), numberValue(m_core->time())});
    // The paused flag is stored even while publishing, when false is returned and no command is
    // sent.
    m_core->setPaused(flag != 0);
    if (m_core->mode() == RtmpStreamCore::PUBLISHING)
        return false;
    return sendCommand(std::move(m));
}

bool WdxNetStream::receive(uint8_t type, uint8_t flag)
{
    ZQMutexLock lock(m_lock);
    if (!m_core)
        return false;
    const char* command = nullptr;
    if (type == RTMP_MSG_AUDIO) {
        // onStreamMessage reads these flags under the API lock, not the stream lock, which is why
        // they are atomic. Relaxed order is enough, since each flag stands alone. The flag takes
        // effect locally even if the command below is not sent.
        m_receiveAudio.store(flag != 0, std::memory_order_relaxed);
        command = "receiveAudio";
    } else if (type == RTMP_MSG_VIDEO) {
        m_receiveVideo.store(flag != 0, std::memory_order_relaxed);
        command = "receiveVideo";
    } else if (type == RTMP_MSG_AMF0_DATA) {
        // Data is filtered only on this side; no command goes to the server.
        m_receiveData.store(flag != 0, std::memory_order_relaxed);
        return true;
    } else {
        return false;
    }
    if (m_core->mode() == RtmpStreamCore::PUBLISHING)
        return false;
    return sendCommand(streamCommand(command, {booleanValue(flag != 0)}));
}

bool WdxNetStream::setBufferTime(double seconds)
{
    ZQMutexLock lock(m_lock);
    if (!m_core)
        return false;
    double ms = seconds * 1000;
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined. 2.5 s gives 2500, a negative time gives 0, and 5000000 s gives 0xFFFFFFFF.
    uint32_t length = ms <= 0 ? 0 : ms >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(ms);
    return m_core->setBufferLength(length);
}

uint32_t WdxNetStream::bufferTime()
{
    ZQMutexLock lock(m_lock);
    // Whole seconds, rounded down: a length of 2500 ms is reported as 2.
    return m_core ? m_core->bufferLength() / 1000 : 0;
}

double WdxNetStream::time()
{
    ZQMutexLock lock(m_lock);
    return m_core ? m_core->time() : 0;
}

bool WdxNetStream::sendNumber(const char* name, int32_t value)
{
    ZQMutexLock lock(m_lock);
    if (name == nullptr || !m_core)
        return false;
    AmfCommand data;
    data.setName(name);
    data.addArgument(numberValue(double(value)));
    m_core->queue(data.buildDataMessage(), 0);
    return true;
}

bool WdxNetStream::sendData(const char* name, const uint8_t* bytes, uint32_t length)
{
    ZQMutexLock lock(m_lock);
    if (name == nullptr || !m_core)
        return false;
    AmfCommand data;
    data.setName(name);
    // The bytes follow the name as they are. With none, the message holds the name alone.
    if (bytes != nullptr && length > 0)
        data.setRawArguments(bytes, length);
    m_core->queue(data.buildDataMessage(), 0);
    return true;
}

bool WdxNetStream::sendMediaWithHeader(double timestamp, uint8_t type, const uint8_t* header, uint32_t headerLength,
                                       const uint8_t* data, uint32_t length)
{
    ZQMutexLock lock(m_lock);
    if (!m_core)
        return false;
    // True while not publishing too: a publish that waits for its stream id
    // must not fail the caller's first writes.
    if (m_core->mode() != RtmpStreamCore::PUBLISHING)
        return true;
    // Header and data form one message, so its size is the sum of the parts present: a 5-byte
    // header with 100 bytes of data makes 105. A null pointer counts as 0 whatever its length
    // says.
    uint32_t total = (header != nullptr ? headerLength : 0) + (data != nullptr ? length : 0);
    RtmpMessagePtr m = m_core->sendQueue().makeMessage(type, total);
    // If an append fails, the message is dropped and the result is still true, so true does not
    // prove that the media was queued.
    if ((header != nullptr && !m->append(header, headerLength)) || (data != nullptr && !m->append(data, length)))
        return true;
    // The timestamp is clamped to 32 bits before the cast: -3 becomes 0, and fractions are cut
    // off.
    uint32_t ts = timestamp <= 0 ? 0 : timestamp >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(timestamp);
    m_core->queue(std::move(m), ts);
    return true;
}

uint32_t WdxNetStream::queuedMessages()
{
    ZQMutexLock lock(m_lock);
    return m_core ? m_core->sendQueue().count() : 0;
}

bool WdxNetStream::sendMedia(double timestamp, uint8_t type, const uint8_t* data, uint32_t length)
{
    return sendMediaWithHeader(timestamp, type, nullptr, 0, data, length);
}
