// Entry points for blocks and messages, and the buffer's write and indexed
// reads.
#include "control/plqmg_control_http/util/zqmemory.h"

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQPool.h"
#include "control/plqmg_control_http/util/zqmessage.h"

namespace {

TEST(ControlMemoryTest, HeapBlocksAndBuffers)
{
    ZQMemoryPtr m = makeMemory(nullptr, 100);
    ASSERT_TRUE(m);
    EXPECT_EQ(100u, m->getCapacity());
    EXPECT_EQ(0u, m->getFill());
    EXPECT_EQ(nullptr, m->getPool());

    ZQBuffer b = bufferFromMemory(nullptr, 4);
    EXPECT_EQ(0u, b.length());
    EXPECT_EQ(4u, b.room());
    EXPECT_EQ(4u, b.write("abcdefghij", 10));
    EXPECT_EQ(0u, b.write("k", 1));
    EXPECT_EQ('a', b.at(0));
    EXPECT_EQ('d', b.at(3));
    EXPECT_EQ('d', b.at(-1));
    EXPECT_EQ('a', b.at(-4));
    b.consume(1);
    EXPECT_EQ('b', b.at(0));
    // Outside the valid bytes: reported, and 0 without reading the byte.
    EXPECT_EQ(0, b.at(3));
    EXPECT_EQ(0, b.at(-4));
    EXPECT_EQ(0, b.at(1000000));
    ZQBuffer empty;
    EXPECT_EQ(0, empty.at(0));
    EXPECT_EQ(0, empty.at(-1));
}

TEST(ControlMemoryTest, MessagesResetAndReserve)
{
    plq::ZQMessagePtr m = plq::newZQMessage();
    EXPECT_EQ(260u, m->getPayload()->getCapacity());
    EXPECT_EQ(0u, m->getPayload()->getFill());
    const struct {
        uint32_t size, capacity;
    } cases[] = {{0, 4}, {5, 8}, {8, 12}, {256, 260}};
    for (const auto& c : cases) {
        m->setTypeByte(0x29);
        m->setTimestamp(77);
        m->reset(c.size);
        EXPECT_EQ(c.capacity, m->getPayload()->getCapacity()) << c.size;
        EXPECT_EQ(0u, m->getFill());
        EXPECT_EQ(0, m->getTypeByte());
        EXPECT_EQ(0u, m->getTimestamp());
        EXPECT_FALSE(m->carriesFlag());
    }
    m->reset(0);
    m->reserve(100);
    EXPECT_EQ(104u, m->getPayload()->getCapacity());
    m->reserve(10);
    EXPECT_EQ(104u, m->getPayload()->getCapacity());
}

TEST(ControlMemoryTest, MessagePoolServesNewMessages)
{
    ZQPool<plq::ZQMessage> pool(3, 100000, 64, 1 << 20, 256, 1000);
    zqSetMessagePool(&pool);
    plq::ZQMessage* raw = nullptr;
    {
        plq::ZQMessagePtr m = plq::newZQMessage();
        raw = m.Ptr();
        ASSERT_TRUE(m);
        EXPECT_EQ(2, m->_get());  // the pool's reference and ours
        EXPECT_GE(m->getPayload()->getCapacity(), 260u);
        EXPECT_EQ(0u, m->getReuseCount());
    }
    // Back in the pool: only the pool's reference, payload dropped.
    EXPECT_EQ(1, raw->_get());
    EXPECT_EQ(1u, raw->getReuseCount());
    EXPECT_FALSE(raw->getPayload());
    zqSetMessagePool(nullptr);
    EXPECT_EQ(1, plq::newZQMessage()->_get());
}

}  // namespace
