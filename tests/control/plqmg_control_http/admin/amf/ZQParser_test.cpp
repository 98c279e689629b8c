/*
 * Checks the AMF reader and writer byte by byte: values are written, compared with hand-made
 * marker sequences and read back. transferValue serves both directions: a ZQParser made without
 * input writes the value it is given, one made over a byte buffer fills it. A parser also keeps
 * the table of objects it has met, so tests of references must use one parser for both values,
 * while the helpers start a new one on each call. Bad input is tried in both modes, with the error
 * flag and with an exception.
 */
#include "control/plqmg_control_http/admin/amf/ZQParser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQException.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes are copied out because the buffer belongs to the local parser. position() is the
// number of bytes written so far.
Bytes written(ZQAmfValue v, int encoding = 0)
{
    ZQParser p;
    p.setObjectEncoding(encoding);
    p.transferValue(v);
    return Bytes(p.data(), p.data() + p.position());
}

// Reads one value with a new parser. The marker returned by transferValue and the error flag are
// handed out only if the caller asks for them.
ZQAmfValue readBack(const Bytes& b, uint8_t* marker = nullptr, bool* error = nullptr)
{
    ZQParser p(b.data(), static_cast<int>(b.size()));
    ZQAmfValue v;
    uint8_t m = p.transferValue(v);
    if (marker)
        *marker = m;
    if (error)
        *error = p.hasError();
    return v;
}

// Without out, the returned value is the only holder of the new array once the local pointer is
// gone.
ZQAmfValue container(uint8_t type, ZQDataArrayPtr* out = nullptr)
{
    ZQDataArrayPtr c(new ZQDataArray());
    ZQAmfValue v;
    v.setContainer(c.Ptr(), type);
    if (out)
        *out = c;
    return v;
}

ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

// Objects nested through a member "a", with null in the innermost. Depth 1 gives 03 00 01 61 05 00
// 00 09; each level adds 4 bytes in front and the 3-byte end (empty name, 0x09) behind.
Bytes nestedObjects(int depth)
{
    Bytes b;
    for (int i = 0; i < depth; ++i) {
        b.push_back(0x03);
        b.insert(b.end(), {0x00, 0x01, 'a'});
    }
    b.push_back(0x05);
    for (int i = 0; i < depth; ++i)
        b.insert(b.end(), {0x00, 0x00, 0x09});
    return b;
}

} // namespace

TEST(ZQParserTest, ScalarsRoundTrip)
{
    ZQAmfValue t;
    t.setBoolean(true);
    ZQAmfValue d;
    // The time zone is a 16-bit field; 0xFFC4 is -60 as a signed number, so the case covers a set
    // top bit.
    d.setDate(1234567.0, 0xFFC4);
    ZQAmfValue i64;
    i64.setInt64(-1234567890123LL);
    ZQAmfValue null;
    null.setNull();
    ZQAmfValue xml;
    xml.setXml("<x a='1'/>");
    struct Case {
        const char* name;
        ZQAmfValue value;
        uint8_t marker;
    } cases[] = {{"number", number(-0.25), 0x00}, {"boolean", t, 0x01}, {"string", ZQAmfValue("abc"), 0x02},
                 {"null", null, 0x05}, {"undefined", ZQAmfValue(), 0x06}, {"date", d, 0x0B},
                 {"xml", xml, 0x0F}, {"int64", i64, 0x22}};
    // The marker must be both the first byte written and the result of the read. The getters are
    // compared for every type, so one that does not fit the type must also give the same answer
    // before and after.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = written(c.value);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b[0], c.marker);
        uint8_t marker;
        bool error;
        ZQAmfValue r = readBack(b, &marker, &error);
        EXPECT_FALSE(error);
        EXPECT_EQ(marker, c.marker);
        EXPECT_EQ(r.getType(), c.value.getType());
        EXPECT_STREQ(r.getString(), c.value.getString());
        EXPECT_EQ(r.getInt64(), c.value.getInt64());
        EXPECT_EQ(r.getTimeZone(), c.value.getTimeZone());
        EXPECT_DOUBLE_EQ(r.getDateMillis(), c.value.getDateMillis());
    }
}

