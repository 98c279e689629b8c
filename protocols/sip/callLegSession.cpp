// The SIP side of one call: INVITE, answer, media negotiation, hang-up.
#include "protocols/sip/callLegSession.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>

#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGCallLegManager.h"
#include "platform/zqUdpSocket.h"
#include "protocols/sip/CallSessionManager.h"
#include "protocols/sip/ConfigReader.h"
#include "protocols/sip/SIPCallLeg.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// Body of the keep-alive INFO: a media control request that asks the far end's video encoder for a
// full picture.
const char kInfoBody[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><media_control><vc_primitive><to_encoder>"
                         "<picture_fast_update></picture_fast_update></to_encoder></vc_primitive></media_control>";

// Milliseconds of a monotonic clock, so that setting the system time neither delays nor hurries
// the next INFO.
uint64_t tickMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool isAudioType(const std::string& type)
{
    return sdp::equalsNoCase(type, "audio");
}

bool isVideoType(const std::string& type)
{
    return sdp::equalsNoCase(type, "video");
}

// Runs fn on the stack thread and waits (inline on it).
bool onStack(const std::function<void()>& fn)
{
    // False means that fn has not run. Callers that collect a result by reference must therefore
    // give it its failure value first, as answerCall does with sent.
    sipManager* manager = sipManager::peekInstance();
    if (manager == nullptr || manager->stack() == nullptr)
        return false;
    return manager->runOnStackThread(fn);
}

// The address announced in the SDP. It can differ from the one the streams are bound to:
// OpenUpdateStreams hands startMediaLine the profile's localAddress even when a global address is
// set.
ZQString mediaAddressOf(const SIPProfilesPtr& profile)
{
    if (!profile)
        return ZQString();
    return profile->globalAddress.isEmpty() ? profile->localAddress : profile->globalAddress;
}

} // namespace

callLegSession::callLegSession(int incoming)
    : direction(incoming != 0 ? SIP_DIRECTION_INCOMING : SIP_DIRECTION_OUTGOING)
{
}

callLegSession::~callLegSession()
{
    {
        // The order of every other path: the session, then the media.
        ZQMutexLock session(sessionLock);
        ZQMutexLock media(mediaLock);
        closeMedia();
    }
    // Only a reference taken by setCallLeg is given back; a handle that was stored without one is
    // not ours to release.
    if (callLeg != nullptr && m_holdsCallLeg)
        callLeg->release();
}

void callLegSession::setProfile(const SIPProfilesPtr& record)
{
    profile = record;
    profileId = record ? record->profileID : ZQString();
}

SIPProfilesPtr callLegSession::getProfile()
{
    return profile;
}

uint32_t callLegSession::getLegId() const
{
    return leg != nullptr ? leg->getId() : 0;
}

// The new handle is referenced before the old one is released. In the other order, setting the
// same handle again could drop its last reference and leave a dead pointer. A null handle just
// gives up the current one.
void callLegSession::setCallLeg(siptk::CallLeg* handle)
{
    if (handle != nullptr)
        handle->addRef();
    if (callLeg != nullptr && m_holdsCallLeg)
        callLeg->release();
    callLeg = handle;
    m_holdsCallLeg = handle != nullptr;
}

void callLegSession::hangup(KVRCause cause)
{
    if (leg == nullptr)
        return;
    // Cause and HANGUP in one step: a workflow match on the leg's thread
    // clears a cause it finds before HANGUP.
    leg->hangup(cause, __FILE__, __LINE__);
}

// ------------------------------------------------------------ set-up

bool callLegSession::supportsVideo()
{
    if (!profile)
        return false;
    for (const ZQString& codec : profile->codecs)
        if (codec.equals(ZQString("H264")))
            return true;
    return false;
}

// Needs all three: a session, H264 among the profile's codecs and H264 parameters from the far
// end. A video-capable profile alone does not make it true.
bool callLegSession::hasVideo()
{
    H264FmtpParams remote;
    return sdpSession && supportsVideo() && sdpSession->getRemoteVideoFmtp(&remote);
}

// The first call settles the parameters for the rest of the session, so offers and answers stay
// consistent even if the configuration changes during the call. The configured quality level goes
// before the profile's own level, and 42000a is used when neither is there.
const H264FmtpParams& callLegSession::getOwnVideoFmtp()
{
    if (localVideoFmtpSet)
        return localVideoFmtp;
    sipManager* manager = sipManager::peekInstance();
    ConfigReader* reader = manager != nullptr ? manager->configReader : nullptr;
    if (reader != nullptr && reader->videoQualityLevel) {
        localVideoFmtp.parse(reader->videoQualityLevel->fmtp);
    } else {
        ZQString level = profile ? profile->profileLevel : ZQString();
        localVideoFmtp.setProfileLevelId(level.isEmpty() ? ZQString("42000a") : level);
    }
    localVideoFmtpSet = true;
    return localVideoFmtp;
}

// Splits the profile's codecs into those that can be made now and those that cannot. Only the
// first group becomes the capabilities; the second is kept for offersUnavailableCodec. The list is
// cleared first, so a second call does not pile up old entries. The session pointer is stored
// before the checks and therefore stays set even when -1 is returned.
int callLegSession::setSdpSession(const SDPSessionPtr& session)
{
    sdpSession = session;
    if (!profile) {
        logger()->log(SIP, ERROR, "sip profile not set\n");
        return -1;
    }
    std::vector<ZQString> usable;
    unavailableCodecs.clear();
    for (const ZQString& codec : profile->codecs)
        (ProtoSIPLeg::canMakeCodec(codec) ? usable : unavailableCodecs).push_back(codec);
    for (const ZQString& codec : unavailableCodecs)
        logger()->log(SIP, DEBUG, "Codec %S of profile %S cannot be made now: left out of the offer and answer",
                      codec.c_str(), profile->profileID.c_str());
    if (!sdpSession || sdpSession->setCapabilities(usable, getOwnVideoFmtp()) != 0) {
        logger()->log(SIP, ERROR, "local capabilities not set\n");
        return -1;
    }
    if (sipManager* manager = sipManager::peekInstance())
        manager->logResourceUsage();
    return 0;
}

