#include "control/plqmg_control_http/util/ZQLengthPrefixedBlock.h"

#include "control/plqmg_control_http/util/zqmemory.h"

ZQBuffer readLengthPrefixedBlock(const uint8_t** cursor, const uint8_t* end, bool* truncated)
{
    ZQBuffer result;
    if (truncated != nullptr)
        *truncated = false;
    if (cursor == nullptr || *cursor == nullptr)
        return result;
    const uint8_t* p = *cursor;
    const uintptr_t available = end > p ? uintptr_t(end - p) : 0;
    if (available < 4) {
        if (truncated != nullptr)
            *truncated = true;
        return result;
    }
    const uint32_t length = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
    if (uintptr_t(length) > available - 4) {
        if (truncated != nullptr)
            *truncated = true;
        return result;
    }
    p += 4;
    if (length > 0) {
        result = bufferFromMemory(nullptr, length);
        result.write(p, length);
        p += length;
    }
    *cursor = p;
    return result;
}
