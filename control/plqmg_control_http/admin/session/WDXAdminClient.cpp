#include "control/plqmg_control_http/admin/session/WDXAdminClient.h"

#include <cstring>
#include <string>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"
#include "control/plqmg_control_http/util/ZQEventScheduler.h"
#include "control/plqmg_control_http/util/zqmemory.h"

using namespace kvr_admin_facility;

namespace {

const uint32_t BATCH_SIZE = 4096;

// Closes a rejected client's handle when its peer has not gone in time.
class RejectClose : public IZQScheduleHandler {
public:
    explicit RejectClose(WDXAdminClient* client) : m_client(client) {}
    void handle() override { m_client->closeHandle(); }

private:
    WDXAdminClientPtr m_client;
};

// One small scheduler of the process for the deferred closes; made on first
// use and kept until the process ends.
ZQEventScheduler* closeScheduler()
{
    static ZQEventScheduler* scheduler = [] {
        auto* s = new ZQEventScheduler(1);
        s->start(1, 1);
        return s;
    }();
    return scheduler;
}

} // namespace

WDXAdminMsgQueue::WDXAdminMsgQueue(WDXAdminClient* client)
    : m_client(client), m_record(new ZQChunkStreamRecord(&WDXAdminMsgQueue::fetch, this)), m_lock(false), m_bytes(0)
{
    m_client->getWriter().addStream(m_record, 10, reinterpret_cast<void*>(intptr_t(2)));
}

WDXAdminMsgQueue::~WDXAdminMsgQueue()
{
    {
        ZQMutexLock guard(m_client->getWriter().lock());
        m_client->getWriter().closeStream(m_record);
    }
    ZQMutexLock guard(m_lock);
    m_list.clear();
}

uint64_t WDXAdminMsgQueue::push(const plq::ZQMessagePtr& message)
{
    ZQMutexLock guard(m_lock);
    if (message.Ptr() != nullptr) {
        m_list.push_back(message);
        m_bytes += message->getLength();
    }
    return m_bytes;
}

size_t WDXAdminMsgQueue::size()
{
    ZQMutexLock guard(m_lock);
    return m_list.size();
}

uint64_t WDXAdminMsgQueue::queuedBytes()
{
    ZQMutexLock guard(m_lock);
    return m_bytes;
}

bool WDXAdminMsgQueue::fetch(plq::ZQMessagePtr& out, void* context, void*, uint32_t* streamId, uint32_t* timestamp)
{
    WDXAdminMsgQueue* self = static_cast<WDXAdminMsgQueue*>(context);
    ZQMutexLock guard(self->m_lock);
    if (self->m_list.empty())
        return false;
    out = self->m_list.front();
    self->m_list.pop_front();
    self->m_bytes -= out->getLength();
    const uint8_t* h = out->headerBytes();
    *streamId = (uint32_t(h[8]) << 16) | (uint32_t(h[9]) << 8) | h[10];
    *timestamp = (uint32_t(h[7]) << 24) | (uint32_t(h[4]) << 16) | (uint32_t(h[5]) << 8) | h[6];
    return true;
}

WDXAdminClient::WDXAdminClient(ZQAsyncIO* engine, int32_t handle, uint8_t modeBits)
    : m_lock(false), m_handle(handle), m_writer(modeBits), m_open(handle != 0), m_state(STATE_NEW), m_queue(nullptr),
      m_objectEncoding(0), m_engine(engine), m_handshakeFailed(false), m_closeWhenDrained(false)
{
    ZQChunkInputStream& chunks = m_input.getChunkInputStream();
    chunks.setEncryptedVariant((modeBits & (ZQChunkOutputStream::MODE_SCHEME1 | ZQChunkOutputStream::MODE_SCHEME2)) != 0);
    if (handle != 0) {
        chunks.setEventHandler(&WDXAdminClient::onChunkEvent, this);
        m_writer.setEventFunction(&WDXAdminClient::onChunkEvent, this);
    }
    m_writer.setSendFunction(&WDXAdminClient::onOutput, this);
    m_queue = new WDXAdminMsgQueue(this);
}

WDXAdminClient::~WDXAdminClient()
{
    delete m_queue;
    ZQMutexLock guard(m_lock);
    m_output.reset();
}

uint16_t WDXAdminClient::getState()
{
    ZQMutexLock guard(m_lock);
    return m_state;
}

int32_t WDXAdminClient::getConnectionId()
{
    ZQMutexLock guard(m_lock);
    return m_handle;
}

