// The AMF3 values of ZQParser, reached through the AMF0 marker 0x11.
#include "control/plqmg_control_http/admin/amf/ZQParser.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "PLQMGUtils/ZQException.h"
#include "control/plqmg_control_http/admin/amf/ZQParser_internal.h"

namespace {

// Kinds of the containers registered for AMF3 values.
const int KIND_DATE = 8;
const int KIND_ARRAY = 9;
const int KIND_OBJECT = 10;
const int KIND_BYTES = 12;

const uint32_t U29_MAX = 0x1FFFFFFF;

} // namespace

uint32_t ZQParser::readU29()
{
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
        uint8_t b = readU8();
        if (m_error)
            return v;
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0)
            return v;
    }
    uint8_t b = readU8();
    if (m_error)
        return v;
    return (v << 8) | b;
}

void ZQParser::writeU29(uint32_t v)
{
    if (v < 0x80) {
        writeU8(static_cast<uint8_t>(v));
    } else if (v < 0x4000) {
        uint8_t b[2] = {uint8_t(((v >> 7) & 0x7F) | 0x80), uint8_t(v & 0x7F)};
        writeBytes(b, 2);
    } else if (v < 0x200000) {
        uint8_t b[3] = {uint8_t(((v >> 14) & 0x7F) | 0x80), uint8_t(((v >> 7) & 0x7F) | 0x80), uint8_t(v & 0x7F)};
        writeBytes(b, 3);
    } else if (v <= U29_MAX) {
        uint8_t b[4] = {uint8_t(((v >> 22) & 0x7F) | 0x80), uint8_t(((v >> 15) & 0x7F) | 0x80),
                        uint8_t(((v >> 8) & 0x7F) | 0x80), uint8_t(v & 0xFF)};
        writeBytes(b, 4);
    } else {
        writeU8(0);
    }
}

uint8_t ZQParser::chooseAmf3Marker(const ZQAmfValue& value) const
{
    switch (value.getType()) {
    case ZQAmfValue::NUMBER: {
        if (value.getAmf3Marker() == 5)
            return 0x05;
        double d = value.getNumber();
        if (d == std::floor(d) && d >= -268435456.0 && d <= 268435455.0)
            return 0x04;
        return 0x05;
    }
    case ZQAmfValue::BOOLEAN:
        return value.getBoolean() ? 0x03 : 0x02;
    case ZQAmfValue::STRING:
        return 0x06;
    case ZQAmfValue::OBJECT:
    case ZQAmfValue::TYPED_OBJECT:
    case ZQAmfValue::AMF3_OBJECT:
        return 0x0A;
    case ZQAmfValue::ECMA_ARRAY:
    case ZQAmfValue::STRICT_ARRAY:
        return 0x09;
    case ZQAmfValue::DATE:
        return 0x08;
    case ZQAmfValue::XML:
        // XML that did not come from AMF3 goes out as a string.
        return value.getAmf3Marker() == 0x07 || value.getAmf3Marker() == 0x0B ? value.getAmf3Marker() : 0x06;
    case ZQAmfValue::BYTES:
        return 0x0C;
    case ZQAmfValue::NULL_VALUE:
        return 0x01;
    default:
        return 0x00;
    }
}

void ZQParser::transferAmf3String(ZQMBString& text)
{
    if (m_writing) {
        int n = text.size();
        if (n == 0) {
            writeU29(1);
            return;
        }
        std::string key(text.c_str(), static_cast<size_t>(n));
        auto it = m_amf3StringIndex.find(key);
        if (it != m_amf3StringIndex.end()) {
            writeU29(static_cast<uint32_t>(it->second) << 1);
            return;
        }
        m_amf3StringIndex.emplace(key, static_cast<int>(m_amf3Strings.size()));
        m_amf3Strings.push_back(text);
        writeU29((static_cast<uint32_t>(n) << 1) | 1);
        writeBytes(text.c_str(), n);
        return;
    }
    text = ZQMBString();
    uint32_t h = readU29();
    if (m_error)
        return;
    if ((h & 1) == 0) {
        uint32_t index = h >> 1;
        if (index >= m_amf3Strings.size()) {
            fail();
            return;
        }
        text = m_amf3Strings[index];
        return;
    }
    uint32_t n = h >> 1;
    if (n == 0)
        return;
    const uint8_t* p = readBytes(static_cast<int>(n));
    if (p == nullptr)
        return;
    text = ZQMBString(reinterpret_cast<const char*>(p), static_cast<int>(n));
    m_amf3Strings.push_back(text);
}

