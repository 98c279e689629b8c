/*
 * Checks address parsing, comparison, classification, pattern matching and name lookup against
 * tables of inputs and expected results. Parsing and lookup depend on a process-wide IPv6 switch,
 * so a test picks its mode before it builds a store, and the fixture switches IPv6 off again
 * afterwards. Tests on plain addresses use the first fixture and need no name service. Tests on
 * names use the derived fixture, which skips them unless the private resolver that main starts is
 * running. Failures are read from getLastError() after construction.
 */
#include "PLQMGUtils/SockAddrStore.h"

#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"
#include "tests/PLQMGUtils/ResolverSandbox.h"

namespace {

// Names the private name service knows. dnsmasq lower-cases what it
// serves, so the names whose case matters come from the hosts file.
const char* const kHostsFile =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "10.1.2.2 D.COM\n"
    "10.1.2.4 x.D.COM\n";

// Copies the text into a std::string within the same expression, so the result does not depend on
// how long the object returned by toMultiByte() lives.
std::string u8(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

ZQString w(const char* s)
{
    return ZQString(s);
}

// Builds a store from address text alone, with no name lookup. Text that does not parse still
// gives an object, and the caller sees the failure in getLastError().
SockAddrStore numeric(const char* text, short port = 0)
{
    return SockAddrStore(w(text), SockAddrStore::ResolveByAddr, port, 0, SockAddrStore::ProtoTCP);
}

// Runs each test with IPv6 in use (when this host offers it) or not.
class SockAddrStoreTest : public ::testing::Test {
protected:
    void useIPv6(bool on)
    {
        SockAddrStore::Init(on);
        // Init(true) is only a request. isIPV6() tells whether the host granted it, so the result
        // is read back.
        if (on && !SockAddrStore::isIPV6())
            GTEST_SKIP() << "IPv6 is switched off on this host";
    }
    // The switch is static and outlives the fixture object. Resetting it here keeps one test's
    // mode from leaking into the next, whatever order they run in.
    void TearDown() override { SockAddrStore::Init(false); }
};

class SockAddrStoreNameTest : public SockAddrStoreTest {
protected:
    // A skip raised in SetUp keeps the test body from running, so the name tests never query a
    // resolver that does not hold their records.
    void SetUp() override
    {
        if (!ResolverSandbox::available())
            GTEST_SKIP() << "no private name service: " << ResolverSandbox::why();
    }
};

// With IPv6 in use, brackets protect the colons of the address, and surrounding blanks are
// dropped. The host is filled in even when the result is false: "[::1]" gives the host "::1" and
// no port. After a bracket only a colon makes a split, so "[fe80::1]x" loses its opening bracket
// and keeps the rest as host.
TEST_F(SockAddrStoreTest, ParseHostPortSplitsByTheIPv6Rules)
{
    useIPv6(true);
    struct Case {
        const char* text;
        bool split;
        const char* host;
        const char* port; // "untouched" when not split
    };
    const Case cases[] = {
        { "[::1]:8080", true, "::1", "8080" },
        { "[::1]", false, "::1", "untouched" },
        { "h:80", true, "h", "80" },
        { " gw.example.com : 1935 ", true, "gw.example.com", "1935" },
        { "[2001:db8::1]:5060", true, "2001:db8::1", "5060" },
        { "plainhost", false, "plainhost", "untouched" },
        { "[fe80::1]x", false, "fe80::1]x", "untouched" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The port starts with a marker text, so a write to it when nothing was split shows up as
        // a mismatch.
        ZQString host, port(u"untouched");
        EXPECT_EQ(SockAddrStore::parseHostPort(w(c.text), host, port), c.split);
        EXPECT_EQ(u8(host), c.host);
        EXPECT_EQ(u8(port), c.port);

        // The multi-byte overload must give the same answers as the wide one, row by row.
        ZQMBString mbHost, mbPort("untouched");
        EXPECT_EQ(SockAddrStore::parseHostPort(ZQMBString(c.text), mbHost, mbPort), c.split);
        EXPECT_STREQ(mbHost.c_str(), c.host);
        EXPECT_STREQ(mbPort.c_str(), c.port);
    }
    ZQString host;
    // The overload with a numeric port follows the same rule: -7 is a marker that has to survive a
    // text without a port.
    int port = -7;
    EXPECT_TRUE(SockAddrStore::parseHostPort(w("h:443"), host, port));
    EXPECT_EQ(port, 443);
    port = -7;
    EXPECT_FALSE(SockAddrStore::parseHostPort(w("h"), host, port));
    EXPECT_EQ(port, -7);
}

// Without IPv6 a colon cannot belong to an address, so the first one ends the host. The remainder
// is handed over as it stands, not checked to be a number: "a:b:c" gives "a" and "b:c".
TEST_F(SockAddrStoreTest, ParseHostPortWithoutIPv6SplitsAtTheFirstColon)
{
    useIPv6(false);
    ZQString host, port;
    EXPECT_TRUE(SockAddrStore::parseHostPort(w("a:b:c"), host, port));
    EXPECT_EQ(u8(host), "a");
    EXPECT_EQ(u8(port), "b:c");
}

TEST_F(SockAddrStoreTest, NumericParseGivesFamilyLengthAndTextOrAClearError)
{
    struct Case {
        bool ipv6;
        const char* text;
        bool ok;
        int family;
        int length;
        const char* ip;
    };
    const Case cases[] = {
        { true, "10.0.0.1", true, AF_INET, 16, "10.0.0.1" },
        { true, "::1", true, AF_INET6, 28, "::1" },
        { true, "2001:db8:0:0::5", true, AF_INET6, 28, "2001:db8::5" },
        { true, "", true, AF_INET6, 28, "::" },
        { true, "999.1.1.1", false, 0, 128, "" },
        { true, "1.2.3.4.5", false, 0, 128, "" },
        { true, "not-an-address", false, 0, 128, "" },
        { true, "2001:db8::g", false, 0, 128, "" },
        { false, "10.0.0.1", true, AF_INET, 16, "10.0.0.1" },
        { false, "", true, AF_INET, 16, "0.0.0.0" },
        { false, "255.255.255.255", false, AF_INET, 16, "" },
        { false, "::1", false, AF_INET, 16, "" },
        { false, "abc", false, AF_INET, 16, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ipv6 ? "v6 " : "v4 ") + c.text);
        SockAddrStore::Init(c.ipv6);
        // Leaves out only the IPv6 rows on a host without IPv6. Skipping the whole test would lose
        // the IPv4 rows too.
        if (c.ipv6 && !SockAddrStore::isIPV6())
            continue;
        SockAddrStore s = numeric(c.text, 8080);
        EXPECT_EQ(s.getLastError() == 0, c.ok);
        // A failed parse ends the row here, so family, length and text are compared only for
        // addresses that were parsed.
        if (!c.ok) {
            EXPECT_NE(s.getLastError(), 0);
            continue;
        }
        EXPECT_EQ(s.getFamily(), c.family);
        EXPECT_EQ(s.getAddrLen(), c.length);
        EXPECT_EQ(s.getPort(), 8080);
        EXPECT_EQ(u8(s.getIp()), c.ip);
        EXPECT_EQ(s.getAddrCount(), 1u);
    }
}

TEST_F(SockAddrStoreTest, EmptyNameGivesBothAnyAddressesWithThePort)
{
    useIPv6(true);
    SockAddrStore s(w(""), SockAddrStore::ResolveByPassiveName, 1935, 0, SockAddrStore::ProtoTCP);
    ASSERT_EQ(s.getLastError(), 0);
    // Must stop the test when it fails, because getAddr(1) is dereferenced further down.
    ASSERT_EQ(s.getAddrCount(), 2u);
    EXPECT_EQ(u8(s.getIp(0)), "::");
    EXPECT_EQ(u8(s.getIp(1)), "0.0.0.0");
    EXPECT_EQ(s.getPort(0), 1935);
    EXPECT_EQ(s.getPort(1), 1935);
    EXPECT_EQ(s.getAddr(1)->getAddrLen(), 16);
    // An index past the end is harmless: getAddr() gives null, getIp() an empty string and
    // getPort() -1.
    EXPECT_EQ(s.getAddr(2), nullptr);
    EXPECT_EQ(u8(s.getIp(2)), "");

    SockAddrStore one = numeric("10.0.0.1", 80);
    EXPECT_EQ(one.getPort(5), -1);
    EXPECT_EQ(one.getAddr(1), nullptr);
    // The store itself is entry 0 of its address list, so a store with one address returns its own
    // pointer and has nothing at index 1.
    EXPECT_EQ(one.getAddr(0), &one);
}

// A store that was never filled reports error -1, so it cannot pass for a successful one. Its
// address count is still 1, because the object counts itself, and its length is 128, the size of
// sockaddr_storage.
TEST_F(SockAddrStoreTest, DefaultStoreIsEmptyAndCopiesKeepFurtherAddresses)
{
    SockAddrStore empty;
    EXPECT_EQ(empty.getLastError(), -1);
    EXPECT_EQ(empty.getAddrLen(), 128);
    EXPECT_EQ(empty.getAddrCount(), 1u);
    EXPECT_EQ(empty.getPort(), -1);
    EXPECT_EQ(u8(empty.getStrFamily()), "/other");

    useIPv6(true);
    // No text can be made for an address of no family: empty, the error
    // kept, and tried again once the address can be read.
    SockAddrStore noFamily;
    noFamily.setPort(80);
    EXPECT_EQ(u8(noFamily.getIp()), "");
    EXPECT_NE(noFamily.getLastError(), 0);
    noFamily.setFamily(AF_INET);
    EXPECT_EQ(u8(noFamily.getIp()), "0.0.0.0");

    // ResolveByName treats an empty name as the passive lookup does and gives both any addresses,
    // which makes a two-entry store without a name service.
    SockAddrStore both(w(""), SockAddrStore::ResolveByName, 5060, 0, SockAddrStore::ProtoUDP);
    SockAddrStore copy(both);
    SockAddrStore assigned;
    assigned = both;
    // Index 1 is the entry a shallow copy of the first address would lose, so it is checked for
    // the copy constructor and for assignment.
    for (const SockAddrStore* s : { &copy, &assigned }) {
        EXPECT_EQ(s->getAddrCount(), 2u);
        EXPECT_EQ(u8(s->getIp(1)), "0.0.0.0");
        EXPECT_EQ(u8(s->getStrFamily()), "/v6");
    }
}

TEST_F(SockAddrStoreTest, EqualityComparesAddressesNotPorts)
{
    useIPv6(true);
    struct Case {
        const char* a;
        short portA;
        const char* b;
        short portB;
        bool equal;
    };
    const Case cases[] = {
        { "0.0.0.0", 0, "::", 0, true },
        { "10.0.0.1", 80, "10.0.0.1", 81, true },
        { "10.0.0.1", 0, "10.0.0.2", 0, false },
        { "2001:db8::1", 1, "2001:db8::1", 2, true },
        { "2001:db8::1", 0, "2001:db8::2", 0, false },
        { "::ffff:10.0.0.1", 0, "10.0.0.1", 0, false },
        { "::1", 0, "127.0.0.1", 0, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        SockAddrStore a = numeric(c.a, c.portA);
        SockAddrStore b = numeric(c.b, c.portB);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(a != b, !c.equal);
        // The overloads for a raw socket address and for text must agree with the comparison of
        // two stores.
        EXPECT_EQ(a == b.getSockAddrStorage(), c.equal);
        EXPECT_EQ(a.isAddrEqual(c.b), c.equal);
    }
    // Text that is no address compares unequal instead of matching something by chance.
    EXPECT_FALSE(numeric("10.0.0.1").isAddrEqual("no address"));
}

TEST_F(SockAddrStoreTest, ClassifiesAddresses)
{
    useIPv6(true);
    struct Case {
        const char* text;
        bool loopback, any, mapped, compact, multicast, linkLocal, siteLocal;
    };
    const Case cases[] = {
        { "127.0.0.1", true, false, false, false, false, false, false },
        { "127.0.0.2", false, false, false, false, false, false, false },
        { "0.0.0.0", false, true, false, false, false, false, false },
        { "::1", true, false, false, false, false, false, false },
        { "::", false, true, false, false, false, false, false },
        { "::ffff:10.1.2.3", false, false, true, false, false, false, false },
        { "::10.1.2.3", false, false, false, true, false, false, false },
        { "ff02::1", false, false, false, false, true, false, false },
        { "fe80::1", false, false, false, false, false, true, false },
        { "fec0::1", false, false, false, false, false, false, true },
        { "2001:db8::1", false, false, false, false, false, false, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SockAddrStore s = numeric(c.text);
        // The flags say nothing about text that failed to parse, so such a row stops the test.
        ASSERT_EQ(s.getLastError(), 0);
        EXPECT_EQ(s.isAddrLoopback(), c.loopback);
        EXPECT_EQ(s.isAddrAny(), c.any);
        EXPECT_EQ(s.isAddrV4Mapped(), c.mapped);
        EXPECT_EQ(s.isAddrV4Compact(), c.compact);
        EXPECT_EQ(s.isAddrV6Multicast(), c.multicast);
        EXPECT_EQ(s.isAddrV6LinkLocal(), c.linkLocal);
        EXPECT_EQ(s.isAddrV6SiteLocal(), c.siteLocal);
        // The static versions take text and have to reach the same verdict as the object built
        // from it.
        EXPECT_EQ(SockAddrStore::isAddrLoopback(w(c.text)), c.loopback);
        EXPECT_EQ(SockAddrStore::isAddrAny(w(c.text)), c.any);
        EXPECT_TRUE(SockAddrStore::isIP(w(c.text)));
    }
    // isIP() is stricter than the numeric constructor: empty text parses there as the any address
    // but is not an IP here.
    EXPECT_FALSE(SockAddrStore::isIP(w("")));
    EXPECT_FALSE(SockAddrStore::isIP(w("gw.example.com")));
    // The name localhost is recognised in any letter case, while the object version goes by the
    // address.
    EXPECT_TRUE(SockAddrStore::isLocalHost(w("LocalHost")));
    EXPECT_TRUE(numeric("::1").isLocalHost());

    SockAddrStore v4;
    // Only a mapped address can be turned into IPv4. Any other IPv6 address gives false. On
    // success the family and length become those of IPv4 and the port is carried over, here 5060.
    EXPECT_FALSE(v4.getV4AddrFromMapped(numeric("2001:db8::1")));
    ASSERT_TRUE(v4.getV4AddrFromMapped(numeric("::ffff:10.1.2.3", 5060)));
    EXPECT_EQ(v4.getFamily(), AF_INET);
    EXPECT_EQ(v4.getAddrLen(), 16);
    EXPECT_EQ(v4.getPort(), 5060);
    EXPECT_EQ(u8(v4.getIp()), "10.1.2.3");
    EXPECT_EQ(u8(v4.getStrFamily()), "/v4");
}

TEST_F(SockAddrStoreTest, SocketConstructorReadsLocalAndPeerAddresses)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed structure leaves the port at 0, so the system picks a free one. That avoids
    // clashes between test runs and is why the port is read back with getsockname() below.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    SockAddrStore local(static_cast<unsigned>(listener), SockAddrStore::GetByLocal, AF_INET);
    EXPECT_EQ(local.getLastError(), 0);
    EXPECT_EQ(u8(local.getIp()), "127.0.0.1");
    sockaddr_in bound = {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // The port is a short, as the system has it: read it back unsigned.
    EXPECT_EQ(static_cast<unsigned short>(local.getPort()), ntohs(bound.sin_port));
    SockAddrStore peer(static_cast<unsigned>(listener), SockAddrStore::GetByPeer, AF_INET);
    EXPECT_EQ(peer.getLastError(), -1); // not connected
    // A family the class does not handle has to end in an error even though the socket itself is
    // valid.
    SockAddrStore other(static_cast<unsigned>(listener), SockAddrStore::GetByLocal, 99);
    EXPECT_EQ(other.getLastError(), -1);
    close(listener);
}

// Under com, org and net the last two labels form the domain, elsewhere the last three:
// "a.b.h.D.XY" gives "h.D.XY". A name with too few labels gives an empty string, as "co.uk" does,
// and so does an address. Empty labels are dropped and letter case is kept.
TEST_F(SockAddrStoreTest, GetDomainKeepsTwoLabelsForGenericDomainsElseThree)
{
    useIPv6(true);
    struct Case {
        const char* host;
        const char* domain;
    };
    const Case cases[] = {
        { "h.d.com", "d.com" },
        { "a.b.h.D.ORG", "D.ORG" },
        { "a.b.h.D.XY", "h.D.XY" },
        { "h.d.co.uk", "d.co.uk" },
        { "d.co.uk", "d.co.uk" },
        { "co.uk", "" },
        { "d.com", "d.com" },
        { "com", "" },
        { "localhost", "" },
        { "10.0.0.1", "" },
        { "2001:db8::1", "" },
        { "..h..d.net.", "d.net" },
        { "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(u8(SockAddrStore::getDomain(w(c.host))), c.domain);
    }
}

TEST_F(SockAddrStoreTest, MatchesNumericPatterns)
{
    useIPv6(true);
    struct Case {
        const char* peer;
        const char* pattern;
        bool matched;
    };
    const Case cases[] = {
        { "192.168.1.5", "192.168.", true },
        { "192.168.1.5", "192.168", true },
        { "192.168.1.5", "192.16.", false },
        { "192.168.1.5", "192.16", false },
        { "192.168.1.5", "192.168.1.5", true },
        { "192.168.1.50", "192.168.1.5", false },
        { "192.168.1.5", "", false },
        { "2001:db8:1::5", "2001:db8:1::", true },
        { "2001:db8:1::5", "[2001:db8::]", true },
        { "2001:db8:1::5", "2001:db9::", false },
        { "2001:db8:1::5", "[2001:db8:1::5]", true },
        { "2001:db8:1::5", "192.168.", false },
        // An IPv4 peer seen through a dual-stack socket meets the IPv4 rules.
        { "::ffff:192.168.1.5", "192.168.", true },
        { "::ffff:192.168.1.5", "192.168.1.5", true },
        { "::ffff:192.168.1.5", "[::ffff:192.168.1.5]", true },
        { "::ffff:192.168.1.5", "10.", false },
        { "192.168.1.5", "::ffff:192.168.1.5", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " ~ " + c.pattern);
        SockAddrStore peer = numeric(c.peer);
        ASSERT_EQ(peer.getLastError(), 0);
        // The patterns are numeric, so no lookup table is passed and the test needs no name
        // service.
        EXPECT_EQ(peer.isAddrMatched(w(c.pattern), nullptr), c.matched);
    }
}

TEST_F(SockAddrStoreNameTest, LooksNamesUpBothWays)
{
    useIPv6(true);
    SockAddrStore h(w("h.d.com"), SockAddrStore::ResolveByName, 80, 0, SockAddrStore::ProtoTCP);
    ASSERT_EQ(h.getLastError(), 0);
    EXPECT_EQ(u8(h.getIp()), "10.1.1.1");
    EXPECT_EQ(h.getPort(), 80);
    EXPECT_EQ(u8(h.getHost()), "h.d.com");

    SockAddrStore dual(w("dual.d.com"), SockAddrStore::ResolveByName, 0, 0, SockAddrStore::ProtoTCP);
    ASSERT_EQ(dual.getLastError(), 0);
    // The order of the two addresses is left open. Only their number is checked here, and
    // nameToIP() then picks one by family.
    ASSERT_EQ(dual.getAddrCount(), 2u);
    EXPECT_EQ(u8(SockAddrStore::nameToIP(w("dual.d.com"), AF_INET)), "10.1.1.8");
    EXPECT_EQ(u8(SockAddrStore::nameToIP(w("dual.d.com"), AF_INET6)), "2001:db8::8");
    EXPECT_EQ(u8(SockAddrStore::ipToName(w("10.1.1.1"))), "h.d.com");
    // An address without a reverse name and text that is no address both give an empty string, so
    // a caller cannot tell them apart by the result.
    EXPECT_EQ(u8(SockAddrStore::ipToName(w("10.9.9.9"))), "");
    EXPECT_EQ(u8(SockAddrStore::ipToName(w("not numeric"))), "");

    SockAddrStore missing(w("nowhere.d.com"), SockAddrStore::ResolveByName, 0, 0, SockAddrStore::ProtoTCP);
    // The code for an unknown name depends on the mode: 11001 with IPv6 in use, and -1 without it,
    // as the end of this test shows.
    EXPECT_EQ(missing.getLastError(), 11001); // host not found
    EXPECT_EQ(u8(SockAddrStore::nameToIP(w("nowhere.d.com"), 0)), "");

    useIPv6(false);
    SockAddrStore v4only(w("dual.d.com"), SockAddrStore::ResolveByName, 0, 0, SockAddrStore::ProtoTCP);
    ASSERT_EQ(v4only.getLastError(), 0);
    // With IPv6 off the IPv6 address of the same name is left out, so one of the two remains.
    EXPECT_EQ(v4only.getAddrCount(), 1u);
    EXPECT_EQ(u8(v4only.getIp()), "10.1.1.8");
    SockAddrStore gone(w("nowhere.d.com"), SockAddrStore::ResolveByName, 0, 0, SockAddrStore::ProtoTCP);
    EXPECT_EQ(gone.getLastError(), -1);
}

TEST_F(SockAddrStoreNameTest, NamePatternsNeedAReverseNameThatResolvesBack)
{
    useIPv6(true);
    struct Case {
        const char* peer;
        const char* pattern;
        bool matched;
        bool matchedWithTable; // the table lower-cases the names it keeps
    };
    const Case cases[] = {
        { "10.1.1.1", "d.com", true, true },          // h.d.com
        { "10.1.1.1", "h.d.com", true, true },
        { "10.1.1.1", "H.D.COM", true, true },        // whole names ignore case
        { "10.1.1.1", "e.com", false, false },
        { "10.1.2.2", "d.com", true, true },          // D.COM
        { "10.1.1.3", "d.com", false, false },        // hd.com
        { "10.1.2.4", "d.com", false, true },         // x.D.COM: the suffix keeps case
        { "10.1.1.5", "d.com", false, false },        // spoof.d.com resolves elsewhere
        { "10.1.1.5", "spoof.d.com", false, false },
        { "10.1.1.6", "d.com", false, false },        // nx.d.com does not resolve
        { "10.1.1.7", "d.com", false, false },        // no reverse name
        { "::ffff:10.1.1.1", "d.com", true, true },   // matched as 10.1.1.1
        { "::ffff:10.1.1.5", "d.com", false, false },
        { "2001:db8::8", "d.com", true, true },       // dual.d.com
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.peer) + " ~ " + c.pattern);
        EXPECT_EQ(numeric(c.peer).isAddrMatched(w(c.pattern), nullptr), c.matched);
        // A fresh table for each row keeps a name remembered from an earlier row from answering a
        // later one.
        ZQDNSLookupTable table;
        EXPECT_EQ(numeric(c.peer).isAddrMatched(w(c.pattern), &table), c.matchedWithTable);
    }
}

TEST_F(SockAddrStoreNameTest, LookupTableGivesLowerCaseNamesWithTheDefaultDomain)
{
    useIPv6(true);
    ZQDNSLookupTable table;
    struct Case {
        const char* address;
        const char* defaultDomain;
        const char* name;
    };
    const Case cases[] = {
        { "", "corp", "" },
        { "H.D.COM", "corp", "h.d.com" },      // already a name with a domain
        { "10.1.2.2", "", "d.com" },
        { "10.1.1.10", "corp.example", "gw.corp.example" },
        { "10.1.1.10", "other", "gw.corp.example" }, // kept from the first lookup
        { "gw", "corp.example", "gw.corp.example" }, // a name without a domain
        { "10.9.9.9", "corp", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(u8(table.lookup(w(c.address), w(c.defaultDomain))), c.name);
    }
}

} // namespace

int main(int argc, char** argv)
{
    ResolverSandbox::start(kHostsFile,
        {
            "--local=/d.com/",
            "--host-record=h.d.com,10.1.1.1",
            "--host-record=hd.com,10.1.1.3",
            "--ptr-record=5.1.1.10.in-addr.arpa,spoof.d.com",
            "--host-record=spoof.d.com,10.1.1.99",
            "--ptr-record=6.1.1.10.in-addr.arpa,nx.d.com",
            "--host-record=dual.d.com,10.1.1.8,2001:db8::8",
            "--host-record=gw,10.1.1.10",
        },
        "h.d.com");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
