/*
 * Checks the AMF0 reader and writer, and the value and object types they fill, mostly against
 * hand-written bytes. Values are read from a byte range and written again through a fresh stream,
 * which shows both what is understood and which forms are normalised on the way out. Containers
 * are numbered within one stream, so whether an object is written in full or as a reference
 * depends on what that stream has written before. Further cases cover truncated, over-counted and
 * too deeply nested input, where reading must stop and set the overrun flag.
 */
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using Bytes = std::vector<uint8_t>;

// Gives a 16-bit length, high byte first, and then the text. There is no marker, so it serves for
// property names as well as for string values; texts must stay below 65536 bytes or the length
// wraps.
Bytes str16(const std::string& s)
{
    Bytes out(2 + s.size());
    out[0] = uint8_t(s.size() >> 8);
    out[1] = uint8_t(s.size());
    std::copy(s.begin(), s.end(), out.begin() + 2);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Uses a new stream for each call, so no container is known yet and the first one is written in
// full. The bytes are copied out before the stream goes away.
Bytes written(const AmfValue& value)
{
    AmfStream stream;
    stream.write(value);
    return Bytes(stream.data(), stream.data() + stream.size());
}

// An object or ECMA array ends with an empty property name, length 0, followed by marker 9.
const Bytes kEnd = {0, 0, 9};

TEST(AmfStreamTest, EveryMarkerReadsAndWritesBack)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<void(const AmfValue&)> check;
        bool writesBack; // else: what it writes instead
        Bytes rewritten;
    } cases[] = {
        {"number", {0, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18},
         [](const AmfValue& v) { EXPECT_DOUBLE_EQ(v.number(), 3.141592653589793); }, true, {}},
        {"boolean true", {1, 1}, [](const AmfValue& v) { EXPECT_TRUE(v.boolean()); }, true, {}},
        {"boolean byte 2 is false", {1, 2}, [](const AmfValue& v) { EXPECT_FALSE(v.boolean()); }, false, {1, 0}},
        {"string", cat({{2}, str16("hello")}),
         [](const AmfValue& v) { EXPECT_STREQ(v.getString(), "hello"); }, true, {}},
        {"movie clip is a string", cat({{4}, str16("clip")}),
         [](const AmfValue& v) { EXPECT_EQ(v.type(), AMF_STRING); }, false, cat({{2}, str16("clip")})},
        {"null", {5}, [](const AmfValue& v) { EXPECT_EQ(v.type(), AMF_NULL); }, true, {}},
        {"undefined", {6}, [](const AmfValue& v) { EXPECT_EQ(v.type(), AMF_UNDEFINED); }, true, {}},
        {"unsupported is undefined", {13}, [](const AmfValue& v) { EXPECT_EQ(v.type(), AMF_UNDEFINED); }, false,
         {6}},
        {"object", cat({{3}, str16("a"), {0, 0, 0, 0, 0, 0, 0, 0, 0}, str16("b"), {5}, kEnd}),
         [](const AmfValue& v) {
             ASSERT_EQ(v.type(), AMF_OBJECT);
             ASSERT_EQ(v.getContainer()->count(), 2u);
             EXPECT_EQ(v.getContainer()->name(1), "b");
         },
         true, {}},
        {"ECMA array of count 0", cat({{8, 0, 0, 0, 0}, kEnd}),
         [](const AmfValue& v) {
             ASSERT_EQ(v.type(), AMF_ECMA_ARRAY);
             EXPECT_EQ(v.getContainer()->count(), 0u);
         },
         true, {}},
        {"ECMA array count is not used", cat({{8, 0, 0, 0, 7}, str16("k"), {1, 1}, kEnd}),
         [](const AmfValue& v) { EXPECT_EQ(v.getContainer()->count(), 1u); }, false,
         cat({{8, 0, 0, 0, 0}, str16("k"), {1, 1}, kEnd})},
        {"strict array", {10, 0, 0, 0, 2, 5, 1, 1},
         [](const AmfValue& v) {
             ASSERT_EQ(v.type(), AMF_STRICT_ARRAY);
             ASSERT_EQ(v.getContainer()->count(), 2u);
             EXPECT_TRUE(v.getContainer()->value(1).boolean());
         },
         true, {}},
        {"date", {11, 0x42, 0x77, 0x48, 0x76, 0xE8, 0x00, 0x00, 0x00, 0xFF, 0xC4},
         [](const AmfValue& v) {
             EXPECT_EQ(v.type(), AMF_DATE);
             // The zone is a signed 16-bit number: FFC4 is -60. The date itself is 1.6e12
             // milliseconds, and toNumber gives it in seconds, 1.6e9.
             EXPECT_EQ(v.timeZone(), -60);
             EXPECT_DOUBLE_EQ(v.toNumber(), v.number() / 1000);
         },
         true, {}},
        {"long string", cat({{12, 0, 0, 0, 3}, {'x', 'y', 'z'}}),
         [](const AmfValue& v) { EXPECT_STREQ(v.getString(), "xyz"); }, false, cat({{2}, str16("xyz")})},
        {"XML document is a string", cat({{15, 0, 0, 0, 2}, {'<', '>'}}),
         [](const AmfValue& v) { EXPECT_STREQ(v.getString(), "<>"); }, false, cat({{2}, str16("<>")})},
        {"typed object", cat({{16}, str16("Point"), str16("x"), {1, 0}, kEnd}),
         [](const AmfValue& v) {
             ASSERT_EQ(v.type(), AMF_TYPED_OBJECT);
             // The class name is kept as a property called "constructor" in front of the others,
             // so "x" comes second. The writer takes the name from there again.
             EXPECT_EQ(v.getContainer()->name(0), "constructor");
             EXPECT_STREQ(v.getContainer()->value(0).getString(), "Point");
         },
         true, {}},
        {"reference to the enclosing object", cat({{3}, str16("self"), {7, 0, 0}, kEnd}),
         [](const AmfValue& v) {
             const AmfValue& inner = v.getContainer()->value(0);
             // A reference is read as an ECMA array whatever it points to, here an object. It
             // shares the container's pointer, and the enclosing object must be in the table
             // before its members are read, or index 0 would not be found. Written back it is a
             // reference again, so its type does not show.
             EXPECT_EQ(inner.type(), AMF_ECMA_ARRAY);
             EXPECT_EQ(inner.getContainer(), v.getContainer());
         },
         true, {}},
        {"reference out of the table", {7, 0, 4}, [](const AmfValue& v) { EXPECT_EQ(v.type(), AMF_UNDEFINED); },
         false, {6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AmfStream in(c.bytes.data(), c.bytes.size());
        AmfValue value;
        in.value(value);
        EXPECT_FALSE(in.overrun());
        // The whole input must be used up; a value that took too little or too much would put the
        // next one out of step.
        EXPECT_EQ(in.position(), c.bytes.size());
        c.check(value);
        EXPECT_EQ(written(value), c.writesBack ? c.bytes : c.rewritten);
    }
}

TEST(AmfStreamTest, MarkersAboveSixteenAreReturnedUnread)
{
    Bytes bytes = {17, 5};
    AmfStream in(bytes.data(), bytes.size());
    AmfValue value;
    // Only the marker byte is taken, since the length of an unknown value cannot be told. The 5
    // behind it is then read as a value of its own.
    EXPECT_EQ(in.value(value), 17);
    EXPECT_EQ(value.type(), AMF_UNDEFINED);
    EXPECT_EQ(in.value(value), AMF_NULL);
}

TEST(AmfStreamTest, StringsPastSixtyFiveThousandBytesBecomeLongStrings)
{
    // 65535 is the largest length that fits in 16 bits. One byte more needs marker 12 with a
    // 32-bit length, 00 01 00 00, so the header grows from 3 to 5 bytes.
    for (size_t length : {size_t(65535), size_t(65536)}) {
        SCOPED_TRACE(length);
        AmfValue value;
        value.setString(std::string(length, 'q').c_str());
        Bytes out = written(value);
        if (length == 65535) {
            ASSERT_EQ(out.size(), 3 + length);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), (Bytes{2, 0xFF, 0xFF}));
        } else {
            ASSERT_EQ(out.size(), 5 + length);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{12, 0, 1, 0, 0}));
        }
        AmfStream in(out.data(), out.size());
        std::string back;
        // readString takes both the short and the long form.
        ASSERT_TRUE(in.readString(back));
        EXPECT_EQ(back.size(), length);
    }
}

