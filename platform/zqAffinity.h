// The processors the process may run on, as GetProcessAffinityMask gives
// them: bit n set for processor n, processors 0 to 31 only.
//
// Any thread.
#ifndef KVR_PLATFORM_ZQAFFINITY_H
#define KVR_PLATFORM_ZQAFFINITY_H

#include <cstdint>

// False when the system refused the query; *mask is then unchanged.
bool zqGetProcessAffinityMask(uint32_t* mask);

#endif
