// Address texts and records, port ranges, the local address check, number
// checks and the system wrappers.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

TEST(SipstackcfgAddressTest, IpV4AndIpV6Texts)
{
    const struct {
        const char* text;
        int v4;
        int v6;
    } cases[] = {
        {"10.0.0.1", 1, 0}, {"255.255.255.255", 1, 0}, {"1.2.3.4:5060", 1, 1}, {"256.1.1.1", 0, 0},
        {"1.2.3.256", 0, 0}, {"1.-2.3.4", 0, 0}, {"1.2.3", 0, 0},  {"::1", 0, 1},
        {"host", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SipstackcfgIsIpV4(c.text), c.v4);
        EXPECT_EQ(SipstackcfgIsIpV6(c.text), c.v6);
    }
}

TEST(SipstackcfgAddressTest, AddressTypeBySchemePrefix)
{
    const struct {
        const char* text;
        int type;
    } cases[] = {
        {"SIP:", 0},  {"sip:a", 1}, {"Tel:123", 2}, {"PRES:x", 3}, {"pres:", 3}, {"pre:", 0}, {"im:", 4},
        {"IM:bob", 4}, {"sips:", 0}, {"sips:b", 1}, {"http:x", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SipstackcfgCheckAddressType(c.text), c.type);
    }
}

TEST(SipstackcfgAddressTest, SplitAddressAtLastColon)
{
    char host[64];
    uint16_t port = 99;
    char text1[] = "10.0.0.1:5070";
    EXPECT_EQ(SipstackcfgSplitAddrStr(text1, host, &port), 0);
    EXPECT_STREQ(host, "10.0.0.1");
    EXPECT_EQ(port, 5070);
    EXPECT_STREQ(text1, "10.0.0.1");
    char text2[] = "[fe80::1]";
    EXPECT_EQ(SipstackcfgSplitAddrStr(text2, host, &port), 0);
    EXPECT_STREQ(host, "[fe80::1]");
    EXPECT_EQ(port, 0);
    char text3[] = "host";
    EXPECT_EQ(SipstackcfgSplitAddrStr(text3, host, &port), 0);
    EXPECT_STREQ(host, "host");
    char text4[] = "host:x1";
    EXPECT_EQ(SipstackcfgSplitAddrStr(text4, host, &port), -1);
    char text5[] = "";
    EXPECT_EQ(SipstackcfgSplitAddrStr(text5, host, &port), -1);
}

TEST(SipstackcfgAddressTest, IpBytesToText)
{
    char text[46];
    const uint8_t v4[4] = {192, 168, 1, 200};
    SipstackcfgConvertIp2String(v4, 0, text);
    EXPECT_STREQ(text, "192.168.1.200");
    const struct {
        uint8_t bytes[16];
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{0}, "::"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5}, "::ffff:10.0.0.5"},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::1.2.3.4"},
        {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e}, "fe80::21a:2bff:fe3c:4d5e"},
        {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:1:0:1:1:1:1"},
        {{0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001::"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SipstackcfgConvertIp2String(c.bytes, 1, text);
        EXPECT_STREQ(text, c.text);
    }
    SipstackcfgConvertIp2String(v4, 7, text);
    EXPECT_STREQ(text, "");
}

TEST(SipstackcfgAddressTest, AddressListToRecords)
{
    SstTransportAddr records[4];
    int count = 4;
    char list[] = "10.0.0.1:5070,10.0.0.2;transport=tcp";
    ASSERT_EQ(SipstackcfgConvertStrIpsToTransportAddresses(list, &count, records), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(records[0].strIP, "10.0.0.1");
    EXPECT_STREQ(records[1].strIP, "10.0.0.2");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].port, 5070);
        EXPECT_EQ(records[i].eTransportType, 1);
        EXPECT_EQ(records[i].eAddrType, 0);
    }

    count = 1;
    char two[] = "a.example,b.example";
    ASSERT_EQ(SipstackcfgConvertStrIpsToTransportAddresses(two, &count, records), 0);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(records[0].strIP, "a.example");
    EXPECT_EQ(records[0].port, 0);
    EXPECT_EQ(records[0].eTransportType, 0);

    count = 4;
    char v6[] = "[::1]:5060";
    EXPECT_EQ(SipstackcfgConvertStrIpsToTransportAddresses(v6, &count, records), -3);
    EXPECT_EQ(SipstackcfgConvertStrIpsToTransportAddresses(v6, nullptr, records), -3);

    // Over-long elements are cut to the record's 50 characters.
    std::string longHost(80, 'h');
    count = 1;
    ASSERT_EQ(SipstackcfgConvertStrIpsToTransportAddresses(longHost.data(), &count, records), 0);
    EXPECT_EQ(std::strlen(records[0].strIP), 50u);
}

TEST(SipstackcfgAddressTest, InitRecordGuessesTypeFromColon)
{
    SstTransportAddr record;
    std::memset(&record, 0x5a, sizeof record);
    SipstackcfgUtilInitStructTransportAddr(3, -1, "fe80::2", 5061, &record);
    EXPECT_EQ(record.eTransportType, 3);
    EXPECT_EQ(record.eAddrType, 1);
    EXPECT_EQ(record.port, 5061);
    EXPECT_STREQ(record.strIP, "fe80::2");
    EXPECT_EQ(record.ipv6Scope, 0);
    SipstackcfgUtilInitStructTransportAddr(0, -1, "10.1.1.1", 1, &record);
    EXPECT_EQ(record.eAddrType, 0);
}

