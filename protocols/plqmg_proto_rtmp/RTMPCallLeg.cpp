/*
 * Runs one call leg against the RTMP server through its leg service. An outgoing leg starts in
 * createCall, which finds the service by the profile in the dialled number and goes on to setup;
 * any other caller of setup must set the service first. setup registers the leg, takes a
 * connection, sets codecs and streams up and announces the leg with "onLeg". From then on the
 * state handlers report the leg's states to the server, while handleMessage turns the server's
 * messages into state changes, stream changes and settings. The service, connection, stream name
 * and audio settings are shared under m_settingsLock, and the destructor gives the service and
 * connection back.
 */
#include "protocols/plqmg_proto_rtmp/RTMPCallLeg.h"

#include <new>

#include "core/KVRLogger.h"
#include "protocols/plqmg_proto_rtmp/RTMPConnectionManager.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

std::string mb(const ZQString& text)
{
    // The std::string owns its copy, because the result of toMultiByte is a temporary whose
    // pointer would not outlive this statement. Callers may use c_str() on the returned string
    // within one log call for the same reason.
    return std::string(text.toMultiByte().c_str());
}

void assertion(int line)
{
    // The line comes from the caller's __LINE__, so the report points at the failed check and not
    // at this helper.
    logger()->log(CORE, ERROR, "KVR ASSERT [%s:%d]", "RTMPCallLeg", line);
}

// Leg status codes 0-8 and the state text sent; empty for the codes that
// send nothing.
const char* statusText(int code)
{
    // The result is never null, so sendStatus can test its first character. Codes 4, 5 and 6 fall
    // to the default and send nothing.
    switch (code) {
    case 0: return "leg.state.new";
    case 1: return "leg.state.init";
    case 2: return "leg.state.ring";
    case 3: return "leg.state.sendrecv";
    case 7: return "leg.state.hangup";
    case 8: return "leg.state.done";
    default: return "";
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
    default: return "";
    }
}

// The unsigned value of a decimal text; a negative number counts as too
// large for every setter.
uint32_t unsignedValue(const ZQString& text)
{
    // For example "-1" becomes 4294967295, which the setters' upper bounds turn away.
    return static_cast<uint32_t>(text.atoi());
}

ZQString joined(const ZQString& directory, const char* name)
{
    // The name brings its own slash: "/tmp/a" and "/x.txt" give "/tmp/a/x.txt". An empty directory
    // gives an empty name, since the bare name would point into the root directory.
    return directory.isEmpty() ? ZQString() : directory + ZQString(name);
}

} // namespace

// ------------------------------------------------------------ construction

ProtoRTMPLeg::ProtoRTMPLeg()
    : m_manager(RTMPConnectionManager::getInstance().Ptr()),
      m_media(this, this, m_manager != nullptr ? m_manager->getPluginManager() : nullptr)
{
}

ProtoRTMPLeg::~ProtoRTMPLeg()
{
    // The streams go before the connection is given back.
    releaseStreamManager();
    RTMPCallLegServicePtr service;
    RTMPConnectionPtr connection;
    {
        // The local copies keep the service and the connection at hand after the lock is released,
        // so that the calls into the service run without m_settingsLock. Both can be unset when
        // setup was not reached or ended early.
        ZQMutexLock guard(m_settingsLock);
        service = m_legService;
        connection = m_connection;
    }
    if (service) {
        service->removeLeg(getuuid());
        if (connection)
            service->returnConnection(connection);
    }
}

IkvrPluginManager* ProtoRTMPLeg::pluginManager()
{
    // Null without a manager; setup then finds no codecs and fails.
    return m_manager != nullptr ? m_manager->getPluginManager() : nullptr;
}

void ProtoRTMPLeg::setLegService(const RTMPCallLegServicePtr& service)
{
    ZQMutexLock guard(m_settingsLock);
    m_legService = service;
}

RTMPCallLegServicePtr ProtoRTMPLeg::getLegService()
{
    // Returns a pointer of the caller's own, so that the service can be used after the lock is
    // gone, even if setLegService changes the member meanwhile.
    ZQMutexLock guard(m_settingsLock);
    return m_legService;
}

RTMPConnectionPtr ProtoRTMPLeg::getConnection()
{
    ZQMutexLock guard(m_settingsLock);
    return m_connection;
}

