// SDP sessions of the calls: capabilities per codec list, the H.264 format
// parameters, video profiles, received bodies, stream changes and the codec
// approval of answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "protocols/sip/SDPSession.h"
#include "protocols/sip/toolkit/SipToolkit.h"

namespace {

// Takes an SDPSession through the steps of a call: create, capabilities, a received body, then the
// text to send, which is searched for exact lines. The helpers turn literals into the types the
// session takes, and the fixture holds one session with its manager. Stream changes are judged
// against the exchange before, so a received body has to be answered before the next one arrives.
// The H.264 parameters are also tested without a session.
std::string s(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

// Keeps the order of the names, because the payloads on the m= line follow it: speex before G711u
// gives "111 0".
std::vector<ZQString> codecs(std::initializer_list<const char*> names)
{
    std::vector<ZQString> out;
    for (const char* name : names)
        out.push_back(ZQString(name));
    return out;
}

// The session lines, the o= version among them, are the same in each offer. A stream change
// therefore has to show in the media lines alone.
std::string offerText(const std::string& media)
{
    return "v=0\r\no=alice 1 1 IN IP4 10.0.0.9\r\ns=call\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\n" + media;
}

// The session is given a pointer to the manager, so the manager is declared first: members are
// destroyed in reverse order, and the fixture lets go of its session before the manager ends.
struct SessionFixture : ::testing::Test {
    SdpManager manager{8};
    SDPSessionPtr session{new SDPSession(&manager)};
    // Returns void because the ASSERT macros leave the function with a plain return. With fmtp
    // null, the parameters keep their defaults.
    void make(std::initializer_list<const char*> names, bool video = true, const char* fmtp = nullptr)
    {
        ASSERT_EQ(0, session->create(nullptr, ZQString("10.0.0.1"), video));
        H264FmtpParams params;
        if (fmtp != nullptr)
            params.parse(ZQString(fmtp));
        ASSERT_EQ(0, session->setCapabilities(codecs(names), params));
    }
};

} // namespace

TEST(H264FmtpParamsTest, ParseLevelAndBuild)
{
    H264FmtpParams defaults;
    EXPECT_EQ(" profile-level-id=42000a;packetization-mode=0", s(defaults.build()));
    EXPECT_EQ(10, defaults.level());
    EXPECT_EQ(0, defaults.maxBrBps);

    // The level is the last two of six hex digits: 1F gives 31, 17 gives 23. A digit that is not
    // hex, a short id or an empty one gives 0.
    struct Case {
        const char* profileLevelId;
        int level;
    } levels[] = {{"42001F", 31}, {"42001f", 31}, {"420017", 23}, {"42000a", 10}, {"420016", 22},
                  {"4200g1", 0},  {"42001", 0},   {"", 0}};
    for (const Case& c : levels) {
        H264FmtpParams p;
        p.profileLevelId = ZQString(c.profileLevelId);
        EXPECT_EQ(c.level, p.level()) << c.profileLevelId;
    }

    H264FmtpParams parsed;
    parsed.parse(ZQString("packetization-mode=1;profile-level-id=42e01f;max-br=512;sprop-parameter-sets=Z0IA,aM4"));
    EXPECT_EQ("42e01f", s(parsed.profileLevelId));
    EXPECT_EQ("1", s(parsed.packetizationMode));
    EXPECT_EQ("Z0IA,aM4", s(parsed.spropParameterSets));
    // max-br counts in thousands of bits per second, so 512 becomes 512000.
    EXPECT_EQ(512000, parsed.maxBrBps);
    EXPECT_EQ(31, parsed.level());
    // The raw text wins when building.
    EXPECT_EQ(" packetization-mode=1;profile-level-id=42e01f;max-br=512;sprop-parameter-sets=Z0IA,aM4",
              s(parsed.build()));
    // The profile is decided by the leading 42 against 4d. The e0 and 1f that follow differ from
    // 00 and 0a here without making it another profile.
    EXPECT_TRUE(parsed.sameProfile(ZQString("42000a")));
    EXPECT_FALSE(parsed.sameProfile(ZQString("4d001f")));

    // No text was parsed into this one, so build() puts the fields together. An empty id falls
    // back to 42000a, and max-br is added once it is set.
    H264FmtpParams set;
    set.setProfileLevelId(ZQString());
    EXPECT_EQ("42000a", s(set.profileLevelId));
    set.setProfileLevelId(ZQString("4d0028"));
    set.maxBr = ZQString("300");
    EXPECT_EQ(" profile-level-id=4d0028;packetization-mode=0;max-br=300", s(set.build()));
}

TEST_F(SessionFixture, CapabilitiesPerCodecList)
{
    // Video needs both H264 in the list and the video flag, so the third case has no m=video. A
    // codec without a mapping, such as GSM, is left out and the rest stand. The bandwidth lines
    // belong to video: max-br=512 gives 612 there, but no b= line in the last case, which has
    // audio only.
    struct Case {
        std::initializer_list<const char*> names;
        bool video;
        const char* fmtp;
        std::vector<std::string> lines; // expected in the text, in this order
        std::vector<std::string> absent;
    } cases[] = {
        {{"G711u", "G711a", "speex", "H264"}, true, nullptr,
         {"o=MG 2630303 2630303 IN IP4 10.0.0.1\r\n", "s=Kivara 2,0,1,19\r\n", "c=IN IP4 10.0.0.1\r\n", "t=0 0\r\n",
          "m=audio 6000 RTP/AVP 0 8 111 101\r\n", "a=rtpmap:0 PCMU/8000\r\n", "a=rtpmap:8 PCMA/8000\r\n",
          "a=rtpmap:111 speex/8000\r\n", "a=rtpmap:101 telephone-event/8000\r\n", "a=fmtp:101 0-16\r\n",
          "a=sendrecv\r\n", "m=video 6000 RTP/AVP 99\r\n", "a=rtpmap:99 H264/90000\r\n", "a=sendrecv\r\n"},
         {"b="}},
        {{"speex", "G711u"}, true, nullptr, {"m=audio 6000 RTP/AVP 111 0 101\r\n"}, {"m=video"}},
        {{"H264", "G711a"}, false, nullptr, {"m=audio 6000 RTP/AVP 8 101\r\n"}, {"m=video"}},
        {{"H264"}, true, "profile-level-id=420016;max-br=512",
         {"b=AS:612\r\n", "b=CT:612\r\n", "m=video 6000 RTP/AVP 99\r\n"}, {"m=audio"}},
        {{"G711u", "GSM"}, true, "max-br=512", {"m=audio 6000 RTP/AVP 0 101\r\n"}, {"b=", "m=video"}},
    };
    for (const Case& c : cases) {
        SDPSessionPtr one(new SDPSession(&manager));
        ASSERT_EQ(0, one->create(nullptr, ZQString("10.0.0.1"), c.video));
        H264FmtpParams params;
        if (c.fmtp != nullptr)
            params.parse(ZQString(c.fmtp));
        ASSERT_EQ(0, one->setCapabilities(codecs(c.names), params));
        std::string text;
        ASSERT_EQ(0, one->appendSdp(&one->getCapabilities(), text));
        // Each search starts behind the last match, which makes the order count and lets
        // a=sendrecv be expected twice, once per medium. A missing line leaves the position alone,
        // so the lines after it are still checked.
        size_t at = 0;
        for (const std::string& line : c.lines) {
            size_t found = text.find(line, at);
            EXPECT_NE(std::string::npos, found) << line << " in\n" << text;
            if (found != std::string::npos)
                at = found + line.size();
        }
        for (const std::string& line : c.absent)
            EXPECT_EQ(std::string::npos, text.find(line)) << line << " in\n" << text;
    }
}

TEST_F(SessionFixture, CapabilitiesFailureIsReportedAndNothingInstalled)
{
    // create() takes the address as it is; the bad one is noticed when the capabilities are built
    // from it.
    ASSERT_EQ(0, session->create(nullptr, ZQString("bad address"), true));
    EXPECT_NE(0, session->setCapabilities(codecs({"G711u"}), H264FmtpParams()));
    EXPECT_TRUE(session->getCapabilities().media.empty());
    std::string text;
    EXPECT_NE(0, session->appendSdp(nullptr, text));
    EXPECT_TRUE(text.empty());
    // Without a manager nothing is made, and later steps fail.
    SDPSessionPtr orphan(new SDPSession(nullptr));
    // The result of create() does not tell that the manager is missing; the null offerAnswer()
    // does.
    EXPECT_EQ(0, orphan->create(nullptr, ZQString("10.0.0.1"), false));
    EXPECT_EQ(nullptr, orphan->offerAnswer());
    EXPECT_NE(0, orphan->setCapabilities(codecs({"G711u"}), H264FmtpParams()));
}

TEST_F(SessionFixture, AnswerApprovesCodecsLikeTheOfferer)
{
    // Our own numbers are 111 for speex and 101 for telephone-event. The answer has to use the
    // offer's 97 and 100 instead, and its order, 8 before 0.
    make({"G711u", "G711a", "speex", "H264"});
    ASSERT_EQ(0, session->takeReceivedBody(offerText(
                     "m=audio 4000 RTP/AVP 8 0 97 100\r\na=rtpmap:97 speex/8000\r\na=rtpmap:100 telephone-event/8000\r\n"
                     "m=video 4002 RTP/AVP 98 96\r\na=rtpmap:98 H264/90000\r\na=rtpmap:96 H264/90000\r\n"
                     "a=fmtp:98 profile-level-id=42e01f;packetization-mode=1\r\n")));
    H264FmtpParams remote;
    ASSERT_TRUE(session->getRemoteVideoFmtp(&remote));
    EXPECT_EQ("42e01f", s(remote.profileLevelId));
    EXPECT_EQ("1", s(remote.packetizationMode));

    // This differs from the remote profile so that the answer shows which one was used. max-br=512
    // appears as b=TIAS:512000 and as b=AS:513, not as the 612 that the capabilities carry.
    H264FmtpParams local;
    local.parse(ZQString("profile-level-id=420016;max-br=512"));
    session->setVideoProfile(local);
    std::string answer;
    ASSERT_EQ(0, session->appendSdp(nullptr, answer));
    EXPECT_NE(std::string::npos, answer.find("m=audio 6000 RTP/AVP 8 0 97 100\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("a=rtpmap:97 speex/8000\r\n"));
    EXPECT_NE(std::string::npos, answer.find("a=fmtp:100 0-16\r\n"));
    // One video codec, its fmtp and bandwidths from the local profile.
    EXPECT_NE(std::string::npos, answer.find("m=video 6000 RTP/AVP 98\r\nb=AS:513\r\nb=TIAS:512000\r\n")) << answer;
    EXPECT_NE(std::string::npos, answer.find("a=fmtp:98 profile-level-id=420016;max-br=512\r\n"));
    H264FmtpParams back;
    ASSERT_TRUE(session->getLocalVideoFmtp(&back));
    // Level 22 is hex 16 from the local 420016; the remote 42e01f would give 31.
    EXPECT_EQ(22, back.level());
}

TEST_F(SessionFixture, StreamChangesAndModes)
{
    make({"G711u", "H264"});
    const std::string video = "m=video 4002 RTP/AVP 99\r\na=rtpmap:99 H264/90000\r\n";
    EXPECT_EQ(SDP_CHANGE_NONE, session->getStreamChange(0));
    ASSERT_EQ(0, session->takeReceivedBody(offerText("m=audio 4000 RTP/AVP 0\r\n" + video)));
    EXPECT_EQ(SDP_CHANGE_NEW, session->getStreamChange(0));
    EXPECT_EQ(SDP_CHANGE_NEW, session->getStreamChange(1));
    std::string answer;
    // Sending the answer completes the first exchange, so the same offer in the first step counts
    // as unchanged rather than new.
    ASSERT_EQ(0, session->appendSdp(nullptr, answer));

    // Each step is compared with the one before it, so reordering them changes the expected
    // values. A sendonly offer is a hold and leaves audioMode at 3, while recvonly turns our mode
    // to MODE_SENDONLY. In the last step the audio port moves from 4000 to 4004, which is a
    // modification, and video port 0 removes the stream.
    struct Step {
        std::string media;
        int audio, video, audioMode, videoMode;
    } steps[] = {
        {"m=audio 4000 RTP/AVP 0\r\n" + video, SDP_CHANGE_UNCHANGED, SDP_CHANGE_UNCHANGED, 3, 3},
        {"m=audio 4000 RTP/AVP 0\r\na=sendonly\r\n" + video, SDP_CHANGE_HELD, SDP_CHANGE_UNCHANGED, 3, 3},
        {"m=audio 4000 RTP/AVP 0\r\n" + video, SDP_CHANGE_RESUMED, SDP_CHANGE_UNCHANGED, 3, 3},
        {"m=audio 4000 RTP/AVP 0\r\na=recvonly\r\n" + video + "a=recvonly\r\n", SDP_CHANGE_MODIFIED,
         SDP_CHANGE_MODIFIED, sdp::MODE_SENDONLY, sdp::MODE_SENDONLY},
        {"m=audio 4000 RTP/AVP 0\r\n" + video, SDP_CHANGE_MODIFIED, SDP_CHANGE_MODIFIED, 3, 3},
        {"m=audio 4004 RTP/AVP 0\r\nm=video 0 RTP/AVP 99\r\n", SDP_CHANGE_MODIFIED, SDP_CHANGE_REMOVED, 3, 3},
    };
    int index = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(index++);
        ASSERT_EQ(0, session->takeReceivedBody(offerText(step.media)));
        EXPECT_EQ(step.audio, session->getStreamChange(0));
        EXPECT_EQ(step.video, session->getStreamChange(1));
        EXPECT_EQ(step.audioMode, session->audioMode);
        EXPECT_EQ(step.videoMode, session->videoMode);
        ASSERT_EQ(0, session->appendSdp(nullptr, answer));
    }
}

TEST_F(SessionFixture, ReceivedBodiesAndPorts)
{
    make({"G711u"});
    EXPECT_EQ(kNoUsableSdp, session->AppDecapsulateRcvdMsg(nullptr));
    std::string big = offerText("m=audio 4000 RTP/AVP 0\r\n");
    // The 6 stands for "a=x:" and the line end, which brings the body to exactly 4096 bytes. The
    // added line is well formed, so length is what gets it refused.
    big += "a=x:" + std::string(4096 - big.size() - 6, 'y') + "\r\n";
    ASSERT_EQ(4096u, big.size());
    EXPECT_EQ(kNoUsableSdp, session->takeReceivedBody(big));
    EXPECT_EQ(kNoUsableSdp, session->takeReceivedBody("v=0\r\nbroken"));

    std::string invite = "INVITE sip:gw@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK1\r\n"
                         "From: <sip:a@10.0.0.9>;tag=1\r\nTo: <sip:gw@10.0.0.1>\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n"
                         "Content-Type: application/sdp\r\n";
    std::string body = offerText("m=audio 4000 RTP/AVP 0\r\n");
    // Content-Length is taken from the body itself, so that the decoded message holds all of it.
    std::string withBody = invite + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    auto message = siptk::Message::decode(withBody.data(), withBody.size());
    ASSERT_NE(nullptr, message);
    EXPECT_EQ(0, session->AppDecapsulateRcvdMsg(message.get()));
    std::string empty = invite + "Content-Length: 0\r\n\r\n";
    auto noBody = siptk::Message::decode(empty.data(), empty.size());
    ASSERT_NE(nullptr, noBody);
    // The Content-Type still says SDP, and a good body was accepted just before. An empty body
    // must not pass on the strength of either.
    EXPECT_EQ(kNoUsableSdp, session->AppDecapsulateRcvdMsg(noBody.get()));

    sdp::Message& caps = session->getCapabilities();
    SDPSession::setMediaPort(caps, 10002, 0);
    EXPECT_EQ(10002, caps.media[0].port);
    // There is one medium here, so index 1 is out of range: the call changes nothing and the first
    // port stays 10002.
    SDPSession::setMediaPort(caps, 10004, 1);
    EXPECT_EQ(10002, caps.media[0].port);
}
