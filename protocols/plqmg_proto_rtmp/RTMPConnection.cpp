/*
 * Runs one link to a media server application in both directions. Callbacks of the client library
 * become RtmpMGMessage objects, which post() puts into the queue together with the connection's
 * URL and category, the pair by which the message thread finds the service that reads them. In the
 * other direction sendMGMessage encodes a message into one shared buffer and remoteCall hands it
 * to the library. init sets the queue before it connects, and the destructor stops the library
 * before the handler goes, because the callbacks use both.
 */
#include "protocols/plqmg_proto_rtmp/RTMPConnection.h"

#include <cstring>
#include <new>

#include "core/KVRLogger.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

const char* orEmpty(const char* text)
{
    // Null becomes an empty text, because strcmp and %s must not be given null.
    return text != nullptr ? text : "";
}

} // namespace

// ------------------------------------------------------------------ handler

bool RTMPConnectionMsgHandler::hasFirstResponse()
{
    ZQMutexLock guard(m_lock);
    return m_firstResponse;
}

void RTMPConnectionMsgHandler::onStatus(const char* code, const char* level, const char* description,
                                        const char* details)
{
    logger()->log(RTMP, DEBUG, "Received onStatus <%s> code <%s> classType <%s> description <%s> details\n",
                  orEmpty(code), orEmpty(level), orEmpty(description), orEmpty(details));
    {
        // Set before the message is built, so it stands even when the allocation below fails.
        // RTMPConnectionManager::reconnectRegistries leaves an unconnected registry alone until
        // this flag shows that its connect attempt was answered.
        ZQMutexLock guard(m_lock);
        m_firstResponse = true;
    }
    RtmpMGMessage* message = new (std::nothrow) RtmpMGMessage();
    if (message == nullptr)
        return;
    RtmpMGMessagePtr holder(message);
    message->sourceId = m_connection->getURL();
    message->sourceType = m_connection->getCategory();
    message->destinationType = MG_ENDPOINT_CONNECTION_STATUS;
    // The order is fixed: the manager looks for the code at params[1] and compares it with
    // "NetConnection.Connect.Success".
    message->addParam(ZQString("onStatus"));
    message->addParam(ZQString(orEmpty(code)));
    message->addParam(ZQString(orEmpty(level)));
    message->addParam(ZQString(orEmpty(description)));
    message->addParam(ZQString(orEmpty(details)));
    m_connection->post(holder);
}

// Sorts a server call by its name. Service messages carry one array of strings, requests a run of
// separate string values, so each has its own parser, and nothing is posted when parsing fails. A
// service message arriving on a registry fails the first test and ends at the error log at the
// bottom.
void RTMPConnectionMsgHandler::onCommand(const char* name, const uint8_t* data, uint32_t length, IRetValue*)
{
    const char* method = orEmpty(name);
    int category = m_connection->getCategory();
    bool registry = category == RTMP_CATEGORY_LEG_REGISTRY || category == RTMP_CATEGORY_CONTROL_REGISTRY;
    if ((std::strcmp(method, "MGLegServiceMessage") == 0 || std::strcmp(method, "MGControlServiceMessage") == 0) &&
        !registry) {
        // A registry only asks for services; service messages on it would
        // bypass the rewrite onto the registry's host.
        const uint8_t* p = data;
        // With null data the length is ignored and the parser sees no bytes.
        size_t left = data != nullptr ? length : 0;
        std::vector<ZQString> strings;
        if (!MGCodec::readStringArray(p, left, strings)) {
            logger()->log(RTMP, INFO, "Not an array of strings: Invalid message format received. Message Dropped");
            return;
        }
        RtmpMGMessage* message = new (std::nothrow) RtmpMGMessage();
        if (message == nullptr)
            return;
        RtmpMGMessagePtr holder(message);
        message->fromStringList(strings);
        m_connection->post(holder);
        return;
    }
    if (std::strcmp(method, "onRequest") == 0) {
        RtmpMGMessage* message = new (std::nothrow) RtmpMGMessage();
        if (message == nullptr)
            return;
        RtmpMGMessagePtr holder(message);
        if (readRequest(m_connection->getURL(), category, data, length, *message))
            m_connection->post(holder);
        return;
    }
    logger()->log(RTMP, ERROR, "Received Invalid Command on NetConnection:%s, Message Dropped", method);
}