// Tells whether the offer contains a codec that the profile has but setSdpSession had to leave
// out. With G711a left out, an offer listing format "8" matches, and so does one whose rtpmap
// names "pcma" in any letter case. Codecs missing from the name table are passed over.
bool callLegSession::offersUnavailableCodec(const sdp::Message& offer) const
{
    for (const ZQString& codec : unavailableCodecs) {
        const char* encoding = codec.equals(ZQString("G711u"))   ? "PCMU"
                               : codec.equals(ZQString("G711a")) ? "PCMA"
                               : codec.equals(ZQString("speex")) ? "speex"
                               : codec.equals(ZQString("H264"))  ? "H264"
                                                                 : nullptr;
        // Payload numbers 0 and 8 are fixed for PCMU and PCMA and may be offered without an rtpmap
        // line, so the number alone has to match. speex and H264 have no fixed number (-1) and are
        // found by their rtpmap name only.
        int staticPayload = codec.equals(ZQString("G711u")) ? 0 : codec.equals(ZQString("G711a")) ? 8 : -1;
        if (encoding == nullptr)
            continue;
        for (const sdp::Media& media : offer.media) {
            for (const std::string& format : media.formats) {
                if (staticPayload >= 0 && format == std::to_string(staticPayload))
                    return true;
            }
            for (const sdp::RtpMap& map : media.rtpMaps) {
                std::string name = map.encoding;
                for (char& c : name)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string wanted = encoding;
                for (char& c : wanted)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (name == wanted)
                    return true;
            }
        }
    }
    return false;
}

// Reserves the local port for audio (kind 0) or video by keeping a bound socket open on it. A
// second call finds the socket and succeeds with the port unchanged, so callers may ask again
// without checking first. The socket is held until startMediaLine uses it up or closeMedia closes
// it.
bool callLegSession::getMediaPorts(int kind)
{
    if (callManager == nullptr)
        return false;
    int& socket = kind == 0 ? audioSocket : videoSocket;
    int& port = kind == 0 ? audioPort : videoPort;
    if (socket != 0) {
        logger()->log(SIP, WARNING,
                      kind == 0 ? "Audio socket already created=%d in getMediaPorts; not reallocating new ports.\n"
                                : "Video socket already created=%d in getMediaPorts; not reallocating new ports.\n",
                      socket);
        return true;
    }
    int made = callManager->allocateMediaPort();
    if (made == 0) {
        logger()->log(SIP, ERROR, "Error getting socket\n");
        // A caller refused for it is counted once (an outgoing call's
        // caller is counted as an outgoing leg that could not be had).
        if (!mediaPortsShort.exchange(true, std::memory_order_relaxed) &&
            getDirection() == siptk::CALL_LEG_DIRECTION_INCOMING)
            if (sipManager* m = sipManager::peekInstance())
                m->setupGauge.refused(siptk::REFUSED_MEDIA_PORTS);
        return false;
    }
    unsigned local = 0;
    if (!zqUdpSocketLocalPort(made, local) || local == 0) {
        logger()->log(SIP, ERROR, "Error getting port information from socket\n");
        zqUdpSocketClose(made);
        return false;
    }
    // Stored only after the port is known. On every failure above, both fields keep their old
    // values and a later call can try again.
    socket = made;
    port = static_cast<int>(local);
    return true;
}

// Writes the port into the local description of each stream of the kind. Kind 0 selects the audio
// streams, another kind all those that are not audio. The change reaches the far end only with the
// next SDP built from this description.
void callLegSession::setSdpPorts(int kind, int port)
{
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - setSdpPorts: port=%d", getLegId(), port);
    if (!sdpSession || sdpSession->offerAnswer() == nullptr)
        return;
    oa::Session* oaSession = sdpSession->offerAnswer();
    for (size_t i = 0; i < oaSession->streamCount(); ++i) {
        sdp::Media* media = oaSession->localMedia(i);
        if (media == nullptr || isAudioType(media->type) != (kind == 0))
            continue;
        media->port = port;
        logger()->log(SIPLEG, DEBUG,
                      kind == 0 ? "[LEG ID:%d] - setSdpPorts: Audio Port changed to %d"
                                : "[LEG ID:%d] - setSdpPorts: Video Port changed to %d",
                      getLegId(), port);
    }
}

