// Preloaded into a gateway under test (LD_PRELOAD): the machine-wide
// processor times the gateway reads from /proc/stat are those of a machine
// that does nothing but idle, whatever else the test machine runs, so the
// gateway's state does not follow the load of other programs. Every other
// file opens as usual.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<unsigned long long> g_reads{0};

// Only the idle time moves: 100 ticks more at every read.
FILE* idleStat()
{
    static thread_local char text[160];
    const unsigned long long idle = 1000000ULL + 100ULL * g_reads.fetch_add(1);
    const int n = std::snprintf(text, sizeof text, "cpu  1000 0 1000 %llu 0 0 0 0 0 0\n", idle);
    return fmemopen(text, size_t(n), "r");
}

using OpenFn = FILE* (*)(const char*, const char*);

FILE* forward(const char* symbol, const char* path, const char* mode)
{
    const auto next = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, symbol));
    return next != nullptr ? next(path, mode) : nullptr;
}

} // namespace

extern "C" FILE* fopen(const char* path, const char* mode)
{
    if (path != nullptr && std::strcmp(path, "/proc/stat") == 0)
        return idleStat();
    return forward("fopen", path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode)
{
    if (path != nullptr && std::strcmp(path, "/proc/stat") == 0)
        return idleStat();
    return forward("fopen64", path, mode);
}
