/*
 * Tests how the gateway's four XML configuration files are loaded, searched, changed and written
 * back. The fixture writes a small set of files to a temporary directory and names sip.xml in
 * ZQ_CONF_FILE, which has to be set before Initialize runs, as the other three files are looked up
 * beside it. Most tests then work on a KVRConfig of their own, reaching nodes by file name and
 * path. Failures are provoked with missing, truncated or empty files and with an injected write
 * fault. The last test loads the shipped files instead.
 */
#include "core/KVRConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "PLQMGUtils/ZQConfig.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "platform/zqFileReplace.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "platform/zqEnvironment.h"

using kvrtest::keys;
using kvrtest::utf8;

namespace {

// Two profiles share one tag, so lookups have to tell them apart by the name attribute. ${CONF}
// reads as the directory of the files, but has to survive a write as the reference itself.
const char kSip[] =
    "<PLQMGConfig>\n"
    "    <SipPort>5060</SipPort>\n"
    "    <Profiles>\n"
    "        <Profile name=\"a\"><Host>${CONF}/a</Host></Profile>\n"
    "        <Profile name=\"b\"><Host>b.example</Host></Profile>\n"
    "    </Profiles>\n"
    "</PLQMGConfig>\n";

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and unmodified files.
class KVRConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvrtest::writeFile(dir.file("sip.xml"), kSip);
        kvrtest::writeFile(dir.file("rtmp.xml"), "<RTMPConfig><Registration name='r1'/></RTMPConfig>");
        kvrtest::writeFile(dir.file("plqmg.xml"), "<PLQMGConfig><maxCallLegs>100</maxCallLegs></PLQMGConfig>");
        kvrtest::writeFile(dir.file("workflow.xml"), "<workflow><context name='default'/></workflow>");
        EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("sip.xml").c_str()));
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, so an injected fault cannot leak into the next
        // test's writes.
        zqFileReplaceInjectFault(ZQ_REPLACE_NO_FAULT);
        EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE"));
    }

    kvrtest::TempDir dir;
};

} // namespace

