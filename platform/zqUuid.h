// Unique identifiers (what the RPC runtime's UuidCreate gives on Windows),
// from libuuid. Any thread; no state.
#ifndef KVR_PLATFORM_ZQUUID_H
#define KVR_PLATFORM_ZQUUID_H

#include <cstddef>

// Characters of the text form, without the terminating zero.
constexpr size_t ZQ_UUID_TEXT_LENGTH = 36;

// Makes a new identifier and writes its text form into out: lower-case
// hexadecimal in 8-4-4-4-12 groups, terminated with a zero byte. out must
// hold at least ZQ_UUID_TEXT_LENGTH + 1 bytes.
void zqCreateUuidText(char* out);

#endif
