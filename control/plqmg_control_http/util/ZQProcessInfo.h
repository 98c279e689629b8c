// Process and system information of the control module, beside the common
// figures of PLQMGUtils/ZQSysInfo.h (memory use and percentages, CPU usage,
// OS name and version, the debug privilege): the free virtual address space,
// the logical processors per package, the platform name and the timer
// resolution holders. Linux timers need no resolution request, so the
// holders only report and succeed.
//
// Threads: any thread; no state.
#ifndef KVR_CONTROL_UTIL_ZQPROCESSINFO_H
#define KVR_CONTROL_UTIL_ZQPROCESSINFO_H

#include <cstdint>
#include <memory>

#include "PLQMGUtils/PlqTime.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQSysInfo.h"

// Free virtual address space of the process in bytes, at most the 32-bit
// maximum; 0 when it cannot be read.
unsigned zqGetAvailableVirtualMemory();
// Logical processors of the package from CPUID leaf 1: EBX bits 16-23 when
// EDX bit 28 is set, else 1 (also on processors without CPUID).
unsigned zqGetLogicalProcessorsPerPackage();
unsigned zqLogicalProcessorsFromCpuid(uint32_t ebx, uint32_t edx);
// "WIN", as zqGetOSName.
ZQString zqGetPlatformName();

namespace plq {

// The control module's processor use of the process, in percent of one
// processor: one sample shared by every caller of the process, taken again
// only when at least 999 ms have passed since the last one, so the root's
// monitor and any other reader see the same figure within that time. (The
// foundation's zqGetProcessCpuUsage measures since each previous call.)
unsigned zqGetProcessCpuUsage();

// One sample state and its step, apart from the clocks so tests can drive
// them: now in milliseconds (32-bit, wrapping), cpu in 100-ns units.
struct CpuUsageSample {
    uint32_t tick = 0;
    uint64_t cpu = 0;
    unsigned result = 0;
};
unsigned zqCpuUsageStep(CpuUsageSample& sample, uint32_t now, uint64_t cpu);

}  // namespace plq

class TimeResolutionImpl {
public:
    struct Figures {
        plq::util::TimeSpan maximum;
        plq::util::TimeSpan minimum;
        plq::util::TimeSpan current;
    };
    // The timers' resolution: the finest step the system gives (100 ns here).
    Figures query() const;
    // Prints the request and the granted value; the request is granted.
    plq::util::TimeSpan set(plq::util::TimeSpan requested);
    // Prints the withdrawal; the current resolution stays in force.
    plq::util::TimeSpan reset();
};

class TimeResolution {
public:
    TimeResolution();
    ~TimeResolution();
    plq::util::TimeSpan set(plq::util::TimeSpan requested) { return m_impl->set(requested); }
    plq::util::TimeSpan reset() { return m_impl->reset(); }
    plq::util::TimeSpan getCurrent() const { return m_impl->query().current; }
    plq::util::TimeSpan getMaximum() const { return m_impl->query().maximum; }
    plq::util::TimeSpan getMinimum() const { return m_impl->query().minimum; }

private:
    std::unique_ptr<TimeResolutionImpl> m_impl;
};

#endif
