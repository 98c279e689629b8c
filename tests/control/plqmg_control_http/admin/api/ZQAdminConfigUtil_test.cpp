/*
 * Checks the helpers that read the server's configuration: list splitting, Base64 values, thread
 * and socket limits, directory scans and the search for an application's settings. The limit tests
 * take their keys from an in-memory table and pass presets in, so what comes back shows which keys
 * were applied. The scan and load tests build real directory trees under /tmp through TempTree,
 * which removes them when it leaves scope. Several expectations depend on which place is searched
 * first, so the trees deliberately hold the same name or setting in more than one place.
 */
#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQBase64.h"
#include "PLQMGUtils/ZQString.h"

namespace {

// The root's lookup over a fixed table of keys.
class TableLookup : public IResourceLimitLookup {
public:
    explicit TableLookup(std::map<std::string, std::string> values) : m_values(std::move(values)) {}
    // The node is ignored, so callers may pass an empty one. An absent key returns false and also
    // overwrites out with an empty string.
    bool getResourceLimit(const ZQConfigNodePtr&, const char* key, ZQString& out) override
    {
        auto it = m_values.find(key);
        out = ZQString(it == m_values.end() ? "" : it->second.c_str());
        return it != m_values.end();
    }

private:
    std::map<std::string, std::string> m_values;
};

struct Limits {
    // The fields stand in the order of the out arguments of readIOResourceLimits. The tests fill
    // them by position, so a reordering here would silently shift the presets.
    int minIO, maxIO, cr, minConn, maxConn, queue, gc, table, buckets, poll;
};

// Takes the presets by value and returns them as the reader left them; a field that comes back
// unchanged means its key was not applied.
Limits read(TableLookup& lookup, Limits l, bool withPoll = false)
{
    ZQConfigNodePtr node(new ZQConfigNode(ZQString("ResourceLimits")));
    readIOResourceLimits(&lookup, node, &l.minIO, &l.maxIO, &l.cr, &l.minConn, &l.maxConn, &l.queue, &l.gc, &l.table,
                         &l.buckets, withPoll ? &l.poll : nullptr, 4);
    return l;
}

} // namespace

TEST(ZQAdminConfigUtilTest, SplitString)
{
    std::vector<ZQMBString> pieces;
    EXPECT_EQ(splitString(pieces, ";a;;b;", ';'), 2);
    EXPECT_STREQ(pieces[0].c_str(), "a");
    EXPECT_STREQ(pieces[1].c_str(), "b");
    // The vector still holds two pieces from the call above, so an empty result shows that
    // splitString clears it first.
    EXPECT_EQ(splitString(pieces, "", ';'), 0);
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(splitString(pieces, "one", ','), 1);
    EXPECT_STREQ(pieces[0].c_str(), "one");
}

TEST(ZQAdminConfigUtilTest, Base64OfConfigurationValues)
{
    Base64 codec(true);
    struct Case {
        // A stop inside a group of four keeps the whole bytes read so far: YW gives 12 bits, hence
        // a, and YWI gives 18 bits, hence ab. A stop at the start of a group gives an empty
        // result, even when a complete group came before it, as in YWJj followed by a newline.
        const char* text;
        const char* decoded;
    } cases[] = {{"YWJj", "abc"}, {"YQ=xyzw", "a"}, {"=YWJj", ""}, {"YWJj\nYWJj", ""}, {"YW\nJj", "a"},
                 {"YWI\nZGVm", "ab"}, {"Pz8-", "???"}, {"Pz8/", "???"}, {"Pz8_", "??"}, {"YQBi", "a"}, {"", ""}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Both - and / decode to 63, while _ ends the decoding. YQBi holds a zero byte after the
        // a, so this comparison of C strings sees the a alone.
        EXPECT_STREQ(codec.decode(ZQMBString(c.text)).c_str(), c.decoded);
    }
    EXPECT_STREQ(codec.encode(ZQMBString("a")).c_str(), "YQ==");
}

