/*
 * Runs ZQConfig over small documents and key-value files in a temporary directory, and compares
 * serialized trees, expanded strings and log messages with literal expectations. Tests that need
 * files write them through path() first and then call initialize or read. The symbols behind
 * ${...} are reached through static functions, so they belong to the process and not to one
 * fixture: expand() sees what earlier initialize and processKeyValueFile calls left there.
 */
#include "PLQMGUtils/ZQConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "PLQMGUtils/ZQFileUtil.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "platform/zqEnvironment.h"

using kvrtest::keys;
using kvrtest::utf8;

namespace {

std::string expand(const std::string& text)
{
    return utf8(ZQConfig::doSubstitution(ZQString(text.c_str())));
}

std::string programDir()
{
    // The last character is cut off because ${ROOT} is expected to equal getCurDir without it. An
    // empty string would stay empty, as size() - 1 wraps to the largest count and substr clips it.
    std::string dir = utf8(plq::util::ZQFileUtil::getCurDir());
    return dir.substr(0, dir.size() - 1);
}

// A hex escape swallows as many hex digits as follow it, so the text after \xBF and \xA9 must not
// begin with 0-9 or a-f; here '<' ends both. Comments stand before the root, before a child,
// inside an Item, after the last Item and after the root, because the reader files them in
// different places.
const char kCorpus[] =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- top comment -->\n"
    "<Root version=\"1\" path=\"${CONF}/x\">\n"
    "    <!-- before child -->\n"
    "    <Name>Kivara &amp; co \xC3\xA9</Name>\n"
    "    <Script><![CDATA[if (a < b) {\n"
    "    go();\n"
    "}]]></Script>\n"
    "    <Lines>first line\n"
    "        second line</Lines>\n"
    "    <Home>${%KVR_TEST_HOME%}/data</Home>\n"
    "    <Undefined>${NOPE}</Undefined>\n"
    "    <List>\n"
    "        <Item name=\"a\">1</Item>\n"
    "        <Item name=\"b\">2<!--two--></Item>\n"
    "        <!-- closing -->\n"
    "    </List>\n"
    "    <Quote attr=\"it's &quot;q&quot;\">&lt;tag&gt;</Quote>\n"
    "    <Empty/>\n"
    "</Root>\n"
    "<!-- lost after the document element -->\n";

class ZQConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EXPECT_TRUE(zqPlatformSetEnv("KVR_TEST_HOME", "/home/kvr"));
        // Removed explicitly, so that a value inherited from the caller's environment can't change
        // what the unset-variable cases expect.
        EXPECT_TRUE(zqPlatformUnsetEnv("KVR_TEST_UNSET"));
    }
    // Runs while dir still exists, as members are destroyed after TearDown, so initialize meets
    // the files the test wrote. The result is ignored: the broken Substitution.xml of one test is
    // still there at this point.
    void TearDown() override { ZQConfig::initialize(ZQString(dir.path().c_str())); }
    std::string path(const char* name) { return dir.file(name); }
    // A refused file shows as a pointer that tests false. With allowDotDot false, an element whose
    // text contains ".." is dropped and the rest of the tree is still returned.
    ZQConfigNodePtr read(const std::string& file, bool allowDotDot = true)
    {
        return ZQConfig::processFile(ZQString(file.c_str()), allowDotDot, false);
    }

    kvrtest::TempDir dir;
};

} // namespace

