// Assertion reports: the one way every library reports a condition that the
// code expects to hold and that does not. A report is traced as an error
// message (facility 258, id 0xC00004FF: file and line) and execution goes
// on; a report never stops the process and never throws.
//
// Threads: any thread, at any time; no state of its own.
#ifndef KVR_PLQMGUTILS_ZQASSERT_H
#define KVR_PLQMGUTILS_ZQASSERT_H

// Reports a failed assertion at file (the compiler's file name text) and
// line. A path that contains the source-tree root word "vorpin" is reported
// from the text after the word on.
void DumpAssertMessage(const char* file, int line);

// Set by the control plug-in when its start-up settings ask for it; nothing
// reads it, and reports return whatever its value.
extern bool ZQAssertBreak;

#endif
