// The toolkit layer's SDP model (parse, encode, bounds) and its offer-answer
// engine (answers built from capabilities, stream states over re-offers,
// answers to our own offers).
#include <gtest/gtest.h>

#include <string>

#include "protocols/sip/toolkit/OfferAnswer.h"
#include "protocols/sip/toolkit/SdpMessage.h"

namespace {

// Tests the SDP model alone and then the session built on it. Remote offers are a fixed header
// plus media blocks, and our side is one set of capabilities. The session combines the two into
// local media and a state for the stream at each index, and messageToSend() turns the local side
// into text. It remembers the last exchange, so the order of setReceived() and messageToSend()
// decides what the states and versions mean.
std::string offer(const std::string& audio, const std::string& video = "", const std::string& address = "10.0.0.9")
{
    std::string text = "v=0\r\no=alice 1 1 IN IP4 " + address + "\r\ns=call\r\nc=IN IP4 " + address + "\r\nt=0 0\r\n";
    text += audio;
    text += video;
    return text;
}

// 8 and 0 are static payloads and need no rtpmap. 97 and 96 differ from the 111 and 101 in
// capabilities(), and 0-15 from its 0-16, so an answer shows whose values it took.
const char* kAudio = "m=audio 4000 RTP/AVP 8 0 97 96\r\n"
                     "a=rtpmap:97 speex/8000\r\na=rtpmap:96 telephone-event/8000\r\na=fmtp:96 0-15\r\n";
// Offers H264 twice against a single H264 capability. Text added after a media block belongs to
// that block, which the tests use to set its mode.
const char* kVideo = "m=video 4002 RTP/AVP 98 100\r\na=rtpmap:98 H264/90000\r\na=rtpmap:100 H264/90000\r\n"
                     "a=fmtp:98 profile-level-id=42e01f\r\n";

sdp::Message capabilities()
{
    sdp::Message caps;
    caps.origin = sdp::Origin{"MG", "2630303", "2630303", "IN", "IP4", "10.0.0.1"};
    caps.connection.address = "10.0.0.1";
    sdp::Media audio;
    audio.type = "audio";
    audio.port = 6000;
    audio.formats = {"0", "8", "111", "101"};
    audio.rtpMaps = {{0, "PCMU", 8000, ""}, {8, "PCMA", 8000, ""}, {111, "speex", 8000, ""},
                     {101, "telephone-event", 8000, ""}};
    // An fmtp entry is kept without its "a=fmtp:" prefix: the payload number, a space, then the
    // parameters.
    audio.fmtps = {"101 0-16"};
    audio.mode = sdp::MODE_SENDRECV;
    sdp::Media video;
    video.type = "video";
    video.port = 6000;
    video.formats = {"99"};
    video.rtpMaps = {{99, "H264", 90000, ""}};
    video.mode = sdp::MODE_SENDRECV;
    caps.media = {audio, video};
    return caps;
}

} // namespace

TEST(SdpMessageTest, ParsesAndEncodesRoundTrip)
{
    sdp::Message message;
    // The added a=sendonly follows the video block, so it sets the mode of media[1] and not that
    // of the audio.
    ASSERT_EQ(sdp::SDP_OK, sdp::Message::parse(offer(kAudio, kVideo) + "a=sendonly\r\n", message));
    ASSERT_EQ(2u, message.media.size());
    EXPECT_EQ("10.0.0.9", message.connection.address);
    EXPECT_EQ("alice", message.origin.user);
    const sdp::Media& audio = message.media[0];
    EXPECT_EQ(4000, audio.port);
    EXPECT_EQ((std::vector<std::string>{"8", "0", "97", "96"}), audio.formats);
    ASSERT_NE(nullptr, audio.findRtpMap(97));
    EXPECT_EQ("speex", audio.findRtpMap(97)->encoding);
    // The offer has no rtpmap for 8; the name comes from the static payload number.
    EXPECT_EQ("PCMA", audio.codecNameByPayload(8));
    EXPECT_EQ((std::vector<std::string>{"96 0-15"}), audio.fmtps);
    EXPECT_EQ(sdp::MODE_SENDONLY, message.media[1].mode);

    // Two encodings are compared, not the encoding with the input. The encoder may write lines its
    // own way, but parsing its text and encoding again must change nothing.
    std::string text;
    ASSERT_EQ(sdp::SDP_OK, message.encode(text));
    sdp::Message again;
    ASSERT_EQ(sdp::SDP_OK, sdp::Message::parse(text, again));
    std::string text2;
    ASSERT_EQ(sdp::SDP_OK, again.encode(text2));
    EXPECT_EQ(text, text2);
    EXPECT_NE(std::string::npos, text.find("m=video 4002 RTP/AVP 98 100\r\n"));
    EXPECT_NE(std::string::npos, text.find("a=fmtp:98 profile-level-id=42e01f\r\n"));
}

