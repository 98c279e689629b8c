// Where the toolkit reaches past libre's public interface, all written for
// the libre the build checks for (KVR_LIBRE_LAYOUT_VERSION, 1.1.0: the
// configure step fails on another version).
//
// Functions of libre's the plug-in defines itself. libre calls them through
// its own symbol table, so the plug-in's definitions (exported by its
// linker version script, KVRProtoSIP.map) serve libre's own calls too:
// - tmr_start and tmr_cancel: libre keeps a thread's timers in one list
//   sorted by expiry, walked at each start; thousands of transaction
//   timers of 32 s make that slow. The plug-in's put long timers into the
//   stack thread's timer wheel (TimerWheel.h).
// - tcp_conn_local_get: libre calls it as it sets up each TCP connection
//   (accepted or made), before the first byte is read, and at times later;
//   the plug-in's attaches the TCP intake (TcpIntake.h) once per connection,
//   which libre has no other hook for.
// - re_fprintf: libre writes some lines about what peers sent (a message it
//   cannot decode, one no listener takes) straight to the standard error,
//   past its debug handler; the plug-in's sends those written on a stack
//   thread to that stack's log.
//
// Private layout read at fixed offsets, each checked before use:
// - struct sip starts with its list of transports; a struct sip_transport
//   holds the local address, the stack, the socket and the transport type at
//   the offsets below; a UDP socket keeps its read size at kUdpReadSize.
//   The UDP intake reads datagrams through them past libre's 8,192 bytes
//   (UdpIntake.h).
// - struct sip keeps its list of listeners at kSipListeners, and a struct
//   sip_lsnr starts with its list element: the stack's message checks are
//   moved to the front of that list, ahead of libre's transaction and dialog
//   layers (listenFirst).
// - struct tcp_conn starts with its list of helpers and keeps its socket,
//   its receive handler and that handler's argument at the offsets below; a
//   struct tcp_helper starts with its list element. libre hands a helper
//   each read once and then its receive handler once; when one read holds
//   more whole messages than libre's SIP transport takes at once
//   (kMaxMessageSize), the TCP intake hands them to that handler itself,
//   one batch after the other (connectionReceiver).
#pragma once

#include <cstddef>

struct mbuf;
struct sip;
struct sip_lsnr;
struct tcp_conn;
struct tcp_helper;

namespace siptk::libre {

const size_t kTransportLocal = 0x20;
const size_t kTransportStack = 0x40;
const size_t kTransportSocket = 0x50;
const size_t kTransportType = 0x58;
const size_t kUdpReadSize = 0x38;
// What libre reads of a datagram by itself.
const size_t kLibreReadSize = 8192;
const size_t kSipListeners = 0x10;
const size_t kConnectionSocket = 0x20;
const size_t kConnectionReceive = 0x38;
const size_t kConnectionArgument = 0x48;

// Moves a listener of the stack to the front of its listeners; false when
// the layout is not the one above (the listener is left where it is).
bool listenFirst(sip* stack, sip_lsnr* listener);

typedef void (*ReceiveFn)(mbuf* mb, void* argument);

// The receive handler of the connection a helper is registered on, and its
// argument; false (both left as they are) when the layout is not the one
// above.
bool connectionReceiver(tcp_conn* connection, tcp_helper* helper, ReceiveFn& receive, void*& argument);

} // namespace siptk::libre
