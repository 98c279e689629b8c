/*
 * Calls the gateway's administration methods through their handlers and checks the replies, with
 * stub commands in place of the real ones. The stubs are added once to the shared plug-in manager,
 * handlers reach them by name, and what a stub received is read back from g_calls through
 * lastCall(). The audio-dump methods run against a FilterManager that keeps its list in memory.
 * The last test goes through dispatchMethod instead of calling a handler directly, so it has to
 * wait for its reply.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "control/plqmg_control_http/common/KVRAudioDumpFilterHandler.h"
#include "control/plqmg_control_http/common/KVRStatusHandlers.h"
#include "core/KVRSystemStats.h"
#include "core/PLQMGPlugins.h"
#include "tests/WaitSupport.h"
#include "tests/control/plqmg_control_http/admin/api/AdminDispatchTestSupport.h"
#include "tests/control/plqmg_control_http/common/AdminHandlerTestSupport.h"

using kvrtest::AdminReply;
using kvrtest::callMethod;

namespace {

// Guards g_calls: in the dispatch test a command runs on the pool while the test thread reads.
std::mutex g_mutex;
// Grows over the whole run and is not cleared between tests, which is why the tests look at the
// last entry only.
std::vector<std::string> g_calls;

std::string utf8(const ZQString& s)
{
    return s.toMultiByte().c_str();
}

// Appends "leg" when a call leg is passed, so a test expecting plain "echo(a b)" also proves that
// the handler passed none. The first output line holds <, > and & to put the XML form of the reply
// to the test.
KVRStatus echoCommand(KVRCallLeg* leg, const ZQString& arguments, std::vector<ZQString>& output)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back("echo(" + utf8(arguments) + ")" + (leg == nullptr ? "" : "leg"));
    output.push_back(ZQString(u"first <line> & more"));
    output.push_back(ZQString(u"second"));
    return 0;
}

// A status other than 0 means failure. The line is written all the same, because kvrCommand must
// hand the reason back to the caller.
KVRStatus failingCommand(KVRCallLeg*, const ZQString&, std::vector<ZQString>& output)
{
    output.push_back(ZQString(u"why it failed"));
    return 1;
}

// Success without output, to tell an empty data record from a missing one.
KVRStatus silentCommand(KVRCallLeg*, const ZQString&, std::vector<ZQString>&)
{
    return 0;
}

// Only records the flags and writes no output, so stopKVR replies are expected to carry no data.
KVRStatus recordingStop(KVRCallLeg*, const ZQString& arguments, std::vector<ZQString>&)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back("stop(" + utf8(arguments) + ")");
    return 0;
}

// Returns a copy made under the lock, or an empty string when no command has run yet.
std::string lastCall()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls.empty() ? std::string() : g_calls.back();
}

class KVRGatewayHandlersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        KVRPluginManager* m = KVRPluginManager::getInstance();
        m->addCommandNode(ZQString(u"echo"), echoCommand, ZQString(u""), ZQString(u""));
        m->addCommandNode(ZQString(u"failing"), failingCommand, ZQString(u""), ZQString(u""));
        m->addCommandNode(ZQString(u"silent"), silentCommand, ZQString(u""), ZQString(u""));
        // The plug-in methods build the command name from method and plug-in: getPluginStatus with
        // "sip" runs getPluginStatus_sip, and changePluginConf with "sip" runs
        // changePluginConf_sip.
        m->addCommandNode(ZQString(u"getPluginStatus_sip"), echoCommand, ZQString(u""), ZQString(u""));
        m->addCommandNode(ZQString(u"getPluginStatus_bad"), failingCommand, ZQString(u""), ZQString(u""));
        m->addCommandNode(ZQString(u"changePluginConf_sip"), echoCommand, ZQString(u""), ZQString(u""));
        m->addCommandNode(ZQString(u"getCallDetails"), echoCommand, ZQString(u""), ZQString(u""));
        m->addCommandNode(ZQString(u"stop"), recordingStop, ZQString(u""), ZQString(u""));
    }
};

} // namespace

TEST_F(KVRGatewayHandlersTest, KvrCommandAnswersTheOutputLinesAndFailuresAsErrors)
{
    // The first argument names the command and the next one becomes its arguments, so {"echo", "a
    // b"} reaches the stub as "a b".
    AdminReply ok = callMethod("kvrCommand", {"echo", "a b"});
    ASSERT_TRUE(ok.sent);
    EXPECT_TRUE(ok.executed);
    EXPECT_EQ(lastCall(), "echo(a b)");
    EXPECT_EQ(ok.method, "_result");
    EXPECT_EQ(ok.level, "status");
    EXPECT_EQ(ok.code, "Request succeeded.");
    ASSERT_EQ(ok.data.size(), 2u);
    // The data must equal the raw text, while the XML form checked below must stay well formed in
    // spite of the special characters.
    EXPECT_EQ(ok.data[0], (std::pair<std::string, std::string>("result", "first <line> & more")));
    EXPECT_EQ(ok.data[1].second, "second");
    EXPECT_TRUE(kvrtest::xmlWellFormed(ok.xml)) << ok.xml;

    // A command that ran and failed still counts as executed and answers "Command failed." with
    // its output. The refused requests below run nothing and answer "Request failed." without
    // data.
    AdminReply failed = callMethod("kvrCommand", {"failing"});
    ASSERT_TRUE(failed.sent);
    EXPECT_TRUE(failed.executed);
    EXPECT_EQ(failed.level, "error");
    EXPECT_EQ(failed.code, "Command failed.");
    ASSERT_EQ(failed.data.size(), 1u);
    EXPECT_EQ(failed.data[0].second, "why it failed");

    AdminReply silent = callMethod("kvrCommand", {"silent"});
    EXPECT_TRUE(silent.hasData);
    EXPECT_TRUE(silent.data.empty());

    // In turn: an unknown name, a name with one backslash, a name with a path in front of a known
    // command, and no arguments at all.
    struct Refused {
        std::vector<std::string> args;
    } refused[] = {{{"nosuchcommand"}}, {{"ec\\ho"}}, {{"../echo"}}, {{}}};
    for (const Refused& r : refused) {
        // The last case has no arguments, so args[0] may be read only after the empty check.
        SCOPED_TRACE(r.args.empty() ? std::string("none") : r.args[0]);
        AdminReply reply = callMethod("kvrCommand", r.args);
        ASSERT_TRUE(reply.sent);
        EXPECT_FALSE(reply.executed);
        EXPECT_EQ(reply.method, "_result");
        EXPECT_EQ(reply.level, "error");
        EXPECT_EQ(reply.code, "Request failed.");
        EXPECT_FALSE(reply.hasData);
    }
}

// The lines of these replies carry the plug-in's name, here "sip", where kvrCommand names its
// lines "result".
TEST_F(KVRGatewayHandlersTest, PluginMethodsNameTheirLinesByThePlugin)
{
    AdminReply status = callMethod("getPluginStatus", {"sip"});
    ASSERT_TRUE(status.sent);
    EXPECT_EQ(status.level, "status");
    ASSERT_EQ(status.data.size(), 2u);
    EXPECT_EQ(status.data[0].first, "sip");
    // getPluginStatus passes no arguments on to the command.
    EXPECT_EQ(lastCall(), "echo()");

    // Names keep their case: "SIP" finds no command.
    for (const char* plugin : {"SIP", "none", ""}) {
        SCOPED_TRACE(plugin);
        AdminReply missing = callMethod("getPluginStatus", {plugin});
        EXPECT_EQ(missing.method, "_result");
        EXPECT_EQ(missing.level, "error");
    }
    // A command that exists but fails is answered with "_error" and counts as not executed, unlike
    // a missing command, which gets "_result" with level error, and unlike a failure under
    // kvrCommand.
    AdminReply failing = callMethod("getPluginStatus", {"bad"});
    EXPECT_EQ(failing.method, "_error");
    EXPECT_EQ(failing.level, "error");
    EXPECT_EQ(failing.code, "kvr.request.failure");
    EXPECT_FALSE(failing.executed);

    AdminReply change = callMethod("changePluginConf", {"sip", "x=1"});
    ASSERT_TRUE(change.sent);
    EXPECT_TRUE(change.executed);
    EXPECT_EQ(lastCall(), "echo(x=1)");
    // The reply has two arguments, so the level and code of the first are checked apart from those
    // of the record that holds the data.
    ASSERT_EQ(change.argCount, 2);
    EXPECT_EQ(change.firstLevel, "status");
    EXPECT_EQ(change.firstCode, "kvr.request.success");
    EXPECT_EQ(change.level, "status");
    EXPECT_EQ(change.data[0].first, "sip");
}

TEST_F(KVRGatewayHandlersTest, ChangePluginConfIsRefusedWhileTheGatewayIsBlocked)
{
    // The system manager is shared by all tests, so its state is put back right after the call,
    // before any check. The status test later expects "NORMAL".
    KVRSysState before = pSystemManager->getState();
    pSystemManager->setState(static_cast<KVRSysState>(3));
    // "y=2" is used by no other test, so a call that slipped through would change the last entry
    // and be noticed.
    std::string callsBefore = lastCall();
    AdminReply reply = callMethod("changePluginConf", {"sip", "y=2"});
    pSystemManager->setState(before);
    EXPECT_EQ(reply.level, "error");
    EXPECT_FALSE(reply.executed);
    EXPECT_EQ(lastCall(), callsBefore);
}

// A flag reading true or false in any case is passed on as written. Anything else, or a missing
// flag, falls back to the default, true for the first and false for the second: {"yes"} gives
// stop(true,false) and {"false", "maybe"} gives stop(false,false).
TEST_F(KVRGatewayHandlersTest, StopKVRPassesItsFlagsAsTheStopCommandWantsThem)
{
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {{"yes"}, "stop(true,false)"},
        {{"FALSE", "TRUE"}, "stop(FALSE,TRUE)"},
        {{}, "stop(true,false)"},
        {{"false", "maybe"}, "stop(false,false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        AdminReply reply = callMethod("stopKVR", c.args);
        ASSERT_TRUE(reply.sent);
        EXPECT_EQ(lastCall(), c.expected);
        EXPECT_EQ(reply.level, "status");
        EXPECT_FALSE(reply.hasData);
    }
}

TEST_F(KVRGatewayHandlersTest, StatusAndCallDetailsAlwaysAnswerWithARecord)
{
    AdminReply status = callMethod("getKVRStatus", {});
    ASSERT_TRUE(status.sent);
    EXPECT_EQ(status.level, "status");
    std::vector<std::string> names;
    for (const auto& n : status.numbers)
        names.push_back(n.first);
    // The vectors are compared whole, so the order of the numbers in the record is part of what is
    // checked, not just their presence.
    EXPECT_EQ(names, (std::vector<std::string>{"cpuUsage", "totalCPUUsage", "memoryLoad", "physicalMemUsage",
                                               "totalCallLegs", "threads", "handles"}));
    ASSERT_EQ(status.data.size(), 2u);
    EXPECT_EQ(status.data[0].first, "uptime");
    EXPECT_EQ(status.data[1], (std::pair<std::string, std::string>("status", "NORMAL")));
    EXPECT_TRUE(kvrtest::xmlWellFormed(status.xml)) << status.xml;

    // The stub behind this command writes two lines, hence two data entries even without
    // arguments.
    AdminReply details = callMethod("getCallDetails", {});
    EXPECT_EQ(details.level, "status");
    EXPECT_EQ(details.data.size(), 2u);
}

// 90061 is 86400 + 3600 + 60 + 1, so one of each unit. The day part is left out when it is zero,
// as for 3599, while hours, minutes and seconds are always written with two digits.
TEST(KVRUptimeTest, UptimeIsATimeOfDayWithDaysOnlyAfterTheFirstDay)
{
    EXPECT_EQ(formatUptime(90061), "1 Day(s) 01 hours 01 mins 01 secs");
    EXPECT_EQ(formatUptime(3599), "00 hours 59 mins 59 secs");
    EXPECT_EQ(formatUptime(0), "00 hours 00 mins 00 secs");
    EXPECT_EQ(formatUptime(86400 * 3 + 7), "3 Day(s) 00 hours 00 mins 07 secs");
}

namespace {

// The plug-in manager's filter list, as the audio-dump methods use it.
class FilterManager : public IkvrPluginManager {
public:
    // The overrides from here to getAudioDumpBasePath only satisfy the interface: they do nothing
    // or return an empty result.
    void registerCodecPluginFactory(const ZQString&, KvrPluginFactory<KVRCodec>*) override {}
    void registerCallLegPluginFactory(const ZQString&, KvrPluginFactory<KVRCallLeg>*) override {}
    void registerFilePluginFactory(const ZQString&, KvrPluginFactory<KVRFile>*) override {}
    void registerPluginLoader(KvrPluginLoaderBase*) override {}
    KVRCallLeg* getNewCallLeg(const ZQString&) override { return nullptr; }
    KVRCodecPtr getNewCodec(const ZQString&) override { return KVRCodecPtr(); }
    bool hasCodecFactory(const ZQString&) override { return false; }
    KVRFile* getNewFile(const ZQString&, unsigned int) override { return nullptr; }
    void addAppNode(const ZQString&, KVRAppFunction, const ZQString&, const ZQString&) override {}
    void addCommandNode(const ZQString&, KVRCmdFunction, const ZQString&, const ZQString&) override {}
    bool needToDumpAudioData(const ZQString&) override { return false; }
    ZQString getAudioDumpBasePath() override { return ZQString(); }
    // Joins the two parts as "/a/b", so "acc2" with an empty second part becomes "/acc2/". The
    // comparison ignores case: "/ACC1/SCO1" is refused after "/acc1/sco1", and the spelling added
    // first stays.
    bool AddAudioDumpConfig(const ZQString& a, const ZQString& b) override
    {
        ZQString f = ZQString(u"/") + a + ZQString(u"/") + b;
        for (const ZQString& x : filters)
            if (x.equalsIgnoreCase(f))
                return false;
        filters.push_back(f);
        return true;
    }
    std::vector<ZQString> getFilterUrls() override { return filters; }
    bool saveFilterUrls() override { return saveWorks; }
    bool clearFilterUrls() override
    {
        filters.clear();
        return true;
    }
    // Kept in the order of adding, which gives the numbering of the listed filters.
    std::vector<ZQString> filters;
    // Lets a test choose the outcome of saving; nothing is stored anywhere.
    bool saveWorks = true;
};

// Each call builds a new message, session and handler, so only the manager carries state from one
// call to the next. It is passed by address and must outlive the call.
AdminReply callFilter(FilterManager& manager, const char* method, const std::vector<std::string>& args)
{
    plq::ZQMessagePtr message = kvrtest::makeRequest(method, args);
    // held owns the session. The plain pointer is kept beside it only so that runHandler can read
    // the reply, and must not be deleted.
    auto* session = new kvrtest::AdminSession();
    IAdminReplySessionPtr held(session);
    return kvrtest::runHandler(IAdminCmdHandlerPtr(new KVRAudioDumpFilterHandler(message, held, &manager)), message,
                               session);
}

} // namespace

TEST(KVRAudioDumpFilterHandlerTest, FiltersAreAddedListedSavedAndCleared)
{
    FilterManager manager;
    AdminReply added = callFilter(manager, "addAudioDumpFilter", {"acc1", "sco1"});
    EXPECT_EQ(added.level, "status");
    EXPECT_EQ(added.booleans, (std::vector<std::pair<std::string, bool>>{{"Added", true}}));
    // Only one argument is given, so the second part of the filter is empty.
    callFilter(manager, "addAudioDumpFilter", {"acc2"});
    // The method name and both arguments are in upper case, which shows that neither the method
    // lookup nor the duplicate check depends on case.
    AdminReply again = callFilter(manager, "ADDAUDIODUMPFILTER", {"ACC1", "SCO1"});
    // A filter already in the list: a success record whose boolean is false.
    EXPECT_EQ(again.level, "status");
    EXPECT_EQ(again.booleans, (std::vector<std::pair<std::string, bool>>{{"Added", false}}));

    AdminReply list = callFilter(manager, "GETAUDIODUMPFILTERS", {});
    ASSERT_EQ(list.numbers.size(), 1u);
    // Three adds were made but one was a duplicate, so the count is 2, and the entries are named
    // by their position starting at 1.
    EXPECT_EQ(list.numbers[0], (std::pair<std::string, double>("Count", 2)));
    EXPECT_EQ(list.data, (std::vector<std::pair<std::string, std::string>>{{"1", "/acc1/sco1"}, {"2", "/acc2/"}}));
    EXPECT_TRUE(kvrtest::xmlWellFormed(list.xml)) << list.xml;

    // A failed save turns the level into error, yet the record still carries its "Saved" boolean.
    manager.saveWorks = false;
    AdminReply save = callFilter(manager, "saveAudioDumpFilters", {});
    EXPECT_EQ(save.level, "error");
    EXPECT_EQ(save.booleans[0].first, "Saved");
    manager.saveWorks = true;
    EXPECT_EQ(callFilter(manager, "saveAudioDumpFilters", {}).level, "status");

    AdminReply cleared = callFilter(manager, "clearAudioDumpFilters", {});
    EXPECT_EQ(cleared.booleans, (std::vector<std::pair<std::string, bool>>{{"Cleared", true}}));
    AdminReply empty = callFilter(manager, "getAudioDumpFilters", {});
    EXPECT_EQ(empty.numbers[0].second, 0);
    EXPECT_TRUE(empty.data.empty());

    // An unknown method still gets a reply, one that gives back the name asked for.
    AdminReply other = callFilter(manager, "somethingElse", {});
    EXPECT_EQ(other.data, (std::vector<std::pair<std::string, std::string>>{{"NoCallByName", "somethingElse"}}));
}

namespace {

// Client session that keeps its replies in memory and has an identity already marked as
// authenticated, so a request can be dispatched without a login. send() and count() share the
// mutex because the reply may arrive on another thread than the one polling.
class DispatchSession : public IClientSession {
public:
    explicit DispatchSession(IAdminCommandAdaptor* adaptor) : IClientSession(adaptor)
    {
        m_identity = ZQAdminInfoPtr(new ZQAdminInfo(ZQString(u"admin"), ZQString(u"pw"), ZQString(), ZQString(),
                                                    ZQString(u"_defaultRoot_"), ZQString(u"_defaultVHost_")));
        m_identity->setScope(u"");
        m_identity->setAuthenticated();
    }
    bool send(const plq::ZQMessagePtr& reply) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.push_back(reply);
        return true;
    }
    ZQAdminInfoPtr getAdminInfo() const override { return m_identity; }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return sent.size();
    }
    std::mutex m_mutex;
    std::vector<plq::ZQMessagePtr> sent;

private:
    ZQAdminInfoPtr m_identity;
};

} // namespace

TEST_F(KVRGatewayHandlersTest, TheMethodDispatchReachesTheGatewayMethodsOnTheCommandPool)
{
    registerGatewayHandlers();
    // Declared before held, so it is destroyed after that reference to the session, which was
    // built with a pointer to it, is released.
    admintest::FakeAdaptor adaptor;
    auto* session = new DispatchSession(&adaptor);
    IClientSessionPtr held(session);
    // The upper-case name shows that the dispatch also finds the method whatever its case.
    ASSERT_TRUE(IClientSession::dispatchMethod(held, kvrtest::makeRequest("KVRCOMMAND", {"echo", "via dispatch"})));
    ASSERT_TRUE(kvrtest::waitUntil("reply", [session] { return session->count() == 1; }, std::chrono::seconds(20)));
    // Read without the mutex: count() has already seen the one reply expected, and no other
    // request was sent.
    ZQCommand reply(*session->sent[0].Ptr());
    const ZQDataArray* record = reply.getArg(0).getObject();
    EXPECT_EQ(kvrtest::memberText(record, "level"), "status");
    EXPECT_EQ(lastCall(), "echo(via dispatch)");
    // The reply can be out before its entry is removed, so the empty table is waited for rather
    // than checked once.
    EXPECT_TRUE(kvrtest::waitUntil("table empty", [&adaptor] { return adaptor.pending() == 0; }, std::chrono::seconds(20)));
}
