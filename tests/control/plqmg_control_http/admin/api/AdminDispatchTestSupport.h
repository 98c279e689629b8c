// Test doubles of the administration adaptor's dispatch side: the table of
// pending handlers with a command pool (or a refusing one), a session that
// records what it was sent, and gateway handlers that answer at once or
// never.
#ifndef KVR_TESTS_CONTROL_HTTP_ADMIN_API_ADMINDISPATCHTESTSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_ADMIN_API_ADMINDISPATCHTESTSUPPORT_H

#include <map>
#include <mutex>
#include <vector>

#include "PLQMGUtils/ZQThreadPool.h"
#include "control/plqmg_control_http/admin/api/IClientSession.h"

namespace admintest {

class FakeAdaptor : public IAdminCommandAdaptor {
public:
    explicit FakeAdaptor(bool withPool = true) : m_pool(withPool ? new ZQThreadPool(2, 2, -1, 0, false, false) : nullptr)
    {
    }
    ~FakeAdaptor() override
    {
        if (m_pool != nullptr) {
            m_pool->destroy(true, 5000);
            delete m_pool;
        }
    }
    bool addPendingCommand(int id, const IAdminCmdHandlerPtr& handler) override
    {
        std::lock_guard<std::mutex> g(m);
        handlers[id] = handler;
        return true;
    }
    bool removeCommandHandler(int id) override
    {
        std::lock_guard<std::mutex> g(m);
        handlers.erase(id);
        return true;
    }
    bool addCommandWork(ZQThreadPoolHandler* item) override { return m_pool != nullptr && m_pool->addWork(item); }
    size_t pending()
    {
        std::lock_guard<std::mutex> g(m);
        return handlers.size();
    }
    // The command time-out: every pending handler leaves and is told.
    void expireAll()
    {
        std::map<int, IAdminCmdHandlerPtr> copy;
        {
            std::lock_guard<std::mutex> g(m);
            copy.swap(handlers);
        }
        for (auto& e : copy)
            e.second->onTimeout();
    }

    std::mutex m;
    std::map<int, IAdminCmdHandlerPtr> handlers;

private:
    ZQThreadPool* m_pool;
};

// Answers at once with a success record naming the forwarded request's
// command object members.
class AnsweringHandler : public IAdminCmdHandler {
public:
    using IAdminCmdHandler::IAdminCmdHandler;
    static std::mutex seenMutex;
    static std::vector<plq::ZQMessagePtr>& seen()
    {
        static std::vector<plq::ZQMessagePtr> s;
        return s;
    }
    bool execute(plq::ZQMessagePtr request) override
    {
        {
            std::lock_guard<std::mutex> g(seenMutex);
            seen().push_back(request);
        }
        ZQCommand reply;
        reply.transactionId() = getRequest().getTransactionId();
        ZQAmfValue record;
        buildResult(record, true, SUCCESS_ID);
        reply.addArg(record);
        sendReply(reply.toMessage());
        return true;
    }
    static IAdminCmdHandler* make(const plq::ZQMessagePtr& m, const IClientSessionPtr& s)
    {
        return new AnsweringHandler(m, IAdminReplySessionPtr(s.Ptr()));
    }
};
inline std::mutex AnsweringHandler::seenMutex;

class SilentHandler : public IAdminCmdHandler {
public:
    using IAdminCmdHandler::IAdminCmdHandler;
    bool execute(plq::ZQMessagePtr) override { return true; }
    static IAdminCmdHandler* make(const plq::ZQMessagePtr& m, const IClientSessionPtr& s)
    {
        return new SilentHandler(m, IAdminReplySessionPtr(s.Ptr()));
    }
};

} // namespace admintest

#endif
