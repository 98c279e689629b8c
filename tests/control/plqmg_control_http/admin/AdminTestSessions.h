// Stand-ins for the administration connections in the administration
// tests: a reply session that records what a handler sends, a handler that
// never answers on its own, and a connection factory whose transports and
// sessions record the bytes they are handed.
#ifndef KVR_TESTS_CONTROL_HTTP_ADMIN_ADMINTESTSESSIONS_H
#define KVR_TESTS_CONTROL_HTTP_ADMIN_ADMINTESTSESSIONS_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"
#include "control/plqmg_control_http/util/ZQNullTransport.h"

namespace admintest {

class RecordingReplySession : public IAdminReplySession {
public:
    explicit RecordingReplySession(IAdminHandlerTable* table = nullptr) : m_table(table) {}
    bool send(const plq::ZQMessagePtr& reply) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_replies.push_back(reply);
        return true;
    }
    IAdminHandlerTable* getHandlerTable() const override { return m_table; }
    std::vector<plq::ZQMessagePtr> replies()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_replies;
    }
    // The replies parsed back into command records.
    std::vector<std::unique_ptr<ZQCommand>> commands()
    {
        std::vector<std::unique_ptr<ZQCommand>> out;
        for (const plq::ZQMessagePtr& m : replies())
            out.emplace_back(new ZQCommand(*m.Ptr()));
        return out;
    }

private:
    IAdminHandlerTable* m_table;
    std::mutex m_mutex;
    std::vector<plq::ZQMessagePtr> m_replies;
};

// A command message: name, transaction id, null object, string arguments.
inline plq::ZQMessagePtr commandMessage(const char* name, double transaction,
                                        const std::vector<std::string>& args = {})
{
    ZQCommand c;
    c.setMethodName(name);
    c.transactionId().setNumber(transaction);
    for (const std::string& a : args) {
        ZQAmfValue v;
        v.setString(a.c_str());
        c.addArg(v);
    }
    return c.toMessage();
}

// A handler whose command never completes.
class SilentHandler : public IAdminCmdHandler {
public:
    SilentHandler(const plq::ZQMessagePtr& request, const IAdminReplySessionPtr& session)
        : IAdminCmdHandler(request, session)
    {
    }
    bool execute(plq::ZQMessagePtr) override { return true; }
    void onTimeout() override { timeouts.fetch_add(1); }
    std::atomic<int> timeouts{0};
};

// What a connection's transport or session was handed.
struct ConnectionRecord {
    std::mutex mutex;
    std::vector<std::string> kinds;
    std::string bytes[16];
    void add(size_t index, const ZQBuffer& buffer, uint32_t count)
    {
        std::lock_guard<std::mutex> g(mutex);
        if (index < 16)
            bytes[index].append(reinterpret_cast<const char*>(buffer.begin()),
                                count < buffer.length() ? count : buffer.length());
    }
    size_t made(const std::string& kind)
    {
        std::lock_guard<std::mutex> g(mutex);
        kinds.push_back(kind);
        return kinds.size() - 1;
    }
    std::vector<std::string> madeKinds()
    {
        std::lock_guard<std::mutex> g(mutex);
        return kinds;
    }
    std::string received(size_t i)
    {
        std::lock_guard<std::mutex> g(mutex);
        return i < 16 ? bytes[i] : std::string();
    }
};

class RecordingHttpTransport : public ZQNullTransport {
public:
    RecordingHttpTransport(ZQAsyncIO* engine, ConnectionRecord* record)
        : ZQNullTransport(0, engine), m_record(record), m_index(record->made("http"))
    {
    }
    bool isNull() override { return false; }
    void onConnect(int32_t id) override { m_id = id; }
    bool queueRead() override { return m_engine2 != nullptr && m_engine2->readAsync(m_id); }
    void onReadComplete(const ZQBuffer& buffer, uint32_t bytes) override { m_record->add(m_index, buffer, bytes); }
    void setEngine(ZQAsyncIO* engine) { m_engine2 = engine; }

private:
    ConnectionRecord* m_record;
    size_t m_index;
    int32_t m_id = 0;
    ZQAsyncIO* m_engine2 = nullptr;
};

class RecordingClientSession : public IWDXClientSession {
public:
    RecordingClientSession(ConnectionRecord* record) : m_record(record), m_index(record->made("rtmp")) {}
    void attachClient(int32_t) override {}
    bool detach() override { return true; }
    void onData(const ZQBuffer& buffer, uint32_t count) override { m_record->add(m_index, buffer, count); }
    IWDXAdminClient* getClient() override { return nullptr; }

private:
    ConnectionRecord* m_record;
    size_t m_index;
};

class RecordingFactory : public IAdminConnectionFactory {
public:
    ZQTransportPtr newHttpTransport(WDXAdminAdaptor* adaptor) override
    {
        auto* t = new RecordingHttpTransport(adaptor, &record);
        t->setEngine(adaptor);
        return ZQTransportPtr(t);
    }
    IWDXClientSession* newClientSession(WDXAdminAdaptor*) override { return new RecordingClientSession(&record); }
    ConnectionRecord record;
};

} // namespace admintest

#endif
