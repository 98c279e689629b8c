// The eleven header bytes of an RTMP message as both message classes keep
// them, laid out like an FLV tag header: the type byte, the 24-bit length,
// the 32-bit timestamp as its low 24 bits big-endian followed by its top 8
// bits, and the 24-bit stream id, all big-endian.
//
// A plain value; not synchronised (written by the thread that builds the
// message before it is shared).
#ifndef KVR_PLQMGUTILS_ZQMESSAGEHEADER_H
#define KVR_PLQMGUTILS_ZQMESSAGEHEADER_H

#include <cstdint>

struct ZQMessageHeader {
    static const uint32_t SIZE = 11;

    uint8_t bytes[SIZE] = {};

    uint8_t typeByte() const { return bytes[0]; }
    void setTypeByte(uint8_t type) { bytes[0] = type; }
    uint32_t length() const { return uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3]; }
    void setLength(uint32_t n)
    {
        bytes[1] = uint8_t(n >> 16);
        bytes[2] = uint8_t(n >> 8);
        bytes[3] = uint8_t(n);
    }
    uint32_t timestamp() const
    {
        return uint32_t(bytes[7]) << 24 | uint32_t(bytes[4]) << 16 | uint32_t(bytes[5]) << 8 | bytes[6];
    }
    void setTimestamp(uint32_t t)
    {
        bytes[4] = uint8_t(t >> 16);
        bytes[5] = uint8_t(t >> 8);
        bytes[6] = uint8_t(t);
        bytes[7] = uint8_t(t >> 24);
    }
    uint32_t streamId() const { return uint32_t(bytes[8]) << 16 | uint32_t(bytes[9]) << 8 | bytes[10]; }
    // Keeps the low 24 bits.
    void setStreamId(uint32_t id)
    {
        bytes[8] = uint8_t(id >> 16);
        bytes[9] = uint8_t(id >> 8);
        bytes[10] = uint8_t(id);
    }
};

#endif
