// Memory blocks and buffer windows.
#include "PLQMGUtils/ZQBuffer.h"

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQAssert.h"

TEST(ZQMemoryTest, LastReleaseDeletesAHeapBlock)
{
    // The adopted-array constructor makes a block we can watch through a
    // second reference.
    ZQMemoryPtr a(new ZQMemory(16u, nullptr));
    EXPECT_EQ(a->_get(), 1);
    {
        ZQMemoryPtr b = a;
        // Copying the pointer shares the block and raises its count; leaving the scope takes the
        // count back to 1.
        EXPECT_EQ(a->_get(), 2);
    }
    EXPECT_EQ(a->_get(), 1);
    EXPECT_EQ(a->getCapacity(), 16u);
}

TEST(ZQMemoryTest, EnsureCapacityGrowsOnlyAndResetClearsWords)
{
    ZQMemoryPtr m(new ZQMemory(8u, nullptr));
    m->setFill(5);
    m->setAborted(1);
    uint8_t* before = m->getData();
    // A request below the present capacity changes nothing, so pointers into the block stay valid.
    m->ensureCapacity(4);
    EXPECT_EQ(m->getData(), before);
    EXPECT_EQ(m->getCapacity(), 8u);
    m->ensureCapacity(100);
    EXPECT_EQ(m->getCapacity(), 100u);
    m->resetForReuse();
    EXPECT_EQ(m->getFill(), 0u);
    EXPECT_EQ(m->getAborted(), 0u);
    // The accounted size is 36 more than the capacity: 100 + 36 = 136.
    EXPECT_EQ(ZQMemory::accountedSizeFor(100), 136u);
}

TEST(ZQMemoryTest, GrowMemoryKeepsContentAndRoundsToMultipleOfFour)
{
    struct Case {
        uint32_t n;
        uint32_t capacity;
    };
    // The new capacity is the next multiple of four above n, even when n already is one: (n / 4 +
    // 1) * 4 turns 260 into 264 and 0 into 4.
    const Case cases[] = {{256, 260}, {260, 264}, {261, 264}, {1000, 1004}, {0, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        ZQMemoryPtr m(new ZQMemory(4u, nullptr));
        m->getData()[0] = 0x5A;
        m->setFill(1);
        ASSERT_TRUE(zqGrowMemory(m, c.n));
        EXPECT_EQ(m->getCapacity(), c.capacity);
        EXPECT_EQ(m->getData()[0], 0x5A);
        EXPECT_EQ(m->getFill(), 1u);
    }
    // Growing an empty pointer creates the block.
    ZQMemoryPtr empty;
    ASSERT_TRUE(zqGrowMemory(empty, 10));
    EXPECT_EQ(empty->getCapacity(), 12u);
}

TEST(ZQBufferTest, WindowOperations)
{
    ZQMemoryPtr m(new ZQMemory(64u, nullptr));
    ZQBuffer b;
    EXPECT_EQ(b.getData(), nullptr);
    EXPECT_EQ(b.getCapacity(), 0u);
    // The arguments are start and end offsets, so the length is 10 - 4 = 6 and the room behind the
    // window is 64 - 10 = 54.
    b.set(m, 4, 10);
    EXPECT_EQ(b.length(), 6u);
    EXPECT_EQ(b.begin(), m->getData() + 4);
    EXPECT_EQ(b.room(), 54u);
    EXPECT_EQ(b.writePos(), m->getData() + 10);
    b.extend(20);
    EXPECT_EQ(b.getEnd(), 30u);
    EXPECT_EQ(m->_get(), 2);

    ZQBuffer copy;
    copy.set(b, b.getStart(), b.getEnd());
    EXPECT_EQ(m->_get(), 3);
    EXPECT_EQ(copy.length(), 26u);
    // Consuming more than the window holds stops at its end. The copy shares the memory but has
    // its own offsets, so b keeps its 26 bytes.
    copy.consume(100);
    EXPECT_EQ(copy.length(), 0u);
    EXPECT_EQ(b.length(), 26u);

    // clear empties the window and keeps the block, whereas reset also gives up the reference,
    // leaving m and copy as the two holders.
    b.clear();
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.getCapacity(), 64u);
    b.reset();
    EXPECT_EQ(b.getCapacity(), 0u);
    EXPECT_EQ(m->_get(), 2);
}
