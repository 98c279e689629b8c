// The text forms of the toolkit's address, party and contact records, and
// the CSeq method of its message record: each text is read into a record
// by the toolkit layer's reader and written back by the exported encoder.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sipstackcfg/sstToolkit_internal.h"

namespace {

// Lets unique_ptr give the pool back when a test leaves early through an ASSERT. It is not called
// for a null pointer, so a failed construction is harmless here.
struct PoolDeleter {
    void operator()(SstPool* pool) const { sstPoolDestruct(pool); }
};
using Pool = std::unique_ptr<SstPool, PoolDeleter>;

// One page is enough for most tests, since the encoders return theirs before they come back. The
// result can be null, so tests assert on it before they use it.
Pool makePool(uint32_t pageSize = 1024, uint32_t pages = 1)
{
    return Pool(sstPoolConstruct(pageSize, pages, nullptr, 1, "Encode"));
}

// A text to read and the text the encoder must then write. Forms the encoder normalises, such as
// "SIP:" or the compact "m:", need their own out.
struct RoundTrip {
    const char* in;
    const char* out; // null: the text comes back as it went in
};

const char* expected(const RoundTrip& c)
{
    return c.out != nullptr ? c.out : c.in;
}

TEST(SipstackcfgEncodeTest, AddressTextsComeBackFromTheirRecords)
{
    // The scheme is read in either letter case and written in lower case. An explicit port 0 comes
    // back, so the record tells it apart from a text with no port.
    const RoundTrip cases[] = {
        {"sip:alice@example.com", nullptr},
        {"sips:bob:secret@10.0.0.1:5061;transport=tcp?subject=hi", nullptr},
        {"sip:[2001:db8::1]:5070;lr", nullptr},
        {"sip:+4930123;user=phone@gw.example.com;transport=udp", nullptr},
        {"tel:+4930123456;phone-context=example.com", nullptr},
        {"pres:carol@example.org", nullptr},
        {"im:dave@example.org", nullptr},
        {"sip:example.com:0", nullptr},
        {"SIP:alice@example.com", "sip:alice@example.com"},
    };
    Pool pool = makePool();
    ASSERT_TRUE(pool);
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.in);
        SstAddress address;
        ASSERT_EQ(sstAddrParse(c.in, &address), 0);
        char text[256];
        ASSERT_EQ(SipstackcfgAddress2String(&address, pool.get(), text, sizeof text), 0);
        EXPECT_STREQ(text, expected(c));
    }
    SstAddress address;
    // The password stays inside strUser and is not split off. sips has the same type as sip, 1,
    // and differs by the secure flag. strParams keeps its leading semicolon.
    ASSERT_EQ(sstAddrParse("sips:bob:secret@10.0.0.1:5061;transport=tcp", &address), 0);
    EXPECT_EQ(address.eAddrType, 1);
    EXPECT_EQ(address.bIsSecure, 1);
    EXPECT_STREQ(address.strUser, "bob:secret");
    EXPECT_STREQ(address.strHost, "10.0.0.1");
    EXPECT_EQ(address.portNum, 5061);
    EXPECT_STREQ(address.strParams, ";transport=tcp");
    // Type 2 is a tel address, both in the quick check of the text and in the full read.
    EXPECT_EQ(SipstackcfgCheckAddressType("tel:+1"), 2);
    ASSERT_EQ(sstAddrParse("tel:+1", &address), 0);
    EXPECT_EQ(address.eAddrType, 2);
}

TEST(SipstackcfgEncodeTest, TextsThatAreNoAddressAreRefused)
{
    // Covers a missing or foreign scheme, an empty user, host or number, a port above 65535 or
    // with letters in it, a blank or a quote in the user, and an IPv6 bracket left open.
    const char* const bad[] = {
        "", "alice@example.com", "http://example.com", "sip:", "sip:alice@", "sip:@example.com",
        "sip:example.com:65536", "sip:example.com:port", "sip:al ice@example.com", "sip:[2001:db8::1",
        "sip:example.com:5060x", "tel:;x=1", "sip:a\"b@example.com",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        SstAddress address;
        EXPECT_EQ(sstAddrParse(text, &address), -3000);
    }
    SstAddress address;
    // A user of SST_URI_PART_SIZE characters is well formed but too long for its field, and has a
    // result of its own, -14, apart from the -3000 for bad syntax. A null text gives -4.
    EXPECT_EQ(sstAddrParse(("sip:" + std::string(SST_URI_PART_SIZE, 'u') + "@example.com").c_str(), &address),
              -14);
    EXPECT_EQ(sstAddrParse(nullptr, &address), -4);
}

