// SmootherQueue: a fixed 4096-byte ring that re-frames audio. Producers push
// blocks of any size, consumers take blocks of the size they need; a block
// goes in whole or not at all and a partial frame is never handed out.
//
// It neither allocates nor locks: a queue belongs to one codec object or one
// stream and is used by one thread at a time. Copying copies the ring.
#pragma once

class SmootherQueue {
public:
    static constexpr int kCapacity = 4096;

    explicit SmootherQueue(int frameSize);

    // Empties the ring and sets a new default frame size.
    void resetSmootherQueue(int frameSize);

    // Queues length bytes: 0, or -1 (nothing queued) when they do not fit,
    // which also prints " Out of smoother space\n". A negative length or a
    // null pointer with a positive length is refused with -1.
    int feedData(const unsigned char* bytes, int length);

    // Takes count bytes (the frame size when count is 0) into dest: the
    // number taken, or -1 (nothing taken) when fewer are held.
    int readData(unsigned char* dest, unsigned int count);
    int readData(unsigned char* dest);

    // The number of bytes held; prints nothing.
    int printLen() const;

    int getSize() const;

private:
    int m_frameSize;
    unsigned char m_ring[kCapacity];
    int m_held;
    int m_writePos; // 0..4096; the oldest byte sits at (m_writePos - m_held) mod 4096
};
