// Machine and process figures that the system statistics sample: the
// machine's CPU times, the process's thread count and its open handles.
//
// Stand in for GetSystemTimes (idle, kernel, user; kernel includes idle),
// the thread count of the process list that NtQuerySystemInformation gives,
// and GetProcessHandleCount. Any thread; nothing is cached.
#ifndef KVR_PLATFORM_ZQPROCFS_H
#define KVR_PLATFORM_ZQPROCFS_H

#include <cstdint>

// The machine's CPU times in 100-ns units, summed over all processors, from
// the "cpu" line of /proc/stat. As on Windows the kernel time includes the
// idle time. False when /proc/stat cannot be read; the outputs are then
// unchanged.
bool zqReadSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user);

// Threads of this process ("Threads:" of /proc/self/status); 0 when it
// cannot be read.
int zqProcessThreadCount();

// Open file descriptors of this process (the entries of /proc/self/fd, the
// descriptor used for the listing not counted); 0 when it cannot be read.
int zqProcessHandleCount();

#endif
