// Test helper: what ps reports for this process, the peer the process
// figures are checked against.
#ifndef KVR_TESTS_PLATFORM_PROCFSTESTSUPPORT_H
#define KVR_TESTS_PLATFORM_PROCFSTESTSUPPORT_H

#include <unistd.h>

#include <cstdio>
#include <string>

namespace kvrtest {

// The number ps prints for this process's threads; -1 when ps is missing.
inline int psThreads()
{
    std::string command = "ps -o nlwp= -p " + std::to_string(::getpid()) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    int threads = -1;
    if (std::fscanf(pipe, "%d", &threads) != 1)
        threads = -1;
    ::pclose(pipe);
    return threads;
}

} // namespace kvrtest

#endif