// 65535 is the largest length two bytes can hold. There the output is marker + 2 length bytes +
// text, 65538 bytes; one character more needs 4 length bytes, 65541 in all.
TEST(ZQParserTest, LongStringsSwitchMarkerAt65536)
{
    for (int n : {65535, 65536}) {
        SCOPED_TRACE(n);
        std::string text(n, 'q');
        ZQAmfValue v;
        v.setString(text.c_str(), n);
        Bytes b = written(v);
        if (n == 65535) {
            EXPECT_EQ(b[0], 0x02);
            EXPECT_EQ(b.size(), size_t(3 + n));
        } else {
            EXPECT_EQ(b[0], 0x0C);
            EXPECT_EQ(b.size(), size_t(5 + n));
        }
        ZQAmfValue r = readBack(b);
        EXPECT_EQ(r.getStringLength(), n);
    }
}

TEST(ZQParserTest, ContainersAndReferences)
{
    ZQDataArrayPtr c;
    ZQAmfValue ecma = container(ZQAmfValue::ECMA_ARRAY, &c);
    c->append("a", number(1));
    c->append("b", number(2));
    c->append("c", number(3));
    Bytes b = written(ecma);
    // Guards the iterator arithmetic below, which would leave a shorter buffer.
    ASSERT_GE(b.size(), 8u);
    EXPECT_EQ(b[0], 0x08);
    // The member count, high byte first; the members are still closed by an empty name and 0x09.
    EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 5), (Bytes{0, 0, 0, 3}));
    EXPECT_EQ(Bytes(b.end() - 3, b.end()), (Bytes{0, 0, 9}));
    ZQAmfValue r = readBack(b);
    ASSERT_EQ(r.getType(), ZQAmfValue::ECMA_ARRAY);
    // Strict arrays are read as ECMA_ARRAY too, but with kind 6, so the kind is what tells the two
    // apart.
    EXPECT_EQ(r.getKind(), 8);
    ASSERT_EQ(r.getObject()->size(), 3);
    EXPECT_DOUBLE_EQ(r.getObject()->get("c").getNumber(), 3);

    // The same object twice: the second is a reference to index 0.
    ZQAmfValue obj = container(ZQAmfValue::OBJECT, &c);
    c->append("x", number(1));
    ZQParser p;
    p.transferValue(obj);
    int first = p.position();
    p.transferValue(obj);
    EXPECT_EQ(Bytes(p.data() + first, p.data() + p.position()), (Bytes{0x07, 0x00, 0x00}));
    ZQParser rp(p.data(), p.position());
    ZQAmfValue v1, v2;
    rp.transferValue(v1);
    EXPECT_EQ(rp.transferValue(v2), 0x07);
    // The object was an OBJECT, but a value read through a reference gets the type ECMA_ARRAY;
    // only the container behind it is shared.
    EXPECT_EQ(v2.getType(), ZQAmfValue::ECMA_ARRAY);
    EXPECT_EQ(v2.getObject(), v1.getObject());

    // A reference past the table leaves the value alone without an error.
    Bytes past = {0x07, 0x00, 0x05};
    ZQParser pp(past.data(), 3);
    ZQAmfValue keep("kept");
    pp.transferValue(keep);
    EXPECT_FALSE(pp.hasError());
    EXPECT_STREQ(keep.getString(), "kept");
}

