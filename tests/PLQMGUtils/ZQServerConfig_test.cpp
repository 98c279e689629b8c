#include "PLQMGUtils/ZQServerConfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQRegistry.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "platform/zqEnvironment.h"

using kvrtest::keys;
using kvrtest::utf8;

namespace {

class ZQServerConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kvrtest::writeFile(dir.file("http.xml"),
                           "<Server><Logging><Level>2</Level><Dir>${CONF}/logs</Dir></Logging>"
                           "<Users><User name='x'>main</User></Users></Server>");
        EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("http.xml").c_str()));
    }
    void TearDown() override { EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE")); }

    kvrtest::TempDir dir;
};

} // namespace

TEST_F(ZQServerConfigTest, ReadsMainFileNamedByEnvironment)
{
    ZQServerConfig config;
    ASSERT_TRUE(config.Initialize());
    EXPECT_EQ(utf8(config.GetConfigFile()), dir.file("http.xml"));
    EXPECT_EQ(utf8(config.GetConfigDir()), dir.path());
    EXPECT_EQ(utf8(config.GetAltConfigFile()), dir.file("Admin.xml"));
    std::vector<ZQString> path = keys({u"Logging", u"Dir"});
    EXPECT_EQ(utf8(config.GetConfigNode(path)->getData()), dir.path() + "/logs");
    // Without Admin.xml both numbers give the main tree.
    EXPECT_EQ(config.GetConfigNode(1L).Ptr(), config.GetConfigNode(0L).Ptr());
    std::vector<ZQString> admin = keys({u"Server", u"UserList"});
    EXPECT_FALSE(config.GetConfigRootNode(admin));
}

TEST_F(ZQServerConfigTest, AdminFileAnswersItsOwnPaths)
{
    kvrtest::writeFile(dir.file("Admin.xml"),
                       "<Admin><UserList><User name='root'>admin</User></UserList></Admin>");
    ZQServerConfig config;
    ASSERT_TRUE(config.Initialize());
    ZQConfigNodePtr adminRoot = config.GetConfigNode(1L);
    EXPECT_EQ(utf8(adminRoot->getName()), "Admin");
    EXPECT_EQ(utf8(config.GetConfigNode(0L)->getName()), "Server");
    struct Case {
        std::vector<ZQString> path;
        const char* root;
    };
    std::vector<Case> cases = {
        {keys({u"UserList", u"User:root"}), "Admin"},
        {keys({u"Users", u"User:x"}), "Server"},
        {keys({u"Nowhere", u"UserList"}), "Admin"},
        {keys({u"Nowhere", u"httpcommands:x"}), "Admin"},
        {keys({u"Nowhere"}), "Server"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(utf8(c.path.back()));
        EXPECT_EQ(utf8(config.GetConfigRootNode(c.path)->getName()), c.root);
    }
    std::vector<ZQString> user = keys({u"UserList", u"User:root"});
    EXPECT_EQ(utf8(config.GetConfigNode(user)->getData()), "admin");
    ZQServerConfig copy(config);
    EXPECT_EQ(copy.GetConfigNode(1L).Ptr(), adminRoot.Ptr());
}

TEST_F(ZQServerConfigTest, MissingOrBrokenFilesAreReported)
{
    kvrtest::SinkScope sink;
    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("nothere.xml").c_str()));
    ZQServerConfig config;
    EXPECT_FALSE(config.Initialize());
    EXPECT_TRUE(sink->saw("Configuration file " + dir.file("nothere.xml") + " not found."));
    EXPECT_FALSE(config.GetConfigNode(0L));

    EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE"));
    ZQServerConfig byProgramDir;
    if (!byProgramDir.Initialize()) {
        EXPECT_TRUE(sink->saw(utf8(plq::util::ZQFileUtil::getCurDir()) + "conf/http.xml"));
    }
    EXPECT_EQ(utf8(byProgramDir.GetConfigFile()), utf8(plq::util::ZQFileUtil::getCurDir()) + "conf/http.xml");

    // A broken main file keeps the tree read before.
    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", dir.file("http.xml").c_str()));
    ZQServerConfig kept;
    ASSERT_TRUE(kept.Initialize());
    ZQConfigNodePtr before = kept.GetConfigNode(0L);
    kvrtest::writeFile(dir.file("http.xml"), "<Server><Logging>");
    EXPECT_FALSE(kept.Initialize());
    EXPECT_TRUE(sink->saw("Configuration file Server.xml could not be read."));
    EXPECT_EQ(kept.GetConfigNode(0L).Ptr(), before.Ptr());

    kvrtest::writeFile(dir.file("http.xml"), "<Server/>");
    kvrtest::writeFile(dir.file("Admin.xml"), "<Admin>");
    EXPECT_FALSE(kept.Initialize());
    EXPECT_TRUE(sink->saw("Configuration file Admin.xml could not be read."));
}