ZQDataArray* ZQParser::amf3Reference(uint32_t index, int kind)
{
    if (index >= m_objects.size() || m_objects[index] == nullptr) {
        fail();
        return nullptr;
    }
    ZQDataArray* c = m_objects[index];
    if (onPath(c)) {
        fail();
        return nullptr;
    }
    return c->getKind() == kind ? c : nullptr;
}

void ZQParser::registerWrapper(int kind, const char* member, const ZQAmfValue& value)
{
    ZQDataArrayPtr wrapper(new ZQDataArray());
    wrapper->setKind(kind);
    wrapper->append(member, value);
    registerObject(wrapper.Ptr());
}

void ZQParser::transferAmf3Date(ZQAmfValue& value)
{
    if (m_writing) {
        registerWrapper(KIND_DATE, "time", value);
        writeU29(1);
        writeDouble(value.getDateMillis());
        return;
    }
    uint32_t h = readU29();
    if (m_error)
        return;
    value.setDate(0, 0);
    if ((h & 1) == 0) {
        ZQDataArray* c = amf3Reference(h >> 1, KIND_DATE);
        if (c != nullptr)
            value.setDate(c->get("time").getDateMillis(), 0);
        return;
    }
    double ms = readDouble();
    if (m_error)
        return;
    value.setDate(ms, 0);
    registerWrapper(KIND_DATE, "time", value);
}

void ZQParser::transferAmf3Xml(uint8_t marker, ZQAmfValue& value)
{
    if (m_writing) {
        registerWrapper(marker, "xml", value);
        int n = value.textLength();
        writeU29((static_cast<uint32_t>(n) << 1) | 1);
        writeBytes(value.getString(), n);
        return;
    }
    uint32_t h = readU29();
    if (m_error)
        return;
    if ((h & 1) == 0) {
        ZQDataArray* c = amf3Reference(h >> 1, marker);
        if (c != nullptr) {
            const ZQAmfValue& xml = c->get("xml");
            value.setXml(xml.getString(), xml.textLength());
            value.setAmf3Marker(marker);
        }
        return;
    }
    uint32_t n = h >> 1;
    if (n > static_cast<uint32_t>(remaining())) {
        fail();
        value.setXml(nullptr, 0);
        value.setAmf3Marker(marker);
        return;
    }
    const uint8_t* p = readBytes(static_cast<int>(n));
    value.setXml(reinterpret_cast<const char*>(p), static_cast<int>(n));
    value.setAmf3Marker(marker);
    registerWrapper(marker, "xml", value);
}

void ZQParser::transferAmf3Bytes(ZQAmfValue& value)
{
    if (m_writing) {
        registerWrapper(KIND_BYTES, "bytes", value);
        ZQMemory* m = value.getMemory();
        uint32_t n = m == nullptr ? 0 : m->getCapacity();
        writeU29((n << 1) | 1);
        if (n > 0)
            writeBytes(m->getData(), static_cast<int>(n));
        return;
    }
    uint32_t h = readU29();
    if (m_error)
        return;
    if ((h & 1) == 0) {
        ZQDataArray* c = amf3Reference(h >> 1, KIND_BYTES);
        if (c != nullptr) {
            ZQMemory* m = c->get("bytes").getMemory();
            value.setBytes(ZQMemoryPtr(m), 0, m == nullptr ? 0 : m->getCapacity());
            value.setAmf3Marker(12);
        }
        return;
    }
    uint32_t n = h >> 1;
    if (n > static_cast<uint32_t>(remaining())) {
        fail();
        return;
    }
    ZQMemoryPtr block(new ZQMemory(n, nullptr));
    const uint8_t* p = readBytes(static_cast<int>(n));
    if (n > 0)
        std::memcpy(block->getData(), p, n);
    value.setBytes(block, 0, n);
    value.setAmf3Marker(12);
    registerWrapper(KIND_BYTES, "bytes", value);
}

