/*
 * Runs the server's end of a connection from a core process. onConnect makes the client object,
 * onData feeds it bytes, and the messages it finds come back through onMessage, which accepts only
 * a connect call until the client is in the connected state. onConnectCall records pid, scope and
 * virtual host, answers the caller and enters the session in the owner's tables through a small
 * forwarding object. From then on onAdmittedCall sorts calls into log entries, application load
 * and unload notices, and replies to pending admin commands. onClose reports the pid as gone and
 * takes the forwarding object out of the tables again.
 */
#include "control/plqmg_control_http/admin/WDXServerSession.h"

#include <strings.h>

#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "control/plqmg_control_http/admin/WDXAdminIpcProtocol.h"
#include "control/plqmg_control_http/admin/WDXAdminServer.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/root/WDXRoot.h"
#include "control/plqmg_control_http/admin/session/IWDXAdminSession.h"
#include "control/plqmg_control_http/admin/session/WDXClientSession.h"

using namespace kvr_admin_facility;

namespace {

const char kSource[] = "admin/WDXServerSession";

void logInfo(int id)
{
    DiagnosticLogger::Instance()->log(InformationMessage(kServerFacility, id));
}

void logInfo(int id, const ZQString& a)
{
    DiagnosticLogger::Instance()->log(InformationMessage(kServerFacility, id, a));
}

ZQString number(int n)
{
    return ZQString(std::to_string(n).c_str());
}

bool isCommandType(uint8_t typeByte)
{
    // The mask drops bits 0x80 and 0x20 before the comparison, so a type byte with either flag set
    // still counts: 0x94 & 0x5F gives 0x14.
    const uint8_t type = typeByte & 0x5F;
    return type == ZQCommand::AMF0_COMMAND || type == ZQCommand::AMF3_COMMAND;
}

// The command object when it is object-like, else null.
ZQDataArray* objectOf(const ZQCommand& request)
{
    const ZQAmfValue& v = request.getCommandObject();
    return v.isContainer() ? v.getObject() : nullptr;
}

// A null object and a member that is not a string both give an empty string, so callers need one
// isEmpty test to refuse a missing or mistyped field.
ZQString textMember(ZQDataArray* object, const char* name)
{
    if (object == nullptr)
        return ZQString();
    const ZQAmfValue& v = object->get(name);
    return v.getType() == ZQAmfValue::STRING ? ZQString(v.getString()) : ZQString();
}

bool startsWith(const ZQString& s, const char16_t* prefix)
{
    return s.indexOf(prefix) == 0;
}

} // namespace

// The session as a core of the protocol's tables: forwards to the session
// while it lives.
class WDXServerSession::Core : public IAdminCoreSession {
public:
    explicit Core(WDXServerSession* session) : m_session(session) {}
    int getCorePid() const override
    {
        WDXServerSession* s = get();
        return s != nullptr ? s->getCoreId() : 0;
    }
    ZQString getScopePart(int index) const override
    {
        WDXServerSession* s = get();
        return s != nullptr ? s->getScopePart(index) : ZQString();
    }
    bool send(const plq::ZQMessagePtr& message) override
    {
        WDXServerSession* s = get();
        return s != nullptr && s->send(message);
    }
    void close() override
    {
        if (WDXServerSession* s = get())
            s->disconnect();
    }
    // Called from the session's destructor. Afterwards the getters give 0 or an empty string, send
    // returns false and close does nothing, so the owner's tables may keep their pointer to this
    // object longer than the session exists.
    void detach()
    {
        ZQMutexLock lock(m_lock);
        m_session = nullptr;
    }

private:
    WDXServerSession* get() const
    {
        ZQMutexLock lock(m_lock);
        return m_session;
    }
    mutable ZQThreadOnlyMutex m_lock;
    WDXServerSession* m_session GUARDED_BY(m_lock);
};

WDXServerSession::WDXServerSession(WDXAdminIpcProtocol* owner, ZQAsyncIO* engine)
    : m_owner(owner), m_engine(engine), m_core(new Core(this)),
      m_fileMonitor(WDXRoot::getRoot() != nullptr ? WDXRoot::getRoot()->getFileMonitor() : nullptr)
{
    // Server and adaptor are looked up at the time of the call, not when the session is built.
    // With either absent the result is a null handler, which onAdmittedCall treats as an unknown
    // request.
    m_findHandler = [](int id) {
        WDXAdminServer* server = WDXAdminServer::instance();
        WDXAdminAdaptor* adaptor = server != nullptr ? server->getAdaptor() : nullptr;
        return adaptor != nullptr ? adaptor->findPendingCommand(id) : IAdminCmdHandlerPtr();
    };
    m_coreGone = [](int pid) {
        WDXAdminServer* server = WDXAdminServer::instance();
        if (WDXAdminAdaptor* adaptor = server != nullptr ? server->getAdaptor() : nullptr)
            adaptor->coreSessionClosed(pid);
    };
}