TEST_F(ZQConfigTest, CorpusReadsWritesAndReadsBackEqual)
{
    // Defines ${CONF} as the temporary directory; without it the path attribute below would not
    // expand to a place in this test's directory.
    ASSERT_TRUE(ZQConfig::initialize(ZQString(dir.path().c_str())));
    kvrtest::writeFile(path("corpus.xml"), kCorpus);
    ZQConfigNodePtr first = read(path("corpus.xml"));
    ASSERT_TRUE(first);

    EXPECT_EQ(utf8(first->getAttribute(ZQString(u"path"))), dir.path() + "/x");
    ZQString written;
    // The node keeps two forms of the attribute: getAttribute gives the expanded value,
    // getWrittenAttribute the text as it stood in the file. The writer has to use the second, or a
    // saved file would lose its ${CONF} reference.
    ASSERT_TRUE(first->getWrittenAttribute(ZQString(u"path"), written));
    EXPECT_EQ(utf8(written), "${CONF}/x");
    EXPECT_EQ(utf8(first->findNode(ZQString(u"Name"))->getData()), "Kivara & co \xC3\xA9");
    EXPECT_EQ(utf8(first->findNode(ZQString(u"Script"))->getData()), "if (a < b) {\n    go();\n}");
    // The line break and the eight spaces of indentation inside the text belong to the data and
    // are not folded.
    EXPECT_EQ(utf8(first->findNode(ZQString(u"Lines"))->getData()), "first line\n        second line");
    EXPECT_EQ(utf8(first->findNode(ZQString(u"Home"))->getData()), "/home/kvr/data");
    EXPECT_EQ(utf8(first->findNode(ZQString(u"Undefined"))->getData()), "${NOPE}");
    // This is the "top comment" before the root. The one after the document element is not counted
    // here.
    EXPECT_EQ(first->getOpeningComments().size(), 1u);
    EXPECT_EQ(first->findNode(ZQString(u"List"))->getClosingComments().size(), 1u);

    ASSERT_TRUE(first->writeToFile(ZQString(path("out.xml").c_str())));
    std::string out = kvrtest::readFile(path("out.xml"));
    EXPECT_EQ(out.find("<?xml"), std::string::npos);
    EXPECT_NE(out.find("path=\"${CONF}/x\""), std::string::npos);
    EXPECT_NE(out.find("<Home>${%KVR_TEST_HOME%}/data</Home>"), std::string::npos);
    EXPECT_NE(out.find("\n    <Name>"), std::string::npos);
    // The exit status is 0 when xmllint accepts the file. A missing xmllint gives a nonzero status
    // as well, so the test needs it installed.
    EXPECT_EQ(::system(("xmllint --noout " + path("out.xml") + " 2>/dev/null").c_str()), 0);

    ZQConfigNodePtr second = read(path("out.xml"));
    ASSERT_TRUE(second);
    kvrtest::expectSameTree(first.Ptr(), second.Ptr());
}