TEST(SdpMessageTest, RefusesMalformedAndOversized)
{
    // Sixteen media lines are the most that parse; the first case has just these, and the next
    // adds one more and is too large.
    std::string manyLines;
    for (int i = 0; i < 16; ++i)
        manyLines += "m=audio 0 RTP/AVP 0\r\n";
    // Formats 0 to 31 fill one line to its limit of 32. The fourth case cuts off the line end to
    // add a 33rd, which makes the line bad rather than the whole text too large.
    std::string formats32 = "m=audio 4000 RTP/AVP";
    for (int i = 0; i < 32; ++i)
        formats32 += " " + std::to_string(i);
    formats32 += "\r\n";
    struct Case {
        std::string text;
        int result;
    } cases[] = {
        {offer(manyLines), sdp::SDP_OK},
        {offer(manyLines + "m=audio 0 RTP/AVP 0\r\n"), sdp::SDP_TOO_LARGE},
        {offer(formats32), sdp::SDP_OK},
        {offer(formats32.substr(0, formats32.size() - 2) + " 32\r\n"), sdp::SDP_BAD_LINE},
        {offer(kAudio) + "a=x:" + std::string(4096, 'y') + "\r\n", sdp::SDP_TOO_LARGE},
        {"o=a 1 1 IN IP4 1.2.3.4\r\nv=0\r\n", sdp::SDP_BAD_LINE},          // v= not first
        {"v=0\r\ns=x\r\n", sdp::SDP_BAD_LINE},                              // no origin
        {"v=0\r\no=a 1 1 IN IP4\r\n", sdp::SDP_BAD_LINE},                   // short origin
        {"v=1\r\no=a 1 1 IN IP4 1.2.3.4\r\n", sdp::SDP_BAD_LINE},           // version
        {offer("m=audio 70000 RTP/AVP 0\r\n"), sdp::SDP_BAD_LINE},          // port
        {offer("m=audio -1 RTP/AVP 0\r\n"), sdp::SDP_BAD_LINE},
        {offer("m=audio 4000\r\n"), sdp::SDP_BAD_LINE},                     // no protocol
        // An rtpmap that does not parse maps nothing; the SDP stands.
        {offer("m=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU\r\n"), sdp::SDP_OK},
        {offer("m=audio 4000 RTP/AVP 0\r\na=rtpmap:300 X/8000\r\n"), sdp::SDP_OK},
        {offer("m=audio 4000 RTP/AVP 0\r\nb=AS\r\n"), sdp::SDP_BAD_LINE},
        {offer("m=audio 4000 RTP/AVP 0\r\na=tool:x\x01y\r\n"), sdp::SDP_BAD_LINE},
        {offer("m=audio 4000 RTP/AVP 0\r\nc=IN IP4\r\n"), sdp::SDP_BAD_LINE},
        {offer("garbage\r\n"), sdp::SDP_BAD_LINE},
        {"", sdp::SDP_BAD_LINE},
    };
    for (const Case& c : cases) {
        sdp::Message message;
        EXPECT_EQ(c.result, sdp::Message::parse(c.text, message)) << c.text.substr(0, 200);
        // A refused text must leave no media behind, even when good m= lines came before the
        // failing one, as with the seventeenth line.
        if (c.result != sdp::SDP_OK) {
            EXPECT_TRUE(message.media.empty());
        }
    }
    sdp::Message noRate;
    ASSERT_EQ(sdp::Message::parse(offer("m=audio 4000 RTP/AVP 0 98\r\na=rtpmap:98 x-unknown\r\n"), noRate),
              sdp::SDP_OK);
    ASSERT_EQ(noRate.media.size(), 1u);
    // An rtpmap without a clock rate is dropped, but its payload number stays among the formats,
    // hence no map and two formats.
    EXPECT_TRUE(noRate.media[0].rtpMaps.empty());
    EXPECT_EQ(noRate.media[0].formats.size(), 2u);
    // The encoder refuses to grow past the bound too.
    sdp::Message big;
    big.origin.address = "1.2.3.4";
    sdp::Media media;
    media.type = "audio";
    media.formats = {"0"};
    media.attributes.push_back(sdp::Attribute{"x", std::string(4100, 'z'), true});
    big.media.push_back(media);
    // Filled beforehand to show that a failed encode leaves the caller's string as it was.
    std::string text = "unchanged";
    EXPECT_EQ(sdp::SDP_TOO_LARGE, big.encode(text));
    EXPECT_EQ("unchanged", text);
}

