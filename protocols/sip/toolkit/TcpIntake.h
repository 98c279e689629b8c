// What the stack's TCP connections read before libre decodes it: the byte
// stream cut into messages by their Content-Length, each prepared as the UDP
// intake prepares a datagram (folded header lines unfolded, a branch for an
// RFC 2543 request) and handed to libre as soon as it is whole, in batches
// of at most kMaxMessageSize bytes; a message larger than that ends its
// connection with a log line naming the source (libre ends it silently).
// Internal to the toolkit layer; stack thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct tcp_conn;

namespace siptk {

struct IntakeSink;

// From now on, every TCP connection libre sets up on the calling thread
// reads through the intake; null stops it for new connections.
void setTcpIntake(IntakeSink* sink);

// Called for each connection libre sets up on this thread (through the
// plug-in's tcp_conn_local_get, see LibreAdaptation.h); a connection is
// attached once.
void attachTcpIntake(tcp_conn* connection);

// Connections attached and still open on this thread.
size_t tcpIntakeCount();

// Bytes read on this thread's open connections and held until their message
// is whole.
size_t tcpIntakeHeld();

// Takes the whole messages at the front of pending (after any blank lines
// between them) into out, each prepared; what is left is a message not yet
// whole. False when the message at the front is larger than kMaxMessageSize
// (pending is then left as it is). out gets at most kMaxMessageSize bytes,
// the most libre takes at once; more (when given) is set when whole
// messages are left in pending for the next batch, cleared otherwise.
// A message libre cannot decode for its Request-URI, or with Content-Length
// headers that differ, is not taken into out: its stateless answer (416,
// 400) goes into answers.
bool takeMessages(std::string& pending, std::string& out, std::vector<std::string>& answers,
                  bool* more = nullptr);

} // namespace siptk
