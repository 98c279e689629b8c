/*
 * Tests the reference-counted codec handle and the state kept in the codec base class. A stub
 * codec counts its living instances, which lets the tests see when the last handle deletes it. The
 * remaining tests read parameters, copies and flags back through the base class interface.
 */
#include "core/KVRCodec.h"

#include <gtest/gtest.h>

namespace {

// Counts live instances.
class CountingCodec : public KVRCodec {
public:
    // The values fit together: 20 ms at 8000 Hz are 160 samples, or 320 bytes of 16-bit PCM; the
    // last 160 is the coded size.
    CountingCodec() { ++live; setParams(117, ZQString(u"raw"), 8000, 20, 160, 320, 160); }
    // Copies must be counted as well, since the destructor counts down for them too; the implicit
    // copy constructor would leave live one too low.
    CountingCodec(const CountingCodec& other) : KVRCodec(other) { ++live; }
    ~CountingCodec() override { --live; }

    KVRStatus encode(const short*, unsigned int pcmBytes, unsigned char*, unsigned int* outLength) override
    {
        *outLength = pcmBytes / 2;
        return 0;
    }
    KVRStatus decode(const unsigned char*, unsigned int, short*, unsigned int* pcmBytes) override
    {
        *pcmBytes = 0;
        return 0;
    }
    KVRStatus getSilenceFrame(unsigned char*, unsigned int, unsigned int* outLength) override
    {
        *outLength = 0;
        return 0;
    }

    // Shared by the tests in this process, so a codec left over from one would upset the checks
    // for 0 in another.
    static int live;
};
int CountingCodec::live = 0;

TEST(KVRCodecPtrTest, LastHandleDeletesTheCodec)
{
    {
        KVRCodecPtr first(new CountingCodec());
        EXPECT_EQ(first->_get(), 1);
        {
            KVRCodecPtr copy(first);
            EXPECT_EQ(first->_get(), 2);
            KVRCodecPtr assigned;
            // Assigning to an empty handle adds a reference just as copying does, hence 3; the end
            // of the scope drops both and leaves 1.
            assigned = copy;
            EXPECT_EQ(first->_get(), 3);
        }
        EXPECT_EQ(first->_get(), 1);
        EXPECT_EQ(CountingCodec::live, 1);
    }
    EXPECT_EQ(CountingCodec::live, 0);
}

TEST(KVRCodecPtrTest, SelfAssignmentKeepsAndNullAssignmentReleases)
{
    KVRCodecPtr handle(new CountingCodec());
    KVRCodecPtr& alias = handle;
    // With a count of 1, an assignment that released the old codec before taking the new one would
    // delete the codec it is about to keep.
    handle = alias;
    EXPECT_EQ(handle->_get(), 1);
    handle = KVRCodecPtr();
    EXPECT_TRUE(handle.Ptr() == nullptr);
    EXPECT_EQ(CountingCodec::live, 0);
    KVRCodecPtr empty;
    EXPECT_TRUE(empty.Ptr() == nullptr);
}

TEST(KVRCodecTest, CopyKeepsParametersButNotTheCount)
{
    KVRCodecPtr original(new CountingCodec());
    // If the copy took over the original's count of 1, its own handle would raise it to 2 and the
    // copy would never be deleted.
    KVRCodecPtr copy(new CountingCodec(*static_cast<CountingCodec*>(original.Ptr())));
    EXPECT_EQ(copy->_get(), 1);
    EXPECT_EQ(copy->getCodecId(), 117);
    EXPECT_TRUE(copy->getCodecName() == ZQString(u"raw"));
    EXPECT_EQ(copy->getBytesPerFrame(), 320u);
}

TEST(KVRCodecTest, GetParamsFillsOnlyTheGivenPointers)
{
    KVRCodecPtr codec(new CountingCodec());
    ZQString name;
    EXPECT_EQ(codec->getParams(nullptr, name, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(name == ZQString(u"raw"));

    uint8_t id = 0;
    unsigned int rate = 0, samples = 0, bytes = 0, coded = 0;
    int ms = 0;
    EXPECT_EQ(codec->getParams(&id, name, &rate, &ms, &samples, &bytes, &coded), 0);
    EXPECT_EQ(id, 117);
    EXPECT_EQ(rate, 8000u);
    EXPECT_EQ(ms, 20);
    EXPECT_EQ(samples, 160u);
    EXPECT_EQ(bytes, 320u);
    EXPECT_EQ(coded, 160u);
}

TEST(KVRCodecTest, FlagsAreTheCodecsOwnBits)
{
    KVRCodecPtr codec(new CountingCodec());
    codec->setFlag(0x5);
    // testFlag returns the matching bits, not 0 or 1: 0x5 masked with 0x4 gives 0x4.
    EXPECT_EQ(codec->testFlag(0x4), 0x4u);
    codec->clearFlag(0x4);
    EXPECT_EQ(codec->testFlag(0x5), 0x1u);
}

} // namespace