TEST(OfferAnswerTest, AnswersFromCapabilitiesInOfferOrder)
{
    oa::Session session;
    ASSERT_EQ(oa::OA_OK, session.setCapabilities(capabilities()));
    // The third medium has no counterpart in the capabilities but still takes a place, so that the
    // stream indexes match the m= lines of the offer.
    ASSERT_EQ(oa::OA_OK, session.setReceived(offer(kAudio, kVideo + std::string("m=application 5000 UDP/BFCP *\r\n"))));
    ASSERT_EQ(3u, session.streamCount());
    const sdp::Media* audio = session.localMedia(0);
    ASSERT_NE(nullptr, audio);
    // Offer order; dynamic payloads take the offerer's numbers, their fmtp too.
    EXPECT_EQ((std::vector<std::string>{"8", "0", "97", "96"}), audio->formats);
    ASSERT_NE(nullptr, audio->findRtpMap(97));
    EXPECT_EQ("speex", audio->findRtpMap(97)->encoding);
    // The number is the offer's 96, while the value is our 0-16 from "101 0-16"; the offered 0-15
    // is not taken over.
    EXPECT_EQ((std::vector<std::string>{"96 0-16"}), audio->fmtps);
    EXPECT_EQ(6000, audio->port);
    // One capability format serves one offered format; no line for an
    // unknown media type.
    EXPECT_EQ((std::vector<std::string>{"98"}), session.localMedia(1)->formats);
    EXPECT_EQ(98, session.localMedia(1)->rtpMaps.at(0).payload);
    EXPECT_EQ(0, session.localMedia(2)->port);
    EXPECT_TRUE(session.localMedia(2)->formats.empty());
    EXPECT_EQ(oa::STREAM_REMOVED, session.status(2)->state);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(session.status(i)->isNew);
        EXPECT_EQ(oa::STREAM_ACTIVE, session.status(i)->state);
    }

    // The port is set between receiving the offer and sending the answer, and the text then
    // carries 10002 in place of the 6000 from the capabilities.
    session.localMedia(0)->port = 10002;
    std::string answer;
    ASSERT_EQ(oa::OA_OK, session.messageToSend(answer));
    EXPECT_NE(std::string::npos, answer.find("m=audio 10002 RTP/AVP 8 0 97 96\r\n"));
    // The refused stream has no local formats, so the line repeats the offered "*" with port 0.
    EXPECT_NE(std::string::npos, answer.find("m=application 0 UDP/BFCP *\r\n"));
    sdp::Message parsed;
    EXPECT_EQ(sdp::SDP_OK, sdp::Message::parse(answer, parsed));
}

TEST(OfferAnswerTest, NoCommonCodecRefusesTheLine)
{
    oa::Session session;
    session.setCapabilities(capabilities());
    // The name speex matches, but 16000 is not our clock rate of 8000, so the two are different
    // codecs and no format is left.
    ASSERT_EQ(oa::OA_OK, session.setReceived(offer("m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 speex/16000\r\n")));
    ASSERT_EQ(1u, session.streamCount());
    EXPECT_EQ(0, session.localMedia(0)->port);
    EXPECT_TRUE(session.localMedia(0)->formats.empty());
    std::string answer;
    ASSERT_EQ(oa::OA_OK, session.messageToSend(answer));
    // An m= line needs a format even when it is refused, so the offered 97 is repeated.
    EXPECT_NE(std::string::npos, answer.find("m=audio 0 RTP/AVP 97\r\n"));
}

