// ZQInputStream: the input side of one RTMP connection. The owner hands it
// each received buffer (setBuffer), takes out every complete message
// (getMessage, detachMessage) and runs the acknowledgement check of its
// ZQChunkInputStream after each buffer.
//
// A message returned after an Abort Message from the peer has its aborted
// word set and fewer payload bytes than its length: owners test
// getAborted() before handling a message.
//
// Threads: no lock inside; one thread at a time per connection. Events run
// on the calling thread.
#ifndef KVR_PLQMGUTILS_ZQINPUTSTREAM_H
#define KVR_PLQMGUTILS_ZQINPUTSTREAM_H

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQChunkInputStream.h"
#include "PLQMGUtils/ZQMessage.h"

class ZQInputStream {
public:
    ZQInputStream();
    virtual ~ZQInputStream();
    ZQInputStream(const ZQInputStream&) = delete;
    ZQInputStream& operator=(const ZQInputStream&) = delete;

    // The next input: the stream keeps its own window onto the same block
    // and advances its start as bytes are consumed.
    void setBuffer(const ZQBuffer& buffer);
    const ZQBuffer& getBuffer() const { return m_buffer; }
    ZQChunkInputStream& getChunkInputStream() { return m_chunk; }

    // Parses until one message is complete or the input runs out. True when
    // a message waits in the slot (detachMessage) and no error is set. more:
    // whether unread input remains (true when an aborted message was
    // returned; false after an earlier error). error: the sticky error
    // state, after which the owner closes the connection.
    bool getMessage(bool& more, bool& error);
    // The slot's message; the slot gets a new empty message.
    ZQMessagePtr detachMessage();
    // See ZQChunkInputStream::getPartialMessage.
    ZQMessagePtr getPartialMessage(void*& cursor) { return m_chunk.getPartialMessage(cursor); }

    // The read function installed in the reassembler: copies from the
    // input buffer of the ZQInputStream given as context.
    static int DoRead(void* context, uint8_t* destination, int count, bool* more);

private:
    ZQBuffer m_buffer;
    ZQMessagePtr m_message;
    ZQChunkInputStream m_chunk;
};

#endif
