// The stack configuration reader on buffers and fixture files: keys and
// their setters, addresses, DNS servers and domains, over-long lines and
// texts, release and a second read.
#include "sipstackcfg/sipstackcfg.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sipstackcfg/sipstackcfgKeys_internal.h"

namespace {

// Gives each test its own directory and record. The reader also keeps counters outside the record
// that say which address slot comes next. SipstackcfgFreeStackConfig resets them, so the helpers
// release before each read and one test does not disturb the next.
class SipstackcfgReaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp puts the real name in place of the X characters, so this must be a writable
        // array.
        char pattern[] = "/tmp/sipstackcfg-reader-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The first helper call releases the record before anything was read into it, and so needs
        // its pointers to be null.
        std::memset(&m_cfg, 0, sizeof m_cfg);
    }

    void TearDown() override
    {
        // Besides the record's memory this puts the shared counters back for the next test.
        SipstackcfgFreeStackConfig(&m_cfg);
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }

    // Numbers its files, so a test can write several and compare messages that name their paths.
    std::string writeFile(const std::string& text)
    {
        std::string path = m_dir + "/stack" + std::to_string(m_files++) + ".cfg";
        std::FILE* file = std::fopen(path.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return path;
    }

    // Reads a buffer into m_cfg, returning what was printed.
    std::string readBuffer(const std::string& text, int* result = nullptr)
    {
        // Frees what the last read stored and restarts the slot counters; without it the addresses
        // of this read would go on from the last used slot.
        SipstackcfgFreeStackConfig(&m_cfg);
        testing::internal::CaptureStdout();
        int r = SipstackcfgInitStackConfigFromFile(&m_cfg, nullptr, text.c_str());
        // Text still in the stdio buffer must reach the captured descriptor before it is read
        // back.
        std::fflush(stdout);
        if (result != nullptr)
            *result = r;
        return testing::internal::GetCapturedStdout();
    }

    // The file form must return 0 in each case used here, even for a missing file or a line that
    // is too long; such trouble shows only in the printed text.
    std::string readFile(const std::string& path)
    {
        SipstackcfgFreeStackConfig(&m_cfg);
        testing::internal::CaptureStdout();
        EXPECT_EQ(SipstackcfgInitStackConfigFromFile(&m_cfg, path.c_str(), nullptr), 0);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    // Asks the reader itself for the default by reading an empty buffer, so the tests need not
    // repeat the number. The count is read after the release, which therefore has to leave plain
    // numbers in place.
    static int defaultCallLegs()
    {
        SstStackCfg fresh;
        std::memset(&fresh, 0, sizeof fresh);
        SipstackcfgInitStackConfigFromFile(&fresh, nullptr, "");
        SipstackcfgFreeStackConfig(&fresh);
        return fresh.maxCallLegs;
    }

    // Builds the exact message for a refused line. The value appears as the setter got it, after
    // blanks were dropped.
    static std::string discarded(const std::string& name, const std::string& value, int slots = 157)
    {
        return "!!! HandleSingleLineInCfg failed. Following parameter is discarded:\n\tParameter=" + name
             + "\n\tValue=" + value + "\n\tnumberOfConfigParams=" + std::to_string(slots) + "\n";
    }

    std::string m_dir;
    int m_files = 0;
    SstStackCfg m_cfg;
};

} // namespace