TEST(OfferAnswerTest, StreamStatesOverReOffers)
{
    oa::Session session;
    session.setCapabilities(capabilities());
    // This first exchange is the baseline for the steps; without it, the first step would report a
    // new stream instead of a refresh.
    ASSERT_EQ(oa::OA_OK, session.setReceived(offer(kAudio)));
    std::string sent;
    ASSERT_EQ(oa::OA_OK, session.messageToSend(sent));
    std::string firstVersion = session.local().origin.version;

    struct Step {
        std::string sdp;
        int state;
        bool isNew, isModified, isRemoved;
        unsigned mask;
        bool versionChanges;
    } steps[] = {
        {offer(kAudio), oa::STREAM_ACTIVE, false, false, false, 0, false},                   // refresh
        {offer(kAudio) + "a=sendonly\r\n", oa::STREAM_HELD, false, true, false, oa::kChangeMode, true},
        {offer(kAudio) + "a=inactive\r\n", oa::STREAM_HELD, false, true, false, oa::kChangeMode, true},
        {offer(kAudio), oa::STREAM_RESUMED, false, true, false, oa::kChangeMode, true},
        {offer(kAudio, "", "0.0.0.0"), oa::STREAM_HELD, false, true, false, oa::kChangeAddress, false},
        {offer(kAudio), oa::STREAM_RESUMED, false, true, false, oa::kChangeAddress, false},
        {offer(kAudio) + "a=recvonly\r\n", oa::STREAM_ACTIVE, false, true, false, oa::kChangeMode, true},
        {offer("m=audio 4000 RTP/AVP 0\r\n"), oa::STREAM_ACTIVE, false, true, false,
         oa::kChangeMode | oa::kChangeFormats, true},
        {offer("m=audio 0 RTP/AVP 0\r\n"), oa::STREAM_REMOVED, false, false, true, 0, true},
        {offer("m=audio 4100 RTP/AVP 0\r\n"), oa::STREAM_ACTIVE, true, false, false, 0, true},
    };
    std::string version = firstVersion;
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        ASSERT_EQ(oa::OA_OK, session.setReceived(step.sdp));
        const oa::StreamStatus* status = session.status(0);
        ASSERT_NE(nullptr, status);
        EXPECT_EQ(step.state, status->state);
        EXPECT_EQ(step.isNew, status->isNew);
        EXPECT_EQ(step.isModified, status->isModified);
        EXPECT_EQ(step.isRemoved, status->isRemoved);
        EXPECT_EQ(step.mask, status->changeMask);
        ASSERT_EQ(oa::OA_OK, session.messageToSend(sent));
        EXPECT_EQ(step.versionChanges, session.local().origin.version != version);
        // Carried forward, so that each step tells whether its own answer changed the version.
        version = session.local().origin.version;
    }
    // The answer keeps the port the caller gave the stream.
    session.localMedia(0)->port = 10006;
    ASSERT_EQ(oa::OA_OK, session.setReceived(offer("m=audio 4100 RTP/AVP 0\r\na=sendonly\r\n")));
    EXPECT_EQ(10006, session.localMedia(0)->port);
    // Our side mirrors the offer: the peer only sends, so we only receive.
    EXPECT_EQ(sdp::MODE_RECVONLY, session.localMedia(0)->mode);
}

TEST(OfferAnswerTest, OwnOfferAndItsAnswer)
{
    oa::Session session;
    std::string text;
    // With neither capabilities nor an offer there is nothing to build a text from.
    EXPECT_EQ(oa::OA_NO_CAPABILITIES, session.messageToSend(text));
    session.setCapabilities(capabilities());
    // No offer was received, so this text is our own offer, and the next SDP that parses is taken
    // as its answer.
    ASSERT_EQ(oa::OA_OK, session.messageToSend(text));
    EXPECT_TRUE(session.offerPending());
    EXPECT_NE(std::string::npos, text.find("m=audio 6000 RTP/AVP 0 8 111 101\r\n"));
    EXPECT_EQ(oa::OA_BAD_SDP, session.setReceived("not sdp"));
    // A text that does not parse leaves the offer open, and the proper answer can still follow.
    EXPECT_TRUE(session.offerPending());

    ASSERT_EQ(oa::OA_OK, session.setReceived(offer("m=audio 4000 RTP/AVP 8\r\n", "m=video 0 RTP/AVP 99\r\n")));
    EXPECT_FALSE(session.offerPending());
    ASSERT_EQ(2u, session.streamCount());
    EXPECT_TRUE(session.status(0)->isNew);
    EXPECT_EQ(oa::STREAM_REMOVED, session.status(1)->state);
    EXPECT_EQ(4000, session.remoteMedia(0)->port);
    // The answer picked 8 alone, yet our local list keeps the four formats we offered.
    EXPECT_EQ((std::vector<std::string>{"0", "8", "111", "101"}), session.localMedia(0)->formats);

    // A re-offer of ours: same content keeps the version, a change raises it.
    std::string version = session.local().origin.version;
    ASSERT_EQ(oa::OA_OK, session.messageToSend(text));
    EXPECT_EQ(version, session.local().origin.version);
    // The answer has one m= line for our two. The second stream, already refused, stays removed.
    ASSERT_EQ(oa::OA_OK, session.setReceived(offer("m=audio 4000 RTP/AVP 8\r\na=sendonly\r\n")));
    EXPECT_EQ(oa::STREAM_HELD, session.status(0)->state);
    EXPECT_EQ(oa::STREAM_REMOVED, session.status(1)->state); // missing from the answer
    // The new mode is the one change since the last text, so the version goes up by exactly one.
    session.localMedia(0)->mode = sdp::MODE_SENDONLY;
    ASSERT_EQ(oa::OA_OK, session.messageToSend(text));
    EXPECT_EQ(std::to_string(std::stoull(version) + 1), session.local().origin.version);
}
