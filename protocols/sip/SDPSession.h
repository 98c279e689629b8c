// The gateway's side of one call's SDP offer/answer: the H.264 format
// parameters record, the SDP manager (one per SIP stack) and the SDP
// session of a call, which builds the local capabilities from the call's
// profile, takes received SDP bodies into the offer-answer engine and gives
// the SDP to send.
//
// An SDPSession is used under its call session's lock (stack thread or the
// leg's thread); it takes no lock of its own.
#ifndef KVR_PROTOCOLS_SIP_SDPSESSION_H
#define KVR_PROTOCOLS_SIP_SDPSESSION_H

#include <memory>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQString.h"
#include "protocols/sip/toolkit/OfferAnswer.h"
#include "protocols/sip/toolkit/SdpMessage.h"

namespace siptk {
class Message;
}

// RFC 6184 fmtp parameters of an H.264 line.
struct H264FmtpParams {
    ZQString spropParameterSets;
    ZQString profileLevelId{"42000a"};
    ZQString packetizationMode{"0"};
    ZQString maxBr;
    ZQString rawFmtp;
    int maxBrBps = 0;

    void parse(const ZQString& fmtp);
    void setProfileLevelId(const ZQString& text);
    bool sameProfile(const ZQString& otherProfileLevelId) const;
    int level() const;
    // " " + the parameters (the raw text when one was parsed).
    ZQString build() const;
};

// Result of AppDecapsulateRcvdMsg when no usable SDP was received.
const int kNoUsableSdp = -13;

// Stream changes of getStreamChange.
enum SdpStreamChange {
    SDP_CHANGE_NONE = 0,
    SDP_CHANGE_UNCHANGED = 1,
    SDP_CHANGE_MODIFIED = 2,
    SDP_CHANGE_HELD = 3,
    SDP_CHANGE_RESUMED = 4,
    SDP_CHANGE_NEW = 5,
    SDP_CHANGE_REMOVED = 6,
};

class SdpManager {
public:
    // n: the number of calls the stack allows.
    explicit SdpManager(int n = 0);
    // The codec approval the offer-answer engine calls while it answers.
    static void approveCodec(const sdp::Media& offered, sdp::Media& answer, int& payload, bool& reject);
    int maxSessions;
};

class SDPSession : public ZQObject {
public:
    explicit SDPSession(SdpManager* manager);
    ~SDPSession() override;
    SDPSession(const SDPSession&) = delete;
    SDPSession& operator=(const SDPSession&) = delete;

    // Makes the offer-answer session for the call leg. 0; without a manager
    // nothing is made (and 0).
    int create(void* callLegHandle, const ZQString& address, bool video);
    // Builds and installs the capabilities: 0 or the failure (nothing is
    // installed then).
    int setCapabilities(const std::vector<ZQString>& codecs, const H264FmtpParams& video);
    int setLocalCapabilities(sdp::Message& message, const std::vector<ZQString>& codecs,
                             const H264FmtpParams& video);
    // The SDP body of the received message into the engine: 0 or
    // kNoUsableSdp.
    int AppDecapsulateRcvdMsg(const siptk::Message* received);
    int takeReceivedBody(const std::string& body);
    // The SDP to send: the given message, or the engine's next one. 0, -1
    // (encoding failed) or the engine's failure; body untouched on failure.
    int appendSdp(const sdp::Message* message, std::string& body);
    void setVideoProfile(const H264FmtpParams& video);
    void setVideoProfileInMessage(sdp::Message& message, const H264FmtpParams& video);
    bool getRemoteVideoFmtp(H264FmtpParams* out);
    bool getLocalVideoFmtp(H264FmtpParams* out);
    // kind 0 audio, 1 any other media.
    int getStreamChange(int kind);
    static void setMediaPort(sdp::Message& message, int port, int kind);
    sdp::Message& getCapabilities() { return capabilities; }

    oa::Session* offerAnswer() { return oaSession.get(); }

    std::unique_ptr<oa::Session> oaSession;
    void* callLeg = nullptr;
    ZQString mediaAddress;
    sdp::Message capabilities;
    bool videoWanted = false;
    SdpManager* sdpManager;
    int audioMode = sdp::MODE_SENDRECV;
    int videoMode = sdp::MODE_SENDRECV;
};

class SDPSessionPtr : public ZQPtr<SDPSession> {
public:
    SDPSessionPtr(SDPSession* ptr = nullptr) : ZQPtr<SDPSession>(ptr) {}
    SDPSessionPtr(const SDPSessionPtr& other) = default;
    SDPSessionPtr& operator=(const SDPSessionPtr& other) = default;
    ~SDPSessionPtr() override = default;
};

#endif
