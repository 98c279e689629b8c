#include "PLQMGUtils/ZQShrMemHeap.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "tests/platform/ObjectPrefixTestSupport.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQStrUtil.h"

namespace {

// A fresh heap of a name of its own with the queue's 12-byte root area;
// reads the shared layout by offset.
class ZQShrMemHeapTest : public ::testing::Test {
protected:
    static constexpr unsigned kSize = 8192;
    ZQShrMemHeapTest() : m_name(ipctest::uniqueName("heap")), heap(ZQString(m_name.c_str()), 12, kSize, true) {}
    void TearDown() override {}

    uint32_t word(unsigned offset)
    {
        uint32_t value;
        std::memcpy(&value, base() + offset, sizeof value);
        return value;
    }
    char* base() { return static_cast<char*>(heap.toPtr(heap.getContext())) - heap.getContext(); }
    unsigned breakOffset() { return word(0x04); }
    unsigned off(void* p) { return heap.toHandle(p); }
    unsigned blockSize(void* p) { return word(off(p) - 24 + 0x14); }
    uint32_t magic(unsigned userOffset) { return word(userOffset - 24 + 0x10); }
    // Blocks in the address list.
    int blockCount()
    {
        int n = 0;
        for (unsigned e = word(0x08); e != 0x08; e = word(e))
            ++n;
        return n;
    }

