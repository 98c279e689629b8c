// Plain IPv4 UDP sockets held by number, for reserving local ports: open,
// bind, read the bound port, close. Any thread.
#ifndef KVR_PLATFORM_ZQUDPSOCKET_H
#define KVR_PLATFORM_ZQUDPSOCKET_H

#include <cstdint>

// A new UDP socket; 0 when none could be made (a descriptor 0 is never
// handed out: it is replaced by another one).
int zqUdpSocketOpen();
// Binds to a dotted IPv4 address and port; false when it is taken or bad.
bool zqUdpSocketBind(int socket, const char* address, unsigned port);
// The bound local port in host order; false when it cannot be read.
bool zqUdpSocketLocalPort(int socket, unsigned& port);
// False when the close failed (the socket stays open then).
bool zqUdpSocketClose(int socket);

// Media sockets: reads and writes that never wait.
//
// Puts the socket into non-blocking mode; false when it cannot be set.
bool zqUdpSocketSetNonBlocking(int socket);
// Asks for a receive (receive true) or send buffer of size bytes
// (SO_RCVBUF, SO_SNDBUF); false when the system refuses.
bool zqUdpSocketSetBufferSize(int socket, bool receive, int size);
// Asks for a receive buffer of size bytes past the system's cap where the
// process may (SO_RCVBUFFORCE), else up to the cap; the size the socket
// has then (what the kernel reports, halved for its own bookkeeping), -1
// on an error.
int zqUdpSocketRaiseReceiveBuffer(int socket, int size);
// The size of the next waiting datagram, whole even when it is larger than
// any buffer (a peek that truncates nothing away); 0 when nothing waits,
// -1 on an error.
long zqUdpSocketPendingBytes(int socket);
// Takes the next datagram into data (at most capacity bytes; the rest of a
// longer one is lost) and reports its sender (IPv4 address in network
// order, port in host order). The datagram's size, 0 when nothing waits,
// -1 on an error.
long zqUdpSocketReceive(int socket, void* data, unsigned long capacity, uint32_t& fromAddress,
                        unsigned& fromPort);
// One slot of zqUdpSocketReceiveMany: the caller's buffer in, the
// datagram out.
struct zqUdpDatagram {
    void* data = nullptr;
    unsigned long capacity = 0;
    // The bytes placed in data: at most capacity (the rest of a longer
    // datagram is lost); 0 for an empty datagram.
    unsigned long length = 0;
    // IPv4 address in network order (0 when the sender was no IPv4 one),
    // port in host order.
    uint32_t fromAddress = 0;
    unsigned fromPort = 0;
};
// Takes up to count (at most 16) waiting datagrams in one system call, in
// their order, without waiting. The number taken, 0 when nothing waits, -1
// on an error. Fewer than count means nothing more was waiting.
int zqUdpSocketReceiveMany(int socket, zqUdpDatagram* datagrams, unsigned count);
// Sends one datagram to an IPv4 address (network order) and port without
// waiting; the bytes sent, or -1 (a full send buffer included).
long zqUdpSocketSendTo(int socket, const void* data, unsigned long length, uint32_t address, unsigned port);
// Dotted IPv4 text to network order; false for anything else.
bool zqUdpParseAddress(const char* address, uint32_t& out);

#endif
