/*
 * Checks the reader of blocks that start with a four-byte big-endian count, first over a table of
 * whole and truncated inputs, then for a null cursor and for ownership of the bytes returned.
 */
#include "control/plqmg_control_http/util/ZQLengthPrefixedBlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct BlockCase {
    const char* name;
    std::vector<uint8_t> input;
    bool truncated;
    std::string block;
    // Four plus the count on success; 0 when truncated, because the cursor then stays where it
    // was.
    size_t consumed;
};

TEST(ZQLengthPrefixedBlock, CasesTable)
{
    const std::vector<BlockCase> cases = {
        {"exact", {0, 0, 0, 3, 'a', 'b', 'c'}, false, "abc", 7},
        {"over-long input keeps the rest", {0, 0, 0, 2, 'x', 'y', 'z', 0}, false, "xy", 6},
        {"zero count", {0, 0, 0, 0, 'q'}, false, "", 4},
        {"truncated bytes", {0, 0, 0, 5, 'a', 'b'}, true, "", 0},
        {"truncated count", {0, 0, 1}, true, "", 0},
        {"huge count never allocates", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}, true, "", 0},
        {"big-endian count", {0, 0, 1, 0}, true, "", 0},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* cursor = c.input.data();
        const uint8_t* start = cursor;
        // Starts as the opposite of the expected value, so the call has to write the flag in both
        // outcomes.
        bool truncated = !c.truncated;
        ZQBuffer b = readLengthPrefixedBlock(&cursor, start + c.input.size(), &truncated);
        EXPECT_EQ(c.truncated, truncated);
        EXPECT_EQ(c.consumed, size_t(cursor - start));
        EXPECT_EQ(c.block, std::string(reinterpret_cast<const char*>(b.begin()), b.length()));
    }
}

TEST(ZQLengthPrefixedBlock, NullCursorAndBlockOwnsItsBytes)
{
    const uint8_t* none = nullptr;
    // The flag argument may be left out.
    EXPECT_EQ(0u, readLengthPrefixedBlock(&none, nullptr).length());
    EXPECT_EQ(nullptr, none);

    // Two blocks back to back: the first call moves the cursor to offset 6, the second to the end
    // at 11.
    std::vector<uint8_t> input = {0, 0, 0, 2, 'h', 'i', 0, 0, 0, 1, '!'};
    const uint8_t* cursor = input.data();
    ZQBuffer first = readLengthPrefixedBlock(&cursor, input.data() + input.size());
    ZQBuffer second = readLengthPrefixedBlock(&cursor, input.data() + input.size());
    EXPECT_EQ(input.data() + input.size(), cursor);
    // Wiping the input shows that the blocks hold copies and do not point into it.
    input.assign(input.size(), 0);
    EXPECT_EQ("hi", std::string(reinterpret_cast<const char*>(first.begin()), first.length()));
    EXPECT_EQ("!", std::string(reinterpret_cast<const char*>(second.begin()), second.length()));
    EXPECT_EQ(2u, first.getCapacity());
}

} // namespace
