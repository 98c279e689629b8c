#include "PLQMGUtils/ZQConfigNode.h"

#include <gtest/gtest.h>

#include <string>

#include "PLQMGUtils/ZQConfig.h"
#include "platform/zqFileReplace.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"

using kvrtest::utf8;

namespace {

ZQConfigNodePtr parse(const char* xml)
{
    return ZQConfig::processString(ZQString(xml));
}

ZQConfigNodePtr leaf(const char* name, const char* text)
{
    ZQConfigNodePtr node(new ZQConfigNode(ZQString(name)));
    node->setData(ZQString(text));
    return node;
}

} // namespace

TEST(ZQConfigNodeTest, SetDataTable)
{
    struct Case {
        const char* value;
        bool isCDATA;
        bool allowDotDot;
        bool ok;
        const char* stored;
        bool cdataMark;
    };
    const Case cases[] = {
        {"  plain  ", false, true, true, "plain", false},
        {"<![CDATA[a < b]]>", false, true, true, "a < b", true},
        {" <![CDATA[x]]> ", false, true, true, "x", true},
        {"<![CDATA[x]]>tail", false, true, false, "old", false},
        {"<![CDATA[x]]>]]>", false, true, false, "old", false},
        {"raw text", true, true, true, "raw text", true},
        {"a/../b", false, false, false, "old", false},
        {"a/./b", false, false, true, "a/./b", false},
        {"a..b", false, true, true, "a..b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ZQConfigNodePtr node = leaf("n", "old");
        EXPECT_EQ(node->setData(ZQString(c.value), c.isCDATA, c.allowDotDot), c.ok);
        EXPECT_EQ(utf8(node->getData(false)), c.stored);
        EXPECT_EQ(node->isCDATA(), c.cdataMark);
    }
}

TEST(ZQConfigNodeTest, TextAndChildrenExcludeEachOther)
{
    ZQConfigNodePtr parent = leaf("p", "text");
    parent->addChild(new ZQConfigNode(ZQString(u"a")));
    EXPECT_TRUE(parent->getData(false).isEmpty());
    // Children go even when the new text is refused.
    EXPECT_FALSE(parent->setData(ZQString(u"x/../y"), false, false));
    EXPECT_TRUE(parent->isLeaf());
}

TEST(ZQConfigNodeTest, AddChildPlacesAndRenumbers)
{
    ZQConfigNodePtr root(new ZQConfigNode(ZQString(u"r")));
    ZQConfigNodePtr sub = parse("<s><t><u/></t></s>");
    root->addChild(new ZQConfigNode(ZQString(u"a")));
    root->addChild(new ZQConfigNode(ZQString(u"b")), 0);
    root->addChild(sub.Ptr(), 99);
    EXPECT_EQ(utf8(root->toString()), "<r><b></b><a></a><s><t><u></u></t></s></r>");
    EXPECT_EQ(sub->getChildren()[0]->getChildren()[0]->getDepth(), 3);
    EXPECT_EQ(sub->getParent().Ptr(), root.Ptr());
    root->addChild(root.Ptr());
    EXPECT_EQ(root->getChildren().size(), 3u);
    EXPECT_TRUE(root->removeChild(sub.Ptr()));
    EXPECT_FALSE(root->removeChild(sub.Ptr()));
    EXPECT_FALSE(sub->getParent());
}

TEST(ZQConfigNodeTest, OverrideNoProtectsSubtree)
{
    ZQConfigNodePtr tree = parse("<r><a override='NO'><b/></a><c override='yes'><d/></c></r>");
    ASSERT_TRUE(tree);
    ZQConfigNodePtr a = ZQConfigNode::SafeFindNode(tree, ZQString(u"a"));
    ZQConfigNodePtr c = ZQConfigNode::SafeFindNode(tree, ZQString(u"c"));
    EXPECT_TRUE(tree->isOverridable());
    EXPECT_FALSE(a->isOverridable());
    EXPECT_FALSE(ZQConfigNode::SafeFindNode(a, ZQString(u"b"))->isOverridable());
    EXPECT_TRUE(ZQConfigNode::SafeFindNode(c, ZQString(u"d"))->isOverridable());
}

TEST(ZQConfigNodeTest, NamedNodeLookup)
{
    ZQConfigNodePtr tree = parse("<r><p name='x'>1</p><p name='y'>2</p><q/></r>");
    ASSERT_TRUE(tree);
    EXPECT_EQ(utf8(tree->getNamedNode(ZQString(u"p"), ZQString())->getData()), "1");
    EXPECT_EQ(utf8(tree->getNamedNode(ZQString(u"p"), ZQString(u"y"))->getData()), "2");
    EXPECT_FALSE(tree->getNamedNode(ZQString(u"p"), ZQString(u"Y")));
    ZQConfigNodePtr made = tree->getNamedNode(ZQString(u"p"), ZQString(u"z"), true);
    EXPECT_EQ(utf8(made->getAttribute(ZQString(u"name"))), "z");
    EXPECT_EQ(tree->getNodes(ZQString(u"p")).size(), 3u);
    EXPECT_FALSE(ZQConfigNode::SafeFindNode(ZQConfigNodePtr(), ZQString(u"p")));
    EXPECT_TRUE(ZQConfigNode::SafeGetNodes(ZQConfigNodePtr(), ZQString(u"p")).empty());
}

TEST(ZQConfigNodeTest, CaseInsensitiveTreeMatchesNamesAndNameValues)
{
    kvrtest::TempDir dir;
    kvrtest::writeFile(dir.file("c.xml"), "<Root><Item Name='Alpha'>1</Item><item name='beta'>2</item></Root>");
    ZQConfigNodePtr tree = ZQConfig::processFile(ZQString(dir.file("c.xml").c_str()), true, true);
    ASSERT_TRUE(tree);
    EXPECT_TRUE(tree->findNode(ZQString(u"ITEM")));
    EXPECT_EQ(utf8(tree->getNamedNode(ZQString(u"item"), ZQString(u"BETA"))->getData()), "2");
    EXPECT_EQ(utf8(tree->getChildren()[0]->getAttribute(ZQString(u"name"))), "Alpha");
}

TEST(ZQConfigNodeTest, TypedGettersKeepDefaultForMissingOrEmpty)
{
    struct Case {
        const char* text;
        bool b;
        int i;
        double d;
    };
    const Case cases[] = {
        {"TRUE", true, 0, 0.0}, {"1", false, 1, 1.0}, {"yes", false, 0, 0.0},
        {" -42x", false, -42, -42.0}, {"2.5", false, 2, 2.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ZQConfigNodePtr node = leaf("n", c.text);
        bool b = !c.b;
        int i = 7;
        double d = 7.0;
        ZQConfigNode::GetNodeDataBool(node, b);
        ZQConfigNode::GetNodeDataNum(node, i);
        ZQConfigNode::GetNodeDataDouble(node, d);
        EXPECT_EQ(b, c.b);
        EXPECT_EQ(i, c.i);
        EXPECT_DOUBLE_EQ(d, c.d);
    }
    bool b = true;
    long long big = 5;
    ZQString s(u"dflt");
    ZQConfigNodePtr empty(new ZQConfigNode(ZQString(u"e")));
    ZQConfigNode::GetNodeDataBool(empty, b);
    ZQConfigNode::GetNodeDataNum(ZQConfigNodePtr(), big);
    ZQConfigNode::GetNodeDataStr(empty, s);
    EXPECT_TRUE(b);
    EXPECT_EQ(big, 5);
    EXPECT_EQ(utf8(s), "dflt");
}

TEST(ZQConfigNodeTest, EscapeAndUnescape)
{
    EXPECT_EQ(utf8(ZQConfigNode::escape(ZQString(u"<a href=\"x\">'&'</a>"))),
              "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
    EXPECT_EQ(utf8(ZQConfigNode::unescape(ZQString(u"&apos;&lt;& x&amp&gt;&#65;"))), "'<& x&amp>&#65;");
}

TEST(ZQConfigNodeTest, WriterLayout)
{
    ZQConfigNodePtr tree = parse("<!--top--><r a='1' b='&lt;'><!--c--><x>v</x><y>w<!--after--></y>"
                                 "<z><![CDATA[<raw>]]></z><!--tail--></r>");
    ASSERT_TRUE(tree);
    kvrtest::TempDir dir;
    std::string file = dir.file("out.xml");
    ASSERT_TRUE(tree->writeToFile(ZQString(file.c_str())));
    EXPECT_EQ(kvrtest::readFile(file),
              "<!--top-->\n"
              "<r a=\"1\" b=\"&lt;\">\n"
              "    <!--c-->\n"
              "    <x>v</x>\n"
              "    <y>w<!--after--></y>\n"
              "    <z><![CDATA[<raw>]]></z>\n"
              "\n"
              "    <!--tail-->\n"
              "</r>\n");
    EXPECT_EQ(utf8(tree->toString()), "<r a=\"1\" b=\"&lt;\"><x>v</x><y>w</y><z><![CDATA[<raw>]]></z></r>");
}

TEST(ZQConfigNodeTest, DeepCopyIsDetachedAndIndependent)
{
    ZQConfigNodePtr tree = parse("<r k='v'><a><b>1</b></a></r>");
    ZQConfigNodePtr a = ZQConfigNode::SafeFindNode(tree, ZQString(u"a"));
    ZQConfigNodePtr copy(a->clone());
    EXPECT_FALSE(copy->getParent());
    EXPECT_EQ(copy->getDepth(), 0);
    ZQConfigNode::SafeFindNode(copy, ZQString(u"b"))->setData(ZQString(u"2"));
    EXPECT_EQ(utf8(tree->toString()), "<r k=\"v\"><a><b>1</b></a></r>");
    EXPECT_EQ(utf8(copy->toString()), "<a><b>2</b></a>");
}

// The old file survives every failed replacement; a read-only folder is
// refused outright when the process is not privileged to ignore it.
TEST(ZQConfigNodeTest, FailedWriteLeavesOldFileUntouched)
{
    kvrtest::TempDir dir;
    std::string file = dir.file("keep.xml");
    kvrtest::writeFile(file, "<old/>\n");
    ZQConfigNodePtr tree = parse("<new>value</new>");
    for (ZQFileReplaceFault fault : {ZQ_REPLACE_FAIL_WRITE, ZQ_REPLACE_FAIL_SYNC, ZQ_REPLACE_FAIL_RENAME}) {
        SCOPED_TRACE(fault);
        zqFileReplaceInjectFault(fault);
        EXPECT_FALSE(tree->writeToFile(ZQString(file.c_str())));
        zqFileReplaceInjectFault(ZQ_REPLACE_NO_FAULT);
        EXPECT_EQ(kvrtest::readFile(file), "<old/>\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
    ::chmod(dir.path().c_str(), 0555);
    if (::access(dir.path().c_str(), W_OK) != 0) {
        EXPECT_FALSE(tree->writeToFile(ZQString(file.c_str())));
        EXPECT_EQ(kvrtest::readFile(file), "<old/>\n");
    }
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_TRUE(tree->writeToFile(ZQString(file.c_str())));
    EXPECT_EQ(kvrtest::readFile(file), "<new>value</new>\n");
}

// A tree whose text XML cannot hold writes a file that does not read back:
// it never replaces the old one.
TEST(ZQConfigNodeTest, WriteThatDoesNotReadBackLeavesOldFile)
{
    kvrtest::TempDir dir;
    std::string file = dir.file("keep.xml");
    kvrtest::writeFile(file, "<old/>\n");
    ZQConfigNodePtr tree = parse("<new>value</new>");
    ZQString bad(u"a");
    bad += char16_t(1);
    tree->setData(bad, false, true);
    EXPECT_FALSE(tree->writeToFile(ZQString(file.c_str())));
    EXPECT_EQ(kvrtest::readFile(file), "<old/>\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(ZQConfigNodeTest, EmptyPathWritesToStandardError)
{
    ZQConfigNodePtr tree = leaf("n", "v");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(tree->writeToFile(ZQString()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "<n>v</n>\n");
}

TEST(ZQConfigNodeTest, WriteThroughLinkReplacesTarget)
{
    kvrtest::TempDir dir;
    std::string target = dir.file("real.xml");
    std::string link = dir.file("link.xml");
    kvrtest::writeFile(target, "<old/>\n");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(leaf("n", "v")->writeToFile(ZQString(link.c_str())));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(kvrtest::readFile(target), "<n>v</n>\n");
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
