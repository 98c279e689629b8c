// ZQChunkOutputStream: the outgoing half of the RTMP chunk stream of one
// administration connection. It answers the peer's version byte and runs
// the accepting side of the handshake (plain, with digests, or with a
// Diffie-Hellman exchange that keys one RC4 cipher per direction), then
// cuts the messages of its output chunk streams into chunks with
// compressed headers, chooses the next chunk stream by weight, obeys the
// peer's flow control and hands every byte to the owner's send function.
// It never reads the network: what it learns about the peer arrives as the
// input stream's events (onStreamEvent).
//
// The encryption is obfuscation, not protection: the key exchange is not
// authenticated and a digest is no proof of who the peer is. Nothing here
// marks a connection secure.
//
// Threads: every operation takes the writer's (re-entrant) lock: events
// come from the thread that reads the connection, writeChunks from the one
// that writes. The send function, the sources and the event function are
// called with the lock held; the send function must not call back into the
// writer, the event function may (decryptInput). Messages returned by
// writeChunks are the caller's.
#ifndef KVR_CONTROL_HTTP_UTIL_ZQCHUNKSTREAM_H
#define KVR_CONTROL_HTTP_UTIL_ZQCHUNKSTREAM_H

#include <cstdint>
#include <deque>
#include <memory>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQChunkInputStream.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/zqmessage.h"

class DiffieHellman;
class RC4;

// A monotonic millisecond clock (31 bits, as ZQTime::GetTime).
using ZQChunkClockFn = uint32_t (*)();

// Takes up to length bytes; returns the count taken. keepAlive holds the
// bytes' block (the message for chunk data, the encrypted copy). With flag
// 0x80 set every byte must be taken.
using ZQChunkSendFn = uint32_t (*)(void* context, const uint8_t* bytes, uint32_t length, ZQObject* keepAlive,
                                   uint32_t flags);
// The next message of an output chunk stream, with its stream id and
// timestamp; false when there is none now.
using ZQChunkSourceFn = bool (*)(plq::ZQMessagePtr& out, void* context, void* argument, uint32_t* streamId,
                                 uint32_t* timestamp);

// One output chunk stream. The owner makes it with its source, hands it to
// addStream and closes it with closeStream; the writer deletes it.
struct ZQChunkStreamRecord {
    ZQChunkStreamRecord(ZQChunkSourceFn source, void* context) : source(source), sourceContext(context) {}

    ZQChunkStreamRecord* next = nullptr;
    ZQChunkSourceFn source;
    void* sourceContext;
    void* sourceArgument = nullptr;
    uint32_t weight = 1;
    uint32_t share = 10000;
    // Chunks among the last 100.
    uint32_t count = 0;
    bool skip = false;
    bool closed = false;
    plq::ZQMessagePtr message;
    // The block being cut: a reference of the writer's own, so a producer
    // cannot free it under the writer.
    ZQMemoryPtr payload;
    // The length as announced in the first chunk's header.
    uint32_t length = 0;
    bool newMessage = false;
    uint32_t streamId = 0;
    uint32_t timestamp = 0;
    uint32_t sent = 0;
    uint32_t id = 0;
    bool hasPrevious = false;
    uint32_t previousTimestamp = 0;
    // The last message header sent, in wire form: 3-byte timestamp field,
    // 3-byte length, type byte, 4-byte little-endian stream id.
    uint8_t header[11] = {};
    uint8_t extended[4] = {};
};

class ZQChunkOutputStream {
public:
    // Mode bits: encrypted handshake with digest scheme 1 allowed, with
    // scheme 2 allowed; MODE_PLAIN marks plain connections and changes
    // nothing.
    static const uint8_t MODE_PLAIN = 0x01;
    static const uint8_t MODE_SCHEME1 = 0x02;
    static const uint8_t MODE_SCHEME2 = 0x04;

    // Send flags.
    static const uint32_t SEND_DATA = 0x00;
    static const uint32_t SEND_IN_PLACE = 0x02;
    static const uint32_t SEND_HEADER = 0x04;
    static const uint32_t SEND_ALL = 0x80;

    // Events raised to the owner.
    static const int EVENT_INPUT_KEY = 12;      // arg1: 32 bytes of key material (the key: the first 16)
    static const int EVENT_PRESET_KEY = 13;     // arg1: 16-byte key, arg2: uint32_t* keystream bytes to skip
    static const int EVENT_HANDSHAKE_FAIL = 14; // arg1: 1 when the connection must close

    enum HandshakeState { HS_WAIT = 0, HS_FIRST = 1, HS_REPLY = 2, HS_DONE = 3 };