// Builds the offer and sends the INVITE. The order matters: the session needs the call leg, the
// capabilities need the session, the ports must be reserved before they are written into the
// offer, and the body is made last. A shortage (no media port, stack out of resources) returns
// 503, other failures 500.
KVRCause callLegSession::makeCall(const SipOutboundTarget& target)
{
    const KVRCause kInternal = static_cast<KVRCause>(500);
    const KVRCause kUnavailable = static_cast<KVRCause>(503);
    sipManager* manager = sipManager::peekInstance();
    if (manager == nullptr || callLeg == nullptr)
        return kInternal;
    bool video = supportsVideo();
    SDPSessionPtr session(new SDPSession(manager->sdpManager));
    if (session->create(callLeg, mediaAddressOf(profile), video) != 0 || session->offerAnswer() == nullptr) {
        logger()->log(SIP, WARNING, "SDP Session could not be created");
        return kInternal;
    }
    if (setSdpSession(session) != 0) {
        logger()->log(SIP, WARNING, "could not create sdp session\n");
        return kInternal;
    }
    if (callManager == nullptr) {
        logger()->log(SIP, WARNING, "pCallManager is null in makeCall.");
        return kInternal;
    }
    if (video && !getMediaPorts(1)) {
        logger()->log(SIP, WARNING, "makeCall : could not start media line for Video");
        return kUnavailable;
    }
    if (!getMediaPorts(0)) {
        logger()->log(SIP, ERROR, "Error getting port information from socket\n");
        return kUnavailable;
    }
    // The offer is the capabilities with the reserved ports.
    sdp::Message offer = sdpSession->getCapabilities();
    SDPSession::setMediaPort(offer, audioPort, 0);
    if (video) {
        SDPSession::setMediaPort(offer, videoPort, 1);
        sdpSession->setVideoProfileInMessage(offer, getOwnVideoFmtp());
    }
    // setSdpSession installed the capabilities before any port was reserved. They are replaced by
    // the copy that carries the ports, because the SDP body is written from what the offer/answer
    // session holds.
    if (sdpSession->offerAnswer()->setCapabilities(offer) != 0) {
        sdpSession = SDPSessionPtr();
        return kInternal;
    }
    std::string body;
    if (sdpSession->appendSdp(nullptr, body) != 0 || body.empty()) {
        // Nothing goes out without its offer.
        logger()->log(SIP, WARNING, "Failed to create offered sdp\n");
        sdpSession = SDPSessionPtr();
        return kInternal;
    }
    siptk::CallLeg::MakeSettings settings;
    settings.fromName = target.fromName;
    settings.fromUri = target.fromUri;
    settings.toUri = target.toUri;
    settings.routeUri = target.routeUri;
    settings.transport = target.transport == 1 ? siptk::TRANSPORT_TCP : siptk::TRANSPORT_UDP;
    settings.contactUser = target.contactUser;
    settings.sdpBody = body;
    settings.headers = target.headers;
    logger()->log(SIP, DEBUG, "Setting the Local interface to %S for making the call From : %s, To : %s",
                  profile ? profile->localAddress.c_str() : u"", target.fromUri.c_str(), target.toUri.c_str());
    int result = callLeg->make(settings);
    if (result != siptk::SIPTK_OK) {
        logger()->log(SIP, ERROR, "Connect failed for call-leg");
        return result == siptk::SIPTK_OUT_OF_RESOURCES ? kUnavailable : kInternal;
    }
    return KVR_CAUSE_OK;
}

// Ties a new leg to an incoming call and queues its START; the thread itself is started later by
// launchLeg. A takenMs of 0 means that the caller has no time of its own for the start of the
// wait, so the current time is used. On false the link to the leg has been undone again.
bool callLegSession::handleInviteCall(const ZQString& calleeUser, KVRCallLeg* made, uint64_t takenMs)
{
    leg = made;
    if (ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(made)) {
        sipLeg->setCallSession(callLegSessionPtr(this));
        // Ended by the leg's first handler, or when the leg goes.
        sipLeg->startSetupWait(takenMs != 0 ? takenMs : siptk::monotonicMs(), takenMs == 0);
    }
    // The nothrow form makes the null check below meaningful: a plain new would throw and leave
    // the leg linked to the session.
    KVRCallerProfile* caller = new (std::nothrow)
        KVRCallerProfile(ZQString(), callerDisplayName, callerUser, profile ? profile->context : ZQString(), calleeUser);
    if (caller == nullptr) {
        logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - handleInviteCall: Could not get the Caller profile", getLegId());
        detachLeg(made);
        return false;
    }
    caller->setPrivacy(privacy);
    made->setCallerProfile(caller);
    made->setType(ZQString("sip"));
    H264FmtpParams remote;
    if (sdpSession && supportsVideo() && sdpSession->getRemoteVideoFmtp(&remote))
        remoteVideoFmtp = remote;
    made->setFlag(INBOUND);
    // The table's use, before the leg's thread can end it.
    made->increaseInUse();
    // START is queued before the thread runs, under the session's lock: a
    // CANCEL or BYE, which takes that lock too, hangs the leg up only after
    // it, and launchLeg need not touch the leg once its thread runs (the
    // thread may end it at once and delete it).
    made->setState(CS_START);
    return true;
}

// Cuts the link in both directions. The leg's pointer back to the session must go too, or a leg
// that outlives this call could still reach it.
void callLegSession::detachLeg(KVRCallLeg* made)
{
    if (ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(made))
        sipLeg->setCallSession(callLegSessionPtr());
    leg = nullptr;
}

// Compares the table's entry with this object, since finding an entry for the same call leg is not
// enough: it could belong to another session.
bool callLegSession::inCallTable() const
{
    return callLeg != nullptr && CallSessionManager::getCallSession(callLeg).Ptr() == this;
}

// Starts the leg's thread. On failure it hangs the leg up, detaches it and has the core clean it
// up. inTable then says whether the call was still in the table; after success it is just false
// and says nothing.
bool callLegSession::launchLeg(KVRCallLeg* made, bool& inTable)
{
    inTable = false;
    // Once started, the leg is its thread's: it is not touched here again.
    if (made->launch() == 0)
        return true;
    logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Error launching Call Leg Thread (error %S)\n", getLegId(),
                  ZQString::toString(errno).c_str());
    // Its START went out already: controllers see it end.
    made->hangup(static_cast<KVRCause>(500), __FILE__, __LINE__);
    {
        ZQMutexLock lock(sessionLock);
        inTable = inCallTable();
        // The lock was not held during the launch, so the leg may have been detached in the
        // meantime. In that case its use count has been dealt with elsewhere and must not be
        // lowered twice.
        if (leg == made) {
            // The table's use goes with the table's entry when the call left
            // the table meanwhile; otherwise here.
            if (inTable)
                made->decreaseInUse();
            detachLeg(made);
        }
    }
    // After the session's lock: the core's lock comes first.
    KVRCallLegManager::getInstance()->cleanupLeg(made);
    return false;
}

// ------------------------------------------------------------ leg thread

void callLegSession::sendRinging()
{
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Call ringing\n", getLegId());
    // A counted pointer to this session, so that it cannot be destroyed while the stack thread
    // works on it. The call leg is tested only there, as it may have gone by then.
    callLegSessionPtr self(this);
    onStack([self] {
        if (self->callLeg != nullptr)
            self->callLeg->provisional(180);
    });
}

