// Offer-answer engine of the toolkit layer.
#include "protocols/sip/toolkit/OfferAnswer.h"

#include <cstdlib>

namespace oa {

namespace {

// A payload number as a format of a media line.
bool isNumber(const std::string& text)
{
    return sdp::isDecimal(text, 3);
}

// A connection line within the media section overrides the one for the whole session.
const std::string& addressOf(const sdp::Media& media, const sdp::Message& message)
{
    return media.connection.address.empty() ? message.connection.address : media.connection.address;
}

bool isHeld(const sdp::Media& media, const sdp::Message& message)
{
    sdp::ConnectionMode mode = media.effectiveMode(message.mode);
    return mode == sdp::MODE_SENDONLY || mode == sdp::MODE_INACTIVE || addressOf(media, message) == "0.0.0.0";
}

// Compares entry by entry, so the same maps in another order count as a change. Encoding names
// ignore case, but parameters must match exactly.
bool sameRtpMaps(const sdp::Media& a, const sdp::Media& b)
{
    if (a.rtpMaps.size() != b.rtpMaps.size())
        return false;
    for (size_t i = 0; i < a.rtpMaps.size(); ++i) {
        const sdp::RtpMap& x = a.rtpMaps[i];
        const sdp::RtpMap& y = b.rtpMaps[i];
        if (x.payload != y.payload || !sdp::equalsNoCase(x.encoding, y.encoding) || x.clockRate != y.clockRate ||
            x.parameters != y.parameters)
            return false;
    }
    return true;
}

// Our mode toward a line offered with the given mode (RFC 3264 6.1).
sdp::ConnectionMode answerMode(sdp::ConnectionMode offered, sdp::ConnectionMode local)
{
    // Each direction stays open only if both sides want it. An offer of sendonly met by a local
    // sendonly leaves nothing to receive with, so the answer is inactive; an offer of sendrecv
    // gives the local mode as it is.
    bool weSend = local == sdp::MODE_SENDRECV || local == sdp::MODE_SENDONLY;
    bool weReceive = local == sdp::MODE_SENDRECV || local == sdp::MODE_RECVONLY;
    switch (offered) {
    case sdp::MODE_SENDONLY:
        return weReceive ? sdp::MODE_RECVONLY : sdp::MODE_INACTIVE;
    case sdp::MODE_RECVONLY:
        return weSend ? sdp::MODE_SENDONLY : sdp::MODE_INACTIVE;
    case sdp::MODE_INACTIVE:
        return sdp::MODE_INACTIVE;
    default:
        return local;
    }
}

// Whether capability format capFormat of cap serves offered payload n.
bool formatMatches(const sdp::Media& offered, int n, const sdp::Media& cap, int capPayload)
{
    const sdp::RtpMap* offeredMap = offered.findRtpMap(n);
    const sdp::RtpMap* capMap = cap.findRtpMap(capPayload);
    // With an rtpmap on both sides, name and clock rate decide and the numbers may differ: an
    // offered 97 telephone-event/8000 matches a capability listed as 101. With none on our side,
    // only the same static number below 96 can match.
    if (offeredMap != nullptr) {
        if (capMap != nullptr)
            return sdp::equalsNoCase(offeredMap->encoding, capMap->encoding) &&
                   offeredMap->clockRate == capMap->clockRate;
        return n < 96 && n == capPayload && sdp::equalsNoCase(offeredMap->encoding, cap.codecNameByPayload(n));
    }
    // A static payload type without rtpmap.
    return n < 96 && n == capPayload;
}

// Port 0 marks the line as refused while it keeps its place among the media lines. A media line
// needs a format even then, so the first offered one is kept aside as a placeholder.
void refuse(sdp::Media& media, const sdp::Media& offered)
{
    media.port = 0;
    media.formats.clear();
    media.rtpMaps.clear();
    media.fmtps.clear();
    media.bandwidths.clear();
    media.placeholderFormat = offered.formats.empty() ? std::string() : offered.formats.front();
}

void eraseFmtps(sdp::Media& media, int payload)
{
    // The index moves on only when nothing was erased, since erasing brings the next entry to the
    // same position.
    for (size_t i = 0; i < media.fmtps.size();) {
        if (sdp::leadingNumber(media.fmtps[i]) == payload && isNumber(media.fmtps[i].substr(0, media.fmtps[i].find(' '))))
            media.fmtps.erase(media.fmtps.begin() + static_cast<long>(i));
        else
            ++i;
    }
}

std::string withoutOrigin(const std::string& text)
{
    // Searching with the line break in front finds "o=" only at the start of a line. The search
    // for the end begins after that break, so exactly the origin line is cut out.
    size_t at = text.find("\r\no=");
    if (at == std::string::npos)
        return text;
    size_t end = text.find("\r\n", at + 2);
    return text.substr(0, at) + (end == std::string::npos ? std::string() : text.substr(end));
}

} // namespace

Session::Session(CodecApproval approval) : m_approval(std::move(approval)) {}

int Session::setCapabilities(const sdp::Message& capabilities)
{
    // A local description already made is not touched: new capabilities show in the answer to the
    // next offer, while messageToSend copies them only if there is no local description yet.
    m_capabilities = capabilities;
    m_hasCapabilities = true;
    return OA_OK;
}

// The pointer leads into m_local, so the next offer taken makes it invalid. Changes made through
// it are picked up by messageToSend, which compares the encoded text with the last one sent.
sdp::Media* Session::localMedia(size_t i)
{
    if (i >= m_streams.size() || m_streams[i].localIndex < 0 ||
        static_cast<size_t>(m_streams[i].localIndex) >= m_local.media.size())
        return nullptr;
    return &m_local.media[static_cast<size_t>(m_streams[i].localIndex)];
}

const sdp::Media* Session::remoteMedia(size_t i) const
{
    if (i >= m_streams.size() || m_streams[i].remoteIndex < 0 ||
        static_cast<size_t>(m_streams[i].remoteIndex) >= m_remote.media.size())
        return nullptr;
    return &m_remote.media[static_cast<size_t>(m_streams[i].remoteIndex)];
}

const StreamStatus* Session::status(size_t i) const
{
    return i < m_streams.size() ? &m_streams[i].status : nullptr;
}

void Session::resetStream(size_t i)
{
    if (i >= m_streams.size())
        return;
    StreamStatus& status = m_streams[i].status;
    // Only the change marks are cleared; the state stays, so a held stream still reads as held.
    status.isNew = status.isModified = status.isRemoved = false;
    status.changeMask = 0;
}

void Session::rejectLocalMedia(size_t i)
{
    sdp::Media* media = localMedia(i);
    if (media == nullptr)
        return;
    const sdp::Media* remote = remoteMedia(i);
    refuse(*media, remote != nullptr ? *remote : *media);
}

// The phase, not the text, tells an answer from an offer: after our own offer the next description
// is its answer, otherwise it is a new offer. Text that does not parse leaves the session as it
// was. An offer that comes before the last one was answered replaces it.
int Session::setReceived(const std::string& text)
{
    sdp::Message message;
    if (sdp::Message::parse(text, message) != sdp::SDP_OK)
        return OA_BAD_SDP;
    if (m_phase == PHASE_OFFER_SENT) {
        takeAnswer(message);
        m_phase = PHASE_IDLE;
        return OA_OK;
    }
    if (!m_hasCapabilities)
        return OA_NO_CAPABILITIES;
    takeOffer(message);
    m_phase = PHASE_OFFER_RECEIVED;
    return OA_OK;
}

void Session::updateStatus(Stream& stream, const sdp::Media* before, const sdp::Media& now,
                           const sdp::Message& nowMessage, const sdp::Message* beforeMessage, bool localRemoved)
{
    StreamStatus status;
    bool removed = now.port == 0 || localRemoved;
    bool held = isHeld(now, nowMessage);
    // beforeMessage is read only when before is set, so a caller that passes an earlier line must
    // pass its message too.
    bool wasHeld = before != nullptr && before->port != 0 && isHeld(*before, *beforeMessage);
    // Removal outranks hold, and hold outranks resume. A line going from sendonly to sendrecv at
    // the same address becomes STREAM_RESUMED and also gets kChangeMode.
    if (removed)
        status.state = STREAM_REMOVED;
    else if (held)
        status.state = STREAM_HELD;
    else if (wasHeld)
        status.state = STREAM_RESUMED;
    else
        status.state = STREAM_ACTIVE;
    status.isRemoved = removed;
    // A line that comes back after port 0 counts as new, not as modified, so no change mask is
    // worked out for it. Past this test before is known to be set.
    status.isNew = !removed && (before == nullptr || before->port == 0);
    if (!removed && !status.isNew) {
        if (before->port != now.port || addressOf(*before, *beforeMessage) != addressOf(now, nowMessage))
            status.changeMask |= kChangeAddress;
        if (before->formats != now.formats || !sameRtpMaps(*before, now) || before->fmtps != now.fmtps)
            status.changeMask |= kChangeFormats;
        if (before->effectiveMode(beforeMessage->mode) != now.effectiveMode(nowMessage.mode))
            status.changeMask |= kChangeMode;
        status.isModified = status.changeMask != 0;
    }
    stream.status = status;
}

sdp::Media Session::answerMedia(const sdp::Media& offered, const sdp::Message& offer, const sdp::Media* previous,
                                std::vector<bool>& used)
{
    sdp::Media answer;
    answer.type = offered.type;
    answer.protocol = offered.protocol;
    const sdp::Media* cap = nullptr;
    for (size_t c = 0; c < m_capabilities.media.size(); ++c) {
        const sdp::Media& candidate = m_capabilities.media[c];
        // A capability line serves one offered line at most: with a single audio capability, the
        // second audio line of an offer is refused.
        if (!used[c] && candidate.port != 0 && sdp::equalsNoCase(candidate.type, offered.type) &&
            sdp::equalsNoCase(candidate.protocol, offered.protocol)) {
            used[c] = true;
            cap = &candidate;
            break;
        }
    }
    if (offered.port == 0 || cap == nullptr) {
        refuse(answer, offered);
        return answer;
    }
    // A line already in use keeps its local port through later offers; the capability's port is
    // for a line that had none.
    answer.port = previous != nullptr && previous->port != 0 ? previous->port : cap->port;
    answer.bandwidths = cap->bandwidths;
    answer.attributes = cap->attributes;
    answer.mode = answerMode(offered.effectiveMode(offer.mode), cap->effectiveMode(m_capabilities.mode));
    std::vector<bool> capUsed(cap->formats.size(), false);
    // The outer loop follows the offer, so the answer lists formats in the offerer's order of
    // preference. capUsed keeps one capability format from being answered twice.
    for (const std::string& format : offered.formats) {
        if (!isNumber(format))
            continue;
        int n = std::atoi(format.c_str());
        for (size_t f = 0; f < cap->formats.size(); ++f) {
            if (capUsed[f] || !isNumber(cap->formats[f]))
                continue;
            int capPayload = std::atoi(cap->formats[f].c_str());
            if (!formatMatches(offered, n, *cap, capPayload))
                continue;
            capUsed[f] = true;
            // The codec goes in under the offer's payload number (RFC 3264
            // 6.1), with its rtpmap and fmtp.
            answer.formats.push_back(std::to_string(n));
            if (const sdp::RtpMap* map = cap->findRtpMap(capPayload)) {
                answer.rtpMaps.push_back(*map);
                answer.rtpMaps.back().payload = n;
            }
            // The number must be followed by a blank or the end, or 10 would also match the fmtp
            // of 101. A capability "101 0-15" answered under 97 becomes "97 0-15".
            std::string prefix = std::to_string(capPayload);
            for (const std::string& fmtp : cap->fmtps)
                if (fmtp.compare(0, prefix.size(), prefix) == 0 &&
                    (fmtp.size() == prefix.size() || fmtp[prefix.size()] == ' '))
                    answer.fmtps.push_back(std::to_string(n) + fmtp.substr(prefix.size()));
            int payload = n;
            bool reject = false;
            // The approval is called with the format already in the answer, and a rejection takes
            // the last format out again with its rtpmap and fmtp. The capability format stays
            // marked as used, so a later offered format cannot match it.
            if (m_approval)
                m_approval(offered, answer, payload, reject);
            if (reject && !answer.formats.empty()) {
                int last = std::atoi(answer.formats.back().c_str());
                answer.formats.pop_back();
                for (size_t r = 0; r < answer.rtpMaps.size(); ++r) {
                    if (answer.rtpMaps[r].payload == last) {
                        answer.rtpMaps.erase(answer.rtpMaps.begin() + static_cast<long>(r));
                        break;
                    }
                }
                eraseFmtps(answer, last);
            }
            break;
        }
        if (answer.formats.size() >= sdp::kMaxFormats)
            break;
    }
    // With no codec in common, or each one rejected, the line is refused but the others still
    // stand.
    if (answer.formats.empty())
        refuse(answer, offered);
    return answer;
}

void Session::takeOffer(const sdp::Message& offer)
{
    // Session-level lines come from the capabilities, but an origin already in use is kept, so the
    // session's identity and version carry on across offers.
    sdp::Message answer = m_capabilities;
    answer.media.clear();
    if (m_hasLocal)
        answer.origin = m_local.origin;
    std::vector<bool> used(m_capabilities.media.size(), false);
    for (size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::Media* previous = m_hasLocal ? localMedia(i) : nullptr;
        // One answer line is added for each offered line, refused ones included, because the two
        // sides pair media lines by position.
        answer.media.push_back(answerMedia(offer.media[i], offer, previous, used));
    }
    std::vector<Stream> streams(offer.media.size());
    for (size_t i = 0; i < offer.media.size(); ++i) {
        const sdp::Media* before = m_hasRemote ? remoteMedia(i) : nullptr;
        streams[i].localIndex = static_cast<int>(i);
        streams[i].remoteIndex = static_cast<int>(i);
        updateStatus(streams[i], before, offer.media[i], offer, m_hasRemote ? &m_remote : nullptr,
                     answer.media[i].port == 0);
    }
    // The old streams and descriptions are replaced only here: the loops above read the earlier
    // ports and remote lines through them.
    m_streams = std::move(streams);
    m_remote = offer;
    m_hasRemote = true;
    m_local = std::move(answer);
    m_hasLocal = true;
}

// Goes by the lines of our offer. A line the answer leaves out is marked as removed, and lines
// beyond our own are ignored.
void Session::takeAnswer(const sdp::Message& answer)
{
    std::vector<Stream> streams(m_local.media.size());
    for (size_t i = 0; i < m_local.media.size(); ++i) {
        streams[i].localIndex = static_cast<int>(i);
        const sdp::Media* before = m_hasRemote ? remoteMedia(i) : nullptr;
        if (i < answer.media.size()) {
            streams[i].remoteIndex = static_cast<int>(i);
            updateStatus(streams[i], before, answer.media[i], answer, m_hasRemote ? &m_remote : nullptr,
                         m_local.media[i].port == 0);
        } else {
            streams[i].status.state = STREAM_REMOVED;
            streams[i].status.isRemoved = true;
        }
    }
    m_streams = std::move(streams);
    m_remote = answer;
    m_hasRemote = true;
}

// With an offer waiting, this sends the answer that takeOffer prepared. Otherwise it sends an
// offer: the first one is copied from the capabilities, and later ones repeat the local
// description with whatever was changed in it.
int Session::messageToSend(std::string& text)
{
    if (m_phase != PHASE_OFFER_RECEIVED) {
        if (!m_hasLocal) {
            if (!m_hasCapabilities)
                return OA_NO_CAPABILITIES;
            m_local = m_capabilities;
            m_hasLocal = true;
            m_streams.assign(m_local.media.size(), Stream());
            for (size_t i = 0; i < m_streams.size(); ++i) {
                m_streams[i].localIndex = static_cast<int>(i);
                m_streams[i].status.isNew = m_local.media[i].port != 0;
                m_streams[i].status.state = m_local.media[i].port != 0 ? STREAM_ACTIVE : STREAM_REMOVED;
            }
        }
    }
    // The counter starts from the version in the origin line and from then on is raised here
    // alone.
    if (m_version == 0)
        m_version = std::strtoull(m_local.origin.version.c_str(), nullptr, 10);
    std::string body;
    if (m_local.encode(body) != sdp::SDP_OK)
        return OA_ERROR;
    // The origin is left out of the comparison, or a raised version would itself look like a
    // change the next time.
    std::string content = withoutOrigin(body);
    // The first body goes out with its version as it is. If version 5 was sent and the mode has
    // changed since, this one becomes 6 and is encoded again, as the first encoding still carries
    // 5.
    if (!m_lastSentBody.empty() && content != m_lastSentBody) {
        // Changed since the last one sent: a new version (RFC 3264 8).
        m_local.origin.version = std::to_string(++m_version);
        if (m_local.encode(body) != sdp::SDP_OK)
            return OA_ERROR;
    }
    m_lastSentBody = content;
    // Sending an answer ends the exchange, while sending an offer makes setReceived take the next
    // description as its answer. A failed encoding returns before this, so the phase does not
    // move.
    m_phase = m_phase == PHASE_OFFER_RECEIVED ? PHASE_IDLE : PHASE_OFFER_SENT;
    text = std::move(body);
    return OA_OK;
}

} // namespace oa
