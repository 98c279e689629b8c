// The gateway's AMF0 and AMF3 writer and reader against independent codecs
// (the npm packages amf0-ts and amf3-ts, pinned in tests/amf_interop and
// installed by this test with npm ci): for each value of the table the
// other side decodes what the gateway wrote, and the gateway decodes what
// the other side wrote; both compare a canonical text of the value.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/plqmg_control_http/admin/amf/ZQParser.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Members = std::vector<std::pair<const char*, ZQAmfValue>>;

ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}
ZQAmfValue boolean(bool b)
{
    ZQAmfValue v;
    v.setBoolean(b);
    return v;
}
ZQAmfValue text(const std::string& s)
{
    ZQAmfValue v;
    v.setString(s.c_str(), int(s.size()));
    return v;
}
ZQAmfValue nullValue()
{
    ZQAmfValue v;
    v.setNull();
    return v;
}
ZQAmfValue date(double millis)
{
    ZQAmfValue v;
    v.setDate(millis, 0);
    return v;
}
ZQAmfValue container(uint8_t type, const Members& members, ZQDataArrayPtr* keep = nullptr)
{
    ZQDataArrayPtr c(new ZQDataArray());
    for (const auto& m : members)
        c->append(m.first, m.second);
    ZQAmfValue v;
    v.setContainer(c.Ptr(), type);
    if (keep != nullptr)
        *keep = c;
    return v;
}
ZQAmfValue shared(uint8_t outer, uint8_t inner)
{
    ZQAmfValue o = container(inner, {{"q", number(1)}});
    return container(outer, {{"r1", o}, {"r2", o}});
}

// The canonical text of interop.js.
std::string canon(const ZQAmfValue& v)
{
    char buf[32];
    switch (v.getType()) {
    case ZQAmfValue::NUMBER: {
        const double d = v.getNumber();
        uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        std::snprintf(buf, sizeof buf, "n%016llx", static_cast<unsigned long long>(bits));
        return buf;
    }
    case ZQAmfValue::BOOLEAN:
        return v.getBoolean() ? "T" : "F";
    case ZQAmfValue::NULL_VALUE:
        return "N";
    case ZQAmfValue::UNDEFINED:
        return "U";
    case ZQAmfValue::STRING: {
        uint32_t h = 0x811c9dc5u;
        const int n = v.textLength();
        for (int i = 0; i < n; ++i)
            h = (h ^ uint8_t(v.getString()[i])) * 0x01000193u;
        std::snprintf(buf, sizeof buf, "%x", h);
        return "s" + std::to_string(n) + ":" + buf;
    }
    case ZQAmfValue::DATE:
        return "d" + canon(number(v.getDateMillis()));
    default:
        break;
    }
    ZQDataArray* c = v.getObject();
    if (c == nullptr)
        return "?" + std::to_string(v.getType());
    std::string cls, body;
    int from = 0;
    if (c->size() > 0 && std::strcmp(c->getName(0).c_str(), "constructor") == 0) {
        cls = std::string(c->valueAt(0).getString(), size_t(c->valueAt(0).textLength()));
        if (cls == "Object")
            cls.clear();
        from = 1;
    }
    for (int i = from; i < c->size(); ++i) {
        if (!body.empty())
            body += ",";
        const std::string name =
            v.getType() == ZQAmfValue::STRICT_ARRAY ? std::to_string(i - from) : c->getName(i).c_str();
        body += name + "=" + canon(c->valueAt(i));
    }
    return cls + "{" + body + "}";
}

struct Case {
    int codec; // 0 or 3
    const char* name;
    ZQAmfValue value;
    // The first bytes of the gateway's encoding (after 0x11 for AMF3).
    Bytes starts;
    // What the other side decodes when its reading differs (null: the
    // value's own canonical text).
    const char* theirReading = nullptr;
    // Whether the other side's encoding of the value is one the format
    // allows (see the traits case).
    bool theirsConform = true;
};

