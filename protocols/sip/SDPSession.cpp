// SDP sessions of the SIP calls: capabilities, received and sent SDP, the
// H.264 format parameters.
#include "protocols/sip/SDPSession.h"

#include <cctype>

#include "core/KVRLogger.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

// Must not be 0, since port 0 marks a media line as disabled in SDP; setMediaPort puts in the real
// port.
const int kPlaceholderPort = 6000;

// Takes upper-case letters only, so level() folds its characters before calling it. -1 means no
// hex digit.
int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

bool isAudio(const sdp::Media& media)
{
    return sdp::equalsNoCase(media.type, "audio");
}

bool isVideo(const sdp::Media& media)
{
    return sdp::equalsNoCase(media.type, "video");
}

// Finds the H.264 fmtp of the first active video line with an H264 format.
bool findVideoFmtp(const sdp::Message& message, H264FmtpParams* out)
{
    for (const sdp::Media& media : message.media) {
        // Port 0 means the stream is refused or switched off, so its parameters do not count.
        if (!isVideo(media) || media.port == 0)
            continue;
        bool found = false;
        // Entry i of the rtpmaps is expected to describe format i, and the payload comparison
        // below skips pairs that do not match. Formats beyond the last rtpmap are not looked at.
        for (size_t i = 0; i < media.formats.size() && i < media.rtpMaps.size(); ++i) {
            const sdp::RtpMap& map = media.rtpMaps[i];
            int number = sdp::leadingNumber(media.formats[i]);
            if (map.payload != number || !sdp::equalsNoCase(map.encoding, "H264"))
                continue;
            found = true;
            for (const std::string& fmtp : media.fmtps) {
                if (sdp::leadingNumber(fmtp) != number)
                    continue;
                if (out != nullptr) {
                    std::string value = fmtp;
                    // For payload 99, "99 max-br=512" loses three characters and leaves
                    // "max-br=512"; a bare "99" leaves an empty text.
                    if (number != 0) {
                        size_t digits = std::to_string(number).size();
                        // The payload number and the character after it.
                        value = value.size() > digits ? value.substr(digits + 1) : std::string();
                    }
                    out->parse(fromBytes(value));
                }
                return true;
            }
        }
        // H264 without an fmtp line still counts as found, but out is then left as the caller
        // passed it.
        if (found)
            return true;
    }
    return false;
}

// Replaces all fmtp lines of the media with a single one for its first format. build() begins with
// a space, so number and parameters join as "99 max-br=512".
void setFmtp(sdp::Media& media, const H264FmtpParams& video)
{
    std::string value = media.formats.empty() ? std::string("0") : std::to_string(sdp::leadingNumber(media.formats[0]));
    value += toBytes(video.build());
    media.fmtps.clear();
    media.fmtps.push_back(value);
}

} // namespace

// --- H264FmtpParams --------------------------------------------------------

void H264FmtpParams::parse(const ZQString& fmtp)
{
    // The text is kept whole because build() gives it back unchanged, including parameters that
    // are not picked out here. Changing a single field after parse therefore does not alter what
    // build() returns.
    rawFmtp = fmtp;
    profileLevelId = getParameter(fmtp, ZQString("profile-level-id"));
    spropParameterSets = getParameter(fmtp, ZQString("sprop-parameter-sets"));
    packetizationMode = getParameter(fmtp, ZQString("packetization-mode"));
    maxBr = getParameter(fmtp, ZQString("max-br"));
    // max-br counts in units of 1000 bit/s, so "512" becomes 512000. A missing value gives 0, for
    // which no bandwidth lines are written.
    maxBrBps = maxBr.isEmpty() ? 0 : maxBr.atoi() * 1000;
}

// Empty input selects a default whose last two digits level() reads as 10.
void H264FmtpParams::setProfileLevelId(const ZQString& text)
{
    profileLevelId = text.isEmpty() ? ZQString("42000a") : text;
}