WDXServerSession::~WDXServerSession()
{
    static_cast<Core*>(m_core.Ptr())->detach();
}

// Replaces both default hooks together. Empty functions are allowed, because onAdmittedCall and
// onClose test the hooks before calling them.
void WDXServerSession::setPendingHooks(FindHandler find, CoreGone gone)
{
    m_findHandler = std::move(find);
    m_coreGone = std::move(gone);
}

int WDXServerSession::getCoreId()
{
    ZQMutexLock lock(m_lock);
    return m_coreId;
}

ZQString WDXServerSession::getScope()
{
    ZQMutexLock lock(m_lock);
    return m_scope;
}

ZQString WDXServerSession::getScopePart(int index)
{
    ZQMutexLock lock(m_lock);
    // The scope has five parts, 0 to 4; any other index gives an empty string.
    return index >= 0 && index < 5 ? m_scopeParts[index] : ZQString();
}

WDXAdminVHostPtr WDXServerSession::getVHost()
{
    ZQMutexLock lock(m_lock);
    return m_vhost;
}

// Returns a copy made under the lock, so the caller can walk it while loads and unloads go on. An
// unknown application gives an empty set.
std::set<ZQString> WDXServerSession::getAppInstances(const ZQString& app)
{
    ZQMutexLock lock(m_lock);
    auto it = m_apps.find(app);
    return it != m_apps.end() ? it->second : std::set<ZQString>();
}

void WDXServerSession::onConnect(int32_t id)
{
    logInfo(0x400004d9);
    m_client = WDXAdminClientPtr(new WDXAdminClient(m_engine, id, 1));
}

void WDXServerSession::closeClient()
{
    if (m_client)
        m_client->disconnect();
}

void WDXServerSession::disconnect()
{
    closeClient();
}

bool WDXServerSession::postRead()
{
    return m_client && m_client->isOpen() && m_client->readNext();
}

bool WDXServerSession::isConnected()
{
    return m_client && m_client->getState() == IWDXAdminClient::STATE_CONNECTED;
}

// True means that the client took the message; the result of pump, which runs after the message is
// accepted, is not looked at.
bool WDXServerSession::send(const plq::ZQMessagePtr& message)
{
    WDXAdminClientPtr client = m_client;
    if (!client || !client->send(message))
        return false;
    client->pump();
    return true;
}

void WDXServerSession::onData(const ZQBuffer& buffer, uint32_t count)
{
    WDXAdminClientPtr client = m_client;
    if (client)
        client->receive(buffer, count, [this](const ZQMessagePtr& message) { onMessage(message); });
}

// The client's state picks the path: a new client may only send a connect call, a connected one
// goes to onAdmittedCall, and any other state closes the connection. False does not always mean
// closed, since a malformed load notice or an unknown request number returns false and leaves the
// connection open.
bool WDXServerSession::onMessage(const ZQMessagePtr& message)
{
    WDXAdminClientPtr client = m_client;
    if (!client || !message)
        return false;
    const uint16_t state = client->getState();
    if (state != WDXAdminClient::STATE_NEW && state != IWDXAdminClient::STATE_CONNECTED) {
        closeClient();
        return false;
    }
    if (!isCommandType(message->getType())) {
        // A message that is not a command closes the connection in both states, but it is reported
        // as an assertion only after admission; before that, the peer is dropped without one.
        if (state == IWDXAdminClient::STATE_CONNECTED)
            DumpAssertMessage(kSource, __LINE__);
        closeClient();
        return false;
    }
    plq::ZQMessagePtr converted = toControlMessage(*message.Ptr());
    if (converted.Ptr() == nullptr) {
        closeClient();
        return false;
    }
    // Covers the parsing of the command as well as both handlers, so a ZQThrowable from any of
    // them ends this connection and does not travel up into the client's receive loop.
    try {
        ZQCommand request(*converted.Ptr());
        if (state == WDXAdminClient::STATE_NEW) {
            if (strcasecmp(request.getMethodName(), "connect") != 0) {
                closeClient();
                return false;
            }
            return onConnectCall(request);
        }
        // Handlers get the converted message, not the one received, so the stream manager and the
        // command handlers see the same form that was parsed here.
        return onAdmittedCall(converted, request);
    } catch (const ZQThrowable&) {
        closeClient();
        return false;
    }
}

