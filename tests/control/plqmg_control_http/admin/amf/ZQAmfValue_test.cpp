/*
 * Checks the tagged value ZQAmfValue and ZQDataArray, the reference-counted list of named members
 * that container values point to. The cases fill a value through one setter or constructor and
 * read it back through other getters, which pins the conversions between numbers, text, dates and
 * booleans. Ownership is watched from outside: string pointers are compared to tell copying from
 * sharing, and _get() reads the reference counts of containers and memory blocks. Because
 * containers are shared, a change made through one value shows up in the others that point to the
 * same container.
 */
#include "control/plqmg_control_http/admin/amf/ZQAmfValue.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQString.h"

namespace {

// Drops whatever holder pointed at, puts a fresh empty container there and returns an OBJECT value
// on it. The caller's holder and the returned value then own one reference each.
ZQAmfValue makeObject(ZQDataArrayPtr& holder)
{
    holder = ZQDataArrayPtr(new ZQDataArray());
    ZQAmfValue v;
    v.setContainer(holder.Ptr(), ZQAmfValue::OBJECT);
    return v;
}

} // namespace

TEST(ZQAmfValueTest, NewAndClearedValuesAreUndefined)
{
    ZQAmfValue v;
    EXPECT_EQ(v.getType(), ZQAmfValue::UNDEFINED);
    EXPECT_EQ(v.getAmf3Marker(), 6);
    v.setString("abc");
    v.setAmf3Marker(11);
    EXPECT_TRUE(v.clear());
    EXPECT_EQ(v.getType(), ZQAmfValue::UNDEFINED);
    // clear() resets type and text but leaves the marker alone: 11 stays and does not fall back to
    // the initial 6.
    EXPECT_EQ(v.getAmf3Marker(), 11);
    EXPECT_STREQ(v.getString(), "");
}

TEST(ZQAmfValueTest, AssignmentCopiesTextAndSharesContainers)
{
    ZQAmfValue s("hello");
    s = *&s; // self-assignment through a pointer, so no compiler warns about it
    EXPECT_STREQ(s.getString(), "hello");

    ZQAmfValue xml;
    xml.setXml("<a/>");
    ZQAmfValue copy;
    copy = xml;
    EXPECT_EQ(copy.getType(), ZQAmfValue::XML);
    EXPECT_STREQ(copy.getString(), "<a/>");
    // Equal text at different addresses shows that assignment duplicates the text, unlike the
    // containers below.
    EXPECT_NE(copy.getString(), xml.getString());

    ZQDataArrayPtr c;
    ZQAmfValue a = makeObject(c);
    ZQAmfValue b;
    b = a;
    a.getObject()->append("x", ZQAmfValue("1"));
    ASSERT_EQ(b.getObject(), a.getObject());
    EXPECT_EQ(b.getObject()->size(), 1);
    // The three references are c, a and b.
    EXPECT_EQ(c->_get(), 3);

    // A value assigned from a member of its own container keeps working
    // after the container is given back.
    ZQAmfValue self = makeObject(c);
    ZQDataArrayPtr inner(new ZQDataArray());
    ZQAmfValue innerValue;
    innerValue.setContainer(inner.Ptr(), ZQAmfValue::ECMA_ARRAY);
    self.getObject()->append("inner", innerValue);
    // From here self is the sole owner of the outer container, and the source of the next
    // assignment lives inside it. The assignment must take its reference to inner before it
    // releases the old container, or it would read a destroyed member.
    c = ZQDataArrayPtr();
    self = self.getObject()->valueAt(0);
    EXPECT_EQ(self.getType(), ZQAmfValue::ECMA_ARRAY);
    EXPECT_EQ(self.getObject(), inner.Ptr());
}

