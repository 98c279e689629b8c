// Annex-B splitting: start-code forms, zero runs, short units, spans, room
// and growth, reset, and a real libx264 stream compared with ffmpeg's own
// reading of it (trace_headers), fed whole and in random pieces.
#include "PLQMGUtils/H264ByteStreamParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <stdlib.h>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;

// One unit as the parser hands it out, without its start code. The defaulted comparison lets whole
// vectors of units be compared in one EXPECT_EQ.
struct Unit {
    unsigned type;
    Bytes bytes;
    bool operator==(const Unit&) const = default;
};

// Takes every complete unit out, one at a time.
void drain(H264ByteStreamParser& p, std::vector<Unit>& out)
{
    // Position 0 is the oldest complete unit, and reading one moves the next into its place. The
    // results go to an out parameter because gtest's ASSERT macros need a function that returns
    // void.
    while (p.getCurrentNalCount() > 0) {
        const unsigned type = p.getNalTypeAtPosition(0);
        unsigned char* data = nullptr;
        const unsigned len = p.readData(1, data);
        ASSERT_NE(data, nullptr);
        ASSERT_GT(len, 0u);
        // The type is the low five bits of the unit's first byte: 0x67 gives 7, 0x65 gives 5.
        EXPECT_EQ(type, data[0] & 0x1Fu);
        // The bytes are copied at once, since a later addData() may move or grow the buffer that
        // `data` points into.
        out.push_back(Unit{type, Bytes(data, data + len)});
    }
}

// Feeds the stream in a single addData(), so it must fit after one doubling of the buffer. A last
// unit with no start code behind it stays pending and is not returned.
std::vector<Unit> feedWhole(const Bytes& stream)
{
    H264ByteStreamParser p;
    std::vector<Unit> units;
    EXPECT_TRUE(p.addData(stream.data(), static_cast<unsigned>(stream.size())));
    drain(p, units);
    return units;
}

// Cuts the stream into random pieces of 1 to maxPiece bytes and drains after each one. The seed
// makes the cuts repeatable; a maxPiece of 1 feeds single bytes.
std::vector<Unit> feedInPieces(const Bytes& stream, unsigned seed, size_t maxPiece)
{
    H264ByteStreamParser p;
    std::vector<Unit> units;
    std::mt19937 gen(seed);
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(stream.size() - at, std::uniform_int_distribution<size_t>(1, maxPiece)(gen));
        EXPECT_TRUE(p.addData(stream.data() + at, static_cast<unsigned>(n)));
        at += n;
        drain(p, units);
    }
    return units;
}

TEST(H264ByteStreamParserTest, SplitsStartCodeForms)
{
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<Unit> units;
    };
    // Counted up to the closing 00 00 01, a unit needs at least three bytes. 41 BB right before 00
    // 00 01 has two and is passed over; 09 10 before 00 00 00 01 gains the extra zero, has three
    // and is kept, though that zero is not handed out. A unit is complete only when the next start
    // code arrives.
    const std::vector<Case> cases = {
        {"four- and three-byte start codes, last unit pending",
         {0, 0, 0, 1, 0x67, 0xAA, 0xAB, 0, 0, 0, 1, 0x68, 0xBB, 0xBC, 0, 0, 1, 0x65, 0xCC},
         {{7, {0x67, 0xAA, 0xAB}}, {8, {0x68, 0xBB, 0xBC}}}},
        {"trailing zeros are no part of a unit",
         {0, 0, 1, 0x41, 0xBB, 0, 0, 0, 0, 1},
         {{1, {0x41, 0xBB}}}},
        {"two bytes before a three-byte start code are passed over",
         {0, 0, 1, 0x41, 0xBB, 0, 0, 1, 0x65, 0xCC, 0xDD, 0, 0, 1},
         {{5, {0x65, 0xCC, 0xDD}}}},
        {"one byte before a four-byte start code is passed over",
         {0, 0, 0, 1, 0x09, 0, 0, 0, 1, 0x65, 0xCC, 0xDD, 0, 0, 1},
         {{5, {0x65, 0xCC, 0xDD}}}},
        {"a two-byte unit before a four-byte start code is kept",
         {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1},
         {{9, {0x09, 0x10}}, {7, {0x67, 0x42}}}},
        {"a long zero run before the first start code",
         {0, 0, 0, 0, 0, 0, 0, 1, 0x67, 0xAA, 0xAB, 0, 0, 1},
         {{7, {0x67, 0xAA, 0xAB}}}},
        {"00 00 02 and 00 01 inside a unit are no start codes",
         {0, 0, 1, 0x65, 0, 0, 2, 0xAA, 0, 1, 0xBB, 0, 0, 1},
         {{5, {0x65, 0, 0, 2, 0xAA, 0, 1, 0xBB}}}},
        {"no start code at all", {0x11, 0x22, 0, 0, 2, 0x33}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(feedWhole(c.stream), c.units);
        // Single bytes spread each start code over several calls, so the parser has to remember a
        // half-seen one between calls.
        EXPECT_EQ(feedInPieces(c.stream, 1, 1), c.units) << "one byte at a time";
        EXPECT_EQ(feedInPieces(c.stream, 2, 4), c.units) << "small pieces";
    }
}

