// Tests on 16-byte IPv6 addresses used by the socket-address code.
// No state; any thread.
#ifndef KVR_PLQMGUTILS_ZQIN6_H
#define KVR_PLQMGUTILS_ZQIN6_H

#include <netinet/in.h>

// 1 when all 16 bytes are equal, else 0.
int in6AddrEqual(const in6_addr* a, const in6_addr* b);
// 1 for :: (all eight groups 0), else 0.
int isIn6AddrUnspecified(const in6_addr* a);
// 1 for ::1, else 0.
int isIn6AddrLoopback(const in6_addr* a);

#endif