    static const uint32_t CONTROL_WEIGHT = 1000;
    static const uint32_t INITIAL_BANDWIDTH = 2500000;

    explicit ZQChunkOutputStream(uint8_t modeBits);
    ~ZQChunkOutputStream();
    ZQChunkOutputStream(const ZQChunkOutputStream&) = delete;
    ZQChunkOutputStream& operator=(const ZQChunkOutputStream&) = delete;

    void setSendFunction(ZQChunkSendFn send, void* context);
    void setEventFunction(ZQChunkEventFn event, void* context);
    // The clock of the flow control (ZQTime::GetTime unless replaced, for
    // tests); restarts the time of the last acknowledgement.
    void setClock(ZQChunkClockFn clock);

    // Takes the record (weight 1 or more) and gives it the lowest free
    // chunk stream id from 3 on; resets every count and the history.
    void addStream(ZQChunkStreamRecord* record, uint32_t weight, void* argument);
    // Marks the record closed; the next selection removes it (an Abort
    // Message first when its message is in progress).
    void closeStream(ZQChunkStreamRecord* record);

    // Writes the next piece: a handshake piece while the handshake runs,
    // else one chunk (as much of it as the send function takes). wrote
    // tells whether any byte went out. Returns the message whose last chunk
    // has just gone out (control messages are applied and released here).
    plq::ZQMessagePtr writeChunks(bool& wrote);

    // Handles the input stream's events 1, 2, 6, 7, 8, 9, 10 and 13; true
    // when handled. Messages of events 2 and 9 are KVRCore messages.
    bool onStreamEvent(int event, intptr_t arg1, intptr_t arg2);
    // Queues a User Control message (type 4): 2-byte event type, 4-byte
    // value.
    void sendUserControl(const uint8_t bytes[6]);
    // Queues a Set Chunk Size (positive, below 2^31) on chunk stream 2; the
    // outgoing chunk size changes once it is written.
    void setChunkSize(uint32_t size);

    // Creates the input cipher (decrypting RC4 with the first 16 bytes of
    // key) past its first 1536 keystream bytes; the owner installs it in
    // its input stream (inputCipher). A second call is an assertion.
    void decryptInput(const uint8_t* key);
    // The input cipher; lives as long as the writer.
    RC4* inputCipher();

    // State, for the owner and for tests.
    HandshakeState handshakeState();
    bool outputEncrypted();
    // A key exchange the peer asked for and we accepted has failed: the
    // writer sends nothing more and the owner closes the connection.
    bool failed();
    uint32_t chunkSize();
    uint32_t bandwidth();
    uint64_t bytesSent();
    uint64_t sendLimit();

    // The lock; the owner may hold it around several calls.
    ZQThreadOnlyMutex& lock() { return m_lock; }

private:
    struct Piece;

    static bool controlSource(plq::ZQMessagePtr& out, void* context, void* argument, uint32_t* streamId,
                              uint32_t* timestamp);

    // Chunk writing (zqchunkstream.cpp).
    plq::ZQMessagePtr writeChunk(bool& wrote) REQUIRES(m_lock);
    ZQChunkStreamRecord* select() REQUIRES(m_lock);
    bool fetch(ZQChunkStreamRecord& record) REQUIRES(m_lock);
    void takeMessage(ZQChunkStreamRecord& record) REQUIRES(m_lock);
    void removeClosed() REQUIRES(m_lock);
    void resetCounts() REQUIRES(m_lock);
    void buildHeader(ZQChunkStreamRecord& record) REQUIRES(m_lock);
    plq::ZQMessagePtr finishChunk(ZQChunkStreamRecord& record) REQUIRES(m_lock);
    void queueControl(uint8_t type, uint32_t value) REQUIRES(m_lock);
    void queueAbort(uint32_t id) REQUIRES(m_lock);
    // Offers bytes [position, length) of a piece; true when all of it is
    // out. Encrypts first when the output cipher exists.
    bool sendPiece(const uint8_t* bytes, uint32_t length, uint32_t& position, ZQObject* keepAlive, uint32_t flags,
                   bool& wrote) REQUIRES(m_lock);
    bool throttled() REQUIRES(m_lock);
    void onAcknowledgement(uint32_t sequence) REQUIRES(m_lock);
    void onPeerBandwidth(uint32_t value, uint8_t limitType) REQUIRES(m_lock);

