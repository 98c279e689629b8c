// The socket buffer descriptor of gather and scatter calls (WSABUF): the
// system's struct iovec, so a gather list goes to sendmsg as it is.
#ifndef KVR_PLATFORM_ZQIOVEC_H
#define KVR_PLATFORM_ZQIOVEC_H

#include <sys/uio.h>

using ZQWSABUF = struct iovec;

#endif