bool WDXAdminClient::isOpen()
{
    ZQMutexLock guard(m_lock);
    return m_open;
}

bool WDXAdminClient::handshakeFailed()
{
    ZQMutexLock guard(m_lock);
    return m_handshakeFailed || m_writer.failed();
}

uint32_t WDXAdminClient::getObjectEncoding()
{
    ZQMutexLock guard(m_lock);
    return m_objectEncoding;
}

void WDXAdminClient::setObjectEncoding(uint32_t encoding)
{
    ZQMutexLock guard(m_lock);
    m_objectEncoding = encoding;
}

void WDXAdminClient::setState(uint16_t state)
{
    ZQMutexLock guard(m_lock);
    m_state = state;
}

void WDXAdminClient::clearHandle()
{
    ZQMutexLock guard(m_lock);
    m_handle = 0;
    m_open = false;
}

int WDXAdminClient::onChunkEvent(void* context, int event, intptr_t arg1, intptr_t arg2)
{
    WDXAdminClient* self = static_cast<WDXAdminClient*>(context);
    switch (event) {
    case 5: {
        // A user control message: answer a ping request with the same value.
        const ZQMessage* m = reinterpret_cast<const ZQMessage*>(arg1);
        const uint8_t* p = m != nullptr ? m->getData() : nullptr;
        if (p != nullptr && m->getLength() >= 6 && p[0] == 0 && p[1] == 6) {
            uint8_t answer[6] = {0, 7, p[2], p[3], p[4], p[5]};
            self->m_writer.sendUserControl(answer);
        }
        return 0;
    }
    case ZQChunkOutputStream::EVENT_INPUT_KEY:
        self->m_writer.decryptInput(reinterpret_cast<const uint8_t*>(arg1));
        self->m_input.getChunkInputStream().setInputCipher(self->m_writer.inputCipher());
        return 0;
    case ZQChunkOutputStream::EVENT_HANDSHAKE_FAIL: {
        ZQMutexLock guard(self->m_lock);
        self->m_handshakeFailed = true;
        return 0;
    }
    default:
        // Output this causes goes out with the owner's next pump.
        self->m_writer.onStreamEvent(event, arg1, arg2);
        return 0;
    }
}

uint32_t WDXAdminClient::onOutput(void* context, const uint8_t* bytes, uint32_t length, ZQObject*, uint32_t flags)
{
    // Called inside sendBatch, with the client's lock held by this thread.
    WDXAdminClient* self = static_cast<WDXAdminClient*>(context);
    ZQMutexLock guard(self->m_lock);
    ZQBuffer& out = self->m_output;
    if (!out.getMemory())
        return 0;
    if ((flags & ZQChunkOutputStream::SEND_ALL) != 0 && out.room() < length) {
        uint32_t pending = out.length();
        ZQBuffer bigger = bufferFromMemory(nullptr, pending + length + 1024);
        if (!bigger.getMemory())
            return 0;
        bigger.write(out.begin(), pending);
        out = bigger;
    }
    return out.write(bytes, length);
}

bool WDXAdminClient::sendBatch()
{
    m_output = bufferFromMemory(nullptr, BATCH_SIZE);
    if (!m_output.getMemory())
        return false;
    while (m_output.room() > 0) {
        bool wrote = false;
        m_writer.writeChunks(wrote);
        if (!wrote)
            break;
    }
    if (m_output.length() == 0) {
        m_output.reset();
        return false;
    }
    ZQBuffer batch = m_output;
    m_output.reset();
    if (m_engine == nullptr || m_engine->write(m_handle, batch, 1) <= 0) {
        m_open = false;
        m_state = STATE_BROKEN;
        return false;
    }
    return true;
}

void WDXAdminClient::receive(const ZQBuffer& buffer, uint32_t count,
                             const std::function<void(const ZQMessagePtr&)>& deliver)
{
    ZQBuffer view;
    const uint32_t n = count < buffer.length() ? count : buffer.length();
    view.set(buffer, buffer.getStart(), buffer.getStart() + n);
    m_input.setBuffer(view);
    bool more = n > 0;
    bool error = false;
    while (more) {
        if (!m_input.getMessage(more, error))
            break;
        ZQMessagePtr message = m_input.detachMessage();
        if (message && message->getAborted() == 0)
            deliver(message);
        if (error)
            break;
    }
    m_input.getChunkInputStream().sendAcknowledgement(1);
    pump();
    if (error || handshakeFailed()) {
        if (!handshakeFailed()) {
            // Never the bytes themselves: they may hold a connect's password.
            const ZQBuffer& rest = m_input.getBuffer();
            ZQString text = ZQString(std::to_string(rest.length()).c_str()) + ZQString(u" bytes unread at position ") +
                            ZQString(std::to_string(rest.getStart() - view.getStart()).c_str()) +
                            ZQString(u" of ") + ZQString(std::to_string(n).c_str());
            DiagnosticLogger::Instance()->log(ErrorMessage(kAdaptorFacility, int(0xC0000405), text));
        }
        disconnect();
    }
}

