// AMF0 reading and writing.
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
// Short string lengths and reference indexes are both 16 bits wide on the wire.
constexpr size_t kMaxShortString = 65535;
constexpr uint32_t kMaxReferenceIndex = 65535;
} // namespace

AmfStream::AmfStream() : m_reading(false) {}

// Reads the caller's bytes in place, so they must outlive the stream. The const_cast only lets
// both modes share m_data: read mode does not write through it, and the destructor frees it in
// write mode alone. Null data counts as empty.
AmfStream::AmfStream(const uint8_t* data, size_t size)
    : m_reading(true), m_data(const_cast<uint8_t*>(data)), m_size(data != nullptr ? size : 0)
{
}

AmfStream::~AmfStream()
{
    if (!m_reading)
        free(m_data);
}

// Read mode: true when `count` bytes remain. Otherwise the stream overruns
// and the position still moves on, so callers see consistent zeros.
bool AmfStream::need(size_t count)
{
    if (remaining() >= count)
        return true;
    m_overrun = true;
    // Stops at SIZE_MAX, so that a huge count cannot wrap the position back into the buffer.
    m_pos = count > SIZE_MAX - m_pos ? SIZE_MAX : m_pos + count;
    return false;
}

// Write mode: room for `count` more bytes; false (the item is skipped) when
// the buffer cannot grow.
bool AmfStream::grow(size_t count)
{
    // The position never passes the size in write mode, so the subtraction cannot wrap.
    if (count <= m_size - m_pos)
        return true;
    size_t needed = m_pos + count;
    // Doubles up to 64 KiB and then grows in steps of 64 KiB, with 256 bytes as the minimum. An
    // item too big for that gets its own size plus 1024: a full 256-byte buffer that needs 1000
    // more goes to 2280, as 512 would not do.
    size_t capacity = m_size <= 65536 ? m_size * 2 : m_size + 65536;
    if (capacity < 256)
        capacity = 256;
    if (capacity < needed)
        capacity = needed + 1024;
    // When realloc fails the old block is still valid, so m_data is replaced only on success and
    // what was written so far is kept.
    auto* grown = static_cast<uint8_t*>(realloc(m_data, capacity));
    if (grown == nullptr)
        return false;
    m_data = grown;
    m_size = capacity;
    return true;
}

// Like the other primitives, works in both directions: it fills value when reading and stores it
// when writing, so a single call can serve both modes.
void AmfStream::byte(uint8_t& value)
{
    if (m_reading) {
        if (!need(1)) {
            value = 0;
            return;
        }
        value = m_data[m_pos++];
    } else if (grow(1)) {
        m_data[m_pos++] = value;
    }
}

void AmfStream::u16(uint16_t& value)
{
    if (m_reading) {
        if (!need(2)) {
            value = 0;
            return;
        }
        // Most significant byte first, as for all AMF0 numbers: the bytes 01 02 give 258.
        value = uint16_t((m_data[m_pos] << 8) | m_data[m_pos + 1]);
        m_pos += 2;
    } else if (grow(2)) {
        m_data[m_pos++] = uint8_t(value >> 8);
        m_data[m_pos++] = uint8_t(value);
    }
}

void AmfStream::u32(uint32_t& value)
{
    if (m_reading) {
        if (!need(4)) {
            value = 0;
            return;
        }
        const uint8_t* p = m_data + m_pos;
        value = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        m_pos += 4;
    } else if (grow(4)) {
        uint8_t* p = m_data + m_pos;
        p[0] = uint8_t(value >> 24);
        p[1] = uint8_t(value >> 16);
        p[2] = uint8_t(value >> 8);
        p[3] = uint8_t(value);
        m_pos += 4;
    }
}

// Moves the bits of the double through an integer, which makes the byte order independent of the
// host: 1.0 is written as 3F F0 followed by six zero bytes.
void AmfStream::number(double& value)
{
    uint64_t bits = 0;
    if (m_reading) {
        if (!need(8)) {
            value = 0;
            return;
        }
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | m_data[m_pos++];
        memcpy(&value, &bits, 8);
    } else if (grow(8)) {
        memcpy(&bits, &value, 8);
        for (int i = 7; i >= 0; --i)
            m_data[m_pos++] = uint8_t(bits >> (8 * i));
    }
}

