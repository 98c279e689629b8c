/*
 * Caps glibc's arenas through mallopt and counts them by searching the XML report of malloc_info.
 */
#include "platform/zqMallocArenas.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool zqLimitMallocArenas(int limit)
{
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr || limit < 1)
        return true;
    return ::mallopt(M_ARENA_MAX, limit) == 1;
}

int zqMallocArenaCount()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = ::open_memstream(&text, &size);
    if (out == nullptr)
        return -1;
    const int rc = ::malloc_info(0, out);
    // Closing flushes the stream and settles text and size, so the report is read only afterwards;
    // the buffer is then ours to free.
    std::fclose(out);
    int count = -1;
    if (rc == 0 && text != nullptr) {
        count = 0;
        for (const char* at = text; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at)
            ++count;
    }
    std::free(text);
    return count;
}