TEST(SipstackcfgEncodeTest, PartyTextsComeBackFromTheirRecords)
{
    // The types are 15 for To, 16 for From and 0 for a text with no header name. The compact "t:"
    // and "f:" are read as the same types and written in full, with quotes round the display name
    // and angle brackets round the address.
    struct Case {
        const char* in;
        int type; // what the reader finds, and what the encoder is asked to write
        const char* out;
    } cases[] = {
        {"To: \"Alice Liddell\" <sip:alice@example.com>;tag=1928301774", 15, nullptr},
        {"From: <sip:bob@10.0.0.1:5070;transport=udp>", 16, nullptr},
        {"From: \"A \\\"quoted\\\" name\" <tel:+15550100>;tag=a6c85cf", 16, nullptr},
        {"f: Bob <sip:bob@example.com> ;tag=x ", 16, "From: \"Bob\" <sip:bob@example.com>;tag=x"},
        {"t:sip:carol@example.com;tag=9", 15, "To: <sip:carol@example.com>;tag=9"},
        {"<sips:dave@example.com>", 0, nullptr},
    };
    Pool pool = makePool();
    ASSERT_TRUE(pool);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        SstPartyHeader party;
        // Neither 0 nor a header type, so the check shows that the reader stored its finding.
        int32_t type = -1;
        ASSERT_EQ(sstPartyHeaderParse(c.in, &party, &type), 0);
        EXPECT_EQ(type, c.type);
        char text[256];
        if (c.type == 0) {
            // The type is the caller's to give; none is refused.
            EXPECT_EQ(SipstackcfgParty2String(&party, pool.get(), 0, text, sizeof text), -3);
            // The record does not hold the type, so the same party can be written as To once the
            // caller says so.
            ASSERT_EQ(SipstackcfgParty2String(&party, pool.get(), 15, text, sizeof text), 0);
            EXPECT_EQ(std::string(text), std::string("To: ") + c.in);
            continue;
        }
        ASSERT_EQ(SipstackcfgParty2String(&party, pool.get(), c.type, text, sizeof text), 0);
        EXPECT_STREQ(text, c.out != nullptr ? c.out : c.in);
    }
    SstPartyHeader party;
    // The type pointer may be null when the caller does not need it. The header's strParams has no
    // leading semicolon, while the address's strParams keeps one.
    ASSERT_EQ(sstPartyHeaderParse("To: \"Alice\" <sip:alice@example.com;transport=tcp>;tag=1", &party, nullptr), 0);
    EXPECT_STREQ(party.strDisplayName, "Alice");
    EXPECT_STREQ(party.address.strParams, ";transport=tcp");
    EXPECT_STREQ(party.strParams, "tag=1");
    // Without angle brackets the parameters are the header's, not the URI's.
    ASSERT_EQ(sstPartyHeaderParse("To: sip:alice@example.com;tag=1", &party, nullptr), 0);
    EXPECT_STREQ(party.address.strParams, "");
    EXPECT_STREQ(party.strParams, "tag=1");
}

TEST(SipstackcfgEncodeTest, ContactTextsComeBackFromTheirRecords)
{
    // A lone star is a contact of its own. Quoted parameter values may hold angle brackets and
    // colons, as the instance id does, and come back unchanged.
    const RoundTrip cases[] = {
        {"Contact: *", nullptr},
        {"Contact: <sip:bob@10.0.0.1:5070;transport=udp>;expires=3600;q=0.5", nullptr},
        {"Contact: \"Bob\" <sips:bob@example.com>", nullptr},
        {"Contact: <sip:bob@example.com>;+sip.instance=\"<urn:uuid:00000000-0000-1000-8000-000A95A0E128>\"", nullptr},
        {"m: sip:x@example.com;expires=5", "Contact: <sip:x@example.com>;expires=5"},
        {"<sip:x@example.com>", "Contact: <sip:x@example.com>"},
    };
    Pool pool = makePool();
    ASSERT_TRUE(pool);
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.in);
        SstContactHeader contact;
        ASSERT_EQ(sstContactHeaderParse(c.in, &contact), 0);
        char text[256];
        ASSERT_EQ(SipstackcfgContact2String(&contact, pool.get(), text, sizeof text), 0);
        EXPECT_STREQ(text, expected(c));
    }
    // Refused are two contacts in one header, a star with parameters, a bracket or quote left
    // open, a semicolon with nothing after it, and stray text behind the address.
    const char* const bad[] = {
        "Contact: <sip:a@example.com>, <sip:b@example.com>", "Contact: * ;expires=0", "Contact: <sip:a@example.com",
        "Contact: \"Bob <sip:a@example.com>", "Contact: <sip:a@example.com>;", "Contact: <sip:a@example.com> x",
        "Contact: <sip:a@example.com>;a=\"open",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        SstContactHeader contact;
        EXPECT_EQ(sstContactHeaderParse(text, &contact), -3000);
    }
}