// Prepares the SDP and sends the 200. If the INVITE brought an offer, the body is our answer to
// it; if not, the body is our own offer. False covers both a failure and a call rejected here, and
// answer then hangs the leg up.
bool callLegSession::answerCall()
{
    if (callManager == nullptr || !sdpSession)
        return false;
    std::string body;
    int refusal = 0;
    {
        // Held only while the SDP is prepared and released before onStack. Handlers on the stack
        // thread take this lock too, so waiting for that thread with the lock held could block
        // both for good.
        ZQMutexLock lock(sessionLock);
        if (offerReceived) {
            H264FmtpParams remote;
            if (sdpSession->getRemoteVideoFmtp(&remote))
                sdpSession->setVideoProfile(getOwnVideoFmtp());
            // A call needs an audio codec in both directions, so an offer with video alone is
            // refused. The answer is 415 for lack of a common codec, or 503 if a media port was
            // missing.
            if (OpenUpdateStreams(1) != 0 || readCodecName.isEmpty() || writeCodecName.isEmpty()) {
                // No media port left is a shortage the caller may retry.
                refusal = mediaPortsShort.load(std::memory_order_relaxed) ? 503 : 415;
            } else {
                ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(leg);
                if (sipLeg == nullptr || !sipLeg->setCodecs(readCodecName, writeCodecName, videoCodecName)) {
                    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Error : Could not set codec\n", getLegId());
                    return false;
                }
                if (sdpSession->appendSdp(nullptr, body) != 0 || body.empty()) {
                    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - SDP Session could not be found", getLegId());
                    return false;
                }
            }
        } else {
            if (!getMediaPorts(0)) {
                logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Error getting port information from socket\n",
                              getLegId());
                return false;
            }
            sdp::Message& capabilities = sdpSession->getCapabilities();
            SDPSession::setMediaPort(capabilities, audioPort, 0);
            if (supportsVideo()) {
                if (!getMediaPorts(1)) {
                    logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Error getting port information from socket\n",
                                  getLegId());
                    return false;
                }
                SDPSession::setMediaPort(capabilities, videoPort, 1);
                sdpSession->setVideoProfileInMessage(capabilities, getOwnVideoFmtp());
            }
            ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(leg);
            // The far end's choice is not known before the ACK, so the leg starts with G711u, and
            // with H264 if the profile has it. handleAckAnswer sets the codecs again from the
            // answer.
            if (sipLeg == nullptr ||
                !sipLeg->setCodecs(ZQString("G711u"), ZQString("G711u"),
                                   supportsVideo() ? ZQString("H264") : ZQString())) {
                logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Error : Could not set codec\n", getLegId());
                return false;
            }
            // Our offer goes in the 200; the ACK brings the answer.
            sdpSession->offerAnswer()->setCapabilities(capabilities);
            if (sdpSession->appendSdp(nullptr, body) != 0 || body.empty()) {
                logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - SDP Session could not be found", getLegId());
                return false;
            }
        }
    }
    bool sent = false;
    callLegSessionPtr self(this);
    // The local variables can be captured by reference only because onStack waits for the function
    // to end. If it could not run, sent is still false.
    onStack([&, self] {
        if (self->callLeg == nullptr)
            return;
        if (refusal != 0) {
            if (refusal == 415)
                logger()->log(SIP, WARNING, "Rejecting call on profile %S: No Supported Codec found",
                              self->profileId.c_str());
            self->callLeg->reject(refusal);
            return;
        }
        sent = self->callLeg->accept(body) == siptk::SIPTK_OK;
    });
    return sent;
}

// mediaPortsShort stays set once a reservation has failed, so the leg ends with 503 for a shortage
// and with 500 for the other failures.
KVRCause callLegSession::answerFailureCause() const
{
    return static_cast<KVRCause>(mediaPortsShort.load(std::memory_order_relaxed) ? 503 : 500);
}

void callLegSession::answer()
{
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Call answered\n", getLegId());
    if (!answerCall() && leg != nullptr)
        leg->hangup(answerFailureCause(), __FILE__, __LINE__);
}

void callLegSession::disconnect()
{
    // Without a leg there is no cause to ask for, and 480 (temporarily unavailable) stands in.
    int cause = leg != nullptr ? static_cast<int>(leg->getCause()) : 480;
    // The core's cause for "no leg" (its leg limit, as when a bridge could
    // not have its outgoing leg) is no answer for a caller: SIP's 417 means
    // "Unknown Resource-Priority". The caller hears 503, the gateway is full.
    const bool noLeg = cause == static_cast<int>(KVR_CAUSE_RESOURCE_PRIORITY);
    if (noLeg)
        cause = 503;
    callLegSessionPtr self(this);
    onStack([self, cause, noLeg] {
        if (self->callLeg == nullptr)
            return;
        // Counted only for an incoming call that has not ended, since only such a caller is really
        // refused.
        if (noLeg && self->getDirection() == siptk::CALL_LEG_DIRECTION_INCOMING && !self->callLeg->ended())
            if (sipManager* m = sipManager::peekInstance())
                m->setupGauge.refused(siptk::REFUSED_OUTGOING_LEG);
        // Only 300 to 699 are final SIP failure codes. A cause of 486 goes out as it is, while 16
        // or 200 would be no refusal and becomes 480.
        self->callLeg->disconnect(cause >= 300 && cause <= 699 ? cause : 480);
    });
    logger()->log(SIP, DEBUG, "Disconnected call name : %S\n", profileId.c_str());
}

