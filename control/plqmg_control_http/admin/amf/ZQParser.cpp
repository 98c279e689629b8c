/*
 * Converts ZQAmfValue trees to and from AMF bytes over a single buffer, position and limit.
 * Control enters at transferValue, which handles the optional name and the marker and passes the
 * body to transferMarker; containers go on to the object or strict array routine, which calls
 * transferValue again for each member. Reader and writer number containers in the order they are
 * met, and references rely on that numbering, so containers must be registered before their
 * members are handled. Containers still open are on m_path, which is how cycles are noticed. After
 * a failed read the error flag stays set and the position is at the limit, so outer loops unwind.
 */
#include "control/plqmg_control_http/admin/amf/ZQParser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "PLQMGUtils/ZQAssert.h"
#include "PLQMGUtils/ZQException.h"
#include "control/plqmg_control_http/admin/amf/ZQParser_internal.h"
#include "control/plqmg_control_http/util/zqmessage.h"

// The do/while wrapper makes the macro a single statement, so it can stand in an if without
// braces. Execution carries on after the check if DumpAssertMessage returns.
#define ZQPARSER_ASSERT(cond)                         \
    do {                                              \
        if (!(cond))                                  \
            DumpAssertMessage(__FILE__, __LINE__);    \
    } while (0)

ZQParser::ZQParser()
    : m_error(0), m_writing(1), m_throwOnShortInput(false), m_buffer(nullptr), m_position(0), m_limit(0),
      m_sectionTag(0), m_sectionStart(0), m_sectionLong(false), m_objectEncoding(0), m_nextObjectIndex(0)
{
}

ZQParser::ZQParser(const uint8_t* data, int length) : ZQParser()
{
    // Clearing m_writing is also what keeps the destructor from freeing the caller's bytes. The
    // const_cast only lets both modes share one pointer member.
    m_writing = 0;
    m_buffer = const_cast<uint8_t*>(data);
    m_limit = data == nullptr || length < 0 ? 0 : length;
}

ZQParser::ZQParser(const plq::ZQMessage& message) : ZQParser(message.getData(), static_cast<int>(message.getLength()))
{
    uint8_t type = message.getTypeByte() & 0x5F;
    // The test on m_limit keeps the position within the limit for an empty payload.
    if ((type == 15 || type == 16 || type == 17) && m_limit > 0)
        m_position = 1;
}

ZQParser::~ZQParser()
{
    clearTables();
    if (m_writing)
        std::free(m_buffer);
}

void ZQParser::clearTables()
{
    // Entries can be null, because an empty container written in place of a real one still takes a
    // table slot.
    for (ZQDataArray* c : m_objects)
        if (c != nullptr)
            c->_release();
    for (ZQDataArray* c : m_amf3Traits)
        if (c != nullptr)
            c->_release();
    m_objects.clear();
    m_amf3Traits.clear();
    m_objectIndex.clear();
    m_nextObjectIndex = 0;
}

// In a writing parser m_limit is the buffer's capacity, not the number of bytes written, so the
// clamp allows positions up to that capacity.
void ZQParser::setPosition(int position)
{
    m_position = std::clamp(position, 0, m_limit);
}

void ZQParser::fail()
{
    if (m_throwOnShortInput)
        throw ZQBreakConnection(BREAK_CODE);
    // Only the first failure is reported; later ones on the same parser just keep the flag set.
    if (!m_error)
        DumpAssertMessage(__FILE__, __LINE__);
    m_error = 1;
    // With nothing remaining, each later read of one or more bytes fails too, and loops that test
    // remaining() stop.
    m_position = m_limit;
}

// Makes sure n bytes fit at the position. Capacity doubles up to 65536 and then grows by 65536 a
// step, with a minimum of 256. If that is still too small, the need plus 1024 is taken: an empty
// buffer asked for 1000 bytes gets 2024. The sum is made in 64 bits so that position plus n cannot
// overflow.
void ZQParser::ensureRoom(int n)
{
    int64_t need = int64_t(m_position) + n;
    if (need <= m_limit)
        return;
    if (need > 0x7FFFFFFF - 2048)
        throw ZQOutOfMemory();
    int64_t cap = m_limit <= 65536 ? int64_t(m_limit) * 2 : int64_t(m_limit) + 65536;
    cap = std::max<int64_t>(cap, 256);
    if (cap < need)
        cap = need + 1024;
    uint8_t* fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(cap)));
    if (fresh == nullptr)
        throw ZQOutOfMemory();
    // Only bytes before the position survive a move. Code that steps back to patch earlier output,
    // as endSection does, must stay inside room already allocated, so that this copy is not
    // reached.
    if (m_position > 0)
        std::memcpy(fresh, m_buffer, static_cast<size_t>(m_position));
    std::free(m_buffer);
    m_buffer = fresh;
    m_limit = static_cast<int32_t>(cap);
}

