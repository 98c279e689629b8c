// The re-framing ring: whole blocks in, whole frames out, wrap-around order,
// overflow and underflow refusals.
#include "core/SmootherQueue.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Feeds SmootherQueue numbered bytes, so that a lost, repeated or reordered byte shows up as a
// mismatch. The tests rely on one contract: feedData takes a block whole or returns -1, printLen
// gives the bytes held, and readData hands out a full frame or returns -1 and takes nothing. A
// read count of 0, or none, means the frame size given to the constructor or to
// resetSmootherQueue. Each test builds its own queue, so their order does not matter.
std::vector<unsigned char> bytes(size_t n, unsigned char first = 0)
{
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SmootherQueueTest, ReframesIntoWholeFramesOnly)
{
    SmootherQueue q(512);
    EXPECT_EQ(q.getSize(), 512);
    const auto in = bytes(882);
    ASSERT_EQ(q.feedData(in.data(), 882), 0);
    std::vector<unsigned char> out(1024, 0xEE);
    EXPECT_EQ(q.readData(out.data()), 512);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 512, out.begin()));
    EXPECT_EQ(q.printLen(), 370);
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(q.readData(out.data(), 0), -1) << "370 bytes are no frame";
    EXPECT_EQ(out[0], 0xEE) << "nothing taken";
    // 370 + 141 = 511 stays one byte short of a frame; the single byte fed after the refused read
    // completes it.
    const auto more = bytes(141, 100);
    ASSERT_EQ(q.feedData(more.data(), 141), 0);
    EXPECT_EQ(q.readData(out.data()), -1) << "511 bytes";
    ASSERT_EQ(q.feedData(more.data(), 1), 0);
    EXPECT_EQ(q.readData(out.data()), 512);
    EXPECT_EQ(q.printLen(), 0);
}

TEST(SmootherQueueTest, FullRingRefusesTheNextByteWithItsMessage)
{
    SmootherQueue q(100);
    // 4096 bytes fill the ring exactly, so this also checks that a full ring is not mistaken for
    // an empty one.
    const auto in = bytes(4096);
    testing::internal::CaptureStdout();
    EXPECT_EQ(q.feedData(in.data(), 4096), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(q.feedData(in.data(), 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Out of smoother space\n");
    EXPECT_EQ(q.printLen(), 4096);
    std::vector<unsigned char> out(4096);
    EXPECT_EQ(q.readData(out.data(), 4096), 4096);
    EXPECT_EQ(out, in);
}

TEST(SmootherQueueTest, BlocksAcrossTheRingEndComeOutInOrder)
{
    // Mixed block and frame sizes drive the positions around the ring many
    // times, through the exact end (4096) and across it.
    SmootherQueue q(320);
    std::mt19937 gen(7);
    std::vector<unsigned char> sent, got;
    unsigned char next = 0;
    for (int round = 0; round < 3000; ++round) {
        const int len = std::uniform_int_distribution<int>(0, 900)(gen);
        std::vector<unsigned char> block(len);
        for (auto& b : block)
            b = next++;
        // A refused block has already used up numbers, so next is wound back modulo 256: from 10,
        // a block of 300 leads to 54, and 54 - 300 = -246 becomes 10 again.
        if (q.feedData(block.data(), len) == 0)
            sent.insert(sent.end(), block.begin(), block.end());
        else
            next = static_cast<unsigned char>(next - len);
        const unsigned count = std::uniform_int_distribution<unsigned>(0, 1000)(gen);
        // With count 0 the queue writes its own frame size, so the buffer needs 320 bytes then.
        std::vector<unsigned char> out(count ? count : 320);
        const int held = q.printLen();
        const int r = q.readData(out.data(), count);
        const int wanted = count ? static_cast<int>(count) : 320;
        if (held >= wanted) {
            ASSERT_EQ(r, wanted);
            got.insert(got.end(), out.begin(), out.end());
        } else {
            ASSERT_EQ(r, -1);
            ASSERT_EQ(q.printLen(), held);
        }
    }
    // Must hold before the comparison below, which would otherwise read past the end of sent if
    // got were longer.
    ASSERT_EQ(got.size() + q.printLen(), sent.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

TEST(SmootherQueueTest, RefusesImpossibleRequests)
{
    SmootherQueue q(-5);
    const auto in = bytes(64);
    ASSERT_EQ(q.feedData(in.data(), 64), 0);
    std::vector<unsigned char> out(8192);
    struct Case {
        const char* what;
        unsigned count;
    };
    // 0xFFFFFFFF becomes -1 as a 32-bit int and would pass a signed comparison with the bytes
    // held; 0 selects the constructor's -5.
    const Case cases[] = {{"more than the ring", 4097}, {"huge count", 0xFFFFFFFFu}, {"negative frame size", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(q.readData(out.data(), c.count), -1);
        EXPECT_EQ(q.printLen(), 64);
    }
    EXPECT_EQ(q.feedData(in.data(), -1), -1);
    EXPECT_EQ(q.feedData(nullptr, 3), -1);
    EXPECT_EQ(q.feedData(nullptr, 0), 0);
    EXPECT_EQ(q.printLen(), 64);

    q.resetSmootherQueue(16);
    EXPECT_EQ(q.printLen(), 0);
    EXPECT_EQ(q.getSize(), 16);
    EXPECT_EQ(q.readData(out.data()), -1);
}

TEST(SmootherQueueTest, CopiesCarryTheQueuedBytes)
{
    SmootherQueue q(4);
    const auto in = bytes(6, 10);
    ASSERT_EQ(q.feedData(in.data(), 6), 0);
    // Copied before any read, so both queues must give the same first four bytes and keep their
    // own positions.
    SmootherQueue copy = q;
    unsigned char a[4], b[4];
    ASSERT_EQ(q.readData(a), 4);
    ASSERT_EQ(copy.readData(b), 4);
    EXPECT_EQ(0, std::memcmp(a, b, 4));
    EXPECT_EQ(copy.printLen(), 2);
}

} // namespace
