// The core-process session over a recording engine: a core connects with
// its pid and scope through the plain handshake, is admitted and registered
// with the protocol, sends log messages, application notices and replies
// to a broadcast request, and goes away again.
#include "control/plqmg_control_http/admin/WDXServerSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"

#include "control/plqmg_control_http/admin/WDXAdminIpcProtocol.h"
#include "tests/control/plqmg_control_http/admin/AdminConfTree.h"
#include "tests/control/plqmg_control_http/admin/AdminTestSessions.h"
#include "tests/control/plqmg_control_http/admin/session/AdminSessionTestSupport.h"
#include "tests/PLQMGUtils/ConfigTestSupport.h"
#include "tests/WaitSupport.h"

using namespace adminsession;

namespace {

// Records the log messages handed to every virtual host's stream manager.
struct LogRecorder : IAdminStreamMgr {
    // The list and its mutex are static because the factory makes a separate recorder per call, so
    // whichever one receives the message, the test finds it in one place. Entries stay for the
    // life of the process, so a count holds only if nothing logged earlier.
    void onLog(const plq::ZQMessagePtr& message) override
    {
        std::lock_guard<std::mutex> g(mutex());
        logs().push_back(message);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<plq::ZQMessagePtr>& logs()
    {
        static std::vector<plq::ZQMessagePtr> l;
        return l;
    }
};

// Doing nothing in execute() leaves completion entirely to the replies fed in later. The using
// declaration lets the test call broadcastVia directly.
class WaitingHandler : public IAdminCmdHandler {
public:
    using IAdminCmdHandler::IAdminCmdHandler;
    bool execute(plq::ZQMessagePtr) override { return true; }
    using IAdminCmdHandler::broadcastVia;
};

// An empty member list gives an explicit null command object instead of an object without members.
// The default id of 0 suits notices; connect passes 1 so that its reply can be matched.
ZQCommand coreCall(const char* method, std::vector<std::pair<const char*, ZQAmfValue>> members, double id = 0)
{
    ZQCommand c;
    c.setMethodName(ZQMBString(method));
    c.transactionId().setNumber(id);
    if (members.empty())
        c.commandObject().setNull();
    for (auto& m : members)
        c.addCommandObjectMember(m.first, m.second);
    return c;
}

// Plays the core's side of one connection. Members are initialised in declaration order, which
// matters here: ipc reads the tree's configuration path, and the session takes the addresses of
// ipc and engine, so those three must stay above session and holder.
class CoreRig {
public:
    // The handshake is finished inside the constructor, so a test can send commands straight away.
    CoreRig()
        : ipc(ZQString(tree.conf().c_str())), session(new WDXServerSession(&ipc, &engine)), holder(session)
    {
        // The first hook answers a single request id and gives an empty pointer for others; the
        // second notes the pid of a core that went away.
        session->setPendingHooks(
            [this](int id) { return id == pendingId ? pending : IAdminCmdHandlerPtr(); },
            [this](int pid) { gone.push_back(pid); });
        session->onConnect(7);
        send(plainOpening());
        // The server's answer starts with one version byte followed by its 1536-byte block, hence
        // the test for 1537 and the copy from offset 1. With a shorter answer the echo stays all
        // zeros.
        std::vector<uint8_t> echo(1536, 0);
        if (!lastWritten.empty() && lastWritten.size() >= 1537)
            std::memcpy(echo.data(), lastWritten.data() + 1, 1536);
        send(echo);
    }
    // Takes what the engine has recorded so far, including output written before this call, and
    // feeds it to the reader. Sending an empty vector therefore just collects pending output.
    void send(const std::vector<uint8_t>& bytes)
    {
        session->onData(bufferOf(bytes), uint32_t(bytes.size()));
        // An empty result must not overwrite lastWritten, which the constructor reads to build the
        // handshake echo.
        std::vector<uint8_t> out = engine.take();
        if (!out.empty())
            lastWritten = out;
        reader.feed(out);
    }
    void send(ZQCommand& command) { send(chunked(command)); }
    // The reader's messages are not cleared here, so the result covers the connection so far;
    // compare sizes before and after to isolate one step.
    std::vector<plq::ZQMessagePtr> commands()
    {
        std::vector<plq::ZQMessagePtr> out;
        for (auto& m : reader.messages)
            if (IAdminCmdHandler::isCommandMessage(*m.Ptr()))
                out.push_back(m);
        return out;
    }
    bool connect(const char* scope, int pid)
    {
        ZQCommand c = coreCall("connect", {{"scope", ZQAmfValue(scope)}, {"pid", number(pid)}}, 1);
        send(c);
        return session->isConnected();
    }

