// The offer-answer engine of the toolkit layer (RFC 3264) over the SDP
// model: one Session per call keeps the local capabilities, the local and
// the remote description and one Stream per media line, and tells for each
// stream what the last exchange did to it.
//
// Exchanges. setReceived takes a remote description: while an offer of ours
// waits, it is the answer; otherwise it is an offer, and the local answer is
// built at once from the capabilities (the caller may still change it, e.g.
// its ports, before messageToSend encodes it). messageToSend encodes the
// pending answer, or else makes an offer: the capabilities the first time,
// the current local description (version raised) later.
//
// Stream status: state 1 active, 2 held (the remote side sends nothing: its
// line is sendonly or inactive or its address 0.0.0.0), 3 resumed (held
// before, not now), 4 removed (port 0 on either side). The indications tell
// a new stream, a modified one (remote line changed) and a removed one; bit
// kChangeMode of changeMask marks a changed remote connection mode.
//
// Not thread-safe: the owner serialises calls.
#ifndef KVR_PROTOCOLS_SIP_TOOLKIT_OFFERANSWER_H
#define KVR_PROTOCOLS_SIP_TOOLKIT_OFFERANSWER_H

#include <functional>
#include <string>
#include <vector>

#include "protocols/sip/toolkit/SdpMessage.h"

namespace oa {

enum StreamState { STREAM_ACTIVE = 1, STREAM_HELD = 2, STREAM_RESUMED = 3, STREAM_REMOVED = 4 };

const unsigned kChangeMode = 0x40;
const unsigned kChangeAddress = 0x01;
const unsigned kChangeFormats = 0x02;

struct StreamStatus {
    int state = STREAM_ACTIVE;
    bool isNew = false;      // first indication
    bool isModified = false; // second indication
    bool isRemoved = false;  // third indication
    unsigned changeMask = 0;
};

// Called for each codec the engine puts into an answer: the offered line,
// the answer's line (the codec's format already appended last, with its
// rtpmap), the offered payload number (in/out). Sets reject to true to take
// the codec out again.
typedef std::function<void(const sdp::Media& offered, sdp::Media& answer, int& payload, bool& reject)>
    CodecApproval;

enum Result { OA_OK = 0, OA_ERROR = -1, OA_BAD_SDP = -2, OA_NO_CAPABILITIES = -3 };

class Session {
public:
    explicit Session(CodecApproval approval = CodecApproval());

    int setCapabilities(const sdp::Message& capabilities);
    const sdp::Message& capabilities() const { return m_capabilities; }

    // A remote description (text); OA_BAD_SDP when it does not parse (the
    // session is left as it was).
    int setReceived(const std::string& text);
    // The description to send next (answer or offer); OA_NO_CAPABILITIES
    // before capabilities for a first offer.
    int messageToSend(std::string& text);

    bool hasLocal() const { return m_hasLocal; }
    bool hasRemote() const { return m_hasRemote; }
    sdp::Message& local() { return m_local; }
    const sdp::Message& remote() const { return m_remote; }

    size_t streamCount() const { return m_streams.size(); }
    // Stream i's media lines (null when that side has none) and status.
    sdp::Media* localMedia(size_t i);
    const sdp::Media* remoteMedia(size_t i) const;
    const StreamStatus* status(size_t i) const;
    // Clears a stream's indications (the caller has dealt with it).
    void resetStream(size_t i);
    // Refuses stream i in the local description: its line stays (an answer
    // keeps the offer's line count) with port 0 and no formats.
    void rejectLocalMedia(size_t i);

    bool offerPending() const { return m_phase == PHASE_OFFER_SENT; }

private:
    enum Phase { PHASE_IDLE, PHASE_OFFER_SENT, PHASE_OFFER_RECEIVED };
    struct Stream {
        int localIndex = -1; // index into m_local.media
        int remoteIndex = -1;
        StreamStatus status;
    };

    void takeAnswer(const sdp::Message& answer);
    void takeOffer(const sdp::Message& offer);
    void updateStatus(Stream& stream, const sdp::Media* before, const sdp::Media& now,
                      const sdp::Message& nowMessage, const sdp::Message* beforeMessage, bool localRemoved);
    sdp::Media answerMedia(const sdp::Media& offered, const sdp::Message& offer, const sdp::Media* previous,
                           std::vector<bool>& used);

    CodecApproval m_approval;
    sdp::Message m_capabilities;
    bool m_hasCapabilities = false;
    sdp::Message m_local;
    bool m_hasLocal = false;
    sdp::Message m_remote;
    bool m_hasRemote = false;
    std::string m_lastSentBody; // the last sent description without its origin
    unsigned long long m_version = 0;
    Phase m_phase = PHASE_IDLE;
    std::vector<Stream> m_streams;
};

} // namespace oa

#endif
