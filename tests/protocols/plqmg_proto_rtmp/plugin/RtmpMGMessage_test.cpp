// The call-control message, the MG codec and the cause texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/plqmg_proto_rtmp/RtmpCauseTable.h"
#include "protocols/plqmg_proto_rtmp/RtmpMGMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string mb(const ZQString& s)
{
    return std::string(s.toMultiByte().c_str());
}

std::vector<std::string> texts(const std::vector<ZQString>& list)
{
    std::vector<std::string> out;
    for (const ZQString& s : list)
        out.push_back(mb(s));
    return out;
}

// Turns spaced hex digits into bytes. Spaces may stand only between whole bytes, and a single
// digit left at the end is dropped because the loop needs two characters.
Bytes hex(const std::string& text)
{
    Bytes out;
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Reads from local copies of the pointer and the length, so the caller's bytes can be read again.
// The list is copied out even when the read fails, so callers must look at the result before they
// trust the strings.
bool readArray(const Bytes& bytes, std::vector<std::string>& out)
{
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    std::vector<ZQString> list;
    bool ok = MGCodec::readStringArray(p, left, list);
    out = texts(list);
    return ok;
}

TEST(RtmpMGMessage, TextListAndWireForm)
{
    RtmpMGMessage m;
    m.sourceId = ZQString("A");
    m.sourceType = 2;
    m.destinationId = ZQString("B");
    m.destinationType = 4;
    m.kind = 6;
    m.constant = 9;
    m.addParam(ZQString("onStatus"));
    m.addParam(ZQString("X"));
    std::vector<std::string> expect{"0", "A", "2", "B", "4", "6", "9", "onStatus", "X"};
    // The seven header texts have a fixed order: a leading "0", source id and type, destination id
    // and type, kind, constant. Parameters follow in the order they were added.
    EXPECT_EQ(texts(m.toStringList()), expect);

    uint8_t buffer[10238];
    size_t end = MGCodec::writeStringArray(m.toStringList(), buffer, 0, sizeof buffer);
    Bytes wire(buffer, buffer + end);
    // Marker 0A and a four-byte count of 9, then for each string marker 02, a two-byte length and
    // the bytes. Numbers travel as text as well: the source type 2 is 020001 32.
    EXPECT_EQ(wire, hex("0A 00000009 020001 30 020001 41 020001 32 020001 42 020001 34 020001 36 020001 39"
                        " 020008 6F6E537461747573 020001 58"));

    RtmpMGMessage n;
    n.addIntParam(-45);
    n.addIntParam(0);
    EXPECT_EQ(texts(n.params), (std::vector<std::string>{"-45", "0"}));
}

TEST(RtmpMGMessage, FromStringList)
{
    std::vector<ZQString> seven{ZQString("1"), ZQString("s"), ZQString("2"), ZQString("d"),
                                ZQString("4"), ZQString("6"), ZQString("9")};
    RtmpMGMessage a;
    // Seven texts are exactly the header, so the read succeeds with no parameters left over.
    EXPECT_TRUE(a.fromStringList(seven));
    EXPECT_TRUE(a.params.empty());
    EXPECT_EQ(a.constant, 9);
    EXPECT_EQ(mb(a.destinationId), "d");

    seven.pop_back();
    RtmpMGMessage b;
    // Six texts are one short. The read fails but keeps the fields it has already filled: kind is
    // 6 while constant is still 0, so a failed message is partly set and not empty.
    EXPECT_FALSE(b.fromStringList(seven));
    EXPECT_EQ(b.constant, 0);
    EXPECT_EQ(b.kind, 6);
}

TEST(RtmpMGMessage, LongParametersWholeCutOrStopped)
{
    uint8_t buffer[10238];
    // A 3000-byte parameter goes out whole.
    std::string big(3000, 'p');
    size_t end = MGCodec::writeStringArray({ZQString(big.c_str())}, buffer, 0, sizeof buffer);
    // 5 bytes are the array marker and its count, 3 are the string marker and its 16-bit length.
    // The same sum is used in the checks below.
    ASSERT_EQ(end, 5u + 3u + 3000u);
    std::vector<std::string> back;
    ASSERT_TRUE(readArray(Bytes(buffer, buffer + end), back));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], big);

    // 10221 bytes are cut to 10220.
    std::string huge(10221, 'h');
    end = MGCodec::writeStringArray({ZQString(huge.c_str())}, buffer, 0, sizeof buffer);
    EXPECT_EQ(end, 5u + 3u + 10220u);
    // Byte 5 is the string marker, so bytes 6 and 7 hold the length, high byte first. It must be
    // the cut length and not the original one, or a reader would run past the data.
    EXPECT_EQ(buffer[6], 10220 >> 8);
    EXPECT_EQ(buffer[7], 10220 & 0xFF);

    // The cut never splits a UTF-8 character: 10219 ASCII bytes and "é".
    std::string accented(10219, 'a');
    // The last character takes two bytes, which makes 10221 in all. A cut at 10220 would leave its
    // first byte alone, so the whole character goes and 10219 bytes remain.
    accented += "\xC3\xA9";
    end = MGCodec::writeStringArray({ZQString(accented.c_str())}, buffer, 0, sizeof buffer);
    EXPECT_EQ(end, 5u + 3u + 10219u);

    // Writing stops after the element that passes 10140; the count says so.
    std::vector<ZQString> many{ZQString(std::string(6000, 'x').c_str()), ZQString(std::string(5000, 'y').c_str()),
                               ZQString("z")};
    end = MGCodec::writeStringArray(many, buffer, 0, sizeof buffer);
    // Byte 4 is the low byte of the count. The first string ends at 6008; the second would need
    // 5003 more and does not fit in 10238, so it is left out. The short "z" behind it is not
    // written either, which keeps the list free of gaps.
    EXPECT_EQ(buffer[4], 1);
    EXPECT_EQ(end, 5u + 3u + 6000u);
    many = {ZQString(std::string(10130, 'x').c_str()), ZQString("a"), ZQString("b")};
    end = MGCodec::writeStringArray(many, buffer, 0, sizeof buffer);
    // The first string ends at 5 + 3 + 10130 = 10138, still under the limit, so "a" is written and
    // ends at 10142. That passes 10140, and "b" is left out.
    EXPECT_EQ(buffer[4], 2);
}