ZQString ProtoRTMPLeg::getPublishStreamName()
{
    ZQMutexLock guard(m_settingsLock);
    return m_publishStreamName;
}

// ------------------------------------------------------------------ setup

KVRCause ProtoRTMPLeg::setup(const ZQString& role, const ZQString& reference)
{
    // The failure returns below undo nothing themselves. Whatever was done by then, the
    // registration and perhaps a taken connection, is given back by the destructor, which is why
    // the connection is stored in m_connection as soon as it is there.
    RTMPCallLegServicePtr service = getLegService();
    if (!service) {
        legLog(RTMPLEG, ERROR, " leg service is NULL .. exiting");
        assertion(__LINE__);
        return KVR_CAUSE_INTERNAL_SERVER_ERROR;
    }
    service->addLeg(getuuid(), this);
    ZQString streamName = service->newStreamName();
    {
        ZQMutexLock guard(m_settingsLock);
        m_publishStreamName = streamName;
    }
    RTMPConnectionPtr connection = service->takeConnection();
    if (!connection) {
        legLog(RTMPLEG, ERROR, "LegService has no connection for the leg");
        return KVR_CAUSE_TEMPORARILY_UNAVAILABLE;
    }
    {
        ZQMutexLock guard(m_settingsLock);
        m_connection = connection;
    }
    IkvrPluginManager* plugins = pluginManager();
    // One codec is requested for each direction, and both are required. Without a plug-in manager
    // both stay empty and take the same error path.
    KVRCodecPtr readCodec = plugins != nullptr ? plugins->getNewCodec(ZQString("opus")) : KVRCodecPtr();
    KVRCodecPtr writeCodec = plugins != nullptr ? plugins->getNewCodec(ZQString("opus")) : KVRCodecPtr();
    if (!readCodec || !writeCodec) {
        legLog(RTMPLEG, ERROR, "default codecs not found, Cleaning up the call leg %s", mb(getuuid()).c_str());
        return KVR_CAUSE_INTERNAL_SERVER_ERROR;
    }
    setReadCodec(readCodec);
    setWriteCodec(writeCodec);
    // plugins cannot be null here, because the audio codecs came from it. Video is optional:
    // without an H264 codec the leg goes on with audio alone.
    KVRCodecPtr video = plugins->getNewCodec(ZQString("H264"));
    if (video)
        setVideoCodec(video);
    // Comes before the configured settings, since a SilenceLevel of 0 there switches the activity
    // level off again. The settings in turn come before the announcement, which carries the
    // silence level and timeout.
    setActivityLevelRequired(true);
    applyAudioSettings();
    createStreamManager();

    // The copy belongs to this method and is deleted once its fields are read. Without a profile
    // the fields go out empty and privacy as "false".
    KVRCallerProfile* profile = copyCallerProfile();
    ZQString destination, userName, callerIdName, callerIdNumber;
    bool privacy = false;
    if (profile != nullptr) {
        destination = profile->destNum;
        userName = profile->username;
        callerIdName = profile->callerIdName;
        callerIdNumber = profile->callerIdNumber;
        privacy = profile->getPrivacy();
        delete profile;
    }
    // The profile name follows the first "@"; the server gets what is
    // before it, the number it was asked to reach.
    if (role == ZQString("receiver")) {
        int at = destination.indexOf(u'@');
        if (at >= 0)
            destination = destination.substring(at);
    }
    KVRCodecPtr codec = getWriteCodec();
    RtmpMGMessagePtr message = newMessage();
    message->addParam(ZQString("onLeg"));
    message->addParam(destination);
    message->addParam(userName);
    message->addParam(streamName);
    message->addParam(role);
    message->addParam(reference);
    message->addParam(callerIdName);
    message->addParam(callerIdNumber);
    // A missing codec is sent as an empty text, so that the parameters after it keep their
    // positions.
    message->addParam(codec ? codec->getCodecName() : ZQString());
    message->addParam(ZQString::toString(getSilenceLevel()));
    message->addParam(ZQString::toString(getSilenceTimeout()));
    message->addParam(ZQString(privacy ? "true" : "false"));
    // The server may answer the announcement with its codec: until then
    // (for a while) no audio goes out in the default one.
    m_media.holdAudioForWriteCodec(kWriteCodecWaitMillis);
    // The audio hold has to be in place before this: a codec answer that overtook it would call
    // writeCodecNamed with nothing held yet, and the hold would then start after the answer.
    send(message);
    return KVR_CAUSE_OK;
}