TEST(ZQAmfValueTest, NumericReadings)
{
    ZQAmfValue d;
    d.setDate(1500, 0);
    // A date reads as seconds through getNumber(), so 1500 ms gives 1.5. The double constructor
    // used at the end takes seconds too, hence 2.5 becomes 2500 ms.
    EXPECT_DOUBLE_EQ(d.getNumber(), 1.5);
    ZQAmfValue s("12.5");
    EXPECT_DOUBLE_EQ(s.getNumber(), 12.5);
    EXPECT_EQ(s.getInt(), 12);
    ZQAmfValue u;
    u.setNumber(uint32_t(4294967295u));
    EXPECT_DOUBLE_EQ(u.getNumber(), 4294967295.0);
    EXPECT_EQ(u.getUInt(), 4294967295u);
    ZQAmfValue neg;
    neg.setNumber(-2.7);
    // Conversion truncates toward zero; flooring would give -3.
    EXPECT_EQ(neg.getInt(), -2);
    EXPECT_EQ(neg.getInt64(), -2);
    ZQAmfValue big;
    big.setNumber(1e300);
    // 1e300 does not fit in 64 bits and a bare cast would be undefined behaviour, so the reading
    // saturates.
    EXPECT_EQ(big.getInt64(), INT64_MAX);
    ZQAmfValue t;
    t.setBoolean(true);
    EXPECT_EQ(t.getInt(), 1);
    ZQAmfValue i64;
    i64.setInt64(-5);
    EXPECT_EQ(i64.getInt64(), -5);
    // getInt() does not read the INT64 type: it gives 0 even though -5 would fit.
    EXPECT_EQ(i64.getInt(), 0);
    ZQAmfValue secs(2.5);
    EXPECT_EQ(secs.getType(), ZQAmfValue::DATE);
    EXPECT_DOUBLE_EQ(secs.getDateMillis(), 2500);
}

TEST(ZQAmfValueTest, TextForms)
{
    ZQAmfValue n;
    n.setNumber(2.0);
    EXPECT_STREQ(n.getString(), "");
    // getString() does not format numbers; toText() does. Length -1 marks a value that is not
    // text, as opposed to 0 for an empty string.
    EXPECT_EQ(n.getStringLength(), -1);
    ZQAmfValue empty("");
    EXPECT_EQ(empty.getStringLength(), 0);
    EXPECT_EQ(empty.getString(), ZQAmfValue::emptyText());
    ZQAmfValue nul(static_cast<const char*>(nullptr));
    EXPECT_EQ(nul.getString(), ZQAmfValue::emptyText());

    struct Case {
        ZQAmfValue value;
        const char* text;
    };
    ZQAmfValue t;
    t.setBoolean(true);
    ZQAmfValue f;
    f.setBoolean(false);
    ZQAmfValue und;
    Case cases[] = {{t, "true"}, {f, "false"}, {n, "2.000000"}, {ZQAmfValue("x y"), "x y"}, {und, ""}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZQAmfValue out;
        c.value.toText(out);
        EXPECT_EQ(out.getType(), ZQAmfValue::STRING);
        EXPECT_STREQ(out.getString(), c.text);
    }
    ZQAmfValue w;
    w.setWideString(u"gr\u00fc\u00df");
    EXPECT_STREQ(w.getString(), "gr\xc3\xbc\xc3\x9f");
    // The length counts UTF-8 bytes: one each for g and r, two each for the other two characters.
    EXPECT_EQ(w.getStringLength(), 6);
    char* heap = static_cast<char*>(std::malloc(4));
    std::memcpy(heap, "abc", 4);
    ZQAmfValue adopted;
    // The test never frees heap, because the value takes the malloc block over.
    adopted.setStringAdopt(heap);
    EXPECT_STREQ(adopted.getString(), "abc");
    ZQAmfValue withZero;
    withZero.setString("a\0b", 3);
    EXPECT_EQ(withZero.getStringLength(), 3);
}

