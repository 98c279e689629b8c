/*
 * Stores each value as a type code plus a union, where the code decides which union member is live
 * and whether it owns a reference. Setters that store text, containers or blocks acquire the new
 * reference first, then call clear(), which gives back the old one, and then write the new type
 * and payload. Readers check the type before touching the union and return a neutral result for
 * types they don't convert. ZQDataArray keeps names and values in two vectors matched by index, so
 * each change must grow or shrink both together. Copying a value or an array shares nested
 * containers and does not duplicate them.
 */
#include "control/plqmg_control_http/admin/amf/ZQAmfValue.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "PLQMGUtils/ZQStrUtil.h"
#include "PLQMGUtils/ZQString.h"
#include "PLQMGUtils/ZQStringPool.h"

namespace {

// Never handed to the pool: it is never released.
const char kEmptyText[1] = {0};

ZQStringPool* pool()
{
    return ZQStrUtil::poolInstance();
}

// These two types hold pooled text, so clear(), copying and the text readers treat them alike.
bool isTextType(uint8_t type)
{
    return type == ZQAmfValue::STRING || type == ZQAmfValue::XML;
}

} // namespace

const char* ZQAmfValue::emptyText()
{
    return kEmptyText;
}

// clear() releases a reference for every type listed here, so a type may be added only if its
// payload is a ZQDataArray pointer.
bool ZQAmfValue::isContainerType(uint8_t type)
{
    return type == OBJECT || type == ECMA_ARRAY || type == STRICT_ARRAY || type == TYPED_OBJECT ||
           type == AMF3_OBJECT;
}

// The other constructors delegate here first, so the clear() inside their setters finds an
// undefined value and releases nothing.
ZQAmfValue::ZQAmfValue() : m_type(UNDEFINED), m_amf3Marker(6), m_extra1(0), m_extra2(0)
{
    m_u.int64 = 0;
}

ZQAmfValue::ZQAmfValue(const char* text) : ZQAmfValue()
{
    setString(text);
}

ZQAmfValue::ZQAmfValue(double seconds) : ZQAmfValue()
{
    setDateSeconds(seconds);
}

ZQAmfValue::ZQAmfValue(const ZQAmfValue& other) : ZQAmfValue()
{
    *this = other;
}

ZQAmfValue::~ZQAmfValue()
{
    clear();
}

bool ZQAmfValue::clear()
{
    if (isTextType(m_type)) {
        // The empty text is recognised by address, not content, because it never came from the
        // pool and must not be released to it.
        if (m_u.text != kEmptyText && m_u.text != nullptr)
            pool()->release(m_u.text);
    } else if (isContainerType(m_type)) {
        if (m_u.container != nullptr)
            m_u.container->_release();
    } else if (m_type == BYTES) {
        if (m_u.memory != nullptr)
            m_u.memory->_release();
        m_extra1 = 0;
        m_extra2 = 0;
    }
    // With the payload zeroed and the type undefined, a second clear() has nothing to release. A
    // date's zone may linger in m_extra1, but getTimeZone reads it only for DATE.
    m_u.int64 = 0;
    m_type = UNDEFINED;
    return true;
}

void ZQAmfValue::setPooledText(uint8_t type, const char* text, int n)
{
    // The new text is pooled before the old one is given back, so a value
    // may be set from its own text.
    const char* stored = kEmptyText;
    if (text != nullptr) {
        if (n < 0)
            n = static_cast<int>(std::strlen(text));
        // Text of length zero keeps the shared empty text, so an address test is enough to detect
        // emptiness elsewhere. With "abc" and n = -1, the length becomes 3 and the text goes to
        // the pool.
        if (n > 0)
            stored = pool()->get(text, n);
    }
    clear();
    m_type = type;
    m_u.text = stored;
}

