// callLegSession: the SIP side of one gateway call leg: the toolkit call leg
// it belongs to, the gateway leg, the SIP profile, the call's SDP session,
// the reserved media ports and the negotiated codecs. It places the INVITE
// (makeCall), turns an accepted INVITE into a gateway leg
// (handleInviteCall), answers, processes SDP answers and re-INVITEs, and ends
// the SIP side of the call.
//
// Threads: the stack-thread handlers call it under sessionLock (the race
// guard of the CallSessionManager); the gateway leg's thread calls answer,
// ringing, INFO and hang-up, which post their toolkit calls to the stack
// thread and wait holding no lock. The locks are re-entrant. Lock order: a
// session's mediaLock before its sessionLock, a session's lock before a
// table lock; no table lock is held while waiting for a session's lock.
//
// Media: this object reserves the ports, opens the RTP session of each
// started media line (startMediaLine), closes the sessions and the reserved
// sockets (closeMedia), and tells the leg's media paths what was negotiated
// (ISipMediaSession, from the bridge threads: each answer is read under the
// lock that guards its fields).
#ifndef KVR_PROTOCOLS_SIP_CALLLEGSESSION_H
#define KVR_PROTOCOLS_SIP_CALLLEGSESSION_H

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "core/KVRCause.h"
#include "protocols/sip/RTPSession.h"
#include "protocols/sip/SDPSession.h"
#include "protocols/sip/SipLegMedia.h"
#include "protocols/sip/sipProfile.h"

class CallSessionManager;
class KVRCallLeg;

namespace siptk {
class CallLeg;
class Message;
} // namespace siptk

// Directions of a call leg.
enum SipCallDirection { SIP_DIRECTION_INCOMING = 0, SIP_DIRECTION_OUTGOING = 1, SIP_DIRECTION_NONE = 2 };

// Media states of a kind: initial, held by the remote side, established.
enum SipMediaState { SIP_MEDIA_INITIAL = 0, SIP_MEDIA_HELD = 1, SIP_MEDIA_ESTABLISHED = 4 };

// Where an outgoing INVITE goes, worked out on the leg's thread (names are
// resolved there, never on the stack thread).
struct SipOutboundTarget {
    std::string fromName;
    std::string fromUri;
    std::string toUri;
    std::string routeUri;
    std::string contactUser;
    int transport = 0;
    std::vector<std::string> headers;
};

class callLegSession : public ZQObject, public ISipMediaSession {
public:
    // incoming: 1 for an incoming call, 0 for an outgoing one.
    explicit callLegSession(int incoming);
    ~callLegSession() override;
    callLegSession(const callLegSession&) = delete;
    callLegSession& operator=(const callLegSession&) = delete;

    void setProfile(const SIPProfilesPtr& record);
    SIPProfilesPtr getProfile();
    // The gateway leg's id, 0 without a leg.
    uint32_t getLegId() const;
    // 0 incoming, 1 outgoing.
    int getDirection() const { return direction; }
    // Holds a reference of the toolkit call leg (released with the session).
    void setCallLeg(siptk::CallLeg* handle);
    SDPSessionPtr getSdpSession() { return sdpSession; }

    // Whether the call is still on: the call-session table holds this
    // session for its toolkit leg (the caller's CANCEL, or the toolkit
    // ending the call, removes it). Under sessionLock.
    bool inCallTable() const;

    // Hangs the gateway leg up with the cause (a cause it has already
    // stays), cause and HANGUP in one step; nothing without a leg.
    void hangup(KVRCause cause);

    // --- Outgoing and incoming set-up (stack thread)
    // Builds the offer and sends the INVITE: 200, or 500/503 with nothing
    // sent.
    KVRCause makeCall(const SipOutboundTarget& target);
    // Attaches the gateway leg the core gave for an accepted INVITE to the
    // session, which the call-session table holds already (without a leg):
    // the leg takes the table's use and its START is queued; launchLeg
    // starts its thread. False when the leg could not be set up: it is
    // detached again, and the caller cleans it up after the session's lock.
    // takenMs: when the INVITE was taken (the set-up gauge's start). Under
    // sessionLock.
    bool handleInviteCall(const ZQString& calleeUser, KVRCallLeg* made, uint64_t takenMs);
    // Starts the thread of the leg handleInviteCall attached, without the
    // session's lock (the stack thread takes it for the call's requests);
    // the leg is not touched after its thread runs. False when the thread
    // could not start: the leg is hung up, detached again and cleaned up,
    // and inTable tells whether the call was still in the call-session
    // table then.
    bool launchLeg(KVRCallLeg* made, bool& inTable);

