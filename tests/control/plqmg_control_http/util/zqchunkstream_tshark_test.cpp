// The writer's output read by tshark's RTMP dissector: a pcap of a whole
// conversation (a connecting side's blocks, our answers, then messages of
// 64 B to 1 MB on several chunk streams, chunk size changes and an Abort)
// must decode without a malformed-packet mark and list the messages we
// queued with their types, lengths and timestamps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "tests/PLQMGUtils/rtmp_pcap_support.h"
#include "tests/control/plqmg_control_http/util/chunkstream_test_support.h"

using namespace chunkout;
using namespace rtmppcap;

namespace {

// A payload the dissector can read: one AMF0 string for data and command
// messages, a tag byte and zeros for audio and video.
std::vector<uint8_t> payloadFor(uint8_t type, uint32_t length)
{
    std::vector<uint8_t> p(length, 0);
    if (type == 18 || type == 20) {
        p[0] = 2;
        p[1] = uint8_t((length - 3) >> 8);
        p[2] = uint8_t(length - 3);
        for (uint32_t i = 3; i < length; ++i)
            p[i] = uint8_t('a' + i % 26);
    } else if (length > 0) {
        p[0] = 0x22;
    }
    return p;
}

bool haveTshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

} // namespace

TEST(ZQChunkOutputStreamTsharkTest, DissectorListsWhatWasQueued)
{
    if (!haveTshark())
        GTEST_SKIP() << "tshark is not installed";
    Collector collector;
    ZQChunkOutputStream writer(ZQChunkOutputStream::MODE_PLAIN);
    writer.setSendFunction(&Collector::send, &collector);

    std::vector<Segment> log;
    std::vector<uint8_t> hello(1 + 1536);
    hello[0] = 3;
    for (size_t i = 1; i < hello.size(); ++i)
        hello[i] = static_cast<uint8_t>(i * 13);
    log.push_back({true, hello});
    writer.onStreamEvent(6, 3, 0);
    std::vector<uint8_t> block(hello.begin() + 1, hello.end());
    writer.onStreamEvent(7, reinterpret_cast<intptr_t>(block.data()), 10);
    pump(writer);
    log.push_back({false, collector.out});
    std::vector<uint8_t> echo(collector.out.begin() + 1, collector.out.begin() + 1 + 1536);
    log.push_back({true, echo});
    writer.onStreamEvent(8, reinterpret_cast<intptr_t>(echo.data()), 0);
    collector.out.clear();

    Queue commands, audio, video, abandoned;
    ZQChunkStreamRecord* records[4];
    Queue* queues[4] = {&commands, &audio, &video, &abandoned};
    for (int i = 0; i < 4; ++i) {
        records[i] = new ZQChunkStreamRecord(&Queue::source, queues[i]);
        writer.addStream(records[i], i == 1 ? 3 : 2, nullptr);
    }
    struct Queued {
        Queue* queue;
        uint8_t type;
        uint32_t timestamp;
        uint32_t length;
    };
    const Queued plan[] = {
        {&commands, 20, 0, 64},       {&audio, 8, 10, 300},      {&video, 9, 0, 4000},
        {&audio, 8, 30, 800},         {&commands, 18, 50, 900},  {&video, 9, 40, 1 << 20},
        {&audio, 8, 50, 5000},        {&commands, 20, 70, 64},   {&video, 9, 80, 70000},
        {&audio, 8, 70, 64},          {&commands, 20, 0x1000000, 200},
    };
    // A message cut short after its first chunk: its stream closes.
    abandoned.push(9, 5, 1, payloadFor(9, 600));
    bool wrote = false;
    writer.writeChunks(wrote);
    ASSERT_TRUE(wrote);
    writer.closeStream(records[3]);
    const size_t planned = sizeof plan / sizeof plan[0];
    for (size_t i = 0; i < planned; ++i) {
        const Queued& q = plan[i];
        q.queue->push(q.type, q.timestamp, 1, payloadFor(q.type, q.length));
    }
    std::vector<plq::ZQMessagePtr> done = pump(writer);
    ASSERT_EQ(done.size(), planned);
    log.push_back({false, collector.out});
    for (int i = 0; i < 3; ++i)
        writer.closeStream(records[i]);
    pump(writer);

    std::vector<Listed> ours;
    for (const plq::ZQMessagePtr& m : done)
        ours.push_back({m->getType(), m->getLength(), m->getTimestamp()});
    char dir[] = "/tmp/kvr-chunktshark-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/writer.pcap";
    writePcap(pcap, log, 50000, 1935);
    bool malformed = false;
    std::vector<Listed> theirs = tsharkListing(pcap, 1935, 1935, &malformed);
    unlink(pcap.c_str());
    rmdir(dir);
    EXPECT_FALSE(malformed);
    EXPECT_EQ(theirs, ours);
    std::vector<Chunk> chunks = decode(collector.out);
    int aborts = 0;
    int sizes = 0;
    for (const Chunk& c : chunks) {
        aborts += c.csid == 2 && c.type == 2;
        sizes += c.csid == 2 && c.type == 1;
    }
    EXPECT_EQ(aborts, 1);
    EXPECT_GE(sizes, 3);
}
