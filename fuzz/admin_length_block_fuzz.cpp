// libFuzzer target: reading length-prefixed blocks one after another from
// received bytes until the input is used up or a block is cut short.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "control/plqmg_control_http/util/ZQLengthPrefixedBlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* cursor = data;
    const uint8_t* end = data + size;
    while (cursor != nullptr && cursor < end) {
        const uint8_t* before = cursor;
        bool truncated = false;
        ZQBuffer block = readLengthPrefixedBlock(&cursor, end, &truncated);
        if (truncated) {
            if (cursor != before || block.length() != 0)
                __builtin_trap();
            break;
        }
        if (cursor != before + 4 + block.length() || cursor > end)
            __builtin_trap();
        if (block.length() != 0 && std::memcmp(block.begin(), before + 4, block.length()) != 0)
            __builtin_trap();
    }
    return 0;
}
