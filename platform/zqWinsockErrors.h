// Winsock error codes on Linux.
//
// The socket code above the platform layer compares results against the
// Winsock numbers (10054 for a reset connection and so on). This is the one
// table that turns an errno value into those numbers. Any thread.
#ifndef KVR_PLATFORM_ZQWINSOCKERRORS_H
#define KVR_PLATFORM_ZQWINSOCKERRORS_H

enum ZQWinsockError {
    ZQ_WSAEINTR = 10004,
    ZQ_WSAEBADF = 10009,
    ZQ_WSAEACCES = 10013,
    ZQ_WSAEFAULT = 10014,
    ZQ_WSAEINVAL = 10022,
    ZQ_WSAEMFILE = 10024,
    ZQ_WSAEWOULDBLOCK = 10035,
    ZQ_WSAEINPROGRESS = 10036,
    ZQ_WSAEALREADY = 10037,
    ZQ_WSAENOTSOCK = 10038,
    ZQ_WSAEMSGSIZE = 10040,
    ZQ_WSAEADDRINUSE = 10048,
    ZQ_WSAEADDRNOTAVAIL = 10049,
    ZQ_WSAENETDOWN = 10050,
    ZQ_WSAENETUNREACH = 10051,
    ZQ_WSAENETRESET = 10052,
    ZQ_WSAECONNABORTED = 10053,
    ZQ_WSAECONNRESET = 10054,
    ZQ_WSAENOBUFS = 10055,
    ZQ_WSAEISCONN = 10056,
    ZQ_WSAENOTCONN = 10057,
    ZQ_WSAESHUTDOWN = 10058,
    ZQ_WSAETIMEDOUT = 10060,
    ZQ_WSAECONNREFUSED = 10061,
    ZQ_WSAEHOSTUNREACH = 10065,
    // ERROR_NETNAME_DELETED: what a Windows overlapped operation reports for
    // a connection reset or a broken pipe.
    ZQ_ERROR_NETNAME_DELETED = 64,
};

// The Winsock code for an errno value; unknown values come back unchanged.
int zqWinsockErrorFromErrno(int err);

// The Winsock code for the calling thread's current errno.
int zqLastWinsockError();

#endif