// Compares just the first two hex digits, the profile itself; constraint flags and level may
// differ, so "42e01f" and "42000a" match. A text shorter than two characters matches nothing.
bool H264FmtpParams::sameProfile(const ZQString& other) const
{
    if (profileLevelId.length() < 2 || other.length() < 2)
        return false;
    return profileLevelId.charAt(0) == other.charAt(0) && profileLevelId.charAt(1) == other.charAt(1);
}

// Reads the fifth and sixth characters as a hex number: "42e01f" gives 1 * 16 + 15 = 31, which is
// level 3.1. A short text or a character that is not hex gives 0.
int H264FmtpParams::level() const
{
    if (profileLevelId.length() < 6)
        return 0;
    int value = 0;
    for (int i = 4; i < 6; ++i) {
        char16_t c = profileLevelId.charAt(i);
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
        int digit = hexDigit(c);
        if (digit < 0)
            return 0;
        value = value * 16 + digit;
    }
    return value;
}

ZQString H264FmtpParams::build() const
{
    ZQString out(" ");
    if (!rawFmtp.isEmpty()) {
        out += rawFmtp;
        return out;
    }
    bool first = true;
    // Joins the fields with semicolons and leaves out empty ones; first keeps a semicolon from
    // appearing before the first field actually written.
    auto add = [&](const char* name, const ZQString& value) {
        if (value.isEmpty())
            return;
        if (!first)
            out += ";";
        out += name;
        out += value;
        first = false;
    };
    add("sprop-parameter-sets=", spropParameterSets);
    add("profile-level-id=", profileLevelId);
    add("packetization-mode=", packetizationMode);
    add("max-br=", maxBr);
    return out;
}

// --- SdpManager ------------------------------------------------------------

SdpManager::SdpManager(int n) : maxSessions(n) {}

// Handed to the offer/answer session in create(), which calls it back about a codec. It looks at
// the last format in the answer, sets reject for the verdict and may rewrite the payload number.
// When an audio answer has no formats yet, reject keeps the caller's value.
void SdpManager::approveCodec(const sdp::Media& offered, sdp::Media& answer, int& payload, bool& reject)
{
    std::string name = offered.codecNameByPayload(payload);
    if (name.empty()) {
        logger()->log(SIP, DEBUG, "format %d was approved\n", payload);
        reject = false;
        return;
    }
    logger()->log(SIP, DEBUG, "codec %s was approved, payload type : %d\n", name.c_str(), payload);
    if (isVideo(offered)) {
        // One video codec in an answer.
        reject = answer.formats.size() != 1;
        return;
    }
    if (answer.formats.empty())
        return;
    // Formats and rtpmaps run in parallel, so a last format with no rtpmap at its position is one
    // known by its number alone.
    size_t position = answer.formats.size() - 1;
    if (position >= answer.rtpMaps.size()) {
        // A static payload type answered without rtpmap keeps its number.
        if (sdp::leadingNumber(answer.formats.back()) != payload)
            logger()->log(SIP, DEBUG, "problem in getting the codec info\n");
        reject = false;
        return;
    }
    // A dynamic payload type is answered with the offerer's number.
    answer.formats.back() = std::to_string(payload);
    // The format list and the rtpmap must name the same number. If speex is 111 here and 97 in the
    // offer, both entries of the answer become 97.
    answer.rtpMaps[position].payload = payload;
    reject = false;
}

// --- SDPSession ------------------------------------------------------------

SDPSession::SDPSession(SdpManager* manager) : sdpManager(manager) {}

SDPSession::~SDPSession() = default;

// Returns 0 even without a manager; oaSession then stays null, and setCapabilities and the
// receiving calls report the failure. The media address and the video wish stored here are used by
// setLocalCapabilities.
int SDPSession::create(void* callLegHandle, const ZQString& address, bool video)
{
    if (sdpManager == nullptr)
        return 0;
    oaSession = std::make_unique<oa::Session>(&SdpManager::approveCodec);
    callLeg = callLegHandle;
    mediaAddress = address;
    videoWanted = video;
    return 0;
}

