// Plain IPv4 UDP sockets held by number, for reserving local ports: open,
// bind, read the bound port, close. Any thread.
#ifndef KVR_PLATFORM_ZQUDPSOCKET_H
#define KVR_PLATFORM_ZQUDPSOCKET_H

// A new UDP socket; 0 when none could be made (a descriptor 0 is never
// handed out: it is replaced by another one).
int zqUdpSocketOpen();
// Binds to a dotted IPv4 address and port; false when it is taken or bad.
bool zqUdpSocketBind(int socket, const char* address, unsigned port);
// The bound local port in host order; false when it cannot be read.
bool zqUdpSocketLocalPort(int socket, unsigned& port);
// False when the close failed (the socket stays open then).
bool zqUdpSocketClose(int socket);

#endif
