#include "protocols/plqmg_proto_rtmp/RTMPServices.h"

#include "core/KVRLogger.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

bool isSuccess(const RtmpMGMessagePtr& message)
{
    return message->params[1] == ZQString("NetConnection.Connect.Success");
}

} // namespace

// -------------------------------------------------------------- leg service

RTMPCallLegService::RTMPCallLegService(const ZQString& url, const ZQString& serviceName, const ZQString& passcode,
                                       const ZQString& audioDumpBase, const RtmpProfilePtr& profile)
    : m_url(url), m_serviceName(serviceName), m_passcode(passcode), m_audioDumpBase(audioDumpBase), m_profile(profile)
{
    if (!m_profile) {
        ZQMBString text = url.toMultiByte();
        logger()->log(RTMP, ERROR, "NO Valid RTMP profile found for %s!\n", text.c_str());
        logger()->log(RTMP, ERROR, "cleaning up the service. \n");
        ZQMutexLock guard(m_statusLock);
        m_ended = true;
        return;
    }
    if (m_passcode.isEmpty())
        m_passcode = m_profile->PassCode;
    uint8_t arguments[kConnectArgumentsSize];
    size_t position = 0;
    ZQMBString name = m_serviceName.toMultiByte();
    ZQMBString code = m_passcode.toMultiByte();
    // Texts that do not fit the connect arguments are left out (logged).
    if (!MGCodec::writeString(name.c_str(), static_cast<size_t>(name.size()), arguments, position, sizeof arguments) ||
        !MGCodec::writeString(code.c_str(), static_cast<size_t>(code.size()), arguments, position, sizeof arguments))
        logger()->log(RTMP, ERROR, "Leg service connect arguments do not fit; sent cut");
    m_connection = RTMPConnectionPtr(new RTMPConnection(url, ZQString(), RTMP_CATEGORY_LEG_SERVICE, arguments,
                                                        static_cast<uint32_t>(position)));
}

bool RTMPCallLegService::isConnected()
{
    ZQMutexLock guard(m_statusLock);
    return m_connected;
}

bool RTMPCallLegService::isEnded()
{
    ZQMutexLock guard(m_statusLock);
    return m_ended;
}

bool RTMPCallLegService::send(const RtmpMGMessagePtr& message)
{
    if (!isConnected() || !m_connection)
        return false;
    m_connection->sendMGMessage(message);
    return true;
}

void RTMPCallLegService::onMessage()
{
    if (!m_connection)
        return;
    RtmpMGMessageQueuePtr queue = m_connection->getMessageQueue();
    for (;;) {
        RtmpMGMessagePtr message = queue->pop();
        if (!message)
            return;
        switch (message->destinationType) {
        case MG_ENDPOINT_CONNECTION_STATUS:
            if (message->sourceType == RTMP_CATEGORY_AUX_LEG_SERVICE)
                return; // no auxiliary pool in this build
            if (message->params.size() < 2)
                break;
            if (isSuccess(message)) {
                ZQMutexLock guard(m_statusLock);
                if (!m_ended)
                    m_connected = true;
                break;
            }
            logger()->log(RTMP, DEBUG, "connection closed- cleaning up all legService instance");
            {
                ZQMutexLock guard(m_statusLock);
                m_connected = false;
                m_ended = true;
            }
            return;
        case MG_ENDPOINT_LEG_SERVICE:
            if (!message->params.empty() && message->params[0] == ZQString("closeService")) {
                ZQMutexLock guard(m_statusLock);
                m_connected = false;
                m_ended = true;
                break;
            }
            logger()->log(RTMP, DEBUG, "Leg service request %S not handled by this build; dropped",
                          message->params.empty() ? u"" : message->params[0].c_str());
            break;
        case MG_ENDPOINT_CALL_LEG:
            logger()->log(RTMP, ERROR, "Incoming message dropped, Invalid LegID !");
            break;
        default:
            logger()->log(RTMP, ERROR, "Incoming message dropped, invalid destination type");
        }
    }
}

// ---------------------------------------------------------- control service

RtmpCallControlService::RtmpCallControlService(const ZQString& url) : m_url(url)
{
    RTMPConnectionPtr connection(new RTMPConnection(url, ZQString(), RTMP_CATEGORY_CONTROL_SERVICE));
    ZQMutexLock guard(m_stateLock);
    m_connection = connection;
}

bool RtmpCallControlService::isConnected()
{
    ZQMutexLock guard(m_stateLock);
    return m_connected;
}

bool RtmpCallControlService::isEnded()
{
    ZQMutexLock guard(m_stateLock);
    return m_ended;
}

RTMPConnectionPtr RtmpCallControlService::getConnection()
{
    ZQMutexLock guard(m_stateLock);
    return m_connection;
}

bool RtmpCallControlService::send(const RtmpMGMessagePtr& message)
{
    RTMPConnectionPtr connection;
    {
        ZQMutexLock guard(m_stateLock);
        if (!m_connected)
            return false;
        connection = m_connection;
    }
    if (!connection)
        return false;
    connection->sendMGMessage(message);
    return true;
}

void RtmpCallControlService::onMessage()
{
    RTMPConnectionPtr connection = getConnection();
    if (!connection)
        return;
    RtmpMGMessageQueuePtr queue = connection->getMessageQueue();
    for (;;) {
        RtmpMGMessagePtr message = queue->pop();
        if (!message)
            return;
        if (message->destinationType == MG_ENDPOINT_CONNECTION_STATUS) {
            if (message->params.size() < 2)
                continue;
            if (!isSuccess(message)) {
                ZQMutexLock guard(m_stateLock);
                m_connected = false;
                m_ended = true;
                return;
            }
            RTMPConnectionPtr dropped; // released outside the lock
            ZQMutexLock guard(m_stateLock);
            if (m_ended) {
                dropped = m_connection;
                m_connection = RTMPConnectionPtr();
                return;
            }
            m_connected = true;
        } else if (message->destinationType == MG_ENDPOINT_CONTROL_SERVICE) {
            logger()->log(CONTROL, DEBUG, "Control request %S not handled by this build; dropped",
                          message->params.empty() ? u"" : message->params[0].c_str());
        } else {
            logger()->log(CONTROL, ERROR, "Incoming message dropped, invalid destination type");
        }
    }
}
