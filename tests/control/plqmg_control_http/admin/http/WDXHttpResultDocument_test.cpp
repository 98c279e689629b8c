/*
 * Checks how replies become XML along two routes: whole documents through render, fed with a
 * command serialised to a message, and single values through renderValue, which fills a string
 * passed in. Expected text is compared exactly or searched for in fragments, and most full
 * documents are also run through xmllint, which must therefore be installed. The cases cover
 * member naming and escaping, canned error documents, the size limit, dates, number formats, and
 * containers that hold themselves or are shared.
 */
#include "control/plqmg_control_http/admin/http/WDXHttpResultDocument.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "control/plqmg_control_http/admin/amf/ZQCommand.h"

namespace {

ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

// The returned value and c refer to the same container, so members appended through c after this
// call still show up in the value. The tests fill their containers that way.
ZQAmfValue array(ZQDataArrayPtr& c, uint8_t type = ZQAmfValue::ECMA_ARRAY)
{
    c = ZQDataArrayPtr(new ZQDataArray());
    ZQAmfValue v;
    v.setContainer(c.Ptr(), type);
    return v;
}

// Serialises a copy: a record is turned into a message once.
std::string renderCommand(const ZQCommand& c, WDXHttpResultDocument::Settings s = {})
{
    // Working on the copy keeps c usable, which lets one command be rendered again under other
    // Settings.
    ZQCommand copy(c);
    plq::ZQMessagePtr m = copy.toMessage();
    return WDXHttpResultDocument::render(m.Ptr(), s);
}

// xmllint --noout on the document; true when it is well-formed.
bool wellFormed(const std::string& doc)
{
    // mkstemp overwrites the six X characters with the real name, so this must be a writable array
    // and not a pointer to a literal.
    char path[] = "/tmp/kvr-result-doc-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return false;
    bool written = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
    close(fd);
    std::string cmd = std::string("xmllint --noout ") + path + " 2>/dev/null";
    // A short write leaves rc at -1 without starting xmllint. A missing xmllint gives a nonzero
    // status too, so both cases report false.
    int rc = written ? std::system(cmd.c_str()) : -1;
    unlink(path);
    return rc == 0;
}

} // namespace

TEST(WDXHttpResultDocumentTest, StatusReplyRendersOneLinePerMember)
{
    ZQCommand c;
    c.setErrorName();
    c.setStatus("error", "kvr.request.rejected", "Not allowed");
    // The value is whole but beyond the 32-bit range, so it is expected with six decimals, while
    // 12 below prints as a plain integer.
    c.addInfo("timestamp", number(1798300800123.0));
    c.addInfo("count", number(12));
    std::string doc = renderCommand(c);
    EXPECT_EQ(doc,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<result>\n"
              "\t<level>error</level>\n"
              "\t<code>kvr.request.rejected</code>\n"
              "\t<description>Not allowed</description>\n"
              "\t<timestamp>1798300800123.000000</timestamp>\n"
              "\t<count>12</count>\n"
              "</result>\n");
    EXPECT_TRUE(wellFormed(doc));
}

TEST(WDXHttpResultDocumentTest, ArrayNamesAndEscaping)
{
    ZQCommand c;
    c.setStatus("status", "ok", "");
    ZQDataArrayPtr data;
    ZQAmfValue d = array(data);
    // An XML name can't start with a digit, so "0" is expected as _0. "n<&" becomes _n__: one
    // underscore for each bad character and one in front. The empty name becomes a lone
    // underscore, and "_x" stays as it is.
    data->append("0", ZQAmfValue("a<b&c"));
    // \x01 is not allowed in XML 1.0 and \xff is not valid UTF-8. Each is expected as U+FFFD, the
    // bytes EF BF BD.
    data->append("1", ZQAmfValue("\"q\" 'x' \x01 \xff"));
    data->append("_x", ZQAmfValue("kept"));
    data->append("n<&", ZQAmfValue("v"));
    data->append("", ZQAmfValue("unnamed"));
    ZQDataArrayPtr inner;
    ZQAmfValue in = array(inner, ZQAmfValue::OBJECT);
    inner->append("t", ZQAmfValue("deep"));
    data->append("obj", in);
    c.addInfo("data", d);

    std::string plain = renderCommand(c);
    EXPECT_NE(plain.find("\t\t<_0>a&lt;b&amp;c</_0>\n"), std::string::npos) << plain;
    EXPECT_NE(plain.find("<_1>&quot;q&quot; &apos;x&apos; \xEF\xBF\xBD \xEF\xBF\xBD</_1>"), std::string::npos);
    EXPECT_NE(plain.find("<_x>kept</_x>"), std::string::npos);
    EXPECT_NE(plain.find("<_n__>v</_n__>"), std::string::npos);
    EXPECT_NE(plain.find("<_>unnamed</_>"), std::string::npos);
    EXPECT_NE(plain.find("\t\t<obj>\n\t\t\t<t>deep</t>\n\t\t</obj>\n"), std::string::npos);
    EXPECT_TRUE(wellFormed(plain)) << plain;

    WDXHttpResultDocument::Settings elem;
    // With adminElem, a name that can't be a tag moves, escaped, into the name attribute of an
    // elem tag. A usable name such as _x keeps its own tag.
    elem.adminElem = true;
    std::string withElem = renderCommand(c, elem);
    EXPECT_NE(withElem.find("<elem name=\"0\">a&lt;b&amp;c</elem>"), std::string::npos) << withElem;
    EXPECT_NE(withElem.find("<elem name=\"n&lt;&amp;\">v</elem>"), std::string::npos);
    EXPECT_NE(withElem.find("<_x>kept</_x>"), std::string::npos);
    EXPECT_TRUE(wellFormed(withElem)) << withElem;
}