// A 16-bit length and then the bytes, without a marker. Writing cuts the text at 65535 bytes;
// reading leaves it empty when the announced length runs past the end.
void AmfStream::shortString(std::string& text)
{
    if (m_reading) {
        uint16_t length = 0;
        u16(length);
        text.clear();
        if (need(length)) {
            text.assign(reinterpret_cast<const char*>(m_data + m_pos), length);
            m_pos += length;
        }
        return;
    }
    size_t length = text.size() > kMaxShortString ? kMaxShortString : text.size();
    // Room for length and text is made in one step, so the item is written whole or not at all; a
    // length without its text would make readers misparse everything after it.
    if (!grow(2 + length))
        return;
    uint16_t header = uint16_t(length);
    u16(header);
    memcpy(m_data + m_pos, text.data(), length);
    m_pos += length;
}

void AmfStream::longString(std::string& text)
{
    if (m_reading) {
        uint32_t length = 0;
        u32(length);
        text.clear();
        if (need(length)) {
            text.assign(reinterpret_cast<const char*>(m_data + m_pos), length);
            m_pos += length;
        }
        return;
    }
    // The limit matters only where size_t is wider than 32 bits.
    size_t length = text.size() > 0xFFFFFFFFu ? 0xFFFFFFFFu : text.size();
    if (!grow(4 + length))
        return;
    uint32_t header = uint32_t(length);
    u32(header);
    memcpy(m_data + m_pos, text.data(), length);
    m_pos += length;
}

void AmfStream::raw(uint8_t* bytes, size_t count)
{
    if (m_reading) {
        if (!need(count)) {
            memset(bytes, 0, count);
            return;
        }
        memcpy(bytes, m_data + m_pos, count);
        m_pos += count;
    } else {
        writeRaw(bytes, count);
    }
}

void AmfStream::writeRaw(const void* bytes, size_t count)
{
    // An empty block returns before memcpy, so bytes may be null when count is 0.
    if (m_reading || count == 0 || !grow(count))
        return;
    memcpy(m_data + m_pos, bytes, count);
    m_pos += count;
}

// Only the numbering restarts. Containers made by reading stay alive in m_made, so values that
// point to them remain valid.
void AmfStream::resetReferences()
{
    m_references.clear();
}

int AmfStream::value(AmfValue& value, std::string* name)
{
    return m_reading ? readValue(value, name, 0) : writeValue(value, name);
}

int AmfStream::write(const AmfValue& value, const std::string* name)
{
    return m_reading ? int(AMF_OBJECT_END) : writeValue(value, name);
}

// Treats the value as a reference scope of its own, whereas value and write keep the table, so
// that later values can refer to containers in earlier ones.
int AmfStream::topValue(AmfValue& value, std::string* name)
{
    int marker = this->value(value, name);
    resetReferences();
    return marker;
}

// Containers are matched by address, not by content. One stored past index 65535 cannot be
// expressed in 16 bits, so it is not found and gets written out in full again.
int AmfStream::findReference(const AmfObject* container) const
{
    for (size_t i = 0; i < m_references.size() && i <= kMaxReferenceIndex; ++i)
        if (m_references[i] == container)
            return int(i);
    return -1;
}

// The container enters the reference table before its contents are read. Its index thus precedes
// those of nested containers, as in writeValue, and a nested value may refer back to it.
AmfObject* AmfStream::makeContainer()
{
    m_made.push_back(std::make_unique<AmfObject>(5));
    AmfObject* container = m_made.back().get();
    m_references.push_back(container);
    return container;
}

// Values and the reference table hold plain pointers to these containers, so the caller must keep
// them for as long as either is used.
std::vector<std::unique_ptr<AmfObject>> AmfStream::takeContainers()
{
    return std::move(m_made);
}

