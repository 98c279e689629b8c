// The XML workflow: loading workflow.xml, picking a context, testing its
// conditions and building the list of application nodes with capture
// substitution; leg variables in a pattern only ever match literally.
#include "core/PLQMGWorkFlow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRRuntime.h"
#include "core/PLQMGAppNodesHelper.h"
#include "core/PLQMGCallLeg.h"
#include "tests/core/TestLegSupport.h"

namespace {

using PlainLeg = StubLeg;

// Element and attribute names in mixed case on purpose: the reader
// compares them without regard to case.
const char* const kWorkflow = R"XML(<?xml version="1.0"?>
<Workflow>
  <ContextList>
    <Context name="default">
      <Condition variable="destNum" value="^1000$">
        <AppNode app="SetVar" args="lang|fr" sequence="1"/>
        <AppNode app="hangup" args="486" sequence="2"/>
        <ElseAction app="hangup" args="404" sequence="1"/>
      </Condition>
    </Context>
    <Context name="dial">
      <Condition variable="destNum" value="^9(\d+)$">
        <AppNode app="bridge" args="sip|$1" sequence="1"/>
        <AppNode app="bridge" args="g7[$7] $x" sequence="2"/>
        <AppNode app="wait" args="1" sequence="3"/>
        <AppNode app="wait" args="2" sequence="4"/>
        <AppNode app="wait" args="3" sequence="5"/>
      </Condition>
    </Context>
    <Context name="paren">
      <Condition variable="destNum" value="(\d)(\d+)">
        <AppNode app="echo" args="$2-$1"/>
      </Condition>
    </Context>
    <Context name="literal">
      <Condition variable="destNum" value="^${prefix}">
        <AppNode APP="matched" ARGS="" Sequence="1"/>
        <ElseAction app="missed" args="" sequence="1"/>
      </Condition>
    </Context>
    <Context name="chain">
      <Condition variable="callerIdNumber" value="^555$">
        <ElseAction app="first" args="a" sequence="7"/>
      </Condition>
      <Condition variable="${dept}" value="^sales$">
        <ElseAction app="second" args="b" sequence="1"/>
      </Condition>
      <Condition variable="destNum" value="^2">
        <AppNode app="third" args="c" sequence="1"/>
      </Condition>
      <Condition variable="destNum" value=".">
        <AppNode app="never" args="d" sequence="1"/>
      </Condition>
    </Context>
    <Context name="empty">
      <Condition value="^$"><AppNode app="always" args=""/></Condition>
      <Condition value="."><AppNode app="never" args=""/></Condition>
    </Context>
    <Context name="dup"><Condition variable="destNum" value="."><AppNode app="old" args=""/></Condition></Context>
    <Context name="dup"><Condition variable="destNum" value="."><AppNode app="new" args=""/></Condition></Context>
    <Context name=""><Condition variable="destNum" value="."><AppNode app="x" args=""/></Condition></Context>
    <Context name="bare"/>
  </ContextList>
</Workflow>
)XML";

// A copy of one application node that outlives the list it came from and can be compared as a
// value. The sequence is -1 where the XML gives none.
struct Entry {
    std::string app;
    std::string args;
    int sequence;
    bool operator==(const Entry& o) const { return app == o.app && args == o.args && sequence == o.sequence; }
};

// Lets gtest print entries in readable form when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e)
{
    return os << "(" << e.app << ", " << e.args << ", " << e.sequence << ")";
}

// Takes over the list: it copies the nodes in their order and then deletes exten, which the caller
// must not use again. A null list, the result when nothing applies, gives an empty vector.
std::vector<Entry> entries(KVRCallerExten* exten)
{
    std::vector<Entry> out;
    for (KVRCallerApp* app = exten != nullptr ? exten->first : nullptr; app != nullptr; app = app->next)
        out.push_back({app->appName.toMultiByte().c_str(), app->arguments.toMultiByte().c_str(), app->sequenceId});
    delete exten;
    return out;
}

class WorkflowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char base[] = "/tmp/kvr-workflow-XXXXXX";
        ASSERT_NE(::mkdtemp(base), nullptr);
        s_base = base;
        ::mkdir((s_base + "/conf").c_str(), 0700);
        // setGlobalDirs comes after the base directory is set, so that the bare name
        // "workflow.xml" is found in the conf directory made above.
        KVRRuntime::getInstance()->setDir(KVR_DIR_BASE, s_base.c_str());
        KVRRuntime::getInstance()->setGlobalDirs();
    }
    static void TearDownTestSuite() { std::system(("rm -rf '" + s_base + "'").c_str()); }

    void SetUp() override
    {
        // Written and loaded again before each test, because one of them deletes and overwrites
        // the file and leaves the workflow empty. The temporary stream closes at the end of this
        // statement, so the file is complete when load reads it.
        std::ofstream(s_base + "/conf/workflow.xml") << kWorkflow;
        ASSERT_EQ(KVRWorkflow::getInstance()->load(ZQString(u"workflow.xml")), 0);
    }

    // A leg with a profile in that context, dialled to destNum.
    static PlainLeg* leg(const char* context, const char* destNum, const char* callerIdNumber = "100")
    {
        // The caller owns the leg; the tests put it straight into a unique_ptr.
        PlainLeg* made = new PlainLeg();
        made->setCallerProfile(new KVRCallerProfile(ZQString("user"), ZQString("name"), ZQString(callerIdNumber),
                                                    ZQString(context), ZQString(destNum)));
        return made;
    }

    // With the default of -1 the lists are taken from their beginning.
    static std::vector<Entry> match(KVRCallLeg* l, int sequenceId = -1)
    {
        return entries(KVRWorkflow::getInstance()->match(l, nullptr, sequenceId));
    }

    static std::string s_base;
};

std::string WorkflowTest::s_base;

