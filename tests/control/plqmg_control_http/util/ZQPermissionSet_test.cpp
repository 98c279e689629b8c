/*
 * Checks allow and deny rules from their text form to the decision. The first test covers the two
 * parsing helpers, which turn comma-separated text into lower-case lists and into an order of "AD"
 * or "DA". The others fill a ZQPermissionSet through its setters or a config node and ask
 * isAllowed about names, and the last passes a deny list to the socket filter. The local host's
 * name recurs because setAllowList adds it to the list.
 */
#include "control/plqmg_control_http/util/ZQPermissionSet.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "PLQMGUtils/ZQCommBridge.h"

namespace {

std::vector<std::string> entries(const ZQFilterList& list)
{
    std::vector<std::string> out;
    for (const ZQString& s : list)
        out.emplace_back(s.toMultiByte().c_str());
    return out;
}

std::string utf8(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

TEST(ZQRuleTextTest, ListsAndOrders)
{
    // Names are trimmed and lower-cased, and blank ones are dropped. An "all" anywhere replaces
    // the whole list, including names from earlier texts and those that follow it.
    struct ListCase {
        std::vector<const char*> texts;
        std::vector<std::string> expected;
    } lists[] = {
        {{" Foo , ,BAR, ALL , baz"}, {"all"}},
        {{"a,b", "c"}, {"a", "b", "c"}},
        {{"a", "x,All,y"}, {"all"}},
        {{"", " , "}, {}},
        {{"MixedCase"}, {"mixedcase"}},
    };
    for (const ListCase& c : lists) {
        // One list takes all texts of a case, since zqAddRuleList adds to what is there.
        ZQFilterList list;
        for (const char* t : c.texts)
            zqAddRuleList(ZQString(t), list);
        EXPECT_EQ(c.expected, entries(list)) << c.texts[0];
    }

    // The order changes when the text names Allow and Deny once each, in any case and spacing.
    // With a missing or repeated name the start value stays, so "Allow,Deny,Deny" leaves "DA"
    // alone.
    struct OrderCase {
        const char* start;
        const char* text;
        const char* expected;
    } orders[] = {
        {"AD", "deny , allow", "DA"},  {"DA", "Allow,Deny", "AD"},  {"DA", "ALLOW,deny", "AD"},
        {"DA", "Allow,Deny,Deny", "DA"}, {"AD", "Deny", "AD"},       {"AD", "Deny,Deny", "AD"},
        {"DA", "", "DA"},
    };
    for (const OrderCase& c : orders) {
        ZQString order(c.start);
        zqSetRuleOrder(ZQString(c.text), order);
        EXPECT_EQ(std::string(c.expected), utf8(order)) << c.text;
    }
}

struct SetCase {
    const char* allow;
    const char* deny;
    const char* order;
    std::vector<std::pair<const char*, bool>> names;
};

TEST(ZQPermissionSetTest, DecidesByOrder)
{
    SockAddrStore::Init(false);
    // Must outlive the table below, which keeps a pointer into this string.
    const std::string local = utf8(SockAddrStore::getLocalhost());
    // Under "Allow,Deny" a name must be on the allow list and not on the deny list: with "a" on
    // both, "a" and "b" are refused. Under "Deny,Allow" a name is refused only if it is denied and
    // not allowed: the same lists let both through. The local host passes a deny of "all" because
    // setting the allow list added it.
    const SetCase cases[] = {
        {"", "", "", {{"anything", true}, {"gc", true}}},
        {"getServerStats", "", "Allow,Deny", {{"GETSERVERSTATS", true}, {"getserverstats", true}, {"gc", false}}},
        {"All", "", "Allow,Deny", {{"gc", true}, {"whatever", true}}},
        {"", "gc", "Deny,Allow", {{"gc", false}, {"GC", false}, {"other", true}}},
        {"some-name", "all", "Deny,Allow",
         {{"some-name", true}, {local.c_str(), true}, {"other", false}}},
        {"", "127.0.0.2", "Deny,Allow", {{"127.0.0.2", false}, {"127.0.0.1", true}}},
        {"a", "a", "Allow,Deny", {{"a", false}, {"b", false}}},
        {"a", "a", "Deny,Allow", {{"a", true}, {"b", true}}},
    };
    for (const SetCase& c : cases) {
        ZQPermissionSet set;
        // An empty text leaves the setter uncalled, so the set keeps its default for that part.
        if (*c.allow)
            set.setAllowList(ZQString(c.allow));
        if (*c.deny)
            set.setDenyList(ZQString(c.deny));
        if (*c.order)
            set.setOrder(ZQString(c.order));
        for (const auto& [name, expected] : c.names) {
            EXPECT_EQ(expected, set.isAllowed(ZQMBString(name)))
                << "allow=" << c.allow << " deny=" << c.deny << " order=" << c.order << " name=" << name;
        }
    }
}

TEST(ZQPermissionSetTest, ListsAndLocalHost)
{
    SockAddrStore::Init(false);
    const std::string local = utf8(SockAddrStore::getLocalhost());
    ZQPermissionSet set;
    EXPECT_FALSE(set.hasRules());
    EXPECT_EQ("DA", utf8(set.getOrder()));

    set.setDenyList(u"gc");
    // Setting the deny list does not bring the local host into the allow list.
    EXPECT_TRUE(set.getAllowList().empty());

    set.setAllowList(u"getServerStats");
    EXPECT_EQ((std::vector<std::string>{"getserverstats", local}), entries(set.getAllowList()));
    set.setAllowList(u"b");
    // A second call adds to the list, and the local host is appended again without a check for
    // duplicates.
    EXPECT_EQ((std::vector<std::string>{"getserverstats", local, "b", local}), entries(set.getAllowList()));
    set.setAllowList(u"x, ALL");
    // The "all" clears the four earlier entries and "x", then the local host is appended as usual.
    EXPECT_EQ((std::vector<std::string>{"all", local}), entries(set.getAllowList()));

    // A single name is no complete order, so the default stays.
    set.setOrder(u"Deny");
    EXPECT_EQ("DA", utf8(set.getOrder()));
    set.setOrder(u" allow ,  deny ");
    EXPECT_EQ("AD", utf8(set.getOrder()));
}

TEST(ZQPermissionSetTest, ConfiguresFromNode)
{
    SockAddrStore::Init(false);
    {
        ZQConfigNodePtr node(new ZQConfigNode(u"User"));
        ZQPermissionSet set;
        // A node without children leaves the defaults: no rules, and every name is allowed.
        set.configure(node);
        EXPECT_FALSE(set.hasRules());
        EXPECT_EQ("DA", utf8(set.getOrder()));
        EXPECT_TRUE(set.isAllowed(ZQMBString("x")));
    }
    {
        ZQConfigNodePtr node(new ZQConfigNode(u"User"));
        // Passing true makes findNode create the missing child.
        node->findNode(u"Allow", true)->setData(u"getServerStats");
        node->findNode(u"Order", true)->setData(u"Allow,Deny");
        // A Deny child without data must give an empty list, not an entry with an empty name.
        node->findNode(u"Deny", true);
        ZQPermissionSet set;
        set.configure(node);
        EXPECT_EQ("AD", utf8(set.getOrder()));
        EXPECT_TRUE(set.getDenyList().empty());
        EXPECT_TRUE(set.isAllowed(ZQMBString("GetServerStats")));
        EXPECT_FALSE(set.isAllowed(ZQMBString("gc")));
    }
    {
        ZQPermissionSet set;
        // A null node is accepted and sets no rules.
        set.configure(ZQConfigNodePtr());
        EXPECT_FALSE(set.hasRules());
    }
}

// The address set's lists, applied by the socket factory to a loopback peer:
// a deny of 127.0.0.2 under "Deny,Allow" refuses that peer although it is on
// the local host.
TEST(ZQPermissionSetTest, DenyRefusesLoopbackPeerInFilter)
{
    SockAddrStore::Init(false);
    ZQPermissionSet set;
    set.setDenyList(u"127.0.0.2");
    set.setOrder(u"Deny,Allow");
    SockAddrStore peer2(u"127.0.0.2", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP);
    SockAddrStore peer1(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP);
    // True means that the peer matches an entry of the list, which for a deny list is a refusal.
    EXPECT_TRUE(ZQCommBridge::inFilterList(&peer2, set.getDenyList(), nullptr));
    // An entry covers its own address, not the rest of the loopback range.
    EXPECT_FALSE(ZQCommBridge::inFilterList(&peer1, set.getDenyList(), nullptr));
}

}  // namespace