int SDPSession::setLocalCapabilities(sdp::Message& message, const std::vector<ZQString>& codecs,
                                     const H264FmtpParams& video)
{
    ZQString address = mediaAddress;
    if (address.isEmpty()) {
        if (sipManager* manager = sipManager::peekInstance())
            address = manager->getDefaultMgAddress();
    }
    logger()->log(SIP, DEBUG, " Setting connection address to %S", address.c_str());
    std::string host = toBytes(address);
    // The host is written into the origin and connection lines, where a space would split the
    // field and a line break would start a new line. The check comes before the message is reset,
    // so on -1 the caller's message is unchanged.
    if (host.empty() || host.find_first_of(" \r\n") != std::string::npos) {
        logger()->log(SIP, DEBUG, "Failed to set origin to SDP message");
        return -1;
    }
    message = sdp::Message();
    message.origin = sdp::Origin{"MG", "2630303", "2630303", "IN", "IP4", host};
    message.sessionName = "Kivara 2,0,1,19";
    message.connection.address = host;
    message.times.push_back("0 0");

    sdp::Media audio;
    audio.type = "audio";
    audio.port = kPlaceholderPort;
    bool audioAdded = false;
    // Callers add the rtpmap only when this returns true, which keeps formats and rtpmaps in step
    // once the format limit is reached.
    auto addFormat = [](sdp::Media& media, int payload) {
        if (media.formats.size() >= sdp::kMaxFormats) {
            logger()->log(SIP, DEBUG, "could not add the codec format %d\n", payload);
            return false;
        }
        media.formats.push_back(std::to_string(payload));
        return true;
    };
    // The order of the codec list becomes the order of the formats, which in SDP expresses
    // preference. Names that are no audio codec, H264 among them, are skipped here.
    for (const ZQString& name : codecs) {
        int payload = -1;
        const char* encoding = nullptr;
        // 0 and 8 are the fixed RTP payload numbers of these two codecs, while 111 lies in the
        // dynamic range and needs its rtpmap to be understood.
        if (name.equals(ZQString("G711u"))) {
            payload = 0;
            encoding = "PCMU";
        } else if (name.equals(ZQString("G711a"))) {
            payload = 8;
            encoding = "PCMA";
        } else if (name.equals(ZQString("speex"))) {
            payload = 111;
            encoding = "speex";
        } else {
            continue;
        }
        if (audio.findRtpMap(payload) != nullptr)
            continue; // a name listed twice
        if (addFormat(audio, payload)) {
            audio.rtpMaps.push_back(sdp::RtpMap{payload, encoding, 8000, ""});
            audioAdded = true;
        }
    }
    // Telephone events do not set audioAdded, so a list without an audio codec gets no audio line
    // that offers events alone.
    if (addFormat(audio, 101))
        audio.rtpMaps.push_back(sdp::RtpMap{101, "telephone-event", 8000, ""});
    audio.fmtps.push_back("101 0-16");
    // audioMode starts the line's direction and may have been changed by getStreamChange, so new
    // capabilities follow the direction last agreed with the remote side.
    audio.mode = static_cast<sdp::ConnectionMode>(audioMode);

    sdp::Media videoLine;
    videoLine.type = "video";
    videoLine.port = kPlaceholderPort;
    bool videoAdded = false;
    for (const ZQString& name : codecs) {
        if (!name.equals(ZQString("H264")) || videoLine.findRtpMap(99) != nullptr)
            continue;
        if (addFormat(videoLine, 99)) {
            videoLine.rtpMaps.push_back(sdp::RtpMap{99, "H264", 90000, ""});
            videoAdded = true;
        }
    }
    videoLine.mode = static_cast<sdp::ConnectionMode>(videoMode);

    // Both values are in kbit/s and cover the whole session, so 100 is added on top of the video:
    // 512000 bit/s gives 512 + 100 = 612.
    if (videoAdded && video.maxBrBps > 0) {
        message.bandwidths.clear();
        message.setBandwidth("AS", video.maxBrBps / 1000 + 100);
        message.setBandwidth("CT", video.maxBrBps / 1000 + 100);
    }
    if (audioAdded) {
        message.media.push_back(audio);
    } else {
        logger()->log(SIP, DEBUG, "No Audio session added in SDP");
    }
    // A call created without video gets no video line even if H264 is in the codec list. A message
    // with neither line is still returned as a success.
    if (videoAdded && videoWanted) {
        message.media.push_back(videoLine);
    } else {
        logger()->log(SIP, DEBUG, "No Video session added in SDP");
    }
    return 0;
}

