#include "control/plqmg_control_http/util/ZQProcessInfo.h"

#include <climits>
#include <cstdio>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "PLQMGUtils/ZQMBString.h"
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