    // Handshake (zqchunkhandshake.cpp).
    void writeHandshake(bool& wrote) REQUIRES(m_lock);
    void onVersion(int version) REQUIRES(m_lock);
    void onFirstBlock(const uint8_t* block, uint32_t millis) REQUIRES(m_lock);
    void onSecondBlock(const uint8_t* block) REQUIRES(m_lock);
    void onPresetKey(const uint8_t* key, uint32_t skip) REQUIRES(m_lock);
    void buildFirstBlock() REQUIRES(m_lock);
    void abandonKeyExchange() REQUIRES(m_lock);
    void raise(int event, intptr_t arg1, intptr_t arg2) REQUIRES(m_lock);

    ZQThreadOnlyMutex m_lock;

    // Chunk writing. Lists own their records.
    ZQChunkStreamRecord* m_streams GUARDED_BY(m_lock);
    ZQChunkStreamRecord* m_current GUARDED_BY(m_lock);
    ZQChunkStreamRecord* m_control GUARDED_BY(m_lock);
    ZQChunkSendFn m_send GUARDED_BY(m_lock);
    void* m_sendContext GUARDED_BY(m_lock);
    uint32_t m_history[100] GUARDED_BY(m_lock);
    uint32_t m_historyIndex GUARDED_BY(m_lock);
    uint32_t m_totalWeight GUARDED_BY(m_lock);
    // 2 basic header (with the message header and extended timestamp, one
    // piece here), 5 data; 0 when no chunk is current.
    int m_chunkState GUARDED_BY(m_lock);
    uint32_t m_position GUARDED_BY(m_lock);
    uint8_t m_chunkHeader[18] GUARDED_BY(m_lock);
    uint32_t m_chunkHeaderLength GUARDED_BY(m_lock);
    uint32_t m_chunkData GUARDED_BY(m_lock);
    uint32_t m_chunkSize GUARDED_BY(m_lock);
    // A Set Chunk Size queued and not yet written (0: none).
    uint32_t m_queuedChunkSize GUARDED_BY(m_lock);
    std::deque<plq::ZQMessagePtr> m_protocolQueue GUARDED_BY(m_lock);
    std::deque<plq::ZQMessagePtr> m_userQueue GUARDED_BY(m_lock);
    ZQChunkEventFn m_event GUARDED_BY(m_lock);
    void* m_eventContext GUARDED_BY(m_lock);

    // Flow control. Byte counts are 64-bit so they neither wrap after
    // 4 GiB nor overflow in the allowance; wire values stay 32-bit.
    uint32_t m_bandwidth GUARDED_BY(m_lock);
    uint32_t m_peerSequence GUARDED_BY(m_lock);
    uint64_t m_bytesSent GUARDED_BY(m_lock);
    bool m_ackPending GUARDED_BY(m_lock);
    uint64_t m_sentAtLastAck GUARDED_BY(m_lock);
    uint64_t m_sendLimit GUARDED_BY(m_lock);
    uint32_t m_lastAckTime GUARDED_BY(m_lock);
    bool m_lastLimitHard GUARDED_BY(m_lock);
    ZQChunkClockFn m_clock GUARDED_BY(m_lock);

    // Handshake and encryption.
    HandshakeState m_handshake GUARDED_BY(m_lock);
    bool m_firstBlockSent GUARDED_BY(m_lock);
    std::unique_ptr<uint8_t[]> m_reply GUARDED_BY(m_lock);
    uint32_t m_replyLeft GUARDED_BY(m_lock);
    uint8_t m_version GUARDED_BY(m_lock);
    uint8_t m_modeBits;
    // The peer asked for encryption (6) and the mode bits let us answer 6.
    bool m_encryptionAgreed GUARDED_BY(m_lock);
    bool m_failed GUARDED_BY(m_lock);
    std::unique_ptr<DiffieHellman> m_keyExchange GUARDED_BY(m_lock);
    uint8_t m_ownKey[128] GUARDED_BY(m_lock);
    uint8_t m_peerKey[128] GUARDED_BY(m_lock);
    uint8_t m_secret[128] GUARDED_BY(m_lock);
    std::unique_ptr<RC4> m_outputCipher GUARDED_BY(m_lock);
    // The block encrypted pieces are offered in.
    ZQMemoryPtr m_scratch GUARDED_BY(m_lock);
    std::unique_ptr<RC4> m_inputCipher GUARDED_BY(m_lock);
    uint8_t m_firstBlock[1536] GUARDED_BY(m_lock);
    uint32_t m_firstDigest GUARDED_BY(m_lock);
    // Progress through the version byte and the first block (0 to 1537).
    uint32_t m_firstPosition GUARDED_BY(m_lock);
};

#endif
