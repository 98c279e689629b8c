#include "protocols/plqmg_proto_rtmp/RtmpCallControlService.h"

#include "PLQMGUtils/ZQThread.h"
#include "core/KVRLogger.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

int workerThread(void* argument)
{
    static_cast<RtmpCallControlService*>(argument)->runWorker();
    return 0;
}

const char* stateText(KVRCallLegState state)
{
    switch (state) {
    case CS_ALLOC: return "leg.state.new";
    case CS_START: return "leg.state.init";
    case CS_RING: return "leg.state.ring";
    case CS_SENDRECV: return "leg.state.sendrecv";
    case CS_HANGUP: return "leg.state.hangup";
    case CS_STOP: return "leg.state.done";
    default: return nullptr;
    }
}

const char* indicationText(KVRCallLegIndications indication)
{
    switch (indication) {
    case KVR_IND_ANSWER: return "message.indication.answer";
    case KVR_IND_REMOTE_ANSWER: return "message.indication.remoteAnswer";
    case KVR_IND_PROGRESS: return "message.indication.progress";
    case KVR_IND_RINGING: return "message.indication.ringing";
    case KVR_IND_REMOTE_RINGING: return "message.indication.remoteRinging";
    default: return nullptr;
    }
}

} // namespace

RtmpCallControlService::RtmpCallControlService(const ZQString& url) : m_url(url)
{
    RTMPConnectionPtr connection(new RTMPConnection(url, ZQString(), RTMP_CATEGORY_CONTROL_SERVICE));
    ZQMutexLock guard(m_stateLock);
    m_connection = connection;
}

RtmpCallControlService::~RtmpCallControlService()
{
    KVREventDistributor::getInstance()->removeControlInstance(this);
}

const char* RtmpCallControlService::statusText(KVRStatus status)
{
    switch (status) {
    case 0: return "status.success";
    case 1: return "status.failure";
    case 2: return "status.timeout";
    case 3: return "status.memory.error";
    case 4: return "status.generic.error";
    case 5: return "status.break";
    case 6: return "status.not.found";
    case 8: return "status.moved";
    default: return "status.unknown";
    }
}

// ------------------------------------------------------------------ state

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

RtmpEventScopeMode RtmpCallControlService::getScopeMode()
{
    ZQMutexLock guard(m_scopeLock);
    return m_scopeMode;
}

bool RtmpCallControlService::isTracked(const ZQString& uuid)
{
    ZQMutexLock guard(m_scopeLock);
    return m_scopeLegs.count(uuid) != 0;
}

bool RtmpCallControlService::send(const RtmpMGMessagePtr& message)
{
    RTMPConnectionPtr connection;
    {
        ZQMutexLock guard(m_stateLock);
        if (!m_connected || m_ended)
            return false;
        connection = m_connection;
    }
    if (!connection)
        return false;
    connection->sendMGMessage(message);
    return true;
}

RtmpMGMessagePtr RtmpCallControlService::newMessage(const char* code)
{
    RtmpMGMessagePtr message(new RtmpMGMessage());
    message->sourceType = MG_ENDPOINT_CONTROL_SERVICE;
    message->destinationType = MG_ENDPOINT_APP_CONTROL_SERVICE;
    message->kind = MG_KIND_STATUS;
    message->constant = 9;
    message->addParam(ZQString(code));
    return message;
}

void RtmpCallControlService::end()
{
    {
        ZQMutexLock guard(m_stateLock);
        m_connected = false;
        m_ended = true;
    }
    ZQMutexLock guard(m_workLock);
    m_workerStop = true;
    m_work.clear();
    m_workSignal.signalCondition();
}

// ------------------------------------------------------------ result slots

