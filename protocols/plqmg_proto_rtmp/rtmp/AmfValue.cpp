// AMF0 value model.
#include "protocols/plqmg_proto_rtmp/rtmp/AmfValue.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

// Holds one AMF0 value and the property list of a container. The setters here clear the value
// before they store a type and its payload, so nothing of an earlier type survives, and the text
// and container getters check the type first. AmfObject keeps names and values in two parallel
// vectors, and whatever grows one must grow the other, since an index means the same entry in
// both.
bool AmfValue::isContainer() const
{
    return m_type == AMF_OBJECT || m_type == AMF_ECMA_ARRAY || m_type == AMF_STRICT_ARRAY ||
           m_type == AMF_TYPED_OBJECT;
}

void AmfValue::clear()
{
    m_type = AMF_UNDEFINED;
    m_boolean = false;
    m_timeZone = 0;
    m_number = 0;
    m_text.clear();
    m_container = nullptr;
}

void AmfValue::setNumber(double value)
{
    clear();
    m_type = AMF_NUMBER;
    m_number = value;
}

void AmfValue::setBoolean(bool value)
{
    clear();
    m_type = AMF_BOOLEAN;
    m_boolean = value;
}

void AmfValue::setString(const char* text)
{
    setString(text, text != nullptr ? strlen(text) : 0);
}

// Null or a zero length still gives a value of type string, with empty text. The text must not
// point into this value's own text, because clear() empties that before the copy.
void AmfValue::setString(const char* text, size_t length)
{
    clear();
    m_type = AMF_STRING;
    if (text != nullptr && length > 0)
        m_text.assign(text, length);
}

// The pointer must come from malloc or be null; the copy is made before the free.
void AmfValue::takeString(char* text)
{
    setString(text);
    free(text);
}

void AmfValue::setContainer(AmfObject* container, uint16_t type)
{
    clear();
    m_type = type;
    m_container = container;
}

void AmfValue::setDate(double milliseconds, int16_t timeZone)
{
    clear();
    m_type = AMF_DATE;
    m_number = milliseconds;
    m_timeZone = timeZone;
}

void AmfValue::setNull()
{
    clear();
    m_type = AMF_NULL;
}

const char* AmfValue::getString() const
{
    return m_type == AMF_STRING ? m_text.c_str() : "";
}

// Tells an empty string (0) from a value that is no string (-1), which getString() cannot.
long AmfValue::getStringLength() const
{
    return m_type == AMF_STRING ? long(m_text.size()) : -1;
}

AmfObject* AmfValue::getContainer() const
{
    return isContainer() ? m_container : nullptr;
}

double AmfValue::toNumber() const
{
    switch (m_type) {
    case AMF_NUMBER:
        return m_number;
    case AMF_BOOLEAN:
        return m_boolean ? 1 : 0;
    case AMF_STRING: {
        // A leading decimal number, as atof reads it but without the locale.
        const char* p = m_text.c_str();
        // from_chars accepts neither leading blanks nor "+", so both are skipped by hand. It stops
        // at the first character that does not fit: " +5.5kb" gives 5.5. Text without a number, or
        // one beyond the range of double, gives 0.
        const char* end = p + m_text.size();
        while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
            ++p;
        if (p < end && *p == '+')
            ++p;
        double value = 0;
        if (std::from_chars(p, end, value).ec != std::errc())
            return 0;
        return value;
    }
    case AMF_DATE:
        return m_number / 1000;
    default:
        return 0;
    }
}

AmfObject::AmfObject(size_t reserve)
{
    m_names.reserve(reserve);
    m_values.reserve(reserve);
}

AmfValue& AmfObject::at(size_t i)
{
    // Growing may move the entries, so earlier references and find() results are then no longer
    // valid.
    if (i >= m_values.size()) {
        m_names.resize(i + 1);
        m_values.resize(i + 1);
    }
    return m_values[i];
}

void AmfObject::set(size_t i, const char* name, const AmfValue& value)
{
    // at() has to run first: it makes the name slot that the next line writes.
    at(i) = value;
    m_names[i] = name != nullptr ? name : "";
}

void AmfObject::add(const char* name, const AmfValue& value)
{
    add(name, name != nullptr ? strlen(name) : 0, value);
}

void AmfObject::add(const char* name, size_t nameLength, const AmfValue& value)
{
    m_names.emplace_back(name != nullptr ? name : "", name != nullptr ? nameLength : 0);
    m_values.push_back(value);
}

const AmfValue* AmfObject::find(const char* name) const
{
    for (size_t i = 0; i < m_names.size(); ++i)
        if (m_names[i] == name)
            return &m_values[i];
    return nullptr;
}
