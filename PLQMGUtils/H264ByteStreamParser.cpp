/*
 * Cuts a byte stream into NAL units by searching it for start codes. addData appends to one flat
 * buffer, then calls searchFirstNAL until no further unit is complete, queueing a record of buffer
 * indexes for each hit. readData and dropNals take records off the front but leave the bytes in
 * place; that space comes back when a later addData runs short and flushData slides the kept bytes
 * down. m_scanPos divides the bytes already cut into units from those still being searched, and
 * the saved search offsets count from it.
 */
#include "PLQMGUtils/H264ByteStreamParser.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Every diagnostic of the parser leaves through here, so that it can be
// routed to the gateway logger in one place.
void logAssertion(const char* file, int line)
{
    std::fprintf(stderr, "KVR ASSERT [%s:%d]\n", file, line);
}

#define H264_PARSER_ASSERT_LINE() logAssertion(__FILE__, __LINE__)

} // namespace

H264ByteStreamParser::H264ByteStreamParser()
    : m_buffer(new (std::nothrow) unsigned char[kInitialCapacity]),
      m_held(0),
      m_scanPos(0),
      m_capacity(kInitialCapacity),
      m_searchUnit(0),
      m_searchFrom(0)
{
    // With capacity 0 the room test in addData can't pass and realloc has nothing to double, so a
    // parser without a buffer refuses data and never touches the null pointer.
    if (!m_buffer) {
        m_capacity = 0;
        H264_PARSER_ASSERT_LINE();
    }
}

H264ByteStreamParser::~H264ByteStreamParser()
{
    delete[] m_buffer;
}

bool H264ByteStreamParser::addData(const unsigned char* bytes, unsigned int length)
{
    if (length > 0 && !bytes) {
        H264_PARSER_ASSERT_LINE();
        return false;
    }
    // The 64-bit sum keeps a huge length from wrapping past the test.
    auto fits = [&] { return uint64_t{m_held} + length < m_capacity; };
    if (!fits()) {
        flushData();
        if (!fits()) {
            realloc();
            if (!fits()) {
                H264_PARSER_ASSERT_LINE();
                return false;
            }
        }
    }
    if (length > 0)
        std::memcpy(m_buffer + m_held, bytes, length);
    m_held += length;

    uint32_t offset = 0;
    uint32_t size = 0;
    while (searchFirstNAL(offset, size)) {
        const uint32_t first = m_scanPos + offset;
        // For 00 00 01 65 88 84 21 00 00 01 09 the search gives offset 3 and size 4: type 0x65 &
        // 0x1F = 5, first 3, last 6. m_scanPos then becomes 7, in front of the next start code,
        // which the next search needs to see.
        m_nals.push_back(NalRecord{m_buffer[first] & 0x1Fu, first, first + size - 1});
        m_scanPos = first + size;
    }
    return true;
}

unsigned int H264ByteStreamParser::getCurrentNalCount() const
{
    return static_cast<unsigned int>(m_nals.size());
}

unsigned int H264ByteStreamParser::getNalTypeAtPosition(unsigned int position) const
{
    if (position >= m_nals.size())
        return 0;
    return m_nals[position].type;
}

unsigned int H264ByteStreamParser::readData(unsigned int count, unsigned char*& data)
{
    data = nullptr;
    if (count == 0 || count > m_nals.size())
        return 0;
    // Both indexes must be read before the records are erased. Records 3..6 and 10..19 taken
    // together give 19 - 3 + 1 = 17 bytes.
    const uint32_t first = m_nals.front().first;
    const uint32_t last = m_nals[count - 1].last;
    data = m_buffer + first;
    m_nals.erase(m_nals.begin(), m_nals.begin() + count);
    return last - first + 1;
}

bool H264ByteStreamParser::dropNals(unsigned int count)
{
    if (count > m_nals.size())
        return false;
    m_nals.erase(m_nals.begin(), m_nals.begin() + count);
    return true;
}