void ZQParser::writeAmf3Members(ZQDataArray* c, int from)
{
    for (int i = from; i < c->size(); ++i) {
        ZQMBString name = c->getName(i);
        if (name.size() == 0) {
            // An empty name would end the member list: the member goes out
            // under its index, as a dense member would be read.
            char digits[16];
            std::snprintf(digits, sizeof digits, "%d", i);
            name = digits;
        }
        transferAmf3String(name);
        transferAmf3(c->valueAt(i));
    }
    writeU29(1);
}

bool ZQParser::readAmf3Members(ZQDataArray* c)
{
    for (;;) {
        ZQMBString name;
        transferAmf3String(name);
        if (m_error || name.size() == 0)
            return !m_error;
        ZQAmfValue member;
        transferAmf3(member);
        if (m_error)
            return false;
        c->append(name, member);
    }
}

// A reference for a container already written; an empty one for a
// container on the path, missing or nested too deep. False when the caller
// is to write the container itself.
bool ZQParser::writeAmf3Shortcut(ZQDataArray* c, bool object)
{
    int index = findObject(c);
    if (index >= 0 && !onPath(c)) {
        writeU29(static_cast<uint32_t>(index) << 1);
        return true;
    }
    if (c != nullptr && !onPath(c) && static_cast<int>(m_path.size()) < kMaxDepth)
        return false;
    registerObject(nullptr);
    if (object)
        writeU29(0x0B);
    writeU29(1);
    writeU29(1);
    return true;
}

void ZQParser::transferAmf3Array(ZQAmfValue& value)
{
    if (m_writing) {
        ZQDataArray* c = value.getObject();
        if (writeAmf3Shortcut(c, false))
            return;
        DepthGuard guard(*this, c);
        registerObject(c);
        writeU29(1);
        writeAmf3Members(c, 0);
        return;
    }
    uint32_t h = readU29();
    if (m_error)
        return;
    if ((h & 1) == 0) {
        ZQDataArray* c = amf3Reference(h >> 1, KIND_ARRAY);
        if (c != nullptr)
            value.setEcmaArray(c);
        return;
    }
    uint32_t dense = h >> 1;
    if (dense > static_cast<uint32_t>(remaining())) {
        fail();
        return;
    }
    ZQDataArrayPtr c(new ZQDataArray());
    DepthGuard guard(*this, c.Ptr());
    if (!guard.ok())
        return;
    c->setKind(KIND_ARRAY);
    c->reserve(static_cast<int>(dense));
    registerObject(c.Ptr());
    value.setEcmaArray(c.Ptr());
    if (!readAmf3Members(c.Ptr()))
        return;
    char digits[16];
    for (uint32_t i = 0; i < dense && !m_error; ++i) {
        ZQAmfValue element;
        transferAmf3(element);
        if (m_error)
            return;
        std::snprintf(digits, sizeof digits, "%u", i);
        c->append(digits, element);
    }
}

