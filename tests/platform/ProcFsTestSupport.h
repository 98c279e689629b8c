// Test helper: what ps reports for this process, the peer the process
// figures are checked against.
#ifndef KVR_TESTS_PLATFORM_PROCFSTESTSUPPORT_H
#define KVR_TESTS_PLATFORM_PROCFSTESTSUPPORT_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Writes a file of the /proc/meminfo form ("Key:   N kB" lines) into a new
// temporary folder and returns its path; "" when it cannot be written.
// With swapKb 0 it is the meminfo of a machine without swap.
inline std::string writeMeminfoFixture(unsigned long totalKb, unsigned long availKb, unsigned long swapKb,
    unsigned long swapFreeKb)
{
    char dir[] = "/tmp/kvr-meminfo-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return std::string();
    std::string path = std::string(dir) + "/meminfo";
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr)
        return std::string();
    std::fprintf(f, "MemTotal:       %lu kB\nMemFree:        %lu kB\nMemAvailable:   %lu kB\n"
        "Buffers:          1024 kB\nSwapCached:          0 kB\nSwapTotal:      %lu kB\nSwapFree:       %lu kB\n",
        totalKb, availKb / 2, availKb, swapKb, swapFreeKb);
    std::fclose(f);
    return path;
}

// Removes a fixture of writeMeminfoFixture and its folder.
inline void removeMeminfoFixture(const std::string& path)
{
    if (path.empty())
        return;
    ::unlink(path.c_str());
    ::rmdir(path.substr(0, path.rfind('/')).c_str());
}

} // namespace kvrtest

#endif
