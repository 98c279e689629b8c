/*
 * Exercises the administration side's view of virtual hosts and of the core processes connected to
 * them, against a configuration tree built on disk. The first test goes from folders and Vhost.xml
 * through the manager to one virtual host object, then checks its application list and its traffic
 * counters. The second registers fake sessions in the protocol object and reads them back by pid,
 * by scope and through the virtual host, so it shows that the host and the protocol object work on
 * the same table of cores.
 */
#include "control/plqmg_control_http/admin/WDXAdminVHost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "control/plqmg_control_http/admin/WDXAdminIpcProtocol.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"

namespace {

using kvrtest::utf8;

// Holds the scope as five parts in the order adaptor, virtual host, application, instance and key;
// the instance is left empty. It counts sends, so a test can tell which sessions a broadcast
// reached.
class FakeCore : public IAdminCoreSession {
public:
    FakeCore(int pid, const char* vhost, const char* app, const char* key = "")
        : m_pid(pid), m_parts{u"site1", ZQString(vhost), ZQString(app), ZQString(), ZQString(key)}
    {
    }
    int getCorePid() const override { return m_pid; }
    // An index outside 0 to 4 gives an empty string instead of reading past the array.
    ZQString getScopePart(int i) const override { return i >= 0 && i < 5 ? m_parts[i] : ZQString(); }
    // The message is not looked at, so the test can pass a null pointer through sendToCores.
    bool send(const plq::ZQMessagePtr&) override
    {
        ++sent;
        return true;
    }
    void close() override { closed = true; }
    int sent = 0;
    bool closed = false;

private:
    int m_pid;
    ZQString m_parts[5];
};

TEST(WDXAdminVHostTest, RegistryAndApplications)
{
    admintest::AdminConfTree tree;
    const std::string alpha = tree.conf() + "/site1/Alpha";
    // Two application folders with blanks and an empty piece, one missing.
    ::mkdir((tree.root() + "/apps1").c_str(), 0700);
    ::mkdir((tree.root() + "/apps2").c_str(), 0700);
    // "live" stands in both folders and "ADMIN" must not be listed, so five folders give the three
    // names chat, live and vod.
    for (const char* app : {"apps1/live", "apps1/ADMIN", "apps1/vod", "apps2/live", "apps2/chat"})
        ::mkdir((tree.root() + "/" + app).c_str(), 0700);
    // The list has four pieces: apps1, an empty one, the missing folder and apps2. Two remain,
    // with the blanks around them trimmed.
    kvrtest::writeFile(alpha + "/Vhost.xml", "<VirtualHost><AppsDir> " + tree.root() + "/apps1 ;; " + tree.root() +
                                                 "/missing;" + tree.root() + "/apps2 </AppsDir></VirtualHost>");
    // The sink has to be in place before getApplications runs, because the warning about the
    // second "live" is logged during that call.
    kvrtest::SinkScope sink;
    WDXAdminIpcProtocol ipc(ZQString(tree.conf().c_str()));
    WDXAdminVHostMgr* mgr = ipc.getVHostMgr();
    WDXAdminVHostPtr a = mgr->getVHost(ZQString(u"site1"), ZQString(u"Alpha"));
    // Names are matched without regard to case, and the same object comes back rather than an
    // equal one.
    EXPECT_EQ(a.Ptr(), mgr->getVHost(ZQString(u"SITE1"), ZQString(u"alpha")).Ptr());
    ASSERT_EQ(2u, a->getAppDirectories().size());
    EXPECT_EQ(tree.root() + "/apps1", utf8(a->getAppDirectories()[0]));
    EXPECT_EQ((std::set<ZQString>{ZQString(u"chat"), ZQString(u"live"), ZQString(u"vod")}), a->getApplications());
    EXPECT_TRUE(sink->saw("Application live is defined more than once"));

    // Only Vhost.xml.disabled: read all the same; no AppsDir: the folder itself.
    WDXAdminVHostPtr off = mgr->getVHost(ZQString(u"site1"), ZQString(u"Off"));
    ASSERT_EQ(1u, off->getAppDirectories().size());
    EXPECT_EQ(tree.conf() + "/site1/Off", utf8(off->getAppDirectories()[0]));
    // Unknown or escaping names: an object without folders.
    for (const char16_t* name : {u"nowhere", u"..", u"../site1"}) {
        WDXAdminVHostPtr none = mgr->getVHost(ZQString(u"site1"), ZQString(name));
        EXPECT_TRUE(none->getAppDirectories().empty()) << utf8(ZQString(name));
        EXPECT_TRUE(none->getDirectory().isEmpty());
    }
    int seen = 0;
    mgr->forEach([&](const WDXAdminVHostPtr&) { ++seen; }, ZQString(u"site1"));
    // Five distinct names were asked for: Alpha, Off, nowhere, .. and ../site1. Unknown names are
    // therefore kept as well, while the lookup spelled "alpha" added nothing.
    EXPECT_EQ(5, seen);
    seen = 0;
    mgr->forEach([&](const WDXAdminVHostPtr&) { ++seen; }, ZQString(u"other"));
    EXPECT_EQ(0, seen);

    WDXAdminVHostStats s;
    // The value is above the 32-bit range, so a narrower counter would show in the sum below.
    s.setByName("BYTES_IN", 5000000000LL);
    s.setByName("accepted", 3);
    EXPECT_FALSE(s.setByName("nope", 1));
    // addStats accumulates instead of replacing: 3 + 3 gives 6 accepted, and twice 5000000000
    // gives 10000000000 bytes.
    a->addStats(s);
    a->addStats(s);
    WDXAdminVHostStats out;
    a->getStats(out);
    EXPECT_EQ(10000000000ULL, out.bytesIn);
    EXPECT_EQ(6u, out.accepted);
}

TEST(WDXAdminVHostTest, CoreTablesOfTheProtocolObject)
{
    admintest::AdminConfTree tree;
    WDXAdminIpcProtocol ipc(ZQString(tree.conf().c_str()));
    IAdminCoreSessionPtr found(nullptr);
    EXPECT_FALSE(ipc.findCoreSession(12, found));
    std::vector<IAdminCoreSessionPtr> cores;
    ipc.getCoreSessions(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(), ZQString(), ZQString(), cores);
    EXPECT_TRUE(cores.empty());

    auto* c12 = new FakeCore(12, "Alpha", "");
    auto* c13 = new FakeCore(13, "Alpha", "", "k");
    auto* c12again = new FakeCore(12, "Alpha", "");
    IAdminCoreSessionPtr p12(c12), p13(c13), p12again(c12again);
    // 13 goes in before 12, so the order {12, 13} seen later comes from the pids and not from the
    // order of insertion.
    EXPECT_TRUE(ipc.addCoreSession(p13));
    EXPECT_TRUE(ipc.addCoreSession(p12));
    ASSERT_TRUE(ipc.findCoreSession(12, found));
    EXPECT_EQ(c12, found.Ptr());
    // The same pid again replaces the first.
    EXPECT_TRUE(ipc.addCoreSession(p12again));
    ASSERT_TRUE(ipc.findCoreSession(12, found));
    EXPECT_EQ(c12again, found.Ptr());
    // An empty key collects every record under the scope, each in pid order.
    WDXAdminVHostPtr alpha = ipc.getVHostMgr()->getVHost(ZQString(u"site1"), ZQString(u"Alpha"));
    std::vector<int> pids;
    alpha->forEachCore([&](const IAdminCoreSessionPtr& c) { pids.push_back(c->getCorePid()); });
    EXPECT_EQ((std::vector<int>{12, 13}), pids);
    alpha->sendToCores(plq::ZQMessagePtr());
    EXPECT_EQ(1, c12again->sent);
    EXPECT_EQ(1, c13->sent);
    ipc.removeCoreSession(p12again);
    EXPECT_FALSE(ipc.findCoreSession(12, found));
    cores.clear();
    ipc.getCoreSessions(ZQString(u"site1"), ZQString(u"Alpha"), ZQString(), ZQString(), ZQString(), cores);
    // Session 13 has the key "k" and is still found with an empty key, which acts as a wildcard.
    ASSERT_EQ(1u, cores.size());
    EXPECT_EQ(13, cores[0]->getCorePid());

    // Covers every byte value: 0 to 3 and 0x80 to 0xFF are accepted, 4 to 0x7F are not. A text
    // request starting with "G" (0x47) is thus not taken for a core.
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(b <= 3 || b >= 0x80, WDXAdminIpcProtocol::isCoreFirstByte(uint8_t(b))) << b;
}

} // namespace
