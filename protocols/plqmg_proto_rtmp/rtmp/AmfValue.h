// AMF0 values: AmfValue (one typed value) and AmfObject (the properties of
// an object or ECMA array, or the values of a strict array).
//
// Plain values without locks: one thread uses them at a time. A value does
// not own the container it points to; whoever made a container frees it
// (AmfStream for the containers it read, AmfCommand for the ones it holds).
#ifndef KVR_PROTO_RTMP_AMFVALUE_H
#define KVR_PROTO_RTMP_AMFVALUE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// AMF0 type markers.
enum AmfMarker : uint16_t {
    AMF_NUMBER = 0,
    AMF_BOOLEAN = 1,
    AMF_STRING = 2,
    AMF_OBJECT = 3,
    AMF_MOVIECLIP = 4,
    AMF_NULL = 5,
    AMF_UNDEFINED = 6,
    AMF_REFERENCE = 7,
    AMF_ECMA_ARRAY = 8,
    AMF_OBJECT_END = 9,
    AMF_STRICT_ARRAY = 10,
    AMF_DATE = 11,
    AMF_LONG_STRING = 12,
    AMF_UNSUPPORTED = 13,
    AMF_XML_DOCUMENT = 15,
    AMF_TYPED_OBJECT = 16,
    AMF_SWITCH_TO_AMF3 = 17,
};

class AmfObject;

class AmfValue {
public:
    AmfValue() = default;

    uint16_t type() const { return m_type; }
    bool isContainer() const;

    void setNumber(int32_t value) { setNumber(double(value)); }
    void setNumber(double value);
    void setBoolean(bool value);
    // Copies the text; null gives the empty string.
    void setString(const char* text);
    void setString(const char* text, size_t length);
    // Takes the text over (it is copied and the given one freed with free()).
    void takeString(char* text);
    // A container; type 8 unless told otherwise (the readers set the real
    // type).
    void setContainer(AmfObject* container, uint16_t type = AMF_ECMA_ARRAY);
    void setDate(double milliseconds, int16_t timeZone);
    void setNull();
    // Back to undefined.
    void clear();
    // Sets the bare type (for types without a payload: 5, 6, 13, 17).
    void setType(uint16_t type) { m_type = type; }

    double number() const { return m_number; }
    bool boolean() const { return m_boolean; }
    // The text for a string, else the empty text.
    const char* getString() const;
    // The text's length for a string, else -1.
    long getStringLength() const;
    // The container for types 3, 8, 10 and 16, else null.
    AmfObject* getContainer() const;
    int16_t timeZone() const { return m_timeZone; }
    // number: itself; boolean: 0 or 1; string: its decimal reading; date:
    // milliseconds / 1000; anything else 0.
    double toNumber() const;

private:
    uint16_t m_type = AMF_UNDEFINED;
    bool m_boolean = false;
    int16_t m_timeZone = 0;
    double m_number = 0;
    std::string m_text;
    AmfObject* m_container = nullptr;
};

// Properties (name, value) of an object or ECMA array; a strict array uses
// only the values (names empty). Names are copied.
class AmfObject {
public:
    AmfObject() = default;
    explicit AmfObject(size_t reserve);

    size_t count() const { return m_values.size(); }
    const std::string& name(size_t i) const { return m_names[i]; }
    const AmfValue& value(size_t i) const { return m_values[i]; }
    // Entry i; undefined entries are appended up to it when it lies beyond
    // the end.
    AmfValue& at(size_t i);
    // Replaces entry i, or appends undefined entries up to it and then it.
    void set(size_t i, const char* name, const AmfValue& value);
    void add(const char* name, const AmfValue& value);
    void add(const char* name, size_t nameLength, const AmfValue& value);
    // First property of that name, or null.
    const AmfValue* find(const char* name) const;

private:
    std::vector<std::string> m_names;
    std::vector<AmfValue> m_values;
};

#endif
