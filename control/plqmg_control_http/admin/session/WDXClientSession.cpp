/*
 * Runs one RTMP administration connection from its first message to its detachment. Incoming bytes
 * go to the client object, which returns messages to onMessage; the first must be a connect
 * command, and later ones go to the host's log streams or to the administration methods. A
 * successful connect binds an identity and a virtual host to the session before the client's state
 * changes to connected. The session also records which log streams it plays, under m_streamLock,
 * so they can be released on close or detach.
 */
#include "control/plqmg_control_http/admin/session/WDXClientSession.h"

#include <strings.h>

#include <cstring>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/DiagnosticMessage.h"
#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQException.h"
#include "PLQMGUtils/ZQTime.h"
#include "control/plqmg_control_http/admin/WDXAdminBuiltins.h"
#include "control/plqmg_control_http/admin/WDXAdminFacilities.h"
#include "control/plqmg_control_http/admin/amf/ZQCommand.h"
#include "control/plqmg_control_http/admin/session/WDXSessionLogin.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"

using namespace kvr_admin_facility;

namespace {

bool isCommandType(uint8_t typeByte)
{
    // The mask clears bits 0x80 and 0x20 before the comparison, so a type byte of 0x34 is treated
    // as 0x14.
    uint8_t type = typeByte & 0x5F;
    return type == ZQCommand::AMF0_COMMAND || type == ZQCommand::AMF3_COMMAND;
}

}  // namespace

plq::ZQMessagePtr toControlMessage(const ZQMessage& m)
{
    plq::ZQMessagePtr out = plq::newZQMessage();
    if (out.Ptr() == nullptr)
        return out;
    // A length without data, or a failed append, gives null, and onMessage then disconnects. A
    // message of length 0 is valid and keeps its header.
    if (m.getLength() > 0 && (m.getData() == nullptr || !out->append(m.getData(), m.getLength())))
        return plq::ZQMessagePtr();
    out->setTypeByte(m.getType());
    out->setStreamId(m.getStreamId());
    out->setTimestamp(m.getTimestamp());
    return out;
}

namespace {

const ZQAmfValue& property(const ZQAmfValue& object, const char* name)
{
    // The result is a reference, so the fallback has to outlive the call. A missing container
    // therefore reads as an undefined value, and callers need no null check.
    static const ZQAmfValue undefined;
    if (!object.isContainer() || object.getObject() == nullptr)
        return undefined;
    return object.getObject()->get(name);
}

ZQString textOf(const ZQAmfValue& v)
{
    return v.getType() == ZQAmfValue::STRING ? ZQString(v.getString()) : ZQString();
}

} // namespace

bool WDXClientSession::isRtmpMethod(const char* name)
{
    return WDXAdminBuiltins::isRtmpAdminMethod(name);
}

WDXClientSession::WDXClientSession(IWDXAdminServices* owner, ZQAsyncIO* engine, uint8_t modeBits)
    : IWDXAdminSession(owner), m_engine(engine), m_modeBits(modeBits), m_streamLock(false)
{
}

WDXClientSession::~WDXClientSession()
{
    ZQMutexLock guard(m_streamLock);
    m_streams.clear();
}

void WDXClientSession::attachClient(int32_t id)
{
    // Until this has run there is no client: sends, reads and state queries return false, and
    // incoming data is ignored.
    m_client = WDXAdminClientPtr(new WDXAdminClient(m_engine, id, m_modeBits));
}

bool WDXClientSession::detach()
{
    if (m_client)
        m_client->clearHandle();
    // Each subscription holds a reference to this session, so leaving them in place would keep the
    // session alive and log messages coming to it. The entries in m_streams remain until
    // closeStream or the destructor removes them.
    ZQMutexLock guard(m_streamLock);
    for (auto& entry : m_streams)
        entry.second->removeSubscriber(static_cast<int32_t>(entry.first));
    return true;
}

bool WDXClientSession::isConnected()
{
    return m_client && m_client->getState() == IWDXAdminClient::STATE_CONNECTED;
}

bool WDXClientSession::readNext()
{
    return m_client && m_client->readNext();
}

bool WDXClientSession::closeHandle()
{
    return m_client && m_client->closeHandle();
}

bool WDXClientSession::sendMessage(const plq::ZQMessagePtr& message)
{
    // The local pointer keeps the client referenced during the send, which may run on a thread
    // that feeds log messages or on the input thread.
    WDXAdminClientPtr client = m_client;
    return client && client->send(message);
}

void WDXClientSession::onData(const ZQBuffer& buffer, uint32_t count)
{
    WDXAdminClientPtr client = m_client;
    if (client)
        client->receive(buffer, count, [this](const ZQMessagePtr& message) { onMessage(message); });
}

