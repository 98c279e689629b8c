/*
 * Translates errno values through one stateless switch, so that callers can compare against
 * Winsock numbers.
 */
#include "platform/zqWinsockErrors.h"

#include <cerrno>

int zqWinsockErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return ZQ_WSAEINTR;
    case EBADF: return ZQ_WSAEBADF;
    case EACCES: return ZQ_WSAEACCES;
    case EFAULT: return ZQ_WSAEFAULT;
    case EINVAL: return ZQ_WSAEINVAL;
    case EMFILE: return ZQ_WSAEMFILE;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so this case covers both and a second
    // label would not compile.
    case EAGAIN: return ZQ_WSAEWOULDBLOCK;
    case EINPROGRESS: return ZQ_WSAEINPROGRESS;
    case EALREADY: return ZQ_WSAEALREADY;
    case ENOTSOCK: return ZQ_WSAENOTSOCK;
    case EMSGSIZE: return ZQ_WSAEMSGSIZE;
    case EADDRINUSE: return ZQ_WSAEADDRINUSE;
    case EADDRNOTAVAIL: return ZQ_WSAEADDRNOTAVAIL;
    case ENETDOWN: return ZQ_WSAENETDOWN;
    case ENETUNREACH: return ZQ_WSAENETUNREACH;
    // ENETRESET and EPIPE share one result, 64, so a caller cannot tell them apart; ECONNRESET
    // keeps 10054.
    case ENETRESET: return ZQ_ERROR_NETNAME_DELETED;
    case EPIPE: return ZQ_ERROR_NETNAME_DELETED;
    case ECONNABORTED: return ZQ_WSAECONNABORTED;
    case ECONNRESET: return ZQ_WSAECONNRESET;
    case ENOBUFS: return ZQ_WSAENOBUFS;
    case EISCONN: return ZQ_WSAEISCONN;
    case ENOTCONN: return ZQ_WSAENOTCONN;
    case ESHUTDOWN: return ZQ_WSAESHUTDOWN;
    case ETIMEDOUT: return ZQ_WSAETIMEDOUT;
    case ECONNREFUSED: return ZQ_WSAECONNREFUSED;
    case EHOSTUNREACH: return ZQ_WSAEHOSTUNREACH;
    default: return err;
    }
}

int zqLastWinsockError()
{
    // Call this before anything else that may change errno.
    return zqWinsockErrorFromErrno(errno);
}