// Builds the list that handleServiceRequest reads by position. Two arguments, name and URL, give
// "onRequest", the name, the rewritten URL and an empty passcode: four entries, the number
// RTMPConnectionManager::onMessage insists on. One or three arguments still return true here, but
// the manager then drops the message.
bool RTMPConnectionMsgHandler::readRequest(const ZQString& registryUrl, int category, const uint8_t* data,
                                           uint32_t length, RtmpMGMessage& message)
{
    message.sourceId = registryUrl;
    message.kind = category == RTMP_CATEGORY_LEG_REGISTRY ? MG_KIND_LEG_SERVICE_REQUEST : MG_KIND_CONTROL_SERVICE_REQUEST;
    message.addParam(ZQString("onRequest"));
    const uint8_t* p = data;
    size_t left = data != nullptr ? length : 0;
    int index = 0;
    while (left > 0) {
        MGValue value;
        int marker = MGCodec::readValue(p, left, value);
        if (marker != 2) {
            logger()->log(RTMP, ERROR, "Invalid argument format; Onrequest message Dropped");
            // A marker of 0 or more means that a value of another type was read and may hold
            // something to free; a negative one means that nothing was read.
            if (marker >= 0)
                MGCodec::freeValue(value, marker);
            return false;
        }
        ZQString text(value.text.c_str(), static_cast<int>(value.text.size()));
        if (index == 1)
            text = RTMPConnection::rewriteServiceUrl(registryUrl, text);
        message.addParam(text);
        ++index;
    }
    message.addParam(ZQString());
    return true;
}

// --------------------------------------------------------------- connection

RTMPConnection::RTMPConnection(const ZQString& url, const ZQString& passcode, int category,
                               const RtmpMGMessageQueuePtr& queue)
    : m_handler(new RTMPConnectionMsgHandler(this)), m_url(url), m_passcode(passcode), m_category(category)
{
    init(queue, nullptr, 0);
}

RTMPConnection::RTMPConnection(const ZQString& url, const ZQString& passcode, int category, const uint8_t* extra,
                               uint32_t extraLength, const RtmpMGMessageQueuePtr& queue)
    : m_handler(new RTMPConnectionMsgHandler(this)), m_url(url), m_passcode(passcode), m_category(category)
{
    init(queue, extra, extraLength);
}

void RTMPConnection::init(const RtmpMGMessageQueuePtr& queue, const uint8_t* extra, uint32_t extraLength)
{
    {
        ZQMutexLock guard(m_queueLock);
        m_queue = queue ? queue : RtmpMGMessageQueuePtr(new RtmpMGMessageQueue());
    }
    createNetConnection(&m_netConnection, m_handler);
    if (m_netConnection == nullptr)
        return;
    // The codecs and the client version are part of the RTMP connect command, so they have to be
    // set before connect().
    m_netConnection->setAudioCodecs(65535);
    m_netConnection->setVideoCodecs(4095);
    m_netConnection->setParameter("flashVer", flashVersion(m_category));
    // Named copies, because connect() gets bare pointers into them; they must outlive the call.
    ZQMBString url = m_url.toMultiByte();
    ZQMBString passcode = m_passcode.toMultiByte();
    if (m_passcode.isEmpty())
        m_netConnection->connect(url.c_str(), extra, extraLength, nullptr);
    else
        m_netConnection->connect(url.c_str(), extra, extraLength, const_cast<char*>(passcode.c_str()));
}

RTMPConnection::~RTMPConnection()
{
    // Ends the library's threads, so no callback runs once it returns.
    if (m_netConnection != nullptr)
        releaseNetConnection(m_netConnection);
    m_netConnection = nullptr;
    delete m_handler;
}

const char* RTMPConnection::flashVersion(int category)
{
    switch (category) {
    case RTMP_CATEGORY_LEG_REGISTRY: return "KVR Leg Registry 1.0";
    case RTMP_CATEGORY_CONTROL_REGISTRY: return "KVR Control Registry 1.0";
    case RTMP_CATEGORY_LEG_SERVICE: return "KVR Leg Service 1.0";
    case RTMP_CATEGORY_AUX_LEG_SERVICE: return "KVR Aux Leg Service 1.0";
    case RTMP_CATEGORY_CONTROL_SERVICE: return "KVR Control Service 1.0";
    default: return "KVR 1.0";
    }
}

