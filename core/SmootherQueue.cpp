/*
 * Bytes are copied in at the write position and out from a start worked out from that position and
 * the held count, so no read position is stored. feedData moves both numbers forward, while
 * readData lowers only the held count, which is what frees space. Either one copies in two pieces
 * when its span crosses the end of the ring.
 */
#include "core/SmootherQueue.h"

#include <cstdio>
#include <cstring>

SmootherQueue::SmootherQueue(int frameSize) : m_frameSize(frameSize), m_ring{}, m_held(0), m_writePos(0)
{
}

void SmootherQueue::resetSmootherQueue(int frameSize)
{
    m_frameSize = frameSize;
    m_held = 0;
    m_writePos = 0;
}

int SmootherQueue::feedData(const unsigned char* bytes, int length)
{
    if (length < 0 || (length > 0 && !bytes))
        return -1;
    if (length == 0)
        return 0;
    if (m_held + length > kCapacity) {
        std::fputs(" Out of smoother space\n", stdout);
        return -1;
    }
    if (m_writePos + length <= kCapacity) {
        std::memcpy(m_ring + m_writePos, bytes, static_cast<size_t>(length));
        m_writePos += length;
    } else {
        // A write position left at 4096 gives first = 0 here, so the whole block goes to the
        // start. From 4000, 200 bytes split into 96 and 104.
        const int first = kCapacity - m_writePos;
        std::memcpy(m_ring + m_writePos, bytes, static_cast<size_t>(first));
        std::memcpy(m_ring, bytes + first, static_cast<size_t>(length - first));
        m_writePos = length - first;
    }
    m_held += length;
    return 0;
}

int SmootherQueue::readData(unsigned char* dest, unsigned int count)
{
    const long long wanted = count != 0 ? static_cast<long long>(count) : m_frameSize;
    // A negative frame size would ask for a negative copy.
    if (wanted < 0 || m_held < wanted)
        return -1;
    const int n = static_cast<int>(wanted);
    if (n == 0)
        return 0;
    if (!dest)
        return -1;
    if (m_writePos >= m_held) {
        std::memcpy(dest, m_ring + (m_writePos - m_held), static_cast<size_t>(n));
    } else {
        // With m_writePos 100 and 300 held, the oldest byte is at 3896; a read of 250 takes 200
        // there, then 50 from the start.
        const int oldest = kCapacity - (m_held - m_writePos);
        const int toEnd = kCapacity - oldest;
        if (n > toEnd) {
            std::memcpy(dest, m_ring + oldest, static_cast<size_t>(toEnd));
            std::memcpy(dest + toEnd, m_ring, static_cast<size_t>(n - toEnd));
        } else {
            std::memcpy(dest, m_ring + oldest, static_cast<size_t>(n));
        }
    }
    m_held -= n;
    return n;
}

int SmootherQueue::readData(unsigned char* dest)
{
    return readData(dest, 0);
}

int SmootherQueue::printLen() const
{
    return m_held;
}

int SmootherQueue::getSize() const
{
    return m_frameSize;
}