TEST_F(KVRConfigTest, ReadsTheFourFilesBesideSipXml)
{
    KVRConfig config;
    ASSERT_TRUE(config.Initialize());
    EXPECT_EQ(utf8(config.GetSipConfigFile()), dir.file("sip.xml"));
    EXPECT_EQ(utf8(config.GetRTMPConfigFile()), dir.file("rtmp.xml"));
    EXPECT_EQ(utf8(config.GetKVRConfigFile()), dir.file("plqmg.xml"));
    EXPECT_EQ(utf8(config.GetWorkflowConfigFile()), dir.file("workflow.xml"));
    EXPECT_EQ(utf8(config.GetConfigNode(2L)->getName()), "workflow");
    // An index outside 0 to 3 still yields a tree. Its root name, PLQMGConfig, is the one that
    // sip.xml and plqmg.xml both use here.
    EXPECT_EQ(utf8(config.GetConfigNode(99L)->getName()), "PLQMGConfig");

    // A null data stands for the temporary directory plus "/a", which is known only at run time.
    // An empty string is expected where no node is found.
    struct Case {
        const char16_t* file;
        std::vector<ZQString> path;
        const char* data;
    };
    // Paths start below the root element, and the file name ignores case. "Profile:b" selects by
    // name attribute, while a bare "Profile" takes the first one, a. "kvr" and "plqmg" reach the
    // same setting.
    std::vector<Case> cases = {
        {u"SIP", keys({u"Profiles", u"Profile:b", u"Host"}), "b.example"},
        {u"sip", keys({u"Profiles", u"Profile:a", u"Host"}), nullptr},
        {u"sip", keys({u"Profiles", u"Profile", u"Host"}), nullptr},
        {u"kvr", keys({u"maxCallLegs"}), "100"},
        {u"plqmg", keys({u"maxCallLegs"}), "100"},
        {u"sip", keys({u"Profiles", u"Profile:c"}), ""},
        {u"all", keys({}), ""},
        {u"other", keys({}), ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(utf8(ZQString(c.file)));
        ZQConfigNodePtr node = config.GetConfigNode(ZQString(c.file), c.path);
        std::string expected = c.data != nullptr ? c.data : dir.path() + "/a";
        EXPECT_EQ(node ? utf8(node->getData()) : std::string(), expected);
    }
    std::vector<ZQString> none;
    // For a single file, an empty path returns the root node itself.
    EXPECT_EQ(utf8(config.GetConfigNode(ZQString(u"rtmp"), none)->getName()), "RTMPConfig");
    std::vector<ZQString> profilesPath = keys({u"Profiles"});
    ZQConfigNodePtr profiles = config.GetConfigNode(ZQString(u"sip"), profilesPath);
    std::vector<ZQString> rest = keys({u"Profile:b"});
    // FindSubkey resolves the path from the node it is given, here Profiles, rather than from the
    // root; a null start node finds nothing.
    EXPECT_TRUE(config.FindSubkey(profiles, rest));
    ZQConfigNodePtr null;
    EXPECT_FALSE(config.FindSubkey(null, rest));
}

TEST_F(KVRConfigTest, RestartRequiredTable)
{
    struct Case {
        const char16_t* key;
        KVRConfigTagStatus status;
    };
    // A key is the file, the root element and the path, joined by dots. The file part matches
    // "SIP" as well as "sip", but the rest is case-sensitive, so the lower-case sipport key falls
    // back to RELOAD. For rtmp the prefix with its dot decides: "rtmp." is enough for RESTART,
    // "rtmp" alone is not.
    const Case cases[] = {
        {u"sip.PLQMGConfig.SipPort", KVR_CONFIG_TAG_RESTART},
        {u"SIP.PLQMGConfig.SipPort", KVR_CONFIG_TAG_RESTART},
        {u"sip.plqmgconfig.sipport", KVR_CONFIG_TAG_RELOAD},
        {u"sip.PLQMGConfig.messageQueueSize", KVR_CONFIG_TAG_RESTART},
        {u"sip.PLQMGConfig.processingThreads", KVR_CONFIG_TAG_RESTART},
        {u"sip.PLQMGConfig.debugSIPTrace", KVR_CONFIG_TAG_RESTART},
        {u"sip.PLQMGConfig.Profiles.Profile", KVR_CONFIG_TAG_RELOAD},
        {u"rtmp.anything.at.all", KVR_CONFIG_TAG_RESTART},
        {u"rtmp.", KVR_CONFIG_TAG_RESTART},
        {u"plqmg.PLQMGConfig.maxCallLegs", KVR_CONFIG_TAG_RELOAD},
        {u"workflow.workflow.context", KVR_CONFIG_TAG_RELOAD},
        {u"rtmp", KVR_CONFIG_TAG_RELOAD},
    };
    // Fetched in a statement of its own, so that pinstance is read only after getInstance has run.
    KVRConfig* config = KVRConfig::getInstance();
    EXPECT_EQ(config, KVRConfig::pinstance);
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8(ZQString(c.key)));
        EXPECT_EQ(config->getXMLTagStatus(ZQString(c.key)), c.status);
    }
}

TEST_F(KVRConfigTest, WriteBackKeepsReferencesAndOrder)
{
    KVRConfig config;
    ASSERT_TRUE(config.Initialize());
    std::vector<ZQString> port = keys({u"SipPort"});
    // The lookup returns the node of the loaded tree, not a copy, so the change is part of what
    // WriteConfigFile saves.
    config.GetConfigNode(ZQString(u"sip"), port)->setData(ZQString(u"5070"));
    ASSERT_TRUE(config.WriteConfigFile(ZQString(u"ALL")));
    std::string sip = kvrtest::readFile(dir.file("sip.xml"));
    EXPECT_NE(sip.find("<SipPort>5070</SipPort>"), std::string::npos);
    EXPECT_NE(sip.find("<Host>${CONF}/a</Host>"), std::string::npos);
    // Needs xmllint on the PATH; without it the shell returns a non-zero status and the check
    // fails.
    EXPECT_EQ(::system(("xmllint --noout " + dir.file("sip.xml")).c_str()), 0);
    EXPECT_FALSE(config.WriteConfigFile(ZQString(u"other")));

    // Reverting reads the saved files again.
    config.GetConfigNode(ZQString(u"sip"), port)->setData(ZQString(u"1"));
    // Loading again into the same object replaces its trees, which discards the unsaved "1" and
    // brings back the saved 5070.
    ASSERT_TRUE(config.Initialize());
    EXPECT_EQ(utf8(config.GetConfigNode(ZQString(u"sip"), port)->getData()), "5070");
}

TEST_F(KVRConfigTest, MissingOptionalFileLeavesItsTreeEmpty)
{
    ::unlink(dir.file("rtmp.xml").c_str());
    KVRConfig config;
    ASSERT_TRUE(config.Initialize());
    std::vector<ZQString> any = keys({u"Registration"});
    EXPECT_FALSE(config.GetConfigNode(ZQString(u"rtmp"), any));
    EXPECT_FALSE(config.WriteConfigFile(ZQString(u"rtmp")));
    // One empty tree is enough for "all" to report failure, though a loaded file can still be
    // written by its own name.
    EXPECT_FALSE(config.WriteConfigFile(ZQString(u"all")));
    EXPECT_TRUE(config.WriteConfigFile(ZQString(u"workflow")));
}