TEST(WDXHttpResultDocumentTest, CannedDocumentsAndLimits)
{
    EXPECT_EQ(WDXHttpResultDocument::render(nullptr, {}).find("Unimplemented WDX Web Admin API."),
              WDXHttpResultDocument::unimplementedDocument().find("Unimplemented WDX Web Admin API."));
    plq::ZQMessagePtr audio = plq::newZQMessage();
    audio->setType(8);
    uint8_t b = 0;
    ASSERT_TRUE(audio->append(&b, 1));
    std::string doc = WDXHttpResultDocument::render(audio.Ptr(), {});
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n<result>\n   <level>error</level>\n", 0), 0u);
    EXPECT_NE(doc.find("<description>Unimplemented WDX Web Admin API.</description>"), std::string::npos);
    EXPECT_TRUE(wellFormed(doc));

    ZQCommand noArgs;
    EXPECT_NE(renderCommand(noArgs).find("Unimplemented"), std::string::npos);

    ZQCommand big;
    // One string is 716,800 bytes and two are 1,433,600, which is more than 1 MiB but less than 2
    // MiB. A setting of 0 must therefore still impose a limit, and a setting of 2 must let the
    // same command through.
    std::string text(700 * 1024, 'x');
    ZQAmfValue s;
    s.setString(text.c_str(), static_cast<int>(text.size()));
    big.addInfo("a", s);
    big.addInfo("b", s);
    WDXHttpResultDocument::Settings missing;
    missing.maxResponseMiB = 0;
    doc = renderCommand(big, missing);
    EXPECT_NE(doc.find("XML Response is too large."), std::string::npos);
    EXPECT_TRUE(wellFormed(doc));
    WDXHttpResultDocument::Settings two;
    two.maxResponseMiB = 2;
    EXPECT_EQ(renderCommand(big, two).find("too large"), std::string::npos);
}

TEST(WDXHttpResultDocumentTest, DatesAndSelfContainment)
{
    ZQAmfValue date;
    date.setDate(0, 0xFFC4);
    ZQAmfValue same;
    same.setDate(-3600000, 0);
    std::string a, b;
    WDXHttpResultDocument::renderValue(date, "", false, a);
    WDXHttpResultDocument::renderValue(same, "", false, b);
    // 0xFFC4 is -60 minutes: one hour before the epoch, not 45 days after.
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.empty());

    ZQDataArrayPtr c;
    ZQAmfValue loop = array(c, ZQAmfValue::OBJECT);
    c->append("self", loop);
    std::string out;
    WDXHttpResultDocument::renderValue(loop, "", false, out);
    EXPECT_EQ(out, "\n\t<self>\n\t</self>\n");
    // The container holds a reference to itself, so it would never be freed unless this member is
    // cleared.
    c->valueAt(0).clear();

    // Whole numbers in the int range print without decimals. 2147483648 is one past the largest
    // int, so it takes the six-decimal form like 2.5.
    struct Case {
        double v;
        const char* text;
    } cases[] = {{12, "12"}, {-3, "-3"}, {2.5, "2.500000"}, {2147483648.0, "2147483648.000000"}};
    for (Case& k : cases) {
        std::string n;
        WDXHttpResultDocument::renderValue(number(k.v), "", false, n);
        EXPECT_EQ(n, k.text);
    }
}

TEST(WDXHttpResultDocumentTest, SharedContainersStopAtTheLimit)
{
    // 40 levels, each holding the level below twice: 2^40 leaves if
    // rendered out; the rendering stops at the limit instead.
    ZQDataArrayPtr leaf(new ZQDataArray());
    leaf->append("v", ZQAmfValue("0123456789"));
    ZQAmfValue level;
    level.setContainer(leaf.Ptr(), ZQAmfValue::OBJECT);
    // Each pass wraps the same value twice in one new container, so only 41 containers exist and
    // just the output would explode.
    for (int i = 0; i < 40; ++i) {
        ZQDataArrayPtr c(new ZQDataArray());
        c->append("a", level);
        c->append("b", level);
        ZQAmfValue up;
        up.setContainer(c.Ptr(), ZQAmfValue::OBJECT);
        level = up;
    }
    ZQCommand c;
    c.addArg(level);
    std::string doc = renderCommand(c);
    EXPECT_NE(doc.find("XML Response is too large."), std::string::npos);
}
