// The H.264 decoder configuration built from the first parameter sets a leg
// sends, and the buffer of received H.264 units: entry layout, the take into
// a destination too small, and the bounds on queued units.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "protocols/plqmg_proto_rtmp/RTMPVideoConfig.h"
#include "protocols/plqmg_proto_rtmp/videoFrameBuffer.h"
#include "tests/core/LogCapture.h"

namespace {

// Checks two byte-level builders of H.264 data without a network or a sink. RTMPVideoConfig is
// offered units until it has both parameter sets, then appends one decoder configuration message
// to the caller's buffer and marks itself sent. videoFrameBuffer wraps units in start codes,
// queues them under limits on entries and bytes, and hands them back in order. These two sets are
// the input from which the expected configuration is put together.
const std::vector<uint8_t> kSps = {0x67, 0x42, 0xC0, 0x1E, 0x95, 0xA0, 0x50, 0x7E};
const std::vector<uint8_t> kPps = {0x68, 0xCE, 0x3C, 0x80};

// Comes to 28 bytes: 13 up to the sequence set length, 8 for the set, 3 for the picture set's
// count and length, and 4 for that set. The profile bytes 0x42, 0xC0, 0x1E and the picture length
// 0x04 are written out, so they must change together with kSps and kPps.
std::vector<uint8_t> expectedConfiguration()
{
    std::vector<uint8_t> e = {0x17, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42, 0xC0, 0x1E, 0x03, 0x01, 0x00,
                              static_cast<uint8_t>(kSps.size())};
    e.insert(e.end(), kSps.begin(), kSps.end());
    e.insert(e.end(), {0x01, 0x00, 0x04});
    e.insert(e.end(), kPps.begin(), kPps.end());
    return e;
}

TEST(RTMPVideoConfigTest, BothSetsInEitherOrderGiveTheConfigurationOnce)
{
    for (bool spsFirst : {true, false}) {
        LogCapture log;
        RTMPVideoConfig config;
        uint8_t out[256];
        // Starting at 3 shows that the message is appended behind bytes already in the buffer and
        // that length moves on to 31.
        uint32_t length = 3;
        const std::vector<uint8_t>& a = spsFirst ? kSps : kPps;
        const std::vector<uint8_t>& b = spsFirst ? kPps : kSps;
        EXPECT_FALSE(config.offerUnit(out, &length, sizeof(out), a.data(), static_cast<uint32_t>(a.size())));
        EXPECT_EQ(length, 3u);
        ASSERT_TRUE(config.offerUnit(out, &length, sizeof(out), b.data(), static_cast<uint32_t>(b.size())));
        EXPECT_EQ(std::vector<uint8_t>(out + 3, out + length), expectedConfiguration());
        // Both sets are known and the message is out, so another set only logs.
        EXPECT_FALSE(config.offerUnit(out, &length, sizeof(out), a.data(), static_cast<uint32_t>(a.size())));
        EXPECT_EQ(log.count("NOT sending another decoder configuration"), 1);
    }
}

TEST(RTMPVideoConfigTest, SlicesLongSetsAndTooLittleRoomBuildNothing)
{
    LogCapture log;
    RTMPVideoConfig config;
    uint8_t out[256];
    uint32_t length = 0;
    const uint8_t slice[] = {0x65, 0x88, 0x80};
    EXPECT_FALSE(config.offerUnit(out, &length, sizeof(out), slice, sizeof(slice)));
    EXPECT_EQ(length, 0u);
    // A set longer than its slot is refused and does not count as seen.
    std::vector<uint8_t> longSps(99, 0x10);
    longSps[0] = 0x67;
    EXPECT_FALSE(config.offerUnit(out, &length, sizeof(out), longSps.data(), 99));
    EXPECT_EQ(log.count("parameter set of 99 bytes is too long"), 1);
    // Were the refused sequence set counted as seen, this picture set would complete the pair and
    // send.
    EXPECT_FALSE(config.offerUnit(out, &length, sizeof(out), kPps.data(), 4));
    EXPECT_FALSE(config.sent());
    // The whole message is checked before anything is written.
    std::memset(out, 0xEE, sizeof(out));
    length = 0;
    // This completes the pair, but the message needs 28 bytes and only 20 are allowed.
    EXPECT_FALSE(config.offerUnit(out, &length, 20, kSps.data(), static_cast<uint32_t>(kSps.size())));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_FALSE(config.sent());
    // The next set offered retries.
    EXPECT_TRUE(config.offerUnit(out, &length, sizeof(out), kPps.data(), 4));
    EXPECT_EQ(length, expectedConfiguration().size());
}

TEST(VideoFrameBufferTest, UnitsAreStoredBetweenStartCodesAndTakenInOrder)
{
    videoFrameBuffer buffer;
    const uint8_t unit[10] = {0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(buffer.addUnit(unit, 10, 40), videoFrameBuffer::ADDED);
    EXPECT_EQ(buffer.addUnit(unit, 3, 60), videoFrameBuffer::ADDED);
    uint8_t dest[64];
    uint32_t length = 77;
    uint32_t ts = 0;
    ASSERT_EQ(buffer.take(dest, sizeof(dest), &length, &ts), videoFrameBuffer::TAKE_OK);
    // 4 + 10 + 4: a start code stands on both sides of the unit.
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(ts, 40u);
    const uint8_t start[4] = {0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(dest, start, 4), 0);
    EXPECT_EQ(std::memcmp(dest + 4, unit, 10), 0);
    EXPECT_EQ(std::memcmp(dest + 14, start, 4), 0);
    // An entry too big for the destination is dropped, length 0.
    ASSERT_EQ(buffer.take(dest, 10, &length), videoFrameBuffer::TAKE_TOO_BIG);
    // The second entry needs 3 + 8 = 11 bytes and had room for 10. It is lost, not kept for a
    // retry with a larger destination.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer.count(), 0u);
    length = 55;
    EXPECT_EQ(buffer.take(dest, sizeof(dest), &length), videoFrameBuffer::TAKE_EMPTY);
    // An empty queue leaves length untouched, unlike the too-big case, so callers must look at the
    // result first.
    EXPECT_EQ(length, 55u);
}

TEST(VideoFrameBufferTest, QueueIsBoundedByEntriesAndBytes)
{
    videoFrameBuffer buffer;
    const uint8_t small[1] = {0x41};
    EXPECT_EQ(buffer.addUnit(small, 0, 0), videoFrameBuffer::REFUSED);
    std::vector<uint8_t> big(videoFrameBuffer::kMaxUnit + 1, 0x41);
    EXPECT_EQ(buffer.addUnit(big.data(), static_cast<uint32_t>(big.size()), 0), videoFrameBuffer::REFUSED);
    // The loop runs to kMaxEntries inclusive: the queue accepts one entry more than the constant
    // before it is full.
    for (uint32_t i = 0; i <= videoFrameBuffer::kMaxEntries; ++i)
        ASSERT_EQ(buffer.addUnit(small, 1, 0), videoFrameBuffer::ADDED);
    EXPECT_EQ(buffer.addUnit(small, 1, 0), videoFrameBuffer::DROPPED_FULL);

    videoFrameBuffer bytes;
    std::vector<uint8_t> unit(100000, 0x41);
    uint32_t added = 0;
    while (bytes.addUnit(unit.data(), 100000, 0) == videoFrameBuffer::ADDED)
        ++added;
    // The bound counts start codes too: 4194304 / 100008 gives 41 whole entries.
    EXPECT_EQ(added, (4u << 20) / 100008);
    EXPECT_LE(bytes.queuedBytes(), 4u << 20);
    // Exactly one entry, the 100000-byte unit plus two start codes; a byte less would drop it.
    uint8_t dest[100008];
    uint32_t length = 0;
    ASSERT_EQ(bytes.take(dest, sizeof(dest), &length), videoFrameBuffer::TAKE_OK);
    EXPECT_EQ(bytes.addUnit(unit.data(), 100000, 0), videoFrameBuffer::ADDED);
}

} // namespace
