// Message and address helpers: header text (and what it refuses to carry),
// address comparison, parameters, the readers of received messages and the
// masking of credentials in stack log lines, the SDP dump.
#include <gtest/gtest.h>

#include <string>

#include "PLQMGUtils/ZQMBString.h"
#include "protocols/sip/SipHelpers.h"
#include "protocols/sip/sipManager.h"
#include "protocols/sip/toolkit/SdpMessage.h"
#include "protocols/sip/toolkit/SipToolkit.h"
#include "tests/core/LogCapture.h"

namespace {

// The std::string is built within the return expression, so the temporary that toMultiByte() may
// yield is still alive when its characters are copied.
std::string s(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

// Gives null for text the toolkit refuses, so tests that read the result assert the pointer first.
// The length is passed along, so the decoder need not look for a terminating zero.
std::unique_ptr<siptk::Message> decode(const std::string& text)
{
    return siptk::Message::decode(text.data(), text.size());
}

// Builds a bodiless request around extra header lines. The extra text lands between CSeq and
// Content-Length, so it must be whole lines, each ending in CRLF; an empty string leaves a message
// with neither Contact nor Expires.
std::string request(const std::string& extra)
{
    return "OPTIONS sip:gw@10.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bK1\r\n"
           "From: \"Alice\" <sip:alice@10.0.0.9:5070>;tag=1\r\n"
           "To: <sip:gw@10.0.0.1>\r\n"
           "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
}

} // namespace

TEST(SipHelpersTest, BuildPartyHeaderTable)
{
    // An empty From display name becomes "KVR". A To user that already holds an @ replaces the
    // host and port, and a host with its own port keeps it. In hostile text, CR and LF are dropped
    // everywhere; a display name gets its quotes and backslashes escaped, a user part is
    // percent-encoded, and a host loses the > and the space. The last host thus shrinks to hX:1,
    // whose colon counts as a port, so 5060 is not appended.
    struct Case {
        int kind;
        const char* display;
        const char* user;
        const char* host;
        const char* port;
        const char* expected;
    } cases[] = {
        {SIP_PARTY_FROM, "", "1000", "10.0.0.5", "5060", "From: \"KVR\" <sip:1000@10.0.0.5:5060>"},
        {SIP_PARTY_FROM, "Bob", "bob", "host", "", "From: \"Bob\" <sip:bob@host>"},
        {SIP_PARTY_TO, "", "bob@example.org", "10.0.0.5", "5060", "To:<sip:bob@example.org>"},
        {SIP_PARTY_TO, "", "bob", "10.0.0.5:5070", "5060", "To:<sip:bob@10.0.0.5:5070>"},
        {SIP_PARTY_CONTACT, "", "", "10.0.0.5", "5060", "Contact:<sip:10.0.0.5:5060>"},
        // Nothing a configured text holds can end the header or the URI.
        {SIP_PARTY_FROM, "A\"B\\C\r\nX-Evil: 1", "u", "h", "", "From: \"A\\\"B\\\\CX-Evil: 1\" <sip:u@h>"},
        {SIP_PARTY_TO, "", "a b>\r\nX: 1", "h", "", "To:<sip:a%20b%3EX%3A%201@h>"},
        {SIP_PARTY_TO, "", "u", "h>\r\nX: 1", "5060", "To:<sip:u@hX:1>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(s(buildPartyHeader(c.kind, ZQString(c.display), ZQString(c.user), ZQString(c.host),
                                     ZQString(c.port))),
                  c.expected);
    }
}

TEST(SipHelpersTest, IsSameAddressTable)
{
    sipManager::getInstance()->setDefaultMgAddress(ZQString("10.9.9.9"));
    // A missing port counts as 5060, which is why 5070 against no port differs. A * matches any
    // port on either side, ports compare as numbers (05060 equals 5060), and host names compare
    // without regard to case.
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5:5060", true},
        {"10.0.0.5:5070", "10.0.0.5", false},
        {"10.0.0.5:*", "10.0.0.5:7000", true},
        {"10.0.0.5:5060", "10.0.0.5:*", true},
        {"10.0.0.5:05060", "10.0.0.5:5060", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"127.0.0.1:5060", "10.9.9.9", true},
        {"Host.Example:5060", "host.example", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(isSameAddress(ZQString(c.a), ZQString(c.b)), c.same);
    }
}

