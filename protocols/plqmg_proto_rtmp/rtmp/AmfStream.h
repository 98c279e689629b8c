// AmfStream: reads or writes AMF0, one code path per type, with the
// positional readers and the value skipper that message dispatch uses.
//
// A read stream borrows the caller's bytes and never fails hard: past the
// end it yields zeros, empty texts and the object-end marker and sets the
// overrun flag. Input is bounded: containers nest at most kMaxDepth deep
// and a strict array's count cannot exceed the bytes that remain, so any
// input costs memory and time in proportion to its length. The containers
// a read stream makes belong to it and go with it, unless the caller takes
// them with takeContainers(). A write stream owns its growing buffer.
// One thread at a time.
#ifndef KVR_PROTO_RTMP_AMFSTREAM_H
#define KVR_PROTO_RTMP_AMFSTREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfValue.h"

class AmfStream {
public:
    static constexpr int kMaxDepth = 64;

    // A write stream with an empty buffer.
    AmfStream();
    // A read stream over the caller's bytes, which must outlive it.
    AmfStream(const uint8_t* data, size_t size);
    ~AmfStream();
    AmfStream(const AmfStream&) = delete;
    AmfStream& operator=(const AmfStream&) = delete;

    bool isReading() const { return m_reading; }
    bool overrun() const { return m_overrun; }
    size_t position() const { return m_pos; }
    // Bytes left to read (0 past the end).
    size_t remaining() const { return m_pos < m_size ? m_size - m_pos : 0; }
    // Written bytes (write) or the input (read).
    const uint8_t* data() const { return m_data; }
    size_t size() const { return m_reading ? m_size : m_pos; }

    // Primitives, big-endian; read or write by the stream's mode.
    void byte(uint8_t& value);
    void u16(uint16_t& value);
    void u32(uint32_t& value);
    void number(double& value);
    // Text with a 16-bit length (the caller keeps it within 65535 bytes).
    void shortString(std::string& text);
    // Text with a 32-bit length.
    void longString(std::string& text);
    void raw(uint8_t* bytes, size_t count);
    void writeRaw(const void* bytes, size_t count);

    // Reads or writes one value; a name, when given (write) or wanted
    // (read, non-null), comes first as a 16-bit-length text. Returns the
    // marker written or read; AMF_OBJECT_END once the input has overrun.
    int value(AmfValue& value, std::string* name = nullptr);
    // The same, then the reference table starts afresh.
    int topValue(AmfValue& value, std::string* name = nullptr);
    // Write mode only: writes one value without copying it.
    int write(const AmfValue& value, const std::string* name = nullptr);
    void resetReferences();

    // Positional readers for dispatch.
    // The next marker without consuming it; AMF_OBJECT_END at the end.
    int peekMarker() const;
    // A string value (marker 2 or 12). Any other marker leaves the
    // position and returns false.
    bool readString(std::string& text);
    // A number value (marker 0) truncated toward zero to 32 bits (clamped
    // to that range; NaN gives 0). Any other marker returns false.
    bool readInt(int32_t& value);
    // Passes over one value; returns its marker, AMF_OBJECT_END at the end.
    int skipValue();
    // A 16-bit-length text without a marker.
    std::string readShortString();

    // Hands the containers made while reading to the caller.
    std::vector<std::unique_ptr<AmfObject>> takeContainers();

private:
    bool need(size_t count);
    bool grow(size_t count);
    int readValue(AmfValue& value, std::string* name, int depth);
    int writeValue(const AmfValue& value, const std::string* name);
    void readProperties(AmfObject& object, int depth);
    int skip(int depth);
    void skipProperties(int depth);
    AmfObject* makeContainer();
    int findReference(const AmfObject* container) const;

    bool m_reading;
    bool m_overrun = false;
    uint8_t* m_data = nullptr;
    size_t m_pos = 0;
    size_t m_size = 0;
    std::vector<AmfObject*> m_references;
    std::vector<std::unique_ptr<AmfObject>> m_made;
};

#endif
