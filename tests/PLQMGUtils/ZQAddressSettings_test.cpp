/*
 * Exercises the static side of SockAddrStore: IPv6 selection, host names, local and public address
 * texts, the hardware address, and the key=value file reader in InitAddr. Expected values come
 * from the machine itself where they depend on it (procfs, sysfs, gethostname), so the tests hold
 * on hosts with and without IPv6 or a network adapter. The settings are shared by the whole
 * process, so the fixture puts the IPv6 choice and the local host name back after each test.
 */
#include "PLQMGUtils/ZQAddressSettings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include "PLQMGUtils/SockAddrStore.h"

namespace {

std::string u8(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

// Works out the expected answer independently of the store: no if_inet6 entry means no IPv6, and
// otherwise the disable_ipv6 switch decides.
bool kernelOffersIPv6()
{
    if (access("/proc/net/if_inet6", F_OK) != 0)
        return false;
    std::ifstream f("/proc/sys/net/ipv6/conf/all/disable_ipv6");
    int v = 0;
    // An unreadable switch counts as not disabled, because a failed read makes the first operand
    // true; a file holding 1 gives false.
    return !(f >> v) || v == 0;
}

// Hardware addresses of the non-loopback interfaces, as sysfs shows them.
std::set<std::string> interfaceAddresses()
{
    std::set<std::string> out;
    DIR* d = opendir("/sys/class/net");
    if (d == nullptr)
        return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == "lo")
            continue;
        std::ifstream f("/sys/class/net/" + name + "/address");
        std::string mac;
        // Six two-digit pairs and five colons make 17 characters, so addresses of other lengths
        // are left out, as are adapters that report only zeros.
        if (f >> mac && mac.size() == 17 && mac != "00:00:00:00:00:00")
            out.insert(mac);
    }
    closedir(d);
    return out;
}

std::string macText(const unsigned char* b)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

class ZQAddressSettingsTest : public ::testing::Test {
protected:
    // Init and setLocalhost change static state that would otherwise carry over into the next
    // test.
    void TearDown() override
    {
        SockAddrStore::Init(false);
        SockAddrStore::setLocalhost(ZQString());
    }
};

TEST_F(ZQAddressSettingsTest, IPv6IsInUseOnlyWhenTheKernelAndTheServerBothWantIt)
{
    // Checked ahead of the Init call in this test, so the store has to be initialized before the
    // test asks for it.
    EXPECT_TRUE(SockAddrStore::isInit());
    SockAddrStore::Init(false);
    EXPECT_EQ(SockAddrStore::isOSIPV6(), kernelOffersIPv6());
    EXPECT_FALSE(SockAddrStore::isPLQIPV6());
    EXPECT_FALSE(SockAddrStore::isIPV6());
    // Family 0 leaves the choice to the store and follows isIPV6, while an explicit family is
    // honoured even when IPv6 is not in use.
    EXPECT_EQ(u8(SockAddrStore::getLoopBack(0)), "127.0.0.1");
    EXPECT_EQ(u8(SockAddrStore::getLoopBack(AF_INET6)), "::1");
    EXPECT_EQ(u8(SockAddrStore::getLoopBack(AF_INET)), "127.0.0.1");

    SockAddrStore::Init(true);
    EXPECT_TRUE(SockAddrStore::isPLQIPV6());
    EXPECT_EQ(SockAddrStore::isIPV6(), kernelOffersIPv6());
    EXPECT_EQ(u8(SockAddrStore::getLoopBack(0)), kernelOffersIPv6() ? "::1" : "127.0.0.1");
    EXPECT_EQ(u8(SockAddrStore::getLoopBack(AF_INET)), "127.0.0.1");
}

TEST_F(ZQAddressSettingsTest, HostNameAndOwnAddressesComeFromTheResolver)
{
    SockAddrStore::Init(true);
    char host[256] = {};
    // The buffer starts zeroed and one byte is held back, so the name stays terminated even if it
    // is cut short.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(u8(SockAddrStore::getName()), host);

    ZQString v4 = SockAddrStore::nameToIP(ZQString(host), AF_INET);
    EXPECT_EQ(u8(SockAddrStore::getSelfIP(AF_INET)), u8(v4));
    if (SockAddrStore::isIPV6()) {
        ZQString v6 = SockAddrStore::nameToIP(ZQString(host), AF_INET6);
        // A host name without an IPv6 address falls back to the loopback address instead of an
        // empty text.
        std::string expected6 = v6.isEmpty() ? "::1" : u8(v6);
        EXPECT_EQ(u8(SockAddrStore::getSelfIP(AF_INET6)), expected6);
        EXPECT_EQ(u8(SockAddrStore::getSelfIP(0)), u8(v4) + "[" + expected6 + "]");
    } else {
        EXPECT_EQ(u8(SockAddrStore::getSelfIP(0)), u8(v4));
    }
}

