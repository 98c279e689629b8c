#include "platform/zqRandom.h"

#include <sys/random.h>

#include <cerrno>

bool zqRandomBytes(void* buffer, size_t size)
{
    unsigned char* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        size -= size_t(got);
    }
    return true;
}
