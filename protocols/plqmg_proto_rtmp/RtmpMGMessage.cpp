/*
 * Turns a call-control message into a flat list of strings and back, and encodes and decodes such
 * lists as AMF0 bytes. writeStringArray writes a list through writeString, one call per element;
 * readStringArray reads one through readValue, which enters the recursive pair readValueAt and
 * readPairs. The readers share a cursor, a pointer and a count of bytes left, passed by reference,
 * and check the count before they touch the bytes. Failure travels up as -1, and readValue then
 * leaves the caller's pointer where it was.
 */
#include "protocols/plqmg_proto_rtmp/RtmpMGMessage.h"

#include <cstring>

#include "core/KVRLogger.h"

std::vector<ZQString> RtmpMGMessage::toStringList() const
{
    std::vector<ZQString> list;
    list.reserve(7 + params.size());
    // The order must match the indexes in fromStringList: id at 0, constant at 6, parameters from
    // 7 on.
    list.push_back(ZQString::toString(static_cast<int>(id)));
    list.push_back(sourceId);
    list.push_back(ZQString::toString(static_cast<int>(sourceType)));
    list.push_back(destinationId);
    list.push_back(ZQString::toString(static_cast<int>(destinationType)));
    list.push_back(ZQString::toString(static_cast<int>(kind)));
    list.push_back(ZQString::toString(static_cast<int>(constant)));
    list.insert(list.end(), params.begin(), params.end());
    return list;
}

// Parameters are appended, so start from a message without any. With 9 entries, 7 and 8 become
// parameters; with 5, kind and constant keep their values and the result is false.
bool RtmpMGMessage::fromStringList(const std::vector<ZQString>& list)
{
    size_t n = list.size();
    if (n > 0) id = list[0].atoi();
    if (n > 1) sourceId = list[1];
    if (n > 2) sourceType = list[2].atoi();
    if (n > 3) destinationId = list[3];
    if (n > 4) destinationType = list[4].atoi();
    if (n > 5) kind = list[5].atoi();
    if (n > 6) constant = list[6].atoi();
    for (size_t i = 7; i < n; ++i)
        params.push_back(list[i]);
    return n >= 7;
}