    // --- Leg thread
    void sendRinging();
    // The 200 with the SDP answer; false when it could not be sent.
    bool answerCall();
    // answerCall, and HANGUP on failure.
    void answer();
    // Ends the SIP side with the gateway leg's cause (one reject, CANCEL or
    // BYE).
    void disconnect();
    void closeMedia();
    // Sends an in-dialog INFO when infoTime seconds have passed.
    void sendInfoKeepAlive() override;

    // --- Media negotiation (stack thread under sessionLock, or the leg's
    // thread inside answerCall)
    // Offers and answers only the profile's codecs that can be made now;
    // the others are kept in unavailableCodecs.
    int setSdpSession(const SDPSessionPtr& session);
    // The offer lists a codec of the profile that cannot be made now.
    bool offersUnavailableCodec(const sdp::Message& offer) const;
    std::vector<ZQString> unavailableCodecs;
    bool getMediaPorts(int kind);
    // The media port range had no port left for this call: its answer
    // fails with 503 (a shortage a caller may retry), not 500.
    std::atomic<bool> mediaPortsShort{false};
    // The cause for an answer that could not be built.
    KVRCause answerFailureCause() const;
    void setSdpPorts(int kind, int port);
    bool supportsVideo();
    bool hasVideo();
    const H264FmtpParams& getOwnVideoFmtp();
    // 0, -1 (no stream / engine failure) or -11 (media line not started).
    int OpenUpdateStreams(int allocate);
    bool startMediaLine(int localPort, int remotePort, const std::string& remoteAddress,
                        const std::string& localAddress, const std::string& mediaType);
    // The answer to the gateway's INVITE (in its 2xx).
    bool handleAnswer(const siptk::Message& message);
    // A re-INVITE: 0 and the answer, or the refusal code.
    int handleReInviteRequest(const siptk::Message& message, std::string& answerBody);
    bool applyModifiedStreams(int& refusal);
    // The answer carried in the ACK of an INVITE without offer.
    bool handleAckAnswer(const siptk::Message& message);
    void sendDummyPacket(const ZQString& codecName);
    // The payload type negotiated for a codec: the last entry for audio, the
    // first for video; -1 when none.
    int negotiatedPayload(const ZQString& codecName) const;

    // --- The leg's media paths (bridge threads)
    RTPSessionPtr audioRtp() override;
    RTPSessionPtr videoRtp() override;
    bool audioSendBlocked() override;
    bool videoSendBlocked() override;
    int negotiatedPayloadType(const ZQString& codecName, bool last) override;
    bool telephoneEventType(int& payloadType) override;

    SIPProfilesPtr profile;
    KVRCallLeg* leg = nullptr; // not owned
    siptk::CallLeg* callLeg = nullptr;
    SDPSessionPtr sdpSession;
    int audioPort = 0;
    ZQString profileId;
    int videoPort = 0;
    int audioSocket = 0;
    int videoSocket = 0;
    CallSessionManager* callManager = nullptr;
    bool dtmfNegotiated = false;
    bool offerReceived = true;
    int audioState = SIP_MEDIA_INITIAL;
    int videoState = SIP_MEDIA_INITIAL;
    int direction = SIP_DIRECTION_INCOMING;
    ZQString readCodecName;
    ZQString writeCodecName;
    ZQString videoCodecName;
    ZQThreadOnlyMutex mediaLock;
    uint64_t lastInfoTick = 0;
    ZQString callerUser;
    ZQString callerDisplayName;
    H264FmtpParams remoteVideoFmtp;
    H264FmtpParams localVideoFmtp;
    bool localVideoFmtpSet = false;
    bool privacy = false;
    std::vector<std::pair<ZQString, int>> negotiatedCodecs;
    ZQThreadOnlyMutex sessionLock;
    int dtmfPayloadType = 101;
    // The streams' RTP sessions; set and cleared under mediaLock.
    RTPSessionPtr audioSession;
    RTPSessionPtr videoSession;
    // Remote media endpoints of the started lines.
    std::string remoteAudioAddress;
    int remoteAudioPort = 0;
    std::string remoteVideoAddress;
    int remoteVideoPort = 0;
    std::string localMediaAddress;
    // The answer or offer the gateway sent last (for the 200 of an INVITE).
    std::string pendingBody;

private:
    // Unlinks the leg from the session again (it is cleaned up elsewhere).
    void detachLeg(KVRCallLeg* made);

    bool m_holdsCallLeg = false;
};

class callLegSessionPtr : public ZQPtr<callLegSession> {
public:
    callLegSessionPtr(callLegSession* session = nullptr) : ZQPtr<callLegSession>(session) {}
    callLegSessionPtr(const callLegSessionPtr& other) = default;
    callLegSessionPtr& operator=(const callLegSessionPtr& other) = default;
    ~callLegSessionPtr() override = default;
};

#endif
