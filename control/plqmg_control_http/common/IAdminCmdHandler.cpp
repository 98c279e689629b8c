#include "control/plqmg_control_http/common/IAdminCmdHandler.h"

#include <atomic>
#include <cstdlib>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQIpcQueue.h"
#include "PLQMGUtils/ZQMessageCatalogue.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "control/plqmg_control_http/admin/WDXAdminVHost.h"

namespace {

// Request ids of the process, shared with the HTTP transaction ids. Relaxed:
// only uniqueness matters.
std::atomic<int> g_nextRequestId{1};

ZQMBString catalogueText(uint32_t id)
{
    const ZQString* text = ZQMessageCatalogue::lookup(static_cast<int>(id));
    return text == nullptr ? ZQMBString("") : text->toMultiByte();
}

// A transaction id given as a number, boolean or leading digits of a
// string; 0 for anything else.
bool transactionIdPresent(const ZQAmfValue& id)
{
    switch (id.getType()) {
    case ZQAmfValue::NUMBER:
        return id.getInt64() != 0;
    case ZQAmfValue::BOOLEAN:
        return id.getBoolean();
    case ZQAmfValue::STRING:
        return std::atol(id.getString()) != 0;
    default:
        return false;
    }
}

} // namespace

IAdminCmdHandler::IAdminCmdHandler(const plq::ZQMessagePtr& request, const IAdminReplySessionPtr& session)
    : m_requestMessage(request), m_request(*request.Ptr()), m_session(session), m_lock(false),
      m_creationTime(ZQTime::getCurrentTime()), m_hasTransactionId(false),
      m_requestId(nextAdminHashCode())
{
    if (m_request.getMethod().getType() == ZQAmfValue::STRING)
        m_method = ZQString(m_request.getMethodName());
    m_hasTransactionId = transactionIdPresent(m_request.getTransactionId());
}

IAdminCmdHandler::~IAdminCmdHandler() = default;

int IAdminCmdHandler::hashCode() const
{
    return m_requestId;
}

void IAdminCmdHandler::onTimeout()
{
    replyFailure("Request timed out");
}

bool IAdminCmdHandler::isCommandMessage(const plq::Message& message)
{
    uint8_t type = message.getTypeByte() & 0x5F;
    return type == ZQCommand::AMF0_COMMAND || type == ZQCommand::AMF3_COMMAND;
}

ZQDataArray* IAdminCmdHandler::buildResult(ZQAmfValue& out, bool success, uint32_t messageId)
{
    ZQDataArrayPtr record(new ZQDataArray());
    record->set(0, "level", ZQAmfValue(success ? "status" : "error"));
    ZQAmfValue code;
    code.setString(catalogueText(messageId));
    record->set(1, "code", code);
    ZQAmfValue stamp;
    stamp.setDate(ZQTime::getCurrentTime() * 1000.0, 0);
    record->set(2, "timestamp", stamp);
    out.setContainer(record.Ptr(), ZQAmfValue::OBJECT);
    return out.getObject();
}

ZQDataArray* IAdminCmdHandler::addData(ZQDataArray* data, ZQDataArray* record)
{
    ZQDataArrayPtr held(data != nullptr ? data : new ZQDataArray());
    ZQAmfValue value;
    value.setEcmaArray(held.Ptr());
    record->append("data", value);
    return held.Ptr();
}

bool IAdminCmdHandler::isAnswered()
{
    ZQMutexLock lock(m_lock);
    return m_session.Ptr() == nullptr;
}

IAdminReplySessionPtr IAdminCmdHandler::takeSession()
{
    ZQMutexLock lock(m_lock);
    IAdminReplySessionPtr session = m_session;
    m_session = IAdminReplySessionPtr();
    return session;
}

void IAdminCmdHandler::leaveTable(const IAdminReplySessionPtr& session)
{
    IAdminHandlerTable* table = session->getHandlerTable();
    if (table != nullptr)
        table->removeCommandHandler(m_requestId);
}

void IAdminCmdHandler::sendReply(const plq::ZQMessagePtr& reply)
{
    IAdminReplySessionPtr session = takeSession();
    if (session.Ptr() == nullptr)
        return;
    if (reply.Ptr() != nullptr && !(isCommandMessage(*reply.Ptr()) && !m_hasTransactionId))
        session->send(reply);
    leaveTable(session);
}

void IAdminCmdHandler::replyError(const char* description)
{
    IAdminReplySessionPtr session = takeSession();
    if (session.Ptr() == nullptr)
        return;
    ZQCommand request(*m_requestMessage.Ptr());
    ZQCommand reply;
    reply.transactionId() = request.getTransactionId();
    ZQAmfValue record;
    ZQDataArray* c = buildResult(record, false, REQUEST_FAILED_ID);
    if (description != nullptr)
        c->append("description", ZQAmfValue(description));
    reply.addArg(record);
    plq::ZQMessagePtr message = reply.toMessage();
    if (message.Ptr() != nullptr)
        session->send(message);
    leaveTable(session);
}

