// Access and authorisation-event records of the file logger, the quoting and
// escaping of field values, and the log server attached to a log: the
// WDXLogConfig and WDXLogger operations of that job, the diagnostic
// logger's exported forms of them, and the stored-values source.
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/WDXLogConfig.h"
#include "PLQMGUtils/WDXLogServer.h"
#include "PLQMGUtils/WDXLogSource.h"
#include "PLQMGUtils/WDXLogger.h"
#include "PLQMGUtils/ZQConfigNode.h"
#include "PLQMGUtils/ZQStrUtil.h"

namespace {

const int kDefaultLogServerPort = 1935;
const int kDefaultFieldsHeaderEvery = 100;
// x-vhost: names the virtual host whose access log takes a record.
const int kFieldXVhost = 11;

ZQString childText(const ZQConfigNodePtr& node, const char16_t* name)
{
    ZQString text;
    ZQConfigNodePtr child = ZQConfigNode::SafeFindNode(node, ZQString(name));
    if (child.Ptr() != nullptr)
        ZQConfigNode::GetNodeDataStr(child, text);
    text.trim();
    return text;
}

bool isEvent(int event)
{
    return event >= 0 && event < WDXLogConstants::EVENT_COUNT;
}

} // namespace

// ------------------------------------------------------------- log server

void WDXLogConfig::readLogServer(const ZQConfigNodePtr& node)
{
    ZQConfigNodePtr server = ZQConfigNode::SafeFindNode(node, ZQString(u"LogServer"));
    if (server.Ptr() == nullptr)
        return;
    ZQString enable;
    if (!server->getAttribute(ZQString(u"enable"), enable) || !enable.equalsIgnoreCase(ZQString(u"true")))
        return;

    ZQString host = SockAddrStore::getLocalhost();
    int port = kDefaultLogServerPort;
    ZQString hostPort = childText(server, u"HostPort");
    if (!hostPort.isEmpty()) {
        ZQString parsedHost;
        SockAddrStore::parseHostPort(hostPort, parsedHost, port);
        if (!parsedHost.isEmpty())
            host = parsedHost;
    }
    ZQString type;
    server->getAttribute(ZQString(u"type"), type);
    int socketType = type.equalsIgnoreCase(ZQString(u"tcp")) ? WDXLogServer::SOCKET_STREAM
                                                               : WDXLogServer::SOCKET_DATAGRAM;
    ZQString serverId = childText(server, u"ServerID");
    if (serverId.isEmpty())
        serverId = SockAddrStore::getSelfIP(0);

    delete logServer;
    logServer = new WDXLogServer(serverId, host, port, socketType);
    serverRecordCount = 0;

    bool present = false;
    ZQConfigNodePtr every = ZQConfigNode::SafeFindNode(server, ZQString(u"DisplayFieldsHeader"));
    fieldsHeaderEvery = kDefaultFieldsHeaderEvery;
    if (every.Ptr() != nullptr) {
        ZQString text;
        ZQConfigNode::GetNodeDataStr(every, text);
        present = true;
        fieldsHeaderEvery = text.atoi();
    }
    if (!present || fieldsHeaderEvery < 0)
        fieldsHeaderEvery = kDefaultFieldsHeaderEvery;
}

bool WDXLogConfig::sendToServer(const ZQString& line)
{
    if (logServer == nullptr)
        return false;
    if (++serverRecordCount == fieldsHeaderEvery) {
        logServer->send(fieldsHeader);
        serverRecordCount = 0;
    }
    return logServer->send(line);
}

// --------------------------------------------------------------- records

namespace {

// The parts of a record that the configuration decides under its mutex.
struct RecordPlan {
    bool wanted = false;
    std::vector<int> fields;
    ZQString date;
    ZQString time;
    ZQString zone;
    ZQString delimiter;
    ZQString terminator;
};

} // namespace

int WDXLogConfig::beginRecord(bool headers, int event, void* planOut)
{
    RecordPlan& plan = *static_cast<RecordPlan*>(planOut);
    ZQMutexLock lock(mutex);
    if (maxSizeKB == 0)
        return -1;
    headersPending = headers;
    newDay = headers;
    ZQTime current(now());
    int day = current.format(u"%d", useUTC).atoi();
    if (!newDay && day != lastRecordTime.format(u"%d", useUTC).atoi())
        newDay = true;
    lastRecordTime = current;
    if (newDay) {
        m_fillList->pushBack(u"#Date: " + dateText(current) + terminator);
        headersPending = true;
        dateWritten = true;
    }
    if (headersPending) {
        m_fillList->pushBack(fieldsHeader);
        fieldsWritten = true;
    }
    plan.wanted = events.count(event) != 0;
    if (plan.wanted) {
        plan.date = dateText(current);
        plan.time = timeText(current);
        plan.zone = useUTC ? ZQString(u"UTC") : current.format(u"%Z", false);
        plan.fields = fields;
        plan.delimiter = delimiter;
        plan.terminator = terminator;
    }
    return m_fillList->count();
}

int WDXLogConfig::endRecord(const ZQString& line)
{
    ZQMutexLock lock(mutex);
    m_fillList->pushBack(line);
    return m_fillList->count();
}

