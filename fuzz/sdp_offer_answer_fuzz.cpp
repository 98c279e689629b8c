// libFuzzer target: received SDP. The input is cut at each NUL byte into
// descriptions that one call's SDP session takes in turn, as offers or as
// answers to its own offers (the first byte of each part picks which), with
// the answer built, the stream changes and the video parameters read, and
// the encoded result parsed back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/KVRLogger.h"
#include "protocols/sip/SDPSession.h"
#include "protocols/sip/toolkit/OfferAnswer.h"
#include "protocols/sip/toolkit/SdpMessage.h"

namespace {

struct Setup {
    Setup() { KVRLogger::getInstance()->setLogLevel(ZQString(u"ERROR")); }
};

void checkRoundTrip(const std::string& text)
{
    sdp::Message message;
    if (sdp::Message::parse(text, message) != sdp::SDP_OK)
        abort(); // what we send must parse
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    static SdpManager manager(4);
    std::string input(reinterpret_cast<const char*>(data), size);

    sdp::Message plain;
    if (sdp::Message::parse(input, plain) == sdp::SDP_OK) {
        std::string text;
        if (plain.encode(text) == sdp::SDP_OK) {
            sdp::Message again;
            (void)sdp::Message::parse(text, again);
        }
    }

    SDPSessionPtr session(new SDPSession(&manager));
    session->create(nullptr, ZQString("10.0.0.1"), true);
    std::vector<ZQString> codecs = {ZQString("G711u"), ZQString("G711a"), ZQString("speex"), ZQString("H264")};
    H264FmtpParams local;
    local.parse(ZQString("profile-level-id=420016;max-br=512"));
    if (session->setCapabilities(codecs, local) != 0)
        abort();

    size_t at = 0;
    int parts = 0;
    while (at <= input.size() && parts++ < 8) {
        size_t end = input.find('\0', at);
        std::string part = input.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? input.size() + 1 : end + 1;
        bool asAnswer = !part.empty() && (static_cast<unsigned char>(part[0]) & 1) && part[0] != 'v';
        if (asAnswer) {
            std::string offer;
            if (session->appendSdp(nullptr, offer) == 0)
                checkRoundTrip(offer);
            part.erase(0, 1);
        }
        if (session->takeReceivedBody(part) != 0)
            continue;
        (void)session->getStreamChange(0);
        (void)session->getStreamChange(1);
        H264FmtpParams remote;
        if (session->getRemoteVideoFmtp(&remote)) {
            (void)remote.level();
            (void)remote.build();
            (void)remote.sameProfile(local.profileLevelId);
        }
        oa::Session* engine = session->offerAnswer();
        for (size_t i = 0; i < engine->streamCount(); ++i) {
            const oa::StreamStatus* status = engine->status(i);
            if (status != nullptr && status->state == oa::STREAM_REMOVED && (i & 1))
                engine->resetStream(i);
            if (sdp::Media* media = engine->localMedia(i))
                media->port = 10002 + 2 * static_cast<int>(i);
        }
        if (!asAnswer) {
            session->setVideoProfile(local);
            std::string answer;
            if (session->appendSdp(nullptr, answer) == 0)
                checkRoundTrip(answer);
        }
    }
    return 0;
}
