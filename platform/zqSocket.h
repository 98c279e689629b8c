// BSD sockets behind the Winsock calls the network layer makes.
//
// Every function returns what the Winsock call would (a descriptor, a byte
// count, 0 for success) or -1 for SOCKET_ERROR, and leaves the Winsock code
// of the failure for zqSocketLastError on the calling thread. Sends never
// raise SIGPIPE. Sockets are blocking; the calls with "NoWait" in their
// name do not block. Any thread.
#ifndef KVR_PLATFORM_ZQSOCKET_H
#define KVR_PLATFORM_ZQSOCKET_H

#include <cstddef>
#include <cstdint>

#include <sys/socket.h>

#include "platform/zqIoVec.h"
#include "platform/zqTcpClient.h" // ZQ_INVALID_SOCKET

// Socket options the layer sets (the Winsock names).
enum zqSocketOption {
    ZQ_SO_REUSEADDR,
    ZQ_SO_SNDBUF,
    ZQ_SO_RCVBUF,
    ZQ_SO_KEEPALIVE,
    ZQ_SO_BROADCAST,
    ZQ_TCP_NODELAY,
    // Milliseconds; a blocking send that waits longer fails (10035).
    ZQ_SO_SNDTIMEO,
    // Value 0 makes the close of the descriptor reset the connection.
    ZQ_SO_LINGER_ZERO,
};

// The Winsock code of the last failed call of this thread.
int zqSocketLastError();

int zqSocketCreate(int family, int type);
// Closes the descriptor itself (closesocket).
int zqSocketClose(int fd);
// Both directions (SD_BOTH).
int zqSocketShutdown(int fd);
int zqSocketSetOption(int fd, zqSocketOption option, int value);
int zqSocketGetOption(int fd, zqSocketOption option, int* value);
int zqSocketBind(int fd, const sockaddr* addr, int length);
int zqSocketListen(int fd, int backlog);
// Waits for a peer; fills addr (length in and out). Retries on EINTR.
int zqSocketAccept(int fd, sockaddr* addr, int* length);
int zqSocketConnect(int fd, const sockaddr* addr, int length);
int zqSocketPeerName(int fd, sockaddr* addr, int* length);
int zqSocketLocalName(int fd, sockaddr* addr, int* length);
int zqSocketRecv(int fd, void* data, size_t length);
int zqSocketSend(int fd, const void* data, size_t length);
// One sendmsg of at most count descriptors (the caller batches by
// ZQ_IOV_MAX); to may be null for a connected socket.
long zqSocketSendV(int fd, const ZQWSABUF* entries, size_t count, const sockaddr* to, int toLength);
int zqSocketRecvFrom(int fd, void* data, size_t length, sockaddr* from, int* fromLength);
int zqSocketSendTo(int fd, const void* data, size_t length, const sockaddr* to, int toLength);
// poll for readability or writability; timeoutMs < 0 waits without limit.
// 1 ready, 0 timed out, -1 error (select's answers).
int zqSocketWaitReadable(int fd, int timeoutMs);
int zqSocketWaitWritable(int fd, int timeoutMs);
// IPV6_ADD_MEMBERSHIP for an IPv6 group address (16 bytes) on interface 0.
int zqSocketJoinV6Group(int fd, const void* group16);
// The most descriptors one sendmsg takes (IOV_MAX).
const size_t ZQ_IOV_MAX = 1024;

// A connected pair of Unix stream sockets (for handing sockets to another
// process).
int zqSocketUnixPair(int fds[2]);
// Sends length bytes with descriptor passed beside them (SCM_RIGHTS).
int zqSocketSendWithDescriptor(int unixFd, const void* data, size_t length, int descriptor);
// Receives up to length bytes and the descriptor sent beside them
// (ZQ_INVALID_SOCKET when none came); returns the byte count.
int zqSocketRecvWithDescriptor(int unixFd, void* data, size_t length, int* descriptor);
// The socket type (SOCK_STREAM, SOCK_DGRAM) of a descriptor, -1 on error.
int zqSocketType(int fd);

#endif