TEST(AmfStreamTest, ContainerWrittenTwiceBecomesAReference)
{
    AmfObject shared;
    AmfValue number;
    number.setNumber(1);
    shared.add("n", number);
    AmfValue value;
    value.setContainer(&shared, AMF_OBJECT);
    AmfStream stream;
    stream.write(value);
    // The same stream already knows the container, so this adds only marker 7 and the 16-bit index
    // 0, three bytes.
    stream.write(value);
    Bytes out(stream.data(), stream.data() + stream.size());
    Bytes full = written(value);
    ASSERT_EQ(out.size(), full.size() + 3);
    EXPECT_EQ(Bytes(out.begin() + long(full.size()), out.end()), (Bytes{7, 0, 0}));
}

TEST(AmfStreamTest, TypedObjectNamesItsClassFromTheConstructorProperty)
{
    AmfObject object;
    AmfValue text;
    text.setString("Point");
    object.add("constructor", text);
    AmfValue flag;
    flag.setBoolean(true);
    object.add("x", flag);
    AmfValue value;
    value.setContainer(&object, AMF_TYPED_OBJECT);
    // The constructor property becomes the class name and is not repeated among the properties.
    EXPECT_EQ(written(value), cat({{16}, str16("Point"), str16("x"), {1, 1}, kEnd}));

    AmfObject plain;
    plain.add("x", flag);
    value.setContainer(&plain, AMF_TYPED_OBJECT);
    // Without a constructor property the class name falls back to "Object".
    EXPECT_EQ(written(value), cat({{16}, str16("Object"), str16("x"), {1, 1}, kEnd}));
}

