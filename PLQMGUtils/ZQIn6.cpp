// IPv6 address tests.
#include "PLQMGUtils/ZQIn6.h"

#include <cstring>

int in6AddrEqual(const in6_addr* a, const in6_addr* b)
{
    return std::memcmp(a->s6_addr, b->s6_addr, 16) == 0 ? 1 : 0;
}

int isIn6AddrUnspecified(const in6_addr* a)
{
    for (int i = 0; i < 16; ++i) {
        if (a->s6_addr[i] != 0)
            return 0;
    }
    return 1;
}

int isIn6AddrLoopback(const in6_addr* a)
{
    for (int i = 0; i < 15; ++i) {
        if (a->s6_addr[i] != 0)
            return 0;
    }
    return a->s6_addr[15] == 1 ? 1 : 0;
}
