#include <string>

#include <gtest/gtest.h>

#include "IpcTestSupport.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQShrMemHeap.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"

namespace {

TEST(ZQShrMemConvertTest, StringsGoIntoTheHeapAndComeBack)
{
    ZQShrMemHeap heap(ZQString(ipctest::uniqueName("conv").c_str()), 12, 4096, true);
    const char* texts[] = {"", "KVRMain", "gr\xC3\xBC\xC3\x9F dich"};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        unsigned offset = 0;
        ASSERT_TRUE(ZQStrUtil::convert(&heap, ZQString(text), offset));
        EXPECT_NE(offset, 0u);
        EXPECT_EQ(std::string(static_cast<const char*>(heap.toPtr(offset))), text);
        ZQString wide;
        ASSERT_TRUE(ZQStrUtil::convert(&heap, offset, wide));
        EXPECT_TRUE(wide.equals(ZQString(text)));
        ZQMBString bytes;
        ASSERT_TRUE(ZQStrUtil::convert(&heap, offset, bytes));
        EXPECT_EQ(bytes, text);
        heap.free(heap.toPtr(offset));
    }
}

TEST(ZQShrMemConvertTest, OffsetZeroAndAFullHeapFail)
{
    ZQShrMemHeap heap(ZQString(ipctest::uniqueName("conv").c_str()), 12, 256, true);
    ZQMBString s("unchanged");
    EXPECT_FALSE(ZQStrUtil::convert(&heap, 0u, s));
    EXPECT_EQ(s, "unchanged");
    unsigned offset = 99;
    EXPECT_FALSE(ZQStrUtil::convert(&heap, ZQMBString(std::string(200, 'x').c_str()), offset));
    EXPECT_EQ(offset, 99u);
}

} // namespace
