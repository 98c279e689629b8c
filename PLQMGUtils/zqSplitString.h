// zqSplitString: cuts a text at a separator character. Any thread; no state.
#ifndef KVR_PLQMGUTILS_ZQSPLITSTRING_H
#define KVR_PLQMGUTILS_ZQSPLITSTRING_H

#include <vector>

#include "PLQMGUtils/ZQString.h"

// Empties pieces, then appends the pieces of text between separators in
// order. Without keepEmpty, runs of separators and separators at either end
// give no empty pieces; with it, the empty piece between two adjacent
// separators is appended too (the ends still give none). Returns the number
// of pieces.
int zqSplitString(const ZQString& text, std::vector<ZQString>& pieces, char16_t separator, bool keepEmpty);

#endif