    std::string m_name;
    ZQShrMemHeap heap;
};

TEST_F(ZQShrMemHeapTest, NewHeapLayoutAndFirstBreak)
{
    EXPECT_EQ(word(0x00) & 0xFF, 1u);
    EXPECT_EQ(heap.getContext(), 168u);
    EXPECT_EQ(breakOffset(), 180u);
    EXPECT_EQ(word(0x08), 0x08u); // empty block list points to itself
    EXPECT_EQ(word(0x10 + 8 * 17), 0x10u + 8 * 17);
    void* p = heap.malloc(1);
    EXPECT_EQ(off(p), 204u);
    EXPECT_EQ(blockSize(p), 28u);
    EXPECT_EQ(breakOffset(), 208u);
    void* empty = heap.malloc(0);
    EXPECT_EQ(blockSize(empty), 24u);
    EXPECT_EQ(heap.toPtr(0), nullptr);
}

TEST_F(ZQShrMemHeapTest, FreeingTheNewestBlockReturnsTheBreak)
{
    void* a = heap.malloc(40);
    unsigned before = breakOffset();
    void* b = heap.malloc(100);
    heap.free(b);
    EXPECT_EQ(breakOffset(), before);
    heap.free(a);
    EXPECT_EQ(breakOffset(), 180u);
    EXPECT_EQ(blockCount(), 0);
}

TEST_F(ZQShrMemHeapTest, FreedNeighboursMergeInAnyOrder)
{
    for (bool guarded : {true, false}) {
        SCOPED_TRACE(guarded ? "followed by a used block" : "last before the break");
        void* first = heap.malloc(40);
        void* second = heap.malloc(40);
        void* third = heap.malloc(40);
        void* guard = guarded ? heap.malloc(4) : nullptr;
        const unsigned start = off(first);
        heap.free(first);
        heap.free(third);
        heap.free(second);
        if (guarded) {
            EXPECT_EQ(blockCount(), 2);
            EXPECT_EQ(magic(start), 0x548A934Cu);
            EXPECT_EQ(word(start - 24 + 0x14), 3u * (40 + 24));
            heap.free(guard);
        }
        EXPECT_EQ(blockCount(), 0);
        EXPECT_EQ(breakOffset(), 180u);
    }
}

TEST_F(ZQShrMemHeapTest, FreeBlockIsSplitOnlyWhenTheRestCanHoldABlock)
{
    void* a = heap.malloc(76); // a 100-byte block
    void* guard = heap.malloc(4);
    heap.free(a);
    void* whole = heap.malloc(60); // needs 84, rest 16: handed out whole
    EXPECT_EQ(whole, a);
    EXPECT_EQ(blockSize(whole), 100u);
    heap.free(whole);
    void* split = heap.malloc(20); // needs 44, rest 56: split
    EXPECT_EQ(split, a);
    EXPECT_EQ(blockSize(split), 44u);
    EXPECT_EQ(blockCount(), 3);
    heap.free(split);
    heap.free(guard);
    EXPECT_EQ(blockCount(), 0);
}

TEST_F(ZQShrMemHeapTest, RequestReachingTheEndIsRefusedAndSmallerOnesStillServed)
{
    // 180 + 24 + n must stay below the size: the last byte is never handed out.
    EXPECT_EQ(heap.malloc(kSize - 180 - 24), nullptr);
    EXPECT_EQ(heap.malloc(0xFFFFFFF0u), nullptr);
    void* p = heap.malloc(kSize - 180 - 24 - 4);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(heap.malloc(1), nullptr);
    heap.free(p);
    EXPECT_NE(heap.malloc(1), nullptr);
}

TEST_F(ZQShrMemHeapTest, DoubleAndForeignFreesChangeNothing)
{
    void* a = heap.malloc(8);
    void* b = heap.malloc(8);
    heap.free(a);
    const unsigned brk = breakOffset();
    heap.free(a);
    int local = 0;
    heap.free(&local);
    heap.free(nullptr);
    EXPECT_EQ(breakOffset(), brk);
    EXPECT_EQ(blockCount(), 2);
    heap.free(b);
}

TEST_F(ZQShrMemHeapTest, SecondInitDoesNothingAndAnotherProcessSeesTheData)
{
    unsigned offset = 0;
    ASSERT_TRUE(ZQStrUtil::convert(&heap, ZQMBString("shared text"), offset));
    heap.runInit(ZQString(m_name.c_str()), 12, kSize);
    EXPECT_NE(breakOffset(), 180u);
    ipctest::Child child({"heapread", m_name, std::to_string(offset)});
    EXPECT_EQ(child.readLine(), "text shared text");
}

TEST_F(ZQShrMemHeapTest, TakeOverFromADeadLockHolderKeepsASoundHeap)
{
    void* a = heap.malloc(40);
    void* b = heap.malloc(40);
    void* c = heap.malloc(40);
    heap.free(a);
    const unsigned brk = breakOffset();
    {
        ipctest::Child holder({"lock", m_name + "_shm_mtx"});
        ASSERT_EQ(holder.readLine(), "locked");
        holder.killHard();
    }
    // The check after the take-over files the free block again and loses
    // nothing that was whole.
    EXPECT_EQ(heap.malloc(40), a);
    EXPECT_EQ(breakOffset(), brk);
    EXPECT_EQ(blockCount(), 3);
    heap.free(b);
    heap.free(c);
    heap.free(a);
    EXPECT_EQ(blockCount(), 0);
}

TEST(ZQShrMemHeapLifetimeTest, MemoryGoesWithTheLastHolderAndComesBackFormatted)
{
    std::string name = ipctest::uniqueName("heap");
    {
        ZQShrMemHeap a(ZQString(name.c_str()), 12, 4096, true);
        ZQShrMemHeap b(ZQString(name.c_str()), 12, 4096, true);
        EXPECT_NE(a.malloc(10), nullptr);
        // b attached to a's heap: its break has moved.
        EXPECT_NE(b.malloc(10), b.toPtr(204));
    }
    EXPECT_TRUE(ipctest::shmEntries(name).empty());
    ZQShrMemHeap again(ZQString(name.c_str()), 12, 4096, true);
    EXPECT_EQ(again.toHandle(again.malloc(1)), 204u);
}

TEST(ZQShrMemHeapLifetimeTest, MappingThatCannotBeCreatedEndsTheProcessWithCode100)
{
    std::string name = ipctest::uniqueName("heap");
    // A directory where the mapping should go: the create fails.
    std::string blocker = prefixtest::shmPath('s', name + "_shm_mem");
    ASSERT_EQ(mkdir(blocker.c_str(), 0700), 0);
    ipctest::Child child({"heap", name});
    EXPECT_EQ(child.waitExit(std::chrono::seconds(20)), 100);
    rmdir(blocker.c_str());
}

} // namespace
