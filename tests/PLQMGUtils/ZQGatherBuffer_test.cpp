// Segment tables and gather lists: placing, merging, growing, consuming,
// clearing and moving entries, and the owner references they hold.
#include "PLQMGUtils/ZQGatherBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

ZQMemoryPtr block(uint32_t n)
{
    ZQMemoryPtr m(new ZQMemory(n, nullptr));
    for (uint32_t i = 0; i < n; ++i)
        m->getData()[i] = static_cast<uint8_t>(i);
    return m;
}

ZQGatherBuffer listOf(uint32_t capacity)
{
    ZQGatherBuffer g;
    g.setSegments(ZQSegmentsPtr(capacity, nullptr));
    return g;
}

std::string gathered(const ZQGatherBuffer& g)
{
    std::string s;
    const ZQWSABUF* e = g.current();
    for (uint32_t i = 0; i < g.count(); ++i)
        s.append(static_cast<const char*>(e[i].iov_base), e[i].iov_len);
    return s;
}

} // namespace

TEST(ZQGatherBufferTest, AdjacentPiecesOfOneBlockMergeOthersDoNot)
{
    ZQMemoryPtr a = block(100), b = block(100);
    struct Step {
        ZQMemoryPtr* owner;
        uint32_t offset;
        uint32_t length;
        uint32_t count;
    };
    // Continues a; gap in a; other block right after; back to a adjacent to
    // nothing before it.
    const Step steps[] = {{&a, 0, 10, 1}, {&a, 10, 5, 1}, {&a, 20, 5, 2}, {&b, 25, 5, 3}, {&a, 30, 5, 4}};
    ZQGatherBuffer g = listOf(16);
    uint32_t total = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.offset);
        ZQMemory* m = s.owner->Ptr();
        EXPECT_EQ(g.append(m->getData() + s.offset, s.length, m, 0), s.length);
        total += s.length;
        EXPECT_EQ(g.count(), s.count);
        EXPECT_EQ(g.getTotal(), total);
    }
    EXPECT_EQ(g.current()[0].iov_len, 15u);
    // One reference per used entry: a in entries 0, 1 and 3; b in entry 2.
    EXPECT_EQ(a->_get(), 4);
    EXPECT_EQ(b->_get(), 2);
    g.clear();
    EXPECT_EQ(a->_get(), 1);
    EXPECT_EQ(b->_get(), 1);
}

TEST(ZQGatherBufferTest, PrependMergesWithTheFirstEntry)
{
    ZQMemoryPtr a = block(64);
    ZQGatherBuffer g = listOf(32);
    EXPECT_EQ(g.getFirst(), 2u);
    g.append(a->getData() + 10, 10, a.Ptr(), 0);
    EXPECT_EQ(g.prepend(a->getData() + 4, 6, a.Ptr(), 0), 6u);
    EXPECT_EQ(g.count(), 1u);
    EXPECT_EQ(g.getFirst(), 2u);
    EXPECT_EQ(g.current()[0].iov_base, a->getData() + 4);
    EXPECT_EQ(g.current()[0].iov_len, 16u);
    g.prepend("hd", 2, nullptr, 0);
    EXPECT_EQ(g.getFirst(), 1u);
    EXPECT_EQ(g.count(), 2u);
    EXPECT_EQ(g.getTotal(), 18u);
    EXPECT_EQ(a->_get(), 2);
}