void H264ByteStreamParser::resetParser()
{
    m_held = 0;
    m_scanPos = 0;
    m_searchUnit = 0;
    m_searchFrom = 0;
    m_nals.clear();
}

bool H264ByteStreamParser::realloc()
{
    if (m_capacity >= kMaxCapacity)
        return false;
    const uint64_t doubled = uint64_t{m_capacity} * 2;
    const uint32_t grown = static_cast<uint32_t>(doubled < kMaxCapacity ? doubled : kMaxCapacity);
    if (grown <= m_capacity)
        return false;
    unsigned char* block = new (std::nothrow) unsigned char[grown];
    if (!block)
        return false;
    std::memcpy(block, m_buffer, m_capacity);
    delete[] m_buffer;
    m_buffer = block;
    m_capacity = grown;
    return true;
}

void H264ByteStreamParser::flushData()
{
    // The cut never passes m_scanPos, so the subtractions below can't wrap. The saved search
    // offsets need no shift, being relative to m_scanPos.
    const uint32_t cut = m_nals.empty() ? m_scanPos : getStartIndexOfFirstNal();
    if (cut == 0)
        return;
    if (cut == m_held) {
        m_held = 0;
        m_scanPos = 0;
        return;
    }
    std::memmove(m_buffer, m_buffer + cut, m_held - cut);
    m_held -= cut;
    m_scanPos -= cut;
    shiftNalPosition(cut);
}

int64_t H264ByteStreamParser::searchFirstNALDelimiter(const unsigned char* p, uint32_t n,
                                                      uint32_t* stoppedAt)
{
    uint32_t i = 0;
    while (i < n) {
        if (p[i] != 0) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j < n && p[j] == 0)
            ++j;
        if (j == n) {
            // The zero run may still become a start code.
            *stoppedAt = i;
            return -1;
        }
        if (p[j] == 0x01 && j - i >= 2)
            return j;
        i = j + 1;
    }
    *stoppedAt = n;
    return -1;
}

bool H264ByteStreamParser::searchFirstNAL(uint32_t& offset, uint32_t& length)
{
    const unsigned char* p = m_buffer + m_scanPos;
    const uint32_t n = m_held - m_scanPos;
    // cur: offset of the current unit's first byte (past its start code);
    // from: where the start-code walk goes on. Both survive between calls.
    uint32_t cur = m_searchUnit;
    uint32_t from = m_searchFrom;
    for (;;) {
        uint32_t stopped = 0;
        const int64_t found = searchFirstNALDelimiter(p + from, n - from, &stopped);
        if (found < 0) {
            m_searchUnit = cur;
            // The scan stops at the start of a trailing zero run, so a start code split between
            // two addData calls is still found.
            m_searchFrom = from + stopped;
            return false;
        }
        const uint32_t one = from + static_cast<uint32_t>(found);
        if (one <= cur + 4) {
            // The start code that opens the current unit.
            cur = from = one + 1;
            continue;
        }
        // The unit ends at the last non-zero byte before this start code.
        int64_t last = int64_t{one} - 1;
        // The index is signed because the walk can step to cur - 1, which is -1 when cur is 0.
        // Reaching it means that only zeros lay before the start code, and no unit is recorded.
        while (last >= int64_t{cur} && p[last] == 0)
            --last;
        if (last < int64_t{cur}) {
            cur = from = one + 1;
            continue;
        }
        offset = cur;
        length = static_cast<uint32_t>(last - cur + 1);
        m_searchUnit = 0;
        m_searchFrom = 0;
        return true;
    }
}

uint32_t H264ByteStreamParser::getStartIndexOfFirstNal() const
{
    return m_nals.empty() ? 0 : m_nals.front().first;
}

void H264ByteStreamParser::shiftNalPosition(uint32_t by)
{
    for (NalRecord& r : m_nals) {
        r.first -= by;
        r.last -= by;
    }
}