TEST(RtmpMGMessage, ReadArraysTable)
{
    // In the rows, an ECMA array (08) has a count, then pairs of a name without a marker and a
    // value, and closes with 000009. A strict array (0A) has a count and bare values and no end
    // marker.
    struct Case {
        const char* name;
        const char* bytes;
        bool ok;
        std::vector<std::string> strings;
    } cases[] = {
        {"ecma of two strings", "08 00000002 0001 30 020001 61 0001 31 020002 6263 000009", true, {"a", "bc"}},
        {"ecma with a number", "08 00000002 0001 30 020001 61 0001 31 00 3FF0000000000000 000009", false, {"a"}},
        {"strict of three", "0A 00000003 020001 61 020001 62 020001 63", true, {"a", "b", "c"}},
        {"strict with a boolean", "0A 00000002 020001 61 01 01", false, {"a"}},
        {"not an array", "020001 61", false, {}},
        {"empty ecma", "08 00000000 000009", true, {}},
        // Faulty input fails the whole read.
        {"over-counted strict array", "0A FFFFFFFF 020001 61", false, {}},
        {"count above the bytes left", "0A 00000004 020001 61 020001 62", false, {}},
        {"string cut short", "0A 00000001 020005 6162", false, {}},
        {"ecma without its end", "08 00000001 0001 30 020001 61", false, {}},
        {"truncated count", "0A 0000", false, {}},
        {"empty input", "", false, {}},
        {"truncated number in ecma", "08 00000001 0001 30 00 3FF0", false, {}},
        {"truncated date", "0A 00000001 0B 00000000", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> out;
        EXPECT_EQ(readArray(hex(c.bytes), out), c.ok) << c.name;
        // Strings are compared only for rows that succeed; what a failed read leaves in the list
        // is not checked.
        if (c.ok) {
            EXPECT_EQ(out, c.strings) << c.name;
        }
    }
}

TEST(RtmpMGMessage, NestingBoundedAndValuesRead)
{
    // 65 nested strict arrays of one element are refused; 60 are read.
    auto nested = [](int depth) {
        // Each level is a strict array header of five bytes with count 1, and the innermost
        // element is the string "a".
        Bytes b;
        for (int i = 0; i < depth; ++i) {
            Bytes h = hex("0A 00000001");
            b.insert(b.end(), h.begin(), h.end());
        }
        Bytes s = hex("020001 61");
        b.insert(b.end(), s.begin(), s.end());
        return b;
    };
    MGValue value;
    Bytes deep = nested(66);
    const uint8_t* p = deep.data();
    size_t left = deep.size();
    EXPECT_EQ(MGCodec::readValue(p, left, value), -1);
    EXPECT_EQ(left, deep.size()); // nothing consumed on failure
    Bytes fine = nested(60);
    p = fine.data();
    left = fine.size();
    // The result is the marker of the outermost value, 10 for a strict array. Nothing is left, so
    // all 60 headers and the string, 304 bytes, were taken.
    EXPECT_EQ(MGCodec::readValue(p, left, value), 10);
    EXPECT_EQ(left, 0u);

    Bytes mixed = hex("00 4045000000000000 01 01 05 0B 0000000000000000 0000 03 0001 6B 020001 76 000009 FF");
    // Each call moves p and left past one value, so the checks below must keep the order of the
    // bytes: number, boolean, null, date, object, unknown marker.
    p = mixed.data();
    left = mixed.size();
    EXPECT_EQ(MGCodec::readValue(p, left, value), 0);
    EXPECT_EQ(value.number, 42.0);
    EXPECT_EQ(MGCodec::readValue(p, left, value), 1);
    EXPECT_TRUE(value.boolean);
    EXPECT_EQ(MGCodec::readValue(p, left, value), 5);
    EXPECT_EQ(MGCodec::readValue(p, left, value), 11);
    EXPECT_EQ(MGCodec::readValue(p, left, value), 3);
    ASSERT_EQ(value.entries.size(), 1u);
    EXPECT_EQ(value.entries[0].name, "k");
    EXPECT_EQ(value.entries[0].value.text, "v");
    // FF is reported as 6, the undefined marker, and only its one byte is consumed.
    EXPECT_EQ(MGCodec::readValue(p, left, value), 6); // marker above 16
    EXPECT_EQ(left, 0u);

    // Dates beyond 64-bit milliseconds (infinity, NaN) read as 0.
    Bytes dates = hex("0B 7FF0000000000000 0000 0B 7FF8000000000000 0000 0B 40F86A0000000000 0000");
    p = dates.data();
    left = dates.size();
    // An unusable date still takes its 11 bytes. Otherwise the third one, 100000 ms, would not be
    // read correctly after the first two.
    for (int64_t expect : {int64_t(0), int64_t(0), int64_t(100000)}) {
        EXPECT_EQ(MGCodec::readValue(p, left, value), 11);
        EXPECT_EQ(value.date, expect);
    }
}

TEST(RtmpCauseTable, Texts)
{
    RtmpCauseTable table;
    table.fill();
    struct {
        int cause;
        const char* text;
    } rows[] = {
        {486, "kvr.cause.busyHere"}, {487, "kvr.cause.requestCancelled"}, {481, "kvr.cause.noCall"},
        {423, "kvr.cause.registrationTooBrief"}, {406, "kvr.cause.notAcceptable"},
        {488, "kvr.cause.notAcceptable"}, {606, "kvr.cause.Acceptable"}, {504, "kvr.cause.gatewayTimeout"},
        {701, "kvr.cause.systemShutdown"}, {702, "kvr.cause.crash"}, {100, "kvr.cause.trying"},
        {0, ""}, {999, ""}, {1000, ""}, {4000, ""}, {-1, ""}, {499, ""},
    };
    // Codes without a text, and the negative one, must give an empty text.
    for (const auto& row : rows)
        EXPECT_EQ(mb(table.getCauseText(row.cause)), row.text) << row.cause;
    int filled = 0;
    for (int i = 0; i < RtmpCauseTable::kSize; ++i)
        filled += table.getCauseText(i).isEmpty() ? 0 : 1;
    // The total guards the entries that the rows above do not name: adding or removing a cause
    // text in the table means changing this number too.
    EXPECT_EQ(filled, 63);
}

} // namespace
