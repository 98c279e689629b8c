/*
 * Samples CPU times, threads and descriptors by reading /proc afresh on each call. A source that
 * cannot be opened gives false or 0 rather than an old figure.
 */
#include "platform/zqProcFs.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool zqReadSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user)
{
    FILE* f = std::fopen("/proc/stat", "re");
    if (f == nullptr)
        return false;
    char line[512];
    bool ok = false;
    if (std::fgets(line, sizeof line, f) != nullptr && std::strncmp(line, "cpu ", 4) == 0) {
        // user nice system idle iowait irq softirq steal (guest time is
        // already inside user and nice).
        unsigned long long v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int n = std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                            &v[4], &v[5], &v[6], &v[7]);
        // The first four fields are enough; any later ones that are absent stay 0 and add nothing
        // to the sums.
        if (n >= 4) {
            long hz = ::sysconf(_SC_CLK_TCK);
            if (hz <= 0)
                hz = 100;
            // Length of one tick in 100-ns units: at 100 ticks a second it is 100000, so 250 ticks
            // become 25000000, or 2.5 seconds.
            const uint64_t unit = 10000000ULL / static_cast<uint64_t>(hz);
            uint64_t idleTicks = v[3] + v[4];
            uint64_t systemTicks = v[2] + v[5] + v[6] + v[7];
            uint64_t userTicks = v[0] + v[1];
            *idle = idleTicks * unit;
            *kernel = (idleTicks + systemTicks) * unit;
            *user = userTicks * unit;
            ok = true;
        }
    }
    std::fclose(f);
    return ok;
}

int zqProcessThreadCount()
{
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr)
        return 0;
    char line[256];
    int threads = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Threads:", 8) == 0) {
            threads = std::atoi(line + 8);
            break;
        }
    }
    std::fclose(f);
    return threads;
}

int zqProcessHandleCount()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr)
        return 0;
    int count = 0;
    // Skips "." and "..". With descriptors 0, 1 and 2 open and the listing on 3, the loop counts
    // four and the result is 3.
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(dir);
    // The listing's own descriptor is among the entries.
    return count > 0 ? count - 1 : 0;
}