void ZQParser::transferAmf3Object(ZQAmfValue& value)
{
    if (m_writing) {
        ZQDataArray* c = value.getObject();
        if (writeAmf3Shortcut(c, true))
            return;
        DepthGuard guard(*this, c);
        registerObject(c);
        writeU29(0x0B);
        ZQMBString cls;
        int from = 0;
        if (c->size() > 0 && c->getName(0) == "constructor") {
            const ZQAmfValue& v = c->valueAt(0);
            cls = ZQMBString(v.getString(), v.textLength());
            if (cls == "Object")
                cls = ZQMBString();
            from = 1;
        }
        transferAmf3String(cls);
        writeAmf3Members(c, from);
        return;
    }
    uint32_t h = readU29();
    if (m_error)
        return;
    if ((h & 1) == 0) {
        ZQDataArray* c = amf3Reference(h >> 1, KIND_OBJECT);
        if (c != nullptr)
            value.setEcmaArray(c);
        return;
    }
    ZQDataArrayPtr c(new ZQDataArray());
    DepthGuard guard(*this, c.Ptr());
    if (!guard.ok())
        return;
    c->setKind(KIND_OBJECT);
    registerObject(c.Ptr());

    uint32_t header;
    ZQDataArray* traits = nullptr;
    if ((h & 3) == 1) {
        uint32_t index = h >> 2;
        if (index >= m_amf3Traits.size()) {
            fail();
            return;
        }
        traits = m_amf3Traits[index];
        header = static_cast<uint32_t>(std::strtoul(traits->getName(0).c_str(), nullptr, 10));
    } else {
        header = h;
        ZQDataArrayPtr t(new ZQDataArray());
        char digits[16];
        std::snprintf(digits, sizeof digits, "%u", h);
        t->append(digits, ZQAmfValue());
        ZQMBString cls;
        transferAmf3String(cls);
        t->append(cls, ZQAmfValue());
        uint32_t sealed = h >> 4;
        if (sealed > static_cast<uint32_t>(remaining())) {
            fail();
            return;
        }
        for (uint32_t i = 0; i < sealed && !m_error; ++i) {
            ZQMBString name;
            transferAmf3String(name);
            t->append(name, ZQAmfValue());
        }
        if (m_error)
            return;
        t->_use();
        m_amf3Traits.push_back(t.Ptr());
        traits = t.Ptr();
    }
    bool externalizable = (header & 4) != 0;
    bool dynamic = (header & 8) != 0;
    uint32_t sealed = header >> 4;
    if (externalizable || sealed > static_cast<uint32_t>(remaining())) {
        fail();
        return;
    }
    ZQAmfValue cls;
    cls.setString(traits->getName(1));
    c->append("constructor", cls);
    for (uint32_t i = 0; i < sealed && !m_error; ++i) {
        ZQAmfValue member;
        transferAmf3(member);
        if (m_error)
            return;
        c->append(traits->getName(static_cast<int>(i) + 2), member);
    }
    if (dynamic && !readAmf3Members(c.Ptr()))
        return;
    value.setContainer(c.Ptr(), ZQAmfValue::AMF3_OBJECT);
}

void ZQParser::transferAmf3(ZQAmfValue& value)
{
    uint8_t marker;
    if (m_writing) {
        marker = chooseAmf3Marker(value);
        writeU8(marker);
    } else {
        marker = readU8();
        if (m_error)
            return;
    }
    switch (marker) {
    case 0x00:
        if (!m_writing)
            value.clear();
        return;
    case 0x01:
        if (!m_writing)
            value.setNull();
        return;
    case 0x02:
    case 0x03:
        if (!m_writing)
            value.setBoolean(marker == 0x03);
        return;
    case 0x04:
        if (m_writing) {
            writeU29(static_cast<uint32_t>(value.getInt()) & U29_MAX);
        } else {
            uint32_t u = readU29();
            if (m_error)
                return;
            int32_t v = (u & 0x10000000) ? static_cast<int32_t>(u) - 0x20000000 : static_cast<int32_t>(u);
            value.setNumber(v);
        }
        return;
    case 0x05:
        if (m_writing) {
            writeDouble(value.getNumber());
        } else {
            double d = readDouble();
            if (!m_error) {
                value.setNumber(d);
            }
        }
        return;
    case 0x06: {
        ZQMBString text;
        if (m_writing) {
            text = ZQMBString(value.getString(), value.textLength());
            transferAmf3String(text);
        } else {
            transferAmf3String(text);
            if (!m_error)
                value.setString(text);
        }
        return;
    }
    case 0x07:
    case 0x0B:
        transferAmf3Xml(marker, value);
        return;
    case 0x08:
        transferAmf3Date(value);
        return;
    case 0x09:
        transferAmf3Array(value);
        return;
    case 0x0A:
        transferAmf3Object(value);
        return;
    case 0x0C:
        transferAmf3Bytes(value);
        return;
    default:
        // Unsupported AMF3 types read as undefined; nothing more is read.
        if (!m_writing)
            value.clear();
        return;
    }
}