TEST(SipHelpersTest, GetParameterTable)
{
    // Parameters are separated by semicolons and found at any position. An absent name and a name
    // without a value both give an empty string, so a caller cannot tell them apart by the result.
    struct Case {
        const char* text;
        const char* name;
        const char* value;
    } cases[] = {
        {"profile-level-id=42e01f;packetization-mode=1", "packetization-mode", "1"},
        {"profile-level-id=42e01f;packetization-mode=1", "profile-level-id", "42e01f"},
        {"a=1;b=2", "c", ""},
        {"max-br=512", "max-br", "512"},
        {"x", "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.name);
        EXPECT_EQ(s(getParameter(ZQString(c.text), ZQString(c.name))), c.value);
    }
}

TEST(SipHelpersTest, HostNamesAndUnchangedAddresses)
{
    // Only text that would need a lookup counts as a host name; the wildcard, a dotted address and
    // an empty string do not.
    EXPECT_TRUE(isHostName(ZQString("proxy.example")));
    EXPECT_FALSE(isHostName(ZQString("*")));
    EXPECT_FALSE(isHostName(ZQString("10.0.0.1")));
    EXPECT_FALSE(isHostName(ZQString("")));
    EXPECT_EQ(s(resolveAddress(ZQString("*"))), "*");
    EXPECT_EQ(s(resolveAddress(ZQString("10.0.0.1:5070"))), "10.0.0.1:5070");
    // Only the host part is replaced; the port is carried over to the result.
    EXPECT_EQ(s(resolveAddress(ZQString("localhost:5070"))), "127.0.0.1:5070");
    EXPECT_EQ(s(dnsResolve(ZQString("10.0.0.1"))), "10.0.0.1");
}

TEST(SipHelpersTest, HostAddressIsNeverLoopback)
{
    ZQString own = getHostAddress(ZQString("localhost"));
    // The address itself depends on the machine, so just the first four characters are checked,
    // even though the input names the loopback host.
    EXPECT_NE(s(own).compare(0, 4, "127."), 0) << s(own);
}

TEST(SipHelpersTest, ReadersOfAReceivedMessage)
{
    auto msg = decode(request("Contact: <sip:alice@10.0.0.9:5070>;expires=300\r\nExpires: 60\r\n"));
    ASSERT_TRUE(msg);
    EXPECT_EQ(s(getViaAddress(msg.get())), "10.0.0.9:5070");
    EXPECT_EQ(s(getPartyAddress(msg.get(), siptk::HEADERTYPE_FROM, SIP_PART_USER)), "alice");
    // The host part includes the port when the URI has one; the To header below has none and
    // yields the bare address.
    EXPECT_EQ(s(getPartyAddress(msg.get(), siptk::HEADERTYPE_FROM, SIP_PART_HOST)), "10.0.0.9:5070");
    EXPECT_EQ(s(getPartyAddress(msg.get(), siptk::HEADERTYPE_FROM, SIP_PART_DISPLAY_NAME)), "Alice");
    EXPECT_EQ(s(getPartyAddress(msg.get(), siptk::HEADERTYPE_TO, SIP_PART_HOST)), "10.0.0.1");
    // Both sources are present with different values: the expires parameter of the Contact (300)
    // wins over the Expires header (60).
    int expires = 0;
    EXPECT_TRUE(getExpires(msg.get(), expires));
    EXPECT_EQ(expires, 300);
    EXPECT_FALSE(isContactStar(msg.get()));
    EXPECT_FALSE(hasSdpBody(msg.get()));

    // A star Contact has no expires parameter, so the header supplies the value. The variable
    // still holds 300 from above, so reading 0 proves it was written.
    auto star = decode(request("Contact: *\r\nExpires: 0\r\n"));
    ASSERT_TRUE(star);
    EXPECT_TRUE(isContactStar(star.get()));
    EXPECT_TRUE(getExpires(star.get(), expires));
    EXPECT_EQ(expires, 0);

    auto none = decode(request(""));
    ASSERT_TRUE(none);
    // The return value is what separates no expiry at all from an expiry of 0, which returned true
    // above.
    EXPECT_FALSE(getExpires(none.get(), expires));
    EXPECT_TRUE(s(getViaAddress(nullptr)).empty());
}

// The whole message still decodes with a name of 248 characters; the limit shows in the reader,
// which keeps the first 200 and leaves out the surrounding quotes.
TEST(SipHelpersTest, LongDisplayNameIsCutTo200)
{
    std::string name(248, 'n');
    std::string text = "OPTIONS sip:gw@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bK2\r\nFrom: \"" + name +
                       "\" <sip:a@h>;tag=1\r\nTo: <sip:gw@h>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n"
                       "Content-Length: 0\r\n\r\n";
    auto msg = decode(text);
    ASSERT_TRUE(msg);
    std::string got = s(getPartyAddress(msg.get(), siptk::HEADERTYPE_FROM, SIP_PART_DISPLAY_NAME));
    EXPECT_EQ(got, name.substr(0, 200));
}

TEST(SipHelpersTest, OversizedOrBrokenMessagesAreNotDecoded)
{
    // Apart from the padding header this is the same well-formed request that decodes elsewhere,
    // so its size alone causes the refusal.
    std::string big = request(std::string("X-Pad: ") + std::string(70000, 'a') + "\r\n");
    EXPECT_FALSE(decode(big));
    EXPECT_FALSE(decode("not sip at all\r\n\r\n"));
    EXPECT_FALSE(decode(""));
}

TEST(SipHelpersTest, CredentialsAreMaskedInLogText)
{
    // Covers a quoted and an unquoted response value, a header name in lower case, and an
    // unrelated header whose response text must survive.
    std::string text = "REGISTER sip:r SIP/2.0\r\n"
                       "Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", response=\"0123abcd\", "
                       "uri=\"sip:r\"\r\n"
                       "proxy-authorization: Digest response=deadbeef,nonce=x\r\n"
                       "X-Note: response=\"visible\"\r\n";
    std::string masked = siptk::maskCredentials(text);
    EXPECT_EQ(masked.find("0123abcd"), std::string::npos);
    EXPECT_EQ(masked.find("deadbeef"), std::string::npos);
    // Masking replaces just the value: the quotes and the parameters after it stay, so the log
    // line remains readable.
    EXPECT_NE(masked.find("response=\"***\", uri"), std::string::npos) << masked;
    EXPECT_NE(masked.find("response=\"visible\""), std::string::npos);
    EXPECT_NE(masked.find("nonce=\"n\""), std::string::npos);
}

TEST(SipHelpersTest, DumpSdpWritesSomeFieldsOfOffersAndAnswers)
{
    sdp::Message message;
    ASSERT_EQ(sdp::Message::parse("v=0\r\no=MG 2630303 2630304 IN IP4 192.0.2.7\r\ns=Kivara\r\nc=IN IP4 192.0.2.9\r\n"
                                  "t=3000 4000\r\nm=audio 10002 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
                                  "m=video 0 RTP/SAVP 96\r\n",
                                  message),
              sdp::SDP_OK);
    // Listed in the order the dump writes them. Labels such as version, address and port repeat,
    // so position tells them apart. The rtpmap attribute has no entry, since the dump does not
    // write it.
    const char* const fields[] = {"version field     : 0\n", "session           : Kivara\n", "origin  field:\n",
                                  " username         : MG\n", " session id       : 2630303\n",
                                  " version          : 2630304\n", " address          : 192.0.2.7\n",
                                  "connection field:\n", " nettype enum     : 0\n", " addr type enum   : 0\n",
                                  " address          : 192.0.2.9\n", "Session Time 0:\n", " start            : 3000\n",
                                  " end              : 4000\n", "Media Descr 0:\n", " media type enum  : 0\n",
                                  " port             : 10002\n", " protocol enum    : 0\n",
                                  " format 0         : 0\n", " format 1         : 101\n", "Media Descr 1:\n",
                                  " media type enum  : 1\n", " port             : 0\n", " protocol enum    : 1\n",
                                  " format 0         : 96\n"};
    for (bool offer : {true, false}) {
        SCOPED_TRACE(offer ? "offer" : "answer");
        // A fresh capture for each pass keeps the offer's lines out of the answer's count.
        LogCapture log;
        dumpSdp(message, offer);
        std::vector<std::string> lines = log.lines();
        // One heading line plus one line per field, 26 in all. This must be an ASSERT, because the
        // loop below indexes lines[i + 1] without a further check.
        ASSERT_EQ(lines.size(), 1 + sizeof fields / sizeof fields[0]);
        EXPECT_NE(lines[0].find(offer ? "-- Some fields from offer SDP message: --" : "-- Some fields from answer SDP message: --"),
                  std::string::npos)
            << lines[0];
        for (size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
            std::string want = fields[i];
            // Drops the trailing newline of the expected text, as each captured line is searched
            // on its own.
            want.pop_back();
            EXPECT_NE(lines[i + 1].find(want), std::string::npos) << lines[i + 1] << " / " << want;
        }
    }
    // These numbers continue the ones in the dump, where IP4 and RTP/AVP gave 0 and RTP/SAVP gave
    // 1. The protocol name is given in lower case here.
    EXPECT_EQ(sdpEnumOf(SDP_ENUM_ADDR_TYPE, "IP6"), 1);
    EXPECT_EQ(sdpEnumOf(SDP_ENUM_MEDIA, "message"), 5);
    EXPECT_EQ(sdpEnumOf(SDP_ENUM_PROTOCOL, "udp"), 2);
}
