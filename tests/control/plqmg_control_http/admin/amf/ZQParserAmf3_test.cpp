/*
 * Checks the AMF3 side of ZQParser against exact byte sequences. The same transferValue() call
 * writes when the parser was built empty and reads when it was built on input bytes, and the
 * helpers written() and read() wrap these two directions. Each helper call uses a new parser, so
 * the string, object and traits reference tables start empty; one case keeps a parser across two
 * writes to show that its table persists. The later cases cover input that must raise the error
 * flag, the nesting limit and an array that contains itself.
 */
#include "control/plqmg_control_http/admin/amf/ZQParser.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// position() is the number of bytes written so far and marks the end of the output in data().
Bytes written(ZQAmfValue v)
{
    ZQParser p;
    p.setObjectEncoding(3);
    p.transferValue(v);
    return Bytes(p.data(), p.data() + p.position());
}

ZQAmfValue read(const Bytes& b, bool* error = nullptr)
{
    ZQParser p(b.data(), static_cast<int>(b.size()));
    ZQAmfValue v;
    p.transferValue(v);
    if (error)
        *error = p.hasError();
    return v;
}

ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

// The caller keeps a reference through out and can append members after the value exists, since
// both point to the same container.
ZQAmfValue container(uint8_t type, ZQDataArrayPtr* out)
{
    *out = ZQDataArrayPtr(new ZQDataArray());
    ZQAmfValue v;
    v.setContainer(out->Ptr(), type);
    return v;
}

// A number as an AMF3 value behind 0x11 (objectEncoding 3 writes only
// containers, dates, XML and bytes that way, so numbers go inside arrays).
Bytes amf3Number(double d)
{
    ZQDataArrayPtr c;
    ZQAmfValue a = container(ZQAmfValue::ECMA_ARRAY, &c);
    c->append("n", number(d));
    // Five bytes are cut from the front and the closing 01 from the back. For 127 the output 11 09
    // 01 03 6E 04 7F 01 leaves 04 7F.
    Bytes b = written(a);
    // 11 09 01 (no dense part) 03 'n' <value> 01
    return Bytes(b.begin() + 5, b.end() - 1);
}

} // namespace

