// H264ByteStreamParser: splits an H.264 byte stream in start-code (Annex B)
// form into NAL units. Pieces of any size are appended; a unit is complete
// once the start code of the next one has arrived, so the stream's last unit
// stays pending until more data comes. Units are handed out as spans into
// the parser's own buffer, never copied.
//
// No locking inside: one parser belongs to one stream and one thread at a
// time. Not copyable: it owns its buffer.
#pragma once

#include <cstdint>
#include <deque>

class H264ByteStreamParser {
public:
    H264ByteStreamParser();
    ~H264ByteStreamParser();
    H264ByteStreamParser(const H264ByteStreamParser&) = delete;
    H264ByteStreamParser& operator=(const H264ByteStreamParser&) = delete;

    // Appends length bytes and records every unit that became complete.
    // False (and nothing stored) only when there is no room even after
    // compaction and one doubling of the buffer; true otherwise.
    bool addData(const unsigned char* bytes, unsigned int length);

    unsigned int getCurrentNalCount() const;

    // NAL type (low five bits of the first byte) of the record at the
    // zero-based position; 0 when there is no such record.
    unsigned int getNalTypeAtPosition(unsigned int position) const;

    // Hands out the first count units as one span (from the first unit's
    // first byte to the last unit's last byte, the start codes between them
    // included) and removes their records. Returns the span's length and
    // points data at it; 0 and null when count is 0 or exceeds the records.
    // The span stays valid until the next addData or resetParser.
    unsigned int readData(unsigned int count, unsigned char*& data);

    // Removes the first count records; false (nothing removed) when count
    // exceeds the number held.
    bool dropNals(unsigned int count);

    // Forgets every byte and record; the buffer keeps its capacity.
    void resetParser();

    static constexpr uint32_t kInitialCapacity = 100000;
    static constexpr uint32_t kMaxCapacity = 2000000;

private:
    struct NalRecord {
        uint32_t type;
        uint32_t first; // buffer index of the unit's first byte
        uint32_t last;  // buffer index of its last byte, inclusive
    };

    bool realloc();
    void flushData();
    // Index of the 0x01 byte that ends the first start code in p[0..n), or
    // -1; stoppedAt receives the offset from which a later search over a
    // longer window may resume with the same result.
    static int64_t searchFirstNALDelimiter(const unsigned char* p, uint32_t n, uint32_t* stoppedAt);
    bool searchFirstNAL(uint32_t& offset, uint32_t& length);
    uint32_t getStartIndexOfFirstNal() const;
    void shiftNalPosition(uint32_t by);

    std::deque<NalRecord> m_nals;
    unsigned char* m_buffer;
    uint32_t m_held;
    uint32_t m_scanPos;
    uint32_t m_capacity;
    // Progress of an unfinished unit search, relative to m_scanPos, so that
    // bytes already searched are not searched again when more arrive.
    uint32_t m_searchUnit;
    uint32_t m_searchFrom;
};
