// ZQAmfValue and ZQDataArray: the value model of the administration server.
// A value is a small tagged union: scalars by value, text as pooled UTF-8
// (the process-wide string pool), containers and byte blocks shared and
// reference counted. Type codes equal the AMF0 markers where one exists.
//
// Threads: values and containers carry no locks; one thread at a time uses
// a value (the request's thread). A container lives until the last value or
// table holding it gives its reference back.
#ifndef KVR_CONTROL_HTTP_ADMIN_AMF_ZQAMFVALUE_H
#define KVR_CONTROL_HTTP_ADMIN_AMF_ZQAMFVALUE_H

#include <cstdint>
#include <vector>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQMBString.h"
#include "PLQMGUtils/ZQObject.h"

class ZQString;
class ZQDataArray;

class ZQAmfValue {
public:
    enum Type : uint8_t {
        NUMBER = 0,
        BOOLEAN = 1,
        STRING = 2,
        OBJECT = 3,
        NULL_VALUE = 5,
        UNDEFINED = 6,
        ECMA_ARRAY = 8,
        STRICT_ARRAY = 10,
        DATE = 11,
        XML = 15,
        TYPED_OBJECT = 16,
        AMF3_OBJECT = 17,
        BYTES = 32,
        INT64 = 34
    };

    ZQAmfValue();
    ZQAmfValue(const char* text);
    // A date of seconds x 1000 ms, time zone 0.
    explicit ZQAmfValue(double seconds);
    ZQAmfValue(const ZQAmfValue& other);
    ZQAmfValue& operator=(const ZQAmfValue& other);
    ~ZQAmfValue();

    // Gives back text, container or block references; the type becomes
    // undefined, amf3Marker is kept. True.
    bool clear();

    void setNumber(double v);
    void setNumber(int16_t v) { setNumber(static_cast<double>(v)); }
    void setNumber(int32_t v) { setNumber(static_cast<double>(v)); }
    void setNumber(uint32_t v) { setNumber(static_cast<double>(v)); }
    void setNumber(float v) { setNumber(static_cast<double>(v)); }
    void setBoolean(bool v);
    void setInt64(int64_t v);
    void setString(const char* text);
    // n bytes of text (embedded zero bytes kept); n = -1 measures the text.
    void setString(const char* text, int n);
    void setString(const ZQMBString& text);
    // Stores the pooled copy of a std::malloc'ed text and frees it.
    void setStringAdopt(char* heapText);
    void setWideString(const char16_t* text);
    void setWideString(const ZQString& text);
    // XML document text (type 15).
    void setXml(const char* text, int n = -1);
    void setDate(double millis, uint32_t timeZone);
    void setDateSeconds(double seconds);
    // Takes one reference on the container (which may be null only for
    // setContainer's own callers: a container type always holds one).
    void setEcmaArray(ZQDataArray* container);
    void setContainer(ZQDataArray* container, uint8_t type);
    // Shares the view's block and copies its window; a view without a block
    // gives a null block and zero offsets.
    void setBytes(const ZQBuffer& view);
    void setBytes(const ZQMemoryPtr& block, uint32_t begin, uint32_t end);
    void setNull();

    uint8_t getType() const { return m_type; }
    uint8_t getAmf3Marker() const { return m_amf3Marker; }
    void setAmf3Marker(uint8_t m) { m_amf3Marker = m; }
    bool isContainer() const { return isContainerType(m_type); }
    static bool isContainerType(uint8_t type);

    double getNumber() const;
    int32_t getInt() const;
    uint32_t getUInt() const;
    int64_t getInt64() const;
    double getDateMillis() const;
    uint32_t getTimeZone() const { return m_type == DATE ? m_extra1 : 0; }
    bool getBoolean() const;
    // Text of a string or XML value, else "". Never null.
    const char* getString() const;
    // Pool length of a string's text (0 for the empty text); -1 for other
    // types.
    int getStringLength() const;
    // Byte length of the text of a string or XML value, 0 otherwise.
    int textLength() const;
    ZQDataArray* getObject() const;
    int getKind() const;
    void setKind(int kind);
    // The block of a bytes value (possibly null) and its window.
    ZQMemory* getMemory() const { return m_type == BYTES ? m_u.memory : nullptr; }
    uint32_t getBegin() const { return m_type == BYTES ? m_extra1 : 0; }
    uint32_t getEnd() const { return m_type == BYTES ? m_extra2 : 0; }

    // The value's text form into out (see the class comment in the .cpp).
    void toText(ZQAmfValue& out) const;
    bool equals(const ZQAmfValue& other) const;
    bool convertTo(uint8_t type);

    // The shared empty text every empty string value holds.
    static const char* emptyText();

private:
    void setPooledText(uint8_t type, const char* text, int n);

    uint8_t m_type;
    uint8_t m_amf3Marker;
    union {
        double number;
        uint8_t flag;
        const char* text;
        ZQDataArray* container;
        int64_t int64;
        ZQMemory* memory;
    } m_u;
    uint32_t m_extra1;
    uint32_t m_extra2;
};

// Named members of an object or array: parallel lists of names and values.
// Virtual operations: ZQObject's, with the destructor its own.
class ZQDataArray : public ZQObject {
public:
    ZQDataArray();
    // Same kind and members; room for exactly their number.
    ZQDataArray(const ZQDataArray& other);
    ZQDataArray& operator=(const ZQDataArray&) = delete;

    int size() const { return static_cast<int>(m_values.size()); }
    // Replaces member index, or pads with unnamed undefined members up to
    // index and appends. True.
    bool set(int index, const ZQMBString& name, const ZQAmfValue& value);
    // Appends a member (set at size()).
    void append(const ZQMBString& name, const ZQAmfValue& value) { set(size(), name, value); }
    // Member access extending the container up to index first.
    ZQAmfValue& valueAt(int index);
    ZQMBString& nameAt(int index);
    // Read-only: the empty name out of range.
    const ZQMBString& getName(int index) const;
    // The first member with this name, ignoring ASCII case; the undefined
    // missing value when none (or for a null name).
    const ZQAmfValue& get(const char* name) const;
    void reserve(int n);
    // Drops the last member (none when empty).
    void removeLast();
    void assignFrom(const ZQDataArray& other);
    // Same size, kind and names (case-sensitive); values not compared.
    bool equals(const ZQDataArray& other) const;
    int getKind() const { return m_kind; }
    void setKind(int kind) { m_kind = kind; }

protected:
    ~ZQDataArray() override;

private:
    void extendTo(int index);

    std::vector<ZQMBString> m_names;
    std::vector<ZQAmfValue> m_values;
    ZQAmfValue m_missing;
    int32_t m_kind;
};

class ZQDataArrayPtr : public ZQPtr<ZQDataArray> {
public:
    ZQDataArrayPtr(ZQDataArray* ptr = nullptr) : ZQPtr<ZQDataArray>(ptr) {}
    ZQDataArrayPtr(const ZQDataArrayPtr& other) = default;
    ZQDataArrayPtr& operator=(const ZQDataArrayPtr& other) = default;
    ~ZQDataArrayPtr() override = default;
};

#endif
