// KVRCore's messages: payload sizing, header fields and lifetime.
#include "PLQMGUtils/ZQMessage.h"

#include <gtest/gtest.h>

#include <cstring>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"

TEST(ZQMessageTest, PayloadGrowsToMultiplesOfFourAboveTheLength)
{
    struct Case {
        uint32_t length;
        uint32_t capacity;
    };
    const Case cases[] = {{0, 260}, {259, 260}, {260, 260}, {261, 264}, {1000, 1004}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ZQMessagePtr m;
        EXPECT_EQ(m->getCapacity(), 260u);
        ASSERT_TRUE(m->setLengthAndGrow(c.length));
        EXPECT_EQ(m->getCapacity(), c.capacity);
        EXPECT_EQ(m->getLength(), c.length);
        EXPECT_EQ(m->getFill(), c.length);
    }
}

TEST(ZQMessageTest, AppendAndSetLength)
{
    ZQMessagePtr m;
    ASSERT_TRUE(m->append("abcd", 4));
    EXPECT_EQ(m->getLength(), 4u);
    EXPECT_EQ(m->getFill(), 4u);
    uint8_t big[300];
    std::memset(big, 7, sizeof big);
    ASSERT_TRUE(m->append(big, sizeof big));
    EXPECT_EQ(m->getLength(), 304u);
    EXPECT_EQ(m->getCapacity(), 308u);
    EXPECT_EQ(std::memcmp(m->getData(), "abcd", 4), 0);
    EXPECT_EQ(m->getData()[303], 7);

    m->setLength(10, false);
    EXPECT_EQ(m->getLength(), 10u);
    EXPECT_EQ(m->getFill(), 304u);
    m->setLength(12, true);
    EXPECT_EQ(m->getFill(), 12u);
    // reserve keeps content, length and fill.
    ASSERT_TRUE(m->reserve(5000));
    EXPECT_EQ(m->getCapacity(), 5004u);
    EXPECT_EQ(m->getLength(), 12u);
    EXPECT_EQ(std::memcmp(m->getData(), "abcd", 4), 0);
}

TEST(ZQMessageTest, HeaderFields)
{
    ZQMessagePtr m;
    m->setTimestamp(0xFEDCBA98u);
    EXPECT_EQ(m->getTimestamp(), 0xFEDCBA98u);
    // Low 24 bits big-endian, then the top 8.
    const uint8_t* h = m->getHeader().bytes;
    EXPECT_EQ(h[4], 0xDC);
    EXPECT_EQ(h[5], 0xBA);
    EXPECT_EQ(h[6], 0x98);
    EXPECT_EQ(h[7], 0xFE);
    m->setStreamId((1u << 24) + 5);
    EXPECT_EQ(m->getStreamId(), 5u);
    m->setType(0x94);
    EXPECT_EQ(m->getType(), 0x94);
    m->setAborted(1);
    EXPECT_EQ(m->getAborted(), 1u);
    EXPECT_NE(m->getLock(), nullptr);
}

TEST(ZQMessageTest, LastPointerDeletesMessageAndPayload)
{
    ZQMemoryPtr payload;
    {
        ZQMessagePtr m;
        payload = m->getPayload();
        EXPECT_EQ(payload->_get(), 2);
        ZQMessagePtr copy = m;
        EXPECT_EQ(m->_get(), 2);
    }
    EXPECT_EQ(payload->_get(), 1);
    ZQMessagePtr empty(nullptr);
    EXPECT_FALSE(empty);
}

TEST(ZQMessageTest, LocksSpreadRoundRobin)
{
    ZQMessagePtr a, b;
    EXPECT_NE(a->getLock(), b->getLock());
}