TEST(H264ByteStreamParserTest, ReadDataSpansUnitsAndTheStartCodesBetween)
{
    const Bytes s = {0, 0, 0, 1, 0x67, 0xAA, 0xAB, 0, 0, 0, 1, 0x68, 0xBB, 0xBC, 0, 0, 1, 0x65, 0xCC};
    H264ByteStreamParser p;
    ASSERT_TRUE(p.addData(s.data(), static_cast<unsigned>(s.size())));
    ASSERT_EQ(p.getCurrentNalCount(), 2u);
    EXPECT_EQ(p.getNalTypeAtPosition(0), 7u);
    EXPECT_EQ(p.getNalTypeAtPosition(1), 8u);
    // A position past the last complete unit gives type 0; the pending unit of type 5 is not
    // counted.
    EXPECT_EQ(p.getNalTypeAtPosition(2), 0u);

    // A value other than null shows that a refused readData() really sets the pointer to null.
    unsigned char* data = reinterpret_cast<unsigned char*>(1);
    EXPECT_EQ(p.readData(0, data), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(p.readData(3, data), 0u);
    EXPECT_EQ(data, nullptr);
    // Asking for more units than are complete fails as a whole: neither this nor the refused read
    // above consumes the two that are there.
    EXPECT_FALSE(p.dropNals(3));
    EXPECT_EQ(p.getCurrentNalCount(), 2u);

    // The span runs from the first byte of the first unit to the last byte of the second: 3 bytes,
    // the 4-byte start code between them, and 3 bytes, which is offsets 4 to 13 of `s`.
    ASSERT_EQ(p.readData(2, data), 10u);
    EXPECT_EQ(Bytes(data, data + 10), Bytes(s.begin() + 4, s.begin() + 14));
    EXPECT_EQ(p.getCurrentNalCount(), 0u);

    // The pending unit of type 5 completes with the next start code (a
    // four-byte one: two bytes before a three-byte start code are no unit).
    const Bytes tail = {0, 0, 0, 1, 0x41, 0x01, 0x02};
    ASSERT_TRUE(p.addData(tail.data(), static_cast<unsigned>(tail.size())));
    ASSERT_EQ(p.getCurrentNalCount(), 1u);
    EXPECT_EQ(p.getNalTypeAtPosition(0), 5u);
    // Dropping zero units succeeds and changes nothing.
    EXPECT_TRUE(p.dropNals(0));
    EXPECT_TRUE(p.dropNals(1));
    EXPECT_EQ(p.getCurrentNalCount(), 0u);
}

TEST(H264ByteStreamParserTest, RefusesWhatDoesNotFitAfterOneDoubling)
{
    // One start code and a unit of 149997 bytes that holds no other start code, so all of it stays
    // pending.
    const Bytes pending = [] {
        Bytes b(150000, 0x55);
        b[0] = 0, b[1] = 0, b[2] = 1, b[3] = 0x65;
        return b;
    }();
    struct Case {
        const char* what;
        size_t before;  // pending bytes fed first (0 = none)
        size_t piece;
        bool accepted;
    };
    // Pending plus new bytes must stay below the capacity, and one call may double it once. From
    // 100000, a piece of 99999 fits, 100000 needs 200000, and 200000 would need more than that.
    // With 150000 pending the buffer is already at 200000: 49999 makes 199999 and fits, while
    // 250000 makes 400000, which even a doubled buffer does not exceed.
    const Case cases[] = {
        {"fits the initial buffer", 0, 99999, true},
        {"fills the initial buffer exactly", 0, 100000, true},     // grows once to 200000
        {"needs more than one doubling", 0, 200000, false},
        {"fits beside pending bytes", 150000, 49999, true},
        {"needs a second doubling", 150000, 250000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        H264ByteStreamParser p;
        if (c.before) {
            ASSERT_TRUE(p.addData(pending.data(), static_cast<unsigned>(c.before)));
        }
        const Bytes piece(c.piece, 0x77);
        testing::internal::CaptureStderr();
        EXPECT_EQ(p.addData(piece.data(), static_cast<unsigned>(piece.size())), c.accepted);
        const std::string err = testing::internal::GetCapturedStderr();
        // The assertion line must appear on stderr exactly when the piece is refused.
        EXPECT_EQ(err.find("KVR ASSERT [") != std::string::npos, !c.accepted) << err;
        if (c.before) {
            // Whatever happened, the pending unit is intact.
            const Bytes end = {0, 0, 1, 0x09};
            ASSERT_TRUE(p.addData(end.data(), 4));
            ASSERT_EQ(p.getCurrentNalCount(), 1u);
            unsigned char* data = nullptr;
            const unsigned len = p.readData(1, data);
            // The three bytes of the start code are not part of the unit. An accepted piece
            // belongs to it, 149997 + 49999 = 199996 bytes; a refused one must leave no trace, so
            // 149997 remain.
            const size_t want = c.before - 3 + (c.accepted ? c.piece : 0);
            ASSERT_EQ(len, want);
            EXPECT_EQ(0, std::memcmp(data, pending.data() + 3, c.before - 3));
        }
    }
}

TEST(H264ByteStreamParserTest, GrowsToTheLargestCapacityAndNoFurther)
{
    H264ByteStreamParser p;
    const Bytes chunk(50000, 0x33);
    size_t held = 0;
    // A unit that never ends: pending bytes pile up until 2000000.
    while (p.addData(chunk.data(), static_cast<unsigned>(chunk.size())))
        held += chunk.size();
    // After 39 chunks 1950000 bytes are held; the fortieth would make 2000000, which is not below
    // the limit, and that refusal is what ends the loop.
    EXPECT_EQ(held, 1950000u) << "held + length must stay below the largest capacity";
}

TEST(H264ByteStreamParserTest, CompactsConsumedBytesInPlace)
{
    // 3 MB of units through the parser, drained as they complete: the
    // buffer is reused instead of growing, and every span is right.
    Bytes unit(4000, 0xAB);
    unit[0] = 0x41;
    std::vector<Unit> sent;
    H264ByteStreamParser p;
    std::vector<Unit> got;
    const Bytes sc = {0, 0, 0, 1};
    // 750 rounds of 4004 bytes come to 3003000, more than the buffer may ever hold, so the test
    // passes only if the space of drained units is used again.
    for (int i = 0; i < 750; ++i) {
        // The second byte differs between neighbouring units, so a span that is off by one unit
        // would not compare equal.
        unit[1] = static_cast<unsigned char>(i);
        // The start code goes in before its unit and so completes the previous one. `got`
        // therefore runs one unit behind `sent` until the extra start code after the loop.
        ASSERT_TRUE(p.addData(sc.data(), 4));
        ASSERT_TRUE(p.addData(unit.data(), static_cast<unsigned>(unit.size())));
        sent.push_back(Unit{1, unit});
        drain(p, got);
    }
    ASSERT_TRUE(p.addData(sc.data(), 4));
    drain(p, got);
    EXPECT_EQ(got, sent);
}

TEST(H264ByteStreamParserTest, ResetForgetsPendingBytes)
{
    H264ByteStreamParser p;
    // The first unit is complete and 41 99 is pending, so the reset has to forget both kinds.
    const Bytes a = {0, 0, 1, 0x65, 0x11, 0x22, 0, 0, 1, 0x41, 0x99};
    ASSERT_TRUE(p.addData(a.data(), static_cast<unsigned>(a.size())));
    ASSERT_EQ(p.getCurrentNalCount(), 1u);
    p.resetParser();
    EXPECT_EQ(p.getCurrentNalCount(), 0u);
    // If the pending bytes survived, the leading 0x42 would make them 41 99 42, just long enough
    // to count as a unit of type 1 and show up in the result.
    const Bytes b = {0x42, 0, 0, 1, 0x67, 0x01, 0x02, 0, 0, 1};
    ASSERT_TRUE(p.addData(b.data(), static_cast<unsigned>(b.size())));
    std::vector<Unit> units;
    drain(p, units);
    EXPECT_EQ(units, (std::vector<Unit>{{7, {0x67, 0x01, 0x02}}})) << "0x41 0x99 0x42 is gone";
}

// ---- A real encoder's stream, against ffmpeg's reading of it ----

bool runQuiet(const std::string& cmd)
{
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// What ffmpeg says of one packet: its size in bytes, start codes included, and the types of its
// units in stream order.
struct Packet {
    size_t bytes;
    std::vector<unsigned> types;
};

// Packets and the NAL types in each, as ffmpeg's trace_headers lists them
// (the extradata before the first packet is a copy and is skipped).
std::vector<Packet> tracedPackets(const std::string& log)
{
    std::vector<Packet> packets;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("Packet: ");
        if (at != std::string::npos) {
            // The size starts 8 characters on, after "Packet: "; stoul stops at the first
            // character that is not a digit.
            packets.push_back(Packet{std::stoul(line.substr(at + 8)), {}});
            continue;
        }
        if (packets.empty() || line.find("nal_unit_type") == std::string::npos)
            continue;
        // The value is what follows the last "= " on the line, hence the search from the end.
        at = line.rfind("= ");
        if (at != std::string::npos)
            packets.back().types.push_back(static_cast<unsigned>(std::stoul(line.substr(at + 2))));
    }
    return packets;
}

class H264ByteStreamParserStreamTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The status of the pipeline is grep's, so this is false both without ffmpeg and with one
        // that lacks libx264. After a skip the test body does not run, but TearDown does.
        if (!runQuiet("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q libx264"))
            GTEST_SKIP() << "ffmpeg with libx264 not installed";
        std::string tmpl = (std::filesystem::temp_directory_path() / "h264_parser_XXXXXX").string();
        // mkdtemp() writes the final name into the string itself. m_dir is set only once the
        // directory exists, so TearDown never removes a path that was not created here.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override
    {
        if (!m_dir.empty())
            std::filesystem::remove_all(m_dir);
    }
    std::filesystem::path m_dir;
};

TEST_F(H264ByteStreamParserStreamTest, MatchesFfmpegWholeAndInPieces)
{
    const auto stream = m_dir / "test.h264";
    const auto trace = m_dir / "trace.txt";
    // AUDs, SEI, parameter sets, IDR and non-IDR slices, three slices per
    // picture (three- and four-byte start codes), B-frames.
    ASSERT_TRUE(runQuiet("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=176x144:rate=15 "
                         "-t 3 -pix_fmt yuv420p -c:v libx264 -g 10 -bf 2 -x264-params aud=1:slices=3 "
                         "-f h264 '" + stream.string() + "'"));
    // runQuiet() would throw stderr away, and that is where trace_headers writes the log needed
    // here.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -nostats -hide_banner -i '" + stream.string() +
                           "' -c copy -bsf:v trace_headers -f null - 2>'" + trace.string() + "'")
                              .c_str()),
              0);

    std::ifstream f(stream, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    ASSERT_LT(bytes.size(), 190000u) << "fed whole, it must fit one doubling of the buffer";
    // Taken before the extra start code is added, so the sizes below are compared with the file
    // alone.
    const size_t fileSize = bytes.size();
    bytes.insert(bytes.end(), {0, 0, 1}); // completes the last unit

    std::ifstream t(trace);
    std::stringstream log;
    log << t.rdbuf();
    const std::vector<Packet> packets = tracedPackets(log.str());
    // Three seconds at 15 frames a second make 45 pictures, so a mere handful of packets would
    // mean the log was not understood.
    ASSERT_GT(packets.size(), 10u);

    const std::vector<Unit> whole = feedWhole(bytes);
    for (const auto& [seed, maxPiece] : std::vector<std::pair<unsigned, size_t>>{{1, 7}, {2, 200}, {3, 5000}}) {
        SCOPED_TRACE(maxPiece);
        EXPECT_EQ(feedInPieces(bytes, seed, maxPiece), whole);
    }

    // Each unit sits in the file after a start code, byte for byte; the
    // units of each packet have ffmpeg's types and fill its size exactly.
    size_t cursor = 0, u = 0, passedOver = 0;
    // `cursor` walks the bytes of the file and `u` the parsed units, side by side with ffmpeg's
    // list. Each turn steps over one start code and then one unit.
    for (size_t k = 0; k < packets.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "packet " << k);
        const size_t packetStart = cursor;
        for (unsigned type : packets[k].types) {
            size_t zeros = 0;
            while (cursor < fileSize && bytes[cursor] == 0)
                ++cursor, ++zeros;
            // Two zeros belong to a three-byte start code and three to a four-byte one; more are
            // padding.
            ASSERT_GE(zeros, 2u);
            ASSERT_EQ(bytes[cursor++], 1);
            // ffmpeg lists a delimiter that the parser did not hand out. The end of `whole` is
            // tested first, so whole[u] is not read past it.
            if (type == 9 && (u == whole.size() || whole[u].type != 9)) {
                // A two-byte delimiter before a three-byte start code is
                // passed over, by the splitting rule.
                ASSERT_EQ(bytes[cursor] & 0x1F, 9);
                // With the cursor on the header byte, the next start code must follow two bytes
                // on, which proves that the short-unit rule and no other loss explains the gap.
                ASSERT_EQ(0, std::memcmp(bytes.data() + cursor + 2, "\0\0\1", 3));
                cursor += 2;
                ++passedOver;
                continue;
            }
            ASSERT_LT(u, whole.size());
            const Unit& unit = whole[u++];
            EXPECT_EQ(unit.type, type);
            // Checked before memcmp() so that it cannot read beyond the file's bytes.
            ASSERT_LE(cursor + unit.bytes.size(), fileSize);
            ASSERT_EQ(0, std::memcmp(bytes.data() + cursor, unit.bytes.data(), unit.bytes.size()));
            cursor += unit.bytes.size();
        }
        // The last packet is measured to the end of the file, so bytes left over after its last
        // unit count towards its size.
        const size_t next = k + 1 < packets.size() ? cursor : fileSize;
        EXPECT_EQ(next - packetStart, packets[k].bytes);
    }
    // Equality here means the parser found no unit that ffmpeg did not list.
    EXPECT_EQ(u, whole.size());
    EXPECT_EQ(cursor, fileSize);
    EXPECT_GT(passedOver, 0u) << "the stream exercises the short-unit rule";
}

} // namespace