TEST(ZQAdminConfigUtilTest, IOResourceLimits)
{
    TableLookup perCpu({{"MinIOThreads", "-2"}, {"MaxIOThreads", "3"}});
    // The negative minimum is not stored as it stands: it ends at 3, the maximum from the same
    // table, and not at the preset 2.
    Limits l = read(perCpu, {2, 8, 0, 0, 0, 0, 10, 1000, 64, 0});
    EXPECT_EQ(l.minIO, 3);
    EXPECT_EQ(l.maxIO, 3);
    // The preset is scaled even though the key is absent: 10 * 60000 = 600000.
    EXPECT_EQ(l.gc, 600000);
    EXPECT_EQ(l.table, 1000);

    // The adaptor's presets: connection keys and NumCRThreads not read.
    TableLookup all({{"MinIOThreads", "0"}, {"NumCRThreads", "5"}, {"MinConnectionThreads", "4"},
                     {"MaxConnectionQueueSize", "7"}, {"ThreadPoolGC", "5"}, {"SocketTableSize", "0"},
                     {"SocketOverflowBuckets", "0"}, {"PollThreads", "6"}});
    l = read(all, {2, 8, 0, 0, 0, 1000, 10, 1000, 64, 1});
    // A configured 0 does not replace the preset minimum of 2.
    EXPECT_EQ(l.minIO, 2);
    EXPECT_EQ(l.cr, 0);
    EXPECT_EQ(l.minConn, 0);
    EXPECT_EQ(l.queue, 1000);
    // ThreadPoolGC is 5 here, but the preset 10 stays in force and is scaled to 600000.
    EXPECT_EQ(l.gc, 600000);
    // Zero is treated differently by two neighbouring keys: SocketTableSize accepts it, while
    // SocketOverflowBuckets keeps its preset 64.
    EXPECT_EQ(l.table, 0);
    EXPECT_EQ(l.buckets, 64);
    EXPECT_EQ(l.poll, 1);
    // The cr preset is now 1 instead of 0, which lets NumCRThreads through as 5. PollThreads is
    // applied because a pointer for it is passed; with the null pointer above, poll kept its 1.
    l = read(all, {2, 8, 1, 0, 0, 1000, 10, 1000, 64, 1}, true);
    EXPECT_EQ(l.cr, 5);
    EXPECT_EQ(l.poll, 6);

    // The connector's presets: connection keys read.
    TableLookup conn({{"MinConnectionThreads", "-1"}, {"MaxConnectionThreads", "2"}, {"MaxConnectionQueueSize", "-1"},
                      {"ThreadPoolGC", "0"}});
    l = read(conn, {0, 0, 0, 2, 10, 1000, 30000, 0, 0, 0});
    EXPECT_EQ(l.minConn, 2);
    EXPECT_EQ(l.maxConn, 2);
    EXPECT_EQ(l.queue, 1000);
    // 30000 * 60000 = 1800000000 still fits a 32-bit int, whose limit is 2147483647. A preset
    // above 35791 would no longer fit.
    EXPECT_EQ(l.gc, 1800000000);
    TableLookup neg({{"ThreadPoolGC", "-3"}, {"MinConnectionThreads", "1"}});
    l = read(neg, {0, 0, 0, 2, 10, 1000, 3, 0, 0, 0});
    EXPECT_EQ(l.gc, 180000);
    // A positive minimum is taken even when it lies below the preset, here 1 against 2.
    EXPECT_EQ(l.minConn, 1);

    int snd = -1, rcv = -1;
    TableLookup buffers({{"SocketSndBuf", "65536"}, {"SocketRcvBuf", "0"}});
    readSocketBufferSizes(&buffers, ZQConfigNodePtr(), &snd, &rcv);
    EXPECT_EQ(snd, 65536);
    // A size of 0 leaves the caller's value alone, so -1 survives.
    EXPECT_EQ(rcv, -1);
}