TEST_F(SipstackcfgReaderTest, BlanksAndLetterCaseDoNotMatter)
{
    // Blanks are dropped inside a value too, so "1 00" reads as 100, and the carriage return of a
    // Windows line end goes with them.
    for (const char* line : {"maxCallLegs = 100", "maxcalllegs=100", "MAXCALLLEGS=1 00", "\t maxCallLegs\t=\t100\r"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(readBuffer(line), "");
        EXPECT_EQ(m_cfg.maxCallLegs, 100);
    }
}

TEST_F(SipstackcfgReaderTest, FixtureFileWithSectionsAndWindowsLineEnds)
{
    std::string path = std::string(std::getenv("KVR_SOURCE_DIR")) + "/tests/data/sipstackcfg/stack.cfg";
    // The fixture holds two bad values, reported in the order of their lines; the rest of the file
    // still applies.
    EXPECT_EQ(readFile(path), discarded("maxTransactions", "abc") + discarded("localTcpAddress", "10.0.0.5:x"));
    EXPECT_EQ(m_cfg.maxCallLegs, 100);
    EXPECT_EQ(m_cfg.maxRegClients, 7);
    EXPECT_EQ(m_cfg.maxPubClients, 100);
    EXPECT_EQ(m_cfg.tcpEnabled, 1);
    EXPECT_EQ(m_cfg.callLogFilters, 9);
    // The quotes stay part of the stored text, along with the blank between them.
    EXPECT_STREQ(m_cfg.supportedExtensionList, "\"100rel, timer\"");
    EXPECT_STREQ(m_cfg.localUdpAddress, "10.0.0.5");
    EXPECT_EQ(m_cfg.localUdpPort, 5060);
    ASSERT_EQ(m_cfg.numOfExtraUdpAddresses, 2);
    EXPECT_STREQ(m_cfg.localUdpAddresses[0], "[::1]");
    EXPECT_EQ(m_cfg.localUdpPorts[0], 5060);
    EXPECT_STREQ(m_cfg.localUdpAddresses[1], "10.0.0.6");
    EXPECT_EQ(m_cfg.localUdpPorts[1], 5070);
    // The refused TCP address leaves the default standing.
    EXPECT_STREQ(m_cfg.localTcpAddress, "0.0.0.0");
    ASSERT_EQ(m_cfg.numOfDnsServers, 2);
    // A DNS server is stored without its IPv6 brackets, while a local address such as the one
    // above keeps them.
    EXPECT_STREQ(m_cfg.pDnsServers[1].strIP, "fe80::1");
    EXPECT_EQ(m_cfg.pDnsServers[1].eAddrType, 1);
    ASSERT_EQ(m_cfg.numOfDnsDomains, 2);
    EXPECT_STREQ(m_cfg.pDnsDomains[1], "example.org");
}

TEST_F(SipstackcfgReaderTest, BadNumberIsDiscardedAndLeavesTheDefault)
{
    EXPECT_EQ(readBuffer("maxCallLegs=abc\n"), discarded("maxCallLegs", "abc"));
    // The refused line must leave the same value as a read with no lines.
    EXPECT_EQ(m_cfg.maxCallLegs, defaultCallLegs());
}

TEST_F(SipstackcfgReaderTest, SkippedLines)
{
    // Starts at a value the reader does not return here, so the check shows that it was written.
    int result = -9;
    std::string printed = readBuffer("[section]\n;maxCallLegs=1\nx\n\n=5\n  = 7\nmaxCallLegs\nunknownKey=3\n"
                                     "maxCallLegs=42",
                                     &result);
    EXPECT_EQ(result, 0);
    // Section heads, semicolon lines, lines with no name or no equals sign and unknown keys are
    // passed over without a message. The last line counts although no line feed ends it.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(m_cfg.maxCallLegs, 42);
}

TEST_F(SipstackcfgReaderTest, EveryKeyReachesItsField)
{
    std::string text;
    // The numbers go up by one per key, so a setter wired to the wrong field gives a wrong value
    // and not the same one by chance.
    int n = 1000;
// The key lists call the macro they are given once per key. One list thus writes the input line
// here and the check further down, and a key added to a list is tested without any change here.
#define NUMBER_LINE(key) text += std::string(#key) + "=" + std::to_string(n++) + "\n";
#define FLAG_LINE(key) text += std::string(#key) + "=no\n";
#define FILTER_LINE(key) text += std::string(#key) + "=ERROR,ENTER\n";
#define TEXT_LINE(key) text += std::string(#key) + "=t-" #key "\n";
    SIPSTACKCFG_INT32_KEYS(NUMBER_LINE)
    SIPSTACKCFG_INT16_KEYS(NUMBER_LINE)
    SIPSTACKCFG_BOOL_KEYS(FLAG_LINE)
    SIPSTACKCFG_LOGFILTER_KEYS(FILTER_LINE)
    SIPSTACKCFG_TEXT_KEYS(TEXT_LINE)
    text += "outboundProxyIpAddress=10.9.8.7\nePersistencyLevel=TranscUser\neOutboundProxyTransport=tls\n"
            "eOutboundProxyCompression=sigcomp\nlocalTlsAddress=1.2.3.4\nlocalSctpAddress=1.2.3.4\n";
    EXPECT_EQ(readBuffer(text), "");
    // The checks walk the same lists in the same order as the lines were written, so counting
    // again from 1000 gives each key its own number.
    n = 1000;
#define NUMBER_CHECK(key) EXPECT_EQ(m_cfg.key, n++) << #key;
#define FLAG_CHECK(key) EXPECT_EQ(m_cfg.key, 0) << #key;
// Filter words are joined as bits: ERROR is 8 and ENTER is 64, together 72.
#define FILTER_CHECK(key) EXPECT_EQ(m_cfg.key, 8 | 64) << #key;
#define TEXT_CHECK(key) EXPECT_STREQ(m_cfg.key, "t-" #key);
    SIPSTACKCFG_INT32_KEYS(NUMBER_CHECK)
    SIPSTACKCFG_INT16_KEYS(NUMBER_CHECK)
    SIPSTACKCFG_BOOL_KEYS(FLAG_CHECK)
    SIPSTACKCFG_LOGFILTER_KEYS(FILTER_CHECK)
    SIPSTACKCFG_TEXT_KEYS(TEXT_CHECK)
    EXPECT_STREQ(m_cfg.outboundProxyIpAddress, "10.9.8.7");
    // These keys take words from a table and store its number, here TranscUser as 1, tls as 3 and
    // sigcomp as 0.
    EXPECT_EQ(m_cfg.ePersistencyLevel, 1);
    EXPECT_EQ(m_cfg.eOutboundProxyTransport, 3);
    EXPECT_EQ(m_cfg.eOutboundProxyCompression, 0);
    // Booleans other than the false words, and unknown table texts.
    readBuffer("tcpEnabled=False\neOutboundProxyTransport=carrier-pigeon\n");
    // "False" with a capital is not one of the false words and so reads as 1, although key names
    // ignore letter case. A transport that is not in the table is stored as -1.
    EXPECT_EQ(m_cfg.tcpEnabled, 1);
    EXPECT_EQ(m_cfg.eOutboundProxyTransport, -1);
}

TEST_F(SipstackcfgReaderTest, QuotedValuesKeepTheirBlanks)
{
    // Blanks go outside the quotes and stay inside them, so the blank before ",x" is lost and the
    // one before timer is kept.
    readBuffer("supportedExtensionList = \"100rel, timer\" ,x\ndialPlanSuffix=\"open run\r\n");
    EXPECT_STREQ(m_cfg.supportedExtensionList, "\"100rel, timer\",x");
    // A run that the line end cuts keeps the line end as its last character.
    EXPECT_STREQ(m_cfg.dialPlanSuffix, "\"open run\r");
    // A text set twice replaces the first (the release test under ASan
    // shows the first is not leaked).
    readBuffer("outboundProxyHostName=a.example\noutboundProxyHostName=b.example\n");
    EXPECT_STREQ(m_cfg.outboundProxyHostName, "b.example");
}

TEST_F(SipstackcfgReaderTest, LocalAddresses)
{
    // An address without a port gets 5060. The colons inside the brackets are not taken for the
    // start of a port.
    readBuffer("localUdpAddress=10.0.0.5\nlocalTcpAddress=[::1]\n");
    EXPECT_STREQ(m_cfg.localUdpAddress, "10.0.0.5");
    EXPECT_EQ(m_cfg.localUdpPort, 5060);
    EXPECT_STREQ(m_cfg.localTcpAddress, "[::1]");
    EXPECT_EQ(m_cfg.localTcpPort, 5060);

    // A port that is no number discards the whole line.
    EXPECT_EQ(readBuffer("localUdpAddress=10.0.0.5:x\n"), discarded("localUdpAddress", "10.0.0.5:x"));
    EXPECT_EQ(readBuffer("localUdpAddress=10.0.0.5:5999\n"), "");
    EXPECT_EQ(m_cfg.localUdpPort, 5999);

    // With two extra slots, the first address fills the main field, the second and third fill
    // slots 0 and 1, and the fourth finds no slot and is not stored.
    readBuffer("numOfExtraUdpAddresses=2\nlocalUdpAddress=10.0.0.1:5000\nlocalUdpAddress=10.0.0.2:5002\n"
               "localUdpAddress=10.0.0.3\nlocalUdpAddress=10.0.0.4:5004\n");
    EXPECT_STREQ(m_cfg.localUdpAddress, "10.0.0.1");
    EXPECT_EQ(m_cfg.localUdpPort, 5000);
    ASSERT_EQ(m_cfg.numOfExtraUdpAddresses, 2);
    EXPECT_STREQ(m_cfg.localUdpAddresses[0], "10.0.0.2");
    EXPECT_EQ(m_cfg.localUdpPorts[0], 5002);
    EXPECT_STREQ(m_cfg.localUdpAddresses[1], "10.0.0.3");
    EXPECT_EQ(m_cfg.localUdpPorts[1], 5060);
}

TEST_F(SipstackcfgReaderTest, OverLongAndNegativeValuesAreRefused)
{
    // Two limits meet here. A host of 51 characters is still split from its port but is cut to the
    // 46 the field keeps, with no message. One of 52 is refused as a whole.
    std::string host51(51, 'h'), host52(52, 'h');
    EXPECT_EQ(readBuffer("localUdpAddress=" + host51 + ":1\n"), "");
    EXPECT_EQ(std::string(m_cfg.localUdpAddress), std::string(46, 'h'));
    EXPECT_EQ(readBuffer("localUdpAddress=" + host52 + ":1\n"), discarded("localUdpAddress", host52 + ":1"));
    EXPECT_STREQ(m_cfg.localUdpAddress, "0.0.0.0");
    // The port text has a limit of its own, and eight digits are over it.
    EXPECT_EQ(readBuffer("localTcpAddress=1.2.3.4:12345678\n"), discarded("localTcpAddress", "1.2.3.4:12345678"));
    EXPECT_EQ(readBuffer("numOfDnsServers=1\ndnsServer=" + host52 + ":53\n"),
              discarded("dnsServer", host52 + ":53"));
    // The slot was made by the count line before the server was refused, so it exists and is
    // empty.
    EXPECT_STREQ(m_cfg.pDnsServers[0].strIP, "");

    // A name of 64 characters is reported as refused. One of 63 is still looked up and then passed
    // over silently as an unknown key.
    std::string name64(64, 'n');
    EXPECT_EQ(readBuffer(name64 + "=1\n"), discarded(name64, "1"));
    EXPECT_EQ(readBuffer(std::string(63, 'n') + "=1\n"), "");

    // The counts size the arrays for the lines that follow, so a negative one is refused and the
    // count stays 0.
    EXPECT_EQ(readBuffer("numOfExtraTcpAddresses=-1\n"), discarded("numOfExtraTcpAddresses", "-1"));
    EXPECT_EQ(m_cfg.numOfExtraTcpAddresses, 0);
    EXPECT_EQ(readBuffer("numOfDnsServers=-3\n"), discarded("numOfDnsServers", "-3"));
    EXPECT_EQ(m_cfg.numOfDnsServers, 0);

    // 47 characters are the most this field takes. One more is refused and not cut, and the field
    // stays empty.
    std::string ip47(47, '1');
    EXPECT_EQ(readBuffer("outboundProxyIpAddress=" + ip47 + "\n"), "");
    EXPECT_EQ(readBuffer("outboundProxyIpAddress=" + ip47 + "1\n"), discarded("outboundProxyIpAddress", ip47 + "1"));
    EXPECT_STREQ(m_cfg.outboundProxyIpAddress, "");
}

TEST_F(SipstackcfgReaderTest, DnsServers)
{
    // Without a numOfDnsServers line there are no slots, so the servers are passed over and no
    // array is made.
    readBuffer("dnsServer=10.0.0.1:53\n");
    EXPECT_EQ(m_cfg.numOfDnsServers, 0);
    EXPECT_EQ(m_cfg.pDnsServers, nullptr);

    // Two slots take the first two of the three servers. The address type is 0 for IPv4 and 1 for
    // IPv6, and the transport is left at -1.
    readBuffer("numOfDnsServers=2\ndnsServer=10.0.0.1:53,[fe80::1]:5353,10.0.0.3:53\n");
    ASSERT_EQ(m_cfg.numOfDnsServers, 2);
    EXPECT_STREQ(m_cfg.pDnsServers[0].strIP, "10.0.0.1");
    EXPECT_EQ(m_cfg.pDnsServers[0].eAddrType, 0);
    EXPECT_EQ(m_cfg.pDnsServers[0].port, 53);
    EXPECT_EQ(m_cfg.pDnsServers[0].eTransportType, -1);
    EXPECT_STREQ(m_cfg.pDnsServers[1].strIP, "fe80::1");
    EXPECT_EQ(m_cfg.pDnsServers[1].eAddrType, 1);
    EXPECT_EQ(m_cfg.pDnsServers[1].port, 5353);

    EXPECT_EQ(readBuffer("numOfDnsServers=3\ndnsServer=10.0.0.1:53,10.0.0.2\n"),
              discarded("dnsServer", "10.0.0.1:53,10.0.0.2"));
    // Servers are stored one by one as the list is read, so the one before the faulty entry stays
    // while the slot of the faulty one is empty.
    EXPECT_STREQ(m_cfg.pDnsServers[0].strIP, "10.0.0.1");
    EXPECT_STREQ(m_cfg.pDnsServers[1].strIP, "");
}

TEST_F(SipstackcfgReaderTest, DnsDomains)
{
    readBuffer("dnsDomains=example.com;example.org\n");
    ASSERT_EQ(m_cfg.numOfDnsDomains, 2);
    EXPECT_STREQ(m_cfg.pDnsDomains[0], "example.com");
    EXPECT_STREQ(m_cfg.pDnsDomains[1], "example.org");
    // An empty value counts as one domain with an empty name, not as no domain.
    readBuffer("dnsDomains=\n");
    ASSERT_EQ(m_cfg.numOfDnsDomains, 1);
    EXPECT_STREQ(m_cfg.pDnsDomains[0], "");

    // Ten domains, the last with 49 characters: both limits are reached and neither is passed.
    std::string ten = "a;b;c;d;e;f;g;h;i;" + std::string(49, 'j');
    EXPECT_EQ(readBuffer("dnsDomains=" + ten + "\n"), "");
    EXPECT_EQ(m_cfg.numOfDnsDomains, 10);
    EXPECT_EQ(readBuffer("dnsDomains=" + ten + ";k\n"), discarded("dnsDomains", ten + ";k"));
    // An eleventh domain discards the whole list, unlike the DNS servers, where the entries before
    // the fault are kept.
    EXPECT_EQ(m_cfg.numOfDnsDomains, 0);
    std::string fifty(50, 'd');
    EXPECT_EQ(readBuffer("dnsDomains=a;" + fifty + "\n"), discarded("dnsDomains", "a;" + fifty));
    // One name of 50 characters discards its neighbours too, and no array is left behind.
    EXPECT_EQ(m_cfg.pDnsDomains, nullptr);
}

TEST_F(SipstackcfgReaderTest, BufferReaderStopsAtAnOverLongLine)
{
    int result = 0;
    // A line of 1024 characters ends the read of a buffer with -2. Lines before it have been
    // applied and lines after it are not reached. A file behaves differently and only skips such a
    // line.
    readBuffer("maxCallLegs=7\n" + std::string(1024, 'x') + "\nmaxRegClients=9\n", &result);
    EXPECT_EQ(result, -2);
    EXPECT_EQ(m_cfg.maxCallLegs, 7);
    EXPECT_NE(m_cfg.maxRegClients, 9);
    // 1023 characters still fit. The line has no equals sign, so it is passed over and the next
    // one is read.
    readBuffer("maxCallLegs=7\n" + std::string(1023, 'x') + "\nmaxRegClients=9", &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(m_cfg.maxRegClients, 9);
    EXPECT_EQ(SipstackcfgInitInitCfgFromBuffer(nullptr, 0, 1, nullptr), 0);
}

TEST_F(SipstackcfgReaderTest, FileLinesTooLongAreSkippedWhole)
{
    // 1022 characters before the line feed: too long; the next line reads.
    std::string exact = "maxRegClients=" + std::string(1022 - 14, '1');
    // The key and its equals sign take 14 characters, so the digits bring the line to exactly
    // 1022.
    std::string path = writeFile(exact + "\nmaxPubClients=4\n");
    std::string tooLong = "config file (" + path + ") - line is too long - ignoring\n";
    EXPECT_EQ(readFile(path), tooLong);
    EXPECT_EQ(m_cfg.maxPubClients, 4);

    // 1021 characters are applied (blanks dropped).
    path = writeFile("maxPubClients=" + std::string(1021 - 15, ' ') + "6\n");
    // 14 characters, 1006 blanks and the 6 make 1021, the longest line that is applied.
    EXPECT_EQ(readFile(path), "");
    EXPECT_EQ(m_cfg.maxPubClients, 6);

    // The tail of a 1500-character line is not read as a line of its own.
    std::string line = std::string(1500 - 13, ';') + "maxCallLegs=5";
    // 1487 semicolons and the 13 characters of the setting make 1500. The skip runs to the line
    // feed, so the long line gives one message, and the lines on both sides of it apply.
    path = writeFile("maxRegClients=3\n" + line + "\nmaxPubClients=8");
    std::string tooLongHere = "config file (" + path + ") - line is too long - ignoring\n";
    EXPECT_EQ(readFile(path), tooLongHere);
    EXPECT_EQ(m_cfg.maxCallLegs, defaultCallLegs());
    EXPECT_EQ(m_cfg.maxRegClients, 3);
    EXPECT_EQ(m_cfg.maxPubClients, 8);

    std::string missing = m_dir + "/none.cfg";
    // A file that cannot be opened is reported, and the read still succeeds with the defaults.
    EXPECT_EQ(readFile(missing), "opening config file (" + missing + ") failure - ignoring\n");
}

TEST_F(SipstackcfgReaderTest, ReleaseReadiesTheCountersForTheNextRead)
{
    // Uses the keys that allocate, so the release has texts, arrays and array entries to free.
    const std::string text = "numOfExtraUdpAddresses=1\nlocalUdpAddress=10.0.0.1\nlocalUdpAddress=10.0.0.2\n"
                             "numOfDnsServers=1\ndnsServer=10.0.0.53:53\ndnsDomains=a;b\n"
                             "supportedExtensionList=100rel\noutboundProxyHostName=p\ndialPlanSuffix=s\n";
    readBuffer(text);
    ASSERT_STREQ(m_cfg.localUdpAddresses[0], "10.0.0.2");
    SipstackcfgFreeStackConfig(&m_cfg);
    // The pointers must be null after the release, because TearDown and the read helpers release
    // the same record again.
    EXPECT_EQ(m_cfg.localUdpAddresses, nullptr);
    EXPECT_EQ(m_cfg.localUdpPorts, nullptr);
    EXPECT_EQ(m_cfg.pDnsServers, nullptr);
    EXPECT_EQ(m_cfg.pDnsDomains, nullptr);
    EXPECT_EQ(m_cfg.supportedExtensionList, nullptr);
    EXPECT_EQ(m_cfg.outboundProxyHostName, nullptr);
    EXPECT_EQ(m_cfg.dialPlanSuffix, nullptr);
    EXPECT_EQ(SipstackcfgInitStackConfigFromFile(&m_cfg, writeFile(text).c_str(), nullptr), 0);
    EXPECT_STREQ(m_cfg.localUdpAddress, "10.0.0.1");
    ASSERT_STREQ(m_cfg.localUdpAddresses[0], "10.0.0.2");
    EXPECT_STREQ(m_cfg.pDnsServers[0].strIP, "10.0.0.53");
}

TEST_F(SipstackcfgReaderTest, SecondReadWithoutResetGoesOnFillingSlots)
{
    // Called directly because readBuffer would release first and reset the counter. The single
    // address takes the main field and moves the counter to 1.
    SipstackcfgInitStackConfigFromFile(&m_cfg, nullptr, "numOfExtraUdpAddresses=2\nlocalUdpAddress=10.0.0.1\n");
    // The record is read again without release: the counter is still 1,
    // so the first address of this read is the first extra one.
    SstStackCfg second;
    std::memset(&second, 0, sizeof second);
    SipstackcfgInitStackConfigFromFile(&second, nullptr, "numOfExtraUdpAddresses=2\nlocalUdpAddress=10.0.0.7\n");
    // The counter belongs to the reader and not to the record, so even a fresh record gets its
    // first address in extra slot 0 and keeps the default in the main field.
    EXPECT_STREQ(second.localUdpAddress, "0.0.0.0");
    ASSERT_NE(second.localUdpAddresses, nullptr);
    EXPECT_STREQ(second.localUdpAddresses[0], "10.0.0.7");
    SipstackcfgFreeStackConfig(&second);
    EXPECT_EQ(SipstackcfgInitResetStaticCount(), 0);
}

TEST(SipstackcfgSplitTest, BreakAtFirstOrLastSeparator)
{
    char head[64], tail[64];
    // The flag 1 splits at the first separator and 0 at the last, which matters for texts with
    // several colons. The separator itself goes to neither side.
    EXPECT_EQ(SipstackcfgBreakByChar("a:b:c", ':', 1, 0, head, tail), 0);
    EXPECT_STREQ(head, "a");
    EXPECT_STREQ(tail, "b:c");
    EXPECT_EQ(SipstackcfgBreakByChar("a:b:c", ':', 0, 0, head, tail), 0);
    EXPECT_STREQ(head, "a:b");
    EXPECT_STREQ(tail, "c");
    // Without a separator the call fails and must not touch the head the caller passed in.
    std::strcpy(head, "keep");
    EXPECT_EQ(SipstackcfgBreakByChar("abc", ':', 1, 0, head, tail), -1);
    EXPECT_STREQ(head, "keep");
    // With the flag at 1, blanks outside quotes are dropped, even within the name, and the value
    // ends at the line feed. With 0 the blanks stay on both sides.
    EXPECT_EQ(SipstackcfgProcessValue(" a b = \" x \" y\nz", 1, head, tail), 0);
    EXPECT_STREQ(head, "ab");
    EXPECT_STREQ(tail, "\" x \"y");
    EXPECT_EQ(SipstackcfgProcessValue(" a = b ", 0, head, tail), 0);
    EXPECT_STREQ(head, " a ");
    EXPECT_STREQ(tail, " b ");
}

TEST(SipstackcfgSetterTest, NumberSetters)
{
    int32_t i32 = 5;
    // A lone minus sign counts as a number and gives 0, while an empty text is refused.
    EXPECT_EQ(SipstackcfgUtilsSscanfInteger32("-", 0, &i32), 0);
    EXPECT_EQ(i32, 0);
    EXPECT_EQ(SipstackcfgUtilsSscanfInteger32("", 0, &i32), -1);
    uint32_t u32 = 0;
    EXPECT_EQ(SipstackcfgUtilsSscanfUnsignedInteger32("-5", 0, &u32), 0);
    // The value wraps to 2^32 - 5, which is 4294967291.
    EXPECT_EQ(u32, 4294967291u);
    int16_t i16 = 0;
    EXPECT_EQ(SipstackcfgUtilsSscanfInteger16("70000", 0, &i16), 0);
    // The low 16 bits are kept, which makes 4464 of 70000.
    EXPECT_EQ(i16, int16_t(70000 - 65536));
    int64_t i64 = 0;
    EXPECT_EQ(SipstackcfgUtilsSscanfInteger64("-7", 0, &i64), 0);
    EXPECT_EQ(i64, -7);
    EXPECT_EQ(SipstackcfgUtilsSscanfInteger64("4294967297", 0, &i64), 0);
    EXPECT_EQ(i64, 1);
    EXPECT_EQ(SipstackcfgUtilsSscanfInteger64("x", 0, &i64), -1);
    int32_t qop = 0;
    EXPECT_EQ(SipstackcfgInitSetQopValueToParam("\"auth\"", 0, &qop), 0);
    EXPECT_EQ(qop, 1);
    // These three accept a text and return 0 even with a null target.
    EXPECT_EQ(SipstackcfgInitSetSpiRangeToParam("1-2", 0, nullptr), 0);
    EXPECT_EQ(SipstackcfgInitSetTlsNumOfAddressesValueToParam("3", 0, nullptr), 0);
    EXPECT_EQ(SipstackcfgInitSetSctpNumOfAddressesValueToParam("3", 0, nullptr), 0);
}
