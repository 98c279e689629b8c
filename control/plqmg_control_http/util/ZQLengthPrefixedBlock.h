// Reading one length-prefixed block: a 32-bit big-endian byte count
// followed by that many bytes, copied into a heap block of its own.
//
// The reader is bounded by the end of the input: a block whose count or
// bytes run past the end is not read at all (the cursor stays where it
// was), so a count taken from outside input never reads beyond what was
// received and never allocates more than the input holds.
//
// Threads: touches only its cursor and its result.
#ifndef KVR_CONTROL_HTTP_UTIL_ZQLENGTHPREFIXEDBLOCK_H
#define KVR_CONTROL_HTTP_UTIL_ZQLENGTHPREFIXEDBLOCK_H

#include <cstdint>

#include "PLQMGUtils/ZQBuffer.h"

// *cursor null: an empty view, nothing read. Fewer than 4 bytes before end,
// or fewer than the count behind them: an empty view, *cursor unchanged,
// *truncated set (when given). A count of 0: an empty view, *cursor past
// the 4 count bytes. Otherwise a view over a new block holding the bytes,
// *cursor past them.
ZQBuffer readLengthPrefixedBlock(const uint8_t** cursor, const uint8_t* end, bool* truncated = nullptr);

#endif
