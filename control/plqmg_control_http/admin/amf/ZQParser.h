// ZQParser: AMF0 (and, behind the marker 0x11, AMF3) reading and writing of
// ZQAmfValue trees. A parser is built either for writing (it owns a
// growing output buffer) or for reading (it walks a given byte range); one
// routine per marker serves both directions.
//
// Outside input is read defensively: running past the input, a length or
// count above the bytes left, a reference to a container still being read
// (which would make a container contain itself) and nesting deeper than
// kMaxDepth all count as short input: the error flag is set and the
// position jumps to the end (or ZQBreakConnection 0xC0000405 is thrown when
// throwOnShortInput is on). An unknown marker always throws
// ZQBreakConnection 0xC0000405. When writing, a container met again inside
// itself is written as an empty container of its kind, so the output never
// holds a reference that would make it contain itself.
//
// Threads: a parser belongs to one thread at a time; it has no locks.
#ifndef KVR_CONTROL_HTTP_ADMIN_AMF_ZQPARSER_H
#define KVR_CONTROL_HTTP_ADMIN_AMF_ZQPARSER_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "PLQMGUtils/ZQMBString.h"
#include "control/plqmg_control_http/admin/amf/ZQAmfValue.h"

namespace plq {
class ZQMessage;
}

class ZQParser {
public:
    static constexpr uint32_t BREAK_CODE = 0xC0000405;
    // Containers nested deeper than this are refused when reading.
    static constexpr int kMaxDepth = 64;
    // The marker transferValue returns on object end, short input or an
    // allocation failure.
    static constexpr uint8_t END_MARKER = 9;

    // A writing parser (empty buffer).
    ZQParser();
    // A reading parser over length bytes at data (not copied: they must
    // outlive the parser).
    ZQParser(const uint8_t* data, int length);
    // A reading parser over a message's payload; for the AMF3 types 15, 16
    // and 17 (type & 0x5F) the format byte in front is skipped.
    explicit ZQParser(const plq::ZQMessage& message);
    ZQParser(const ZQParser&) = delete;
    ZQParser& operator=(const ZQParser&) = delete;
    virtual ~ZQParser();

    // Writes (name when given, then marker and value) or reads (into name
    // when given, then the value). Returns the marker, or END_MARKER when
    // the error flag is set after a read or an allocation failed (a writing
    // parser then moves back to where the call began).
    uint8_t transferValue(ZQAmfValue& value, ZQMBString* name = nullptr);
    // Releases and empties the object and traits tables.
    void clearTables();
    // Reads past one value without building it; the marker, END_MARKER at
    // the end of the input.
    uint8_t skipValue();

    int limit() const { return m_limit; }
    int remaining() const { return m_limit - m_position; }
    int position() const { return m_position; }
    void setPosition(int position);
    bool hasError() const { return m_error != 0; }
    bool isWriting() const { return m_writing != 0; }
    void setThrowOnShortInput(bool on) { m_throwOnShortInput = on; }
    int getObjectEncoding() const { return m_objectEncoding; }
    void setObjectEncoding(int encoding) { m_objectEncoding = encoding; }
    // A writing parser's bytes: position() of them.
    const uint8_t* data() const { return m_buffer; }

    // Primitives (big-endian). A read past the input fails as described
    // above and yields 0 / null.
    uint8_t readU8();
    uint16_t readU16();
    uint32_t readU32();
    uint64_t readU64();
    double readDouble();
    // Pointer to n input bytes, null when fewer are left.
    const uint8_t* readBytes(int n);
    // A length-prefixed (16-bit when marker is 2, else 32-bit) string as a
    // new std::malloc'ed zero-terminated copy; *length gets its byte count.
    char* readString(uint8_t marker, int* length);
    // A 16-bit-length string in place; false on short input.
    bool readStringInPlace(const char** text, int* length);
    void writeU8(uint8_t v);
    void writeU16(uint16_t v);
    void writeU32(uint32_t v);
    void writeU64(uint64_t v);
    void writeDouble(double v);
    void writeBytes(const void* bytes, int n);
    // 16-bit length for marker 2 (and member names), 32-bit otherwise.
    void writeString(uint8_t marker, const char* text, int n);

    void beginSection(uint16_t tag, bool longForm);
    void endSection();

protected:
    void fail();

private:
    class DepthGuard;

    uint8_t chooseMarker(const ZQAmfValue& value);
    void transferMarker(uint8_t marker, ZQAmfValue& value);
    void transferName(ZQMBString& name);
    void transferObject(uint8_t marker, ZQAmfValue& value);
    void transferMembers(ZQDataArray* container, int from);
    void transferStrictArray(ZQAmfValue& value);
    void writeEmptyContainer(uint8_t marker);
    int registerObject(ZQDataArray* container);
    int findObject(const ZQDataArray* container) const;
    bool onPath(const ZQDataArray* container) const;
    void ensureRoom(int n);
    void skipMembers(int depth);
    uint8_t skipValueAt(int depth);

    // AMF3 (ZQParserAmf3.cpp).
    void transferAmf3(ZQAmfValue& value);
    uint8_t chooseAmf3Marker(const ZQAmfValue& value) const;
    uint32_t readU29();
    void writeU29(uint32_t v);
    void transferAmf3String(ZQMBString& text);
    void transferAmf3Date(ZQAmfValue& value);
    void transferAmf3Xml(uint8_t marker, ZQAmfValue& value);
    void transferAmf3Bytes(ZQAmfValue& value);
    void transferAmf3Array(ZQAmfValue& value);
    void transferAmf3Object(ZQAmfValue& value);
    bool writeAmf3Shortcut(ZQDataArray* container, bool object);
    // Name and value pairs up to the empty name.
    void writeAmf3Members(ZQDataArray* container, int from);
    // False on short input.
    bool readAmf3Members(ZQDataArray* container);
    // The objects entry idx when it exists, is not being read and has the
    // kind; null otherwise (a missing entry fails as short input).
    ZQDataArray* amf3Reference(uint32_t index, int kind);
    void registerWrapper(int kind, const char* member, const ZQAmfValue& value);

    int32_t m_error;
    int32_t m_writing;
    bool m_throwOnShortInput;
    uint8_t* m_buffer;
    int32_t m_position;
    int32_t m_limit;
    uint16_t m_sectionTag;
    int32_t m_sectionStart;
    bool m_sectionLong;
    int32_t m_objectEncoding;
    std::vector<ZQMBString> m_amf3Strings;
    std::vector<ZQDataArray*> m_objects;
    int32_t m_nextObjectIndex;
    std::vector<ZQDataArray*> m_amf3Traits;

    // Lookups over the tables when writing.
    std::unordered_map<const ZQDataArray*, int> m_objectIndex;
    std::unordered_map<std::string, int> m_amf3StringIndex;
    // Containers being read or written, innermost last.
    std::vector<const ZQDataArray*> m_path;
};

#endif