KVRStatus RtmpCallControlService::controlMessage(const ZQString& text)
{
    RtmpMGMessagePtr message = newMessage("1");
    message->addParam(text);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::controlNotice(const ZQString& text)
{
    RtmpMGMessagePtr message = newMessage("2");
    message->addParam(text);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::controlMessage5(const ZQString& first, const ZQString& second,
                                                  const ZQString& third, const ZQString& fourth, const ZQString& fifth)
{
    RtmpMGMessagePtr message = newMessage("3");
    for (const ZQString* text : {&first, &second, &third, &fourth, &fifth})
        message->addParam(*text);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::controlMessage3(const ZQString& first, const ZQString& second,
                                                  const ZQString& third)
{
    RtmpMGMessagePtr message = newMessage("4");
    for (const ZQString* text : {&first, &second, &third})
        message->addParam(*text);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::createLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status)
{
    {
        ZQMutexLock guard(m_scopeLock);
        if (m_scopeMode == RTMP_SCOPE_SERVICE && status == 0)
            m_scopeLegs.insert(uuid);
    }
    RtmpMGMessagePtr message = newMessage("5");
    message->addParam(uuid);
    message->addParam(ZQString(statusText(status)));
    message->addParam(requestId);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::moveLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status)
{
    RtmpMGMessagePtr message = newMessage("7");
    message->addParam(uuid);
    message->addParam(ZQString(statusText(status)));
    message->addParam(requestId);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::hangupLegResult(ZQString& requestId, const ZQString& uuid, KVRStatus status)
{
    RtmpMGMessagePtr message = newMessage("8");
    message->addParam(uuid);
    message->addParam(ZQString(statusText(status)));
    message->addParam(requestId);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::commandResult(ZQString& requestId, const ZQString& uuid,
                                                std::vector<ZQString>& output, KVRStatus status)
{
    RtmpMGMessagePtr message = newMessage("13");
    message->addParam(uuid);
    message->addParam(ZQString(statusText(status)));
    message->addParam(requestId);
    for (const ZQString& line : output)
        message->addParam(line);
    send(message);
    return 0;
}

KVRStatus RtmpCallControlService::callLegEvent(const KVRCallLegEvent& event)
{
    {
        ZQMutexLock guard(m_scopeLock);
        if (m_scopeMode == RTMP_SCOPE_DISABLED)
            return 0;
        if (m_scopeMode == RTMP_SCOPE_SERVICE) {
            auto it = m_scopeLegs.find(event.uuid);
            if (it == m_scopeLegs.end())
                return 0;
            if (event.type == KVR_EVENT_STATE_CHANGE && event.state == CS_HANGUP)
                m_scopeLegs.erase(it);
        }
    }
    if (event.type == KVR_EVENT_STATE_CHANGE) {
        const char* text = stateText(event.state);
        if (text == nullptr)
            return 0;
        RtmpMGMessagePtr message = newMessage("14");
        message->addParam(event.uuid);
        message->addParam(ZQString(text));
        if (event.state == CS_HANGUP) {
            message->addParam(ZQString("0"));
            message->addParam(ZQString());
        }
        send(message);
        logger()->log(CONTROL, DEBUG, "State change  %S %S\n", event.uuid.c_str(), ZQString(text).c_str());
    } else if (event.type == KVR_EVENT_INDICATION) {
        const char* text = indicationText(event.indication);
        if (text == nullptr)
            return 0;
        RtmpMGMessagePtr message = newMessage("15");
        message->addParam(event.uuid);
        message->addParam(ZQString("leg.message.type.indication"));
        message->addParam(ZQString(text));
        send(message);
        logger()->log(CONTROL, DEBUG, "Indication  %S %S\n", event.uuid.c_str(), ZQString(text).c_str());
    }
    return 0;
}

// --------------------------------------------------------------- requests

bool RtmpCallControlService::parseScope(const ZQString& text, RtmpEventScopeMode& mode)
{
    if (text.equalsIgnoreCase(ZQString("disabled")))
        mode = RTMP_SCOPE_DISABLED;
    else if (text.equalsIgnoreCase(ZQString("server")))
        mode = RTMP_SCOPE_SERVER;
    else if (text.equalsIgnoreCase(ZQString("service")))
        mode = RTMP_SCOPE_SERVICE;
    else
        return false;
    return true;
}

bool RtmpCallControlService::parseRequest(const std::vector<ZQString>& params, RtmpControlRequest& request)
{
    request = RtmpControlRequest();
    if (params.empty()) {
        logger()->log(CONTROL, ERROR, "Invalid Message received");
        return false;
    }
    static const struct {
        const char* code;
        RtmpControlRequest::Kind kind;
        size_t count;
        const char* wrongLength;
    } kRequests[] = {
        {"9", RtmpControlRequest::CREATE, 6, "Create Leg Request: incorrect info, request dropped"},
        {"11", RtmpControlRequest::MOVE, 5, "Move Leg Request: incorrect info, request dropped"},
        {"10", RtmpControlRequest::HANGUP, 4, "Hangup Leg Request: incorrect info, request dropped"},
        {"12", RtmpControlRequest::COMMAND, 5, "executeCommend: incorrect info, request dropped"},
        {"callEventScope", RtmpControlRequest::SCOPE, 2, "setCallEventScope: invalid number of arguments"},
    };
    for (const auto& row : kRequests) {
        if (params[0] != ZQString(row.code))
            continue;
        if (params.size() != row.count) {
            logger()->log(CONTROL, ERROR, "%s", row.wrongLength);
            return false;
        }
        request.kind = row.kind;
        request.fields.assign(params.begin() + 1, params.end());
        return true;
    }
    logger()->log(CONTROL, ERROR, "unknown request received");
    return false;
}

void RtmpCallControlService::setCallEventScope(const ZQString& text)
{
    RtmpEventScopeMode mode;
    if (!parseScope(text, mode)) {
        logger()->log(CONTROL, ERROR, "setCallEventScope: invalid argument passed %S", text.c_str());
        return;
    }
    logger()->log(CONTROL, DEBUG, "setCallEventScope: setting scope to %S", text.c_str());
    RtmpEventScopeMode old;
    {
        ZQMutexLock guard(m_scopeLock);
        old = m_scopeMode;
        if (mode == old)
            return;
        m_scopeMode = mode;
        m_scopeLegs.clear();
    }
    // Outside the scope lock: events take the distributor's lock first and
    // the scope lock under it. Scope changes all run on the worker.
    if (old != RTMP_SCOPE_DISABLED)
        KVREventDistributor::getInstance()->removeControlInstance(this);
    if (mode != RTMP_SCOPE_DISABLED)
        KVREventDistributor::getInstance()->addControlInstance(this);
}

void RtmpCallControlService::runRequest(const RtmpControlRequest& request)
{
    const std::vector<ZQString>& f = request.fields;
    switch (request.kind) {
    case RtmpControlRequest::CREATE: {
        ZQString context = f[1];
        createLegRequest(f[4], f[0], context, f[2], f[3], 60000);
        break;
    }
    case RtmpControlRequest::MOVE: {
        ZQString uuid = f[0];
        moveLegRequest(f[3], uuid, f[1], f[2]);
        break;
    }
    case RtmpControlRequest::HANGUP: {
        ZQString uuid = f[0];
        hangupLegRequest(f[2], uuid, static_cast<KVRCause>(f[1].atoi()));
        break;
    }
    case RtmpControlRequest::COMMAND: {
        ZQString uuid = f[0];
        ZQString command = f[1];
        ZQString arguments = f[2];
        commandRequest(f[3], uuid, command, arguments);
        break;
    }
    case RtmpControlRequest::SCOPE:
        setCallEventScope(f[0]);
        break;
    case RtmpControlRequest::NONE:
        break;
    }
}

void RtmpCallControlService::runWorker()
{
    for (;;) {
        RtmpControlRequest request;
        {
            ZQMutexLock guard(m_workLock);
            while (m_work.empty() && !m_workerStop)
                m_workSignal.waitForCondition(m_workLock, 1000);
            if (m_workerStop)
                break;
            request = m_work.front();
            m_work.pop_front();
        }
        // A request queued before the service ended is not run after it.
        if (isConnected())
            runRequest(request);
    }
    _release(); // the worker's reference, taken when it started
}

// --------------------------------------------------------------- messages

void RtmpCallControlService::onMessage()
{
    RTMPConnectionPtr connection = getConnection();
    if (!connection)
        return;
    RtmpMGMessageQueuePtr queue = connection->getMessageQueue();
    for (;;) {
        RtmpMGMessagePtr message = queue->pop();
        if (!message || !handleMessage(message))
            return;
    }
}

bool RtmpCallControlService::handleMessage(const RtmpMGMessagePtr& message)
{
    if (message->destinationType == MG_ENDPOINT_CONNECTION_STATUS) {
        if (message->params.size() < 2)
            return true;
        if (message->params[1] != ZQString("NetConnection.Connect.Success")) {
            end();
            return false;
        }
        RTMPConnectionPtr dropped; // released outside the lock
        bool startWorker = false;
        {
            ZQMutexLock guard(m_stateLock);
            if (m_ended) {
                dropped = m_connection;
                m_connection = RTMPConnectionPtr();
                return true;
            }
            startWorker = !m_connected;
            m_connected = true;
        }
        if (startWorker) {
            _use(); // the worker's reference
            if (zqCreateThread(0, workerThread, this, 0) == 0) {
                logger()->log(CONTROL, ERROR, "Control service: cannot start its request thread; service ended");
                end();
                _release();
                return false;
            }
        }
        return true;
    }
    if (message->destinationType != MG_ENDPOINT_CONTROL_SERVICE) {
        logger()->log(CONTROL, ERROR, "Incoming message dropped, invalid destination type");
        return true;
    }
    {
        ZQMutexLock guard(m_stateLock);
        if (!m_connected || m_ended) {
            logger()->log(CONTROL, ERROR, "Control request refused: the control service %S is not connected",
                          RTMPConnection::maskUrl(m_url).c_str());
            return true;
        }
    }
    RtmpControlRequest request;
    if (!parseRequest(message->params, request))
        return true;
    ZQMutexLock guard(m_workLock);
    m_work.push_back(request);
    m_workSignal.signalCondition();
    return true;
}