// Closes the streams first and then the reserved sockets. It can be called repeatedly: a socket
// number of 0 means that none is held, either because it was closed earlier or because a stream
// took it over.
void callLegSession::closeMedia()
{
    ZQMutexLock media(mediaLock);
    if (audioSession) {
        logger()->log(SIP, DEBUG, "Closing audio RTP session\n");
        audioSession->close();
    }
    if (videoSession) {
        logger()->log(SIP, DEBUG, "Closing video RTP session\n");
        videoSession->close();
    }
    for (int kind = 0; kind < 2; ++kind) {
        int& socket = kind == 0 ? audioSocket : videoSocket;
        if (socket != 0) {
            if (!zqUdpSocketClose(socket)) {
                logger()->log(SIP, ERROR, kind == 0 ? "Error closing audio socket (%S)\n"
                                                    : "Error closing video socket (%S)\n",
                              ZQString::toString(errno).c_str());
                // The number is kept when closing fails, so that a later call tries this socket
                // again.
                continue;
            }
            socket = 0;
        }
        logger()->log(SIP, DEBUG, kind == 0 ? "closed audio socket\n" : "closed video socket\n");
    }
}

// Sends an INFO at most once per configured period; a period below 1 turns it off. The first call
// sends at once, as lastInfoTick is still 0.
void callLegSession::sendInfoKeepAlive()
{
    sipManager* manager = sipManager::peekInstance();
    int period = manager != nullptr ? manager->infoTime.load(std::memory_order_relaxed) : 0;
    if (period < 1)
        return;
    uint64_t now = tickMs();
    // Whole seconds are compared: with a period of 5, an elapsed time of 4999 ms gives 4 and is
    // too early, and 5000 ms gives 5 and sends.
    if (lastInfoTick != 0 && (now - lastInfoTick) / 1000 < static_cast<uint64_t>(period))
        return;
    lastInfoTick = now;
    callLegSessionPtr self(this);
    sipManager* m = manager;
    if (m->stack() == nullptr)
        return;
    // Posted without waiting, unlike onStack, so the calling thread is not held up by the stack.
    // The captured pointer keeps the session alive until the function has run.
    m->stack()->post([self] {
        if (self->callLeg == nullptr)
            return;
        logger()->log(SIP, DEBUG, "Sending INFO");
        if (self->callLeg->info("application/media_control+xml", kInfoBody) != siptk::SIPTK_OK)
            logger()->log(SIP, ERROR, "Failed to send Info");
    });
}

// ------------------------------------------------------------ media negotiation

int callLegSession::OpenUpdateStreams(int allocate)
{
    // Brings the RTP streams in line with the negotiated SDP. A nonzero allocate reserves ports as
    // needed and serves offers, re-INVITEs and the answer in an ACK; 0 is for the answer to our
    // INVITE, whose ports makeCall has already reserved. The result is 0 when done (also with no
    // streams), -1 when a description or port is missing and -11 when a media line could not be
    // opened.
    if (!sdpSession || sdpSession->offerAnswer() == nullptr)
        return -1;
    oa::Session* oaSession = sdpSession->offerAnswer();
    if (!oaSession->hasLocal() || !oaSession->hasRemote()) {
        logger()->log(SIP, DEBUG, "OpenUpdateStreams: sdp message was not found\n");
        return -1;
    }
    if (oaSession->streamCount() == 0) {
        logger()->log(SIP, DEBUG, "No stream found in sdp");
        return 0;
    }
    // The message-level connection address, used for each stream that has none of its own.
    const std::string messageAddress = oaSession->remote().connection.address;
    ZQString chosen; // the audio codec chosen for this exchange
    for (size_t i = 0; i < oaSession->streamCount(); ++i) {
        const oa::StreamStatus* status = oaSession->status(i);
        if (status == nullptr) {
            logger()->log(SIP, DEBUG, "AppOpenUpdateStreams: failed to get status of stream\n");
            return -1;
        }
        // A resumed stream is always set up again, a new or modified one unless it was removed. An
        // unchanged stream is skipped, so a re-INVITE that concerns only video leaves the running
        // audio alone.
        bool process = status->state == oa::STREAM_RESUMED ||
                       ((status->isNew || status->isModified) && status->state != oa::STREAM_REMOVED);
        if (!process) {
            if (status->isRemoved || status->state == oa::STREAM_REMOVED)
                oaSession->resetStream(i);
            continue;
        }
        sdp::Media* local = oaSession->localMedia(i);
        const sdp::Media* remote = oaSession->remoteMedia(i);
        if (local == nullptr || remote == nullptr) {
            logger()->log(SIP, DEBUG, "OpenUpdateStreams: media descriptor was not found\n");
            return -1;
        }
        bool rejected = false;
        if (allocate) {
            // One side has formats and the other has none, which means that no codec is common to
            // both. The stream is marked rejected, and the rest of the loop opens no media line
            // for it and picks no codec from it.
            if (!remote->formats.empty() && local->formats.empty()) {
                oaSession->resetStream(i);
                rejected = true;
            } else if (remote->formats.empty() && !local->formats.empty()) {
                oaSession->rejectLocalMedia(i);
                rejected = true;
            }
            if (rejected)
                logger()->log(SIP, DEBUG, "Media stream not supported on remote end");
        }
        if (remote->formats.empty() && local->formats.empty())
            continue;
        int localPort = 0;
        if (!rejected && !local->formats.empty()) {
            if (isAudioType(local->type)) {
                if (allocate && !getMediaPorts(0)) {
                    logger()->log(SIP, DEBUG, "Error : could not start media line for Audio");
                    return -1;
                }
                localPort = audioPort;
            } else if (isVideoType(local->type)) {
                if (allocate && !getMediaPorts(1))
                    return -1;
                localPort = videoPort;
            }
            std::string remoteAddress =
                !remote->connection.address.empty() ? remote->connection.address : messageAddress;
            std::string localAddress = profile ? toBytes(profile->localAddress) : std::string();
            if (!startMediaLine(localPort, remote->port, remoteAddress, localAddress, local->type)) {
                logger()->log(SIP, DEBUG, "could not create RTP session\n");
                return -11;
            }
        }
        if (remote->formats.empty() || rejected)
            continue;
        // Left alone when no port was reserved: a port of 0 in SDP means that the stream is
        // refused.
        if (localPort != 0)
            local->port = localPort;
        if (isVideoType(remote->type)) {
            for (size_t f = 0; f < remote->formats.size(); ++f) {
                int n = sdp::leadingNumber(remote->formats[f]);
                const sdp::RtpMap* map = remote->findRtpMap(n);
                if (map != nullptr && sdp::equalsNoCase(map->encoding, "H264") && supportsVideo()) {
                    videoCodecName = ZQString("H264");
                    // Each H264 payload type that the far end lists is recorded. Lookups for
                    // sending take the first one, its most preferred.
                    negotiatedCodecs.emplace_back(ZQString("H264"), n);
                }
            }
            continue;
        }
        auto supported = [&](const char* name) {
            if (!profile)
                return false;
            for (const ZQString& codec : profile->codecs)
                if (codec.equals(ZQString(name)))
                    return true;
            return false;
        };
        // The far end's order decides. With both G711 codecs in the profile, formats "8 0 101"
        // choose G711a, since 8 comes first; 0 is recorded as a further negotiated codec but does
        // not replace it, and 101 sets the DTMF payload type if its rtpmap says telephone-event.
        for (const std::string& format : remote->formats) {
            int n = sdp::leadingNumber(format);
            // Numbers in this range have no fixed meaning and are understood only through the
            // rtpmap line with the same payload number. speex is accepted at 8000 Hz only.
            if (n >= 97 && n <= 127) {
                for (const sdp::RtpMap& map : remote->rtpMaps) {
                    if (map.payload != n)
                        continue;
                    if (sdp::equalsNoCase(map.encoding, "speex") && map.clockRate == 8000 && supported("speex")) {
                        if (chosen.isEmpty())
                            chosen = ZQString("speex");
                        negotiatedCodecs.emplace_back(ZQString("speex"), n);
                    } else if (sdp::equalsNoCase(map.encoding, "telephone-event")) {
                        dtmfNegotiated = true;
                        dtmfPayloadType = n;
                    }
                }
                continue;
            }
            if (n > 127)
                continue;
            if ((format == "PCMU" || format == "G711U" || format == "0") && supported("G711u")) {
                if (chosen.isEmpty())
                    chosen = ZQString("G711u");
                negotiatedCodecs.emplace_back(ZQString("G711u"), 0);
            } else if ((format == "PCMA" || format == "G711A" || format == "8") && supported("G711a")) {
                if (chosen.isEmpty())
                    chosen = ZQString("G711a");
                negotiatedCodecs.emplace_back(ZQString("G711a"), 8);
            }
        }
        // Nothing chosen leaves the names of an earlier exchange in place, so a change to video
        // alone does not take the audio codec away.
        if (!chosen.isEmpty()) {
            readCodecName = chosen;
            writeCodecName = chosen;
        }
    }
    // Reached with allocate 0 only, that is once the far end has answered our INVITE: one silence
    // frame goes out on the new audio stream.
    if (!allocate)
        sendDummyPacket(writeCodecName);
    return 0;
}

