/*
 * Checks how batches with equal leading bytes are merged into one, the bytes of the resulting
 * body, and the upper bound on its count.
 */
#include "control/plqmg_control_http/common/ZQHRXBatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ZQHRXBatch batch(int id, const std::string& leading, const std::string& part)
{
    ZQHRXBatch b(id);
    EXPECT_TRUE(b.appendMessage(leading.data(), uint32_t(leading.size())));
    EXPECT_TRUE(b.addPart(part.data(), uint32_t(part.size())));
    return b;
}

std::string bytes(const ZQBuffer& b)
{
    return std::string(reinterpret_cast<const char*>(b.begin()), b.length());
}

TEST(ZQHRXBatch, FoldsEqualLeadersAndWritesTheBody)
{
    ZQHRXBatch current = batch(1, "LEAD", "a");
    ASSERT_TRUE(current.addPart("b", 1));
    // The parts added here are "d", "e" and "f", from 'b' + 2 up to 'b' + 4.
    for (int id = 2; id <= 4; ++id)
        ASSERT_TRUE(current.merge(batch(id, "LEAD", std::string(1, char('b' + id)))));
    // A leader that differs in one byte or is merely a prefix must not be merged.
    EXPECT_FALSE(current.merge(batch(9, "LEAX", "z")));
    EXPECT_FALSE(current.merge(batch(9, "LEA", "z")));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), current.getTransactionIds());
    EXPECT_EQ(4u + 4u + 5u, current.bodyLength());
    // Two bytes of first id, the leader, a two-byte count and the parts make 13. The count is 4,
    // the number of ids, although there are five parts. The literal is split because "ab" would
    // otherwise be read as part of the hex escape, and the length is given because of the zero
    // bytes.
    EXPECT_EQ(std::string("\x00\x01LEAD\x00\x04" "abdef", 13), bytes(current.getBody()));
}

TEST(ZQHRXBatch, CountStopsAt65535)
{
    ZQHRXBatch full = batch(1, "L", "x");
    full.addIdsForTest(ZQHRXBatch::MAX_PARTS - 2, 1);
    ASSERT_EQ(ZQHRXBatch::MAX_PARTS - 1, full.getTransactionIds().size());
    ASSERT_TRUE(full.merge(batch(2, "L", "y")));
    EXPECT_EQ(ZQHRXBatch::MAX_PARTS, full.getTransactionIds().size());
    EXPECT_FALSE(full.merge(batch(3, "L", "z")));
    const ZQBuffer body = full.getBody();
    // With a one-byte leader the count stands at offsets 3 and 4.
    EXPECT_EQ(0xFF, body.begin()[3]);
    EXPECT_EQ(0xFF, body.begin()[4]);

    // A source with several parts that would pass the bound is refused whole.
    ZQHRXBatch nearly = batch(1, "L", "x");
    nearly.addIdsForTest(ZQHRXBatch::MAX_PARTS - 2, 1);
    ZQHRXBatch two = batch(5, "L", "p");
    ASSERT_TRUE(two.merge(batch(6, "L", "q")));
    // 65534 + 2 would pass 65535, and the unchanged size shows that no part of the source was
    // taken.
    EXPECT_FALSE(nearly.merge(two));
    EXPECT_EQ(ZQHRXBatch::MAX_PARTS - 1, nearly.getTransactionIds().size());
}

} // namespace
