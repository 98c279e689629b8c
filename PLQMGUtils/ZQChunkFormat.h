// Numbers of the RTMP chunk stream that the input and output sides share:
// sizes, limits, protocol control message types and the events the chunk
// stream reports to its owner. Peers depend on every value here.
#ifndef KVR_PLQMGUTILS_ZQCHUNKFORMAT_H
#define KVR_PLQMGUTILS_ZQCHUNKFORMAT_H

#include <cstdint>

namespace zqchunk {

// Each of the two handshake blocks a version-3 peer sends.
constexpr uint32_t HANDSHAKE_BLOCK = 1536;
// Data bytes of a full chunk until a Set Chunk Size changes it.
constexpr uint32_t DEFAULT_CHUNK_SIZE = 128;
// Longest message a peer may announce.
constexpr uint32_t MAX_MESSAGE_LENGTH = 0xA00000;
// Acknowledgement window until the peer sets one.
constexpr uint32_t DEFAULT_WINDOW = 250000;
// The 3-byte timestamp value that says an extended timestamp follows.
constexpr uint32_t EXTENDED_TIMESTAMP = 0xFFFFFF;
// The chunk stream of the protocol control messages.
constexpr uint32_t CONTROL_CHUNK_STREAM = 2;

// Protocol control message types (type & 0x7F on chunk stream 2).
enum ControlType {
    SET_CHUNK_SIZE = 1,
    ABORT_MESSAGE = 2,
    ACKNOWLEDGEMENT = 3,
    USER_CONTROL = 4,
    WINDOW_ACK_SIZE = 5,
    SET_PEER_BANDWIDTH = 6,
    CONTROL_TYPE_7 = 7
};

// User control event types the system answers.
enum UserControlType { PING_REQUEST = 6, PING_RESPONSE = 7 };

// Events of the chunk stream: (context, event, argument 1, argument 2).
enum Event {
    EVENT_ACK_DUE = 1,          // arg1: ZQMessage* with the 4-byte sequence number
    EVENT_ACK_RECEIVED = 2,     // arg1: the Acknowledgement ZQMessage*
    EVENT_NO_HANDSHAKE = 3,     // version byte below 3
    EVENT_USER_CONTROL = 5,     // arg1: the User Control ZQMessage*
    EVENT_VERSION = 6,          // arg1: the version as a signed number
    EVENT_HANDSHAKE_1 = 7,      // arg1: the 1536-byte block, arg2: milliseconds taken
    EVENT_HANDSHAKE_2 = 8,      // arg1: the 1536-byte block (freed after the call)
    EVENT_PEER_BANDWIDTH = 9,   // arg1: the Set Peer Bandwidth ZQMessage*
    EVENT_WINDOW_SIZE = 10,     // arg1: the new window
    EVENT_CONTROL_7 = 11        // arg1: the type-7 ZQMessage*
};

} // namespace zqchunk

#endif
