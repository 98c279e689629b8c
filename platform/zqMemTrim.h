// Gives memory that the allocator holds free back to the system (glibc
// keeps what a burst of small allocations freed).
#ifndef KVR_PLATFORM_ZQMEMTRIM_H
#define KVR_PLATFORM_ZQMEMTRIM_H

void zqReturnFreeMemory();

#endif
