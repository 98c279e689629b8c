// KVRBuffer: the core's fixed-capacity byte FIFO (a leg's DTMF queue, the
// re-framing of audio between codecs, a file's audio buffer). KVRFile: the
// abstract base of file formats that a plug-in supplies through a file
// factory.
//
// Threads: neither class locks. A buffer or a file belongs to one object
// whose users serialise their calls.
//
// Ownership: a KVRFile is made by its plug-in's factory and deleted through
// its virtual destructor, so the plug-in's own code frees it.
#ifndef KVR_CORE_PLQMGBUFFER_H
#define KVR_CORE_PLQMGBUFFER_H

#include <cstdint>
#include <cstdio>

#include "PLQMGUtils/ZQString.h"
#include "core/KVRTypes.h"

class KVRBuffer {
public:
    // size bytes from the C heap, zero-filled. Size 0, or a failed
    // allocation, leaves a buffer of capacity 0 that refuses every write.
    explicit KVRBuffer(unsigned int size);
    ~KVRBuffer();

    // Two buffers must never share one block.
    KVRBuffer(const KVRBuffer&) = delete;
    KVRBuffer& operator=(const KVRBuffer&) = delete;

    // Bytes held.
    unsigned int inuse() const { return m_inUse; }
    // Capacity in bytes.
    unsigned int len() const { return m_capacity; }

    // Takes up to n bytes from the front into dest; the number taken. A
    // null dest is reported as an assertion and takes nothing.
    unsigned int read(void* dest, unsigned int n);
    // Appends all n bytes or none: the new in-use count, or 0 when they do
    // not fit (the bytes held are then unchanged, though they may have been
    // moved to the front of the storage). A write of 0 bytes returns the
    // in-use count.
    unsigned int write(const void* src, unsigned int n);
    // Drops up to n bytes from the front; the in-use count left.
    unsigned int remove(unsigned int n);
    // Empties the buffer; the whole capacity is free for one write again.
    void zero();

private:
    unsigned char* m_storage;
    unsigned char* m_readPos;    // first unread byte
    unsigned int m_inUse;
    unsigned int m_writeOffset;  // == (m_readPos - m_storage) + m_inUse
    unsigned int m_capacity;
};

// A file format. The six operations a format supplies come first, in the
// system's slot order; the core calls the first four only through the
// wrappers below.
class KVRFile {
public:
    // Flags 0, a 65536-byte audio buffer, no stream.
    KVRFile();
    // Closes the stream when one is set, then frees the audio buffer.
    virtual ~KVRFile();

    KVRFile(const KVRFile&) = delete;
    KVRFile& operator=(const KVRFile&) = delete;

    virtual KVRStatus doOpen(const ZQString& name, unsigned int flags) = 0;
    virtual KVRStatus doClose() = 0;
    // *length holds the bytes wanted on entry and the bytes delivered on
    // return.
    virtual KVRStatus doRead(void* dest, unsigned int* length) = 0;
    // *length holds the bytes offered on entry and the bytes written on
    // return.
    virtual KVRStatus doWrite(const void* src, unsigned int* length) = 0;
    // Has no caller; a format may return anything.
    virtual KVRStatus doReserved() = 0;
    // Asks a recording to cover a gap of the given duration; the record node
    // does not look at the result.
    virtual KVRStatus doFillGap(uint64_t milliseconds) = 0;

    // Stores flags (1 open for playing, 2 for recording), then opens; a
    // failure is logged with the name and its status returned.
    KVRStatus openFile(const ZQString& name, unsigned int flags);
    // A failure is logged and its status returned.
    KVRStatus readFile(void* dest, unsigned int* length);
    KVRStatus writeFile(const void* src, unsigned int* length);
    KVRStatus closeFile();

    void setFlag(unsigned int bits) { m_flags |= bits; }
    unsigned int testFlag(unsigned int bits) const { return m_flags & bits; }
    void clearFlag(unsigned int bits) { m_flags &= ~bits; }

    unsigned int audioBufferRead(void* dest, unsigned int n) { return m_audioBuffer->read(dest, n); }
    unsigned int audioBufferWrite(const void* src, unsigned int n) { return m_audioBuffer->write(src, n); }
    void audioBufferZero() { m_audioBuffer->zero(); }
    unsigned int audioBufferInuse() const { return m_audioBuffer->inuse(); }

protected:
    unsigned int m_flags;
    KVRBuffer* m_audioBuffer;  // owned
    FILE* m_stream;            // the format's open file, or null; owned
};

#endif