    admintest::AdminConfTree tree;
    RecordingEngine engine;
    WDXAdminIpcProtocol ipc;
    WDXServerSession* session;
    WDXServerSessionPtr holder;
    ReplyReader reader;
    std::vector<uint8_t> lastWritten;
    // While no handler is set, an id of 0 matches but still yields an empty pointer.
    int pendingId = 0;
    IAdminCmdHandlerPtr pending;
    std::vector<int> gone;
};

TEST(WDXServerSession, ConnectAdmitsTheCoreAndRegistersIt)
{
    CoreRig rig;
    ASSERT_TRUE(rig.connect("site1:Alpha:live:inst", 4242));
    std::vector<plq::ZQMessagePtr> replies = rig.commands();
    ASSERT_EQ(1u, replies.size());
    ZQCommand reply(*replies[0].Ptr());
    EXPECT_STREQ("_result", reply.getMethodName());
    EXPECT_EQ(1.0, reply.getTransactionId().getNumber());
    ASSERT_NE(nullptr, reply.getArg(0).getObject());
    EXPECT_STREQ("NetConnection.Connect.Success", reply.getArg(0).getObject()->get("code").getString());
    EXPECT_EQ(4242, rig.session->getCoreId());
    // Scope parts count from zero: in "site1:Alpha:live:inst" part 0 is the adaptor and part 1 the
    // virtual host.
    EXPECT_EQ("Alpha", std::string(rig.session->getScopePart(1).toMultiByte().c_str()));
    ASSERT_TRUE(rig.session->getVHost());
    EXPECT_EQ("Alpha", std::string(rig.session->getVHost()->getName().toMultiByte().c_str()));

    IAdminCoreSessionPtr found;
    ASSERT_TRUE(rig.ipc.findCoreSession(4242, found));
    // Compares addresses: the lookup must hand back the very session object, not an equal one.
    EXPECT_EQ(rig.session->getCoreSession().Ptr(), found.Ptr());

    // Closing must both drop the registry entry and call the second hook exactly once with the
    // pid.
    EXPECT_TRUE(rig.session->onClose());
    EXPECT_FALSE(rig.ipc.findCoreSession(4242, found));
    EXPECT_EQ(std::vector<int>{4242}, rig.gone);
}

TEST(WDXServerSession, RefusedFirstMessages)
{
    struct Case {
        const char* label;
        ZQCommand (*make)();
    } cases[] = {
        {"onLog before connect", [] { return coreCall("onLog", {{"stream", ZQAmfValue("s")}}, 0); }},
        {"connect without scope", [] { return coreCall("connect", {{"pid", number(5)}}, 1); }},
        {"connect with an empty adaptor", [] { return coreCall("connect", {{"scope", ZQAmfValue(":Alpha")}, {"pid", number(5)}}, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs its own rig, since a refusal closes the connection.
        CoreRig rig;
        ZQCommand call = c.make();
        rig.send(call);
        EXPECT_FALSE(rig.session->isConnected());
        EXPECT_GE(rig.engine.closeCount(), 1);
        // The refusal is silent: the engine is closed without any command being sent back.
        EXPECT_TRUE(rig.commands().empty());
    }
    // A scope without ':' is admitted with the adaptor part alone.
    CoreRig rig;
    EXPECT_TRUE(rig.connect("site1", 9));
    EXPECT_TRUE(rig.session->getScopePart(1).isEmpty());
}

TEST(WDXServerSession, LogsApplicationsAndBroadcastReplies)
{
    WDXAdminVHost::setStreamMgrFactory([](WDXAdminVHost*) { return new LogRecorder(); });
    CoreRig rig;
    ASSERT_TRUE(rig.connect("site1:Alpha", 77));

    ZQCommand log = coreCall("onLog", {{"stream", ZQAmfValue("logs/system")}, {"msg", ZQAmfValue("hello")}});
    rig.send(log);
    {
        // The block ends the lock before the next send; onLog takes the same non-recursive mutex,
        // so holding it across a send that logs would deadlock.
        std::lock_guard<std::mutex> g(LogRecorder::mutex());
        ASSERT_EQ(1u, LogRecorder::logs().size());
        ZQCommand got(*LogRecorder::logs()[0].Ptr());
        EXPECT_STREQ("onLog", got.getMethodName());
    }

    // Application notices, secure instances keyed apart.
    const char* uri = "rtmps://host/live/inst/a/b";
    // The application is "live" and the key is the instance plus the rest of the path, "inst/a/b",
    // with "|secure" added for rtmps. The plain load below thus adds a second entry.
    ZQCommand load = coreCall("onAppLoad", {{"appuri", ZQAmfValue(uri)}, {"appdir", ZQAmfValue("/nonexistent")}});
    rig.send(load);
    ZQCommand plain = coreCall("onAppLoad", {{"appuri", ZQAmfValue("rtmp://host/live/inst/a/b")}, {"appdir", ZQAmfValue("/x")}});
    rig.send(plain);
    std::set<ZQString> instances = rig.session->getAppInstances(ZQString(u"live"));
    EXPECT_EQ((std::set<ZQString>{ZQString(u"inst/a/b|secure"), ZQString(u"inst/a/b")}), instances);
    // The URI alone identifies the instance to remove, and its scheme selects the secure entry,
    // leaving the plain one.
    ZQCommand unload = coreCall("onAppUnload", {{"appuri", ZQAmfValue(uri)}});
    rig.send(unload);
    EXPECT_EQ((std::set<ZQString>{ZQString(u"inst/a/b")}), rig.session->getAppInstances(ZQString(u"live")));
    EXPECT_TRUE(rig.session->isConnected());

    // A broadcast request reaches this core; its reply completes the handler.
    admintest::RecordingReplySession* admin = new admintest::RecordingReplySession();
    IAdminReplySessionPtr adminPtr(admin);
    ZQCommand request = coreCall("getStats", {}, 3);
    WaitingHandler* handler = new WaitingHandler(request.toMessage(), adminPtr);
    rig.pending = IAdminCmdHandlerPtr(handler);
    // The handler's hash code serves as the request id: it goes out in the broadcast and must come
    // back in the reply for the hook to find the handler.
    rig.pendingId = handler->hashCode();
    ZQCommand toCores = coreCall("coreStats", {{"reqid", number(rig.pendingId)}}, 0);
    const size_t before = rig.commands().size();
    ASSERT_TRUE(handler->broadcastVia(rig.ipc.getVHostMgr(), toCores.toMessage()));
    // The broadcast wrote to the engine outside rig.send, so an empty send brings its output to
    // the reader.
    rig.send(std::vector<uint8_t>());
    EXPECT_EQ(before + 1, rig.commands().size());

    // A request id nobody waits for is dropped; the connection stays.
    ZQCommand stray = coreCall("_result", {{"reqid", number(rig.pendingId + 1000)}, {"pid", number(77)}});
    rig.send(stray);
    EXPECT_TRUE(rig.session->isConnected());
    EXPECT_TRUE(admin->replies().empty());
    ZQCommand answer = coreCall("_result", {{"reqid", number(rig.pendingId)}, {"pid", number(77)}});
    // One core is connected, so its single answer completes the request and the admin gets one
    // reply.
    rig.send(answer);
    EXPECT_EQ(1u, handler->getCoreReplies().size());
    EXPECT_EQ(1u, admin->replies().size());
    EXPECT_TRUE(rig.session->isConnected());

    // A reply without a request id ends the connection.
    ZQCommand bare = coreCall("_result", {{"pid", number(77)}});
    rig.send(bare);
    EXPECT_FALSE(rig.session->isConnected());
}

TEST(WDXServerSession, ParseAppUri)
{
    const struct { const char* uri; bool ok; const char* parts[4]; } cases[] = {
        {"rtmp://h/app/inst/rest/more", true, {"h", "app", "inst", "rest/more"}},
        {"rtmps://h/a/i/", true, {"h", "a", "i", ""}},
        {"rtmp://h/a", false, {}},
        {"xrtmps://h/a/i/r", false, {}},
        {"http://h/a/i/r", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        ZQString p[4];
        ASSERT_EQ(c.ok, WDXServerSession::parseAppUri(ZQString(c.uri), p[0], p[1], p[2], p[3]));
        // Rejected cases have null expected parts, so the loop must not run for them; building a
        // comparison from a null pointer would be undefined.
        for (int i = 0; c.ok && i < 4; ++i)
            EXPECT_EQ(c.parts[i], std::string(p[i].toMultiByte().c_str()));
    }
}

} // namespace

namespace {

// The texts logged while it is registered.
struct TextSink : DiagnosticLoggerSink {
    std::mutex m;
    std::vector<std::string> lines;
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> g(m);
        lines.push_back(ZQString(text).toMultiByte().c_str());
    }
    // Counts lines, not occurrences: a line containing the text twice adds one.
    size_t count(const std::string& part)
    {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto& l : lines)
            n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
};

} // namespace

// onAppLoad watches an application's Application.xml when it exists and
// parses; a change of the file reaches its handler with the application's
// parts. A missing or unreadable file is skipped, the instance recorded.
TEST(WDXServerSession, AppLoadWatchesTheApplicationConfiguration)
{
    CoreRig rig;
    ASSERT_TRUE(rig.connect("site1:Alpha", 78));
    ZQFileChangeMonitor monitor(1);
    // The monitor has to be set before the loads, which is when files are put under watch.
    rig.session->setFileMonitor(&monitor);
    kvrtest::TempDir dir;
    const std::string good = dir.path() + "/good", bad = dir.path() + "/bad", none = dir.path() + "/none";
    for (const std::string& d : {good, bad, none})
        std::filesystem::create_directory(d);
    kvrtest::writeFile(good + "/Application.xml", "<Application/>");
    kvrtest::writeFile(bad + "/Application.xml", "<Application");
    const struct {
        const char* uri;
        std::string dir;
    } loads[] = {
        {"rtmp://host/live/one/s", good},
        {"rtmp://host/vod/two/s", bad},
        {"rtmp://host/rec/three/s", none},
    };
    for (const auto& l : loads) {
        ZQCommand load = coreCall("onAppLoad", {{"appuri", ZQAmfValue(l.uri)}, {"appdir", ZQAmfValue(l.dir.c_str())}});
        rig.send(load);
    }
    EXPECT_EQ(1u, rig.session->getAppInstances(ZQString(u"rec")).size());
    EXPECT_EQ(1u, rig.session->getAppInstances(ZQString(u"vod")).size());

    auto* sink = new TextSink;
    DiagnosticLoggerSinkPtr held(sink);
    // Registered after the loads, so anything logged while loading the unparsable file cannot
    // disturb the zero count for it below.
    const int index = DiagnosticLogger::Instance()->registerSystemSink(held);
    // Ten seconds ahead makes the new time differ from the one seen at load, even where file times
    // are coarse. The contents stay as they were.
    const auto later = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(10);
    std::filesystem::last_write_time(good + "/Application.xml", later);
    std::filesystem::last_write_time(bad + "/Application.xml", later);
    EXPECT_TRUE(kvrtest::waitUntil(
        "the change of the watched file",
        [&] { return sink->count("Application configuration changed: host/live/one (" + good) == 1; },
        std::chrono::seconds(20)));
    // The same pass saw the unreadable file move too: it was never watched.
    EXPECT_EQ(0u, sink->count(bad));
    DiagnosticLogger::Instance()->unregisterSystemSink(index);
    // The directory is declared after the monitor and so is removed first; stopping here ends the
    // watch before that.
    monitor.stop();
}