TEST(AmfStreamTest, EcmaArrayIsWrittenWithCountZero)
{
    AmfObject array;
    AmfValue v;
    v.setNull();
    array.add("a", v);
    array.add("b", v);
    array.add("c", v);
    AmfValue value;
    // With no type given, the container is written as an ECMA array.
    value.setContainer(&array);
    Bytes out = written(value);
    // The count is 0 although there are three entries. Readers have to go by the end marker, as
    // the reader here does.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), (Bytes{8, 0, 0, 0, 0}));
}

TEST(AmfStreamTest, PositionalReadersTakeOnlyTheirMarker)
{
    Bytes bytes = cat({{0, 0xC0, 0x45, 0x80, 0, 0, 0, 0, 0}, // -43.0
                       {8, 0, 0, 0, 2}, str16("a"), {5}, str16("b"), {2}, str16("x"), kEnd,
                       {2}, str16("tail")});
    AmfStream in(bytes.data(), bytes.size());
    std::string text;
    // The next value is a number, so the call fails and must not move the position; the number can
    // then still be read.
    EXPECT_FALSE(in.readString(text));
    EXPECT_EQ(in.position(), 0u);
    int32_t number = 0;
    ASSERT_TRUE(in.readInt(number));
    EXPECT_EQ(number, -43);
    EXPECT_FALSE(in.readInt(number));
    // The failed readInt has left the array in place, and one skip passes over all its entries and
    // its end marker.
    EXPECT_EQ(in.skipValue(), AMF_ECMA_ARRAY);
    ASSERT_TRUE(in.readString(text));
    EXPECT_EQ(text, "tail");
    // At the end of the input skipValue returns the end marker without setting overrun, so a loop
    // can stop on it.
    EXPECT_EQ(in.skipValue(), AMF_OBJECT_END);
    EXPECT_FALSE(in.overrun());
}

TEST(AmfStreamTest, NumbersAreTruncatedAndClampedToThirtyTwoBits)
{
    // Fractions are cut towards zero and values outside the range stop at its ends: 4e9 gives
    // 2147483647. NaN gives 0. The smallest value is written as a subtraction because 2147483648
    // does not fit in an int.
    struct Case {
        double in;
        int32_t out;
    } cases[] = {{2.9, 2}, {-2.9, -2}, {4e9, 2147483647}, {-4e9, -2147483647 - 1}, {NAN, 0}, {INFINITY, 2147483647}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        AmfValue value;
        value.setNumber(c.in);
        Bytes bytes = written(value);
        AmfStream in(bytes.data(), bytes.size());
        // Starts at 1, so that the 0 expected for NaN must really have been stored by readInt.
        int32_t out = 1;
        ASSERT_TRUE(in.readInt(out));
        EXPECT_EQ(out, c.out);
    }
}

TEST(AmfStreamTest, TruncatedInputYieldsEmptiesAndSetsOverrun)
{
    // The name takes bytes 0 to 9 and the transaction id, 1.0, bytes 10 to 18. The cuts 10 and 19
    // used below are the first lengths at which each of them is whole.
    Bytes full = cat({{2}, str16("_result"), {0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, {3}, str16("level"), {2},
                      str16("status"), str16("code"), {2}, str16("NetConnection.Connect.Success"), kEnd});
    for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        AmfStream in(full.data(), cut);
        std::string name;
        in.readString(name);
        int32_t id = 0;
        in.readInt(id);
        AmfValue object;
        in.value(object);
        // Holds even for cuts that fall between two values. With 19 bytes the name and id are
        // whole, and it is value() on the used-up input that sets the flag, unlike skipValue.
        EXPECT_TRUE(in.overrun());
        // A cut inside a value leaves it empty or zero, never a fragment.
        if (cut < 10) {
            EXPECT_EQ(name, "");
        }
        EXPECT_EQ(id, cut < 19 ? 0 : 1);
        AmfStream skipper(full.data(), cut);
        // Ends only if skipValue reports the end marker once the input is used up, at every cut;
        // otherwise the test would hang.
        while (skipper.skipValue() != AMF_OBJECT_END) {
        }
    }
}

