/*
 * Exercises the text side of the administration API: the table of method signatures, the grammar
 * that fills such a table, and the check that turns a method name and a map of text parameters
 * into a ZQCommand. An accepted call leaves the method name and the bound values in the command; a
 * refused one leaves the name _error and a single status object, which the tests read through the
 * status helper. The table tests pin down the signatures that the later binding and refusal cases
 * rely on, so a changed signature can fail tests in both groups.
 */
#include "control/plqmg_control_http/admin/api/ZQAdminAPI.h"

#include <string>

#include <gtest/gtest.h>

#include "control/plqmg_control_http/admin/amf/ZQCommand.h"

namespace {

using Params = ZQAdminAPI::ParameterMap;

std::string status(const ZQCommand& c, const char* member)
{
    ZQDataArray* o = c.getArg(0).getObject();
    return o == nullptr ? std::string("<none>") : std::string(o->get(member).getString());
}

// Puts a comma after every name, the last included, so one string comparison checks both the order
// and the number of names, and a parameter without names gives an empty string.
std::string names(const ZQAdminAPI::Parameter& p)
{
    std::string out;
    for (const ZQMBString& n : p.names)
        out += std::string(n.c_str()) + ",";
    return out;
}

std::string wide(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

} // namespace

TEST(ZQAdminAPITableTest, BuiltInSignatures)
{
    ASSERT_NE(ZQAdminAPI::findMethod("getkvrstatus"), nullptr);
    ASSERT_NE(ZQAdminAPI::findMethod("GETKVRSTATUS"), nullptr);
    EXPECT_EQ(ZQAdminAPI::findMethod("startServer"), nullptr);

    const ZQAdminAPI::Method* save = ZQAdminAPI::findMethod("KVRSaveConfig");
    ASSERT_NE(save, nullptr);
    ASSERT_EQ(save->required.size(), 1u);
    EXPECT_TRUE(save->optional.empty());
    EXPECT_EQ(names(save->required[0]), "OID,");

    const ZQAdminAPI::Method* cmd = ZQAdminAPI::findMethod("kvrCommand");
    ASSERT_NE(cmd, nullptr);
    ASSERT_EQ(cmd->required.size(), 2u);
    // One parameter with two accepted names. The names are kept as cmdName, command, while the
    // label lists them the other way round; the label is what a missing-argument refusal prints.
    EXPECT_EQ(names(cmd->required[0]), "cmdName,command,");
    EXPECT_STREQ(cmd->required[0].label.c_str(), "command|cmdName");
    EXPECT_TRUE(cmd->required[1].names.empty());
    ASSERT_EQ(cmd->optional.size(), 1u);
    EXPECT_EQ(names(cmd->optional[0]), "args,");
    EXPECT_EQ(cmd->required[0].types.count("string"), 1u);

    const ZQAdminAPI::Method* attrib = ZQAdminAPI::findMethod("KVRSetOIDAttrib");
    ASSERT_NE(attrib, nullptr);
    ASSERT_EQ(attrib->required.size(), 3u);
    EXPECT_EQ(names(attrib->required[1]), "Attribute,attrib,");
    const ZQAdminAPI::Method* dump = ZQAdminAPI::findMethod("addAudioDumpFilter");
    ASSERT_NE(dump, nullptr);
    EXPECT_EQ(names(dump->optional[0]), "ScoId,scoId,");

    EXPECT_EQ(wide(ZQAdminAPI::describeMethod(*ZQAdminAPI::findMethod("getKVRStatus"))), "getKVRStatus()");
    EXPECT_EQ(wide(ZQAdminAPI::describeMethod(*ZQAdminAPI::findMethod("stopKVR"))),
              "stopKVR( restart|restartNow, wait|waitNow)");
}

TEST(ZQAdminAPITableTest, SignatureGrammar)
{
    ZQAdminAPI::MethodTable t;
    // Empty signatures between semicolons are skipped. In m, the "..." among the types sets
    // variadic, [string c] adds no second optional entry, and two required entries result although
    // a is the one name outside the brackets.
    ZQAdminAPI::parseSignatures(";;m(string a, [string b, string|... rest][string c]);n(string... x , );o(word);"
                                "O(string z);",
                                t);
    const ZQAdminAPI::Method& m = t.at("m");
    EXPECT_EQ(m.required.size(), 2u);
    ASSERT_EQ(m.optional.size(), 1u);
    EXPECT_EQ(names(m.optional[0]), "b,");
    EXPECT_TRUE(m.variadic);
    const ZQAdminAPI::Method& n = t.at("n");
    // Dots written directly onto a type, as in "string...", are part of the type's name and do not
    // make the method variadic. The comma before the closing bracket adds a second, nameless
    // parameter.
    EXPECT_FALSE(n.variadic);
    ASSERT_EQ(n.required.size(), 2u);
    EXPECT_EQ(n.required[0].types.count("string..."), 1u);
    EXPECT_TRUE(n.required[1].names.empty());
    // "O" replaced "o" (one entry, names compare ignoring case).
    const ZQAdminAPI::Method& o = t.at("o");
    EXPECT_STREQ(o.name.c_str(), "O");
    ASSERT_EQ(o.required.size(), 1u);
    EXPECT_EQ(names(o.required[0]), "z,");
    ZQAdminAPI::MethodTable one;
    // The last signature needs no closing semicolon, and a word standing alone is read as a type,
    // not as a name.
    ZQAdminAPI::parseSignatures("p(word)", one);
    ASSERT_EQ(one.at("p").required.size(), 1u);
    EXPECT_EQ(one.at("p").required[0].types.count("word"), 1u);
    EXPECT_TRUE(one.at("p").required[0].names.empty());
    EXPECT_EQ(wide(ZQAdminAPI::describeMethod(m)), "m( a,  [b ...] )");
}

TEST(ZQAdminAPICheckTest, MethodsAndKeys)
{
    {
        ZQCommand c;
        // getkvrstatus takes no parameters, so these five keys pass because check skips them, and
        // argCount stays 0. ARG12 beside arg0 shows that the case of the key does not matter.
        EXPECT_TRUE(ZQAdminAPI::check("getkvrstatus", c, {{"auser", "u"}, {"APSWD", "p"}, {"_wdx_vhost", "v"},
                                                           {"ARG12", "x"}, {"arg0", "y"}}));
        // The command keeps the caller's spelling, not the table's getKVRStatus.
        EXPECT_STREQ(c.getMethodName(), "getkvrstatus");
        EXPECT_EQ(c.argCount(), 0);
    }
    // A key made of arg and a plain number is skipped, as arg0 and ARG12 show above. The bare arg,
    // the leading zero in arg00 and the letter in argx each turn the key into an unknown
    // parameter.
    struct Case {
        const char* method;
        Params params;
        const char* code;
        // The text before the dash depends on the refusal: the method, the unknown key, the label
        // of the missing parameter, or what parsing left over. For "[a,,b " the bracket is already
        // consumed, so the description quotes "a,,b ", trailing blank included.
        const char* description;
    } refused[] = {
        {"startServer", {}, "Admin.API.InvalidMethod", "startServer - No such method found!"},
        {"getKVRStatus", {{"arg", "1"}}, "Admin.API.InvalidArgument", "arg - Invalid parameter!"},
        {"getKVRStatus", {{"arg00", "1"}}, "Admin.API.InvalidArgument", "arg00 - Invalid parameter!"},
        {"getKVRStatus", {{"argx", "1"}}, "Admin.API.InvalidArgument", "argx - Invalid parameter!"},
        {"kvrCommand", {{"args", "x"}}, "Admin.API.MissingArgument", "Expecting command|cmdName - Parameter not found!"},
        {"KVRSaveConfig", {}, "Admin.API.MissingArgument", "Expecting OID - Parameter not found!"},
        {"KVRGetOID", {{"OID", ""}}, "Admin.API.MisformattedData", " - Unable to parse!"},
        {"KVRGetOID", {{"OID", "  \t"}}, "Admin.API.MisformattedData", " - Unable to parse!"},
        {"KVRGetOID", {{"OID", "[a,,b "}}, "Admin.API.MisformattedData", "a,,b  - Unable to parse!"},
        {"KVRGetOID", {{"OID", "{x}"}}, "Admin.API.MisformattedData", "x} - Unable to parse!"},
        {"KVRGetOID", {{"OID", "'ab\\1"}}, "Admin.API.MisformattedData", "ab\\1 - Unable to parse!"},
        {"kvrCommand", {{"command", "ok"}, {"args", "{"}}, "Admin.API.MisformattedData", " - Unable to parse!"},
    };
    for (Case& k : refused) {
        SCOPED_TRACE(std::string(k.method) + " " + k.description);
        ZQCommand c;
        EXPECT_FALSE(ZQAdminAPI::check(k.method, c, k.params));
        EXPECT_STREQ(c.getMethodName(), "_error");
        ASSERT_EQ(c.argCount(), 1);
        EXPECT_EQ(status(c, "level"), "error");
        EXPECT_EQ(status(c, "code"), k.code);
        EXPECT_EQ(status(c, "description"), k.description);
    }
}

TEST(ZQAdminAPICheckTest, BindingOrderAndValues)
{
    ZQCommand one;
    // The signature lists two required parameters, yet one value is enough: the nameless second
    // one is neither bound nor reported as missing.
    ASSERT_TRUE(ZQAdminAPI::check("kvrCommand", one, {{"command", "status"}}));
    ASSERT_EQ(one.argCount(), 1);
    ZQCommand two;
    // Arguments follow the signature and not the caller's order: args is given first, but command
    // still becomes argument 0.
    ASSERT_TRUE(ZQAdminAPI::check("kvrCommand", two, {{"args", "-v"}, {"command", "status"}}));
    ASSERT_EQ(two.argCount(), 2);
    EXPECT_STREQ(two.getArg(0).getString(), "status");
    EXPECT_STREQ(two.getArg(1).getString(), "-v");
    ZQCommand both;
    // With both names of one parameter present, the name listed first in the signature wins, and
    // the other is dropped without a refusal.
    ASSERT_TRUE(ZQAdminAPI::check("kvrCommand", both, {{"cmdName", "first"}, {"command", "second"}}));
    ASSERT_EQ(both.argCount(), 1);
    EXPECT_STREQ(both.getArg(0).getString(), "first");

    struct Case {
        // Quoted text ends at the matching quote or, without one, at the end of the text; what
        // follows the quote is ignored. In '\101\x' the octal 101 is 65, the letter A, and the
        // unknown escape \x gives a plain x.
        const char* text;
        const char* value;
    } strings[] = {{"123", "123"},         {"  true \t", "true"},  {"'it\\'s'", "it's"}, {"\"a\\nb\"", "a\nb"},
                   {"'\\101\\x'", "Ax"}, {"'open", "open"},      {"'end\\", "end"},    {"\"q\"after", "q"},
                   {"'\\1q'", "\001"},  {"'a\\\\b'", "a\\b"}};
    for (Case& k : strings) {
        SCOPED_TRACE(k.text);
        ZQAmfValue v;
        ASSERT_TRUE(ZQAdminAPI::parseValue(k.text, v));
        // Text that looks like a number or a boolean stays a string, so "123" must not come back
        // as a number.
        EXPECT_EQ(v.getType(), ZQAmfValue::STRING);
        EXPECT_STREQ(v.getString(), k.value);
    }
    ZQAmfValue a;
    // The zero-width element between the two commas is dropped and the blank after b is trimmed,
    // which leaves two elements.
    ASSERT_TRUE(ZQAdminAPI::parseValue("[a,,b ]", a));
    EXPECT_EQ(a.getType(), ZQAmfValue::STRICT_ARRAY);
    ASSERT_EQ(a.getObject()->size(), 2);
    EXPECT_STREQ(a.getObject()->valueAt(0).getString(), "a");
    EXPECT_STREQ(a.getObject()->valueAt(1).getString(), "b");
    ZQAmfValue e;
    ASSERT_TRUE(ZQAdminAPI::parseValue("[]tail", e));
    EXPECT_EQ(e.getObject()->size(), 0);
    ZQAmfValue blanks;
    // Unlike the zero-width element above, one made of blanks is kept, as an empty string.
    ASSERT_TRUE(ZQAdminAPI::parseValue("[ , x]", blanks));
    ASSERT_EQ(blanks.getObject()->size(), 2);
    EXPECT_STREQ(blanks.getObject()->valueAt(0).getString(), "");

    // A failure after binding leaves only the status object.
    ZQCommand partial;
    EXPECT_FALSE(ZQAdminAPI::check("changePluginConf", partial, {{"plugin", "p"}, {"args", ""}}));
    EXPECT_EQ(partial.argCount(), 1);
    EXPECT_EQ(status(partial, "code"), "Admin.API.MisformattedData");

    ZQAmfValue n;
    // Leading blanks are skipped and reading stops after the number, so the trailing x does not
    // make the call fail.
    EXPECT_TRUE(ZQAdminAPI::parseNumber(" 2.5 x", n));
    EXPECT_DOUBLE_EQ(n.getNumber(), 2.5);
}