void ProtoRTMPLeg::applyAudioSettings()
{
    m_callLegsNode = m_manager != nullptr ? m_manager->getCallLegsNode() : ZQConfigNodePtr();
    ZQConfigNodePtr audio = ZQConfigNode::SafeFindNode(m_callLegsNode, ZQString("Audio"));
    // A key that is missing or empty leaves the value as it starts.
    auto apply = [&](const char* key, void (ProtoRTMPLeg::*setter)(uint32_t)) {
        // Each value goes through the leg's own setter, so a configured number meets the same
        // range check as one sent by the server, and a bad one leaves the starting value.
        ZQConfigNodePtr node = ZQConfigNode::SafeFindNode(audio, ZQString(key));
        ZQString text;
        ZQConfigNode::GetNodeDataStr(node, text);
        text.trim();
        if (!text.isEmpty())
            (this->*setter)(unsignedValue(text));
    };
    apply("SilenceLevel", &ProtoRTMPLeg::setSilenceLevel);
    apply("SilenceTimeout", &ProtoRTMPLeg::setSilenceTimeout);
    apply("ActivityInterval", &ProtoRTMPLeg::setActivityInterval);
}

KVRCause ProtoRTMPLeg::createCall(KVRCallerProfile* profile)
{
    if (profile == nullptr) {
        assertion(__LINE__);
        return KVR_CAUSE_INTERNAL_SERVER_ERROR;
    }
    if (getCallerProfile() != profile)
        setCallerProfile(profile);
    // The profile is named after the first "@": "100@sales" has it at index 3 and gives "sales". A
    // number without "@" is taken as the profile name as a whole.
    ZQString number = getProfileField(ZQString("destNum"));
    int at = number.indexOf(u'@');
    ZQString profileName = at >= 0 ? number.substring(at + 1, number.length()) : number;
    RtmpProfilePtr rtmpProfile = m_manager != nullptr ? m_manager->findProfileById(profileName) : RtmpProfilePtr();
    if (!rtmpProfile) {
        legLog(RTMPLEG, ERROR, "No such Profile exists, Aborting rtmp Call leg creation to Profile ");
        return KVR_CAUSE_NOT_FOUND;
    }
    // m_manager needs no check here, since a profile can only have been found through it.
    RTMPCallLegServicePtr service = m_manager->findConnectedLegService(rtmpProfile->URL);
    if (!service) {
        legLog(RTMPLEG, ERROR, "Destination rtmp profile/URL (%s) not connected",
               mb(RTMPConnection::maskUrl(rtmpProfile->URL)).c_str());
        return KVR_CAUSE_NOT_FOUND;
    }
    // Must come before setup, which fetches the service through getLegService and fails without
    // one.
    setLegService(service);
    return setup(ZQString("receiver"), ZQString());
}

// ------------------------------------------------------------- messages out

RtmpMGMessagePtr ProtoRTMPLeg::newMessage()
{
    // Source and destination carry the same id, the leg's own; only the endpoint types tell the
    // plug-in's side from the application's.
    RtmpMGMessagePtr message(new RtmpMGMessage());
    message->sourceId = getuuid();
    message->sourceType = MG_ENDPOINT_CALL_LEG;
    message->destinationId = getuuid();
    message->destinationType = MG_ENDPOINT_APP_CALL_LEG;
    message->kind = MG_KIND_LEG;
    message->constant = 9;
    return message;
}

bool ProtoRTMPLeg::send(const RtmpMGMessagePtr& message)
{
    RTMPCallLegServicePtr service = getLegService();
    // False also when the leg has no service, so that handlers may report at any time without
    // checking for one.
    return service ? service->send(message) : false;
}

