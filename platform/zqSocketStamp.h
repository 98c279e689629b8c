// How long ago the datagram last read from a socket arrived, from the
// kernel's receive time stamp (SIOCGSTAMP). The first ask turns the stamps
// on for the socket and has no answer yet.
#ifndef KVR_PLATFORM_ZQSOCKETSTAMP_H
#define KVR_PLATFORM_ZQSOCKETSTAMP_H

#include <cstdint>

// False when the socket has no stamp (none asked for before, not a socket).
bool zqLastDatagramAge(int fd, int64_t& microseconds);

#endif
