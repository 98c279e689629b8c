/*
 * Checks how KVRBuffer holds bytes within a fixed capacity, and how KVRFile passes calls on to the
 * format class derived from it. In the buffer tests write and remove return the number of bytes
 * held afterwards, while read returns the number it took; a write that does not fit returns 0. The
 * file tests set the results the derived class shall give, call the base class's methods, and then
 * look at what arrived.
 */
#include "core/PLQMGBuffer.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Consecutive values make a lost, repeated or moved byte show up in a comparison. They wrap after
// 255.
std::vector<unsigned char> bytes(unsigned int n, unsigned char first)
{
    std::vector<unsigned char> v(n);
    for (unsigned int i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

TEST(KVRBufferTest, WriteBehindReadDataCompactsAndKeepsOrder)
{
    KVRBuffer buffer(16);
    std::vector<unsigned char> first = bytes(10, 0);
    std::vector<unsigned char> second = bytes(8, 100);
    EXPECT_EQ(buffer.write(first.data(), 10), 10u);
    unsigned char out[16];
    EXPECT_EQ(buffer.read(out, 6), 6u);
    EXPECT_EQ(std::memcmp(out, first.data(), 6), 0);
    // 10 + 8 > 16: the four held bytes move to the front first.
    EXPECT_EQ(buffer.write(second.data(), 8), 12u);
    EXPECT_EQ(buffer.read(out, 16), 12u);
    EXPECT_EQ(std::memcmp(out, first.data() + 6, 4), 0);
    EXPECT_EQ(std::memcmp(out + 4, second.data(), 8), 0);
    EXPECT_EQ(buffer.inuse(), 0u);
}

// Ten bytes written and two read leave 8 held and 8 free. Nine more must be refused without
// storing a part of them, and then eight must fit and fill the buffer to 16.
TEST(KVRBufferTest, WriteThatDoesNotFitIsRefusedWhole)
{
    KVRBuffer buffer(16);
    std::vector<unsigned char> held = bytes(10, 0);
    ASSERT_EQ(buffer.write(held.data(), 10), 10u);
    unsigned char skip[2];
    ASSERT_EQ(buffer.read(skip, 2), 2u);
    std::vector<unsigned char> more = bytes(9, 50);
    EXPECT_EQ(buffer.write(more.data(), 9), 0u);
    EXPECT_EQ(buffer.inuse(), 8u);
    // What was compacted can now take exactly the free space.
    EXPECT_EQ(buffer.write(more.data(), 8), 16u);
    unsigned char out[16];
    EXPECT_EQ(buffer.read(out, 16), 16u);
    EXPECT_EQ(std::memcmp(out, held.data() + 2, 8), 0);
    EXPECT_EQ(std::memcmp(out + 8, more.data(), 8), 0);
}

TEST(KVRBufferTest, CountsOfRemoveReadAndEmptyWrites)
{
    struct Case {
        const char* name;
        unsigned int held;
        unsigned int removeCount;
        unsigned int readCount;
        unsigned int expectRemove;
        unsigned int expectRead;
    } cases[] = {
        {"remove more than held empties", 5, 100, 0, 0, 0},
        {"remove part returns what is left", 5, 2, 0, 3, 0},
        {"read nothing changes nothing", 5, 0, 0, 5, 0},
        {"read from an empty buffer", 0, 0, 4, 0, 0},
        {"read more than held takes what is there", 3, 0, 10, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KVRBuffer buffer(16);
        std::vector<unsigned char> data = bytes(c.held, 1);
        buffer.write(data.data(), c.held);
        // Each case removes first and reads second. For "remove part", 5 held less 2 gives 3, and
        // the read of 0 bytes returns 0.
        EXPECT_EQ(buffer.remove(c.removeCount), c.expectRemove);
        unsigned char out[16];
        EXPECT_EQ(buffer.read(out, c.readCount), c.expectRead);
        // A write of no bytes returns the count held, so here a result of 0 does not mean a
        // refusal.
        EXPECT_EQ(buffer.write(out, 0), buffer.inuse());
    }
}

// At the time of the call 8 bytes are held behind 4 already read. Taking 16 afterwards shows that
// neither part still uses up space.
TEST(KVRBufferTest, ZeroFreesTheWholeCapacity)
{
    KVRBuffer buffer(16);
    std::vector<unsigned char> data = bytes(16, 0);
    ASSERT_EQ(buffer.write(data.data(), 12), 12u);
    unsigned char out[4];
    ASSERT_EQ(buffer.read(out, 4), 4u);
    buffer.zero();
    EXPECT_EQ(buffer.inuse(), 0u);
    EXPECT_EQ(buffer.write(data.data(), 16), 16u);
    EXPECT_EQ(buffer.len(), 16u);
}

TEST(KVRBufferTest, CapacityZeroRefusesEverything)
{
    KVRBuffer buffer(0);
    unsigned char byte = 7;
    EXPECT_EQ(buffer.len(), 0u);
    EXPECT_EQ(buffer.write(&byte, 1), 0u);
    EXPECT_EQ(buffer.read(&byte, 1), 0u);
    EXPECT_EQ(buffer.inuse(), 0u);
}

// A format that records what the wrappers hand it and counts deletions.
class TestFile : public KVRFile {
public:
    // The counter belongs to the test and must outlive the object, as the destructor writes to it.
    explicit TestFile(int* deleted) : m_deleted(deleted) {}
    ~TestFile() override { ++*m_deleted; }

    KVRStatus doOpen(const ZQString& name, unsigned int flags) override
    {
        openedName = name;
        openedFlags = flags;
        return openResult;
    }
    KVRStatus doClose() override { return 0; }
    // Delivers no data; the status alone is what the test follows through readFile.
    KVRStatus doRead(void*, unsigned int* length) override
    {
        *length = 0;
        return readResult;
    }
    KVRStatus doWrite(const void*, unsigned int* length) override
    {
        written += *length;
        return 0;
    }
    KVRStatus doReserved() override { return 0; }
    KVRStatus doFillGap(uint64_t) override { return 0; }

    KVRStatus openResult = 0;
    KVRStatus readResult = 0;
    ZQString openedName;
    unsigned int openedFlags = 0;
    unsigned int written = 0;

private:
    int* m_deleted;
};

TEST(KVRFileTest, FailedOpenKeepsTheRequestedModeAndReturnsTheStatus)
{
    int deleted = 0;
    TestFile file(&deleted);
    // Any non-zero status would do; it has to come back from openFile unchanged.
    file.openResult = 4;
    EXPECT_EQ(file.openFile(ZQString(u"clip.raw"), 2), 4);
    EXPECT_EQ(file.testFlag(2), 2u);
    EXPECT_EQ(file.testFlag(1), 0u);
    EXPECT_TRUE(file.openedName == ZQString(u"clip.raw"));
    EXPECT_EQ(file.openedFlags, 2u);

    file.readResult = 1;
    unsigned int length = 10;
    char dest[10];
    EXPECT_EQ(file.readFile(dest, &length), 1);
    // Set again because doRead puts 0 into the length it is given.
    length = 6;
    EXPECT_EQ(file.writeFile(dest, &length), 0);
    EXPECT_EQ(file.written, 6u);
}

TEST(KVRFileTest, DeletedThroughTheBaseRunsTheFormatsDestructor)
{
    int deleted = 0;
    // Held by a base pointer on purpose: the count reaches 1 only if the base destructor is
    // virtual.
    KVRFile* file = new TestFile(&deleted);
    EXPECT_EQ(file->audioBufferWrite("abc", 3), 3u);
    EXPECT_EQ(file->audioBufferInuse(), 3u);
    delete file;
    EXPECT_EQ(deleted, 1);
}

} // namespace