int SDPSession::setCapabilities(const std::vector<ZQString>& codecs, const H264FmtpParams& video)
{
    if (!oaSession) {
        logger()->log(SIP, DEBUG, "Failed to make capability sdp");
        return oa::OA_ERROR;
    }
    sdp::Message message;
    int result = setLocalCapabilities(message, codecs, video);
    if (result != 0)
        return result;
    result = oaSession->setCapabilities(message);
    if (result != 0) {
        logger()->log(SIP, DEBUG, "Failed to make capability sdp");
        return result;
    }
    // Stored only once the offer/answer session has accepted the message, so a failure leaves the
    // previous capabilities in place.
    capabilities = message;
    dumpSdp(capabilities, true);
    return 0;
}

// The length is checked before the body is parsed. An oversized body, a missing session and a
// parse failure all give the same result, kNoUsableSdp.
int SDPSession::takeReceivedBody(const std::string& body)
{
    if (body.size() > sdp::kMaxSdpLength) {
        logger()->log(SIP, WARNING, "Could not use SDP body of length=%d", static_cast<int>(body.size()));
        return kNoUsableSdp;
    }
    if (!oaSession || oaSession->setReceived(body) != oa::OA_OK) {
        logger()->log(SIP, DEBUG, "AppDecapsulateRcvdMsg: failed to handle SDP message");
        return kNoUsableSdp;
    }
    return 0;
}

int SDPSession::AppDecapsulateRcvdMsg(const siptk::Message* received)
{
    if (received == nullptr) {
        logger()->log(SIP, DEBUG, "Could not get the sip mesage from session");
        return kNoUsableSdp;
    }
    std::string body = received->body();
    if (body.empty()) {
        logger()->log(SIP, DEBUG, "Cannot find any SDP body in sip message\n");
        return kNoUsableSdp;
    }
    return takeReceivedBody(body);
}

// Encodes the given message or, when it is null, whatever the offer/answer session has to send
// next. The text is built aside and moved into body at the end, so body is unchanged on failure.
int SDPSession::appendSdp(const sdp::Message* message, std::string& body)
{
    std::string text;
    if (message != nullptr) {
        if (message->encode(text) != sdp::SDP_OK)
            return -1;
    } else {
        int result = oaSession ? oaSession->messageToSend(text) : oa::OA_ERROR;
        if (result != oa::OA_OK) {
            logger()->log(SIP, WARNING, "failed to get SDP message to be sent");
            return result;
        }
    }
    body = std::move(text);
    return 0;
}

