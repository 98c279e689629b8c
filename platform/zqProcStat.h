// Process and machine figures from /proc, getrusage and sysconf.
//
// Stand in for GetProcessMemoryInfo (working set, private bytes),
// GlobalMemoryStatusEx, GetProcessTimes, GetTickCount, GetSystemInfo's
// processor count, the OS version and the token check for a privilege
// Linux does not have. Any thread; nothing is cached here.
#ifndef KVR_PLATFORM_ZQPROCSTAT_H
#define KVR_PLATFORM_ZQPROCSTAT_H

#include <cstdint>

struct ZQProcessMemory {
    uint64_t workingSet;   // VmRSS
    uint64_t privateBytes; // RssAnon + VmSwap: memory no other process shares
};

struct ZQSystemMemory {
    uint64_t totalPhys;  // MemTotal
    uint64_t availPhys;  // MemAvailable
    uint64_t totalPage;  // MemTotal + SwapTotal: what can be committed
    uint64_t availPage;  // MemAvailable + SwapFree
};

// /proc/self/status; false when it cannot be read or lacks VmRSS.
bool zqReadProcessMemory(ZQProcessMemory* out);
// /proc/meminfo; false when it cannot be read or MemTotal is 0.
bool zqReadSystemMemory(ZQSystemMemory* out);
// The same from a file of the meminfo form (tests read a fixture).
bool zqReadSystemMemoryFrom(const char* path, ZQSystemMemory* out);

// User plus system CPU time of the whole process in 100-ns units; -1 when
// it cannot be read.
int64_t zqProcessCpuTime();
// Milliseconds since the system started, cut to 32 bits as GetTickCount.
uint32_t zqTickCount();
// Processors online; at least 1.
unsigned zqOnlineProcessorCount();
// The kernel release's first three numbers (6.1.0 from "6.1.0-18-amd64");
// missing ones are 0. False when uname fails.
bool zqKernelVersion(unsigned* major, unsigned* minor, unsigned* build);
// Whether the process runs with the effective uid 0: the one case in which
// a Windows-only privilege counts as held.
bool zqIsPrivileged();

// The process's address space: the limit (RLIMIT_AS, or the user address
// space of the machine when unlimited) and the part in use (VmSize of
// /proc/self/status), in bytes. False when either cannot be read.
bool zqReadAddressSpace(uint64_t* limit, uint64_t* used);

#endif
