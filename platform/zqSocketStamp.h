// The kernel's receive time stamp (SIOCGSTAMP) of the datagram last read
// from a socket. The first ask turns the stamps on for the socket and has no
// answer yet.
#ifndef KVR_PLATFORM_ZQSOCKETSTAMP_H
#define KVR_PLATFORM_ZQSOCKETSTAMP_H

#include <cstdint>

// The stamp in microseconds of the wall clock (the kernel's is always on
// it). False when the socket has no stamp (none asked for before, not a
// socket).
bool zqLastDatagramStamp(int fd, int64_t& wallMicroseconds);

#endif