// Writes the optional name, the marker and the payload, and returns the marker used, which can
// differ from the value's type: a long string or a repeated container gets another one.
int AmfStream::writeValue(const AmfValue& value, const std::string* name)
{
    if (name != nullptr) {
        // shortString takes a modifiable reference because it also reads, hence the copy of the
        // const name.
        std::string copy = *name;
        shortString(copy);
    }
    uint8_t marker = AMF_UNSUPPORTED;
    switch (value.type()) {
    case AMF_STRING: {
        // Built with an explicit length, so zero bytes inside the text survive. A text of 70000
        // bytes is written as a long string instead of being cut.
        std::string text(value.getString(), size_t(value.getStringLength()));
        marker = text.size() <= kMaxShortString ? AMF_STRING : AMF_LONG_STRING;
        byte(marker);
        if (marker == AMF_STRING)
            shortString(text);
        else
            longString(text);
        return marker;
    }
    case AMF_NUMBER: {
        marker = AMF_NUMBER;
        double number = value.number();
        byte(marker);
        this->number(number);
        return marker;
    }
    case AMF_BOOLEAN: {
        marker = AMF_BOOLEAN;
        uint8_t flag = value.boolean() ? 1 : 0;
        byte(marker);
        byte(flag);
        return marker;
    }
    case AMF_NULL:
    case AMF_UNDEFINED:
    case AMF_SWITCH_TO_AMF3:
        marker = uint8_t(value.type());
        byte(marker);
        return marker;
    case AMF_DATE: {
        marker = AMF_DATE;
        double milliseconds = value.number();
        uint16_t zone = uint16_t(value.timeZone());
        byte(marker);
        number(milliseconds);
        u16(zone);
        return marker;
    }
    case AMF_XML_DOCUMENT: {
        marker = AMF_XML_DOCUMENT;
        // The document's text is not written; the reader gets an empty one.
        std::string empty;
        byte(marker);
        longString(empty);
        return marker;
    }
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
    case AMF_STRICT_ARRAY:
    case AMF_TYPED_OBJECT:
        break;
    default:
        byte(marker);
        return marker;
    }

    AmfObject* container = value.getContainer();
    // A container already written in this scope takes just three bytes, marker and index.
    int reference = container != nullptr ? findReference(container) : -1;
    if (reference >= 0) {
        marker = AMF_REFERENCE;
        uint16_t index = uint16_t(reference);
        byte(marker);
        u16(index);
        return marker;
    }
    // Must come before the children are written: a container that holds itself then ends in a
    // reference instead of endless recursion.
    if (container != nullptr)
        m_references.push_back(container);
    marker = uint8_t(value.type());
    byte(marker);
    size_t count = container != nullptr ? container->count() : 0;
    // Strict arrays have a real count and neither names nor an end marker, so they return before
    // the closing sequence below.
    if (marker == AMF_STRICT_ARRAY) {
        uint32_t n = uint32_t(count);
        u32(n);
        for (size_t i = 0; i < count; ++i)
            writeValue(container->value(i), nullptr);
        return marker;
    }
    size_t first = 0;
    if (marker == AMF_TYPED_OBJECT) {
        std::string className = "Object";
        // A leading property called "constructor" holds the class name, which is where readValue
        // puts it. It goes out as the class name and is then left out of the properties.
        if (count > 0 && container->name(0) == "constructor") {
            className = container->value(0).getString();
            first = 1;
        }
        shortString(className);
    } else if (marker == AMF_ECMA_ARRAY) {
        // The count is always written as 0: readers go by the end marker.
        uint32_t zero = 0;
        u32(zero);
    }
    for (size_t i = first; i < count; ++i)
        writeValue(container->value(i), &container->name(i));
    // An empty name and the end marker close objects, typed objects and ECMA arrays.
    uint16_t emptyName = 0;
    uint8_t end = AMF_OBJECT_END;
    u16(emptyName);
    byte(end);
    return marker;
}

// Stops at the end marker or on an overrun, for which readValue returns the same code. The empty
// name in front of the end marker is read and discarded.
void AmfStream::readProperties(AmfObject& object, int depth)
{
    while (!m_overrun) {
        std::string name;
        AmfValue property;
        if (readValue(property, &name, depth) == AMF_OBJECT_END)
            break;
        object.add(name.c_str(), name.size(), property);
    }
}

