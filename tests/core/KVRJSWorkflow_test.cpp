// JavaScript workflows, run by "test" legs whose context names a script of
// tests/data/js (copied beside the test program, where scripts are looked
// up). The scripts make their own "test" legs through the bridge code.
#include "core/KVRJSWorkflow.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQFileUtil.h"
#include "PLQMGUtils/ZQMBString.h"
#include "core/KVRLogger.h"
#include "core/PLQMGCallLeg.h"
#include "core/PLQMGBasicAppNodes.h"
#include "core/PLQMGCallLegManager.h"
#include "core/PLQMGPlugins.h"
#include "tests/core/plugins/TestProtocol.h"
#include "tests/core/plugins/TestProtocolRuntime.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* const kScriptDir = "kvr-js-scripts";

std::string mb(const ZQString& text)
{
    return text.toMultiByte().c_str();
}

// The log lines, with a wait for one that holds a text.
class WaitingSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(mb(ZQString(text)));
        m_changed.notify_all();
    }
    // The first line holding the text; empty when none came in time.
    std::string waitFor(const std::string& text, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::string found;
        m_changed.wait_for(lock, timeout, [&] {
            for (const std::string& line : m_lines) {
                if (line.find(text) != std::string::npos) {
                    found = line;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // The text after "key" of every line holding it, in order.
    std::vector<std::string> valuesOf(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> values;
        for (const std::string& line : m_lines) {
            size_t at = line.find(key);
            if (at != std::string::npos)
                values.push_back(line.substr(at + key.size()));
        }
        return values;
    }
    bool has(const std::string& text) { return !waitFor(text, 0ms).empty(); }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

class KVRJSWorkflowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_ready = startTestProtocolRuntime(s_error);
        if (!s_ready)
            return;
        initBasicAppNodes();
        KVRInstallScriptService();
        KVRLogger::getInstance()->setLogLevel(ZQString(u"DEBUG"));
        const char* source = std::getenv("KVR_SOURCE_DIR");
        fs::path scripts = fs::path(mb(plq::util::ZQFileUtil::getCurDir())) / kScriptDir;
        std::error_code error;
        fs::remove_all(scripts, error);
        fs::create_directories(scripts);
        fs::copy(fs::path(source != nullptr ? source : ".") / "tests/data/js", scripts, error);
        if (error || !fs::exists(scripts / "log.js")) {
            s_ready = false;
            s_error = "cannot copy the scripts: " + error.message();
        }
    }

    void SetUp() override
    {
        if (!s_ready)
            GTEST_SKIP() << s_error;
        TestProtocol::instance().reset();
        TestProtocolScript script;
        script.onState = [](TestProtocolLeg& leg, KVRCallLegState state) {
            if (state == CS_START)
                leg.setState(CS_SENDRECV);
        };
        TestProtocol::instance().setScript(script);
        m_sink = new WaitingSink;
        m_sinkIndex = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(m_sink));
    }

    void TearDown() override
    {
        if (m_sinkIndex >= 0)
            DiagnosticLogger::Instance()->unregisterSystemSink(m_sinkIndex);
    }

    // Launches a "test" leg whose context is the script; its uuid.
    std::string startScriptLeg(const std::string& context)
    {
        KVRCause cause = KVR_CAUSE_NONE;
        KVRCallLeg* leg = KVRCallLegManager::getInstance()->request(ZQString(u"test"), cause);
        EXPECT_NE(leg, nullptr) << cause;
        if (leg == nullptr)
            return std::string();
        leg->setCallerProfile(new KVRCallerProfile(ZQString(u"u"), ZQString(u"caller"), ZQString(u"123"),
                                                   ZQString(context.c_str()), ZQString(u"555")));
        std::string uuid = mb(leg->getuuid());
        leg->setState(CS_START);
        EXPECT_EQ(leg->launch(), 0);
        return uuid;
    }

    // The cause the leg had at its HANGUP slot; -1 when it did not get
    // there in time.
    static int causeAtHangup(const std::string& uuid, std::chrono::milliseconds timeout = 20s)
    {
        if (!TestProtocol::instance().waitHangup(ZQString(uuid.c_str()), timeout))
            return -1;
        return TestProtocol::instance().hangupCauseOf(ZQString(uuid.c_str()));
    }

    static std::string script(const char* name) { return std::string(kScriptDir) + "/" + name; }

    static bool s_ready;
    static std::string s_error;
    WaitingSink* m_sink = nullptr;
    int m_sinkIndex = -1;
};

bool KVRJSWorkflowTest::s_ready = false;
std::string KVRJSWorkflowTest::s_error;

TEST_F(KVRJSWorkflowTest, EveryRunIsLoggedAndEndsTheStartingLegWith503)
{
    struct Case {
        std::string context;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const std::vector<Case> cases = {
        {script("log.js"),
         {"hello from a script", "Invalid property 4(4)", "cause without a leg: undefined"},
         {}},
        {script("bom.js"), {"a script with a byte-order mark"}, {}},
        {script("missing.js"), {"Could not open " + script("missing.js") + ".js or default.js"}, {}},
        {"/etc/passwd.js", {"Refused script /etc/passwd.js"}, {}},
        {"../" + std::string(kScriptDir) + "/log.js", {"Refused script ../"}, {"hello from a script"}},
        {script("syntax.js"), {"Failed to compile script : "}, {"Error executing js file"}},
        {script("throws.js"), {"about to throw", "Error executing js file"}, {}},
        {script("recursion.js"), {"Error executing js file"}, {}},
        {script("heap.js"), {"Error executing js file"}, {}},
        {script("badcall.js"),
         {"Error creating call leg for destination no-protocol-here", "Error executing js file"},
         {"not reached"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.context);
        m_sink->clear();
        std::string uuid = startScriptLeg(c.context);
        ASSERT_FALSE(uuid.empty());
        EXPECT_EQ(causeAtHangup(uuid), KVR_CAUSE_SERVICE_UNAVAILABLE);
        for (const std::string& text : c.logged)
            EXPECT_TRUE(m_sink->has(text)) << text;
        for (const std::string& text : c.notLogged)
            EXPECT_FALSE(m_sink->has(text)) << text;
    }
}

TEST_F(KVRJSWorkflowTest, MissingScriptFallsBackToDefaultJs)
{
    fs::path fallback = fs::path(mb(plq::util::ZQFileUtil::getCurDir())) / "default.js";
    fs::copy_file(fs::path(mb(plq::util::ZQFileUtil::getCurDir())) / kScriptDir / "default.js", fallback,
                  fs::copy_options::overwrite_existing);
    std::string uuid = startScriptLeg(script("absent.js"));
    int cause = causeAtHangup(uuid);
    fs::remove(fallback);
    EXPECT_EQ(cause, KVR_CAUSE_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(m_sink->has("default script ran"));
}

TEST_F(KVRJSWorkflowTest, CreatedLegIsListedAndEachPropertyReadsItsOwnValue)
{
    std::string starter = startScriptLeg(script("properties.js"));
    ASSERT_FALSE(m_sink->waitFor("cause=UNKNOWN").empty());
    std::vector<std::string> uuids = m_sink->valuesOf("uuid=");
    ASSERT_EQ(uuids.size(), 1u);
    std::string created = uuids[0];
    EXPECT_NE(created, starter);

    KVRCmdInterface* listlegs = KVRPluginManager::getInstance()->getCmdInterface(ZQString(u"listlegs"));
    ASSERT_NE(listlegs, nullptr);
    std::vector<ZQString> output;
    listlegs->function(nullptr, ZQString(), output);
    int rows = 0;
    for (const ZQString& line : output)
        rows += mb(line).find(created) != std::string::npos ? 1 : 0;
    EXPECT_EQ(rows, 1);

    EXPECT_TRUE(m_sink->has("created=false"));
    EXPECT_TRUE(m_sink->has("name=KVR"));
    EXPECT_TRUE(m_sink->has("destNum=1000"));
    EXPECT_TRUE(m_sink->has("uuid after a write=" + created));
    EXPECT_TRUE(m_sink->has("Invalid property 5(5)"));
    EXPECT_TRUE(m_sink->has("dtmfDigits=undefined"));

    {
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(created.c_str()));
        ASSERT_TRUE(leg);
        leg->hangup(KVR_CAUSE_BUSY_HERE, __FILE__, __LINE__);
    }
    EXPECT_EQ(causeAtHangup(starter), KVR_CAUSE_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(m_sink->has("cause=Busy_here"));
    EXPECT_EQ(causeAtHangup(created), KVR_CAUSE_BUSY_HERE);
    EXPECT_TRUE(TestProtocol::instance().waitDestroyed(2, 20s));
}

TEST_F(KVRJSWorkflowTest, LegsOfAFinalisedObjectAreHungUpWith200AndGoAway)
{
    struct Case {
        const char* name;
        size_t legs;
    };
    // twice.js attaches a second leg to the same object.
    const Case cases[] = {{"created.js", 1}, {"twice.js", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_sink->clear();
        TestProtocol::instance().reset();
        TestProtocolScript legScript;
        legScript.onState = [](TestProtocolLeg& leg, KVRCallLegState state) {
            if (state == CS_START)
                leg.setState(CS_SENDRECV);
        };
        TestProtocol::instance().setScript(legScript);
        std::string starter = startScriptLeg(script(c.name));
        EXPECT_EQ(causeAtHangup(starter), KVR_CAUSE_SERVICE_UNAVAILABLE);
        std::vector<std::string> uuids = m_sink->valuesOf("uuid=");
        ASSERT_EQ(uuids.size(), c.legs);
        for (const std::string& uuid : uuids)
            EXPECT_EQ(causeAtHangup(uuid), KVR_CAUSE_OK) << uuid;
        EXPECT_TRUE(TestProtocol::instance().waitDestroyed(static_cast<int>(c.legs) + 1, 20s));
    }
}

TEST_F(KVRJSWorkflowTest, HangupNeedsAnArgument)
{
    std::string starter = startScriptLeg(script("hangup.js"));
    EXPECT_EQ(causeAtHangup(starter), KVR_CAUSE_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(m_sink->has("after a bare hangup=UNKNOWN"));
    EXPECT_TRUE(m_sink->has("after hangup=OK"));
}

TEST_F(KVRJSWorkflowTest, PlayFileFailureEndsTheScript)
{
    std::string starter = startScriptLeg(script("playfile.js"));
    std::string line = m_sink->waitFor("uuid=");
    ASSERT_FALSE(line.empty());
    std::string created = line.substr(line.find("uuid=") + 5);
    {
        // A "test" leg starts only when asked; playing waits until it rings.
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(created.c_str()));
        ASSERT_TRUE(leg);
        leg->setState(CS_START);
    }
    EXPECT_EQ(causeAtHangup(starter), KVR_CAUSE_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(m_sink->has("playFile without a leg=false"));
    EXPECT_TRUE(m_sink->has("Error play File missing.raw"));
    EXPECT_FALSE(m_sink->has("not reached"));
    EXPECT_EQ(causeAtHangup(created), KVR_CAUSE_OK);
}

TEST_F(KVRJSWorkflowTest, LoopingScriptStopsWhenItsLegIsHungUpAndSparesAnotherScript)
{
    std::string looping = startScriptLeg(script("loop.js"));
    ASSERT_FALSE(m_sink->waitFor("loop started").empty());

    std::string other = startScriptLeg(script("log.js"));
    EXPECT_EQ(causeAtHangup(other), KVR_CAUSE_SERVICE_UNAVAILABLE);
    EXPECT_TRUE(m_sink->has("hello from a script"));
    EXPECT_EQ(TestProtocol::instance().hangupCauseOf(ZQString(looping.c_str())), -1);

    {
        KVRCallLegUse leg = KVRCallLegManager::getInstance()->locateAndUse(ZQString(looping.c_str()));
        ASSERT_TRUE(leg);
        leg->hangup(KVR_CAUSE_REQUEST_TERMINATED, __FILE__, __LINE__);
    }
    EXPECT_EQ(causeAtHangup(looping), KVR_CAUSE_REQUEST_TERMINATED);
    EXPECT_TRUE(m_sink->has("stopped: its call leg was hung up"));
    EXPECT_TRUE(m_sink->has("Error executing js file " + mb(plq::util::ZQFileUtil::getCurDir()) + script("loop.js")));
    EXPECT_TRUE(TestProtocol::instance().waitDestroyed(2, 20s));
}

} // namespace