// Opens or moves the RTP stream of one medium. The media lock is held throughout, so audioRtp and
// videoRtp wait until the change is complete. A type other than audio or video returns false
// before anything is touched.
bool callLegSession::startMediaLine(int localPort, int remotePort, const std::string& remoteAddress,
                                    const std::string& localAddress, const std::string& mediaType)
{
    ZQMutexLock media(mediaLock);
    bool audio = isAudioType(mediaType);
    if (!audio && !isVideoType(mediaType))
        return false;
    // The reserved socket holds the port on the loopback address: a stream
    // on that address and port takes the socket itself over, so no other
    // process can take the port in between.
    int& reserved = audio ? audioSocket : videoSocket;
    int handOver = 0;
    if (localAddress == "127.0.0.1" && reserved != 0) {
        unsigned reservedPort = 0;
        if (zqUdpSocketLocalPort(reserved, reservedPort) && static_cast<int>(reservedPort) == localPort)
            handOver = reserved;
        else
            zqUdpSocketClose(reserved);
        // Cleared in both cases: the socket has been closed or now goes to the stream. With the
        // number left in place, closeMedia would close it a second time.
        reserved = 0;
    }
    RTPSessionPtr& rtp = audio ? audioSession : videoSession;
    std::string& address = audio ? remoteAudioAddress : remoteVideoAddress;
    int& port = audio ? remoteAudioPort : remoteVideoPort;
    if (rtp && rtp->isOpen() && sdp::equalsNoCase(address, remoteAddress) && port == remotePort) {
        if (handOver != 0)
            zqUdpSocketClose(handOver);
        return true;
    }
    ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(leg);
    SipLegMedia* consumer = sipLeg != nullptr ? &sipLeg->media() : nullptr;
    // An existing session object is closed and opened again instead of being replaced, so holders
    // of a pointer from audioRtp or videoRtp go on with the same object at its new destination.
    RTPSessionPtr stream = rtp ? rtp : RTPSessionPtr(new RTPSession(getLegId()));
    if (rtp)
        stream->close();
    bool opened;
    if (audio) {
        opened = stream->openAudio(fromBytes(localAddress), fromBytes(remoteAddress), localPort, remotePort, consumer,
                                   handOver);
    } else {
        H264FmtpParams fmtp;
        // Mode 0 holds when our own H264 parameters give no packetization mode; it is also the
        // default of the H.264 payload format.
        int mode = 0;
        if (sdpSession && sdpSession->getLocalVideoFmtp(&fmtp))
            mode = std::atoi(toBytes(fmtp.packetizationMode).c_str());
        opened = stream->openVideo(fromBytes(localAddress), fromBytes(remoteAddress), localPort, remotePort, mode,
                                   consumer, handOver);
    }
    if (!opened)
        return false;
    // Recorded only after the stream has opened. After a failure the stored address and port still
    // describe the last stream that worked.
    rtp = stream;
    address = remoteAddress;
    port = remotePort;
    localMediaAddress = localAddress;
    logger()->log(SIP, DEBUG, "Media line %s: local port %d, remote %s:%d", mediaType.c_str(), localPort,
                  remoteAddress.c_str(), remotePort);
    return true;
}