// Changes the first local video stream inside the offer/answer session, so it has an effect only
// once streams exist.
void SDPSession::setVideoProfile(const H264FmtpParams& video)
{
    logger()->log(SIP, DEBUG, "Setting Video Profile");
    if (!oaSession || oaSession->streamCount() == 0) {
        logger()->log(SIP, DEBUG, "stream was not found\n");
        return;
    }
    for (size_t i = 0; i < oaSession->streamCount(); ++i) {
        sdp::Media* media = oaSession->localMedia(i);
        if (media == nullptr || !isVideo(*media))
            continue;
        if (video.maxBrBps > 0) {
            media->bandwidths.clear();
            // AS counts in kbit/s and TIAS in bit/s: 512000 gives AS 513 and TIAS 512000. Old
            // bandwidth lines are cleared first so that none contradicts these.
            media->setBandwidth("AS", video.maxBrBps / 1000 + 1);
            media->setBandwidth("TIAS", video.maxBrBps);
        }
        setFmtp(*media, video);
        return;
    }
}

// Works on a message the caller holds instead of the session's own stream, and sets the fmtp of
// the first video line without touching bandwidths.
void SDPSession::setVideoProfileInMessage(sdp::Message& message, const H264FmtpParams& video)
{
    if (!oaSession)
        return;
    for (sdp::Media& media : message.media) {
        if (isVideo(media)) {
            setFmtp(media, video);
            return;
        }
    }
}

// False before any remote SDP has arrived or when it has no active H264 line. out may be null to
// ask only whether there is one.
bool SDPSession::getRemoteVideoFmtp(H264FmtpParams* out)
{
    if (!oaSession || !oaSession->hasRemote())
        return false;
    return findVideoFmtp(oaSession->remote(), out);
}

bool SDPSession::getLocalVideoFmtp(H264FmtpParams* out)
{
    if (!oaSession || !oaSession->hasLocal())
        return false;
    return findVideoFmtp(oaSession->local(), out);
}

// Reports on the first stream of the kind, where 0 is audio and any other value takes the first
// line that is not audio. Besides reporting, it updates audioMode or videoMode when the remote
// direction has changed.
int SDPSession::getStreamChange(int kind)
{
    if (!oaSession || oaSession->streamCount() == 0) {
        logger()->log(SIP, DEBUG, "No Stream was found\n");
        return SDP_CHANGE_NONE;
    }
    for (size_t i = 0; i < oaSession->streamCount(); ++i) {
        const sdp::Media* remote = oaSession->remoteMedia(i);
        const oa::StreamStatus* status = oaSession->status(i);
        if (remote == nullptr || status == nullptr || isAudio(*remote) != (kind == 0))
            continue;
        // Hold and resume are tested first, so they are reported even for a stream that also
        // counts as modified.
        if (status->state == oa::STREAM_HELD)
            return SDP_CHANGE_HELD;
        if (status->state == oa::STREAM_RESUMED)
            return SDP_CHANGE_RESUMED;
        // Removed, new and unchanged are told apart only for streams not marked as modified.
        if (!status->isModified) {
            if (status->isRemoved)
                return SDP_CHANGE_REMOVED;
            return status->isNew ? SDP_CHANGE_NEW : SDP_CHANGE_UNCHANGED;
        }
        if (status->changeMask & oa::kChangeMode) {
            // Mirror the remote side's direction (RFC 3264).
            sdp::ConnectionMode remoteMode = remote->effectiveMode(oaSession->remote().mode);
            // If the remote side only sends, this side only receives, and the other way round. The
            // result is kept for the next setLocalCapabilities.
            int mode = remoteMode == sdp::MODE_RECVONLY   ? sdp::MODE_SENDONLY
                       : remoteMode == sdp::MODE_SENDONLY ? sdp::MODE_RECVONLY
                                                          : sdp::MODE_SENDRECV;
            (kind == 0 ? audioMode : videoMode) = mode;
        }
        return SDP_CHANGE_MODIFIED;
    }
    return SDP_CHANGE_NONE;
}

// Splits lines by kind just as getStreamChange does, but sets the port on every matching line, not
// only the first.
void SDPSession::setMediaPort(sdp::Message& message, int port, int kind)
{
    for (sdp::Media& media : message.media)
        if (isAudio(media) == (kind == 0))
            media.port = port;
}