namespace {

// Joins the values of a planned record; source(id, value) gives the fields
// the logger does not compute.
template <class Source>
ZQString joinRecord(int event, RecordPlan& plan, Source source)
{
    ZQString line;
    for (size_t i = 0; i < plan.fields.size(); ++i) {
        int id = plan.fields[i];
        ZQString value;
        switch (id) {
        case WDXLogConstants::FIELD_X_EVENT: value = WDXLogConstants::getEventName(event); break;
        case WDXLogConstants::FIELD_X_CATEGORY: value = WDXLogConstants::getEventCategory(event); break;
        case WDXLogConstants::FIELD_DATE: value = plan.date; break;
        case WDXLogConstants::FIELD_TIME: value = plan.time; break;
        case WDXLogConstants::FIELD_TZ:
            value = plan.zone;
            DiagnosticLogger::Instance()->quoteIfNecessary(value, false);
            break;
        default:
            if (!source(id, value))
                value = u"-";
            break;
        }
        if (i > 0)
            line += plan.delimiter;
        line += value;
    }
    return line + plan.terminator;
}

} // namespace

int WDXLogConfig::logAccessRecord(int scope, WDXLogConstants::EventType event, WDXLogSource& source, int flag)
{
    RecordPlan plan;
    bool headers = event == EVENT_SERVER_START || (event == EVENT_VHOST_START && scope == SCOPE_VHOST);
    int queued = beginRecord(headers, event, &plan);
    if (queued < 0 || !plan.wanted)
        return queued;
    ZQString line = joinRecord(event, plan, [&](int id, ZQString& value) {
        return source.getField(event, id, value, flag);
    });
    return endRecord(line);
}

int WDXLogConfig::logAuthRecord(int scope, WDXLogConstants::EventType event, WDXLogSource& source, int status,
                                const void* context, const ZQString& a, const ZQString& b)
{
    (void)scope;
    RecordPlan plan;
    bool headers = event == EVENT_APP_START;
    {
        ZQMutexLock lock(mutex);
        if (firstRecord) {
            headers = true;
            firstRecord = false;
        }
    }
    int queued = beginRecord(headers, event, &plan);
    if (queued < 0 || !plan.wanted)
        return queued;
    ZQString line = joinRecord(event, plan, [&](int id, ZQString& value) {
        return source.getAuthEventField(event, id, value, status, context, a, b);
    });
    return endRecord(line);
}

// ----------------------------------------------------------------- logger

void WDXLogger::logEx(WDXLogConstants::EventType event, WDXLogSource& source, int flag)
{
    if (!isEvent(event) || !accessEnabled)
        return;
    WDXLogConfigPtr log = getServerAccess();
    if (log.Ptr() == nullptr || !log->isActive())
        return;
    int recordScope = scope;
    if (recordScope == SCOPE_VHOST) {
        ZQMutexLock lock(mutex);
        ZQString vhost;
        if (source.getField(event, kFieldXVhost, vhost, flag)) {
            auto it = configs.find(vhost);
            if (it != configs.end()) {
                log = it->second;
                if (!log->isActive())
                    return;
            }
        }
    }
    int queued = log->logAccessRecord(recordScope, event, source, flag);
    queue(log, queued, true);
}

void WDXLogger::logAuthEvent(WDXLogConstants::EventType event, WDXLogSource& source, int status,
                             const void* context, const ZQString& a, const ZQString& b)
{
    if (!isEvent(event) || !authEventEnabled)
        return;
    WDXLogConfigPtr log = getConfig(ZQString(u"_authEvent"));
    if (log.Ptr() == nullptr || !log->isActive())
        return;
    int queued = log->logAuthRecord(scope, event, source, status, context, a, b);
    queue(log, queued, true);
}

bool WDXLogger::quoteIfNecessary(ZQString& value, bool force)
{
    WDXLogConfigPtr access = getServerAccess();
    ZQString specials = u" ";
    bool quote = false;
    if (access.Ptr() != nullptr) {
        specials += access->getDelimiter();
        quote = access->getQuoteFields();
    }
    bool needed = ZQStrUtil::isStringNeedQuote(value, specials, force);
    if (!needed || !quote)
        return false;
    value = u"\"" + value + u"\"";
    return true;
}

bool WDXLogger::escapeIfNecessary(ZQString& value)
{
    WDXLogConfigPtr access = getServerAccess();
    if (access.Ptr() == nullptr || !access->getEscapeFields())
        return false;
    return ZQStrUtil::escapeURI(value);
}

// ------------------------------------------------- the exported forwards

void DiagnosticLogger::logEx(WDXLogConstants::EventType event, WDXLogSource& source, int flag)
{
    m_fileLogger->logEx(event, source, flag);
}

void DiagnosticLogger::logAuthEvent(WDXLogConstants::EventType event, WDXLogSource& source, int status,
                                    const void* context, const ZQString& a, const ZQString& b)
{
    m_fileLogger->logAuthEvent(event, source, status, context, a, b);
}

bool DiagnosticLogger::quoteIfNecessary(ZQString& value, bool force)
{
    return m_fileLogger->quoteIfNecessary(value, force);
}

bool DiagnosticLogger::escapeIfNecessary(ZQString& value)
{
    return m_fileLogger->escapeIfNecessary(value);
}

// ---------------------------------------------------- stored-value source

void WDXLogFieldValues::setField(int field, const ZQString& value, bool escape)
{
    if (field < 0 || field >= WDXLogConstants::FIELD_COUNT)
        return;
    ZQString stored = value;
    if (escape)
        DiagnosticLogger::Instance()->escapeIfNecessary(stored);
    DiagnosticLogger::Instance()->quoteIfNecessary(stored, false);
    m_values[field] = stored;
}

bool WDXLogFieldValues::getField(WDXLogConstants::EventType event, int field, ZQString& value, int flag)
{
    value = field >= 0 && field < WDXLogConstants::FIELD_COUNT ? m_values[field] : ZQString();
    if (value.isEmpty() && m_fallback != nullptr)
        m_fallback->getField(event, field, value, flag);
    return !value.isEmpty();
}