bool WDXClientSession::onMessage(const ZQMessagePtr& message)
{
    WDXAdminClientPtr client = m_client;
    if (!client || !message)
        return false;
    uint16_t state = client->getState();
    bool command = isCommandType(message->getType());
    // Messages are accepted only before connect and while connected; in another state the message
    // ends the connection.
    if (state != WDXAdminClient::STATE_NEW && state != IWDXAdminClient::STATE_CONNECTED) {
        client->disconnect();
        return false;
    }
    if (!command) {
        // A message that is not a command ends the connection in either state, but only a
        // connected session reports it as an assertion.
        if (state == IWDXAdminClient::STATE_CONNECTED)
            DumpAssertMessage("WDXClientSession", 170);
        client->disconnect();
        return false;
    }
    plq::ZQMessagePtr converted = toControlMessage(*message.Ptr());
    if (converted.Ptr() == nullptr) {
        client->disconnect();
        return false;
    }
    try {
        ZQCommand parsed(*converted.Ptr());
        if (state == WDXAdminClient::STATE_NEW) {
            // The first command must be "connect", in any case, and its method must be a real
            // string value. Anything else disconnects without a reply.
            if (strcasecmp(parsed.getMethodName(), "connect") != 0 ||
                parsed.getMethod().getType() != ZQAmfValue::STRING) {
                client->disconnect();
                return false;
            }
            // Both forms are passed on: the parsed command for reading arguments, and the message
            // for the client's reject.
            return onConnect(converted, parsed);
        }
        return onCall(converted, parsed);
    } catch (const ZQThrowable&) {
        // A command that cannot be read ends the connection.
        client->disconnect();
        return false;
    }
}

void WDXClientSession::rejectLogin(const plq::ZQMessagePtr& message)
{
    // A missing owner, cut credentials, a refused login and an unavailable virtual host all end
    // here with the same text, so the reply does not reveal which one it was.
    m_client->reject(message, ZQString(wdxCatalogueText(WDX_LOGIN_FAILED_ID).c_str()));
}

bool WDXClientSession::onConnect(const plq::ZQMessagePtr& message, ZQCommand& command)
{
    IWDXAdminServices* owner = getOwner();
    const ZQAmfValue& object = command.getCommandObject();
    // The command carries the user name and the password as its first two arguments, both strings.
    // These checks come first because the code below reads them as text.
    if (command.argCount() < 2) {
        m_client->reject(message, ZQString(u"Not enough arguments"));
        return false;
    }
    if (command.getArg(0).getType() != ZQAmfValue::STRING || command.getArg(1).getType() != ZQAmfValue::STRING) {
        m_client->reject(message, ZQString(u"Invalid argument type"));
        return false;
    }
    ZQString user(command.getArg(0).getString());
    ZQString password(command.getArg(1).getString());
    // A zero byte inside the name or the password would cut the text there
    // and let a prefix log in: such credentials never log in.
    const bool cut = std::strlen(command.getArg(0).getString()) != size_t(command.getArg(0).textLength()) ||
                     std::strlen(command.getArg(1).getString()) != size_t(command.getArg(1).textLength());
    // A name made of "admin", a zero byte and "x" measures 5 by strlen but 7 by its stored length,
    // so it is refused before the login door is asked.
    if (owner == nullptr || cut) {
        rejectLogin(message);
        return false;
    }

    ZQString tcUrl = textOf(property(object, "tcUrl"));
    tcUrl.unescape();
    const ZQAmfValue& encodingValue = property(object, "objectEncoding");
    uint32_t encoding = 0;
    // Only 3 is kept; a missing property or another number becomes 0. The value is set before
    // acceptConnect, which reports it back to the client.
    if (encodingValue.getType() != ZQAmfValue::UNDEFINED)
        encoding = encodingValue.getInt() == 3 ? 3 : 0;
    m_client->setObjectEncoding(encoding);

    ZQString vhostKey;
    int q = tcUrl.indexOf(u'?');
    if (q >= 0) {
        ZQString query = tcUrl.substring(q, -1);
        int k = query.indexOf(u"_wdx_vhost=");
        if (k >= 0) {
            // The 11 skips "_wdx_vhost=" itself. From "?_wdx_vhost=a.b&x=1" this leaves "a.b&x=1",
            // and the cut at the ampersand leaves "a.b".
            vhostKey = query.substring(k + 11, -1);
            int amp = vhostKey.indexOf(u'&');
            if (amp >= 0)
                vhostKey = vhostKey.substring(0, amp);
        }
    }
    // The host name falls back in steps: a _wdx_vhost key wins, then the host in the URL, then the
    // local host. When host and port cannot be parsed, everything after "://" is used.
    ZQString hostName = SockAddrStore::localHost();
    int scheme = tcUrl.indexOf(u"://");
    if (scheme >= 0) {
        ZQString rest = tcUrl.substring(scheme + 3, -1);
        ZQString host, port;
        hostName = SockAddrStore::parseHostPort(rest, host, port) ? host : rest;
    }
    if (!vhostKey.isEmpty())
        hostName = vhostKey;

    ZQIOHandlePtr handle = m_client->queryHandle();
    WDXSessionLogin login;
    if (!owner->login(user, password, hostName, handle ? handle->getConnection() : nullptr,
                      m_client->getPeerAddressText(), login)) {
        rejectLogin(message);
        return false;
    }
    setAdmin(login.identity);
    const ZQString& adaptor = login.adaptor;
    const ZQString& vhost = login.vhost;
    // The session is bound to the adaptor and virtual host that the login returned, not to the
    // host name the client sent.
    IWDXAdminVHostPtr host = owner->getVHost(adaptor, vhost);
    if (!host) {
        rejectLogin(message);
        return false;
    }
    // The host is set before the state becomes connected, because onCall needs it for stream
    // commands.
    setVHost(host);
    return acceptConnect(command);
}

