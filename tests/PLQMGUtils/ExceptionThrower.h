// A shared library of its own for the exception tests: it throws the
// foundation's exceptions and catches ones thrown elsewhere, so the tests
// see them cross a shared-object boundary in both directions.
#ifndef KVR_TESTS_PLQMGUTILS_EXCEPTIONTHROWER_H
#define KVR_TESTS_PLQMGUTILS_EXCEPTIONTHROWER_H

#include <cstdint>

// Throws exception `kind` (the numbers are listed in the source).
void exceptionThrowerThrow(int kind);

// Calls `body` and returns the error code of the ZQBreakConnection it
// throws, 1 for any other ZQException, 0 when it throws nothing.
uint32_t exceptionThrowerCatch(void (*body)());

#endif
