#include "platform/zqAffinity.h"

#include <sched.h>

bool zqGetProcessAffinityMask(uint32_t* mask)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    uint32_t bits = 0;
    for (int cpu = 0; cpu < 32; ++cpu) {
        if (CPU_ISSET(cpu, &set))
            bits |= uint32_t(1) << cpu;
    }
    *mask = bits;
    return true;
}
