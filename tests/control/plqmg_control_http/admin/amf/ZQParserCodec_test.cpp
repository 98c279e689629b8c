// The AMF0 and AMF3 reader and writer against independent codecs (the npm
// packages amf0-ts and amf3-ts, pinned in codec-check/package.json and
// installed into the build folder on first use): they decode what our
// writer produces, and our reader reads what they produce.
#include "control/plqmg_control_http/admin/amf/ZQParser.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/control/plqmg_control_http/admin/admin_test_tools.h"

namespace {

using admintest::haveTool;
using admintest::run;

using Bytes = std::vector<uint8_t>;

// Shared by the whole suite: SetUpTestSuite sets it once, and the tests run the node script and
// write their input file there. Empty means the codecs are not available, which SetUp turns into a
// failure.
std::string g_dir;

// Two lowercase digits per byte, high nibble first, so 0x0A becomes "0a". A count of zero or less
// gives an empty string.
std::string hex(const uint8_t* p, int n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Reverse of hex. The bound i + 1 ignores an odd last digit, and std::stoi throws on a pair that
// does not start with a hex digit.
Bytes unhex(const std::string& s)
{
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Cuts each line at its first space into name and rest; a repeated name keeps the last line. With
// withKind the second word goes too, so "refs0 amf0 03ab" gives refs0 -> "03ab". If there is no
// second space, npos + 1 wraps to 0 and the rest stays whole.
std::map<std::string, std::string> lines(const std::string& text, bool withKind)
{
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t sp = line.find(' ');
        if (sp == std::string::npos)
            continue;
        std::string rest = line.substr(sp + 1);
        if (withKind)
            rest = rest.substr(rest.find(' ') + 1);
        out[line.substr(0, sp)] = rest;
    }
    return out;
}

class ZQParserCodecTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. Without both environment variables g_dir stays
    // empty.
    static void SetUpTestSuite()
    {
        const char* bin = std::getenv("KVR_BINARY_DIR");
        const char* src = std::getenv("KVR_SOURCE_DIR");
        if (bin == nullptr || src == nullptr)
            return;
        std::string here = std::string(src) + "/tests/control/plqmg_control_http/admin/amf/codec-check";
        g_dir = std::string(bin) + "/npm-amf-codec-check";
        // The script and package.json are copied on each run, so edits to them take effect, while
        // npm runs only if one of the two package folders is missing. The braces keep the ||
        // local: without them a failed mkdir, cp or cd would also start npm install, in whatever
        // folder is current. "ready" is printed only when every step succeeded.
        std::string cmd = "mkdir -p '" + g_dir + "' && cp '" + here + "/package.json' '" + here + "/amf_check.js' '" +
                          g_dir + "/' && cd '" + g_dir +
                          "' && { [ -d node_modules/amf0-ts ] && [ -d node_modules/amf3-ts ] || "
                          "npm install --no-audit --no-fund --no-package-lock >/dev/null 2>&1; } && echo ready";
        if (run(cmd).find("ready") == std::string::npos)
            g_dir.clear();
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body, so no test builds a
        // command from an empty folder name.
        ASSERT_FALSE(g_dir.empty()) << "the npm codecs could not be installed";
    }
};

ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

// The new array is handed back through c, so callers can go on appending members after the value
// around it was made.
ZQAmfValue container(uint8_t type, ZQDataArrayPtr& c)
{
    c = ZQDataArrayPtr(new ZQDataArray());
    ZQAmfValue v;
    v.setContainer(c.Ptr(), type);
    return v;
}

// name -> "amf0|amf3 hex" of one value written by ZQParser. AMF3 values are
// handed over without the 0x11 switch marker in front.
std::string line(const char* name, ZQAmfValue v, int encoding, bool amf3)
{
    // A new parser for each value, so no object or string reference can point into an earlier line
    // of the table.
    ZQParser p;
    p.setObjectEncoding(encoding);
    p.transferValue(v);
    int skip = amf3 ? 1 : 0;
    return std::string(name) + (amf3 ? " amf3 " : " amf0 ") + hex(p.data() + skip, p.position() - skip) + "\n";
}

} // namespace

