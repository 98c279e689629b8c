// The control module's messages and their base: payload sizing, the flag
// bits of the type byte, priorities and lifetime.
#include "control/plqmg_control_http/util/zqmessage.h"

#include <gtest/gtest.h>

#include <vector>

#include "PLQMGUtils/ZQPool.h"

TEST(ControlZQMessageTest, PayloadSizingAndAppend)
{
    plq::ZQMessagePtr m = plq::newZQMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getPayload()->getCapacity(), 260u);
    EXPECT_EQ(m->getLength(), 0u);
    EXPECT_TRUE(m->isComplete());
    std::vector<uint8_t> bytes(300, 0x42);
    ASSERT_TRUE(m->append(bytes.data(), 300));
    EXPECT_EQ(m->getPayload()->getCapacity(), 304u);
    EXPECT_EQ(m->getLength(), 300u);
    EXPECT_EQ(m->getFill(), 300u);
    EXPECT_EQ(m->getData()[299], 0x42);
    ASSERT_TRUE(m->append("x", 1));
    EXPECT_EQ(m->getPayload()->getCapacity(), 304u);
    EXPECT_TRUE(m->isComplete());

    ASSERT_TRUE(m->attachMemory(1000));
    EXPECT_EQ(m->getPayload()->getCapacity(), 1004u);
}

TEST(ControlZQMessageTest, TypeByteFlags)
{
    struct Case {
        uint8_t byte;
        uint8_t setType;
        uint8_t type;
        uint8_t byteAfter;
        bool flag;
    };
    const Case cases[] = {
        {0x34, 0, 0x14, 0x34, true},
        {0xA5, 3, 0x03, 0xA3, true},
        {0x14, 0, 0x14, 0x14, false},
        {0x88, 9, 0x09, 0x89, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byte);
        plq::ZQMessagePtr m = plq::newZQMessage();
        m->setTypeByte(c.byte);
        if (c.setType != 0)
            m->setType(c.setType);
        EXPECT_EQ(m->getType(), c.type);
        EXPECT_EQ(m->getTypeByte(), c.byteAfter);
        EXPECT_EQ(m->carriesFlag(), c.flag);
    }
    plq::ZQMessagePtr m = plq::newZQMessage();
    m->setTypeByte(0x34);
    m->separateFlag();
    EXPECT_EQ(m->getTypeByte(), 0x14);
    EXPECT_TRUE(m->carriesFlag());
}

TEST(ControlZQMessageTest, PriorityAndSharedObjects)
{
    struct Case {
        uint8_t type;
        int priority;
        bool shared;
    };
    const Case cases[] = {{8, 0, false}, {9, 1, false}, {16, 3, true}, {19, 3, true}, {20, 2, false}, {0x88, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        plq::ZQMessagePtr m = plq::newZQMessage();
        m->setTypeByte(c.type);
        EXPECT_EQ(m->priorityClass(), c.priority);
        EXPECT_EQ(m->isSharedObject(), c.shared);
    }
}

TEST(ControlZQMessageTest, HeaderBytesAndAbort)
{
    plq::ZQMessagePtr m = plq::newZQMessage();
    m->setTypeByte(0x14);
    ASSERT_TRUE(m->append("abc", 3));
    m->setTimestamp(0x01020304);
    m->setStreamId((1u << 24) + 7);
    const uint8_t expected[11] = {0x14, 0, 0, 3, 0x02, 0x03, 0x04, 0x01, 0, 0, 7};
    ASSERT_EQ(plq::Message::headerSize(), 11u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(m->headerBytes()[i], expected[i]) << i;
    EXPECT_FALSE(m->isAborted());
    m->abort();
    EXPECT_TRUE(m->isAborted());
    EXPECT_NE(m->getLock(), nullptr);
}

TEST(ControlZQMessageTest, LastPointerDeletesThePayload)
{
    ZQMemoryPtr payload;
    {
        plq::ZQMessagePtr m = plq::newZQMessage();
        payload = m->getPayload();
        EXPECT_EQ(payload->_get(), 2);
    }
    EXPECT_EQ(payload->_get(), 1);
}

TEST(ControlZQMessageTest, PooledMessageDropsItsPayloadAndComesBack)
{
    ZQPool<plq::ZQMessage> pool(2, 1u << 20, 16, 0xFFFFFFFFu, 512, 1000);
    plq::ZQMessage* m = pool.allocate(256);
    ZQMemoryPtr payload;
    {
        plq::ZQMessagePtr p(m);
        ASSERT_TRUE(p->append("abc", 3));
        payload = p->getPayload();
        EXPECT_EQ(p->_get(), 2);
    }
    EXPECT_EQ(m->getReuseCount(), 1u);
    EXPECT_FALSE(m->getPayload());
    EXPECT_EQ(payload->_get(), 1);
    // Served again from this thread's list with a fresh payload.
    bool found = false;
    std::vector<plq::ZQMessagePtr> held;
    for (int i = 0; i < 40 && !found; ++i) {
        held.emplace_back(pool.allocate(512));
        if (held.back().Ptr() == m) {
            found = true;
            EXPECT_EQ(m->getLength(), 0u);
            EXPECT_EQ(m->getPayload()->getCapacity(), 516u);
        }
    }
    EXPECT_TRUE(found);
}