bool ProtoRTMPLeg::sendStatus(int code)
{
    const char* text = statusText(code);
    // A state without a text is no error: no message is built and the caller gets false.
    if (*text == '\0')
        return false;
    RtmpMGMessagePtr message = newMessage();
    message->addParam(ZQString("onLegStatus"));
    message->addParam(ZQString(text));
    // Only the hangup report has four parameters, the last two being the cause number and its
    // text. The text is empty without a manager.
    if (code == CS_HANGUP) {
        KVRCause cause = getCause();
        message->addIntParam(cause);
        message->addParam(m_manager != nullptr ? m_manager->getCauseText(cause) : ZQString());
    }
    return send(message);
}

KVRStatus ProtoRTMPLeg::SendDtmfEvent(const char* digits)
{
    RtmpMGMessagePtr message = newMessage();
    message->addParam(ZQString("onLegMessage"));
    message->addParam(ZQString("leg.message.type.dtmf"));
    // Null digits are sent as an empty text, because the string constructor is not to be handed a
    // null pointer.
    message->addParam(ZQString(digits != nullptr ? digits : ""));
    send(message);
    return 0;
}

KVRStatus ProtoRTMPLeg::indicate(KVRCallLegIndications indication)
{
    const char* text = indicationText(indication);
    // An indication without a text, or a leg without a service, is passed over and still reported
    // as 0, so the core does not see a failure.
    if (*text == '\0' || !getLegService())
        return 0;
    RtmpMGMessagePtr message = newMessage();
    message->addParam(ZQString("onLegMessage"));
    message->addParam(ZQString("leg.message.type.indication"));
    message->addParam(ZQString(text));
    if (indication == KVR_IND_REMOTE_ANSWER) {
        // The bridged leg's id is a fourth parameter that goes out only when the variable is set;
        // other indications have three.
        ZQString bridged = getVariable(ZQString("bridgeUUID"));
        if (!bridged.isEmpty())
            message->addParam(bridged);
    }
    send(message);
    return 0;
}

// ----------------------------------------------------------- state handlers

KVRStatus ProtoRTMPLeg::startHandler()
{
    // An inbound leg moves on by itself, from here to CS_RING and from ringHandler to CS_SENDRECV.
    // Any other leg stays until something else changes its state, such as a status from the server
    // in onLegStatus.
    sendStatus(1);
    if (testFlag(INBOUND))
        setState(CS_RING);
    legLog(RTMPLEG, DEBUG, "Inside start handler, creating stream\n");
    publishStream();
    return 0;
}

KVRStatus ProtoRTMPLeg::ringHandler()
{
    sendStatus(2);
    if (testFlag(INBOUND))
        setState(CS_SENDRECV);
    return 0;
}

KVRStatus ProtoRTMPLeg::hangupHandler()
{
    sendStatus(7);
    // A leg whose setup ended before createStreamManager has no streams to close, but its hangup
    // is still reported.
    if (hasStreamManager())
        closeStreams();
    return 0;
}

KVRStatus ProtoRTMPLeg::resetHandler()
{
    // Code 6 has no text in statusText, so nothing reaches the server.
    sendStatus(6);
    return 0;
}

KVRStatus ProtoRTMPLeg::executeHandler()
{
    // Code 4 has no text either; the server is not told of this state.
    sendStatus(4);
    return 0;
}

KVRStatus ProtoRTMPLeg::sendrecvHandler()
{
    sendStatus(3);
    return 0;
}

KVRStatus ProtoRTMPLeg::holdHandler()
{
    return 0;
}

KVRStatus ProtoRTMPLeg::hangupCall(KVRCause)
{
    // The cause is not used here: the server learns of the hangup from hangupHandler, which reads
    // it with getCause.
    return 0;
}

// ------------------------------------------------------------ messages in

KVRCause ProtoRTMPLeg::hangupCause(const std::vector<ZQString>& params)
{
    // The cause is the third parameter: "onLegStatus", "leg.state.hangup", "16" gives cause 16. A
    // missing one counts as ambiguous, while one that reads as 0 becomes temporarily unavailable,
    // so that 0 is never passed on as a hangup cause.
    if (params.size() < 3)
        return KVR_CAUSE_AMBIGUOUS;
    int value = params[2].atoi();
    return value == 0 ? KVR_CAUSE_TEMPORARILY_UNAVAILABLE : static_cast<KVRCause>(value);
}