ZQAmfValue& ZQAmfValue::operator=(const ZQAmfValue& other)
{
    if (this == &other)
        return *this;
    // Everything is read from the source before our old references go: the
    // source may live inside the container we give back.
    uint8_t type = other.m_type;
    uint8_t marker = other.m_amf3Marker;
    if (isTextType(type)) {
        setPooledText(type, other.m_u.text, other.textLength());
    } else if (isContainerType(type)) {
        // The source's container is taken before ours is given back: ours
        // may hold the source.
        ZQDataArray* c = other.m_u.container;
        if (c != nullptr)
            c->_use();
        clear();
        m_u.container = c;
    } else if (type == BYTES) {
        ZQMemory* m = other.m_u.memory;
        if (m != nullptr)
            m->_use();
        uint32_t b = other.m_extra1, e = other.m_extra2;
        clear();
        m_u.memory = m;
        m_extra1 = b;
        m_extra2 = e;
    } else {
        // The payload is copied out before clear(), which may destroy the container that holds the
        // source. If both types match, clear() is skipped because the scalars handled here own
        // nothing.
        auto u = other.m_u;
        uint32_t zone = other.m_extra1;
        if (type != m_type)
            clear();
        m_u = u;
        if (type == DATE)
            m_extra1 = zone;
    }
    // Needed after the container and bytes branches, where clear() left the type undefined. Until
    // this line, the new reference would not be released by clear().
    m_type = type;
    m_amf3Marker = marker;
    return *this;
}

void ZQAmfValue::setNumber(double v)
{
    if (m_type != NUMBER)
        clear();
    m_type = NUMBER;
    m_u.number = v;
}

void ZQAmfValue::setBoolean(bool v)
{
    if (m_type != BOOLEAN)
        clear();
    m_type = BOOLEAN;
    // The flag covers one byte of the union, so the whole word is zeroed first to leave no remains
    // of an earlier payload.
    m_u.int64 = 0;
    m_u.flag = v ? 1 : 0;
}

void ZQAmfValue::setInt64(int64_t v)
{
    if (m_type != INT64)
        clear();
    m_type = INT64;
    m_u.int64 = v;
}

void ZQAmfValue::setString(const char* text)
{
    setPooledText(STRING, text, -1);
}

void ZQAmfValue::setString(const char* text, int n)
{
    setPooledText(STRING, text, n);
}

void ZQAmfValue::setString(const ZQMBString& text)
{
    setPooledText(STRING, text.c_str(), text.size());
}

void ZQAmfValue::setStringAdopt(char* heapText)
{
    // The pool takes its copy before the buffer is freed, and the caller must not use heapText
    // afterwards. Null is accepted: it stores the empty text, and freeing null does nothing.
    setPooledText(STRING, heapText, -1);
    std::free(heapText);
}

void ZQAmfValue::setWideString(const char16_t* text)
{
    if (text == nullptr || text[0] == 0) {
        setPooledText(STRING, nullptr, 0);
        return;
    }
    setWideString(ZQString(text));
}

void ZQAmfValue::setWideString(const ZQString& text)
{
    ZQMBString utf8 = text.toMultiByte();
    setPooledText(STRING, utf8.c_str(), utf8.size());
}

void ZQAmfValue::setXml(const char* text, int n)
{
    setPooledText(XML, text, n);
}

void ZQAmfValue::setDate(double millis, uint32_t timeZone)
{
    clear();
    m_type = DATE;
    m_u.number = millis;
    m_extra1 = timeZone;
}

void ZQAmfValue::setDateSeconds(double seconds)
{
    // Dates are held in milliseconds: 1.5 seconds is stored as 1500, and getNumber() divides it
    // back to 1.5.
    setDate(seconds * 1000.0, 0);
}

void ZQAmfValue::setEcmaArray(ZQDataArray* container)
{
    setContainer(container, ECMA_ARRAY);
}