bool WDXClientSession::acceptConnect(ZQCommand& command)
{
    // The state changes before the reply goes out, so a client that has seen the success message
    // can already make calls.
    m_client->setState(IWDXAdminClient::STATE_CONNECTED);
    ZQCommand reply;
    reply.transactionId() = command.getTransactionId();
    reply.commandObject().setNull();
    ZQDataArrayPtr info(new ZQDataArray());
    info->append("level", ZQAmfValue("status"));
    info->append("code", ZQAmfValue("NetConnection.Connect.Success"));
    ZQAmfValue description;
    description.setString(wdxCatalogueText(0x40000452));
    info->append("description", description);
    ZQAmfValue encoding;
    encoding.setNumber(m_client->getObjectEncoding());
    info->append("objectEncoding", encoding);
    ZQAmfValue argument;
    argument.setContainer(info.Ptr(), ZQAmfValue::OBJECT);
    reply.addArg(argument);
    plq::ZQMessagePtr message = reply.toMessage();
    return message.Ptr() != nullptr && m_client->send(message);
}

bool WDXClientSession::onCall(const plq::ZQMessagePtr& message, ZQCommand& command)
{
    // A nonzero method id marks a stream command, which the host's log-stream manager answers
    // itself. The other calls are administration methods, looked up by name.
    if (command.getMethodId() != 0) {
        IWDXAdminVHostPtr host = getVHost();
        if (!host || host->getStreamManager() == nullptr) {
            DumpAssertMessage("WDXClientSession", 422);
            return false;
        }
        return host->getStreamManager()->onStreamCommand(WDXClientSessionRef(this), message);
    }
    const char* name = command.getMethod().getType() == ZQAmfValue::STRING ? command.getMethodName() : "";
    ZQString method(name);
    // This check stands before the dispatch, so a name that is not an RTMP administration method
    // never reaches the owner.
    if (!isRtmpMethod(name)) {
        wdxSendErrorResult(*this, command.getTransactionId(), 0xC0000424, 0xC000047D, method);
        return false;
    }
    IWDXAdminServices* owner = getOwner();
    try {
        // A missing owner is thrown into the handler below, so the client gets the same error
        // result as for a method that failed.
        if (owner == nullptr)
            throw ZQException();
        if (strcasecmp(name, "@getClientID") == 0)
            return owner->getClientID(*this, message);
        // The reference is made from the raw pointer and shares the count kept in the session
        // object.
        return owner->dispatch(IWDXAdminSessionPtr(this), message);
    } catch (const ZQInvalidAdminPriv&) {
        // A missing privilege is logged as a warning and other failures as errors. Both are
        // answered with an error result and caught here, so the connection stays open; an
        // exception reaching onMessage would end it.
        DiagnosticLogger::Instance()->log(WarningMessage(kAdminFacility, int(0xC000045E), method));
        wdxSendErrorResult(*this, command.getTransactionId(), 0xC0000424, 0xC000045E, method);
    } catch (const ZQThrowable&) {
        DiagnosticLogger::Instance()->log(ErrorMessage(kAdminFacility, int(0xC0000490), method));
        wdxSendErrorResult(*this, command.getTransactionId(), 0xC0000424, 0xC0000490, method);
    }
    return false;
}

bool WDXClientSession::playStream(const WDXAdminStreamPtr& stream, int32_t streamId, int32_t duration)
{
    // The caller, WDXAdminStreamMgr::play, already holds the manager's lock, and the stream's own
    // lock is taken inside this one. Taking them in another order elsewhere could deadlock.
    ZQMutexLock guard(m_streamLock);
    stream->addSubscriber(WDXClientSessionRef(this), streamId, duration);
    m_streams[static_cast<uint32_t>(streamId)] = stream;
    return true;
}

bool WDXClientSession::closeStream(int32_t streamId)
{
    ZQMutexLock guard(m_streamLock);
    // Client commands and timed stops both arrive here, possibly for an id that is already closed.
    // An unknown id is ignored and still returns true.
    auto it = m_streams.find(static_cast<uint32_t>(streamId));
    if (it != m_streams.end()) {
        it->second->removeSubscriber(streamId);
        m_streams.erase(it);
    }
    return true;
}