TEST(ZQParserAmf3Test, IntegersAndU29Limits)
{
    EXPECT_DOUBLE_EQ(read({0x11, 0x04, 0x7F}).getNumber(), 127);
    // All 29 bits are set, which sign-extends to -1.
    EXPECT_DOUBLE_EQ(read({0x11, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}).getNumber(), -1);
    struct Case {
        double value;
        Bytes bytes;
    } cases[] = {
        {-1, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0, {0x04, 0x00}},
        {0x7F, {0x04, 0x7F}},
        {0x80, {0x04, 0x81, 0x00}},
        {0x3FFF, {0x04, 0xFF, 0x7F}},
        {0x4000, {0x04, 0x81, 0x80, 0x00}},
        {0x1FFFFF, {0x04, 0xFF, 0xFF, 0x7F}},
        {0x200000, {0x04, 0x80, 0xC0, 0x80, 0x00}},
        {268435455, {0x04, 0xBF, 0xFF, 0xFF, 0xFF}},
        {-268435456, {0x04, 0xC0, 0x80, 0x80, 0x00}},
    };
    // The values sit on both sides of each length step of the U29 form. Three bytes carry 7 bits
    // each and a fourth carries 8: for 0x200000 the last byte is 00 and the remaining 8192 splits
    // into the groups 0, 64, 0, giving 80 C0 80 00.
    for (Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(amf3Number(c.value), c.bytes);
        Bytes in = {0x11};
        in.insert(in.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_DOUBLE_EQ(read(in).getNumber(), c.value);
    }
    // Fractions and integers outside -268435456 to 268435455 do not fit the 29-bit form and are
    // written as doubles, marker 05.
    EXPECT_EQ(amf3Number(0.5)[0], 0x05);
    EXPECT_EQ(amf3Number(268435456)[0], 0x05);
    EXPECT_EQ(amf3Number(-268435457)[0], 0x05);
}

TEST(ZQParserAmf3Test, StringsUseTheReferenceTable)
{
    ZQDataArrayPtr c;
    ZQAmfValue a = container(ZQAmfValue::ECMA_ARRAY, &c);
    c->append("k", ZQAmfValue("hello"));
    c->append("j", ZQAmfValue("hello"));
    c->append("e", ZQAmfValue(""));
    Bytes b = written(a);
    // 0B is an inline string of length 5, (5 << 1) | 1. Keys and values share one table: "k" is
    // entry 0 and "hello" entry 1, so the second "hello" is the reference 1 << 1 = 02. The empty
    // string is always 01 and takes no entry.
    Bytes expected = {0x11, 0x09, 0x01, 0x03, 'k', 0x06, 0x0B, 'h', 'e', 'l', 'l', 'o',
                      0x03, 'j', 0x06, 0x02, 0x03, 'e', 0x06, 0x01, 0x01};
    EXPECT_EQ(b, expected);
    ZQAmfValue r = read(b);
    ASSERT_EQ(r.getType(), ZQAmfValue::ECMA_ARRAY);
    EXPECT_STREQ(r.getObject()->get("j").getString(), "hello");
    EXPECT_STREQ(r.getObject()->get("e").getString(), "");

    // The sizes straddle the 16-bit length limit of AMF0 strings; the U29 length of AMF3 must not
    // break there.
    for (int n : {65535, 65536}) {
        SCOPED_TRACE(n);
        std::string text(n, 'z');
        ZQDataArrayPtr d;
        ZQAmfValue arr = container(ZQAmfValue::ECMA_ARRAY, &d);
        ZQAmfValue s;
        s.setString(text.c_str(), n);
        d->append("s", s);
        ZQAmfValue back = read(written(arr));
        EXPECT_EQ(back.getObject()->get("s").getStringLength(), n);
    }
}

TEST(ZQParserAmf3Test, ArraysObjectsAndTraits)
{
    Bytes dense = {0x11, 0x09, 0x05, 0x01, 0x06, 0x03, 'a', 0x06, 0x03, 'b'};
    // 05 announces two dense elements, (2 << 1) | 1, and the next 01 ends the empty named part.
    // Dense elements become members named by their index.
    ZQAmfValue r = read(dense);
    ASSERT_EQ(r.getType(), ZQAmfValue::ECMA_ARRAY);
    ASSERT_EQ(r.getObject()->size(), 2);
    EXPECT_STREQ(r.getObject()->getName(0).c_str(), "0");
    EXPECT_STREQ(r.getObject()->get("1").getString(), "b");

    Bytes anon = {0x11, 0x0A, 0x0B, 0x01, 0x03, 'a', 0x04, 0x01, 0x01};
    // 0B means inline traits, dynamic, no sealed members. The class name, empty here, is stored as
    // member "constructor" at index 0, so "a" comes second.
    r = read(anon);
    ASSERT_EQ(r.getType(), ZQAmfValue::AMF3_OBJECT);
    ASSERT_EQ(r.getObject()->size(), 2);
    EXPECT_STREQ(r.getObject()->getName(0).c_str(), "constructor");
    EXPECT_STREQ(r.getObject()->valueAt(0).getString(), "");
    EXPECT_DOUBLE_EQ(r.getObject()->get("a").getNumber(), 1);

    // Two sealed objects of class P(x), the second by traits reference 0,
    // then a third traits inline and a reference to traits 1.
    Bytes traits = {0x09, 0x01,                                    // array, no dense part
                    0x03, 'f', 0x0A, 0x13, 0x03, 'P', 0x03, 'x', 0x04, 0x05,  // f: P{x:5}
                    0x03, 's', 0x0A, 0x01, 0x04, 0x06,                        // s: traits 0, x:6
                    0x03, 't', 0x0A, 0x13, 0x03, 'Q', 0x03, 'y', 0x04, 0x07,  // t: Q{y:7}
                    0x03, 'u', 0x0A, 0x05, 0x04, 0x08,                        // u: traits 1, y:8
                    0x01};
    // In the headers above, 13 is an inline class with one sealed member, (1 << 4) | 3, while 01
    // and 05 refer to traits 0 and 1, (index << 2) | 1.
    Bytes in = {0x11};
    in.insert(in.end(), traits.begin(), traits.end());
    bool error;
    r = read(in, &error);
    EXPECT_FALSE(error);
    ZQDataArray* top = r.getObject();
    ASSERT_NE(top, nullptr);
    // s carried just the value 6 on the wire; its class name "P" and member name "x" come from the
    // referenced traits.
    ZQDataArray* s = top->get("s").getObject();
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->valueAt(0).getString(), "P");
    EXPECT_DOUBLE_EQ(s->get("x").getNumber(), 6);
    ZQDataArray* u = top->get("u").getObject();
    ASSERT_NE(u, nullptr);
    EXPECT_STREQ(u->valueAt(0).getString(), "Q");
    EXPECT_DOUBLE_EQ(u->get("y").getNumber(), 8);

    // Object written back: typed object "Object" gives the empty class.
    ZQDataArrayPtr c;
    ZQAmfValue typed = container(ZQAmfValue::TYPED_OBJECT, &c);
    c->append("constructor", ZQAmfValue("Object"));
    c->append("v", number(2));
    ZQParser p;
    p.setObjectEncoding(3);
    ZQDataArrayPtr w;
    ZQAmfValue wrap = container(ZQAmfValue::ECMA_ARRAY, &w);
    w->append("o", typed);
    p.transferValue(wrap);
    Bytes out(p.data(), p.data() + p.position());
    Bytes expectObj = {0x0A, 0x0B, 0x01, 0x03, 'v', 0x04, 0x02, 0x01};
    EXPECT_NE(std::search(out.begin(), out.end(), expectObj.begin(), expectObj.end()), out.end());
}

