#include "control/plqmg_control_http/util/ZQServerStats.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "PLQMGUtils/ZQMBString.h"

namespace {

// A heap name of this test alone, never the live gateway's.
ZQString testName(const char* what)
{
    std::string n = "kvrtest_stats_" + std::to_string(::getpid()) + "_" + what + "_";
    return ZQString(n.c_str());
}

struct RootView {
    uint32_t global;
    uint32_t first;
};

// Opens the statistics heap next to the object under test.
struct HeapView {
    explicit HeapView(const ZQString& name) : heap(name, 8, 2097152, true) {}
    RootView* root() { return static_cast<RootView*>(heap.toPtr(heap.getContext())); }
    ZQStatsNode* node(uint32_t h) { return static_cast<ZQStatsNode*>(heap.toPtr(h)); }
    ZQShrMemHeap heap;
};

TEST(ZQServerStatsTest, AttachLinksNodesAndDetachFoldsTotals)
{
    const ZQString name = testName("attach");
    ZQServerStats stats(name);
    ASSERT_TRUE(stats.isAttached());
    HeapView view(name);
    ASSERT_NE(0u, view.root()->global);
    ZQStatsNode* first = view.node(view.root()->first);
    EXPECT_EQ(1u, first->state);
    EXPECT_EQ(4u, first->kind);
    EXPECT_EQ(uint32_t(getpid()), first->pid);
    EXPECT_EQ(168u, first->blockSize);
    EXPECT_EQ(0u, first->next);
    std::string mutexName = std::string(name.toMultiByte().c_str()) + "_mtx." + std::to_string(getpid());
    EXPECT_EQ(mutexName, std::string(ZQString(static_cast<const char16_t*>(view.heap.toPtr(first->name)))
                                         .toMultiByte()
                                         .c_str()));
    const ZQStatsBlock zero;
    EXPECT_EQ(0, std::memcmp(view.heap.toPtr(view.root()->global), &zero, 168));

    ZQStatsBlock b;
    b.words[ZQStatsBlock::TOTAL_CONNECTS] = 10;
    b.words[ZQStatsBlock::TOTAL_DISCONNECTS] = 7;
    b.words[ZQStatsBlock::NORMAL_CONNECTS] = 3;
    b.words[ZQStatsBlock::BW_IN] = 500;
    b.words[ZQStatsBlock::PHYSICAL_MEM] = 9;
    b.set64(ZQStatsBlock::BYTES_IN, 0x100000005ull);
    stats.publish(b);
    const uint32_t pid = uint32_t(getpid());
    EXPECT_TRUE(stats.detach(pid));
    EXPECT_FALSE(stats.detach(pid));
    EXPECT_FALSE(stats.isAttached());
    const ZQStatsBlock g = stats.globalBlock();
    EXPECT_EQ(10u, g.words[ZQStatsBlock::TOTAL_CONNECTS]);
    EXPECT_EQ(10u, g.words[ZQStatsBlock::TOTAL_DISCONNECTS]);
    EXPECT_EQ(0u, g.words[ZQStatsBlock::NORMAL_CONNECTS]);
    EXPECT_EQ(0u, g.words[ZQStatsBlock::BW_IN]);
    EXPECT_EQ(9u, g.words[ZQStatsBlock::PHYSICAL_MEM]);
    EXPECT_EQ(0x100000005ull, g.get64(ZQStatsBlock::BYTES_IN));
    EXPECT_EQ(0u, view.root()->first);
}

TEST(ZQServerStatsTest, ParentAndChildPublishSumAndChildDetachFolds)
{
    const ZQString name = testName("family");
    ZQServerStats parent(name);
    ASSERT_TRUE(parent.isAttached());
    int up[2], down[2];
    ASSERT_EQ(0, pipe(up));
    ASSERT_EQ(0, pipe(down));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int rc = 1;
        {
            ZQServerStats core(name, 2);
            ZQStatsBlock b;
            b.words[ZQStatsBlock::MSG_IN] = 7;
            b.words[ZQStatsBlock::CPU_USAGE] = 30;
            b.words[ZQStatsBlock::PHYSICAL_MEM] = 11;
            b.words[ZQStatsBlock::TOTAL_CONNECTS] = 5;
            b.words[ZQStatsBlock::TOTAL_DISCONNECTS] = 2;
            b.set64(ZQStatsBlock::BYTES_OUT, 1000);
            core.publish(b);
            char c = 1;
            if (core.isAttached() && write(up[1], &c, 1) == 1 && read(down[0], &c, 1) == 1)
                rc = 0;
        }
        _exit(rc);
    }
    char c;
    ASSERT_EQ(1, read(up[0], &c, 1));
    HeapView view(name);
    // The child's node stands in front of the parent's.
    ZQStatsNode* first = view.node(view.root()->first);
    EXPECT_EQ(uint32_t(child), first->pid);
    EXPECT_EQ(uint32_t(getpid()), view.node(first->next)->pid);

    ZQStatsBlock sum;
    int32_t count = 0;
    parent.aggregate(sum, count);
    EXPECT_EQ(1, count);
    EXPECT_EQ(7u, sum.words[ZQStatsBlock::MSG_IN]);
    EXPECT_EQ(30u, sum.words[ZQStatsBlock::CPU_USAGE]);
    EXPECT_EQ(11u, sum.words[ZQStatsBlock::PHYSICAL_MEM]);
    EXPECT_EQ(1000u, sum.get64(ZQStatsBlock::BYTES_OUT));