namespace {

// A scratch directory for one test. When it cannot be created root stays empty, which is why the
// tests assert on root before they write anything: with an empty root the paths would start at the
// file system's top.
struct TempTree {
    std::string root;
    TempTree()
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/kvr-admin-scan-XXXXXX";
        root = mkdtemp(dir) != nullptr ? dir : "";
    }
    ~TempTree()
    {
        if (!root.empty())
            std::system(("rm -rf '" + root + "'").c_str());
    }
    void dir(const std::string& rel) { std::system(("mkdir -p '" + root + "/" + rel + "'").c_str()); }
    // Parent directories are not created, so dir has to be called first. The temporary stream
    // closes at the end of the statement, which puts the text on disk before the next call reads
    // it; an existing file is replaced.
    void file(const std::string& rel, const std::string& text = "") { std::ofstream(root + "/" + rel) << text; }
};

// The order in which a directory is listed is not fixed, so the names are sorted before they are
// compared. The vector is taken by value to leave the caller's order alone.
std::string joined(std::vector<ZQString> names)
{
    std::sort(names.begin(), names.end());
    std::string out;
    for (const ZQString& n : names)
        out += std::string(n.toMultiByte().c_str()) + ",";
    return out;
}

} // namespace

TEST(ZQAdminConfigUtilTest, DirectoryScans)
{
    TempTree t;
    ASSERT_FALSE(t.root.empty());
    t.dir("a");
    t.file("a/Adaptor.xml");
    t.dir("b");
    t.file("b/Vhost.xml");
    t.file("b/Vhost.xml.disabled");
    t.dir("c");
    t.file("f");
    ZQString root(t.root.c_str());
    std::vector<ZQString> all, adaptors, vhosts;
    EXPECT_TRUE(scanDirectories(nullptr, root, all));
    // The plain file f is left out; c is listed although it is empty.
    EXPECT_EQ(joined(all), "a,b,c,");
    EXPECT_TRUE(listAdaptorDirectories(root, adaptors));
    EXPECT_EQ(joined(adaptors), "a,");
    EXPECT_TRUE(listVHostDirectories(root, vhosts));
    // b appears twice, once for Vhost.xml and once for Vhost.xml.disabled: entries are added per
    // matching file and not merged.
    EXPECT_EQ(joined(vhosts), "b,b,");
    std::vector<ZQString> none;
    EXPECT_FALSE(scanDirectories(nullptr, ZQString(""), none));
    EXPECT_FALSE(scanDirectories(nullptr, ZQString((t.root + "/missing").c_str()), none));
    EXPECT_FALSE(listAdaptorDirectories(ZQString((t.root + "/c").c_str()), none));
}

TEST(ZQAdminConfigUtilTest, VirtualHostApplications)
{
    TempTree t;
    ASSERT_FALSE(t.root.empty());
    t.dir("apps1/live");
    t.dir("apps2/live");
    t.dir("apps2/vod");
    t.dir("vh/own");
    // AppsDir may name several directories separated by semicolons. The leading blank and the
    // empty piece between the two semicolons must not count as directories.
    t.file("vh/Vhost.xml", "<VirtualHost><AppsDir> " + t.root + "/apps1;;" + t.root + "/apps2</AppsDir></VirtualHost>");
    std::map<ZQString, ZQString> apps;
    EXPECT_TRUE(collectVHostApplications(apps, ZQString((t.root + "/vh").c_str())));
    ASSERT_EQ(apps.size(), 2u);
    // live exists under both directories, and the first one listed wins. The value is the parent
    // directory, not the application's own path.
    EXPECT_STREQ(apps[ZQString("live")].toMultiByte().c_str(), (t.root + "/apps1").c_str());
    EXPECT_STREQ(apps[ZQString("vod")].toMultiByte().c_str(), (t.root + "/apps2").c_str());

    t.dir("vh2/mine");
    // The listed directory does not exist, so the search falls back to the subdirectories of the
    // virtual host itself and finds mine. In the first tree own was not collected, because AppsDir
    // had yielded applications.
    t.file("vh2/Vhost.xml", "<VirtualHost><AppsDir>" + t.root + "/nothing</AppsDir></VirtualHost>");
    std::map<ZQString, ZQString> own;
    EXPECT_TRUE(collectVHostApplications(own, ZQString((t.root + "/vh2").c_str())));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.begin()->first, ZQString("mine"));

    t.dir("vh3");
    t.file("vh3/Vhost.xml", "<VirtualHost><AppsDir>");
    std::map<ZQString, ZQString> broken;
    EXPECT_FALSE(collectVHostApplications(broken, ZQString((t.root + "/vh3").c_str())));
    EXPECT_FALSE(collectVHostApplications(broken, ZQString((t.root + "/absent").c_str())));
}

