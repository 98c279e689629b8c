// The string transfers of ZQStrUtil into and out of a shared-memory heap.
#include <cstring>

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQShrMemHeap.h"
#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"

// Strings cross the shared heap as zero-terminated multibyte text in a block of their own: the
// writing overloads allocate and return its offset, the reading ones copy the text out and leave
// the block allocated, so freeing it is up to the callers.
bool ZQStrUtil::convert(ZQShrMemHeap* heap, const ZQMBString& s, unsigned int& offset)
{
    const unsigned n = static_cast<unsigned>(s.size());
    auto* block = static_cast<char*>(heap->malloc(n + 1));
    if (block == nullptr)
        return false;
    if (n != 0)
        std::memcpy(block, s.c_str(), n);
    block[n] = '\0';
    offset = heap->toHandle(block);
    return true;
}

bool ZQStrUtil::convert(ZQShrMemHeap* heap, const ZQString& s, unsigned int& offset)
{
    return convert(heap, s.toMultiByte(), offset);
}

bool ZQStrUtil::convert(ZQShrMemHeap* heap, unsigned int offset, ZQMBString& s)
{
    // Offset 0 means no string; s then keeps its old value.
    if (offset == 0)
        return false;
    const char* p = static_cast<const char*>(heap->toPtr(offset));
    if (p == nullptr)
        return false;
    s = ZQMBString(p);
    return true;
}

bool ZQStrUtil::convert(ZQShrMemHeap* heap, unsigned int offset, ZQString& s)
{
    if (offset == 0)
        return false;
    const char* p = static_cast<const char*>(heap->toPtr(offset));
    if (p == nullptr)
        return false;
    // Reading stops at the first zero byte, so text behind an embedded one is not returned.
    s = ZQString(p);
    return true;
}
