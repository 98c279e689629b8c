// Enumeration tables both ways, comparison, booleans, log filters, the log
// line and the modification list.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

TEST(SipstackcfgTextTest, TablesConvertBothWaysWithFirstMatchAndEndValues)
{
    EXPECT_STREQ(SipstackcfgTransportType2String(1), "TCP");
    EXPECT_EQ(SipstackcfgString2TransportType("udp"), 0);
    EXPECT_EQ(SipstackcfgString2TransportType("udpx"), -1);
    EXPECT_EQ(SipstackcfgString2TransportType("TlS"), 3);
    // Values listed twice give their first text.
    EXPECT_STREQ(SipstackcfgStackCallReason2String(2), "LocalRefer");
    EXPECT_STREQ(SipstackcfgHeaderType2String(5), "Route-Hop");
    EXPECT_EQ(SipstackcfgString2HeaderType("record-route"), 5);
    EXPECT_STREQ(SipstackcfgStackTransactionState2String(2), "ServerGenFinalRespSent");
    EXPECT_EQ(SipstackcfgStackTransactionString2State("ServerPrackFinalRespSent"), 2);
    // Empty-text entries of the offer-answer tables.
    EXPECT_STREQ(SipstackcfgOaEnum2StringMediaType(0), "");
    EXPECT_EQ(SipstackcfgOaString2EnumMediaType(""), 0);
    EXPECT_EQ(SipstackcfgOaString2EnumMediaType("vid"), 8);
    EXPECT_EQ(SipstackcfgOaString2EnumNetworkType(""), 0);
    EXPECT_EQ(SipstackcfgOaString2EnumNetworkType("nope"), 8);
    EXPECT_EQ(SipstackcfgOaString2EnumAddressType(""), 0);
    EXPECT_EQ(SipstackcfgOaString2EnumAddressType("IP5"), 11);
    EXPECT_EQ(SipstackcfgOaString2EnumConnectionMode(""), 0);
    EXPECT_EQ(SipstackcfgOaString2EnumConnectionMode("x"), -1);
    EXPECT_EQ(SipstackcfgOaString2EnumProtocol("h323c"), 17);
    EXPECT_EQ(SipstackcfgOaString2EnumProtocol("zz"), 18);
    // Unknown values and texts.
    EXPECT_STREQ(SipstackcfgByeState2String(5), "-?-");
    EXPECT_STREQ(SipstackcfgStackConnStateReason2String(5), "-?-");
    EXPECT_STREQ(SipstackcfgStackConnStateReason2String(-1), "Undefined");
    EXPECT_EQ(SipstackcfgString2ReferState("Ready"), -1);
    EXPECT_EQ(SipstackcfgStackConnString2Status("Nothing"), 1);
    EXPECT_EQ(SipstackcfgString2MediaSubType("cSTA+xml"), 13);
    EXPECT_EQ(SipstackcfgString2MediaSubType("x"), 14);
    EXPECT_EQ(SipstackcfgString2SdpProtocol("unknown"), 18);
    EXPECT_EQ(SipstackcfgString2ResolverScheme("sips"), 0);
    EXPECT_EQ(SipstackcfgString2ResolverScheme("IM"), 2);
    EXPECT_EQ(SipstackcfgString2TlsMethod("TLSV1"), 2);
    EXPECT_EQ(SipstackcfgString2TlsHandshakeSide("server"), 2);
    EXPECT_EQ(SipstackcfgString2SipStackModule("ads"), 101);
    EXPECT_STREQ(SipstackcfgSipStackModule2String(14), "Resolver");
    EXPECT_STREQ(SipstackcfgSessionTimerNegotiationReasonString(1), "RefresherPreferanceRejected");
    EXPECT_STREQ(SipstackcfgMethodType2String(9), "SUBSCRIBE");
    // QoP texts carry their quotes.
    EXPECT_STREQ(SipstackcfgAuthQoP2String(3), "\"auth,auth-int\"");
    EXPECT_EQ(SipstackcfgString2AuthQoP("\"AUTH-INT,AUTH\""), 3);
    EXPECT_EQ(SipstackcfgString2AuthQoP("auth"), -1);
}

TEST(SipstackcfgTextTest, StatusTextsKeepTheirOwnNumbers)
{
    EXPECT_EQ(SipstackcfgString2Status("-3005_IllegalSyntax"), -3000);
    EXPECT_STREQ(SipstackcfgStatus2String(-10), "-3000_IllegalAction");
    EXPECT_STREQ(SipstackcfgStatus2String(-3003), "-3004_NumOfThreadsDecreased");
    EXPECT_STREQ(SipstackcfgStatus2String(-14), "-3004_InsufficientBuffer");
    EXPECT_EQ(SipstackcfgString2Status("0 ok"), 0);
    EXPECT_EQ(SipstackcfgString2Status("-5_OutOfRange"), -5);
    EXPECT_EQ(SipstackcfgString2Status("bogus"), -1);
}

