// What the process and the machine are using: processors, the process's
// memory and CPU time, the machine's memory load, the OS name and version,
// and the debug privilege. The gateway's system statistics are built from
// the processor count, the CPU usage, the memory percentage and the
// working set. Any thread.
#ifndef KVR_PLQMGUTILS_ZQSYSINFO_H
#define KVR_PLQMGUTILS_ZQSYSINFO_H

#include "PLQMGUtils/ZQString.h"

// Processors online; read once and kept.
unsigned zqGetProcessorCount();

// The working set (resident memory) of the process in bytes; 0 when it
// cannot be read. Capped at the largest unsigned value.
unsigned zqGetProcessMemoryUsage();
// The private memory of the process (anonymous resident plus swapped) in
// bytes; 0 when it cannot be read.
unsigned zqGetProcessPagefileUsage();
// The working set as a whole percentage of physical memory; 0 on failure.
int zqGetProcessMemoryPercent();
// With true the machine's memory load in percent (used physical memory);
// with false the mean of that and the committed share of memory plus swap,
// truncated. 0 when it cannot be read.
unsigned zqGetSystemMemoryLoad(bool physicalOnly);
// The same figure from given memory readings (a machine without swap, or
// with a page total of 0, has a page share of 0 instead of a division by 0).
struct ZQSystemMemory;
unsigned zqSystemMemoryLoadOf(const ZQSystemMemory& memory, bool physicalOnly);

// CPU time the process used since the previous call (by any thread), in
// percent of one processor; 0 when no millisecond has passed. The first
// call measures from the process's start against the time since boot.
// Callers are serialised; two calls close together leave the second only a
// short interval to measure.
int zqGetProcessCpuUsage();

// "WIN", the fixed system name peers know the gateway by.
ZQString zqGetOSName();
// Kernel major.minor.build ("6.1.0").
ZQString zqGetOSVersion();

// True when the process holds every privilege Linux can give (effective
// uid 0). Otherwise false, and text receives the outcome of the three steps
// (token opened, privilege looked up, privilege granted: 1 or 0) and the
// error number, in the form "OpenProcessToken->(%d) LookupPrivilegeValue->
// (%d) AdjustTokenPriviliges->(%d) GetLastError->(%d)\n".
bool zqEnableDebugPrivilege(ZQString& text);

#endif
