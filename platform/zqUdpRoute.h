// The local address the kernel would send from toward a destination.
//
// Reproduces the connected-UDP-socket trick of Winsock: a datagram socket
// connected to the destination (nothing is sent) and getsockname. Any
// thread; never blocks (numeric destinations only).
#ifndef KVR_PLATFORM_ZQUDPROUTE_H
#define KVR_PLATFORM_ZQUDPROUTE_H

#include <cstddef>

// destination: a dotted IPv4 address. Writes the dotted local address into
// out (at least 16 bytes). False when the destination is not numeric, no
// route exists or the address does not fit; out is then unchanged.
bool zqLocalAddressToward(const char* destination, int port, char* out, size_t size);

#endif