uint8_t ZQParser::readU8()
{
    ZQPARSER_ASSERT(!m_writing);
    if (remaining() < 1) {
        fail();
        return 0;
    }
    return m_buffer[m_position++];
}

uint16_t ZQParser::readU16()
{
    const uint8_t* p = readBytes(2);
    return p == nullptr ? 0 : static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ZQParser::readU32()
{
    const uint8_t* p = readBytes(4);
    if (p == nullptr)
        return 0;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint64_t ZQParser::readU64()
{
    const uint8_t* p = readBytes(8);
    if (p == nullptr)
        return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The eight bytes are taken as the bit pattern of the double, and memcpy moves them without
// breaking the aliasing rules.
double ZQParser::readDouble()
{
    uint64_t bits = readU64();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

const uint8_t* ZQParser::readBytes(int n)
{
    ZQPARSER_ASSERT(!m_writing);
    if (n < 0 || remaining() < n) {
        fail();
        return nullptr;
    }
    const uint8_t* p = m_buffer + m_position;
    m_position += n;
    return p;
}

char* ZQParser::readString(uint8_t marker, int* length)
{
    *length = 0;
    uint32_t n = marker == 2 ? readU16() : readU32();
    if (m_error)
        return nullptr;
    // This is compared unsigned and before any allocation: a length of 0x80000000 or more would
    // turn negative as an int, and a false length would otherwise ask for a huge block.
    if (n > static_cast<uint32_t>(remaining())) {
        fail();
        return nullptr;
    }
    const uint8_t* p = readBytes(static_cast<int>(n));
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr)
        throw ZQOutOfMemory();
    if (n > 0)
        std::memcpy(copy, p, n);
    copy[n] = 0;
    *length = static_cast<int>(n);
    return copy;
}

// The text points into the input and has no terminating zero, so it must be used together with the
// length and only while the input exists. On failure it is an empty string with length 0, which
// lets callers go on without a null check.
bool ZQParser::readStringInPlace(const char** text, int* length)
{
    *text = "";
    *length = 0;
    uint16_t n = readU16();
    if (m_error)
        return false;
    const uint8_t* p = readBytes(n);
    if (p == nullptr)
        return false;
    *text = reinterpret_cast<const char*>(p);
    *length = n;
    return true;
}

void ZQParser::writeU8(uint8_t v)
{
    ZQPARSER_ASSERT(m_writing);
    ensureRoom(1);
    m_buffer[m_position++] = v;
}

void ZQParser::writeU16(uint16_t v)
{
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    writeBytes(b, 2);
}

void ZQParser::writeU32(uint32_t v)
{
    uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    writeBytes(b, 4);
}

void ZQParser::writeU64(uint64_t v)
{
    uint8_t b[8];
    // Filled from the last byte back, so the lowest eight bits end up last and the output is
    // big-endian.
    for (int i = 7; i >= 0; --i) {
        b[i] = uint8_t(v);
        v >>= 8;
    }
    writeBytes(b, 8);
}

void ZQParser::writeDouble(double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    writeU64(bits);
}

void ZQParser::writeBytes(const void* bytes, int n)
{
    ZQPARSER_ASSERT(m_writing);
    // Returning here lets an empty string or block be written with a null pointer, which memcpy
    // must not be given.
    if (n <= 0)
        return;
    ensureRoom(n);
    std::memcpy(m_buffer + m_position, bytes, static_cast<size_t>(n));
    m_position += n;
}

void ZQParser::writeString(uint8_t marker, const char* text, int n)
{
    if (marker == 2) {
        if (n > 0xFFFF) {
            // The 16-bit length cannot say more: the text is cut so that
            // the stream stays readable.
            DumpAssertMessage(__FILE__, __LINE__);
            n = 0xFFFF;
        }
        writeU16(static_cast<uint16_t>(n));
    } else {
        writeU32(static_cast<uint32_t>(n));
    }
    writeBytes(text, n);
}

// Reserves the header with zeros, because the length is not known until endSection. A non-zero
// m_sectionTag marks a section as open, so sections cannot nest and a tag must not be 0.
void ZQParser::beginSection(uint16_t tag, bool longForm)
{
    ZQPARSER_ASSERT(m_sectionTag == 0);
    m_sectionTag = tag;
    m_sectionStart = m_position;
    m_sectionLong = longForm;
    writeU16(0);
    if (longForm)
        writeU32(0);
}

// Goes back to fill in the header and then returns to the end of the content. The tag takes the
// upper ten bits and the length the lower six: tag 9 with 5 bytes gives 0x0245. A low part of 0x3F
// means that a 32-bit length follows, so the short form can hold at most 62 bytes.
void ZQParser::endSection()
{
    int header = m_sectionLong ? 6 : 2;
    int end = m_position;
    int length = end - m_sectionStart - header;
    m_position = m_sectionStart;
    if (m_sectionLong) {
        writeU16(static_cast<uint16_t>((m_sectionTag << 6) | 0x3F));
        writeU32(static_cast<uint32_t>(length));
    } else {
        ZQPARSER_ASSERT(length < 63);
        writeU16(static_cast<uint16_t>((m_sectionTag << 6) | (length & 0x3F)));
    }
    m_position = end;
    m_sectionTag = 0;
}

// Gives the container the next reference index and holds a use on it until clearTables. A null
// container also uses up an index, which keeps later indexes in step with a reader. When writing,
// emplace keeps the first index if the same container is registered again.
int ZQParser::registerObject(ZQDataArray* container)
{
    int index = m_nextObjectIndex++;
    if (static_cast<int>(m_objects.size()) <= index) {
        m_objects.reserve(static_cast<size_t>(index) + 11);
        m_objects.resize(static_cast<size_t>(index) + 1, nullptr);
    }
    if (container != nullptr) {
        container->_use();
        if (m_objects[index] != nullptr)
            m_objects[index]->_release();
        if (m_writing)
            m_objectIndex.emplace(container, index);
    }
    m_objects[index] = container;
    return index;
}

// The map is filled only by a writing parser, so when reading the result is always -1.
int ZQParser::findObject(const ZQDataArray* container) const
{
    if (container == nullptr)
        return -1;
    auto it = m_objectIndex.find(container);
    return it == m_objectIndex.end() ? -1 : it->second;
}

bool ZQParser::onPath(const ZQDataArray* container) const
{
    return container != nullptr && std::find(m_path.begin(), m_path.end(), container) != m_path.end();
}

uint8_t ZQParser::chooseMarker(const ZQAmfValue& value)
{
    ZQDataArray* c = value.getObject();
    // A container that is still open is not referred to, since that would make it contain itself.
    // It keeps its own marker, and the container routine then finds it on the path and writes it
    // empty.
    bool referable = c != nullptr && findObject(c) >= 0 && !onPath(c);
    switch (value.getType()) {
    case ZQAmfValue::NUMBER:
        return 0x00;
    case ZQAmfValue::BOOLEAN:
        return 0x01;
    case ZQAmfValue::STRING:
        // The short string form has a 16-bit length, so 65535 bytes still use 0x02 and 65536 bytes
        // switch to 0x0C.
        return value.textLength() > 0xFFFF ? 0x0C : 0x02;
    case ZQAmfValue::OBJECT:
    case ZQAmfValue::TYPED_OBJECT:
        return referable ? 0x07 : value.getType();
    case ZQAmfValue::ECMA_ARRAY:
    case ZQAmfValue::STRICT_ARRAY:
        // With encoding 3 arrays move to AMF3 behind 0x11, while plain and typed objects keep
        // their AMF0 markers.
        if (m_objectEncoding == 3)
            return 0x11;
        return referable ? 0x07 : value.getType();
    case ZQAmfValue::NULL_VALUE:
        return 0x05;
    case ZQAmfValue::UNDEFINED:
        return 0x06;
    case ZQAmfValue::DATE:
        return m_objectEncoding == 3 ? 0x11 : 0x0B;
    case ZQAmfValue::XML:
        return m_objectEncoding == 3 ? 0x11 : 0x0F;
    case ZQAmfValue::AMF3_OBJECT:
        return 0x11;
    case ZQAmfValue::BYTES:
        return m_objectEncoding == 3 ? 0x11 : 0x20;
    case ZQAmfValue::INT64:
        return 0x22;
    default:
        return 0x0D;
    }
}

void ZQParser::transferName(ZQMBString& name)
{
    if (m_writing) {
        writeString(2, name.c_str(), name.size());
        return;
    }
    const char* text;
    int n;
    if (readStringInPlace(&text, &n))
        name.copyString(n, text);
    else
        name.copyString(0, "");
}

// The name goes before the marker, as members are laid out in the stream. Both kinds of allocation
// failure end here, at the innermost value being handled, so an enclosing member loop sees
// END_MARKER and stops. On a read such a failure does not set the error flag. ZQBreakConnection is
// not caught and reaches the caller.
uint8_t ZQParser::transferValue(ZQAmfValue& value, ZQMBString* name)
{
    int start = m_position;
    try {
        uint8_t marker;
        if (m_writing) {
            if (name != nullptr)
                transferName(*name);
            marker = chooseMarker(value);
            writeU8(marker);
            transferMarker(marker, value);
            return marker;
        }
        if (name != nullptr)
            transferName(*name);
        marker = readU8();
        if (m_error)
            return END_MARKER;
        transferMarker(marker, value);
        return m_error ? END_MARKER : marker;
    } catch (const ZQOutOfMemory&) {
    } catch (const std::bad_alloc&) {
    }
    if (m_writing)
        m_position = start;
    return END_MARKER;
}

void ZQParser::transferMarker(uint8_t marker, ZQAmfValue& value)
{
    switch (marker) {
    case 0x00:
        if (m_writing) {
            writeDouble(value.getNumber());
        } else {
            double d = readDouble();
            if (!m_error)
                value.setNumber(d);
        }
        return;
    case 0x01:
        if (m_writing) {
            writeU8(value.getBoolean() ? 1 : 0);
        } else {
            uint8_t b = readU8();
            // Only the byte 1 counts as true; 2 or 0xFF reads as false.
            if (!m_error)
                value.setBoolean(b == 1);
        }
        return;
    case 0x02:
    case 0x04:
    case 0x0C:
    case 0x0F: {
        // Maps the marker to the width of its length field: 0x04 is read like a short string with
        // 16 bits, and 0x0F like a long string with 32 bits.
        uint8_t lengthMarker = marker == 0x0F ? 0x0C : (marker == 0x04 ? 0x02 : marker);
        if (m_writing) {
            writeString(lengthMarker, value.getString(), value.textLength());
            return;
        }
        // The pooled copy is made straight from the input.
        uint32_t n = lengthMarker == 0x02 ? readU16() : readU32();
        const uint8_t* p = nullptr;
        if (!m_error) {
            if (n > static_cast<uint32_t>(remaining()))
                fail();
            else
                p = readBytes(static_cast<int>(n));
        }
        const char* text = reinterpret_cast<const char*>(p);
        int length = p == nullptr ? 0 : static_cast<int>(n);
        if (marker == 0x0F)
            value.setXml(text, length);
        else
            value.setString(text, length);
        return;
    }
    case 0x05:
        if (!m_writing)
            value.setNull();
        return;
    case 0x06:
    case 0x0D:
        if (!m_writing)
            value.clear();
        return;
    case 0x07:
        if (m_writing) {
            int index = findObject(value.getObject());
            writeU16(index < 0 ? 0xFFFF : static_cast<uint16_t>(index));
        } else {
            uint16_t index = readU16();
            if (m_error)
                return;
            // An index with no entry, or with a null one, leaves the value as it was and is not an
            // error. Only a reference to a container still being read fails.
            if (index < m_objects.size() && m_objects[index] != nullptr) {
                if (onPath(m_objects[index]))
                    fail();
                else
                    value.setEcmaArray(m_objects[index]);
            }
        }
        return;
    case 0x03:
    case 0x08:
    case 0x10:
        transferObject(marker, value);
        return;
    case 0x0A:
        transferStrictArray(value);
        return;
    case 0x0B:
        if (m_writing) {
            writeDouble(value.getDateMillis());
            writeU16(static_cast<uint16_t>(value.getTimeZone()));
        } else {
            double ms = readDouble();
            uint16_t zone = readU16();
            if (!m_error)
                value.setDate(ms, zone);
        }
        return;
    case 0x11:
        transferAmf3(value);
        return;
    case 0x20:
        if (m_writing) {
            ZQMemory* m = value.getMemory();
            // The end is cut to the block's capacity and the begin to that end, so the range stays
            // inside the memory. With capacity 100, begin 20 and end 150, 80 bytes are written.
            uint32_t end = m == nullptr ? 0 : std::min(value.getEnd(), m->getCapacity());
            uint32_t begin = std::min(value.getBegin(), end);
            writeU32(end - begin);
            if (end > begin)
                writeBytes(m->getData() + begin, static_cast<int>(end - begin));
        } else {
            uint32_t n = readU32();
            if (m_error)
                return;
            // Checked before the block is allocated, so the allocation is never larger than the
            // input that is left.
            if (n > static_cast<uint32_t>(remaining())) {
                fail();
                return;
            }
            ZQMemoryPtr block(new ZQMemory(n, nullptr));
            const uint8_t* p = readBytes(static_cast<int>(n));
            if (n > 0)
                std::memcpy(block->getData(), p, n);
            value.setBytes(block, 0, n);
        }
        return;
    case 0x22:
        if (m_writing) {
            writeU64(static_cast<uint64_t>(value.getInt64()));
        } else {
            uint64_t v = readU64();
            if (!m_error)
                value.setInt64(static_cast<int64_t>(v));
        }
        return;
    case 0x09:
        return;
    default:
        if (m_writing)
            return;
        // The size of an unknown value cannot be known, so there is no point at which reading
        // could resume.
        throw ZQBreakConnection(BREAK_CODE);
    }
}

// Writes the smallest body a reader accepts for the marker. A strict array is just a count of 0;
// the others need the empty name and end marker, and 0x10 also needs a class name.
void ZQParser::writeEmptyContainer(uint8_t marker)
{
    registerObject(nullptr);
    if (marker == 0x0A) {
        writeU32(0);
        return;
    }
    if (marker == 0x08)
        writeU32(0);
    else if (marker == 0x10)
        writeString(2, "Object", 6);
    writeU16(0);
    writeU8(0x09);
}

// Handles name and value pairs up to the end mark, which is an empty name followed by 0x09. A
// reader takes that mark as one more member: the name reads as "", transferValue returns 9, and
// the slot made for it is removed. A member cut off by short input is dropped the same way.
void ZQParser::transferMembers(ZQDataArray* c, int from)
{
    if (m_writing) {
        for (int i = from; i < c->size(); ++i) {
            if (transferValue(c->valueAt(i), &c->nameAt(i)) == END_MARKER)
                break;
        }
        writeU16(0);
        writeU8(0x09);
        return;
    }
    // Each member is read straight into a new last slot, dropped again at
    // the end marker. The slots stay put meanwhile: nested reads never add
    // to a container on the path.
    for (;;) {
        int at = c->size();
        ZQMBString& name = c->nameAt(at);
        if (transferValue(c->valueAt(at), &name) == END_MARKER) {
            c->removeLast();
            break;
        }
    }
}

void ZQParser::transferObject(uint8_t marker, ZQAmfValue& value)
{
    if (m_writing) {
        ZQDataArray* c = value.getObject();
        if (c == nullptr || onPath(c)) {
            writeEmptyContainer(marker);
            return;
        }
        DepthGuard guard(*this, c);
        if (!guard.ok()) {
            writeEmptyContainer(marker);
            return;
        }
        // Registered before the members, so an outer container has a lower index than those inside
        // it, as it has in a reader.
        registerObject(c);
        int from = 0;
        if (marker == 0x10) {
            // A typed object carries its class name as a first member called "constructor". It
            // goes out in the class name field and is left out of the members; the reading branch
            // puts it back in the same place.
            if (c->size() > 0 && c->getName(0) == "constructor") {
                const ZQAmfValue& cls = c->valueAt(0);
                writeString(2, cls.getString(), cls.textLength());
                from = 1;
            } else {
                writeString(2, "Object", 6);
            }
        } else if (marker == 0x08) {
            // The member count, as the AMF0 format defines the field:
            // decoders that size the array by it read nothing otherwise.
            writeU32(static_cast<uint32_t>(c->size()));
        }
        transferMembers(c, from);
        return;
    }
    ZQDataArrayPtr c(new ZQDataArray());
    DepthGuard guard(*this, c.Ptr());
    // Returning before setContainer leaves the value untouched when the nesting is refused.
    if (!guard.ok())
        return;
    c->setKind(marker);
    value.setContainer(c.Ptr(), marker);
    registerObject(c.Ptr());
    if (marker == 0x10) {
        const char* text;
        int n;
        readStringInPlace(&text, &n);
        ZQAmfValue cls;
        cls.setString(text, n);
        c->append("constructor", cls);
    } else if (marker == 0x08) {
        // The count is read only to move past it; the end marker decides how many members there
        // are.
        readU32();
    }
    if (!m_error)
        transferMembers(c.Ptr(), 0);
}

void ZQParser::transferStrictArray(ZQAmfValue& value)
{
    if (m_writing) {
        ZQDataArray* c = value.getObject();
        if (c == nullptr || onPath(c)) {
            writeEmptyContainer(0x0A);
            return;
        }
        DepthGuard guard(*this, c);
        if (!guard.ok()) {
            writeEmptyContainer(0x0A);
            return;
        }
        registerObject(c);
        writeU32(static_cast<uint32_t>(c->size()));
        for (int i = 0; i < c->size(); ++i)
            if (transferValue(c->valueAt(i)) == END_MARKER)
                break;
        return;
    }
    ZQDataArrayPtr c(new ZQDataArray());
    DepthGuard guard(*this, c.Ptr());
    if (!guard.ok())
        return;
    value.setEcmaArray(c.Ptr());
    registerObject(c.Ptr());
    uint32_t count = readU32();
    if (m_error)
        return;
    // Each element needs at least its marker byte, so a count above the bytes left cannot be met.
    // Testing it here also limits the reserve below.
    if (count > static_cast<uint32_t>(remaining())) {
        fail();
        return;
    }
    c->reserve(static_cast<int>(count));
    char name[16];
    for (uint32_t i = 0; i < count; ++i) {
        int at = c->size();
        if (transferValue(c->valueAt(at)) == END_MARKER) {
            c->removeLast();
            break;
        }
        // Elements get their index as name, "0", "1" and so on, so the array can be used like one
        // with named members. Sixteen bytes are enough for the ten digits of the largest 32-bit
        // index.
        int n = std::snprintf(name, sizeof name, "%u", i);
        c->nameAt(at).copyString(n, name);
    }
}

uint8_t ZQParser::skipValue()
{
    return skipValueAt(0);
}

// Follows the layout that transferMembers reads, without storing anything. The end mark needs no
// case of its own: its empty name skips 0 bytes, and skipValueAt then returns 9.
void ZQParser::skipMembers(int depth)
{
    while (!m_error) {
        uint16_t n = readU16();
        readBytes(n);
        if (m_error || skipValueAt(depth) == END_MARKER)
            return;
    }
}

uint8_t ZQParser::skipValueAt(int depth)
{
    // Running out of input exactly between values is a normal end, so the error flag is not set
    // here.
    if (remaining() <= 0)
        return END_MARKER;
    uint8_t marker = readU8();
    switch (marker) {
    case 0x00:
        readBytes(8);
        break;
    case 0x01:
        readBytes(1);
        break;
    case 0x07:
        readBytes(2);
        break;
    case 0x0B:
        // A date is an 8-byte time followed by a 2-byte zone.
        readBytes(10);
        break;
    case 0x02:
    case 0x04:
        readBytes(readU16());
        break;
    case 0x0C: {
        uint32_t n = readU32();
        if (n > static_cast<uint32_t>(remaining())) {
            fail();
            return END_MARKER;
        }
        readBytes(static_cast<int>(n));
        break;
    }
    case 0x03:
    case 0x08:
    case 0x10:
    case 0x0A:
        // The depth is passed as a parameter, because skipping builds no containers that could be
        // put on m_path. The limit bounds the recursion.
        if (depth >= kMaxDepth) {
            fail();
            return END_MARKER;
        }
        if (marker == 0x0A) {
            uint32_t n = readU32();
            // Bounds the loop below by the size of the input, since an element takes at least one
            // byte.
            if (n > static_cast<uint32_t>(remaining())) {
                fail();
                return END_MARKER;
            }
            for (uint32_t i = 0; i < n && !m_error; ++i)
                skipValueAt(depth + 1);
        } else {
            if (marker == 0x08)
                readU32();
            else if (marker == 0x10)
                readBytes(readU16());
            skipMembers(depth + 1);
        }
        break;
    default:
        break;
    }
    return m_error ? END_MARKER : marker;
}