TEST(SipstackcfgAddressTest, PortRangesExpand)
{
    const struct {
        const char* list;
        char separator;
        int count;
        const char* out;
        int written;
    } cases[] = {
        {"sip:10.0.0.1:5060-5062;transport=udp", ',', 10,
         "sip:10.0.0.1:5060;transport=udp,sip:10.0.0.1:5061;transport=udp,sip:10.0.0.1:5062;transport=udp", 3},
        {"sip:10.0.0.1:5060-5062;transport=udp", ',', 2,
         "sip:10.0.0.1:5060;transport=udp,sip:10.0.0.1:5061;transport=udp", 2},
        {"10.0.0.1:5060-5061", ',', 10, "10.0.0.1:5060-5061", 1},
        {"bob@10.0.0.1:7-8|sip:h:5060|sip:h:9-3", '|', 10, "bob@10.0.0.1:7|bob@10.0.0.1:8|sip:h:5060|sip:h:9-3", 4},
        {"a,b,c", ',', 2, "a,b", 2},
        {"sip:h:0-0", ',', 5, "sip:h:0-0", 1},
        {"sip:h:65534-65535", ',', 5, "sip:h:65534,sip:h:65535", 2},
        {"", ',', 5, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        char out[512];
        int count = c.count;
        SipstackcfgUtilParseAddrRange(c.list, c.separator, out, &count);
        EXPECT_STREQ(out, c.out);
        EXPECT_EQ(count, c.written);
    }
}

TEST(SipstackcfgAddressTest, SafeCopyCountsWhatWasLeftOut)
{
    char out[16];
    EXPECT_EQ(SipstackcfgUtilStrCpySafe("abc", 5, out), 0);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(SipstackcfgUtilStrCpySafe("abcdefgh", 5, out), 4);
    EXPECT_STREQ(out, "abcde");
    EXPECT_EQ(SipstackcfgUtilStrCpySafe("abcde", 5, out), 1);
    EXPECT_STREQ(out, "abcde");
}

TEST(SipstackcfgAddressTest, SpecificIpInConfig)
{
    SstStackCfg cfg;
    std::memset(&cfg, 0, sizeof cfg);
    std::strcpy(cfg.localUdpAddress, "0.0.0.0");
    std::strcpy(cfg.localTcpAddress, "10.0.0.9");
    EXPECT_EQ(SipstackcfgUtilIsSpecificIPInConfig(&cfg), 0);
    cfg.tcpEnabled = 1;
    EXPECT_EQ(SipstackcfgUtilIsSpecificIPInConfig(&cfg), 1);
    cfg.tcpEnabled = 0;
    char zero[] = "0.0.0.0";
    char specific[] = "10.0.0.7";
    char* extra[2] = {nullptr, zero};
    cfg.localUdpAddresses = extra;
    cfg.numOfExtraUdpAddresses = 2;
    EXPECT_EQ(SipstackcfgUtilIsSpecificIPInConfig(&cfg), 0);
    extra[0] = specific;
    EXPECT_EQ(SipstackcfgUtilIsSpecificIPInConfig(&cfg), 1);
}

TEST(SipstackcfgAddressTest, IntegerAndOverflowChecks)
{
    const struct {
        const char* text;
        int integer;
        int overflow;
    } cases[] = {
        {"0", 1, 0},          {"-", 1, 0},           {"-12", 1, 0},          {"12a", 0, 0},
        {"", 0, 0},           {"+1", 0, 0},          {" 1", 0, 0},           {"2147483647", 1, 0},
        {"2147483648", 1, 1}, {"-2147483648", 1, 0}, {"-2147483649", 1, 1},  {"99999999999999999999", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SipstackcfgUtilsIsInteger(c.text), c.integer);
        EXPECT_EQ(SipstackcfgUtilsIsOverFlowed(c.text), c.overflow);
    }
    EXPECT_EQ(SipstackcfgUtilsIsInteger(nullptr), 0);
}

TEST(SipstackcfgAddressTest, LineFromStandardInputLosesOnlyItsLineEnd)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const char input[] = "first\r\nsecond\nlast";
    ASSERT_EQ(write(pipeFds[1], input, sizeof input - 1), ssize_t(sizeof input - 1));
    close(pipeFds[1]);
    int savedStdin = dup(0);
    ASSERT_EQ(dup2(pipeFds[0], 0), 0);
    close(pipeFds[0]);
    std::clearerr(stdin);
    char line[32];
    EXPECT_STREQ(SipstackcfgOSGets(line, sizeof line), "first");
    EXPECT_STREQ(SipstackcfgOSGets(line, sizeof line), "second");
    EXPECT_STREQ(SipstackcfgOSGets(line, sizeof line), "last");
    EXPECT_STREQ(SipstackcfgOSGets(line, sizeof line), "");
    dup2(savedStdin, 0);
    close(savedStdin);
    std::clearerr(stdin);
}

TEST(SipstackcfgAddressTest, ClockThreadAndSleep)
{
    EXPECT_NE(SipstackcfgThreadCurrentId(), 0ul);
    uint32_t before = SipstackcfgGetTickCount();
    SipstackcfgSleep(20);
    SipstackcfgSleep(0);
    SipstackcfgSleep(-5);
    EXPECT_GE(SipstackcfgGetTickCount() - before, 19u);
}