TEST_F(ZQServerConfigTest, WriteConfigFileKeepsReferences)
{
    ZQServerConfig config;
    ASSERT_TRUE(config.Initialize());
    std::vector<ZQString> level = keys({u"Logging", u"Level"});
    config.GetConfigNode(level)->setData(ZQString(u"4"));
    ASSERT_TRUE(config.WriteConfigFile());
    std::string text = kvrtest::readFile(dir.file("http.xml"));
    EXPECT_NE(text.find("<Level>4</Level>"), std::string::npos);
    EXPECT_NE(text.find("<Dir>${CONF}/logs</Dir>"), std::string::npos);
    EXPECT_FALSE(ZQServerConfig().WriteConfigFile());
}

TEST(ZQServerConfigStaticTest, FormatConfPath)
{
    std::string cur = utf8(plq::util::ZQFileUtil::getCurDir());
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", ""},
        {utf8(ZQServerConfig::GetDefConfPath()), ""},
        {"\"a.x\"", ""},
        {"  \" conf/site.xml \" ", " -conf \"" + cur + "conf/site.xml\""},
        {"/etc/kvr/http.xml", " -conf \"/etc/kvr/http.xml\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8(ZQServerConfig::formatConfPath(ZQString(c.in.c_str()))), c.out);
    }
    EXPECT_EQ(utf8(ZQServerConfig::GetDefConfPath()), cur + "conf/server.xml");
}

TEST(ZQServerConfigStaticTest, ConfPathRegistryRoundTrip)
{
    kvrtest::TempDir dir;
    zqRegSetStoreDir(dir.path());
    char16_t buffer[64];
    EXPECT_FALSE(ZQServerConfig::GetConfPath(ZQString(u"/opt/kvr/KVRMain"), buffer, sizeof buffer));
    ASSERT_TRUE(ZQServerConfig::UpdateConfPath(ZQString(u"KVRMain"), ZQString(u" ${ROOT}/conf/x.xml")));
    ASSERT_TRUE(ZQServerConfig::UpdateConfPath(ZQString(u"KVRMaster"), ZQString(u"/m.xml")));
    ASSERT_TRUE(ZQServerConfig::GetConfPath(ZQString(u"/opt/kvr/KVRMain"), buffer, sizeof buffer));
    EXPECT_EQ(utf8(ZQString(buffer)), " ${ROOT}/conf/x.xml");
    EXPECT_FALSE(ZQServerConfig::GetConfPath(ZQString(u"/opt/kvr/KVRMain"), buffer, 8));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(::system(("xmllint --noout " + dir.file("registry.xml")).c_str()), 0);

    EXPECT_TRUE(ZQServerConfig::RemoveConfPath(ZQString(u"kvrmain")));
    EXPECT_FALSE(ZQServerConfig::RemoveConfPath(ZQString(u"KVRMain")));
    EXPECT_FALSE(ZQServerConfig::GetConfPath(ZQString(u"/opt/kvr/KVRMain"), buffer, sizeof buffer));
    EXPECT_TRUE(ZQServerConfig::GetConfPath(ZQString(u"/x/KVRMaster"), buffer, sizeof buffer));
    zqRegSetStoreDir(std::string());
}

// The shipped http.xml and Admin.xml load; the administration interface
// listens on loopback only and no administrator is built in.
TEST(ZQServerConfigShippedTest, DefaultFilesLoad)
{
    const char* source = ::getenv("KVR_SOURCE_DIR");
    if (source == nullptr)
        GTEST_SKIP() << "KVR_SOURCE_DIR not set";
    EXPECT_TRUE(zqPlatformSetEnv("ZQ_CONF_FILE", (std::string(source) + "/conf/http.xml").c_str()));
    ZQServerConfig config;
    EXPECT_TRUE(config.Initialize());
    std::vector<ZQString> hostPort = keys({u"AdminServer", u"HostPort"});
    EXPECT_EQ(utf8(config.GetConfigNode(hostPort)->getData()), "127.0.0.1:2222");
    std::vector<ZQString> users = keys({u"UserList"});
    ZQConfigNodePtr list = config.GetConfigNode(users);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->isLeaf());
    std::vector<ZQString> logging = keys({u"Server", u"Logging", u"Diagnostic", u"Enable"});
    EXPECT_EQ(utf8(config.GetConfigNode(logging)->getData()), "true");
    EXPECT_TRUE(zqPlatformUnsetEnv("ZQ_CONF_FILE"));
}