bool ProtoRTMPLeg::writeCodecId(const ZQString& name, uint8_t& codecId)
{
    static const struct {
        const char* name;
        uint8_t id;
    } kCodecs[] = {{"nm8k", 200}, {"nm22k", 201}, {"speex", 111}, {"g711u", 0}, {"g711a", 8}, {"opus", 202}};
    // The name must match an entry exactly. For an unknown one codecId is left as it was, so
    // callers have to look at the result first.
    for (const auto& codec : kCodecs) {
        if (name == ZQString(codec.name)) {
            codecId = codec.id;
            return true;
        }
    }
    return false;
}

void ProtoRTMPLeg::handleMessage(const RtmpMGMessagePtr& message)
{
    if (!message || message->params.empty())
        return;
    const std::vector<ZQString>& params = message->params;
    const ZQString& operation = params[0];
    if (operation == ZQString("AddPLQToServerStream") || operation == ZQString("RemovePLQToServerStream")) {
        // Both operations work on the stream manager that setup creates; before that there is
        // nothing to add to or remove from, and the message is dropped.
        if (!hasStreamManager()) {
            assertion(__LINE__);
            return;
        }
        // Everything after the operation name is a stream name: an operation with two names gives
        // a list of two, one without names an empty list.
        std::vector<ZQString> names(params.begin() + 1, params.end());
        if (operation == ZQString("AddPLQToServerStream"))
            playServerStreams(names);
        else
            stopServerStreams(names);
    } else if (operation == ZQString("onLegStatus")) {
        onLegStatus(params);
    } else if (operation == ZQString("onLegMessage")) {
        onLegMessage(params);
    }
}

void ProtoRTMPLeg::onLegStatus(const std::vector<ZQString>& params)
{
    // Only the state is required here; hangupCause checks for the third parameter itself.
    if (params.size() < 2) {
        legLog(RTMPLEG, ERROR, "Msg Dropped: Wrong Length type %s", "onLegStatus");
        return;
    }
    const ZQString& state = params[1];
    if (state == ZQString("leg.state.init")) {
        // A leg the server asked for has been started by the leg service
        // already: the server's START is a second one and is dropped (in
        // RESET the state machine would take it and start the leg again).
        if (getState() == CS_ALLOC)
            setState(CS_START);
    } else if (state == ZQString("leg.state.ring")) {
        setState(CS_RING);
    } else if (state == ZQString("leg.state.sendrecv")) {
        setState(CS_SENDRECV);
        answer();
    } else if (state == ZQString("leg.state.hold")) {
        setState(CS_HOLD);
    } else if (state == ZQString("leg.state.hangup")) {
        // The cause and the state together, so that nothing on the leg's
        // thread (a re-match of the workflow) can come between them.
        hangup(hangupCause(params), __FILE__, __LINE__);
    } else {
        legLog(RTMPLEG, ERROR, "rejected: invalid leg state requested");
    }
}

void ProtoRTMPLeg::onLegMessage(const std::vector<ZQString>& params)
{
    // Guards the reads of params[1] and params[2] for all types below. A type that matches none of
    // them is ignored without a log line.
    if (params.size() < 3) {
        legLog(RTMPLEG, ERROR, "Msg Dropped: Wrong Length type %s", "onLegMessage");
        return;
    }
    const ZQString& type = params[1];
    const ZQString& value = params[2];
    if (type == ZQString("leg.message.type.dtmf")) {
        // The converted text is a temporary that lives until the end of this statement, so the
        // pointer is good only during the call.
        queueDTMF(value.toMultiByte().c_str());
    } else if (type == ZQString("leg.message.type.writeCodec")) {
        uint8_t codecId = 0;
        if (writeCodecId(value, codecId)) {
            // The codec is switched before the media side is told, so that audio let through by
            // writeCodecNamed does not leave in the default codec. After an unknown name
            // writeCodecNamed is not called, and the hold lasts for its set time.
            testandSetWriteCodec(codecId);
            m_media.writeCodecNamed();
        } else
            legLog(RTMPLEG, WARNING, "Invalid write codec name specified by callleg %s", mb(getuuid()).c_str());
    } else if (type == ZQString("leg.message.type.silenceLevel")) {
        setSilenceLevel(unsignedValue(value));
    } else if (type == ZQString("leg.message.type.silenceTimeout")) {
        setSilenceTimeout(unsignedValue(value));
    } else if (type == ZQString("leg.message.type.activityInterval")) {
        setActivityInterval(unsignedValue(value));
    } else if (type == ZQString("leg.message.type.writeAudioGain")) {
        // Read as a signed number, unlike the settings above, so a negative gain is passed on as
        // such.
        setWriteAudioGain(value.atoi());
    }
}