TEST_F(ZQParserCodecTest, IndependentDecoderReadsOurWriter)
{
    std::string table;
    ZQDataArrayPtr c;
    ZQAmfValue obj = container(ZQAmfValue::OBJECT, c);
    c->append("level", ZQAmfValue("status"));
    c->append("n", number(12));
    ZQAmfValue d;
    d.setDate(1000, 0);
    c->append("d", d);
    ZQAmfValue t;
    t.setBoolean(true);
    c->append("t", t);
    ZQAmfValue nul;
    nul.setNull();
    c->append("nul", nul);
    // 70000 bytes do not fit the 16-bit length of a short AMF0 string, so this member needs the
    // long form. The expected text has only its length, "len:70000".
    std::string longText(70000, 'l');
    ZQAmfValue ls;
    ls.setString(longText.c_str(), 70000);
    c->append("s", ls);
    // UTF-8 with two letters of two bytes each: 4 characters but 6 bytes, so a length counted in
    // characters would cut the text.
    c->append("u", ZQAmfValue("gr\xc3\xbc\xc3\x9f"));
    table += line("obj0", obj, 0, false);

    ZQDataArrayPtr e;
    ZQAmfValue ecma = container(ZQAmfValue::ECMA_ARRAY, e);
    e->append("a", number(1));
    e->append("b", ZQAmfValue("2"));
    table += line("ecma0", ecma, 0, false);

    // The same inner object sits under both names, so the second can be written as a reference,
    // which the decoder must resolve to the same content.
    ZQDataArrayPtr shared, outer;
    ZQAmfValue inner = container(ZQAmfValue::OBJECT, shared);
    shared->append("id", number(7));
    ZQAmfValue refs = container(ZQAmfValue::OBJECT, outer);
    outer->append("a", inner);
    outer->append("b", inner);
    table += line("refs0", refs, 0, false);

    // The numbers lie around the limits of the AMF3 integer, 29 bits with sign: 5 and -1 fit, 0.5
    // has a fraction, and 268435456 is 2^28, one past the largest integer, so the last two need
    // the double form. The repeated "hello" and the repeated object exercise the string and object
    // references.
    ZQDataArrayPtr arr3;
    ZQAmfValue a3 = container(ZQAmfValue::ECMA_ARRAY, arr3);
    arr3->append("i", number(5));
    arr3->append("neg", number(-1));
    arr3->append("half", number(0.5));
    arr3->append("big", number(268435456));
    arr3->append("s", ZQAmfValue("hello"));
    arr3->append("s2", ZQAmfValue("hello"));
    arr3->append("t", t);
    ZQAmfValue f;
    f.setBoolean(false);
    arr3->append("f", f);
    arr3->append("nul", nul);
    ZQAmfValue d5;
    d5.setDate(5, 0);
    arr3->append("dt", d5);
    arr3->append("o", inner);
    arr3->append("o2", inner);
    table += line("array3", a3, 3, true);

    ZQDataArrayPtr o3;
    ZQAmfValue amf3obj = container(ZQAmfValue::AMF3_OBJECT, o3);
    o3->append("constructor", ZQAmfValue(""));
    o3->append("a", number(1));
    o3->append("b", ZQAmfValue("hello"));
    // Encoding 0, yet marked as AMF3: the type AMF3_OBJECT alone makes the writer switch, so there
    // is a marker to skip. The constructor member does not show up among the expected properties.
    table += line("object3", amf3obj, 0, true);

    std::string file = g_dir + "/ours.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node opens it.
    std::ofstream(file) << table;
    auto got = lines(run("cd '" + g_dir + "' && node amf_check.js decode ours.txt"), false);
    std::map<std::string, std::string> expected = {
        {"obj0", "{level:\"status\",n:12,d:date:1000,t:true,nul:null,s:len:70000,u:\"gr\xc3\xbc\xc3\x9f\"}"},
        {"ecma0", "[a:1,b:\"2\"]"},
        {"refs0", "{a:{id:7},b:{id:7}}"},
        {"array3", "[i:5,neg:-1,half:0.5,big:268435456,s:\"hello\",s2:\"hello\",t:true,f:false,nul:null,dt:date:5,"
                   "o:{id:7},o2:{id:7}]"},
        {"object3", "{a:1,b:\"hello\"}"},
    };
    // A name the decoder did not print reads as an empty string from the map and fails under its
    // own trace.
    for (auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        EXPECT_EQ(got[name], want);
    }
}

