// The call-control message exchanged with the media server applications:
// seven header fields and string parameters, travelling as one AMF0 array
// of strings; and the plug-in's own small AMF0 codec (the MG codec) that
// writes that array and the connect request's extra strings and reads
// arrays and single values back.
//
// A message is built on one thread and handed over through a message queue;
// nobody changes it once it is queued. The codec keeps no state.
#ifndef KVR_PROTO_RTMP_RTMPMGMESSAGE_H
#define KVR_PROTO_RTMP_RTMPMGMESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PLQMGUtils/ZQObject.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQString.h"

// Endpoint types of the header's source and destination type.
enum MGEndpointType {
    MG_ENDPOINT_CALL_LEG = 1,
    MG_ENDPOINT_LEG_SERVICE = 2,
    MG_ENDPOINT_APP_CALL_LEG = 3,
    MG_ENDPOINT_APP_LEG_SERVICE = 4,
    MG_ENDPOINT_CONNECTION_STATUS = 11,
    MG_ENDPOINT_CONTROL_SERVICE = 12,
    MG_ENDPOINT_APP_CONTROL_SERVICE = 13,
};

enum MGMessageKind {
    MG_KIND_NONE = 0,
    MG_KIND_ERROR = 5,
    MG_KIND_STATUS = 6,
    MG_KIND_LEG = 7,
    MG_KIND_LEG_SERVICE_REQUEST = 14,
    MG_KIND_CONTROL_SERVICE_REQUEST = 15,
};

class RtmpMGMessage : public ZQObject {
public:
    RtmpMGMessage() = default;

    void addParam(ZQString param) { params.push_back(param); }
    void addIntParam(int32_t value) { params.push_back(ZQString::toString(static_cast<int>(value))); }
    // Decimal id, source id, source type, destination id, destination type,
    // kind, constant, then the parameters.
    std::vector<ZQString> toStringList() const;
    // The reverse; fields the list does not reach keep their values. True
    // when the list had at least the seven header fields.
    bool fromStringList(const std::vector<ZQString>& list);

    int32_t id = 0;
    ZQString sourceId;
    int32_t sourceType = 0;
    ZQString destinationId;
    int32_t destinationType = 0;
    int32_t kind = 0;
    int32_t constant = 0;
    std::vector<ZQString> params;
};

class RtmpMGMessagePtr : public ZQPtr<RtmpMGMessage> {
public:
    RtmpMGMessagePtr(RtmpMGMessage* message = nullptr) : ZQPtr<RtmpMGMessage>(message) {}
    RtmpMGMessagePtr(const RtmpMGMessagePtr& other) = default;
    RtmpMGMessagePtr& operator=(const RtmpMGMessagePtr& other) = default;
    ~RtmpMGMessagePtr() override = default;
};

// One AMF0 value as the MG codec reads it. Objects and ECMA arrays keep
// their entries with names, strict arrays without.
struct MGValue;
struct MGEntry;
struct MGValue {
    uint8_t marker = 6;
    double number = 0;
    bool boolean = false;
    std::string text;
    int64_t date = 0;
    int16_t timeZone = 0;
    std::vector<MGEntry> entries;
};
struct MGEntry {
    std::string name;
    MGValue value;
};

namespace MGCodec {

// The longest string written, in bytes; a longer text is cut.
constexpr size_t kMaxStringBytes = 10220;
// writeStringArray stops once the write position has passed this.
constexpr size_t kArrayStopPosition = 10140;
// Objects and arrays nested deeper than this are refused.
constexpr int kMaxDepth = 64;

// Marker 0x02, 16-bit big-endian length, the bytes (cut to 10220 bytes on a
// UTF-8 character boundary, with a log line). False, nothing written, when
// it does not fit into capacity from position; otherwise position advances.
bool writeString(const char* text, size_t length, uint8_t* buffer, size_t& position, size_t capacity);
// Strict array of the texts as UTF-8 strings; the count states the elements
// actually written (see kArrayStopPosition). Returns the new position;
// position itself when not even the array header fits.
size_t writeStringArray(const std::vector<ZQString>& texts, uint8_t* buffer, size_t position, size_t capacity);

// One value from data (remaining bytes), advancing both: its marker, or -1
// when the input is truncated, over-counted or nested too deeply (the whole
// read fails; what was read is dropped with out).
int readValue(const uint8_t*& data, size_t& remaining, MGValue& out);
// One value that must be an ECMA or strict array of strings only; its
// strings are appended to out in order. False otherwise.
bool readStringArray(const uint8_t*& data, size_t& remaining, std::vector<ZQString>& out);
// Releases what readValue made; markers with nothing to free are logged.
void freeValue(MGValue& value, int marker);

} // namespace MGCodec

#endif