TEST(ZQParserAmf3Test, DatesXmlBytesAndReferences)
{
    ZQAmfValue d;
    d.setDate(1000.0, 0);
    Bytes b = written(d);
    // The 01 flags an inline date; the eight bytes of the double after it are checked by reading
    // them back.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 3), (Bytes{0x11, 0x08, 0x01}));
    ZQAmfValue r = read(b);
    EXPECT_EQ(r.getType(), ZQAmfValue::DATE);
    EXPECT_DOUBLE_EQ(r.getDateMillis(), 1000);

    Bytes xml = {0x11, 0x0B, 0x07, 'a', '/', '>'};
    r = read(xml);
    EXPECT_EQ(r.getType(), ZQAmfValue::XML);
    // AMF3 has two XML markers, 07 and 0B. The value remembers which one it was read with, so
    // writing it again reproduces the input.
    EXPECT_EQ(r.getAmf3Marker(), 0x0B);
    EXPECT_EQ(written(r), xml);

    ZQMemoryPtr block(new ZQMemory(3, nullptr));
    block->getData()[0] = 1;
    block->getData()[1] = 2;
    block->getData()[2] = 3;
    ZQAmfValue bytes;
    bytes.setBytes(block, 1, 2);
    b = written(bytes);
    EXPECT_EQ(b, (Bytes{0x11, 0x0C, 0x07, 1, 2, 3}));
    r = read(b);
    ASSERT_EQ(r.getType(), ZQAmfValue::BYTES);
    EXPECT_EQ(r.getAmf3Marker(), 12);
    EXPECT_EQ(r.getEnd(), 3u);

    // An array holding a date and then a reference to the date's entry.
    Bytes refs = {0x11, 0x09, 0x05, 0x01, 0x08, 0x01, 0x40, 0x8F, 0x40, 0, 0, 0, 0, 0, 0x08, 0x02};
    // The outer array takes object entry 0 and the date entry 1, so the final 02 is a reference to
    // the date, 1 << 1.
    r = read(refs);
    ASSERT_EQ(r.getObject()->size(), 2);
    EXPECT_DOUBLE_EQ(r.getObject()->valueAt(1).getDateMillis(), 1000);
    // The same array written twice in one parser: the second is U29 0.
    ZQDataArrayPtr c;
    ZQAmfValue arr = container(ZQAmfValue::ECMA_ARRAY, &c);
    ZQParser p;
    p.setObjectEncoding(3);
    p.transferValue(arr);
    int first = p.position();
    p.transferValue(arr);
    EXPECT_EQ(Bytes(p.data() + first, p.data() + p.position()), (Bytes{0x11, 0x09, 0x00}));

    EXPECT_EQ(read({0x11, 0x0D, 0x01}).getType(), ZQAmfValue::UNDEFINED);
}