TEST_F(ZQParserCodecTest, OurReaderReadsIndependentEncoder)
{
    auto produced = lines(run("cd '" + g_dir + "' && node amf_check.js encode"), true);
    ASSERT_EQ(produced.size(), 6u);
    // Reads one value and reports an error also when bytes are left over, so a value that ends too
    // early is noticed. The 0x11 put in front switches the reader to AMF3. The input buffer is
    // gone on return, so the value must not depend on it.
    auto read = [](const std::string& h, bool amf3, bool* error) {
        Bytes b = unhex(h);
        if (amf3)
            b.insert(b.begin(), 0x11);
        ZQParser p(b.data(), static_cast<int>(b.size()));
        ZQAmfValue v;
        p.transferValue(v);
        *error = p.hasError() || p.remaining() != 0;
        return v;
    };
    bool error;
    ZQAmfValue r = read(produced["record0"], false, &error);
    EXPECT_FALSE(error);
    ASSERT_EQ(r.getType(), ZQAmfValue::OBJECT);
    // This raw pointer belongs to the value in r. The next assignment to r may free the array, so
    // c is fetched again before its next use.
    ZQDataArray* c = r.getObject();
    EXPECT_STREQ(c->get("level").getString(), "status");
    EXPECT_DOUBLE_EQ(c->get("n").getNumber(), 12);
    EXPECT_DOUBLE_EQ(c->get("half").getNumber(), 2.5);
    EXPECT_TRUE(c->get("t").getBoolean());
    EXPECT_EQ(c->get("nul").getType(), ZQAmfValue::NULL_VALUE);
    EXPECT_DOUBLE_EQ(c->get("d").getDateMillis(), 1000);

    r = read(produced["array0"], false, &error);
    EXPECT_FALSE(error);
    ASSERT_EQ(r.getType(), ZQAmfValue::ECMA_ARRAY);
    EXPECT_STREQ(r.getObject()->get("1").getString(), "x");

    r = read(produced["refs0"], false, &error);
    EXPECT_FALSE(error);
    // Compares addresses, not contents: both members must be one object, not two equal copies.
    EXPECT_EQ(r.getObject()->get("a").getObject(), r.getObject()->get("b").getObject());
    EXPECT_DOUBLE_EQ(r.getObject()->get("b").getObject()->get("id").getNumber(), 7);

    r = read(produced["text0"], false, &error);
    EXPECT_STREQ(r.getString(), "gr\xc3\xbc\xc3\x9f");

    r = read(produced["record3"], true, &error);
    EXPECT_FALSE(error);
    ASSERT_EQ(r.getType(), ZQAmfValue::AMF3_OBJECT);
    c = r.getObject();
    EXPECT_DOUBLE_EQ(c->get("a").getNumber(), 1);
    EXPECT_STREQ(c->get("s2").getString(), "hello");
    EXPECT_DOUBLE_EQ(c->get("neg").getNumber(), -1);
    // The fraction and the size both rule out the AMF3 integer form, so this checks a double.
    EXPECT_DOUBLE_EQ(c->get("big").getNumber(), 268435456.5);
    EXPECT_DOUBLE_EQ(c->get("d").getDateMillis(), 5);
    ASSERT_NE(c->get("arr").getObject(), nullptr);
    // Array elements are found under their index as text, so "1" is the second element.
    EXPECT_DOUBLE_EQ(c->get("arr").getObject()->get("1").getNumber(), 2);

    r = read(produced["refs3"], true, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(r.getObject()->get("a").getObject(), r.getObject()->get("b").getObject());
}