TEST_F(ZQAddressSettingsTest, FixedAndConfiguredTexts)
{
    EXPECT_EQ(u8(SockAddrStore::localHost()), "localhost");
    EXPECT_STREQ(SockAddrStore::localMBHost().c_str(), "localhost");
    EXPECT_EQ(u8(SockAddrStore::ipv6Any()), "::");
    EXPECT_EQ(u8(SockAddrStore::getLocalhost()), "localhost");
    EXPECT_STREQ(SockAddrStore::getMBLocalhost().c_str(), "localhost");

    // The o with circumflex is one UTF-16 unit but the two bytes C3 B4 in UTF-8, so a wrong
    // conversion shows up in both checks that follow.
    SockAddrStore::setLocalhost(ZQString(u"h\u00f4te.example"));
    EXPECT_EQ(u8(SockAddrStore::getLocalhost()), "h\xc3\xb4te.example");
    EXPECT_STREQ(SockAddrStore::getMBLocalhost().c_str(), "h\xc3\xb4te.example");
    EXPECT_TRUE(SockAddrStore::isLocalHost(ZQString(u"h\u00f4te.example")));
    // The built-in name stays local after another one is configured, and case does not matter.
    EXPECT_TRUE(SockAddrStore::isLocalHost(ZQString(u"LOCALHOST")));
    EXPECT_FALSE(SockAddrStore::isLocalHost(ZQString(u"other")));

    // A configured numeric local host makes that address local too.
    SockAddrStore::setLocalhost(ZQString(u"10.2.3.4"));
    EXPECT_TRUE(SockAddrStore(ZQString(u"10.2.3.4"), SockAddrStore::ResolveByAddr, 0, 0, SockAddrStore::ProtoTCP).isLocalHost());
    EXPECT_FALSE(SockAddrStore(ZQString(u"10.2.3.5"), SockAddrStore::ResolveByAddr, 0, 0, SockAddrStore::ProtoTCP).isLocalHost());

    // The public address is kept as given, with the blanks at both ends.
    SockAddrStore::setPublicIP(ZQString(u" 203.0.113.9 "));
    EXPECT_EQ(u8(SockAddrStore::getPublicIP()), " 203.0.113.9 ");
}

TEST_F(ZQAddressSettingsTest, FamilyTextsAndIPv6AddressText)
{
    struct Case {
        const char* text;
        const char* family;
    };
    SockAddrStore::Init(true);
    const Case cases[] = { { "10.0.0.1", "/v4" }, { "::1", "/v6" } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SockAddrStore s(ZQString(c.text), SockAddrStore::ResolveByAddr, 0, 0, SockAddrStore::ProtoTCP);
        if (s.getLastError() != 0)
            continue; // IPv6 text without IPv6 in use
        EXPECT_EQ(u8(s.getStrFamily()), c.family);
    }
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &a.sin6_addr), 1);
    EXPECT_EQ(u8(SockAddrStore::getIpv6Address(&a)), "2001:db8::1");
    // A null address gives an empty text rather than a failure.
    EXPECT_EQ(u8(SockAddrStore::getIpv6Address(nullptr)), "");
}

TEST_F(ZQAddressSettingsTest, MacAddressIsTheFirstAdapterOrNoneOnALoopbackOnlyHost)
{
    std::set<std::string> known = interfaceAddresses();
    // With a null argument the function allocates the six bytes and the caller must release them
    // with delete[]; with a buffer it fills and returns that buffer.
    unsigned char* fresh = SockAddrStore::getMACAddress(nullptr);
    if (known.empty()) {
        EXPECT_EQ(fresh, nullptr);
        return;
    }
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(known.count(macText(fresh))) << macText(fresh);
    unsigned char buf[6] = {};
    EXPECT_EQ(SockAddrStore::getMACAddress(buf), buf);
    EXPECT_EQ(std::memcmp(buf, fresh, 6), 0);
    delete[] fresh;
}

} // namespace

namespace {

// Writes a small settings file and looks up pairs in it. A match needs the whole key and the whole
// value, in the same case.
TEST(ZQAddressSettingsFileTest, HasFileSettingFindsExactKeyValueLines)
{
    char dir[] = "/tmp/kvr-hasfilesetting-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/settings.ini";
    {
        std::ofstream out(path, std::ios::binary);
        out << "# comment\n"
               "=orphan\n"
               "  DisabledComponents=255 \t\r\n"
               "spaced = 1\n"
               "Mode=On=Off\n"
               "empty=\n"
               "last=x";
    }
    struct Case {
        const char* key;
        const char* value;
        bool found;
    };
    // A line is trimmed at its ends and split at its first equals sign, with blanks around that
    // sign kept. So "spaced = 1" holds the key "spaced " and the value " 1", and "Mode=On=Off"
    // holds the key "Mode" and the value "On=Off". A line without a key matches nothing, but an
    // empty value can match.
    const Case cases[] = {
        {"DisabledComponents", "255", true},
        {"disabledcomponents", "255", false},
        {"DisabledComponents", "25", false},
        {"spaced", "1", false},
        {"spaced ", " 1", true},
        {"Mode", "On=Off", true},
        {"Mode=On", "Off", false},
        {"", "orphan", false},
        {"empty", "", true},
        {"last", "x", true},
        {"missing", "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        EXPECT_EQ(SockAddrStore::InitAddr::hasFileSetting(ZQMBString(path.c_str()), ZQMBString(c.key),
                                                          ZQMBString(c.value)),
                  c.found);
    }
    // A file that cannot be opened counts as not holding the setting.
    EXPECT_FALSE(SockAddrStore::InitAddr::hasFileSetting(ZQMBString((std::string(dir) + "/none.ini").c_str()),
                                                         ZQMBString("DisabledComponents"), ZQMBString("255")));
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    rmdir(dir);
}

TEST(ZQAddressSettingsFileTest, TrimCutsWhiteSpaceAtBothEnds)
{
    const std::pair<const char*, const char*> cases[] = {
        {"  a b \t\r\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
    for (const auto& c : cases) {
        std::string line = c.first;
        SockAddrStore::InitAddr::trim(line);
        EXPECT_EQ(line, c.second);
    }
}

} // namespace
