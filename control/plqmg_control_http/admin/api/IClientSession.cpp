#include "control/plqmg_control_http/admin/api/IClientSession.h"

#include <strings.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"

namespace {

const char* const kServerMethods[] = {"getServerStats", "gc",          "getMsgCacheStats", "getFileCacheStats",
                                      "getAdaptors",    "getVHosts",   "startVHost",       "addAdmin",
                                      "removeAdmin",    "getIOStats",  "clearProxyCache"};

const char* const kGatewayMethods[] = {"kvrCommand",         "getKVRStatus",        "getPluginStatus",
                                       "changePluginConf",   "stopKVR",             "getCallDetails",
                                       "KVRGetOID",          "KVRSetOIDValue",      "KVRSetOIDAttrib",
                                       "KVRSaveConfig",      "KVRRevertConfigChanges", "addAudioDumpFilter",
                                       "getAudioDumpFilters", "saveAudioDumpFilters", "clearAudioDumpFilters"};
const int kGatewayCount = int(sizeof(kGatewayMethods) / sizeof(kGatewayMethods[0]));

struct MakerTable {
    ZQThreadOnlyMutex lock;
    AdminHandlerMaker makers[sizeof(kGatewayMethods) / sizeof(kGatewayMethods[0])] GUARDED_BY(lock) = {};
};

MakerTable& makerTable()
{
    static MakerTable* table = new MakerTable;
    return *table;
}

int gatewayIndex(const char* method)
{
    for (int i = 0; i < kGatewayCount; ++i)
        if (strcasecmp(method, kGatewayMethods[i]) == 0)
            return i;
    return -1;
}

// The catalogue text of id with its parameter filled in.
ZQMBString catalogueText(uint32_t id, const ZQMBString& parameter)
{
    return DiagnosticMessage(DiagnosticMessage::ERROR, 267, int(id), ZQString(parameter.c_str()))
        .getString()
        .toMultiByte();
}

} // namespace

IClientSession::IClientSession(IAdminCommandAdaptor* adaptor) : m_adaptor(adaptor) {}

IClientSession::~IClientSession() = default;

const char* const* IClientSession::gatewayMethods(int& count)
{
    count = kGatewayCount;
    return kGatewayMethods;
}

bool IClientSession::registerGatewayHandler(const char* method, AdminHandlerMaker maker)
{
    int i = method != nullptr ? gatewayIndex(method) : -1;
    if (i < 0)
        return false;
    MakerTable& t = makerTable();
    ZQMutexLock lock(t.lock);
    t.makers[i] = maker;
    return true;
}

bool IClientSession::isMethodAllowed(const ZQMBString& method, const IClientSession& session)
{
    for (const char* name : kServerMethods) {
        if (strcasecmp(method.c_str(), name) == 0) {
            ZQAdminInfoPtr admin = session.getAdminInfo();
            return admin.Ptr() != nullptr && admin->isAuthenticated() && admin->scope() == ZQAdminInfo::SCOPE_SERVER;
        }
    }
    return true;
}

bool IClientSession::sendErrorResult(uint32_t codeId, IClientSession& session, const ZQCommand& request,
                                     const ZQMBString& method, uint32_t descriptionId)
{
    ZQCommand reply;
    reply.transactionId() = request.getTransactionId();
    ZQAmfValue record;
    ZQDataArray* c = IAdminCmdHandler::buildResult(record, false, codeId);
    ZQAmfValue description;
    description.setString(catalogueText(descriptionId, method));
    c->append("description", description);
    reply.addArg(record);
    plq::ZQMessagePtr message = reply.toMessage();
    if (message.Ptr() != nullptr)
        session.send(message);
    return true;
}

bool IClientSession::dispatchMethod(const IClientSessionPtr& session, const plq::ZQMessagePtr& message)
{
    if (message.Ptr() == nullptr || session.Ptr() == nullptr) {
        DumpAssertMessage("admin/IClientSession", __LINE__);
        return false;
    }
    try {
        ZQCommand request(*message.Ptr());
        ZQCommand forwarded(request);
        ZQAdminInfoPtr admin = session->getAdminInfo();
        if (admin.Ptr() == nullptr) {
            DumpAssertMessage("admin/IClientSession", __LINE__);
            return false;
        }
        // The password stays out of the forwarded request: no handler needs
        // it, and the request travels to pool threads and core processes.
        ZQAmfValue user;
        user.setString(admin->getUser().toMultiByte());
        forwarded.addCommandObjectMember("auser", user);
        ZQAmfValue level;
        level.setString(admin->scopeName().toMultiByte());
        forwarded.addCommandObjectMember("level", level);
        ZQMBString method(request.getMethod().getType() == ZQAmfValue::STRING ? request.getMethodName() : "");
        if (!isMethodAllowed(method, *session.Ptr())) {
            DiagnosticLogger::Instance()->log(
                WarningMessage(267, int(METHOD_NOT_ALLOWED_ID), ZQString(method.c_str())));
            sendErrorResult(REQUEST_FAILED_ID, *session.Ptr(), request, method, METHOD_NOT_ALLOWED_ID);
            return false;
        }
        int index = gatewayIndex(method.c_str());
        if (index < 0)
            return false;
        AdminHandlerMaker maker = nullptr;
        {
            MakerTable& t = makerTable();
            ZQMutexLock lock(t.lock);
            maker = t.makers[index];
        }
        if (maker == nullptr)
            return false;
        IAdminCmdHandlerPtr handler(maker(message, session));
        if (handler.Ptr() == nullptr)
            return false;
        int requestId = handler->hashCode();
        IAdminCommandAdaptor* adaptor = session->getAdaptor();
        if (adaptor != nullptr)
            adaptor->addPendingCommand(requestId, handler);
        forwarded.addCommandObjectMember("reqid", ZQAdminAPI::makeNumber(double(requestId)));
        plq::ZQMessagePtr work = forwarded.toMessage();
        auto* item = new AdminRequestWork(handler, work);
        if (adaptor == nullptr || work.Ptr() == nullptr || !adaptor->addCommandWork(item)) {
            // Not queued: the handler answers with the failure record now and
            // leaves the table, so nobody waits for a reply that cannot come.
            delete item;
            handler->replyFailure("Request could not be queued");
            return false;
        }
        return true;
    } catch (const ZQBreakConnection&) {
        return false;
    }
}

void AdminRequestWork::run()
{
    if (m_handler.Ptr() != nullptr)
        m_handler->execute(m_message);
}
