// Regular expressions on PCRE2 with the PCRE 8 calling pattern: compile,
// execute once into a fixed output vector, copy a captured group.
//
// The vector holds the whole match and five groups (six offset pairs), as
// an output vector of 20 ints does in PCRE 8. Any thread; no state.
#ifndef KVR_PLATFORM_ZQREGEX_H
#define KVR_PLATFORM_ZQREGEX_H

#include <cstddef>

enum { ZQ_REGEX_PAIRS = 6 };

struct ZQRegexMatch {
    // Start and end byte offsets of the match (pair 0) and of groups 1-5;
    // -1 for a group that took no part.
    int offsets[2 * ZQ_REGEX_PAIRS];
    // As pcre_exec returns it: 1 + the highest group set; 0 when the
    // pattern has more groups than the vector holds (the pairs are still
    // set); -1 no match; other negative numbers are match errors.
    int count;
};

// Compiles pattern (options 0: bytes, no UTF mode) and runs it once on
// subject from offset 0. True when the pattern compiled; match then holds
// the outcome. False on a compile error: errText receives PCRE2's message
// and *errOffset the offset in the pattern; match is cleared (count 0).
bool zqRegexRun(const char* pattern, const char* subject, ZQRegexMatch* match, char* errText, size_t errSize, int* errOffset);

// Copies group n of a match of subject into buf (size bytes, terminated),
// cut to fit. Returns the length copied, or -1 when the group is not in
// the match (out of range, unset, or outside subject: the offsets are
// checked against subject's length, so a different subject cannot make
// it read out of bounds).
int zqRegexCopyGroup(const char* subject, const ZQRegexMatch& match, int n, char* buf, int size);

#endif