TEST(ZQParserTest, StrictAndTypedObjects)
{
    // Count 2, then two numbers: 3F F0 and six zero bytes are 1.0, 40 00 and six zero bytes are
    // 2.0. The elements have no names on the wire; the reader names them "0" and "1".
    Bytes strict = {0x0A, 0, 0, 0, 2, 0x00, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0};
    ZQAmfValue r = readBack(strict);
    ASSERT_EQ(r.getType(), ZQAmfValue::ECMA_ARRAY);
    EXPECT_EQ(r.getKind(), 6);
    ASSERT_EQ(r.getObject()->size(), 2);
    EXPECT_STREQ(r.getObject()->getName(1).c_str(), "1");
    EXPECT_DOUBLE_EQ(r.getObject()->valueAt(1).getNumber(), 2);

    // The class name becomes a first member called constructor, so one property x (40 08 ... is
    // 3.0) gives a size of 2.
    Bytes typed = {0x10, 0, 5, 'P', 'o', 'i', 'n', 't', 0, 1, 'x', 0x00, 0x40, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    r = readBack(typed);
    ASSERT_EQ(r.getType(), ZQAmfValue::TYPED_OBJECT);
    ASSERT_EQ(r.getObject()->size(), 2);
    EXPECT_STREQ(r.getObject()->getName(0).c_str(), "constructor");
    EXPECT_STREQ(r.getObject()->valueAt(0).getString(), "Point");
    EXPECT_DOUBLE_EQ(r.getObject()->get("x").getNumber(), 3);
    // Written back: the class name again, constructor not repeated.
    EXPECT_EQ(written(r), typed);

    // With no constructor member to take the class name from, the writer uses "Object".
    ZQAmfValue emptyTyped = container(ZQAmfValue::TYPED_OBJECT);
    EXPECT_EQ(written(emptyTyped), (Bytes{0x10, 0, 6, 'O', 'b', 'j', 'e', 'c', 't', 0, 0, 9}));

    // Not every nonzero byte counts as true: 2 reads as false.
    Bytes boolean2 = {0x01, 0x02};
    r = readBack(boolean2);
    EXPECT_EQ(r.getType(), ZQAmfValue::BOOLEAN);
    EXPECT_FALSE(r.getBoolean());
}

TEST(ZQParserTest, BytesRoundTripTheWindow)
{
    ZQMemoryPtr block(new ZQMemory(8, nullptr));
    for (int i = 0; i < 8; ++i)
        block->getData()[i] = uint8_t(i);
    ZQAmfValue v;
    // Begin and end are offsets with the end left out: 2 to 5 covers the bytes 2, 3, 4, so the
    // length written is 3. After reading, the block holds just these, with 4 at index 2.
    v.setBytes(block, 2, 5);
    Bytes b = written(v);
    EXPECT_EQ(b, (Bytes{0x20, 0, 0, 0, 3, 2, 3, 4}));
    ZQAmfValue r = readBack(b);
    ASSERT_EQ(r.getType(), ZQAmfValue::BYTES);
    EXPECT_EQ(r.getEnd() - r.getBegin(), 3u);
    EXPECT_EQ(r.getMemory()->getData()[2], 4);
}

TEST(ZQParserTest, RefusedInput)
{
    // The long string claims 0x7FFFFFFF bytes, the largest int, so adding that to a position would
    // overflow. In "self reference" the member s points to index 0, the object still being read.
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"truncated number", {0x00, 0x3F, 0xF0}},
        {"string longer than input", {0x02, 0x00, 0x10, 'a'}},
        {"long string longer than input", {0x0C, 0x7F, 0xFF, 0xFF, 0xFF, 'a'}},
        {"strict count beyond input", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05}},
        {"bytes beyond input", {0x20, 0x00, 0x00, 0x10, 0x00}},
        {"self reference", {0x03, 0x00, 0x01, 's', 0x07, 0x00, 0x00, 0x00, 0x00, 0x09}},
        {"object without end", {0x03, 0x00, 0x01, 'a', 0x05}},
        {"depth 65", nestedObjects(65)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZQParser p(c.bytes.data(), static_cast<int>(c.bytes.size()));
        ZQAmfValue v;
        // A refused value also uses up the rest of the input, so a caller looping on remaining()
        // stops.
        EXPECT_EQ(p.transferValue(v), ZQParser::END_MARKER);
        EXPECT_TRUE(p.hasError());
        EXPECT_EQ(p.remaining(), 0);
        ZQParser thrower(c.bytes.data(), static_cast<int>(c.bytes.size()));
        thrower.setThrowOnShortInput(true);
        ZQAmfValue w;
        EXPECT_THROW(thrower.transferValue(w), ZQBreakConnection);
    }
    // 64 levels are the deepest that is accepted; the table above has 65 as refused.
    Bytes ok = nestedObjects(64);
    uint8_t marker;
    bool error;
    ZQAmfValue deep = readBack(ok, &marker, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(marker, 0x03);

    // These markers throw even though setThrowOnShortInput was not called. The catch is written
    // out to check the error code as well.
    for (uint8_t bad : {0x0E, 0x12, 0x1F, 0x21, 0x23, 0xFF}) {
        SCOPED_TRACE(int(bad));
        Bytes b = {bad, 0, 0};
        ZQParser p(b.data(), 3);
        ZQAmfValue v;
        try {
            p.transferValue(v);
            ADD_FAILURE() << "no throw";
        } catch (const ZQBreakConnection& e) {
            EXPECT_EQ(e.getError(), ZQParser::BREAK_CODE);
        }
    }
}