// Takes the far end's answer to our INVITE. The SDP is stored first, then the streams are opened
// from it, then the leg gets the codecs; the media states become established only when all of that
// has worked. Audio must be there in both directions, or the answer is not accepted.
bool callLegSession::handleAnswer(const siptk::Message& message)
{
    if (leg == nullptr || !sdpSession)
        return false;
    if (sdpSession->AppDecapsulateRcvdMsg(&message) != 0)
        return false;
    if (OpenUpdateStreams(0) != 0 || readCodecName.isEmpty() || writeCodecName.isEmpty()) {
        logger()->log(SIPLEG, ERROR, "Sending media not supported error...no supported codec found\n");
        return false;
    }
    ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(leg);
    if (sipLeg == nullptr || !sipLeg->setCodecs(readCodecName, writeCodecName, videoCodecName)) {
        logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Error: Could not add codec\n", getLegId());
        return false;
    }
    if (hasVideo()) {
        H264FmtpParams remote;
        if (sdpSession->getRemoteVideoFmtp(&remote))
            remoteVideoFmtp = remote;
        videoState = SIP_MEDIA_ESTABLISHED;
    }
    audioState = SIP_MEDIA_ESTABLISHED;
    return true;
}

// Shared by the re-INVITE and the ACK with an answer. It fails only if all three codec names are
// empty, so video alone is enough here, unlike in answerCall and handleAnswer. refusal is written
// on failure only: 415 for streams or codecs that could not be had, 487 when the leg would not
// take the codecs.
bool callLegSession::applyModifiedStreams(int& refusal)
{
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Call stream state Modified, profile : %S, uuid : %S", getLegId(),
                  profileId.c_str(), leg != nullptr ? leg->getuuid().c_str() : u"");
    if (OpenUpdateStreams(1) != 0 ||
        (readCodecName.isEmpty() && writeCodecName.isEmpty() && videoCodecName.isEmpty())) {
        refusal = 415;
        return false;
    }
    ProtoSIPLeg* sipLeg = dynamic_cast<ProtoSIPLeg*>(leg);
    if (sipLeg == nullptr || !sipLeg->setCodecs(readCodecName, writeCodecName, videoCodecName)) {
        logger()->log(SIP, DEBUG, "Error : Could not set codecs (uuid: %S", leg != nullptr ? leg->getuuid().c_str() : u"");
        refusal = 487;
        return false;
    }
    return true;
}

// Returns 0 with the answer in answerBody, or the SIP status to refuse with: 481 without a leg or
// session, 488 for SDP that could not be taken in, 415 or 487 from the stream change, and 500 when
// no answer could be written.
int callLegSession::handleReInviteRequest(const siptk::Message& message, std::string& answerBody)
{
    if (leg == nullptr || !sdpSession)
        return 481;
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - ReInvite Request for profileID - %S", getLegId(), profileId.c_str());
    std::string body = message.body();
    // A re-INVITE may come without SDP. The stored description is then left as it is, and the
    // reply is built from it.
    if (!body.empty() && sdpSession->AppDecapsulateRcvdMsg(&message) != 0) {
        logger()->log(SIPLEG, DEBUG,
                      "[LEG ID:%d] - Error : New Sdp message could not be set into call session (uuid : %S)",
                      getLegId(), leg->getuuid().c_str());
        return 488;
    }
    // Index 0 is audio and 1 is video. Holding or resuming changes the media state, which
    // audioSendBlocked and videoSendBlocked read. A pure hold enters none of the branches below:
    // the streams stay open and only the answer is written.
    int a = sdpSession->getStreamChange(0);
    int v = sdpSession->getStreamChange(1);
    if (a == SDP_CHANGE_HELD)
        audioState = SIP_MEDIA_HELD;
    else if (a == SDP_CHANGE_RESUMED)
        audioState = SIP_MEDIA_ESTABLISHED;
    if (v == SDP_CHANGE_HELD)
        videoState = SIP_MEDIA_HELD;
    else if (v == SDP_CHANGE_RESUMED)
        videoState = SIP_MEDIA_ESTABLISHED;
    int refusal = 0;
    H264FmtpParams offered;
    if ((v == SDP_CHANGE_MODIFIED || v == SDP_CHANGE_NEW) && sdpSession->getRemoteVideoFmtp(&offered)) {
        // The H264 profile must stay the one agreed at the start, as the video of the call is
        // already bound to it. Only the level may change, and remoteVideoFmtp follows it downwards
        // only, so it keeps the lowest level accepted so far.
        if (!remoteVideoFmtp.sameProfile(offered.profileLevelId)) {
            logger()->log(SIP, WARNING, "Rejecting re-INVITE on profile %S: No Supported Codec found",
                          profileId.c_str());
            return 415;
        }
        sdpSession->setVideoProfile(getOwnVideoFmtp());
        if (!applyModifiedStreams(refusal))
            return refusal;
        if (offered.level() < remoteVideoFmtp.level())
            remoteVideoFmtp = offered;
    } else if (a == SDP_CHANGE_MODIFIED || a == SDP_CHANGE_RESUMED || a == SDP_CHANGE_NEW ||
               v == SDP_CHANGE_RESUMED) {
        if (!applyModifiedStreams(refusal))
            return refusal;
    } else if (a == SDP_CHANGE_NONE && v == SDP_CHANGE_NONE) {
        logger()->log(SIP, DEBUG, "Refreshing the call state, profile : %S, uuid : %S", profileId.c_str(),
                      leg->getuuid().c_str());
    }
    if (sdpSession->appendSdp(nullptr, answerBody) != 0 || answerBody.empty()) {
        logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Could not add answer sdp mesg to session - call uuid : %S",
                      getLegId(), leg->getuuid().c_str());
        return 500;
    }
    logger()->log(SIPLEG, DEBUG, "[LEG ID:%d] - Changing the call state to Resume, profile : %S, uuid : %S",
                  getLegId(), profileId.c_str(), leg->getuuid().c_str());
    return 0;
}

