// Socket operation records: the completion header leads the record, and
// the record keeps the operation's blocks and context alive until it goes.
#include "PLQMGUtils/ZQIORequest.h"

#include <gtest/gtest.h>

TEST(ZQIORequestTest, HeaderIsTheRecordAndMembersAreReleasedWithIt)
{
    ZQMemoryPtr block(new ZQMemory(64u, nullptr));
    ZQMemoryPtr piece(new ZQMemory(16u, nullptr));
    ZQObjectPtr context(new ZQObject);
    {
        // The inner block ends the record's life before the counts are read again, while the three
        // local pointers outlive it.
        ZQIORequest request;
        EXPECT_EQ(request.header.error, 0u);
        EXPECT_EQ(request.header.bytes, 0u);
        EXPECT_EQ(request.isWrite, 0);
        EXPECT_EQ(request.readPosted, 0);
        EXPECT_EQ(request.writePosted, 0);
        EXPECT_EQ(request.wsabuf.iov_base, nullptr);
        EXPECT_EQ(request.addressLength, nullptr);
        EXPECT_EQ(request.owner, nullptr);
        // Going from a header's address back to its record holds only for a header that sits
        // inside a ZQIORequest.
        EXPECT_EQ(ZQIORequest::fromHeader(&request.header), &request);

        request.context = context;
        request.buffer.set(block, 0, 10);
        request.gather.setSegments(ZQSegmentsPtr(8, nullptr));
        request.gather.append(piece->getData(), 16, piece.Ptr(), 0);
        // Each count is 2, one reference from the local pointer and one taken by the record
        // through context, buffer or gather. After the block each must be back to 1.
        EXPECT_EQ(context->_get(), 2);
        EXPECT_EQ(block->_get(), 2);
        EXPECT_EQ(piece->_get(), 2);
    }
    EXPECT_EQ(context->_get(), 1);
    EXPECT_EQ(block->_get(), 1);
    EXPECT_EQ(piece->_get(), 1);
}