std::vector<Case> cases()
{
    const std::string a65535(65535, 'a'), b65536(65536, 'b');
    const uint8_t O3 = ZQAmfValue::AMF3_OBJECT;
    return {
        {0, "num_1_5", number(1.5), {0x00, 0x3F, 0xF8}},
        {0, "num_max", number(1.7976931348623157e308), {0x00, 0x7F, 0xEF}},
        {0, "bool_true", boolean(true), {0x01, 0x01}},
        {0, "bool_false", boolean(false), {0x01, 0x00}},
        {0, "str_empty", text(""), {0x02, 0x00, 0x00}},
        {0, "str_hello", text("hello"), {0x02, 0x00, 0x05, 'h'}},
        {0, "str_65535", text(a65535), {0x02, 0xFF, 0xFF}},
        {0, "str_65536", text(b65536), {0x0C, 0x00, 0x01, 0x00, 0x00}},
        {0, "null", nullValue(), {0x05}},
        {0, "undefined", ZQAmfValue(), {0x06}},
        {0, "object", container(ZQAmfValue::OBJECT, {{"a", number(1)}, {"s", text("x")}}), {0x03, 0x00, 0x01, 'a'}},
        {0, "ecma", container(ZQAmfValue::ECMA_ARRAY, {{"k", text("v")}, {"n", number(2)}}), {0x08, 0, 0, 0, 2}},
        {0, "date", date(1000), {0x0B, 0x40, 0x8F, 0x40}},
        {0, "typed", container(ZQAmfValue::TYPED_OBJECT, {{"constructor", text("P")}, {"x", number(5)}}),
         {0x10, 0x00, 0x01, 'P'}},
        // The second r is a reference (07) to object 1.
        {0, "reference", shared(ZQAmfValue::OBJECT, ZQAmfValue::OBJECT), {0x03}},
        {3, "u29_ints",
         container(O3, {{"a", number(0)}, {"b", number(127)}, {"c", number(128)}, {"d", number(16383)},
                        {"e", number(16384)}, {"f", number(2097151)}, {"g", number(2097152)},
                        {"h", number(268435455)}, {"i", number(-268435456)}, {"j", number(-1)}}),
         {0x0A, 0x0B, 0x01}},
        {3, "beyond_u29", container(O3, {{"a", number(268435456)}, {"b", number(-268435457)}, {"c", number(1.5)}}),
         {0x0A}},
        {3, "scalars",
         container(O3, {{"t", boolean(true)}, {"f", boolean(false)}, {"n", nullValue()}, {"u", ZQAmfValue()}}),
         {0x0A}},
        {3, "strings", container(O3, {{"e", text("")}, {"h", text("hello")}, {"h2", text("hello")}}), {0x0A}},
        {3, "long_strings", container(O3, {{"a", text(a65535)}, {"b", text(b65536)}}), {0x0A}},
        {3, "date", container(O3, {{"d", date(1000)}}), {0x0A}},
        {3, "dense_array",
         container(O3, {{"arr", container(ZQAmfValue::STRICT_ARRAY, {{"", number(1)}, {"", number(2)}, {"", number(3)}})}}),
         {0x0A}},
        // The gateway writes a typed object as a dynamic object of its class
        // (traits inline each time); amf3-ts reads a dynamic object as a plain
        // one, without its class. amf3-ts writes sealed objects and, after a
        // traits reference, writes the member names again before the values,
        // which the format does not do (the names are in the traits): the
        // gateway reads the format's own form, written out below.
        {3, "traits",
         container(O3, {{"f", container(ZQAmfValue::TYPED_OBJECT, {{"constructor", text("P")}, {"x", number(5)}})},
                        {"s", container(ZQAmfValue::TYPED_OBJECT, {{"constructor", text("P")}, {"x", number(6)}})}}),
         {0x0A}, "{f={x=n4014000000000000},s={x=n4018000000000000}}", false},
        {3, "reference", shared(O3, O3), {0x0A}},
    };
}

Bytes write(const Case& c)
{
    ZQParser p;
    if (c.codec == 3)
        p.setObjectEncoding(3);
    ZQAmfValue v = c.value;
    p.transferValue(v);
    Bytes b(p.data(), p.data() + p.position());
    // AMF3 goes behind the switch marker; the other side reads AMF3 alone.
    if (c.codec == 3 && !b.empty() && b[0] == 0x11)
        b.erase(b.begin());
    return b;
}

std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(b.size() * 2);
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

Bytes unhex(const std::string& s)
{
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
    return b;
}

int sh(const std::string& command)
{
    return std::system(command.c_str());
}