// Handles the ACK of a call whose INVITE had no offer: our offer went out in the 200, and this
// message carries the answer to it. The streams and codecs that answerCall set provisionally are
// now brought in line with it.
bool callLegSession::handleAckAnswer(const siptk::Message& message)
{
    if (!sdpSession)
        return false;
    if (sdpSession->AppDecapsulateRcvdMsg(&message) != 0)
        logger()->log(SIPLEG, ERROR,
                      "[LEG ID:%d] - Error : Ack Sdp message could not be set into call session (uuid : %S)",
                      getLegId(), leg != nullptr ? leg->getuuid().c_str() : u"");
    int refusal = 0;
    if (!applyModifiedStreams(refusal)) {
        logger()->log(SIPLEG, ERROR, "[LEG ID:%d] - Error: could not handle Answer sdp in ACK (uuid : %S)",
                      getLegId(), leg != nullptr ? leg->getuuid().c_str() : u"");
        return false;
    }
    H264FmtpParams answered;
    if (sdpSession->getRemoteVideoFmtp(&answered)) {
        // The video answer must keep to the known H264 profile, and a lower level replaces the
        // stored one, the same rule as for a re-INVITE. An answer without H264 parameters skips
        // this check and the call goes on with audio.
        if (!remoteVideoFmtp.sameProfile(answered.profileLevelId))
            return false;
        if (answered.level() < remoteVideoFmtp.level())
            remoteVideoFmtp = answered;
    }
    audioState = SIP_MEDIA_ESTABLISHED;
    return true;
}

// Sends one frame of silence on the audio stream. Only the three audio codecs named here are
// served; an empty name or a missing stream ends it quietly, and a failed write is only logged, so
// the call does not depend on it.
void callLegSession::sendDummyPacket(const ZQString& codecName)
{
    logger()->log(SIP, DATA, "Sending dummy packet");
    if (!codecName.equals(ZQString("G711u")) && !codecName.equals(ZQString("G711a")) &&
        !codecName.equals(ZQString("speex")))
        return;
    KVRCodecPtr codec = ProtoSIPLeg::newCodec(codecName);
    if (!codec) {
        logger()->log(SIP, ERROR, "Error getting new codec obj\n");
        return;
    }
    RTPSessionPtr rtp = audioRtp();
    if (!rtp)
        return;
    // The first 12 bytes are room for the RTP header and the frame is written behind them. 160
    // samples are 20 ms at 8000 Hz; a frame of 160 bytes makes a packet of 172.
    unsigned char buffer[12 + 1024] = {};
    unsigned int length = sizeof(buffer) - 12;
    codec->getSilenceFrame(buffer + 12, 160, &length);
    if (length > sizeof(buffer) - 12)
        length = sizeof(buffer) - 12;
    // The negotiated type: a dynamic one (speex) differs from the codec's
    // own number.
    int payload = negotiatedPayload(codecName);
    // A payload of -1 means that the codec was not negotiated under this name, and the codec's own
    // number is used instead.
    int sent = rtp->write(buffer, length + 12, static_cast<uint8_t>(payload < 0 ? codec->getCodecId() : payload),
                          160, false);
    if (sent < 0)
        logger()->log(SIP, DEBUG, " Error sending dummy packet....%d\n", sent);
}

// Returns a counted pointer taken under the media lock, so the caller can go on using the stream
// object after the lock is released, even if startMediaLine is changing it.
RTPSessionPtr callLegSession::audioRtp()
{
    ZQMutexLock media(mediaLock);
    return audioSession;
}

RTPSessionPtr callLegSession::videoRtp()
{
    ZQMutexLock media(mediaLock);
    return videoSession;
}

// True while the stream is on hold or its SDP mode is receive-only. Both values are read under the
// session's lock, because a re-INVITE changes them together.
bool callLegSession::audioSendBlocked()
{
    ZQMutexLock session(sessionLock);
    return audioState == SIP_MEDIA_HELD || (sdpSession && sdpSession->audioMode == sdp::MODE_RECVONLY);
}

bool callLegSession::videoSendBlocked()
{
    ZQMutexLock session(sessionLock);
    return videoState == SIP_MEDIA_HELD || (sdpSession && sdpSession->videoMode == sdp::MODE_RECVONLY);
}

// Entries are appended with each exchange, so one codec can occur several times. With speex stored
// as 97 and later as 98, last gives 98 and otherwise 97 is returned. An unknown codec gives 0,
// where negotiatedPayload gives -1.
int callLegSession::negotiatedPayloadType(const ZQString& codecName, bool last)
{
    ZQMutexLock session(sessionLock);
    int found = 0;
    for (const auto& entry : negotiatedCodecs) {
        if (!entry.first.equals(codecName))
            continue;
        found = entry.second;
        if (!last)
            break;
    }
    return found;
}

// payloadType is filled in either case; it comes from the far end only when the result is true.
bool callLegSession::telephoneEventType(int& payloadType)
{
    ZQMutexLock session(sessionLock);
    payloadType = dtmfPayloadType;
    return dtmfNegotiated;
}

// Takes no lock itself, unlike negotiatedPayloadType. For audio the last entry wins, which is the
// newest exchange; for H264 the search stops at the first entry.
int callLegSession::negotiatedPayload(const ZQString& codecName) const
{
    int found = -1;
    bool video = codecName.equals(ZQString("H264"));
    for (const auto& entry : negotiatedCodecs) {
        if (!entry.first.equals(codecName))
            continue;
        found = entry.second;
        if (video)
            break;
    }
    return found;
}