TEST_F(WorkflowTest, DestinationSelectsAppNodesOrElseActions)
{
    // The pattern is anchored at both ends, so "10000" fails as "2000" does, although it begins
    // with 1000. A condition that fails gives its ElseAction instead of its two nodes.
    struct Case {
        const char* destNum;
        std::vector<Entry> expected;
    } cases[] = {
        {"1000", {{"SetVar", "lang|fr", 1}, {"hangup", "486", 2}}},
        {"10000", {{"hangup", "404", 1}}},
        {"2000", {{"hangup", "404", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destNum);
        std::unique_ptr<PlainLeg> l(leg("default", c.destNum));
        EXPECT_EQ(match(l.get()), c.expected);
    }
}

TEST_F(WorkflowTest, CapturesAreSubstitutedAsPcre2GivesThem)
{
    // "^9(\d+)$" on "91000" captures "1000" as group 1, which turns "sip|$1" into "sip|1000".
    std::unique_ptr<PlainLeg> l(leg("dial", "91000"));
    std::vector<Entry> got = match(l.get());
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (Entry{"bridge", "sip|1000", 1}));
    // A group that does not exist gives nothing; "$" before a letter stays.
    EXPECT_EQ(got[1], (Entry{"bridge", "g7[] $x", 2}));

    // The group as pcre2test reports it for the same pattern and subject.
    if (std::system("command -v pcre2test >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pcre2test is not installed";
    char input[] = "/tmp/kvr-pcre2-XXXXXX";
    // mkstemp is used only to reserve a name; the descriptor is closed because the stream and
    // pcre2test open the file by its name.
    int fd = ::mkstemp(input);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The input format of pcre2test: the pattern between slashes, then the subject on a line of
    // its own.
    std::ofstream(input) << "/^9(\\d+)$/\n91000\n";
    std::string out = runCommand(std::string("pcre2test '") + input + "'");
    ::unlink(input);
    EXPECT_NE(out.find(" 1: 1000\n"), std::string::npos) << out;
    // The search text " 1: " has four characters, and the four after it are the captured "1000".
    EXPECT_EQ("sip|" + out.substr(out.find(" 1: ") + 4, 4), got[0].args);

    // A pattern that begins with a parenthesis still gets its captures.
    std::unique_ptr<PlainLeg> p(leg("paren", "4321"));
    // On "4321" the first group takes "4" and the second "321", so "$2-$1" becomes "321-4".
    EXPECT_EQ(match(p.get()), (std::vector<Entry>{{"echo", "321-4", -1}}));
}

TEST_F(WorkflowTest, LegVariablesInAPatternMatchOnlyAsLiteralText)
{
    // The pattern is "^${prefix}". Taken as a pattern, "1.*" would match "1234", and "(" alone
    // would not compile. A value holding \E would end a plain \Q quote early and let its ".*"
    // match, which is what the "abc" case rules out.
    struct Case {
        const char* prefix;
        const char* destNum;
        bool matches;
    } cases[] = {
        {"12", "1234", true},
        {"1.*", "1234", false},
        {"1.*", "1.*34", true},
        {"(", "(12", true},
        {"a\\E.*", "a\\E.*z", true},
        {"a\\E.*", "abc", false},
        {"[0-9]", "5", false},
        {"", "5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " / " + c.destNum);
        std::unique_ptr<PlainLeg> l(leg("literal", c.destNum));
        l->setVariable(ZQString(u"prefix"), ZQString(c.prefix));
        std::vector<Entry> got = match(l.get());
        // Exactly one node comes back either way, as the condition has one AppNode and one
        // ElseAction.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].app, c.matches ? "matched" : "missed");
    }
    // A backslash of the pattern itself right before the reference does
    // not open the quote either.
    std::unique_ptr<PlainLeg> l(leg("literal", "x"));
    l->setVariable(ZQString(u"v"), ZQString(u".*"));
    std::string pattern = KVRExpandPattern(l.get(), ZQString(u"^a\\${v}")).toMultiByte().c_str();
    // The pattern's own backslash would pair with that of \Q and leave the quote unopened. The
    // added E turns it into \E, which PCRE2 ignores outside a quote, and \Q then works.
    EXPECT_EQ(pattern, "^a\\E\\Q.*\\E");
    // A \E inside the value is handled by closing the quote, writing an escaped backslash and an
    // E, and opening a new quote, so the whole still matches the text a\Eb.
    EXPECT_EQ(KVRRegexQuote("a\\Eb"), "\\Qa\\E\\\\E\\Qb\\E");
}

TEST_F(WorkflowTest, ConditionsAreTestedInOrderCollectingElseActions)
{
    // Conditions are tried in order. One that fails adds its ElseAction and the next is tried; the
    // first that matches adds its AppNodes and ends the search. With dept "sales" the second
    // condition matches but has no AppNode, so only the entry from the first remains. Caller 555
    // matches at once and gives nothing.
    struct Case {
        const char* what;
        const char* callerIdNumber;
        const char* dept;
        const char* destNum;
        std::vector<Entry> expected;
    } cases[] = {
        {"third matches", "100", "support", "2", {{"first", "a", 7}, {"second", "b", 1}, {"third", "c", 1}}},
        {"second matches", "100", "sales", "2", {{"first", "a", 7}}},
        {"first matches", "555", "sales", "3", {}},
        {"fourth matches", "100", "x", "3", {{"first", "a", 7}, {"second", "b", 1}, {"never", "d", 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<PlainLeg> l(leg("chain", c.destNum, c.callerIdNumber));
        l->setVariable(ZQString(u"dept"), ZQString(c.dept));
        EXPECT_EQ(match(l.get()), c.expected);
    }
    std::unique_ptr<PlainLeg> l(leg("empty", "1"));
    // A condition without a variable is tested against empty text, so "^$" matches and the second
    // condition is not reached.
    EXPECT_EQ(match(l.get()), (std::vector<Entry>{{"always", "", -1}}));
}

TEST_F(WorkflowTest, SequenceIdStartsEachListAtThatEntry)
{
    // The id picks the entry to start at, not just one entry: 3 gives 3, 4 and 5. No entry has the
    // id 9, so nothing is left.
    struct Case {
        int sequence;
        std::vector<int> expected;
    } cases[] = {{-1, {1, 2, 3, 4, 5}}, {1, {1, 2, 3, 4, 5}}, {3, {3, 4, 5}}, {5, {5}}, {9, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sequence);
        std::unique_ptr<PlainLeg> l(leg("dial", "95"));
        KVRCallerExten* exten = KVRWorkflow::getInstance()->match(l.get(), nullptr, c.sequence);
        // When nothing is left, match returns null and not an empty list. It is checked here
        // because entries() deletes the list.
        EXPECT_EQ(exten == nullptr, c.expected.empty());
        std::vector<int> got;
        for (const Entry& e : entries(exten))
            got.push_back(e.sequence);
        EXPECT_EQ(got, c.expected);
    }
    // With a sequence id the ElseAction list too starts at its own entry of
    // that id.
    std::unique_ptr<PlainLeg> l(leg("chain", "2"));
    l->setVariable(ZQString(u"dept"), ZQString(u"x"));
    // The first ElseAction has only sequence 7, so starting at 1 leaves nothing of it; with -1 it
    // would head the list.
    EXPECT_EQ(match(l.get(), 1), (std::vector<Entry>{{"second", "b", 1}, {"third", "c", 1}}));
}

TEST_F(WorkflowTest, ContextsAreLookedUpOnceAndCopiedIntoTheLeg)
{
    KVRWorkflow* workflow = KVRWorkflow::getInstance();
    EXPECT_TRUE(workflow->hasContext(ZQString(u"dial")));
    // A context without conditions exists but yields no nodes, while one with an empty name is not
    // kept at all. Names are compared with regard to case.
    EXPECT_TRUE(workflow->hasContext(ZQString(u"bare")));
    EXPECT_FALSE(workflow->hasContext(ZQString(u"")));
    EXPECT_FALSE(workflow->hasContext(ZQString(u"Dial")));

    std::unique_ptr<PlainLeg> dup(leg("dup", "1"));
    // Of two contexts with the same name the later one in the file counts.
    EXPECT_EQ(match(dup.get()), (std::vector<Entry>{{"new", "", -1}}));
    std::unique_ptr<PlainLeg> bare(leg("bare", "1"));
    EXPECT_TRUE(match(bare.get()).empty());
    std::unique_ptr<PlainLeg> missing(leg("nowhere", "1"));
    EXPECT_TRUE(match(missing.get()).empty());

    // An empty context reads as "default".
    std::unique_ptr<PlainLeg> l(leg("", "1000"));
    l->getCallerProfile()->context = ZQString();
    EXPECT_EQ(match(l.get()).size(), 2u);
    // The match writes the name it used back into the profile.
    EXPECT_EQ(l->getCallerProfile()->context, ZQString(u"default"));

    // A reload that fails empties the workflow; the leg goes on with its
    // copy until it drops it.
    ::unlink((s_base + "/conf/workflow.xml").c_str());
    EXPECT_EQ(workflow->load(ZQString(u"workflow.xml")), KVR_STATUS_CREATE_FAILED);
    EXPECT_FALSE(workflow->hasContext(ZQString(u"default")));
    // The match above left a copy of the context in the leg, so the result stays at two nodes even
    // though the workflow is now empty.
    EXPECT_EQ(match(l.get()).size(), 2u);
    l->setContext(nullptr);
    // Without its copy the leg has to ask the workflow again, which no longer knows "default".
    EXPECT_TRUE(match(l.get()).empty());

    // Well-formed XML without a ContextList is refused just as the cut-off document below is.
    std::ofstream(s_base + "/conf/workflow.xml") << "<Workflow><Other/></Workflow>";
    EXPECT_EQ(workflow->load(ZQString(u"workflow.xml")), KVR_STATUS_CREATE_FAILED);
    std::ofstream(s_base + "/conf/workflow.xml") << "<Workflow><ContextList>";
    EXPECT_EQ(workflow->load(ZQString(u"workflow.xml")), KVR_STATUS_CREATE_FAILED);
}

} // namespace

namespace {

// Run under ThreadSanitizer as well: a control thread moves the leg from
// one context to another while the leg's own thread matches its workflow
// and expands arguments from its profile.
TEST_F(WorkflowTest, MovingALegWhileItsWorkflowMatchesReadsWholeTexts)
{
    std::unique_ptr<PlainLeg> l(leg("dial", "9123"));
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; !done.load(); ++i)
            KVRCallLegMove(l.get(), ZQString(i % 2 == 0 ? u"default" : u"dial"));
    });
    // On "9123" the "dial" pattern captures "123", while "default" wants exactly 1000 and gives
    // its ElseAction.
    const std::vector<Entry> dial{{"bridge", "sip|123", 1}, {"bridge", "g7[] $x", 2}, {"wait", "1", 3},
                                  {"wait", "2", 4}, {"wait", "3", 5}};
    const std::vector<Entry> other{{"hangup", "404", 1}};
    int wrong = 0;
    for (int i = 0; i < 300 && wrong == 0; ++i) {
        // Dropping the copy makes the match look the context up again while the mover is changing
        // it; otherwise the first round's copy would serve all the others.
        l->setContext(nullptr);
        std::vector<Entry> got = match(l.get());
        std::string expanded = l->replaceVariables(ZQString(u"${context}/${destNum}")).toMultiByte().c_str();
        // The match and the expansion read the context one after the other, so a move may fall
        // between them and they need not agree. Each must be one of the two whole results, never a
        // mixture.
        if (!(got == dial || got == other) || !(expanded == "dial/9123" || expanded == "default/9123")) {
            ADD_FAILURE() << "round " << i << ": " << got.size() << " entries, " << expanded;
            // Ends the loop after the first bad round, so that a fault is reported once and not
            // hundreds of times.
            ++wrong;
        }
    }
    // The loop above records failures without returning, so this line and the join are always
    // reached; a mover still joinable at its destruction would end the program.
    done = true;
    mover.join();
}

} // namespace