bool WDXServerSession::onConnectCall(const ZQCommand& request)
{
    ZQDataArray* object = objectOf(request);
    const ZQString scope = textMember(object, "scope");
    const int pid = object != nullptr ? object->get("pid").getInt() : 0;
    if (scope.isEmpty())
        DumpAssertMessage(kSource, __LINE__);
    if (pid <= 0)
        DumpAssertMessage(kSource, __LINE__);
    logInfo(0x400004db, number(pid));
    ZQString parts[5];
    int count = 0;
    // Splits the scope at the colons. The test is <= so that a trailing colon still yields a last,
    // empty part: "a:" has length 2, gives "a" from start 0 and "" from start 2, and ends with
    // count 2. Parts after the fifth are counted but not stored.
    for (int start = 0; start <= scope.length(); ++count) {
        int end = start;
        while (end < scope.length() && scope.charAt(end) != u':')
            ++end;
        if (count < 5)
            parts[count] = scope.substring(start, end - start);
        start = end + 1;
    }
    if (count < 1 || count > 5)
        DumpAssertMessage(kSource, __LINE__);
    {
        // Stored before the virtual host is checked, so that after a refused connect the log line
        // in onClose can still name the pid and scope.
        ZQMutexLock lock(m_lock);
        m_coreId = pid;
        m_scope = scope;
        for (int i = 0; i < 5; ++i)
            m_scopeParts[i] = parts[i];
    }
    // An empty scope passes the earlier checks with a report only; this is where it is refused, as
    // its single part is empty.
    if (parts[0].isEmpty() || m_owner == nullptr || m_owner->getVHostMgr() == nullptr) {
        DumpAssertMessage(kSource, __LINE__);
        closeClient();
        return false;
    }
    // The first two scope parts select the virtual host: "a:b:c" looks up ("a", "b"). The second
    // may be empty and is passed on as it is.
    WDXAdminVHostPtr vhost = m_owner->getVHostMgr()->getVHost(parts[0], parts[1]);
    if (!vhost) {
        DumpAssertMessage(kSource, __LINE__);
        closeClient();
        return false;
    }
    {
        ZQMutexLock lock(m_lock);
        m_vhost = vhost;
    }
    // Set before the reply goes out, so that a call the peer sends on seeing the reply is already
    // handled as an admitted one and not measured against "connect".
    m_client->setState(IWDXAdminClient::STATE_CONNECTED);
    ZQCommand reply;
    reply.setResultName();
    // The reply carries the transaction number of the request, which is how the caller matches it
    // to its connect call.
    reply.transactionId() = request.getTransactionId();
    reply.setStatus(ZQMBString("status"), ZQMBString("NetConnection.Connect.Success"),
                    wdxCatalogueText(0x40000452));
    // The core enters the owner's tables only once the reply is accepted for sending, so a
    // connection that failed here is not offered to others as a usable core.
    if (send(reply.toMessage())) {
        m_owner->addCoreSession(m_core);
        logInfo(0x400004dc, number(pid));
        return true;
    }
    logInfo(0x400004dd, number(pid));
    closeClient();
    return false;
}

bool WDXServerSession::onAdmittedCall(const plq::ZQMessagePtr& message, const ZQCommand& request)
{
    const char* method = request.getMethodName();
    if (strcasecmp(method, "onLog") == 0) {
        WDXAdminVHostPtr vhost = getVHost();
        if (vhost && vhost->getStreamMgr() != nullptr)
            vhost->getStreamMgr()->onLog(message);
        // Log calls count as handled even when there is no virtual host or stream manager to take
        // them.
        return true;
    }
    if (strcasecmp(method, "onAppLoad") == 0)
        return onAppLoad(request);
    if (strcasecmp(method, "onAppUnload") == 0)
        return onAppUnload(request);
    // A reply to a broadcast request.
    ZQDataArray* object = objectOf(request);
    const int requestId = object != nullptr ? object->get("reqid").getInt() : 0;
    // Whatever is not one of the three named methods must be a reply with a nonzero "reqid". Zero
    // or a missing command object closes the connection; a number without a pending handler is
    // just dropped, so a reply that comes after its command has gone does not cost the core its
    // connection.
    if (requestId == 0) {
        closeClient();
        return false;
    }
    IAdminCmdHandlerPtr handler = m_findHandler ? m_findHandler(requestId) : IAdminCmdHandlerPtr();
    if (!handler)
        return false;
    return handler->onCoreReply(message);
}

