#include "control/plqmg_control_http/util/ZQProcessInfo.h"

#include <climits>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "platform/zqProcStat.h"

unsigned zqGetAvailableVirtualMemory()
{
    uint64_t limit = 0;
    uint64_t used = 0;
    if (!zqReadAddressSpace(&limit, &used))
        return 0;
    const uint64_t avail = limit > used ? limit - used : 0;
    return avail > UINT_MAX ? UINT_MAX : unsigned(avail);
}

unsigned zqLogicalProcessorsFromCpuid(uint32_t ebx, uint32_t edx)
{
    return (edx & (1u << 28)) != 0 ? (ebx >> 16) & 0xFF : 1;
}

unsigned zqGetLogicalProcessorsPerPackage()
{
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0)
        return zqLogicalProcessorsFromCpuid(ebx, edx);
#endif
    return 1;
}

ZQString zqGetPlatformName()
{
    return zqGetOSName();
}

namespace {

void printSpan(const char* fmt, plq::util::TimeSpan span)
{
    std::printf(fmt, plq::util::format(span, u"%S.%N").toMultiByte().c_str());
    std::fflush(stdout);
}

}  // namespace

TimeResolutionImpl::Figures TimeResolutionImpl::query() const
{
    const plq::util::TimeSpan step = plq::util::TimeSpan::hectonanos();
    return Figures{step, step, step};
}

plq::util::TimeSpan TimeResolutionImpl::set(plq::util::TimeSpan requested)
{
    printSpan("TimeResolutionImpl::set(%s)\n", requested);
    printSpan("  returning %s\n", requested);
    return requested;
}

plq::util::TimeSpan TimeResolutionImpl::reset()
{
    std::printf("TimeResolutionImpl::reset()\n");
    const plq::util::TimeSpan current = query().current;
    printSpan("  returning %s\n", current);
    return current;
}

TimeResolution::TimeResolution() : m_impl(new TimeResolutionImpl) {}

TimeResolution::~TimeResolution() = default;

namespace plq {

unsigned zqCpuUsageStep(CpuUsageSample& sample, uint32_t now, uint64_t cpu)
{
    const uint32_t elapsed = now - sample.tick;
    if (elapsed < 999)
        return sample.result;
    // A clock read that went backwards counts as no time used.
    const uint64_t used = cpu >= sample.cpu ? cpu - sample.cpu : 0;
    sample.result = unsigned(used / elapsed / 100);
    sample.cpu = cpu;
    sample.tick = now;
    return sample.result;
}

namespace {

struct SharedCpuSample {
    ZQThreadOnlyMutex mutex;
    CpuUsageSample sample GUARDED_BY(mutex);
};

// Made on first use and never destroyed, so a late caller at exit finds it.
SharedCpuSample& sharedCpuSample()
{
    static SharedCpuSample* s = new SharedCpuSample();
    return *s;
}

}  // namespace

unsigned zqGetProcessCpuUsage()
{
    SharedCpuSample& s = sharedCpuSample();
    ZQMutexLock lock(s.mutex);
    const int64_t cpu = zqProcessCpuTime();
    return zqCpuUsageStep(s.sample, zqTickCount(), cpu < 0 ? s.sample.cpu : uint64_t(cpu));
}

}  // namespace plq