class ZQAmfInteropTest : public ::testing::Test {
protected:
    // npm ci of the pinned packages into the build tree, once.
    static void SetUpTestSuite()
    {
        const char* src = std::getenv("KVR_SOURCE_DIR");
        const char* bin = std::getenv("KVR_BINARY_DIR");
        ASSERT_TRUE(src != nullptr && bin != nullptr);
        s_script = std::string(src) + "/tests/amf_interop/interop.js";
        s_dir = std::string(bin) + "/amf_interop";
        fs::create_directories(s_dir);
        for (const char* f : {"package.json", "package-lock.json"})
            fs::copy_file(std::string(src) + "/tests/amf_interop/" + f, s_dir + "/" + f,
                          fs::copy_options::overwrite_existing);
        if (!fs::exists(s_dir + "/node_modules/amf0-ts/package.json") ||
            !fs::exists(s_dir + "/node_modules/amf3-ts/package.json")) {
            ASSERT_EQ(0, sh("cd '" + s_dir + "' && npm ci --no-audit --no-fund --loglevel=error >npm.log 2>&1"))
                << kvrtest::readFile(s_dir + "/npm.log");
        }
    }
    static std::string s_script;
    static std::string s_dir;
};
std::string ZQAmfInteropTest::s_script;
std::string ZQAmfInteropTest::s_dir;

TEST_F(ZQAmfInteropTest, BothWaysForEveryValueOfTheTable)
{
    const std::vector<Case> table = cases();
    kvrtest::TempDir dir;
    {
        std::ofstream in(dir.file("cases.txt"));
        for (const Case& c : table) {
            const Bytes b = write(c);
            SCOPED_TRACE(std::to_string(c.codec) + " " + c.name);
            ASSERT_GE(b.size(), c.starts.size());
            EXPECT_EQ(c.starts, Bytes(b.begin(), b.begin() + long(c.starts.size())));
            in << c.codec << " " << c.name << " " << hex(b) << " "
               << (c.theirReading != nullptr ? c.theirReading : canon(c.value)) << "\n";
        }
    }
    ASSERT_EQ(0, sh("NODE_PATH='" + s_dir + "/node_modules' node '" + s_script + "' '" + dir.file("cases.txt") + "' '" +
                    dir.file("results.txt") + "' >" + dir.file("node.log") + " 2>&1"))
        << kvrtest::readFile(dir.file("node.log"));

    std::map<std::string, std::string> checks, bytes;
    std::istringstream results(kvrtest::readFile(dir.file("results.txt")));
    std::string kind, codec, name, rest;
    while (results >> kind >> codec >> name && std::getline(results, rest)) {
        (kind == "check" ? checks : bytes)[codec + " " + name] = rest.empty() ? rest : rest.substr(1);
    }
    for (const Case& c : table) {
        const std::string key = std::to_string(c.codec) + " " + c.name;
        SCOPED_TRACE(key);
        // The other side decoded the gateway's bytes to the same value.
        EXPECT_EQ("ok", checks[key]) << "expected " << canon(c.value);
        // The gateway decodes the other side's bytes to the same value.
        ASSERT_NE(bytes.end(), bytes.find(key));
        Bytes theirs = c.theirsConform ? unhex(bytes[key]) : Bytes();
        if (!c.theirsConform) {
            // Their bytes with the names after the traits reference taken
            // out: what the format writes for the same two objects.
            EXPECT_EQ("0a0b0103660a1303500378040503730a0504040601", bytes[key]);
            theirs = unhex("0a0b0103660a1303500378040503730a05" "0406" "01");
        }
        if (c.codec == 3)
            theirs.insert(theirs.begin(), 0x11);
        ZQParser p(theirs.data(), int(theirs.size()));
        ZQAmfValue back;
        p.transferValue(back);
        EXPECT_FALSE(p.hasError()) << bytes[key];
        EXPECT_EQ(int(theirs.size()), p.position());
        EXPECT_EQ(canon(c.value), canon(back));
    }
    // The shapes the other side chose: a traits reference for the second P,
    // an object reference for the second r, a string reference for h2.
    EXPECT_NE(std::string::npos, bytes["3 traits"].find("0a05"));
    EXPECT_NE(std::string::npos, bytes["3 reference"].find("0a02"));
    EXPECT_NE(std::string::npos, bytes["3 strings"].find("0568320604"));
    // The gateway's own references.
    EXPECT_NE(std::string::npos, hex(write(table[14])).find("07" "0001"));
}

} // namespace
