// What the stack's UDP sockets read before libre decodes it (and the
// requests they send, which the stack may rewrite): datagrams up
// to the largest a UDP packet carries (libre reads 8,192 bytes by itself),
// a log line for a larger one, and a branch for a request of an RFC 2543
// peer, whose Via has none (libre drops such requests unanswered). Internal
// to the toolkit layer.
#ifndef KVR_PROTOCOLS_SIP_TOOLKIT_UDPINTAKE_H
#define KVR_PROTOCOLS_SIP_TOOLKIT_UDPINTAKE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct sip;
struct udp_sock;

namespace siptk {

// Largest UDP payload over IPv4.
const size_t kMaxDatagram = 65507;

// Where the intake's warnings go; owned by the caller, it must outlive the
// stack's sockets.
struct IntakeSink {
    void (*log)(void* context, const std::string& text) = nullptr;
    // Sees the text of every request about to go out; true when it changed
    // the text, which then goes out instead.
    bool (*rewrite)(void* context, std::string& text) = nullptr;
    void* context = nullptr;
    struct Socket {
        IntakeSink* sink;
        udp_sock* sock;
    };
    std::vector<std::unique_ptr<Socket>> sockets;
};

// Attaches to every UDP transport of the stack; the number of sockets
// attached (0 when libre's transports are not laid out as this build of
// libre lays them out; then only 8,192 bytes are read).
unsigned attachUdpIntake(sip* stack, IntakeSink* sink);

// A request text whose top Via has no branch gets one made from the fields
// RFC 2543 matches transactions by (Request-URI, Call-ID, From, CSeq number,
// top Via), so that its retransmissions, ACK and CANCEL name the same one.
// False when the text is left as it is.
bool addRfc2543Branch(std::string& text);

// Folded header lines (a line break followed by blanks) of a message text
// made one line each, as libre reads only unfolded ones (RFC 3261 7.3.1);
// false when there were none.
bool unfoldHeaders(std::string& text);

// A request text as libre is given it: unfolded, and with a branch when it
// lacks one. False when the text is left as it is (and for a response).
bool prepareRequest(std::string& text);

// The stateless 416 to a request text whose Request-URI names another
// scheme than sip or sips and that libre cannot decode; empty otherwise.
std::string undecodableAnswer(const std::string& text);

// The stateless answer to a request text (its Via, From, To, Call-ID and
// CSeq copied, a To tag added); empty when the text is no request.
std::string statelessAnswer(const std::string& request, int code, const char* reason);

} // namespace siptk

#endif
