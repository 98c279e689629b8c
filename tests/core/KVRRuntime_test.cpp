// The runtime's reading of plqmg.xml (defaults, bounds, variables, the
// cut-offs as seen through the admission state) and its directories.
#include "core/KVRRuntime.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRSystemStats.h"
#include "core/PLQMGCallLegManager.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own base folder under /tmp. The runtime is a shared instance, so settings
// loaded by one test remain until a later load replaces them.
class KVRRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kvr-runtime-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        // The conf folder has to exist before the runtime sets its directories, since a folder
        // that does not exist is not taken over.
        fs::create_directory(m_base / "conf");
        m_runtime = KVRRuntime::getInstance();
        m_runtime->setDir(KVR_DIR_BASE, m_base.c_str());
        m_runtime->setGlobalDirs();
    }
    void TearDown() override
    {
        // The error_code form keeps a failed removal from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(m_base, ec);
    }

    KVRStatus load(const std::string& config)
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when configLoad reads it.
        std::ofstream(m_base / "conf" / "plqmg.xml") << "<PLQMG><Config>" << config << "</Config></PLQMG>";
        return m_runtime->configLoad();
    }
    std::string variable(const char* name)
    {
        return m_runtime->getVariable(ZQString(name)).toMultiByte().c_str();
    }

    fs::path m_base;
    KVRRuntime* m_runtime = nullptr;
};

TEST_F(KVRRuntimeTest, SettingsTakeTheirDefaultsAndBounds)
{
    struct Case {
        const char* config;
        unsigned int limit;
        const char* maxHoldTime;
    } cases[] = {
        {"", 1000, "0"},
        {"<maxCallLegs>0</maxCallLegs>", 1000, "0"},
        {"<maxCallLegs>-4</maxCallLegs><maxHoldTime>9999</maxHoldTime>", 1000, "9999"},
        {"<maxCallLegs>5</maxCallLegs><maxHoldTime>12000</maxHoldTime>", 5, "10000"},
        {"<maxHoldTime>-3</maxHoldTime>", 1000, "10000"},
    };
    // Zero and negative leg limits give 1000. A hold time of 12000 or -3 becomes 10000, while a
    // missing one is 0. The last case follows one that set the limit to 5 and still expects 1000,
    // so a load without the setting goes back to the default.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        ASSERT_EQ(load(c.config), 0);
        EXPECT_EQ(KVRCallLegManager::getInstance()->getLimit(), c.limit);
        EXPECT_EQ(variable("maxHoldTime"), c.maxHoldTime);
    }
}

TEST_F(KVRRuntimeTest, RemoteHostIsStoredOnlyWhenGiven)
{
    ASSERT_EQ(load("<RemoteHTTPHost></RemoteHTTPHost>"), 0);
    EXPECT_EQ(variable("RemoteHTTPHost"), "");
    ASSERT_EQ(load("<RemoteHTTPHost>reg.example</RemoteHTTPHost><RemoteHTTPPass>p</RemoteHTTPPass>"), 0);
    EXPECT_EQ(variable("RemoteHTTPHost"), "reg.example");
    EXPECT_EQ(variable("RemoteHTTPPass"), "p");
}

TEST_F(KVRRuntimeTest, UnreadableFileChangesNoSetting)
{
    ASSERT_EQ(load("<maxCallLegs>7</maxCallLegs>"), 0);
    // maxCallLegs is never closed, so the XML does not parse and the 9 must not be applied. The
    // missing file tried next must leave the 7 in place as well.
    std::ofstream(m_base / "conf" / "plqmg.xml") << "<PLQMG><Config><maxCallLegs>9</Config>";
    EXPECT_EQ(m_runtime->configLoad(), 1);
    fs::remove(m_base / "conf" / "plqmg.xml");
    EXPECT_EQ(m_runtime->configLoad(), 1);
    EXPECT_EQ(KVRCallLegManager::getInstance()->getLimit(), 7u);
}

// The cut-offs are seen through the admission state: above the upper one a
// sample makes the system BUSY, below the lower one NORMAL again, and in
// between the state holds.
TEST_F(KVRRuntimeTest, CpuCutoffIsClampedToItsRange)
{
    struct Step {
        int cpu;
        KVRSysState state;
    };
    struct Case {
        const char* value;
        std::vector<Step> steps;
    } cases[] = {
        {"95", {{85, KVR_SYS_BUSY_CPU}, {75, KVR_SYS_BUSY_CPU}, {69, KVR_SYS_NORMAL}}},
        {"10", {{31, KVR_SYS_BUSY_CPU}, {25, KVR_SYS_BUSY_CPU}, {19, KVR_SYS_NORMAL}}},
        {"50", {{51, KVR_SYS_BUSY_CPU}, {45, KVR_SYS_BUSY_CPU}, {39, KVR_SYS_NORMAL}, {45, KVR_SYS_NORMAL}}},
    };
    // With 95 a reading of 85 already gives BUSY, so the cut-off was lowered. With 10 a reading of
    // 19 gives NORMAL, so it was raised. With 50 the reading 45 appears twice, keeping BUSY the
    // first time and NORMAL the second.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(load(std::string("<MaxCutoffCPUUsage>") + c.value + "</MaxCutoffCPUUsage>"), 0);
        // A low sample first brings the shared manager to NORMAL, so that the first step of the
        // case shows a real change.
        pSystemManager->collectStats(KVRStatsSample{0, 0, 10, 0, 0, 1});
        ASSERT_EQ(pSystemManager->getState(), KVR_SYS_NORMAL);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.cpu);
            pSystemManager->collectStats(KVRStatsSample{step.cpu, 0, 10, 0, 0, 1});
            EXPECT_EQ(pSystemManager->getState(), step.state);
        }
    }
}

TEST_F(KVRRuntimeTest, DirectoryThatDoesNotExistKeepsTheEarlierOne)
{
    ZQString before = m_runtime->getDir(KVR_DIR_CONFIG);
    // A relative name is resolved against the base folder. This one is missing there, so the call
    // leaves the directory as it was; "other" is accepted once it has been created.
    m_runtime->setDir(KVR_DIR_CONFIG, "no-such-folder");
    EXPECT_TRUE(m_runtime->getDir(KVR_DIR_CONFIG) == before);
    fs::create_directory(m_base / "other");
    m_runtime->setDir(KVR_DIR_CONFIG, "other");
    EXPECT_EQ(std::string(m_runtime->getDir(KVR_DIR_CONFIG).toMultiByte().c_str()), (m_base / "other").string());
}

} // namespace