void ZQAmfValue::setContainer(ZQDataArray* container, uint8_t type)
{
    // The reference is taken before clear() because this value may hold the last one on the same
    // container, or on a parent that contains it.
    if (container != nullptr)
        container->_use();
    clear();
    m_type = type;
    m_u.container = container;
}

void ZQAmfValue::setBytes(const ZQBuffer& view)
{
    if (view.getMemory().Ptr() == nullptr)
        setBytes(ZQMemoryPtr(), 0, 0);
    else
        setBytes(view.getMemory(), view.getStart(), view.getEnd());
}

void ZQAmfValue::setBytes(const ZQMemoryPtr& block, uint32_t begin, uint32_t end)
{
    ZQMemory* m = block.Ptr();
    if (m != nullptr)
        m->_use();
    clear();
    m_type = BYTES;
    m_u.memory = m;
    // A null block always gets the window 0 to 0, whatever offsets were passed.
    m_extra1 = m == nullptr ? 0 : begin;
    m_extra2 = m == nullptr ? 0 : end;
}

void ZQAmfValue::setNull()
{
    clear();
    m_type = NULL_VALUE;
}

double ZQAmfValue::getNumber() const
{
    switch (m_type) {
    case NUMBER:
        return m_u.number;
    case BOOLEAN:
        return m_u.flag;
    case STRING:
        // Parsing stops at the first character that doesn't fit a number, so "12abc" gives 12 and
        // text without a leading number gives 0.
        return std::atof(m_u.text);
    case DATE:
        return m_u.number / 1000.0;
    default:
        return 0;
    }
}

namespace {

// Truncation toward zero that stays defined for values beyond the target.
int64_t truncate64(double d)
{
    // NaN is the only value that differs from itself; it becomes 0, as casting it would be
    // undefined.
    if (!(d == d))
        return 0;
    // This literal rounds to 2^63 as a double, so the test catches every value too large for the
    // cast. The largest double below it, 2^63 - 1024, still fits.
    if (d >= 9223372036854775807.0)
        return INT64_MAX;
    if (d <= -9223372036854775808.0)
        return INT64_MIN;
    return static_cast<int64_t>(d);
}

} // namespace

int32_t ZQAmfValue::getInt() const
{
    switch (m_type) {
    case NUMBER:
        // Goes through 64 bits and keeps the low 32, so large values wrap: 4294967295 becomes -1
        // and 2147483648 becomes the smallest int32_t. A direct cast from double would be
        // undefined for them.
        return static_cast<int32_t>(static_cast<uint32_t>(truncate64(m_u.number)));
    case BOOLEAN:
        return m_u.flag;
    case STRING:
        return static_cast<int32_t>(std::atol(m_u.text));
    default:
        return 0;
    }
}

uint32_t ZQAmfValue::getUInt() const
{
    // Numbers above the signed range keep their value here, so 4294967295 is returned unchanged,
    // while -1 wraps to that same result.
    if (m_type == NUMBER)
        return static_cast<uint32_t>(truncate64(m_u.number));
    return static_cast<uint32_t>(getInt());
}

int64_t ZQAmfValue::getInt64() const
{
    switch (m_type) {
    case NUMBER:
        return truncate64(m_u.number);
    case BOOLEAN:
        return m_u.flag;
    case STRING:
        // Parsed as floating point, so exponents count: "1e3" gives 1000 here, whereas getInt()
        // stops at the "e" and gives 1.
        return truncate64(std::atof(m_u.text));
    case INT64:
        return m_u.int64;
    default:
        return 0;
    }
}

double ZQAmfValue::getDateMillis() const
{
    return m_type == DATE ? m_u.number : 0;
}

bool ZQAmfValue::getBoolean() const
{
    return m_type == BOOLEAN && m_u.flag != 0;
}

const char* ZQAmfValue::getString() const
{
    return isTextType(m_type) ? m_u.text : kEmptyText;
}

