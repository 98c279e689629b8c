// Client TCP sockets over IPv4 on BSD sockets: what the RTMP client library
// asks of Winsock (socket, connect, send, recv, closesocket).
//
// Differences kept small and deliberate: connect is non-blocking with a
// deadline and a cancel flag polled every 20 ms (a blocking Winsock connect
// can be ended by closesocket from another thread; a Linux one cannot);
// sends use MSG_NOSIGNAL; zqTcpShutdown ends a recv or send blocked in
// another thread (closing a descriptor does not on Linux), and the owner
// closes the descriptor only once no thread uses it. Errors are Winsock
// codes (platform/zqWinsockErrors.h). Any thread.
#ifndef KVR_PLATFORM_ZQTCPCLIENT_H
#define KVR_PLATFORM_ZQTCPCLIENT_H

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int ZQ_INVALID_SOCKET = -1;

// socket(AF_INET, SOCK_STREAM, 0) with close-on-exec; ZQ_INVALID_SOCKET on
// failure (*error gets the Winsock code when not null).
int zqTcpSocket(int* error);

// Connects to host:port. An empty host or "localhost" (exact case) is
// 127.0.0.1 without a lookup; a dotted IPv4 text is taken as it is; any
// other name is looked up with getaddrinfo for IPv4 and its first address
// is used. Gives up after timeoutMillis or as soon as *cancel becomes true
// (checked every 20 ms). On success the socket is blocking again with
// TCP_NODELAY 1 and SO_SNDBUF 262144. Returns 0, or a Winsock code
// (10060 on time-out, 10004 when cancelled, 11001 for an unknown host).
int zqTcpConnect(int sock, const char* host, int port, uint32_t timeoutMillis, const std::atomic<bool>* cancel);

// send with MSG_NOSIGNAL, repeated on EINTR: the count sent or -1.
long zqTcpSend(int sock, const void* data, size_t length);
// The same without waiting (MSG_DONTWAIT): the count sent, 0 when the send
// buffer has no room now, or -1 on error.
long zqTcpSendNoWait(int sock, const void* data, size_t length);
// recv, repeated on EINTR: the count, or -1 when the peer closed (0) or on
// error.
long zqTcpRecv(int sock, void* buffer, size_t size);
// As zqTcpRecv, waiting at most timeoutMillis for data to arrive:
// ZQ_TCP_TIMED_OUT when none came in that time.
constexpr long ZQ_TCP_TIMED_OUT = -2;
long zqTcpRecvWithin(int sock, void* buffer, size_t size, uint32_t timeoutMillis);
// As zqTcpRecv without waiting (MSG_DONTWAIT): ZQ_TCP_TIMED_OUT when no
// data is there now.
long zqTcpRecvNoWait(int sock, void* buffer, size_t size);
// shutdown(SHUT_RDWR): wakes a blocked recv or send on another thread.
void zqTcpShutdown(int sock);
// close; ZQ_INVALID_SOCKET is ignored.
void zqTcpClose(int sock);
// The Winsock code of the calling thread's last socket error.
int zqTcpLastError();

#endif
