/*
 * Reads process and machine figures from /proc and system calls and converts them to bytes, 100-ns
 * units or milliseconds. The memory functions share one parser, whose bit mask tells a field that
 * was found from one that was absent, so each caller decides which fields it cannot do without.
 */
#include "platform/zqProcStat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// Reads "Key:   N kB" lines of a /proc file; keys[i] found sets values[i]
// (bytes) and the bit 1 << i of the result.
unsigned readKbFields(const char* path, const char* const* keys, int count, uint64_t* values)
{
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return 0;
    unsigned found = 0;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* colon = std::strchr(line, ':');
        if (colon == nullptr)
            continue;
        size_t keyLen = static_cast<size_t>(colon - line);
        for (int i = 0; i < count; ++i) {
            // Comparing the lengths as well keeps a key from matching a longer name that begins
            // with it.
            if (std::strlen(keys[i]) == keyLen && std::strncmp(line, keys[i], keyLen) == 0) {
                // strtoull skips the padding and stops before the unit: "MemTotal:   2048 kB"
                // gives 2097152.
                values[i] = std::strtoull(colon + 1, nullptr, 10) * 1024u;
                found |= 1u << i;
                break;
            }
        }
    }
    std::fclose(f);
    return found;
}

} // namespace

bool zqReadProcessMemory(ZQProcessMemory* out)
{
    static const char* const keys[] = { "VmRSS", "RssAnon", "VmSwap" };
    uint64_t v[3] = {};
    unsigned found = readKbFields("/proc/self/status", keys, 3, v);
    // Only VmRSS is required; a missing RssAnon or VmSwap counts as 0 in the private bytes.
    if (!(found & 1u))
        return false;
    out->workingSet = v[0];
    out->privateBytes = v[1] + v[2];
    return true;
}

bool zqReadSystemMemory(ZQSystemMemory* out)
{
    return zqReadSystemMemoryFrom("/proc/meminfo", out);
}

bool zqReadSystemMemoryFrom(const char* path, ZQSystemMemory* out)
{
    static const char* const keys[] = { "MemTotal", "MemAvailable", "MemFree", "SwapTotal", "SwapFree" };
    uint64_t v[5] = {};
    unsigned found = readKbFields(path, keys, 5, v);
    if (!(found & 1u) || v[0] == 0)
        return false;
    // Kernels before 3.14 lack MemAvailable; free memory is the nearest.
    uint64_t avail = (found & 2u) ? v[1] : v[2];
    if (avail > v[0])
        avail = v[0];
    out->totalPhys = v[0];
    out->availPhys = avail;
    out->totalPage = v[0] + v[3];
    // Free swap is held to the swap total so that the available figure cannot exceed totalPage.
    out->availPage = avail + (v[4] < v[3] ? v[4] : v[3]);
    return true;
}

int64_t zqProcessCpuTime()
{
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return -1;
    // User and system time are added in microseconds: 1.5 s and 0.7 s make 2200000, returned as
    // 22000000 units.
    int64_t usec = (static_cast<int64_t>(ru.ru_utime.tv_sec) + ru.ru_stime.tv_sec) * 1000000
        + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
    return usec * 10;
}

uint32_t zqTickCount()
{
    timespec ts;
    // The boot-time clock also counts time spent suspended; the monotonic clock is the fallback.
    if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; compare ticks by
    // unsigned subtraction.
    return static_cast<uint32_t>(ms);
}

unsigned zqOnlineProcessorCount()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

bool zqKernelVersion(unsigned* major, unsigned* minor, unsigned* build)
{
    utsname u;
    if (uname(&u) != 0)
        return false;
    unsigned parts[3] = {};
    const char* p = u.release;
    // Stops at the first part that is not a number or has no dot after it: "6.8.0-45-generic"
    // gives 6, 8, 0, and "6.1" leaves the build at 0.
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9')
            break;
        char* end = nullptr;
        parts[i] = static_cast<unsigned>(std::strtoul(p, &end, 10));
        p = end;
        if (*p != '.')
            break;
        ++p;
    }
    *major = parts[0];
    *minor = parts[1];
    *build = parts[2];
    return true;
}

bool zqIsPrivileged()
{
    return geteuid() == 0;
}

bool zqReadAddressSpace(uint64_t* limit, uint64_t* used)
{
    static const char* const keys[] = { "VmSize" };
    uint64_t v[1] = {};
    if (!(readKbFields("/proc/self/status", keys, 1, v) & 1u))
        return false;
    // The soft limit is used, capped at 2^47 bytes: 8 GiB is reported as it is, while no limit
    // gives 128 TiB.
    rlimit rl;
    if (getrlimit(RLIMIT_AS, &rl) != 0)
        return false;
    // 47-bit user address space of x86-64 and the common arm64 layout.
    const uint64_t userSpace = uint64_t(1) << 47;
    *limit = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > userSpace ? userSpace : uint64_t(rl.rlim_cur);
    *used = v[0];
    return true;
}
