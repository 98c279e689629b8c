// IClientSession: the administrator's end of one administration
// conversation (an RTMP administration connection or the HTTP
// administration connection of one administrator at one host), through
// which every reply is sent, and the method dispatch that hands a gateway
// method call to its command handler on the administration adaptor's
// command pool.
//
// The gateway methods' handler classes register their makers with
// registerGatewayHandler; the dispatch matches a method name, without
// regard to case, against the gateway table in its fixed order.
//
// Threads: dispatchMethod runs on the thread that handles the session's
// input; the handler runs later on a command-pool thread. The maker table
// is written at registration (under its lock) and read by every dispatch.
#ifndef KVR_CONTROL_HTTP_ADMIN_API_ICLIENTSESSION_H
#define KVR_CONTROL_HTTP_ADMIN_API_ICLIENTSESSION_H

#include <cstdint>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadPool.h"
#include "control/plqmg_control_http/admin/ZQAdminInfo.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"

class IClientSession;

// The administration adaptor as the dispatch uses it: the table of pending
// command handlers and the command pool (WDXAdminAdaptor's operations of
// these names).
class IAdminCommandAdaptor : public IAdminHandlerTable {
public:
    // Stores handler under requestId (replacing an entry with that id).
    virtual bool addPendingCommand(int requestId, const IAdminCmdHandlerPtr& handler) = 0;
    // Queues item on the command pool; false (the caller keeps the item)
    // when there is no pool or it refuses.
    virtual bool addCommandWork(ZQThreadPoolHandler* item) = 0;
};

class IClientSessionPtr : public ZQPtr<IClientSession> {
public:
    IClientSessionPtr(IClientSession* ptr = nullptr) : ZQPtr<IClientSession>(ptr) {}
    IClientSessionPtr(const IClientSessionPtr& other) = default;
    IClientSessionPtr& operator=(const IClientSessionPtr& other) = default;
    ~IClientSessionPtr() override = default;
};

// Makes the handler of a gateway method for a request of session.
using AdminHandlerMaker = IAdminCmdHandler* (*)(const plq::ZQMessagePtr& request, const IClientSessionPtr& session);

class IClientSession : public IAdminReplySession {
public:
    // Catalogue ids of the dispatch's replies.
    static constexpr uint32_t METHOD_NOT_ALLOWED_ID = 0xc000045e;
    static constexpr uint32_t REQUEST_FAILED_ID = 0xc0000424;

    explicit IClientSession(IAdminCommandAdaptor* adaptor);
    ~IClientSession() override;

    IAdminCommandAdaptor* getAdaptor() const { return m_adaptor; }
    IAdminHandlerTable* getHandlerTable() const override { return m_adaptor; }
    // The authenticated administrator (counted copy); null before
    // authentication. Only read once set.
    virtual ZQAdminInfoPtr getAdminInfo() const = 0;

    // Server-level methods only for a server administrator; any other
    // method is allowed.
    static bool isMethodAllowed(const ZQMBString& method, const IClientSession& session);
    // True when the method is a gateway method whose handler was made and
    // queued; false when refused (an error result was sent), when it is no
    // gateway method (nothing sent), when the message or the administrator
    // is missing, or when the handler could not be queued (the handler then
    // answered with a failure record and left the adaptor's table).
    static bool dispatchMethod(const IClientSessionPtr& session, const plq::ZQMessagePtr& message);
    // Sends a "_result" error record (code text of codeId, timestamp,
    // description text of descriptionId with method) for request; true.
    static bool sendErrorResult(uint32_t codeId, IClientSession& session, const ZQCommand& request,
                                const ZQMBString& method, uint32_t descriptionId);

    // The gateway methods in match order.
    static const char* const* gatewayMethods(int& count);
    // Registers the maker of a gateway method's handler (false for a name
    // outside the gateway table).
    static bool registerGatewayHandler(const char* method, AdminHandlerMaker maker);

private:
    IAdminCommandAdaptor* m_adaptor;
};

// The work item that runs one handler on the command pool.
class AdminRequestWork : public ZQThreadPoolHandler {
public:
    AdminRequestWork(const IAdminCmdHandlerPtr& handler, const plq::ZQMessagePtr& message)
        : m_handler(handler), m_message(message)
    {
    }
    void run() override;

private:
    IAdminCmdHandlerPtr m_handler;
    plq::ZQMessagePtr m_message;
};

#endif
