#include "control/plqmg_control_http/admin/api/ZQAdminConfigUtil.h"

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
    int minIO, maxIO, cr, minConn, maxConn, queue, gc, table, buckets, poll;
};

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
    EXPECT_EQ(splitString(pieces, "", ';'), 0);
    EXPECT_TRUE(pieces.empty());
    EXPECT_EQ(splitString(pieces, "one", ','), 1);
    EXPECT_STREQ(pieces[0].c_str(), "one");
}

TEST(ZQAdminConfigUtilTest, Base64OfConfigurationValues)
{
    Base64 codec(true);
    struct Case {
        const char* text;
        const char* decoded;
    } cases[] = {{"YWJj", "abc"}, {"YQ=xyzw", "a"}, {"=YWJj", ""}, {"YWJj\nYWJj", ""}, {"YW\nJj", "a"},
                 {"YWI\nZGVm", "ab"}, {"Pz8-", "???"}, {"Pz8/", "???"}, {"Pz8_", "??"}, {"YQBi", "a"}, {"", ""}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_STREQ(codec.decode(ZQMBString(c.text)).c_str(), c.decoded);
    }
    EXPECT_STREQ(codec.encode(ZQMBString("a")).c_str(), "YQ==");
}

TEST(ZQAdminConfigUtilTest, IOResourceLimits)
{
    TableLookup perCpu({{"MinIOThreads", "-2"}, {"MaxIOThreads", "3"}});
    Limits l = read(perCpu, {2, 8, 0, 0, 0, 0, 10, 1000, 64, 0});
    EXPECT_EQ(l.minIO, 3);
    EXPECT_EQ(l.maxIO, 3);
    EXPECT_EQ(l.gc, 600000);
    EXPECT_EQ(l.table, 1000);

    // The adaptor's presets: connection keys and NumCRThreads not read.
    TableLookup all({{"MinIOThreads", "0"}, {"NumCRThreads", "5"}, {"MinConnectionThreads", "4"},
                     {"MaxConnectionQueueSize", "7"}, {"ThreadPoolGC", "5"}, {"SocketTableSize", "0"},
                     {"SocketOverflowBuckets", "0"}, {"PollThreads", "6"}});
    l = read(all, {2, 8, 0, 0, 0, 1000, 10, 1000, 64, 1});
    EXPECT_EQ(l.minIO, 2);
    EXPECT_EQ(l.cr, 0);
    EXPECT_EQ(l.minConn, 0);
    EXPECT_EQ(l.queue, 1000);
    EXPECT_EQ(l.gc, 600000);
    EXPECT_EQ(l.table, 0);
    EXPECT_EQ(l.buckets, 64);
    EXPECT_EQ(l.poll, 1);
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
    EXPECT_EQ(l.gc, 1800000000);
    TableLookup neg({{"ThreadPoolGC", "-3"}, {"MinConnectionThreads", "1"}});
    l = read(neg, {0, 0, 0, 2, 10, 1000, 3, 0, 0, 0});
    EXPECT_EQ(l.gc, 180000);
    EXPECT_EQ(l.minConn, 1);

    int snd = -1, rcv = -1;
    TableLookup buffers({{"SocketSndBuf", "65536"}, {"SocketRcvBuf", "0"}});
    readSocketBufferSizes(&buffers, ZQConfigNodePtr(), &snd, &rcv);
    EXPECT_EQ(snd, 65536);
    EXPECT_EQ(rcv, -1);
}