TEST(SipstackcfgEncodeTest, TextThatDoesNotFitIsRefusedAndItsPageComesBack)
{
    // One page: every failure below must give it back for the next call.
    Pool pool = makePool(1024, 1);
    ASSERT_TRUE(pool);
    SstAddress address;
    ASSERT_EQ(sstAddrParse("sip:alice@example.com", &address), 0);
    const std::string whole = "sip:alice@example.com";
    char text[64];
    // A known fill shows that a refused call leaves the caller's buffer alone.
    std::memset(text, 'z', sizeof text);
    // The text and its terminator must fit.
    EXPECT_EQ(SipstackcfgAddress2String(&address, pool.get(), text, int(whole.size())), -14);
    EXPECT_EQ(text[0], 'z');
    ASSERT_EQ(SipstackcfgAddress2String(&address, pool.get(), text, int(whole.size()) + 1), 0);
    EXPECT_EQ(text, whole);
    // A record or pool that is missing, a record that cannot be written, a
    // page too small for the text.
    EXPECT_EQ(SipstackcfgAddress2String(nullptr, pool.get(), text, sizeof text), -4);
    EXPECT_EQ(SipstackcfgAddress2String(&address, nullptr, text, sizeof text), -4);
    SstAddress none;
    // A zeroed record has address type 0, which is neither sip (1) nor tel (2), so there is no
    // scheme to write.
    std::memset(&none, 0, sizeof none);
    EXPECT_EQ(SipstackcfgAddress2String(&none, pool.get(), text, sizeof text), -3);
    // A page of 8 bytes cannot hold the 21 characters. The result, -2, differs from the -14 for a
    // caller's buffer that is too short.
    Pool small = makePool(8, 1);
    ASSERT_TRUE(small);
    EXPECT_EQ(SipstackcfgAddress2String(&address, small.get(), text, sizeof text), -2);
    int32_t page = -1;
    // The pool has a single page, so getting it here proves that the failed call gave it back. The
    // last encode does the same for the larger pool after its own failures.
    EXPECT_EQ(sstPoolGetPage(small.get(), &page), 0);
    ASSERT_EQ(SipstackcfgAddress2String(&address, pool.get(), text, sizeof text), 0);
    EXPECT_EQ(text, whole);
}

TEST(SipstackcfgEncodeTest, CSeqMethodOfTheMessageRecord)
{
    // The codes seen here are INVITE 0, BYE 2, OPTIONS 6, PRACK 7 and SUBSCRIBE 9, and -1 means no
    // CSeq was found. A line that starts with a blank continues the header above it, so the CSeq
    // inside the folded Subject does not count. Neither does one after the empty line, where the
    // body starts.
    struct Case {
        const char* message;
        int32_t method;
    } cases[] = {
        {"INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1\r\nCSeq: 314159 INVITE\r\n\r\nv=0\r\n", 0},
        {"SIP/2.0 200 OK\r\ncseq:   2   BYE  \r\nContent-Length: 0\r\n\r\n", 2},
        {"SIP/2.0 180 Ringing\nCSeq: 1 PRACK\n", 7},
        {"OPTIONS sip:example.com SIP/2.0\r\nCSeq: 1 OPTIONS\r\n", 6},
        {"SUBSCRIBE sip:example.com SIP/2.0\r\nSubject: a\r\n folded: CSeq: 1 INVITE\r\nCSeq: 8 SUBSCRIBE\r\n", 9},
        {"REGISTER sip:example.com SIP/2.0\r\nFrom: <sip:a@example.com>\r\n\r\nCSeq: 1 INVITE\r\n", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SstMessage message;
        ASSERT_EQ(sstMsgParse(c.message, &message), 0);
        EXPECT_EQ(SipstackcfgUtilsGetCSeqMethod(&message), c.method);
    }
    SstMessage message;
    // REFER is read into the record as text, with its number beside it; the status line marks the
    // message as a response.
    ASSERT_EQ(sstMsgParse("SIP/2.0 200 OK\r\nCSeq: 4711 REFER\r\n", &message), 0);
    EXPECT_EQ(message.bIsRequest, 0);
    EXPECT_EQ(message.statusCode, 200);
    EXPECT_EQ(message.cseqHeader.step, 4711u);
    EXPECT_STREQ(message.cseqHeader.strMethod, "REFER");
    // A null record answers like one without a CSeq.
    EXPECT_EQ(SipstackcfgUtilsGetCSeqMethod(nullptr), -1);

    // The number 4294967296 is 2^32, one more than the 32-bit field can hold, so it is refused and
    // not wrapped to 0. A second CSeq is refused too, as it would leave the method open, and so is
    // a header line without a colon.
    const char* const bad[] = {
        "", "INVITE sip:bob@example.com\r\n", "SIP/2.0 20 OK\r\n", "INVITE sip:b@example.com SIP/2.0\r\nCSeq: x INVITE\r\n",
        "INVITE sip:b@example.com SIP/2.0\r\nCSeq: 1\r\n", "INVITE sip:b@example.com SIP/2.0\r\nCSeq: 4294967296 INVITE\r\n",
        "INVITE sip:b@example.com SIP/2.0\r\nCSeq: 1 INVITE\r\nCSeq: 2 INVITE\r\n",
        "INVITE sip:b@example.com SIP/2.0\r\nno colon here\r\n",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sstMsgParse(text, &message), -3000);
    }
}

} // namespace