int ZQAmfValue::textLength() const
{
    // The shared empty text is not a pool entry, so its length is answered here without asking the
    // pool.
    if (!isTextType(m_type) || m_u.text == kEmptyText)
        return 0;
    return pool()->length(m_u.text);
}

int ZQAmfValue::getStringLength() const
{
    return m_type == STRING ? textLength() : -1;
}

ZQDataArray* ZQAmfValue::getObject() const
{
    return isContainerType(m_type) ? m_u.container : nullptr;
}

int ZQAmfValue::getKind() const
{
    ZQDataArray* c = getObject();
    return c == nullptr ? 0 : c->getKind();
}

void ZQAmfValue::setKind(int kind)
{
    ZQDataArray* c = getObject();
    if (c != nullptr)
        c->setKind(kind);
}

// Strings and XML are copied with their type; numbers "%f", booleans
// "true"/"false", containers their address; anything else the empty text.
void ZQAmfValue::toText(ZQAmfValue& out) const
{
    // Text converted into itself is already done. For other types out may still be this value,
    // because buf is filled before setString() replaces the payload.
    if (&out == this && isTextType(m_type))
        return;
    // Large enough for "%f" of any double: the biggest has 309 integer digits, plus sign, point,
    // six decimals and the terminator, 318 bytes in all.
    char buf[400];
    switch (m_type) {
    case STRING:
    case XML:
        out = *this;
        return;
    case NUMBER:
        std::snprintf(buf, sizeof buf, "%f", m_u.number);
        break;
    case BOOLEAN:
        std::snprintf(buf, sizeof buf, "%s", m_u.flag ? "true" : "false");
        break;
    default:
        if (isContainerType(m_type))
            std::snprintf(buf, sizeof buf, "%p", static_cast<void*>(m_u.container));
        else
            buf[0] = 0;
        break;
    }
    out.setString(buf);
}

bool ZQAmfValue::equals(const ZQAmfValue& other) const
{
    if (this == &other)
        return true;
    if (m_type != other.m_type || m_amf3Marker != other.m_amf3Marker)
        return false;
    switch (m_type) {
    case NUMBER:
        return m_u.number == other.m_u.number;
    case BOOLEAN:
        return m_u.flag == other.m_u.flag;
    case STRING:
    case XML:
        // Compares addresses, not characters, which relies on the pool giving equal texts one
        // address. Text stored without going through setPooledText would break this.
        return m_u.text == other.m_u.text;
    case OBJECT:
    case ECMA_ARRAY:
    case STRICT_ARRAY:
    case TYPED_OBJECT:
        if (m_u.container == nullptr || other.m_u.container == nullptr)
            return m_u.container == other.m_u.container;
        return m_u.container->equals(*other.m_u.container);
    case NULL_VALUE:
    case UNDEFINED:
        return true;
    case DATE:
        return m_u.number == other.m_u.number && m_extra1 == other.m_extra1;
    default:
        return false;
    }
}

bool ZQAmfValue::convertTo(uint8_t type)
{
    if (type == m_type)
        return true;
    switch (type) {
    case NUMBER:
        // The argument is evaluated before setNumber() clears the old payload, so the text "12.5"
        // becomes 12.5 and a date of 5000 ms becomes 5.
        setNumber(getNumber());
        break;
    case BOOLEAN:
        setBoolean(false);
        break;
    case STRING: {
        ZQAmfValue text;
        toText(text);
        *this = text;
        break;
    }
    case NULL_VALUE:
    case UNDEFINED:
        clear();
        break;
    case INT64:
        setInt64(getInt64());
        break;
    case OBJECT:
    case ECMA_ARRAY:
    case STRICT_ARRAY:
    case TYPED_OBJECT: {
        // The appended copy takes its own reference on whatever this value holds, so the content
        // survives when setEcmaArray() clears the value. The local pointer keeps the new container
        // alive until then.
        ZQDataArrayPtr c(new ZQDataArray());
        c->append(ZQMBString(), *this);
        setEcmaArray(c.Ptr());
        break;
    }
    default:
        break;
    }
    return true;
}