TEST_F(KVRConfigTest, FailuresAreReportedAndKeepLoadedTrees)
{
    kvrtest::SinkScope sink;
    KVRConfig config;
    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("none.xml").c_str()));
    // Unlike rtmp.xml, a missing sip.xml makes Initialize fail.
    EXPECT_FALSE(config.Initialize());
    EXPECT_TRUE(sink->saw("Configuration file " + dir.file("none.xml") + " not found."));

    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("sip.xml").c_str()));
    ASSERT_TRUE(config.Initialize());
    ZQConfigNodePtr sipBefore = config.GetConfigNode(0L);
    ZQConfigNodePtr plqmgBefore = config.GetConfigNode(3L);
    kvrtest::writeFile(dir.file("plqmg.xml"), "<PLQMGConfig><maxCallLegs>");
    EXPECT_FALSE(config.Initialize());
    EXPECT_TRUE(sink->saw("Configuration file plqmg.xml could not be read."));
    EXPECT_TRUE(sink->saw(dir.file("plqmg.xml") + ", line 1"));
    // Loading is not all or nothing: sip.xml was read again and its tree replaced, while the
    // truncated plqmg.xml left the earlier tree in place. After a failed Initialize the object can
    // therefore hold new and old trees side by side.
    EXPECT_EQ(config.GetConfigNode(3L).Ptr(), plqmgBefore.Ptr());
    EXPECT_NE(config.GetConfigNode(0L).Ptr(), sipBefore.Ptr());

    // An empty file is reported as unreadable, not as missing, and the earlier tree stays here
    // too.
    kvrtest::writeFile(dir.file("sip.xml"), "");
    EXPECT_FALSE(config.Initialize());
    EXPECT_TRUE(sink->saw("Configuration file sip.xml could not be read."));
    EXPECT_TRUE(config.GetConfigNode(0L));
}

TEST_F(KVRConfigTest, FailedWriteLeavesOldFile)
{
    KVRConfig config;
    ASSERT_TRUE(config.Initialize());
    std::vector<ZQString> port = keys({u"SipPort"});
    config.GetConfigNode(ZQString(u"sip"), port)->setData(ZQString(u"6000"));
    zqFileReplaceInjectFault(ZQ_REPLACE_FAIL_WRITE);
    EXPECT_FALSE(config.WriteConfigFile(ZQString(u"sip")));
    zqFileReplaceInjectFault(ZQ_REPLACE_NO_FAULT);
    // Compares the whole file, so even a partly written one would show. The tree in memory holds
    // 6000 while the file still says 5060.
    EXPECT_EQ(kvrtest::readFile(dir.file("sip.xml")), kSip);
}

// The files shipped in conf/ load as they are and name no remote host.
TEST(KVRConfigShippedTest, DefaultFilesLoad)
{
    const char* source = ::getenv("KVR_SOURCE_DIR");
    if (source == nullptr)
        GTEST_SKIP() << "KVR_SOURCE_DIR not set";
    std::string conf = std::string(source) + "/conf";
    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", (conf + "/sip.xml").c_str()));
    KVRConfig config;
    EXPECT_TRUE(config.Initialize());
    for (long id = 0; id < 4; ++id)
        EXPECT_TRUE(config.GetConfigNode(id)) << id;
    std::vector<ZQString> port = keys({u"PLQMGConfig", u"SipPort"});
    EXPECT_EQ(utf8(config.GetConfigNode(ZQString(u"sip"), port)->getData()), "5060");
    std::vector<ZQString> legs = keys({u"Config", u"maxCallLegs"});
    EXPECT_EQ(utf8(config.GetConfigNode(ZQString(u"plqmg"), legs)->getData()), "1000");
    std::vector<ZQString> servers = keys({u"Registrations", u"LegService", u"Server"});
    EXPECT_FALSE(config.GetConfigNode(ZQString(u"rtmp"), servers));
    EXPECT_EQ(utf8(ZQConfig::doSubstitution(ZQString(u"${SERVER.DUMPAUDIO.BASEPATH}"))), "audio");
    // There is no fixture here to unset the variable. The checks above are EXPECT, so a failed one
    // still lets the test run on to this line.
    EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE"));
}