void WDXAdminClient::pump()
{
    ZQMutexLock guard(m_lock);
    while (m_open) {
        if (!sendBatch())
            break;
    }
    closeIfDrained();
}

void WDXAdminClient::closeIfDrained()
{
    if (!m_closeWhenDrained || !m_open || m_queue == nullptr || m_queue->size() != 0)
        return;
    m_closeWhenDrained = false;
    m_open = false;
    if (m_engine != nullptr && m_handle != 0)
        m_engine->close(m_handle, true);
}

bool WDXAdminClient::send(const plq::ZQMessagePtr& message)
{
    {
        ZQMutexLock guard(m_lock);
        if (m_state != STATE_CONNECTED && m_state != STATE_REJECTING)
            return false;
    }
    if (m_queue == nullptr)
        return false;
    if (m_queue->push(message) > MAX_QUEUED_BYTES) {
        DiagnosticLogger::Instance()->log(
            WarningMessage(263, 0x40000495,
                           ZQString(u"Administration client ") + getPeerAddressText() +
                               ZQString(u": more than 8 MiB of replies wait to be sent; the connection is closed")));
        disconnect();
        return false;
    }
    pump();
    return true;
}

bool WDXAdminClient::readNext()
{
    ZQMutexLock guard(m_lock);
    if (!m_open) {
        disconnect();
        return false;
    }
    if (m_engine == nullptr || !m_engine->readAsync(m_handle))
        m_open = false;
    return m_open;
}

bool WDXAdminClient::disconnect()
{
    int32_t handle;
    {
        ZQMutexLock guard(m_lock);
        m_open = false;
        m_state = STATE_BROKEN;
        m_closeWhenDrained = false;
        handle = m_handle;
    }
    return handle != 0 && m_engine != nullptr && m_engine->close(handle, true);
}

bool WDXAdminClient::closeHandle()
{
    int32_t handle = getConnectionId();
    return handle != 0 && m_engine != nullptr && m_engine->close(handle, true);
}

void WDXAdminClient::reject(const plq::ZQMessagePtr& request, const ZQString& reason)
{
    setState(STATE_REJECTING);
    if (!reason.isEmpty() && request.Ptr() != nullptr) {
        ZQAmfValue transactionId;
        try {
            ZQCommand parsed(*request.Ptr());
            transactionId = parsed.getTransactionId();
        } catch (const ZQThrowable&) {
            transactionId.setNumber(0.0);
        }
        ZQCommand error;
        error.setErrorName();
        error.transactionId() = transactionId;
        error.setStatus(ZQMBString("error"), ZQMBString("kvr.request.rejected"), reason.toMultiByte());
        send(error.toMessage());
    } else {
        send(request);
    }
    ZQCommand close;
    close.setMethodName(ZQMBString("close"));
    close.transactionId().setNumber(0.0);
    send(close.toMessage());
    bool drained;
    {
        ZQMutexLock guard(m_lock);
        m_state = STATE_CLOSED;
        m_closeWhenDrained = true;
        closeIfDrained();
        drained = !m_closeWhenDrained;
    }
    if (!drained)
        scheduleRejectClose();
}

void WDXAdminClient::scheduleRejectClose()
{
    closeScheduler()->schedule(false, 0, 0, double(REJECT_CLOSE_MS), IZQScheduleHandlerPtr(new RejectClose(this)));
}

ZQString WDXAdminClient::getPeerAddressText()
{
    ZQMutexLock guard(m_lock);
    if (!m_open || m_handle == 0 || m_engine == nullptr)
        return ZQString();
    return m_engine->getPeerAddress(m_handle);
}

ZQIOHandlePtr WDXAdminClient::queryHandle()
{
    int32_t handle = getConnectionId();
    return m_engine != nullptr && handle != 0 ? m_engine->queryHandle(handle) : ZQIOHandlePtr();
}
