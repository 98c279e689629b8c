/*
 * Asks glibc to release free heap memory, keeping no top padding.
 */
#include "platform/zqMemTrim.h"

#include <malloc.h>

void zqReturnFreeMemory()
{
    (void)::malloc_trim(0);
}