// Returns the marker read, or AMF_OBJECT_END for both a real end marker and an overrun; m_overrun
// tells them apart. After an overrun value may be partly filled, for example with a container that
// holds the properties read so far.
int AmfStream::readValue(AmfValue& value, std::string* name, int depth)
{
    if (name != nullptr)
        shortString(*name);
    uint8_t marker = 0;
    byte(marker);
    if (m_overrun)
        return AMF_OBJECT_END;
    switch (marker) {
    case AMF_NUMBER: {
        double number = 0;
        this->number(number);
        value.setNumber(number);
        break;
    }
    case AMF_BOOLEAN: {
        uint8_t flag = 0;
        byte(flag);
        // Only the byte 1 is true; any other value reads as false.
        value.setBoolean(flag == 1);
        break;
    }
    case AMF_STRING:
    case AMF_MOVIECLIP: {
        std::string text;
        shortString(text);
        value.setString(text.data(), text.size());
        break;
    }
    case AMF_LONG_STRING:
    case AMF_XML_DOCUMENT: {
        std::string text;
        longString(text);
        value.setString(text.data(), text.size());
        break;
    }
    case AMF_OBJECT:
    case AMF_TYPED_OBJECT:
    case AMF_ECMA_ARRAY:
    case AMF_STRICT_ARRAY: {
        // Limits the recursion, since nested containers cost the sender only a few bytes but each
        // takes stack space here. Nesting that is too deep ends the read like truncated data.
        if (depth >= kMaxDepth) {
            m_overrun = true;
            return AMF_OBJECT_END;
        }
        AmfObject* container = makeContainer();
        value.setContainer(container, marker);
        if (marker == AMF_TYPED_OBJECT) {
            std::string className;
            shortString(className);
            AmfValue classValue;
            classValue.setString(className.data(), className.size());
            container->add("constructor", classValue);
        }
        if (marker == AMF_OBJECT || marker == AMF_TYPED_OBJECT) {
            readProperties(*container, depth + 1);
            break;
        }
        // An ECMA array's count is read but not used, as its properties run up to the end marker
        // like an object's.
        uint32_t count = 0;
        u32(count);
        if (marker == AMF_ECMA_ARRAY) {
            readProperties(*container, depth + 1);
            break;
        }
        // Every value takes at least its marker byte.
        if (count > remaining()) {
            m_overrun = true;
            return AMF_OBJECT_END;
        }
        for (uint32_t i = 0; i < count && !m_overrun; ++i) {
            AmfValue element;
            if (readValue(element, nullptr, depth + 1) == AMF_OBJECT_END)
                break;
            container->add(nullptr, element);
        }
        break;
    }
    case AMF_REFERENCE: {
        uint16_t index = 0;
        u16(index);
        // An index outside the table leaves value as it was and is not an overrun. The result is
        // typed as an ECMA array, whatever type the container was first read with.
        if (!m_overrun && index < m_references.size())
            value.setContainer(m_references[index], AMF_ECMA_ARRAY);
        break;
    }
    case AMF_DATE: {
        double milliseconds = 0;
        uint16_t zone = 0;
        number(milliseconds);
        u16(zone);
        // The zone travels as 16 unsigned bits and is signed again here: 0xFFC4 becomes -60.
        value.setDate(milliseconds, int16_t(zone));
        break;
    }
    case AMF_NULL:
        value.setNull();
        break;
    case AMF_UNDEFINED:
    case AMF_UNSUPPORTED:
        value.clear();
        break;
    case AMF_OBJECT_END:
        return AMF_OBJECT_END;
    default:
        // The payload length of an unknown marker cannot be known, so nothing more is consumed and
        // the caller gets the marker to decide on.
        return marker;
    }
    return m_overrun ? int(AMF_OBJECT_END) : int(marker);
}

// Does not move the position. AMF_OBJECT_END also stands for no data and for write mode, so
// callers that must tell these apart check remaining() too.
int AmfStream::peekMarker() const
{
    if (!m_reading || remaining() == 0)
        return AMF_OBJECT_END;
    return m_data[m_pos];
}

