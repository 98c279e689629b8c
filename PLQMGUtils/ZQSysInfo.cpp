/*
 * Turns platform readings into whole-number figures, with 0 standing for a failed memory reading.
 * Memory figures are read afresh on each call, while the processor count is cached. CPU usage
 * alone depends on earlier calls: callers share one previous reading and replace it under its
 * mutex.
 */
#include "PLQMGUtils/ZQSysInfo.h"

#include <atomic>
#include <climits>
#include <cstdint>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "platform/zqProcStat.h"

namespace {

// A plain cast would keep just the low 32 bits: 5 GiB (5368709120) would come back as 1073741824.
unsigned clampUnsigned(uint64_t v)
{
    return v > UINT_MAX ? UINT_MAX : static_cast<unsigned>(v);
}

// Previous reading of zqGetProcessCpuUsage, guarded by its mutex. Made on
// first use and never destroyed, so a late caller at exit finds it.
struct CpuReading {
    ZQThreadOnlyMutex mutex;
    int64_t cpu = 0;
    int64_t tick = 0;
};

CpuReading& cpuReading()
{
    static CpuReading* r = new CpuReading();
    return *r;
}

// EPERM: what a non-root process lacks.
const int kNotPermitted = 1;

} // namespace

unsigned zqGetProcessorCount()
{
    // Any thread may fill it; all write the same value.
    static std::atomic<unsigned> count{ 0 };
    unsigned n = count.load(std::memory_order_relaxed);
    // 0 means not read yet, so a platform answer of 0 is asked for again next time.
    if (n == 0) {
        n = zqOnlineProcessorCount();
        count.store(n, std::memory_order_relaxed);
    }
    return n;
}

unsigned zqGetProcessMemoryUsage()
{
    ZQProcessMemory m;
    return zqReadProcessMemory(&m) ? clampUnsigned(m.workingSet) : 0;
}

unsigned zqGetProcessPagefileUsage()
{
    ZQProcessMemory m;
    return zqReadProcessMemory(&m) ? clampUnsigned(m.privateBytes) : 0;
}

int zqGetProcessMemoryPercent()
{
    ZQProcessMemory m;
    ZQSystemMemory s;
    if (!zqReadProcessMemory(&m) || !zqReadSystemMemory(&s) || s.totalPhys == 0)
        return 0;
    // 128-bit product: a working set times 100 cannot overflow.
    unsigned __int128 p = static_cast<unsigned __int128>(m.workingSet) * 100u / s.totalPhys;
    return static_cast<int>(p);
}

unsigned zqGetSystemMemoryLoad(bool physicalOnly)
{
    ZQSystemMemory s;
    if (!zqReadSystemMemory(&s))
        return 0;
    return zqSystemMemoryLoadOf(s, physicalOnly);
}

unsigned zqSystemMemoryLoadOf(const ZQSystemMemory& s, bool physicalOnly)
{
    if (s.totalPhys == 0)
        return 0;
    // Available memory is cut to the total, since the unsigned subtraction below would otherwise
    // wrap.
    const uint64_t availPhys = s.availPhys < s.totalPhys ? s.availPhys : s.totalPhys;
    unsigned load = static_cast<unsigned>((s.totalPhys - availPhys) * 100u / s.totalPhys);
    if (physicalOnly)
        return load;
    unsigned page = 0;
    if (s.totalPage > 0) {
        uint64_t avail = s.availPage < s.totalPage ? s.availPage : s.totalPage;
        page = static_cast<unsigned>((s.totalPage - avail) * 100u / s.totalPage);
    }
    // With 6 of 8 GiB physical used (75) and a page share of 10, this gives 85 / 2 = 42.
    return (load + page) / 2;
}

int zqGetProcessCpuUsage()
{
    CpuReading& r = cpuReading();
    ZQMutexLock lock(r.mutex);
    // Read under the lock: a tick taken before waiting could be older than the one stored
    // meanwhile, and the negative difference would pass for a wrap.
    int64_t tick = static_cast<int64_t>(zqTickCount());
    int64_t cpu = zqProcessCpuTime();
    // A failed reading reuses the previous one, so the difference and the result are 0.
    if (cpu < 0)
        cpu = r.cpu;
    int result = 0;
    if (tick != r.tick) {
        int64_t ticks = tick - r.tick;
        // The 32-bit tick count wrapped (every 49.7 days): the interval is
        // still the forward distance.
        if (ticks < 0)
            ticks += int64_t(1) << 32;
        // CPU time is in 100 ns units, 10000 per millisecond: 5000000 units over 1000 ticks is
        // 5000 per tick, or 50 percent.
        result = static_cast<int>((cpu - r.cpu) / ticks / 100);
    }
    r.cpu = cpu;
    r.tick = tick;
    return result;
}

ZQString zqGetOSName()
{
    return ZQString(u"WIN");
}

ZQString zqGetOSVersion()
{
    unsigned major = 0, minor = 0, build = 0;
    zqKernelVersion(&major, &minor, &build);
    ZQString v;
    v.format(u"%u.%u.%u", major, minor, build);
    return v;
}

bool zqEnableDebugPrivilege(ZQString& text)
{
    if (zqIsPrivileged())
        return true;
    // The step outcomes are constants; zqIsPrivileged alone decides, and on success text stays
    // untouched.
    text.format(u"OpenProcessToken->(%d) LookupPrivilegeValue->(%d) AdjustTokenPriviliges->(%d) GetLastError->(%d)\n",
        1, 1, 0, kNotPermitted);
    return false;
}