void IAdminCmdHandler::refuseMethod()
{
    constexpr uint32_t kNotPermittedId = 0xc000045e;
    const ZQString method = m_method;
    DiagnosticLogger::Instance()->log(WarningMessage(267, int(kNotPermittedId), method));
    IAdminReplySessionPtr session;
    {
        ZQMutexLock lock(m_lock);
        session = m_session;
    }
    if (session.Ptr() == nullptr)
        return;
    ZQCommand reply;
    reply.transactionId() = m_request.getTransactionId();
    ZQAmfValue record;
    ZQDataArray* c = buildResult(record, false, REQUEST_FAILED_ID);
    ZQAmfValue description;
    description.setString(DiagnosticMessage(DiagnosticMessage::ERROR, 267, int(kNotPermittedId), method)
                              .getString()
                              .toMultiByte());
    c->append("description", description);
    reply.addArg(record);
    plq::ZQMessagePtr message = reply.toMessage();
    if (message.Ptr() != nullptr)
        session->send(message);
    leaveTable(session);
}

void IAdminCmdHandler::replyFailure(const char* description)
{
    IAdminReplySessionPtr session = takeSession();
    if (session.Ptr() == nullptr)
        return;
    ZQCommand reply;
    reply.setErrorName();
    reply.transactionId() = m_request.getTransactionId();
    reply.setStatus(ZQMBString("error"), ZQMBString("kvr.request.failure"),
                    ZQMBString(description != nullptr ? description : ""));
    plq::ZQMessagePtr message = reply.toMessage();
    if (message.Ptr() != nullptr)
        session->send(message);
    leaveTable(session);
}

void IAdminCmdHandler::addReachedCore(int core)
{
    ZQMutexLock lock(m_lock);
    m_reachedCores.insert(core);
}

bool IAdminCmdHandler::removeReachedCore(int core)
{
    // Only the removal that empties the set completes the handler: a handler
    // that awaits no core, or not this one, is left alone.
    ZQMutexLock lock(m_lock);
    return m_reachedCores.erase(core) > 0 && m_reachedCores.empty();
}

std::vector<int> IAdminCmdHandler::getReachedCores()
{
    ZQMutexLock lock(m_lock);
    return std::vector<int>(m_reachedCores.begin(), m_reachedCores.end());
}

int nextAdminHashCode()
{
    for (;;) {
        const int id = g_nextRequestId.fetch_add(1, std::memory_order_relaxed);
        if (id != 0)
            return id;
    }
}

bool isDigitString(const char16_t* text)
{
    if (text == nullptr)
        return true;
    for (; *text != 0; ++text)
        if (*text < u'0' || *text > u'9')
            return false;
    return true;
}

bool IAdminCmdHandler::onCoreReply(const plq::ZQMessagePtr& reply)
{
    if (reply.Ptr() == nullptr)
        return true;
    bool allAnswered = false;
    {
        ZQMutexLock lock(m_lock);
        m_coreReplies.push_back(reply);
        ZQCommand parsed(*reply.Ptr());
        ZQDataArray* object = parsed.getCommandObject().getObject();
        const int core = object != nullptr ? object->get("pid").getInt() : 0;
        if (core == 0)
            DumpAssertMessage("common/IAdminCmdHandler", __LINE__);
        allAnswered = m_reachedCores.erase(core) > 0 && m_reachedCores.empty();
    }
    // Answered outside the lock: the reply leaves the adaptor's table, and
    // the handler's lock is never held with the adaptor's mutex.
    if (allAnswered)
        onTimeout();
    return true;
}

std::vector<plq::ZQMessagePtr> IAdminCmdHandler::getCoreReplies()
{
    ZQMutexLock lock(m_lock);
    return m_coreReplies;
}

bool IAdminCmdHandler::broadcast(const plq::ZQMessagePtr& message)
{
    WDXAdminServer* server = WDXAdminServer::instance();
    return broadcastVia(server != nullptr ? server->getVHostMgr() : nullptr, message);
}

bool IAdminCmdHandler::broadcastVia(WDXAdminVHostMgr* hosts, const plq::ZQMessagePtr& message)
{
    ZQMutexLock lock(m_lock);
    if (hosts != nullptr && message.Ptr() != nullptr) {
        hosts->forEach([&](const WDXAdminVHostPtr& vhost) {
            if (vhost.Ptr() == nullptr)
                return;
            vhost->forEachCore([&](const IAdminCoreSessionPtr& core) NO_THREAD_SAFETY_ANALYSIS {
                if (core.Ptr() == nullptr)
                    return;
                const int id = core->getCorePid();
                if (!m_reachedCores.insert(id).second)
                    return;
                if (!core->send(message))
                    m_reachedCores.erase(id);
            });
        });
    }
    return !m_reachedCores.empty();
}

namespace {

// The server process's record: running, type 1.
class ServerRecord : public ZQPrCompare {
public:
    bool compare(const tagZQProcessInfo* info) override
    {
        return info != nullptr && info->state == 1 && info->type == 1;
    }
};

} // namespace

bool IAdminCmdHandler::queueHasServer(ZQIpcQueue* queue)
{
    if (queue == nullptr)
        return false;
    ServerRecord compare;
    return queue->findTarget(compare) != 0;
}

bool IAdminCmdHandler::isServerRunning() const
{
    WDXAdminServer* server = WDXAdminServer::instance();
    IAdminRoot* root = server != nullptr ? server->getRoot() : nullptr;
    return queueHasServer(root != nullptr ? root->rootQueue() : nullptr);
}