namespace MGCodec {
namespace {

KVRLogger* logger()
{
    return KVRLogger::getInstance();
}

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t be16(const uint8_t* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

double beDouble(const uint8_t* p)
{
    // The bits are assembled by value and then copied, so the bytes 40 59 and six zero bytes give
    // 100.0 whatever the host's byte order.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = (bits << 8) | p[i];
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Malformed input goes to the log, never to the console.
int refuse(const char* what)
{
    logger()->log(RTMP, DEBUG, "MG codec: %s\n", what);
    return -1;
}

int readValueAt(const uint8_t*& data, size_t& remaining, MGValue& out, int depth);

// A 16-bit length and that many bytes.
bool readShortString(const uint8_t*& data, size_t& remaining, std::string& out)
{
    if (remaining < 2)
        return false;
    size_t length = be16(data);
    // Subtracting is possible because at least 2 bytes are known to remain; the unsigned count
    // cannot wrap. The cursor moves on success alone: 00 02 61 62 gives "ab" and advances 4.
    if (remaining - 2 < length)
        return false;
    out.assign(reinterpret_cast<const char*>(data + 2), length);
    data += 2 + length;
    remaining -= 2 + length;
    return true;
}

// Name/value pairs up to the end marker (or a value that yields nothing).
int readPairs(const uint8_t*& data, size_t& remaining, MGValue& out, int depth)
{
    for (;;) {
        // An empty name followed by marker 9 closes the list, so this test must come before a name
        // is read.
        if (remaining >= 3 && data[0] == 0 && data[1] == 0 && data[2] == 9) {
            data += 3;
            remaining -= 3;
            return out.marker;
        }
        if (remaining < 4)
            return refuse("object or ECMA array without its end");
        MGEntry entry;
        if (!readShortString(data, remaining, entry.name))
            return refuse("truncated property name");
        int marker = readValueAt(data, remaining, entry.value, depth + 1);
        if (marker < 0)
            return -1;
        // The pair is dropped, but the list counts as complete, and reading resumes right after
        // this value's marker.
        if (marker == 5 || marker == 6 || marker == 9 || marker > 16) {
            logger()->log(RTMP, DEBUG, "MG codec: property without value ends the list\n");
            return out.marker;
        }
        out.entries.push_back(std::move(entry));
    }
}

int readValueAt(const uint8_t*& data, size_t& remaining, MGValue& out, int depth)
{
    // The outermost value has depth 0, so depth 64 still passes and 65 is refused. This bounds the
    // recursion, whatever the input.
    if (depth > kMaxDepth)
        return refuse("nesting too deep");
    if (remaining < 1)
        return refuse("value missing");
    uint8_t marker = data[0];
    ++data;
    --remaining;
    // Markers above 16 become 6, a value without content: a list of pairs ends there, while a
    // strict array keeps it as an entry.
    if (marker > 16)
        marker = 6;
    out.marker = marker;
    switch (marker) {
    case 0:
        if (remaining < 8)
            return refuse("truncated number");
        out.number = beDouble(data);
        data += 8;
        remaining -= 8;
        return marker;
    case 1:
        if (remaining < 1)
            return refuse("truncated boolean");
        out.boolean = data[0] != 0;
        ++data;
        --remaining;
        return marker;
    case 2:
        if (!readShortString(data, remaining, out.text))
            return refuse("truncated string");
        return marker;
    case 3:
        return readPairs(data, remaining, out, depth);
    case 8:
        if (remaining < 4)
            return refuse("truncated ECMA array count");
        // The stated count is skipped; the end of the pairs decides how many are read.
        data += 4;
        remaining -= 4;
        return readPairs(data, remaining, out, depth);
    case 10: {
        if (remaining < 4)
            return refuse("truncated strict array count");
        uint32_t count = be32(data);
        data += 4;
        remaining -= 4;
        // Every value takes at least its marker byte.
        if (count > remaining)
            return refuse("strict array count above the bytes that remain");
        // The check above bounds this allocation: a count of 4294967295 with 20 bytes left never
        // gets here.
        out.entries.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            MGEntry entry;
            if (readValueAt(data, remaining, entry.value, depth + 1) < 0)
                return -1;
            out.entries.push_back(std::move(entry));
        }
        return marker;
    }
    case 11:
        if (remaining < 10)
            return refuse("truncated date");
        {
            // Milliseconds as a whole number; NaN and values beyond 64 bits
            // read as 0.
            double ms = beDouble(data);
            out.date = (ms > -9.2e18 && ms < 9.2e18) ? static_cast<int64_t>(ms) : 0;
        }
        out.timeZone = static_cast<int16_t>(be16(data + 8));
        data += 10;
        remaining -= 10;
        return marker;
    default:
        return marker;
    }
}

// The index just past the last whole UTF-8 character within limit bytes.
size_t utf8Cut(const char* text, size_t limit)
{
    // The text must be longer than limit, since text[limit] is read. If a three-byte character
    // starts at 10219, byte 10220 is a continuation byte, so the cut steps back to 10219 and the
    // character is left out whole.
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

} // namespace

bool writeString(const char* text, size_t length, uint8_t* buffer, size_t& position, size_t capacity)
{
    if (text == nullptr)
        length = 0;
    if (length > kMaxStringBytes) {
        logger()->log(RTMP, ERROR, "Error to serialize the string, string is too long: %d", static_cast<int>(length));
        length = utf8Cut(text, kMaxStringBytes);
    }
    // Testing the position first keeps the subtraction from wrapping. A null text needs 3 bytes
    // here and is written as an empty string.
    if (position > capacity || capacity - position < 3 + length)
        return false;
    uint8_t* p = buffer + position;
    p[0] = 0x02;
    p[1] = uint8_t(length >> 8);
    p[2] = uint8_t(length);
    if (length > 0)
        std::memcpy(p + 3, text, length);
    position += 3 + length;
    return true;
}

size_t writeStringArray(const std::vector<ZQString>& texts, uint8_t* buffer, size_t position, size_t capacity)
{
    if (position > capacity || capacity - position < 5)
        return position;
    size_t start = position;
    // Room for the marker and the count, which are filled in after the loop because the number of
    // elements that fit is not known before.
    position += 5;
    uint32_t written = 0;
    for (const ZQString& text : texts) {
        // Each element is converted into storage of its own size.
        ZQMBString utf8 = text.toMultiByte();
        if (!writeString(utf8.c_str(), static_cast<size_t>(utf8.size()), buffer, position, capacity)) {
            logger()->log(RTMP, ERROR, " cannot serialize, string is too large. data truncated !");
            break;
        }
        ++written;
        // Measured from the start of the buffer, not of the array. The element that passes 10140
        // is kept, and the log line appears when others remain.
        if (position > kArrayStopPosition) {
            if (written < texts.size())
                logger()->log(RTMP, ERROR, " cannot serialize, string is too large. data truncated !");
            break;
        }
    }
    buffer[start] = 0x0A;
    buffer[start + 1] = uint8_t(written >> 24);
    buffer[start + 2] = uint8_t(written >> 16);
    buffer[start + 3] = uint8_t(written >> 8);
    buffer[start + 4] = uint8_t(written);
    return position;
}

int readValue(const uint8_t*& data, size_t& remaining, MGValue& out)
{
    out = MGValue();
    if (data == nullptr)
        remaining = 0;
    // Copies, so that a read failing inside a nested value does not move the caller's pointer.
    // Null data counts as no bytes and gives -1.
    const uint8_t* p = data;
    size_t left = remaining;
    int marker = readValueAt(p, left, out, 0);
    if (marker < 0) {
        out = MGValue();
        return -1;
    }
    data = p;
    remaining = left;
    return marker;
}

bool readStringArray(const uint8_t*& data, size_t& remaining, std::vector<ZQString>& out)
{
    MGValue value;
    int marker = readValue(data, remaining, value);
    bool ok = marker == 8 || marker == 10;
    if (ok) {
        for (const MGEntry& entry : value.entries) {
            // Strings before the first other element stay in out although the result is false, and
            // the cursor is already past the whole value.
            if (entry.value.marker != 2) {
                ok = false;
                break;
            }
            out.push_back(ZQString(entry.value.text.c_str(), static_cast<int>(entry.value.text.size())));
        }
    }
    if (marker >= 0)
        freeValue(value, marker);
    return ok;
}

// The value is reset for any marker; the marker decides whether a line is logged: 2 logs nothing,
// 5 does.
void freeValue(MGValue& value, int marker)
{
    switch (marker) {
    case 0: case 1: case 2: case 3: case 8: case 10: case 11:
        value = MGValue();
        return;
    default:
        logger()->log(RTMP, ERROR, "cannot free deserialized buffer; unknown type");
        value = MGValue();
    }
}

} // namespace MGCodec