ZQDataArray::ZQDataArray() : m_kind(6)
{
    // Sets aside capacity only; size() stays 0, and the first ten members are added without
    // reallocating.
    reserve(10);
}

ZQDataArray::ZQDataArray(const ZQDataArray& other)
    : ZQObject(), m_names(), m_values(), m_missing(), m_kind(other.m_kind)
{
    // Members are copied as values, so a nested container is shared with the source, and a change
    // made inside it shows in both arrays.
    reserve(other.size());
    m_names = other.m_names;
    m_values = other.m_values;
}

ZQDataArray::~ZQDataArray() = default;

void ZQDataArray::extendTo(int index)
{
    // A negative index counts as 0, so valueAt() and nameAt() have an element to return even when
    // the array was empty.
    if (index < 0)
        index = 0;
    while (size() <= index) {
        m_names.emplace_back();
        m_values.emplace_back();
    }
}

bool ZQDataArray::set(int index, const ZQMBString& name, const ZQAmfValue& value)
{
    if (index < 0)
        index = size();
    if (index < size()) {
        // Replacing needs no local copies: nothing is reallocated, and the value's assignment
        // copes with a source inside the container it gives back.
        m_names[index] = name;
        m_values[index] = value;
        return true;
    }
    // Copies first: value may live in this container's own list.
    ZQMBString n(name);
    ZQAmfValue v(value);
    // With two members and index 5, this pads positions 2, 3 and 4; the new member then lands at 5
    // and the size becomes 6.
    while (size() < index) {
        m_names.emplace_back();
        m_values.emplace_back();
    }
    m_names.push_back(n);
    m_values.push_back(v);
    return true;
}

ZQAmfValue& ZQDataArray::valueAt(int index)
{
    // Growth may reallocate the list, so a reference returned earlier must not be used after a
    // call that extends the array.
    extendTo(index);
    return m_values[index < 0 ? 0 : index];
}

ZQMBString& ZQDataArray::nameAt(int index)
{
    extendTo(index);
    return m_names[index < 0 ? 0 : index];
}

const ZQMBString& ZQDataArray::getName(int index) const
{
    if (index < 0 || index >= size())
        return ZQMBString::EMPTY;
    return m_names[index];
}

const ZQAmfValue& ZQDataArray::get(const char* name) const
{
    if (name == nullptr)
        return m_missing;
    for (size_t i = 0; i < m_names.size(); ++i) {
        const char* n = m_names[i].c_str();
        // A name without text is treated as empty, because strcasecmp() must not be given null.
        // When names repeat, the lowest index wins.
        if (strcasecmp(n == nullptr ? "" : n, name) == 0)
            return m_values[i];
    }
    return m_missing;
}

void ZQDataArray::reserve(int n)
{
    if (n < 0)
        return;
    m_names.reserve(n);
    m_values.reserve(n);
}

void ZQDataArray::removeLast()
{
    if (m_values.empty())
        return;
    m_values.pop_back();
    m_names.pop_back();
}

void ZQDataArray::assignFrom(const ZQDataArray& other)
{
    if (&other == this)
        return;
    m_kind = other.m_kind;
    // set() replaces while i is below the current size and appends after that: with two members
    // here and three in other, 0 and 1 are replaced and 2 is added.
    for (int i = 0; i < other.size(); ++i)
        set(i, other.m_names[i], other.m_values[i]);
}

bool ZQDataArray::equals(const ZQDataArray& other) const
{
    if (&other == this)
        return true;
    if (size() != other.size() || m_kind != other.m_kind)
        return false;
    // Names are compared position by position, so two arrays with the same names in a different
    // order are unequal.
    for (int i = 0; i < size(); ++i)
        if (!m_names[i].equals(other.m_names[i]))
            return false;
    return true;
}