TEST(AmfStreamTest, NestingDeeperThanTheLimitIsRefused)
{
    for (int depth : {AmfStream::kMaxDepth, AmfStream::kMaxDepth + 1}) {
        SCOPED_TRACE(depth);
        Bytes bytes;
        for (int i = 0; i < depth; ++i) {
            // Levels alternate between a strict array of count 1 and an object with one property
            // "k", so both kinds of container count towards the depth.
            bytes.push_back(i % 2 ? 3 : 10);
            if (i % 2 == 0)
                bytes.insert(bytes.end(), {0, 0, 0, 1});
            else
                bytes.insert(bytes.end(), {0, 1, 'k'});
        }
        bytes.push_back(5);
        // Only the objects, at odd levels, need an end marker; a strict array ends with its count.
        for (int i = depth - 1; i >= 0; --i)
            if (i % 2)
                bytes.insert(bytes.end(), kEnd.begin(), kEnd.end());
        AmfStream in(bytes.data(), bytes.size());
        AmfValue value;
        int marker = in.value(value);
        AmfStream skipper(bytes.data(), bytes.size());
        skipper.skipValue();
        bool refused = depth > AmfStream::kMaxDepth;
        EXPECT_EQ(in.overrun(), refused);
        // Skipping must keep the same limit as reading, since it has to go through the same
        // levels.
        EXPECT_EQ(skipper.overrun(), refused);
        // The outermost level is a strict array, so its marker comes back when the depth is
        // accepted.
        EXPECT_EQ(marker, refused ? int(AMF_OBJECT_END) : int(AMF_STRICT_ARRAY));
    }
}

TEST(AmfStreamTest, StrictArrayCountBeyondTheInputIsRefusedAtOnce)
{
    // The count is 4294967295 with two bytes left. An element takes at least one byte, so the
    // count can be refused before any element is read.
    Bytes bytes = {10, 0xFF, 0xFF, 0xFF, 0xFF, 5, 5};
    AmfStream in(bytes.data(), bytes.size());
    AmfValue value;
    EXPECT_EQ(in.value(value), AMF_OBJECT_END);
    EXPECT_TRUE(in.overrun());
    AmfStream skipper(bytes.data(), bytes.size());
    EXPECT_EQ(skipper.skipValue(), AMF_OBJECT_END);
    EXPECT_TRUE(skipper.overrun());
}

TEST(AmfStreamTest, WriteBufferGrowsForLargeValues)
{
    AmfStream stream;
    AmfValue value;
    std::string big(300000, 'z');
    value.setString(big.c_str());
    for (int i = 0; i < 3; ++i)
        stream.write(value);
    // Strings are not shared as containers are: each of the three is written in full with its
    // 5-byte header, 900015 bytes in all.
    EXPECT_EQ(stream.size(), 3 * (5 + big.size()));
}

TEST(AmfValueTest, ToNumberReadsEachType)
{
    AmfValue v;
    EXPECT_EQ(v.toNumber(), 0);
    v.setBoolean(true);
    EXPECT_EQ(v.toNumber(), 1);
    v.setString(" 12.5abc");
    // Leading space is passed over and reading stops at the first character that does not belong
    // to the number; text without a number gives 0.
    EXPECT_EQ(v.toNumber(), 12.5);
    v.setString("abc");
    EXPECT_EQ(v.toNumber(), 0);
    v.setDate(1500, 0);
    // Dates are held in milliseconds but converted to seconds: 1500 gives 1.5.
    EXPECT_EQ(v.toNumber(), 1.5);
    v.setNull();
    // A value that is no string has length -1, which tells it from an empty string, while
    // getString still gives a text that can be read.
    EXPECT_EQ(v.getStringLength(), -1);
    EXPECT_STREQ(v.getString(), "");
}

TEST(AmfValueTest, ObjectEntriesBeyondTheEndAreFilledWithUndefined)
{
    AmfObject object;
    AmfValue flag;
    flag.setBoolean(true);
    // Setting entry 3 of an empty object also creates entries 0 to 2, so the count becomes 4.
    object.set(3, "d", flag);
    ASSERT_EQ(object.count(), 4u);
    EXPECT_EQ(object.value(1).type(), AMF_UNDEFINED);
    // at() makes the entry when it is not there: asking for 5 raises the count from 4 to 6.
    EXPECT_EQ(object.at(5).type(), AMF_UNDEFINED);
    EXPECT_EQ(object.count(), 6u);
    // Entry 0 exists already as a filler and is replaced in place, so the count stays at 6.
    object.set(0, "a", flag);
    EXPECT_EQ(object.count(), 6u);
    EXPECT_EQ(object.find("d")->type(), AMF_BOOLEAN);
}

} // namespace