ZQString RTMPConnection::rewriteServiceUrl(const ZQString& registryUrl, const ZQString& argument)
{
    ZQString base;
    int registry = registryUrl.lastIndexOf(u"/registry");
    if (registry >= 0) {
        base = registryUrl.substring(registry);
    } else {
        // No "/registry": the registry's scheme and host are the base.
        int scheme = registryUrl.indexOf(u"://");
        int hostStart = scheme >= 0 ? scheme + 3 : 0;
        ZQString rest = registryUrl.substring(hostStart, registryUrl.length());
        int slash = rest.indexOf(u'/');
        base = slash >= 0 ? registryUrl.substring(hostStart + slash) : registryUrl;
    }
    ZQString rest = argument;
    int scheme = rest.indexOf(u"://");
    if (scheme >= 0)
        rest = rest.substring(scheme + 3, rest.length());
    for (int i = 0; i < 2; ++i) {
        int slash = rest.indexOf(u'/');
        if (slash >= 0)
            rest = rest.substring(slash + 1, rest.length());
    }
    return base + ZQString(u"/") + rest;
}

ZQString RTMPConnection::maskUrl(const ZQString& url)
{
    int scheme = url.indexOf(u"://");
    int start = scheme >= 0 ? scheme + 3 : 0;
    ZQString rest = url.substring(start, url.length());
    int slash = rest.indexOf(u'/');
    ZQString authority = slash >= 0 ? rest.substring(slash) : rest;
    int at = authority.lastIndexOf(u'@');
    if (at < 0)
        return url;
    return url.substring(start) + ZQString("***@") + url.substring(start + at + 1, url.length());
}

void RTMPConnection::post(const RtmpMGMessagePtr& message)
{
    // Works on its own reference, so the queue lock is not held during the post and a queue
    // replaced meanwhile stays alive. Without a queue the message is dropped.
    RtmpMGMessageQueuePtr queue = getMessageQueue();
    if (queue)
        queue->post(message, m_url, m_category);
}

RtmpMGMessageQueuePtr RTMPConnection::getMessageQueue()
{
    ZQMutexLock guard(m_queueLock);
    return m_queue;
}

void RTMPConnection::setMessageQueue(const RtmpMGMessageQueuePtr& queue)
{
    // Affects later posts only: messages already in the former queue stay there, and a callback
    // that has just fetched it still posts to it.
    ZQMutexLock guard(m_queueLock);
    m_queue = queue;
}

void RTMPConnection::sendMGMessage(const RtmpMGMessagePtr& message)
{
    if (!message)
        return;
    const char* method = nullptr;
    if (m_category == RTMP_CATEGORY_LEG_SERVICE)
        method = "MGCallLegServiceMessage";
    else if (m_category == RTMP_CATEGORY_CONTROL_SERVICE)
        method = "MGControlServiceMessage";
    if (method == nullptr) {
        logger()->log(RTMP, ERROR, "cannot send MGMessage on connection: %S", maskUrl(m_url).c_str());
        return;
    }
    // Held until the call has been made, not just while encoding, because all senders share one
    // buffer and another thread would overwrite the bytes.
    ZQMutexLock guard(m_sendLock);
    size_t end = MGCodec::writeStringArray(message->toStringList(), m_sendBuffer, 0, kSendBufferSize);
    remoteCall(method, m_sendBuffer, static_cast<uint32_t>(end));
}

bool RTMPConnection::remoteCall(const char* method, const uint8_t* data, uint32_t length)
{
    // Also covers a net connection that could not be created, since isConnected() tests the
    // pointer first.
    if (!isConnected()) {
        logger()->log(RTMP, DEBUG, "can't make remote call, no connection\n");
        return false;
    }
    if (method == nullptr || data == nullptr || length == 0) {
        logger()->log(RTMP, DEBUG, "can't make remote call, no param\n");
        return false;
    }
    m_netConnection->call(method, data, length, nullptr);
    return true;
}

bool RTMPConnection::close()
{
    if (!isConnected())
        return false;
    m_netConnection->close();
    return true;
}