// On false nothing has been consumed, so the caller can try another type. True means only that the
// marker matched; a truncated text comes back empty with the overrun set.
bool AmfStream::readString(std::string& text)
{
    int marker = peekMarker();
    if (remaining() == 0 || (marker != AMF_STRING && marker != AMF_LONG_STRING))
        return false;
    ++m_pos;
    if (marker == AMF_STRING)
        shortString(text);
    else
        longString(text);
    return true;
}

bool AmfStream::readInt(int32_t& value)
{
    if (remaining() == 0 || peekMarker() != AMF_NUMBER)
        return false;
    ++m_pos;
    double number = 0;
    this->number(number);
    // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these are
    // handled first: 3e9 gives 2147483647 and NaN gives 0. Other fractions are cut towards zero,
    // -3.9 to -3.
    if (std::isnan(number))
        value = 0;
    else if (number >= 2147483647.0)
        value = 2147483647;
    else if (number <= -2147483648.0)
        value = int32_t(-2147483647 - 1);
    else
        value = int32_t(number);
    return true;
}

std::string AmfStream::readShortString()
{
    std::string text;
    // Without this check shortString would append an empty string to a stream being written.
    if (m_reading)
        shortString(text);
    return text;
}

// Passes over a value without building anything. Skipped containers do not enter the reference
// table, so the indexes used by later reads do not count them.
int AmfStream::skipValue()
{
    return m_reading ? skip(0) : int(AMF_OBJECT_END);
}

void AmfStream::skipProperties(int depth)
{
    while (!m_overrun && remaining() > 0) {
        uint16_t nameLength = 0;
        u16(nameLength);
        if (need(nameLength))
            m_pos += nameLength;
        if (skip(depth) == AMF_OBJECT_END)
            break;
    }
}

// Has to consume exactly the bytes readValue would for the same marker, or the next value starts
// in the wrong place. Unlike readValue, it does not set the overrun when no data is left at the
// start.
int AmfStream::skip(int depth)
{
    if (remaining() == 0)
        return AMF_OBJECT_END;
    uint8_t marker = m_data[m_pos++];
    auto pass = [this](size_t count) {
        if (need(count))
            m_pos += count;
    };
    switch (marker) {
    case AMF_NUMBER:
        pass(8);
        break;
    case AMF_BOOLEAN:
        pass(1);
        break;
    case AMF_REFERENCE:
        pass(2);
        break;
    case AMF_STRING:
    case AMF_MOVIECLIP: {
        uint16_t length = 0;
        u16(length);
        pass(length);
        break;
    }
    case AMF_LONG_STRING:
    case AMF_XML_DOCUMENT: {
        uint32_t length = 0;
        u32(length);
        pass(length);
        break;
    }
    case AMF_DATE:
        // Eight bytes of time and two of time zone.
        pass(10);
        break;
    case AMF_STRICT_ARRAY:
    case AMF_ECMA_ARRAY:
    case AMF_OBJECT:
    case AMF_TYPED_OBJECT: {
        if (depth >= kMaxDepth) {
            m_overrun = true;
            return AMF_OBJECT_END;
        }
        if (marker == AMF_TYPED_OBJECT) {
            uint16_t length = 0;
            u16(length);
            pass(length);
        }
        uint32_t count = 0;
        if (marker == AMF_STRICT_ARRAY || marker == AMF_ECMA_ARRAY)
            u32(count);
        if (marker != AMF_STRICT_ARRAY) {
            skipProperties(depth + 1);
            break;
        }
        // Each element needs at least one byte, so a count above the remaining bytes is refused
        // before the loop starts.
        if (count > remaining()) {
            m_overrun = true;
            return AMF_OBJECT_END;
        }
        for (uint32_t i = 0; i < count && !m_overrun && remaining() > 0; ++i)
            skip(depth + 1);
        break;
    }
    default:
        // Null, undefined and the end marker have no payload; unknown markers are treated the same
        // way.
        break;
    }
    return marker;
}