bool WDXServerSession::parseAppUri(const ZQString& uri, ZQString& part1, ZQString& part2, ZQString& part3,
                                   ZQString& part4)
{
    int at;
    if (startsWith(uri, u"rtmp://"))
        at = 7;
    else if (startsWith(uri, u"rtmps://"))
        at = 8;
    else {
        DumpAssertMessage(kSource, __LINE__);
        return false;
    }
    ZQString* parts[3] = {&part1, &part2, &part3};
    for (ZQString* part : parts) {
        int slash = at;
        while (slash < uri.length() && uri.charAt(slash) != u'/')
            ++slash;
        if (slash >= uri.length()) {
            DumpAssertMessage(kSource, __LINE__);
            return false;
        }
        *part = uri.substring(at, slash - at);
        at = slash + 1;
    }
    // The last part is the whole remainder, so it may hold further slashes or be empty.
    part4 = uri.substring(at, -1);
    return true;
}

namespace {

// The request's application URI parts and instance key; false (after an
// assertion report) when the request does not carry a valid "appuri".
bool appInstance(const ZQCommand& request, ZQString parts[4], ZQString& key)
{
    ZQDataArray* object = objectOf(request);
    if (object == nullptr) {
        DumpAssertMessage(kSource, __LINE__);
        return false;
    }
    const ZQString uri = textMember(object, "appuri");
    if (uri.isEmpty()) {
        DumpAssertMessage(kSource, __LINE__);
        return false;
    }
    if (!WDXServerSession::parseAppUri(uri, parts[0], parts[1], parts[2], parts[3]))
        return false;
    key = parts[2] + u"/" + parts[3];
    if (startsWith(uri, u"rtmps://"))
        key += u"|secure";
    return true;
}

} // namespace

ConfigHandler::ConfigHandler(const ZQString& part1, const ZQString& part2, const ZQString& part3)
    : m_parts{part1, part2, part3}
{
}

// Only logs the change, as "a/b/c (path)" after the fixed text; nothing is reloaded from here.
void ConfigHandler::fileChanged(const ZQString& path)
{
    ZQString text(u"Application configuration changed: ");
    text += m_parts[0] + u"/" + m_parts[1] + u"/" + m_parts[2] + u" (" + path + u")";
    DiagnosticLogger::Instance()->log(InformationMessage(258, 0x40000495, text));
}

// A notice without "appdir" is refused and the instance is not recorded, although the folder
// serves only to find the file to watch.
bool WDXServerSession::onAppLoad(const ZQCommand& request)
{
    ZQString parts[4], key;
    if (!appInstance(request, parts, key))
        return false;
    const ZQString dir = textMember(objectOf(request), "appdir");
    if (dir.isEmpty()) {
        DumpAssertMessage(kSource, __LINE__);
        return false;
    }
    // The application's configuration is watched once it exists and parses;
    // a missing or unreadable file is skipped.
    ZQString file;
    if (m_fileMonitor != nullptr && plq::util::ZQFileUtil::resolvePath(dir, ZQString(u"Application.xml"), file, true, true) &&
        plq::util::ZQFileUtil::fileExists(file) && ZQConfig::processFile(file, true, false))
        m_fileMonitor->addFile(file, ZQFileChangeHandlerPtr(new ConfigHandler(parts[0], parts[1], parts[2])));
    // Taken only now, so that file access and parsing do not hold up readers of the session's
    // data.
    ZQMutexLock lock(m_lock);
    // The instances form a set: loading the same key twice leaves one entry, and a single unload
    // removes it.
    m_apps[parts[1]].insert(key);
    return true;
}

bool WDXServerSession::onAppUnload(const ZQCommand& request)
{
    ZQString parts[4], key;
    if (!appInstance(request, parts, key))
        return false;
    ZQMutexLock lock(m_lock);
    auto it = m_apps.find(parts[1]);
    // Unloading an unknown application or instance is not an error. An application whose last
    // instance goes keeps an empty set, which getAppInstances reports just like an unknown one.
    if (it != m_apps.end())
        it->second.erase(key);
    return true;
}

// Also runs for connections that were never admitted. The pid is then 0 unless a connect call had
// stored one, and the owner is asked to remove a core it may not have been given, so the hook and
// removeCoreSession must both cope with that.
bool WDXServerSession::onClose()
{
    logInfo(0x400004da, number(getCoreId()) + u" " + getScope());
    if (m_client)
        m_client->clearHandle();
    if (m_coreGone)
        m_coreGone(getCoreId());
    if (m_owner != nullptr)
        m_owner->removeCoreSession(m_core);
    return true;
}