    ASSERT_EQ(1, write(down[1], &c, 1));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const ZQStatsBlock g = parent.globalBlock();
    EXPECT_EQ(7u, g.words[ZQStatsBlock::MSG_IN]);
    EXPECT_EQ(5u, g.words[ZQStatsBlock::TOTAL_DISCONNECTS]);
    EXPECT_EQ(0u, g.words[ZQStatsBlock::CPU_USAGE]);
    ZQStatsBlock after;
    count = 0;
    parent.aggregate(after, count);
    EXPECT_EQ(0, count);
    EXPECT_EQ(7u, after.words[ZQStatsBlock::MSG_IN]);

    parent.reset();
    const ZQStatsBlock zero, cleared = parent.globalBlock();
    EXPECT_EQ(0, std::memcmp(&zero, &cleared, 168));
    for (int fd : {up[0], up[1], down[0], down[1]})
        close(fd);
}

TEST(ZQServerStatsTest, ResetClearsNodesAndPublishSkipsUnchanged)
{
    const ZQString name = testName("reset");
    ZQServerStats stats(name);
    HeapView view(name);
    ZQStatsNode* node = view.node(view.root()->first);
    auto* block = static_cast<ZQStatsBlock*>(view.heap.toPtr(node->block));
    ZQStatsBlock b;
    b.words[ZQStatsBlock::READS] = 4;
    stats.publish(b);
    EXPECT_EQ(4u, block->words[ZQStatsBlock::READS]);
    block->words[ZQStatsBlock::READS] = 99;
    stats.publish(b);  // unchanged: nothing written
    EXPECT_EQ(99u, block->words[ZQStatsBlock::READS]);
    stats.reset();
    EXPECT_EQ(0u, block->words[ZQStatsBlock::READS]);
}

TEST(ZQServerStatsTest, ReportsNeverWrapConnected)
{
    ZQStatsBlock b;
    b.words[ZQStatsBlock::TOTAL_CONNECTS] = 5;
    b.words[ZQStatsBlock::TOTAL_DISCONNECTS] = 7;
    b.set64(ZQStatsBlock::SERVER_BYTES_IN, 1ull << 40);
    auto report = ZQServerStats::buildIOStatsObject(b);
    ASSERT_EQ(29u, report.size());
    EXPECT_EQ("msg_in", std::string(report[0].first.toMultiByte().c_str()));
    EXPECT_EQ("connected", std::string(report[11].first.toMultiByte().c_str()));
    EXPECT_EQ(0.0, report[11].second);
    EXPECT_EQ(double(1ull << 40), report[27].second);
    b.words[ZQStatsBlock::TOTAL_DISCONNECTS] = 2;
    EXPECT_EQ(3.0, ZQServerStats::buildIOStatsObject(b)[11].second);

    // Counters wrap in their width.
    ZQStatsBlock to, from;
    to.words[ZQStatsBlock::MSG_OUT] = 0xFFFFFFFF;
    from.words[ZQStatsBlock::MSG_OUT] = 2;
    from.words[ZQStatsBlock::CPU_USAGE] = 5;
    to.set64(ZQStatsBlock::BYTES_IN, 0xFFFFFFFFull);
    from.set64(ZQStatsBlock::BYTES_IN, 1);
    ZQServerStats::addCounters(to, from);
    EXPECT_EQ(1u, to.words[ZQStatsBlock::MSG_OUT]);
    EXPECT_EQ(0x100000000ull, to.get64(ZQStatsBlock::BYTES_IN));
    EXPECT_EQ(0u, to.words[ZQStatsBlock::CPU_USAGE]);
}

TEST(ZQServerStatsTest, FullHeapLeavesProcessUnattached)
{
    const ZQString name = testName("full");
    HeapView view(name);
    std::vector<void*> taken;
    for (unsigned size : {65536u, 1024u, 16u}) {
        while (void* p = view.heap.malloc(size))
            taken.push_back(p);
    }
    {
        ZQServerStats stats(name);
        EXPECT_FALSE(stats.isAttached());
        EXPECT_EQ(0u, view.root()->first);
        EXPECT_EQ(0u, view.root()->global);
        ZQStatsBlock sum;
        int32_t count = 0;
        stats.aggregate(sum, count);
        stats.publish(sum);
        stats.reset();
        EXPECT_EQ(0, count);
    }
    for (void* p : taken)
        view.heap.free(p);
    ZQServerStats stats(name);
    EXPECT_TRUE(stats.isAttached());
}

TEST(ZQServerStatsTest, SharedObjectsAreOwnerOnly)
{
    const ZQString name = testName("mode");
    ZQServerStats stats(name);
    const std::string tag = std::string(name.toMultiByte().c_str());
    int seen = 0;
    DIR* dir = opendir("/dev/shm");
    ASSERT_NE(nullptr, dir);
    while (dirent* e = readdir(dir)) {
        if (std::string(e->d_name).find(tag) == std::string::npos)
            continue;
        struct stat st;
        ASSERT_EQ(0, stat(("/dev/shm/" + std::string(e->d_name)).c_str(), &st));
        EXPECT_EQ(0600u, st.st_mode & 0777) << e->d_name;
        ++seen;
    }
    closedir(dir);
    EXPECT_GE(seen, 1);
}

}  // namespace
