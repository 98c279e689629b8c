// Random bytes from the kernel's cryptographically secure source
// (getrandom), as CryptGenRandom gives them on Windows. Any thread.
#ifndef KVR_PLATFORM_ZQRANDOM_H
#define KVR_PLATFORM_ZQRANDOM_H

#include <cstddef>

// Fills buffer with size random bytes; false (buffer contents unspecified)
// when the source fails.
bool zqRandomBytes(void* buffer, size_t size);

#endif