TEST(SipstackcfgTextTest, ComparisonOrdersByLengthThenIgnoresCase)
{
    EXPECT_EQ(SipstackcfgStricmp("abc", "ABC"), 0);
    EXPECT_EQ(SipstackcfgStricmp("abcd", "ABC"), 1);
    EXPECT_EQ(SipstackcfgStricmp("ab", "ABC"), -1);
    EXPECT_LT(SipstackcfgStricmp("abc", "abd"), 0);
    EXPECT_EQ(SipstackcfgStrnicmp("HELLOx", "helloy", 5), 0);
    EXPECT_NE(SipstackcfgStrnicmp("HELLOx", "helloy", 6), 0);
    // Texts longer than any work area compare in place.
    std::string a(300, 'a'), b(300, 'A');
    EXPECT_EQ(SipstackcfgStricmp(a.c_str(), b.c_str()), 0);
    b.back() = 'B';
    EXPECT_LT(SipstackcfgStricmp(a.c_str(), b.c_str()), 0);
}

TEST(SipstackcfgTextTest, FalseWordsAreCaseSensitive)
{
    for (const char* text : {"0", "", "false", "rvfalse", "no"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SipstackcfgString2Bool(text), 0);
    }
    for (const char* text : {"False", "NO", "1", "yes", "00"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SipstackcfgString2Bool(text), 1);
    }
}

TEST(SipstackcfgTextTest, LogFilterMasks)
{
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt("debug, error"), 9);
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt("INFO WARNING"), 6);
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt("INFO\twarning"), 6);
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt(nullptr), 0);
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt(""), 0);
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt(" ,,LEAVE,enter lockdbg exception ,"), 128 | 64 | 32 | 16);
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt("DEBUG,bogus"), 1);
    // A word beyond the 79-character work area adds nothing; the next still counts.
    std::string longWord(200, 'x');
    EXPECT_EQ(SipstackcfgLogFiltersStringToInt((longWord + ",INFO").c_str()), 2);
    EXPECT_STREQ(SipstackcfgEnum2StringLogFilter(16), "EXCEPTION");
    EXPECT_STREQ(SipstackcfgEnum2StringLogFilter(3), "-?-");
}

TEST(SipstackcfgTextTest, LogLineHasIndexDateTimeAndTextWithCount)
{
    char buffer[64];
    std::memset(buffer, 'z', sizeof buffer);
    int16_t length = sizeof buffer;
    SipstackcfgLogBuildMessage("abc", 7, 0, &length, buffer);
    EXPECT_EQ(length, 28);
    std::string line(buffer, size_t(length));
    EXPECT_TRUE(std::regex_match(line, std::regex("I 007 \\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d abc\n"))) << line;
    EXPECT_EQ(buffer[length], '\0');

    length = sizeof buffer;
    SipstackcfgLogBuildMessage("x", -1, 1, &length, buffer);
    std::string withThread(buffer, size_t(length));
    EXPECT_TRUE(std::regex_match(withThread, std::regex("T 0x[0-9a-f]+ \\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d x\n")))
        << withThread;
}

TEST(SipstackcfgTextTest, CutLogLineIsStillTerminated)
{
    char buffer[40];
    std::memset(buffer, 'z', sizeof buffer);
    int16_t length = sizeof buffer;
    std::string text(100, 'q');
    SipstackcfgLogBuildMessage(text.c_str(), 1, 0, &length, buffer);
    // Prefix 24 characters; the line feed and the terminator take the last two bytes.
    EXPECT_EQ(length, 39);
    EXPECT_EQ(buffer[38], '\n');
    EXPECT_EQ(buffer[39], '\0');
    EXPECT_EQ(std::strlen(buffer), 39u);

    // A buffer too small for the prefix gets an empty line.
    char tiny[10];
    length = sizeof tiny;
    SipstackcfgLogBuildMessage("abc", 1, 0, &length, tiny);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(tiny[0], '\0');
}

TEST(SipstackcfgTextTest, ModificationListNamesTheSetBits)
{
    char buffer[76];
    EXPECT_STREQ(ConvertBitmask2StrModifications(0x7f, buffer),
                 "address port transport preferred_format set_of_formats media_type direction");
    EXPECT_EQ(std::strlen(buffer), 75u);
    EXPECT_STREQ(ConvertBitmask2StrModifications(2 | 8 | 0x100, buffer), "port preferred_format ");
    EXPECT_STREQ(ConvertBitmask2StrModifications(0, buffer), "");
}