TEST(ZQParserAmf3Test, RefusedInput)
{
    // Each level is an array with one dense element, 09 03 01, whose element is the next array;
    // the closing 01 is a null.
    std::vector<uint8_t> deep = {0x11};
    for (int i = 0; i < 65; ++i)
        deep.insert(deep.end(), {0x09, 0x03, 0x01});
    deep.push_back(0x01);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"truncated U29", {0x11, 0x04, 0xFF, 0xFF}},
        {"string reference outside table", {0x11, 0x06, 0x04}},
        {"string longer than input", {0x11, 0x06, 0x21, 'a'}},
        {"dense count beyond input", {0x11, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
        {"sealed count beyond input", {0x11, 0x0A, 0xFF, 0xFF, 0xFF, 0xF3, 0x01}},
        {"bad traits index", {0x11, 0x0A, 0x05, 0x01}},
        {"externalizable traits", {0x11, 0x0A, 0x07, 0x03, 'E', 0x00}},
        {"object reference outside table", {0x11, 0x0A, 0x02}},
        {"self reference", {0x11, 0x09, 0x01, 0x03, 'a', 0x09, 0x00, 0x01}},
        {"bytes beyond input", {0x11, 0x0C, 0x21, 0x00}},
        {"xml beyond input", {0x11, 0x07, 0x21, 'a'}},
        {"depth 65", deep},
    };
    // A length byte of 21 announces 16 bytes where at most one follows. The huge counts must be
    // refused by comparing them with the remaining input. The self reference names entry 0, the
    // array that is still being read.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool error = false;
        read(c.bytes, &error);
        EXPECT_TRUE(error);
    }
    // 64 levels of arrays nest fine (the last one's value is null).
    std::vector<uint8_t> fine = {0x11};
    for (int i = 0; i < 64; ++i)
        fine.insert(fine.end(), {0x09, 0x03, 0x01});
    fine.push_back(0x01);
    // Starting from true proves that read() really stored the result; the loop above starts from
    // false for the same reason.
    bool error = true;
    read(fine, &error);
    EXPECT_FALSE(error);
}

TEST(ZQParserAmf3Test, SelfContainingArrayIsWrittenAsEmpty)
{
    ZQDataArrayPtr c;
    ZQAmfValue arr = container(ZQAmfValue::ECMA_ARRAY, &c);
    // The container now holds a reference to itself.
    c->append("me", arr);
    bool error = true;
    // The inner occurrence is written as an empty array and not as a reference to entry 0, which
    // the reader refuses as a self reference.
    ZQAmfValue r = read(written(arr), &error);
    EXPECT_FALSE(error);
    ASSERT_EQ(r.getType(), ZQAmfValue::ECMA_ARRAY);
    ZQDataArray* inner = r.getObject()->get("me").getObject();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->size(), 0);
    // Clearing the member breaks the reference cycle; otherwise the count would never reach zero
    // and the container would leak.
    c->valueAt(0).clear();
}