TEST(ZQParserTest, SelfContainingContainerIsWrittenAsEmpty)
{
    ZQDataArrayPtr c;
    ZQAmfValue obj = container(ZQAmfValue::OBJECT, &c);
    // The array now holds a value that holds the array. The writer must stop at the inner
    // occurrence: it comes out as an object without members, and n still follows it.
    c->append("me", obj);
    c->append("n", number(1));
    Bytes b = written(obj);
    ZQAmfValue r = readBack(b);
    ASSERT_EQ(r.getType(), ZQAmfValue::OBJECT);
    ASSERT_EQ(r.getObject()->size(), 2);
    const ZQAmfValue& me = r.getObject()->get("me");
    ASSERT_EQ(me.getType(), ZQAmfValue::OBJECT);
    EXPECT_EQ(me.getObject()->size(), 0);
    EXPECT_DOUBLE_EQ(r.getObject()->get("n").getNumber(), 1);
    // Break the cycle so the test leaves nothing behind.
    c->valueAt(0).clear();
}

TEST(ZQParserTest, SkipValueAndSections)
{
    ZQDataArrayPtr c;
    ZQAmfValue obj = container(ZQAmfValue::OBJECT, &c);
    c->append("s", ZQAmfValue("text"));
    c->append("n", number(5));
    ZQParser w;
    w.transferValue(obj);
    ZQAmfValue tail("after");
    w.transferValue(tail);
    ZQParser r(w.data(), w.position());
    // Skipping passes the whole object with its members, so the next read starts at the tail. At
    // the end of the input it gives END_MARKER.
    EXPECT_EQ(r.skipValue(), 0x03);
    ZQAmfValue v;
    EXPECT_EQ(r.transferValue(v), 0x02);
    EXPECT_STREQ(v.getString(), "after");
    EXPECT_EQ(r.skipValue(), ZQParser::END_MARKER);

    ZQParser s;
    // The section has a 2-byte header, high byte first, with the number shifted left by 6 and the
    // payload length in the low bits. Here 3 << 6 is 192, plus 4 payload bytes is 196, so the
    // bytes are 0x00 and 0xC4, and the total is 2 + 4 = 6.
    s.beginSection(3, false);
    s.writeU32(7);
    s.endSection();
    ASSERT_EQ(s.position(), 6);
    EXPECT_EQ(s.data()[0], (3 << 6) >> 8);
    EXPECT_EQ(s.data()[1], uint8_t((3 << 6) | 4));
}
