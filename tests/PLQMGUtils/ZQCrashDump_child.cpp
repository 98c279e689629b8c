// A program that crashes, for the crash dump tests. Inside a thread started
// by zqCreateThread: "segv" dereferences null, "abort" calls abort,
// "overflow" overflows the stack. "main-segv" faults on the main thread.
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "PLQMGUtils/ZQThread.h"

namespace {

const char* g_mode = "segv";
// Never set: only keeps the compiler from calling the recursion endless.
volatile bool g_stopRecursion = false;

} // namespace

// The sanitizers of a sanitized build must let the fault happen.
__attribute__((noinline, no_sanitize("undefined"), no_sanitize_address)) void crashInsideWorker()
{
    if (std::strcmp(g_mode, "abort") == 0)
        std::abort();
    volatile int* volatile target = nullptr;
    *target = 42;
}

__attribute__((noinline, no_sanitize("undefined"), no_sanitize_address)) int overflowStack(int depth)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (g_stopRecursion)
        return 0;
    // Not a tail call: each level keeps its frame.
    return overflowStack(depth + 1) + frame[0];
}

static int workerBody(void*)
{
    if (std::strcmp(g_mode, "overflow") == 0)
        return overflowStack(0);
    crashInsideWorker();
    return 0;
}

int main(int argc, char** argv)
{
    if (argc > 1)
        g_mode = argv[1];
    if (std::strcmp(g_mode, "main-segv") == 0)
        crashInsideWorker();
    if (zqCreateThread(0, workerBody, nullptr, 0) == 0)
        return 2;
    // The crash ends the process; the parent's deadline catches a hang.
    for (;;)
        pause();
}