TEST(ZQAdminConfigUtilTest, ApplicationConfiguration)
{
    TempTree t;
    ASSERT_FALSE(t.root.empty());
    t.dir("conf/_defaultRoot_/_defaultVHost_/local");
    t.dir("apps/listed");
    t.file("conf/_defaultRoot_/_defaultVHost_/Application.xml",
           "<Application><Name>base</Name><Limit>1</Limit></Application>");
    t.file("conf/_defaultRoot_/_defaultVHost_/Vhost.xml",
           "<VirtualHost><AppsDir>" + t.root + "/apps</AppsDir></VirtualHost>");
    t.file("conf/_defaultRoot_/_defaultVHost_/local/Application.xml", "<Application><Limit>2</Limit></Application>");
    t.file("apps/listed/Application.xml", "<Application><Limit>3</Limit></Application>");
    ZQString conf((t.root + "/conf").c_str());
    ZQString adaptor("_defaultRoot_"), vhost("_defaultVHost_");
    // Gives "-" both when no tree was loaded and when the tree has no Limit. The three files carry
    // 1, 2 and 3, so the number tells which one was used.
    auto limit = [](const ZQConfigNodePtr& tree) {
        ZQConfigNodePtr n = tree.Ptr() == nullptr ? ZQConfigNodePtr() : tree->findNode(ZQString("Limit"));
        return n.Ptr() == nullptr ? std::string("-") : std::string(n->getData().toMultiByte().c_str());
    };
    // An empty application name selects the virtual host's own Application.xml.
    EXPECT_EQ(limit(loadApplicationConfig(conf, adaptor, vhost, ZQString(""))), "1");
    EXPECT_EQ(limit(loadApplicationConfig(conf, adaptor, vhost, ZQString("local"))), "2");
    EXPECT_EQ(limit(loadApplicationConfig(conf, adaptor, vhost, ZQString("listed"))), "3");
    // A name found in neither place loads nothing; it does not fall back to the virtual host's
    // Limit of 1.
    EXPECT_EQ(limit(loadApplicationConfig(conf, adaptor, vhost, ZQString("missing"))), "-");
    // This path leads back to an existing virtual host whose Limit is 1, so "-" shows that the
    // name itself is refused and not that a file was absent.
    EXPECT_EQ(limit(loadApplicationConfig(conf, adaptor, ZQString("../_defaultRoot_/_defaultVHost_"), ZQString(""))),
              "-");
    EXPECT_EQ(limit(loadApplicationConfig(conf, adaptor, vhost, ZQString("../local"))), "-");
    EXPECT_EQ(limit(loadApplicationConfig(conf, ZQString("/etc"), vhost, ZQString(""))), "-");

    t.file("conf/_defaultRoot_/_defaultVHost_/Vhost.xml",
           "<VirtualHost><Proxy><Mode>remote</Mode></Proxy></VirtualHost>");
    // The same unknown name gave "-" above. With the remote proxy mode in Vhost.xml and no
    // AppsDir, the virtual host's own settings are used instead.
    EXPECT_EQ(limit(loadApplicationConfig(conf, adaptor, vhost, ZQString("missing"))), "1");
}
