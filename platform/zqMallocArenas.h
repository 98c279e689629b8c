// The C library allocator's arenas. glibc gives each new thread an arena of
// its own up to eight per processor; with a thread per call leg each arena
// keeps the pages its freed blocks are scattered over, so the resident
// memory of a gateway that has run many calls grows with the arenas made,
// though nothing it holds does. A small cap keeps it level; the per-thread
// caches in front of the arenas keep the cost of sharing them low.
#ifndef KVR_PLATFORM_ZQMALLOCARENAS_H
#define KVR_PLATFORM_ZQMALLOCARENAS_H

// Arenas the gateway allows itself.
const int kZqMallocArenaLimit = 2;

// Caps the arenas made from now on at the limit, unless MALLOC_ARENA_MAX
// in the environment says otherwise; false when the allocator refused.
bool zqLimitMallocArenas(int limit = kZqMallocArenaLimit);

// Arenas the allocator has made so far (its malloc_info report); -1 when
// it cannot be read.
int zqMallocArenaCount();

#endif
