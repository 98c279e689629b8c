// Regular-expression match and group substitution for workflow conditions
// and application arguments.
//
// regexMatch keeps its match in a record of the calling thread;
// regexSubstitute reads that record back, so a leg's thread runs the two
// back to back and legs on other threads do not disturb it. Patterns and
// subjects are UTF-8 bytes.
#ifndef KVR_CORE_KVRREGEX_H
#define KVR_CORE_KVRREGEX_H

// 0 when pattern matches subject, 1 when it does not, when the pattern is
// invalid (logged at ERROR, category CORE) or when matching fails. The
// match (the whole match and up to five groups) replaces the calling
// thread's last match; the count is logged at DEBUG.
int regexMatch(const char* subject, const char* pattern);

// Writes into out (outSize bytes, always terminated when outSize >= 1) the
// template with every '$' followed by digits (up to nine) replaced by that
// group of the calling thread's last match of subject; a missing or unset
// group inserts nothing, a '$' before a non-digit or at the end stays. At
// most outSize - 1 template characters are read and at most outSize - 1
// characters written: longer output is cut, never overrun.
void regexSubstitute(const char* tmpl, const char* subject, char* out, int outSize);

#endif
