// A recording session for the gateway administration handlers: requests
// built as the dispatch hands them over, replies taken apart again, and
// the XML rendering of a reply checked by xmllint.
#ifndef KVR_TESTS_CONTROL_HTTP_COMMON_ADMINHANDLERTESTSUPPORT_H
#define KVR_TESTS_CONTROL_HTTP_COMMON_ADMINHANDLERTESTSUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "control/plqmg_control_http/admin/http/WDXHttpResultDocument.h"
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"
#include "control/plqmg_control_http/common/KVRAdminHandlerFactory.h"

namespace kvrtest {

class AdminTable : public IAdminHandlerTable {
public:
    bool removeCommandHandler(int) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++removed;
        return true;
    }
    std::mutex m_mutex;
    int removed = 0;
};

class AdminSession : public IAdminReplySession {
public:
    bool send(const plq::ZQMessagePtr& reply) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.push_back(reply);
        return true;
    }
    IAdminHandlerTable* getHandlerTable() const override { return const_cast<AdminTable*>(&table); }
    std::mutex m_mutex;
    std::vector<plq::ZQMessagePtr> sent;
    AdminTable table;
};

// The reply of one method call, taken apart.
struct AdminReply {
    bool sent = false;
    bool executed = false;
    std::string method;      // "_result" or "_error"
    int argCount = 0;
    std::string level;       // of the last argument (the record)
    std::string code;
    std::string description;
    bool hasData = false;
    std::vector<std::pair<std::string, std::string>> data; // name, text
    std::vector<std::pair<std::string, double>> numbers;
    std::vector<std::pair<std::string, bool>> booleans;
    std::string xml;         // the HTTP rendering
    std::string firstLevel;  // of the first argument when there are two
    std::string firstCode;
};

inline std::string memberText(const ZQDataArray* record, const char* name)
{
    return record != nullptr ? std::string(record->get(name).getString()) : std::string();
}

// A request of method with the string arguments and transaction id 1.
inline plq::ZQMessagePtr makeRequest(const char* method, const std::vector<std::string>& args)
{
    ZQCommand request;
    request.setMethodName(method);
    ZQAmfValue id;
    id.setNumber(1.0);
    request.transactionId() = id;
    for (const std::string& a : args)
        request.addArg(ZQAmfValue(a.c_str()));
    return request.toMessage();
}

// Runs handler on message and takes its one reply apart.
inline AdminReply runHandler(const IAdminCmdHandlerPtr& handler, const plq::ZQMessagePtr& message,
                             AdminSession* session)
{
    AdminReply out;
    if (!handler)
        return out;
    out.executed = handler->execute(message);
    if (session->sent.size() != 1)
        return out;
    out.sent = true;
    ZQCommand reply(*session->sent[0].Ptr());
    out.method = reply.getMethodName();
    out.argCount = reply.argCount();
    const ZQDataArray* record = reply.getArg(reply.argCount() - 1).getObject();
    out.level = memberText(record, "level");
    out.code = memberText(record, "code");
    out.description = memberText(record, "description");
    if (reply.argCount() == 2) {
        out.firstLevel = memberText(reply.getArg(0).getObject(), "level");
        out.firstCode = memberText(reply.getArg(0).getObject(), "code");
    }
    ZQDataArray* data = record != nullptr ? record->get("data").getObject() : nullptr;
    out.hasData = data != nullptr;
    for (int i = 0; data != nullptr && i < data->size(); ++i) {
        const ZQAmfValue& v = data->valueAt(i);
        std::string name = data->getName(i).c_str();
        if (v.getType() == ZQAmfValue::NUMBER)
            out.numbers.emplace_back(name, v.getNumber());
        else if (v.getType() == ZQAmfValue::BOOLEAN)
            out.booleans.emplace_back(name, v.getBoolean());
        else
            out.data.emplace_back(name, v.getString());
    }
    out.xml = WDXHttpResultDocument::render(session->sent[0].Ptr(), WDXHttpResultDocument::Settings());
    return out;
}

// Calls method through the gateway handler table.
inline AdminReply callMethod(const char* method, const std::vector<std::string>& args)
{
    plq::ZQMessagePtr message = makeRequest(method, args);
    AdminSession* session = new AdminSession();
    IAdminReplySessionPtr held(session);
    return runHandler(createGatewayHandler(method, message, held), message, session);
}

// True when xmllint reads the text as a well-formed document.
inline bool xmlWellFormed(const std::string& xml)
{
    char path[] = "/tmp/kvr-admin-xml-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0)
        return false;
    ::close(fd);
    std::ofstream(path) << xml;
    std::string command = std::string("xmllint --noout '") + path + "' 2>/dev/null";
    int status = std::system(command.c_str());
    std::remove(path);
    return status == 0;
}

} // namespace kvrtest

#endif