// ---------------------------------------------------------------- settings

void ProtoRTMPLeg::setSilenceLevel(uint32_t level)
{
    // A value out of range leaves the old level and the activity setting untouched. Level 0 is
    // valid and switches the activity level off.
    if (level > kMaxSilenceLevel) {
        legLog(RTMPLEG, ERROR, "silenceLevel Value is not in valid range [0,100]");
        return;
    }
    {
        ZQMutexLock guard(m_settingsLock);
        m_silenceLevel = level;
    }
    // Outside the settings mutex: the write path takes the core's activity
    // lock before it reads the settings.
    setActivityLevelRequired(level != 0);
    legLog(RTMPLEG, INFO, "setting silence level to %d for Leg", static_cast<int>(level));
}

void ProtoRTMPLeg::setSilenceTimeout(uint32_t timeout)
{
    // The bound itself is allowed; a larger value is logged and the old timeout stays.
    if (timeout > kMaxSilenceTimeout) {
        legLog(RTMPLEG, ERROR, "silenceTimeout is not in valid range [0,10000]");
        return;
    }
    {
        ZQMutexLock guard(m_settingsLock);
        m_silenceTimeout = timeout;
    }
    legLog(RTMPLEG, INFO, "setting silence Timeout to %u for Leg", timeout);
}

void ProtoRTMPLeg::setActivityInterval(uint32_t interval)
{
    // Same rule as for the timeout: a rejected value changes nothing.
    if (interval > kMaxActivityInterval) {
        legLog(RTMPLEG, ERROR, "activityLevelTimeout is not in valid range [0,10000]");
        return;
    }
    ZQMutexLock guard(m_settingsLock);
    m_activityInterval = interval;
}

uint32_t ProtoRTMPLeg::getSilenceLevel()
{
    ZQMutexLock guard(m_settingsLock);
    return m_silenceLevel;
}

uint32_t ProtoRTMPLeg::getSilenceTimeout()
{
    ZQMutexLock guard(m_settingsLock);
    return m_silenceTimeout;
}

uint32_t ProtoRTMPLeg::getActivityInterval()
{
    ZQMutexLock guard(m_settingsLock);
    return m_activityInterval;
}

// ----------------------------------------------------------- audio dumps

void ProtoRTMPLeg::setAudioDumpDir(const ZQString& dir)
{
    ZQMutexLock guard(m_settingsLock);
    m_dumpDir = dir;
}

ZQString ProtoRTMPLeg::getAudioDumpDir()
{
    ZQMutexLock guard(m_settingsLock);
    return m_dumpDir;
}

ZQString ProtoRTMPLeg::getAudioPropsFileName()
{
    // The name is built anew on each call, so it follows a later setAudioDumpDir; without a
    // directory it is empty. The three names below work alike.
    return joined(getAudioDumpDir(), "/FromSipAudioProps.txt");
}

ZQString ProtoRTMPLeg::getIncomingAudioFileName()
{
    return joined(getAudioDumpDir(), "/FromSipIncomingAudioData.flv");
}

ZQString ProtoRTMPLeg::getDecodedAudioFileName()
{
    return joined(getAudioDumpDir(), "/FromSipDecodedAudioData.flv");
}

ZQString ProtoRTMPLeg::getOutgoingAudioFileName()
{
    return joined(getAudioDumpDir(), "/FromSipOutgoingAudioData.flv");
}

// ---------------------------------------------------------------- factory

KVRCallLeg* ProtoRTMPLegFactory::create()
{
    // Gives null when memory for the leg cannot be had, so the caller has to check the result.
    return new (std::nothrow) ProtoRTMPLeg();
}

int ProtoRTMPLegFactory::destroy(KVRCallLeg* leg)
{
    // Deleting null does nothing, so a failed create may be passed in here.
    delete leg;
    return 0;
}
