// ZQChunkInputStream: the reassembler of the incoming RTMP chunk stream of
// one connection. It pulls bytes through a read function, follows the
// version byte and the handshake blocks, reassembles chunks into whole
// ZQMessage objects, consumes the protocol control messages of chunk
// stream 2 and reports what it learns through the owner's event function.
//
// Everything the peer controls is bounded per connection: at most 512
// chunk stream records, at most 24 MiB allocated to messages in progress
// and aborted ones (a payload starts at min(length, 64 KiB) and doubles as
// bytes arrive), at most 10 MiB per message. Passing a bound, or any other
// fault of the peer, sets the sticky error state; the owner then closes the
// connection.
//
// The encrypted variant is an owner switch, off by default: with it on the
// version byte 6 is taken like 3 (two handshake blocks follow) and 7 like 4,
// 5 and bytes above 7 are refused (logged), and once the owner has
// installed an input cipher every byte read is decrypted before it is
// parsed. The cipher is obfuscation only: nothing here authenticates the
// peer.
//
// Threads: no lock inside. The owner calls it from one thread at a time;
// events run on that thread, inside getMessage and sendAcknowledgement.
// Messages passed to events are valid only during the call.
#ifndef KVR_PLQMGUTILS_ZQCHUNKINPUTSTREAM_H
#define KVR_PLQMGUTILS_ZQCHUNKINPUTSTREAM_H

#include <cstdint>
#include <deque>
#include <memory>

#include "PLQMGUtils/ZQMessage.h"

class RC4;

// Copies up to count bytes to destination; sets *more to whether unread
// bytes remain; returns the count copied.
using ZQChunkReadFn = int (*)(void* context, uint8_t* destination, int count, bool* more);
// (event context, event, argument 1, argument 2); the result is not used.
using ZQChunkEventFn = int (*)(void* context, int event, intptr_t arg1, intptr_t arg2);

class ZQChunkInputStream {
public:
    // Chunk stream ids one connection may use.
    static constexpr uint32_t MAX_CHUNK_STREAMS = 512;
    // Payload bytes allocated to messages in progress and aborted ones.
    static constexpr uint64_t MAX_PENDING_BYTES = 24u * 1024 * 1024;
    // First allocation of a payload; it doubles from there.
    static constexpr uint32_t INITIAL_PAYLOAD = 64 * 1024;

    ZQChunkInputStream(ZQChunkReadFn read, void* readContext);
    ~ZQChunkInputStream();
    ZQChunkInputStream(const ZQChunkInputStream&) = delete;
    ZQChunkInputStream& operator=(const ZQChunkInputStream&) = delete;

    void setEventHandler(ZQChunkEventFn handler, void* context);
    // The owner turns the encrypted variant on when its mode bits allow
    // encryption; before the version byte is read.
    void setEncryptedVariant(bool on) { m_encryptedVariant = on; }
    // The decrypting cipher every later byte runs through (the owner keeps
    // it alive as long as this stream); null stops decrypting. Only with
    // the encrypted variant on; a second cipher is an assertion.
    void setInputCipher(RC4* cipher);

    // Parses until a message of a chunk stream other than 2 is complete or
    // the input runs out. True with the message in result; false when none
    // was completed (or in the error state). Call takeAborted first.
    bool getMessage(ZQMessagePtr& result);
    // The oldest message cut short by an Abort Message (its aborted word
    // set, fewer bytes than its length); false when there is none.
    bool takeAborted(ZQMessagePtr& result);

    // When acknowledgements are on and the unacknowledged bytes exceed the
    // window shifted right by shift, raises event 1 with a message carrying
    // the running total. The owner calls it after each input buffer with 1.
    void sendAcknowledgement(int shift);

    // The next message that has begun on a chunk stream other than 2 and was
    // not handed out this way before, walking the records from cursor (the
    // first one when null); cursor is left at the following record. Empty
    // when none is left.
    ZQMessagePtr getPartialMessage(void*& cursor);

    bool hasError() const { return m_error; }
    signed char getVersion() const { return m_version; }
    uint32_t getChunkSize() const { return m_chunkSize; }
    uint32_t getWindow() const { return m_window; }
    uint32_t getReceived() const { return m_received; }
    uint32_t getAcknowledged() const { return m_acknowledged; }
    bool acknowledgementsOn() const { return m_acksOn; }
    uint32_t chunkStreamCount() const { return m_recordCount; }
    uint64_t pendingBytes() const { return m_pendingBytes; }

private:
    struct Record;
    enum State { READ_BASIC = 1, READ_BASIC_REST = 2, READ_HEADER = 3, READ_EXTENDED = 4, READ_DATA = 5 };

    bool readField(uint8_t* field);
    bool readVersion();
    bool readHandshake();
    Record* findOrMakeRecord(uint32_t id);
    bool startMessage(Record& record);
    bool prepareChunk(Record& record);
    void handleControl(ZQMessage& message);
    void acknowledge(int shift, bool peerWindow);
    void raise(int event, intptr_t arg1, intptr_t arg2);
    void fail();

    Record* m_records;
    uint32_t m_recordCount;
    Record* m_current;
    ZQChunkReadFn m_read;
    void* m_readContext;
    State m_state;
    uint8_t m_basic[3];
    int32_t m_position;
    int32_t m_remaining;
    uint32_t m_chunkSize;
    signed char m_version;
    uint32_t m_handshakeTime;
    uint32_t m_handshakeLeft;
    std::unique_ptr<uint8_t[]> m_handshake;
    void* m_eventContext;
    ZQChunkEventFn m_event;
    uint32_t m_window;
    uint32_t m_acknowledged;
    uint32_t m_received;
    bool m_acksOn;
    bool m_error;
    // Whether the last read request was satisfied in full.
    bool m_readFull;
    std::deque<ZQMessagePtr> m_aborted;
    uint64_t m_pendingBytes;
    bool m_encryptedVariant;
    RC4* m_inputCipher;
};

#endif