TEST_F(ZQConfigTest, BadDocumentsAreRefusedWithFileAndLine)
{
    struct Case {
        const char* name;
        const char* xml;
        const char* where;
    };
    const Case cases[] = {
        {"empty", "", "line 1"},
        {"declaration only", "<?xml version=\"1.0\"?>\n", "line 2"},
        {"unclosed", "<a>\n  <b>x</b>\n", "line 3"},
        {"truncated tag", "<a>\n</a", "line 2"},
        {"mismatched", "<a>\n<b></a>", "line 2"},
        {"text before child", "<a>\n  text\n  <b/>\n</a>", "line 3"},
        {"two roots", "<a/>\n<b/>", "line 2"},
        {"bad entity", "<a>&nope;</a>", "line 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the name bad.xml and some share a line number, so a sink per case keeps
        // an earlier message from satisfying the check.
        kvrtest::SinkScope sink;
        std::string file = path("bad.xml");
        kvrtest::writeFile(file, c.xml);
        EXPECT_FALSE(read(file));
        EXPECT_TRUE(sink->saw(file + ", " + c.where)) << (sink->texts().empty() ? "" : sink->texts()[0]);
        EXPECT_FALSE(ZQConfig::processString(ZQString(c.xml)));
    }
    EXPECT_FALSE(read(path("missing.xml")));
}

TEST_F(ZQConfigTest, ElementTextRulesOfTheReader)
{
    // Text that follows a child replaces it: <a><b/>after</a> keeps "after" and loses <b/>,
    // whereas text before a child is refused. A lone space in <d> reads as empty.
    ZQConfigNodePtr tree = ZQConfig::processString(ZQString(u"<r><a><b/>after</a><c>x/../y</c><d> </d></r>"));
    ASSERT_TRUE(tree);
    EXPECT_EQ(utf8(tree->toString()), "<r><a>after</a><c>x/../y</c><d></d></r>");
    kvrtest::writeFile(path("dots.xml"), "<r><c>x/../y</c><e>ok</e></r>");
    EXPECT_EQ(utf8(read(path("dots.xml"), false)->toString()), "<r><e>ok</e></r>");
}

TEST_F(ZQConfigTest, SubstitutionTable)
{
    // EMPTY= defines an empty value, but EMPTYQ="" is expected to leave its reference unexpanded.
    // Quotes keep the outer spaces of QUOTED, and of the two DUP lines the later one counts.
    kvrtest::writeFile(path("kvr.ini"),
                       "# comment\n"
                       "noequals\n"
                       "QUOTED=\"  spaced  \"\n"
                       "EMPTYQ=\"\"\n"
                       "EMPTY=\n"
                       " DUP = 1 \n"
                       "DUP=2\n"
                       "INIREF=${CONF}/ini\n");
    // LATER refers to a symbol defined after it. Its value is settled when it is read and is not
    // expanded again on use, so ${LATER} gives the literal ${DEFINED_LATER}.
    kvrtest::writeFile(path("Substitution.xml"),
                       "<Substitution><Symbols>"
                       "<LATER>${DEFINED_LATER}</LATER>"
                       "<DEFINED_LATER>late</DEFINED_LATER>"
                       "<PATHSYM>${%KVR_TEST_HOME%}</PATHSYM>"
                       "</Symbols></Substitution>");
    // Has to follow both writeFile calls, because initialize is what loads kvr.ini and
    // Substitution.xml.
    ASSERT_TRUE(ZQConfig::initialize(ZQString(dir.path().c_str())));
    const std::string conf = dir.path();
    struct Case {
        std::string in;
        std::string out;
    };
    // An unknown symbol keeps its reference as written, while an unset environment variable
    // expands to nothing.
    const Case cases[] = {
        {"${CONF}/sip.xml", conf + "/sip.xml"},
        {"${ROOT}", programDir()},
        {"${NOPE}", "${NOPE}"},
        {"a ${unterminated", "a ${unterminated"},
        {"a}b${CONF}", "a}b" + conf},
        {"${CONF}${CONF}", conf + conf},
        {"${%KVR_TEST_HOME%}/x", "/home/kvr/x"},
        {"[${%KVR_TEST_UNSET%}]", "[]"},
        {"${%%}", "${%%}"},
        {"${LATER}", "${DEFINED_LATER}"},
        {"${PATHSYM}", "/home/kvr"},
        {"${QUOTED}", "  spaced  "},
        {"[${EMPTY}]", "[]"},
        {"${EMPTYQ}", "${EMPTYQ}"},
        {"${DUP}", "2"},
        {"${INIREF}", conf + "/ini"},
        {"no refs", "no refs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(expand(c.in), c.out);
    }
    EXPECT_EQ(utf8(ZQConfig::getSubstitution(ZQString(u"${DUP}"))), "2");
    // Unlike doSubstitution, getSubstitution answers an unknown reference with an empty string.
    // Text that is no reference comes back unchanged.
    EXPECT_EQ(utf8(ZQConfig::getSubstitution(ZQString(u"${NOPE}"))), "");
    EXPECT_EQ(utf8(ZQConfig::getSubstitution(ZQString(u"plain"))), "plain");
}

TEST_F(ZQConfigTest, UnsetEnvironmentVariableWarnsOnce)
{
    kvrtest::SinkScope sink;
    EXPECT_EQ(expand("${%KVR_TEST_UNSET%}"), "");
    int warnings = 0;
    for (const std::string& t : sink->texts())
        warnings += t.find("%KVR_TEST_UNSET%") != std::string::npos;
    EXPECT_EQ(warnings, 1);
}

TEST_F(ZQConfigTest, LaterDefinitionsWin)
{
    kvrtest::writeFile(path("kvr.ini"), "ROOT=/ini/root\nA=ini\nB=ini\nC=ini\n");
    kvrtest::writeFile(path("extra.ini"), "C=kv ${B}\n");
    // The sources override one another in turn: ROOT from kvr.ini beats the built-in one, A from
    // Symbols beats kvr.ini, and C from extra.ini beats kvr.ini. B picks up the new A and becomes
    // "subst-b", which C then uses as "kv subst-b". Deep holds an element instead of text and
    // defines no symbol.
    kvrtest::writeFile(path("Substitution.xml"),
                       "<Substitution>"
                       "<Symbols><A>subst</A><B>${A}-b</B><Deep><X>ignored</X></Deep></Symbols>"
                       "<KeyValueFile>extra.ini</KeyValueFile>"
                       "<KeyValueFile>missing.ini</KeyValueFile>"
                       "<KeyValueFile> </KeyValueFile>"
                       "</Substitution>");
    kvrtest::SinkScope sink;
    // Still true although missing.ini can't be read and one KeyValueFile is blank; the unreadable
    // file is just reported.
    ASSERT_TRUE(ZQConfig::initialize(ZQString(dir.path().c_str())));
    EXPECT_EQ(expand("${ROOT}|${A}|${B}|${C}|${Deep}"), "/ini/root|subst|subst-b|kv subst-b|${Deep}");
    EXPECT_TRUE(sink->saw("Failed to process key-value file : " + path("missing.ini")));
}

TEST_F(ZQConfigTest, KeyValueLineLongerThanTheLimitIsSkippedWhole)
{
    // The long line's tail would read "STRAY=1" if it were cut at 1023
    // bytes; a line of exactly 1023 bytes is still read.
    const std::string longLine = "LONG=" + std::string(1030 - 5, 'x') + "STRAY=1";
    const std::string fits = "FITS=" + std::string(1023 - 5, 'y');
    // The long line comes once in the middle and once at the end without a line break, which makes
    // the two skips counted below. AFTER=2 shows that reading resumes on the line after a skipped
    // one.
    kvrtest::writeFile(path("kv.ini"), "BEFORE=1\n" + longLine + "\n" + fits + "\nAFTER=2\n" + longLine);
    kvrtest::SinkScope sink;
    ASSERT_TRUE(ZQConfig::processKeyValueFile(ZQString(path("kv.ini").c_str())));
    EXPECT_EQ(expand("${BEFORE}|${AFTER}|${STRAY}|${LONG}"), "1|2|${STRAY}|${LONG}");
    EXPECT_EQ(expand("${FITS}"), std::string(1023 - 5, 'y'));
    int skipped = 0;
    for (const std::string& t : sink->texts())
        skipped += t.find("Line longer than 1023 bytes skipped") != std::string::npos;
    EXPECT_EQ(skipped, 2);
}

TEST_F(ZQConfigTest, BrokenSubstitutionFileKeepsBuiltInSymbols)
{
    kvrtest::writeFile(path("Substitution.xml"), "<Substitution><Symbols>");
    kvrtest::SinkScope sink;
    EXPECT_FALSE(ZQConfig::initialize(ZQString(dir.path().c_str())));
    // A failed initialize still leaves ${CONF} usable.
    EXPECT_EQ(expand("${CONF}"), dir.path());
    EXPECT_TRUE(sink->saw("Invalid substitution file : " + path("Substitution.xml")));
}

TEST_F(ZQConfigTest, ParseKeySplitsAtFirstColon)
{
    ZQString name;
    ZQString value;
    ZQConfig::parseKey(ZQString(u"Profile:a:b"), name, value);
    EXPECT_EQ(utf8(name) + "|" + utf8(value), "Profile|a:b");
    // value still holds "a:b" from the call before, so this also shows that a key without a colon
    // clears it.
    ZQConfig::parseKey(ZQString(u"Plain"), name, value);
    EXPECT_EQ(utf8(name) + "|" + utf8(value), "Plain|");
}

namespace {

int g_handlerCalls = 0;
// ctx is the bool address given to setConfigHandler, so that bool must live as long as the handler
// may be called.
void countChange(void* ctx)
{
    ++g_handlerCalls;
    *static_cast<bool*>(ctx) = true;
}

} // namespace

TEST_F(ZQConfigTest, HandleSetConfigByKeyPath)
{
    ZQConfigNodePtr root = ZQConfig::processString(
        ZQString(u"<c><P name='a'><v>1</v></P><P name='b'><v>2</v></P><L override='no'><v>3</v></L></c>"));
    ASSERT_TRUE(root);
    bool notified = false;
    root->setConfigHandler(countChange, &notified);
    g_handlerCalls = 0;

    // The path starts below the root, and "P:b" means the P element whose name attribute is "b".
    EXPECT_TRUE(ZQConfig::handleSetConfig(root, keys({u"P:b", u"v"}), ZQString(u"20")));
    // No P is named "n", so the path is created at the end of the root. The value is read as
    // markup and becomes a child element of w.
    EXPECT_TRUE(ZQConfig::handleSetConfig(root, keys({u"P:n", u"w"}), ZQString(u"<x>9</x>")));
    EXPECT_FALSE(ZQConfig::handleSetConfig(root, keys({u"L", u"v"}), ZQString(u"30")));
    // An empty value removes the element the path leads to.
    EXPECT_TRUE(ZQConfig::handleSetConfig(root, keys({u"P:a"}), ZQString()));
    EXPECT_FALSE(ZQConfig::handleSetConfig(ZQConfigNodePtr(), keys({u"P"}), ZQString(u"1")));
    EXPECT_EQ(utf8(root->toString()), "<c><P name=\"b\"><v>20</v></P><L override=\"no\"><v>3</v></L>"
                                      "<P name=\"n\"><w><x>9</x></w></P></c>");
    EXPECT_TRUE(notified);
    // Three of the five calls succeed; the two refused ones don't notify.
    EXPECT_EQ(g_handlerCalls, 3);
}

TEST_F(ZQConfigTest, MergeTable)
{
    struct Case {
        const char* name;
        const char* base;
        const char* overlay;
        bool keepExisting;
        const char* result;
    };
    // A replaced leaf is removed and the overlay's copy appended, so <a> moves behind <b> in the
    // first case. Names compare without regard to case, as 'Y' replaces 'y'. The second overlay
    // twin doesn't replace the first, which has just come from the overlay. Attributes of inner
    // elements are taken over even when existing leaves are kept: k goes from 1 to 2.
    const Case cases[] = {
        {"replace leaf, add missing", "<r><a>1</a><b>2</b></r>", "<r><a>9</a><c>3</c></r>", false,
         "<r><b>2</b><a>9</a><c>3</c></r>"},
        {"keep existing leaf", "<r><a>1</a><b>2</b></r>", "<r><a>9</a><c>3</c></r>", true,
         "<r><a>1</a><b>2</b><c>3</c></r>"},
        {"override no protects", "<r><a override='no'>1</a></r>", "<r><a>9</a></r>", false,
         "<r><a override=\"no\">1</a></r>"},
        {"override no on ancestor", "<r><s override='no'><a>1</a></s></r>", "<r><s><a>9</a></s></r>", false,
         "<r><s override=\"no\"><a>1</a></s></r>"},
        {"named elements", "<r><p name='x'>1</p><p name='y'>2</p></r>", "<r><p name='Y'>9</p></r>", false,
         "<r><p name=\"x\">1</p><p name=\"Y\">9</p></r>"},
        {"two overlay twins replace one", "<r><p name='x'>1</p></r>",
         "<r><p name='x'>8</p><p name='x'>9</p></r>", false, "<r><p name=\"x\">8</p><p name=\"x\">9</p></r>"},
        {"inner attributes copied", "<r><s k='1'><a>1</a></s></r>", "<r><s k='2' j='3'><a>1</a></s></r>", true,
         "<r><s j=\"3\" k=\"2\"><a>1</a></s></r>"},
        {"missing subtree added", "<r/>", "<r><s><a>1</a></s></r>", false, "<r><s><a>1</a></s></r>"},
        {"names differ", "<r/>", "<q/>", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZQConfigNodePtr result = ZQConfig::mergeNodes(ZQConfig::processString(ZQString(c.base)),
                                                      ZQConfig::processString(ZQString(c.overlay)), c.keepExisting);
        // Roots with different names give a null result, which the table writes as an empty
        // string.
        EXPECT_EQ(result ? utf8(result->toString()) : std::string(), c.result);
    }
    EXPECT_FALSE(ZQConfig::mergeNodes(ZQConfigNodePtr(), ZQConfig::processString(ZQString(u"<r/>")), false));
    EXPECT_EQ(utf8(ZQConfig::mergeNodes(ZQConfig::processString(ZQString(u"<r><a/></r>")), ZQConfigNodePtr(), false)
                       ->toString()),
              "<r><a></a></r>");
}