TEST(ZQGatherBufferTest, EmptyPiecesAndCopiesIntoTheTail)
{
    ZQGatherBuffer g = listOf(16);
    // No data and no length: an empty entry that counts.
    EXPECT_EQ(g.append(nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(g.count(), 1u);
    // Zero bytes with a pointer: nothing.
    EXPECT_EQ(g.append("x", 0, nullptr, 0), 0u);
    EXPECT_EQ(g.count(), 1u);
    // Small pieces without an owner are copied into the tail and merge.
    EXPECT_EQ(g.append("abc", 3, nullptr, 0), 3u);
    EXPECT_EQ(g.append("def", 3, nullptr, 0), 3u);
    EXPECT_EQ(g.count(), 2u);
    EXPECT_EQ(gathered(g), "abcdef");
    EXPECT_EQ(g.getTail().length(), 6u);
}

TEST(ZQGatherBufferTest, PartialCopyIntoAShortTailReturnsTheBytesPlaced)
{
    ZQGatherBuffer g = listOf(16);
    std::string big(1020, 'a');
    ASSERT_EQ(g.append(big.data(), 1020, nullptr, 0), 1020u);
    EXPECT_EQ(g.append("0123456789", 10, nullptr, 0), 4u);
    EXPECT_EQ(g.getTotal(), 1024u);
    EXPECT_EQ(gathered(g).substr(1020), "0123");
    // With GROW the piece gets a block of its own instead.
    EXPECT_EQ(g.append("0123456789", 10, nullptr, ZQGatherBuffer::GROW), 10u);
    EXPECT_EQ(g.getTotal(), 1034u);
    EXPECT_EQ(g.count(), 2u);
}

TEST(ZQGatherBufferTest, CallerOwnedCopiedAndAdoptedPieces)
{
    ZQMemoryPtr a = block(32);
    ZQGatherBuffer g = listOf(16);
    static const char kept[] = "caller";
    g.append(kept, 6, nullptr, ZQGatherBuffer::CALLER_OWNED);
    EXPECT_EQ(g.current()[0].iov_base, kept);
    EXPECT_EQ(g.ownerAt(g.getFirst()), nullptr);
    g.append(a->getData(), 4, a.Ptr(), ZQGatherBuffer::COPY);
    EXPECT_NE(g.current()[1].iov_base, a->getData());
    EXPECT_EQ(a->_get(), 1);
    uint8_t* array = new uint8_t[5]{1, 2, 3, 4, 5};
    g.append(array, 5, nullptr, ZQGatherBuffer::ADOPT);
    EXPECT_EQ(g.current()[2].iov_base, array);
    EXPECT_EQ(g.getTotal(), 15u);
}

TEST(ZQGatherBufferTest, GrowSizesAndHeadRoom)
{
    struct Case {
        uint32_t capacity;
        uint32_t grown;
    };
    const Case cases[] = {{1, 2048}, {128, 2048}, {129, 1153}, {2048, 3072}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        ZQMemoryPtr a = block(8);
        ZQGatherBuffer g = listOf(c.capacity);
        for (uint32_t i = g.getLast(); i < c.capacity; ++i)
            g.append(a->getData() + (i % 2) * 4, 1, a.Ptr(), 0);
        uint32_t used = g.count();
        EXPECT_EQ(g.append(a->getData() + 7, 1, a.Ptr(), 0), 0u);
        EXPECT_EQ(g.append(a->getData() + 7, 1, a.Ptr(), ZQGatherBuffer::GROW), 1u);
        EXPECT_EQ(g.getSegments()->getCapacity(), c.grown);
        EXPECT_EQ(g.getFirst(), c.grown / 16);
        EXPECT_EQ(g.count(), used + 1);
        EXPECT_EQ(a->_get(), static_cast<long>(used + 2));
    }
}

TEST(ZQGatherBufferTest, GrowingALargeFullTableKeepsEveryEntryInside)
{
    ZQMemoryPtr a = block(8);
    ZQGatherBuffer g = listOf(16384);
    while (g.getFirst() > 0)
        g.prepend(a->getData() + (g.getFirst() % 2) * 4, 1, a.Ptr(), 0);
    while (g.getLast() < 16384)
        g.append(a->getData() + (g.getLast() % 2) * 4, 1, a.Ptr(), 0);
    ASSERT_EQ(g.count(), 16384u);
    ASSERT_TRUE(g.grow());
    EXPECT_EQ(g.getSegments()->getCapacity(), 17408u);
    EXPECT_LE(g.getLast(), 17408u);
    EXPECT_EQ(g.count(), 16384u);
    EXPECT_EQ(g.getTotal(), 16384u);
}

TEST(ZQGatherBufferTest, ConsumeShortensDropsAndClears)
{
    ZQMemoryPtr a = block(64), b = block(64);
    ZQGatherBuffer g = listOf(64);
    g.append(a->getData(), 10, a.Ptr(), 0);
    g.append(b->getData(), 10, b.Ptr(), 0);
    g.consume(4);
    EXPECT_EQ(g.count(), 2u);
    EXPECT_EQ(g.current()[0].iov_base, a->getData() + 4);
    EXPECT_EQ(g.getTotal(), 16u);
    g.consume(6);
    EXPECT_EQ(g.count(), 1u);
    EXPECT_EQ(a->_get(), 1);
    g.append(a->getData(), 5, a.Ptr(), 0);
    g.consume(g.getTotal());
    EXPECT_EQ(g.count(), 0u);
    EXPECT_EQ(g.getFirst(), 4u);
    EXPECT_EQ(g.getLast(), 4u);
    EXPECT_EQ(a->_get(), 1);
    EXPECT_EQ(b->_get(), 1);
    // A cleared list takes pieces again.
    EXPECT_EQ(g.append("zz", 2, nullptr, 0), 2u);
    EXPECT_EQ(gathered(g), "zz");
}

TEST(ZQGatherBufferTest, TransferLeavesTheSourceEmptyWithEveryOwnerCounted)
{
    ZQMemoryPtr a = block(64), b = block(64);
    ZQGatherBuffer source = listOf(16);
    source.append(a->getData(), 8, a.Ptr(), 0);
    source.append(b->getData(), 8, b.Ptr(), 0);
    source.append("tail", 4, nullptr, 0);
    ZQGatherBuffer target = listOf(16);
    target.append(a->getData(), 2, a.Ptr(), 0);
    target.transfer(source);
    EXPECT_FALSE(source.hasTable());
    EXPECT_EQ(source.count(), 0u);
    EXPECT_EQ(source.getTotal(), 0u);
    EXPECT_EQ(target.getTotal(), 20u);
    EXPECT_EQ(target.count(), 3u);
    EXPECT_EQ(a->_get(), 2);
    EXPECT_EQ(b->_get(), 2);
    EXPECT_EQ(gathered(target).substr(16), "tail");
    ZQGatherBuffer moved(std::move(target));
    EXPECT_EQ(moved.getTotal(), 20u);
    moved.clear();
    EXPECT_EQ(a->_get(), 1);
    EXPECT_EQ(b->_get(), 1);
}

TEST(ZQGatherBufferTest, AppendingAnotherListCopiesItsTailPieces)
{
    ZQMemoryPtr a = block(64);
    ZQGatherBuffer other = listOf(16);
    other.append(a->getData(), 8, a.Ptr(), 0);
    other.append("xyz", 3, nullptr, 0);
    ZQGatherBuffer g = listOf(16);
    EXPECT_EQ(g.append(other), 11u);
    EXPECT_EQ(g.getTotal(), 11u);
    EXPECT_EQ(a->_get(), 3);
    EXPECT_NE(g.current()[1].iov_base, other.current()[1].iov_base);
    other.clear();
    EXPECT_EQ(gathered(g).substr(8), "xyz");

    ZQBuffer window;
    window.set(a, 8, 16);
    g.append(window);
    EXPECT_EQ(g.getTotal(), 19u);
}