TEST(ZQAmfValueTest, EqualityAndConversion)
{
    ZQAmfValue a("same");
    ZQAmfValue b("same");
    EXPECT_TRUE(a.equals(a));
    // Text compares by identity: the pool did not share these two.
    EXPECT_EQ(a.equals(b), a.getString() == b.getString());
    ZQAmfValue nan;
    nan.setNumber(std::nan(""));
    ZQAmfValue nan2 = nan;
    EXPECT_FALSE(nan.equals(nan2));
    ZQAmfValue d1, d2;
    d1.setDate(5, 60);
    d2.setDate(5, 61);
    // The second setDate() argument takes part in equality, not just the milliseconds.
    EXPECT_FALSE(d1.equals(d2));
    d2.setDate(5, 60);
    EXPECT_TRUE(d1.equals(d2));

    ZQDataArrayPtr c1, c2;
    ZQAmfValue o1 = makeObject(c1), o2 = makeObject(c2);
    c1->append("level", ZQAmfValue("x"));
    c2->append("level", ZQAmfValue("y"));
    // The member values differ ("x" and "y") and the objects still compare equal, so equality here
    // does not vouch for the contents. A different kind does break it.
    EXPECT_TRUE(o1.equals(o2));
    c2->setKind(3);
    EXPECT_FALSE(o1.equals(o2));

    ZQAmfValue n;
    n.setNumber(3.0);
    EXPECT_TRUE(n.convertTo(ZQAmfValue::STRING));
    EXPECT_STREQ(n.getString(), "3.000000");
    // Asking for OBJECT produces an ECMA_ARRAY whose single unnamed member is the former value,
    // here the text "3.000000".
    EXPECT_TRUE(n.convertTo(ZQAmfValue::OBJECT));
    ASSERT_EQ(n.getType(), ZQAmfValue::ECMA_ARRAY);
    ASSERT_EQ(n.getObject()->size(), 1);
    EXPECT_STREQ(n.getObject()->getName(0).c_str(), "");
    EXPECT_STREQ(n.getObject()->valueAt(0).getString(), "3.000000");
    ZQAmfValue s("7.9");
    s.convertTo(ZQAmfValue::INT64);
    EXPECT_EQ(s.getInt64(), 7);
    s.convertTo(ZQAmfValue::BOOLEAN);
    EXPECT_FALSE(s.getBoolean());
}

TEST(ZQDataArrayTest, MembersExtendAndLookUp)
{
    ZQDataArrayPtr c(new ZQDataArray());
    EXPECT_EQ(c->getKind(), 6);
    // Writing index 3 of an empty container grows it to four members; 0 to 2 become unnamed and
    // undefined.
    c->set(3, "x", ZQAmfValue("v"));
    ASSERT_EQ(c->size(), 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c->getName(i).size(), 0);
        EXPECT_EQ(c->valueAt(i).getType(), ZQAmfValue::UNDEFINED);
    }
    EXPECT_EQ(c->getName(10).size(), 0);
    EXPECT_EQ(c->size(), 4);
    // valueAt() extends the container on access, from 4 to 6 members here, while getName() past
    // the end leaves the size alone.
    c->valueAt(5).setNumber(1.0);
    EXPECT_EQ(c->size(), 6);

    ZQDataArrayPtr r(new ZQDataArray());
    r->append("level", ZQAmfValue("error"));
    EXPECT_STREQ(r->get("LEVEL").getString(), "error");
    EXPECT_EQ(r->get("absent").getType(), ZQAmfValue::UNDEFINED);
    EXPECT_EQ(r->get(nullptr).getType(), ZQAmfValue::UNDEFINED);

    ZQDataArrayPtr copy(new ZQDataArray(*r.Ptr()));
    EXPECT_TRUE(copy->equals(*r.Ptr()));
    ZQDataArrayPtr target(new ZQDataArray());
    target->append("a", ZQAmfValue("1"));
    target->append("b", ZQAmfValue("2"));
    r->setKind(8);
    // Members are overwritten by index: the single source member replaces "a", and "b", beyond the
    // source's end, stays.
    target->assignFrom(*r.Ptr());
    EXPECT_EQ(target->getKind(), 8);
    ASSERT_EQ(target->size(), 2);
    EXPECT_STREQ(target->getName(0).c_str(), "level");
    EXPECT_STREQ(target->getName(1).c_str(), "b");
}

TEST(ZQAmfValueTest, BytesShareTheBlock)
{
    ZQMemoryPtr block(new ZQMemory(16, nullptr));
    ZQBuffer view;
    view.set(block, 2, 10);
    ZQAmfValue v;
    v.setBytes(view);
    EXPECT_EQ(v.getType(), ZQAmfValue::BYTES);
    EXPECT_EQ(v.getMemory(), block.Ptr());
    EXPECT_EQ(v.getBegin(), 2u);
    EXPECT_EQ(v.getEnd(), 10u);
    // Counting from a baseline keeps the test independent of how many references block and view
    // hold. The baseline includes v, so clearing both values ends one below it.
    long held = block->_get();
    ZQAmfValue copy = v;
    EXPECT_EQ(block->_get(), held + 1);
    copy.clear();
    v.clear();
    EXPECT_EQ(block->_get(), held - 1);
    ZQBuffer none;
    v.setBytes(none);
    EXPECT_EQ(v.getMemory(), nullptr);
    EXPECT_EQ(v.getEnd(), 0u);
}
