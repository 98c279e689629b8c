// Net connection and engine against a test RTMP server on the wire layer:
// the connect object, calls and replies both ways, the server's "_error"
// and "close", fall-backs, closing while blocked, and the keep-alive.
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <future>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/RtmpSession.h"
#include "tests/WaitSupport.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"
#include "tests/WaitSupport.h"

using namespace rtmptest;

namespace {

AmfValue str(const char* s)
{
    AmfValue v;
    v.setString(s);
    return v;
}

// A command the client sent, as the server reads it.
struct ClientCommand {
    std::string name;
    int32_t transactionId = 0;
    std::vector<std::pair<std::string, std::string>> properties; // command object, values as text
    Bytes rest;
};

ClientCommand readCommand(const RtmpMessageBuffer& m)
{
    ClientCommand c;
    AmfStream in(m.data(), m.length());
    in.readString(c.name);
    in.readInt(c.transactionId);
    AmfValue object;
    if (in.value(object) == AMF_OBJECT && object.getContainer() != nullptr) {
        const AmfObject& o = *object.getContainer();
        for (size_t i = 0; i < o.count(); ++i) {
            const AmfValue& v = o.value(i);
            std::string text = v.type() == AMF_NUMBER ? std::to_string(int64_t(v.number())) : v.getString();
            c.properties.emplace_back(o.name(i), text);
        }
    }
    c.rest.assign(m.data() + in.position(), m.data() + m.length());
    return c;
}

RtmpMessagePtr statusReply(const char* name, double transactionId, const char* level, const char* code,
                           const char* description)
{
    AmfCommand reply;
    reply.setName(name);
    reply.setTransactionId(transactionId);
    reply.addStatus(level, code, description, nullptr);
    return reply.buildCommandMessage();
}

// Accepts every connect; records the client's commands.
struct ServerLog {
    std::mutex mutex;
    std::vector<ClientCommand> commands;
    bool refuseConnect = false;

    TestRtmpConnection::Handler handler()
    {
        return [this](TestRtmpConnection& connection, RtmpMessageBuffer& m) {
            if (m.type != RTMP_MSG_AMF0_COMMAND)
                return;
            ClientCommand c = readCommand(m);
            if (c.name == "connect")
                connection.send(refuseConnect
                                    ? statusReply("_error", 1, "error", "NetConnection.Connect.Rejected", "go away")
                                    : statusReply("_result", 1, "status", "NetConnection.Connect.Success", "ok"));
            std::lock_guard<std::mutex> lock(mutex);
            commands.push_back(c);
        };
    }
    bool waitFor(const std::string& name, int transactionId, ClientCommand* out, int milliseconds = 5000)
    {
        auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const ClientCommand& c : commands)
                    if (c.name == name && (transactionId < 0 || c.transactionId == transactionId)) {
                        if (out != nullptr)
                            *out = c;
                        return true;
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Restores the engine's numbers after a test changed them.
struct SettingsGuard {
    RtmpEngineSettings saved = g_rtmpEngineSettings;
    ~SettingsGuard() { g_rtmpEngineSettings = saved; }
};

struct ResultRecorder : OnResultHandler {
    void onResult(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        result.assign(data, data + length);
        done = true;
    }
    void onError(const char* code_, const char* level_, const char* description_) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        error = std::string(code_) + "|" + level_ + "|" + description_;
        done = true;
    }
    bool wait()
    {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (done)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::mutex mutex;
    bool done = false;
    Bytes result;
    std::string error;
};

TEST(WdxNetConnectionTest, ConnectObjectCarriesFlashVerParametersAndCodecsInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set;
        int32_t audio;
        std::vector<std::pair<std::string, std::string>> expectedAfterType;
    } cases[] = {
        {"defaults", {}, 0, {{"flashVer", "PLQc/0.9 (compatible; PLQc/0.9)"}}},
        {"two parameters newest first, codecs", {{"A", "1"}, {"B", "2"}, {"A", "3"}}, 65535,
         {{"B", "2"}, {"A", "3"}, {"audioCodecs", "65535"}}},
        {"own flashVer", {{"flashVer", "X/1"}}, 0, {{"flashVer", "X/1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerLog log;
        TestRtmpServer server(log.handler());
        RecordingSink sink;
        INetConnection* connection = nullptr;
        createNetConnection(&connection, &sink);
        ASSERT_NE(connection, nullptr);
        for (const auto& [n, v] : c.set)
            EXPECT_TRUE(connection->setParameter(n, v));
        connection->setAudioCodecs(c.audio);
        std::string url = server.url("app/inst");
        EXPECT_TRUE(connection->connect(url.c_str(), nullptr, 0, nullptr));
        ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Success"));
        EXPECT_TRUE(connection->isConnected());
        ClientCommand connect;
        ASSERT_TRUE(log.waitFor("connect", 1, &connect));
        std::vector<std::pair<std::string, std::string>> expected = {
            {"app", "app/inst"}, {"tcUrl", url}, {"swfUrl", url}, {"type", "nonprivate"}};
        expected.insert(expected.end(), c.expectedAfterType.begin(), c.expectedAfterType.end());
        EXPECT_EQ(connect.properties, expected);

        char buffer[256];
        uint32_t size = uint32_t(url.size());
        EXPECT_FALSE(connection->getUrl(buffer, &size));
        EXPECT_EQ(size, url.size() + 1);
        EXPECT_TRUE(connection->getUrl(buffer, &size));
        EXPECT_STREQ(buffer, url.c_str());
        releaseNetConnection(connection);
        EXPECT_GE(sink.count("NetConnection.Connect.Closed"), 1u);
    }
}

TEST(WdxNetConnectionTest, CallsGetResultsAndErrorsAndServerCallsGetReplies)
{
    ServerLog log;
    std::atomic<TestRtmpConnection*> peer{nullptr};
    TestRtmpConnection::Handler base = log.handler();
    TestRtmpServer server([&](TestRtmpConnection& connection, RtmpMessageBuffer& m) {
        peer = &connection;
        base(connection, m);
        if (m.type != RTMP_MSG_AMF0_COMMAND)
            return;
        ClientCommand c = readCommand(m);
        if (c.name == "echo") {
            AmfCommand reply;
            reply.setTransactionId(double(c.transactionId));
            reply.setRawArguments(c.rest.data(), c.rest.size());
            connection.send(reply.buildCommandMessage());
        } else if (c.name == "fail") {
            connection.send(statusReply("_error", c.transactionId, "error", "App.Failed", "no such thing"));
        }
    });
    RecordingSink sink;
    sink.commandHandler = [](const char* name, const uint8_t*, uint32_t, IRetValue* ret) {
        if (std::string(name) == "ask" && ret != nullptr) {
            const uint8_t answer[] = {AMF_NULL, AMF_STRING, 0, 2, 'o', 'k'};
            ret->setResult(answer, sizeof answer);
        }
        if (std::string(name) == "tell") {
            EXPECT_EQ(ret, nullptr);
        }
    };
    INetConnection* connection = nullptr;
    createNetConnection(&connection, &sink);
    std::string url = server.url("app");
    EXPECT_FALSE(connection->call("echo", nullptr, 0, nullptr)); // not connected yet
    connection->connect(url.c_str(), nullptr, 0);
    ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Success"));
    ClientCommand connect;
    ASSERT_TRUE(log.waitFor("connect", 1, &connect));
    EXPECT_EQ(connect.properties[3].second, "service");

    // Calls: transaction ids from 2, results and errors to their handlers.
    const uint8_t args[] = {AMF_STRING, 0, 3, 'a', 'b', 'c'};
    ResultRecorder echo, fail;
    ASSERT_TRUE(connection->call("echo", args, sizeof args, &echo));
    ASSERT_TRUE(connection->call("fail", nullptr, 0, &fail));
    ASSERT_TRUE(connection->call("note", args, sizeof args, nullptr));
    ASSERT_TRUE(echo.wait());
    ASSERT_TRUE(fail.wait());
    EXPECT_EQ(echo.result, Bytes(args, args + sizeof args));
    EXPECT_EQ(fail.error, "App.Failed|error|no such thing");
    ClientCommand note;
    ASSERT_TRUE(log.waitFor("note", -1, &note));
    EXPECT_EQ(note.transactionId, 0);
    EXPECT_EQ(note.rest, Bytes(args, args + sizeof args));
    EXPECT_TRUE(log.waitFor("echo", 2, nullptr));
    EXPECT_TRUE(log.waitFor("fail", 3, nullptr));

    // Server calls: a result, no reply without an id, an empty "_error".
    auto serverCall = [&](const char* name, double id) {
        AmfCommand call;
        call.setName(name);
        call.setTransactionId(id);
        call.addArgument(str("x"));
        peer.load()->send(call.buildCommandMessage());
    };
    serverCall("tell", 0);
    serverCall("ask", 5);
    serverCall("ignored", 7);
    ClientCommand result, error;
    ASSERT_TRUE(log.waitFor("_result", 5, &result));
    EXPECT_EQ(result.rest, Bytes({AMF_STRING, 0, 2, 'o', 'k'})); // null was read as the command object
    ASSERT_TRUE(log.waitFor("_error", 7, &error));
    AmfStream in(error.rest.data(), error.rest.size());
    AmfValue status;
    ASSERT_EQ(in.value(status), AMF_OBJECT);
    const AmfObject& o = *status.getContainer();
    ASSERT_EQ(o.count(), 3u);
    EXPECT_EQ(o.name(0), "level");
    EXPECT_EQ(o.name(1), "code");
    EXPECT_EQ(o.name(2), "details");
    // Answers go out in the order of the calls: one to "tell" (id 0) would
    // have come before the error to 7.
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        for (const ClientCommand& c : log.commands)
            EXPECT_FALSE(c.name == "_result" && c.transactionId == 0);
    }
    EXPECT_EQ(sink.commands, (std::vector<std::string>{"tell", "ask", "ignored"}));
    releaseNetConnection(connection);
}

TEST(WdxNetConnectionTest, ErrorAnswerToConnectIsReportedAndLeavesItUnconnected)
{
    ServerLog log;
    log.refuseConnect = true;
    TestRtmpServer server(log.handler());
    RecordingSink sink;
    INetConnection* connection = nullptr;
    createNetConnection(&connection, &sink);
    std::string url = server.url("app");
    connection->connect(url.c_str(), nullptr, 0);
    ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Rejected"));
    RecordingSink::Status s = sink.find("NetConnection.Connect.Rejected");
    EXPECT_EQ(s.level, "error");
    EXPECT_EQ(s.description, "go away");
    EXPECT_FALSE(s.hasDetails);
    EXPECT_FALSE(connection->isConnected());
    releaseNetConnection(connection);
}

TEST(WdxNetConnectionTest, ServerCloseEndsBothThreadsAndTheConnectionCanConnectAgain)
{
    ServerLog log;
    TestRtmpServer server(log.handler());
    ClientRig client;
    std::string url = server.url("app");
    ASSERT_TRUE(client.connect(url));
    RecordingSink& sink = client.sink;
    INetConnection* connection = client.connection;
    AmfCommand close;
    close.setName("close");
    close.setTransactionId(0);
    server.connection(0)->send(close.buildCommandMessage());
    ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Closed"));
    RtmpSession& engine = static_cast<WdxNetConnection*>(connection)->core().engine();
    auto deadline = Clock::now() + std::chrono::seconds(3);
    while ((engine.sendThreadRunning() || engine.receiveThreadRunning()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(engine.sendThreadRunning());
    EXPECT_FALSE(engine.receiveThreadRunning());
    EXPECT_FALSE(connection->isConnected());

    // A fresh socket for the next connect.
    sink.statuses.clear();
    connection->connect(url.c_str(), nullptr, 0);
    ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Success"));
    EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(WdxNetConnectionTest, FallsBackInOrderAndAnExplicitPortTriesNothingElse)
{
    SettingsGuard guard;
    ServerLog log;
    TestRtmpServer server(log.handler());
    // Ports held bound and not listening for the test's length: a connect
    // to them is refused and nobody else can take them. The tunnel
    // fall-back reaches the server through the test's RTMPT relay.
    kvrtest::HeldPort held1, held2, held3;
    const int refused1 = held1.port(), refused2 = held2.port(), refused3 = held3.port();
    for (int refused : {refused1, refused2, refused3})
        ASSERT_GT(refused, 0);
    std::string dir = makeTempDir("rtmpt-fallback");
    Relay relay;
    ASSERT_TRUE(relay.start(server.port, dir));
    const int relayPort = relay.port;
    g_rtmpEngineSettings.rtmpPort = refused1;
    g_rtmpEngineSettings.fallbackSecurePort = refused2;
    g_rtmpEngineSettings.fallbackHttpPort = refused3;
    g_rtmpEngineSettings.fallbackTunnelPort = relayPort;

    RecordingSink sink;
    INetConnection* connection = nullptr;
    createNetConnection(&connection, &sink);
    connection->connect("rtmp://127.0.0.1/app", nullptr, 0);
    ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Success", 20000));
    RtmpSession& engine = static_cast<WdxNetConnection*>(connection)->core().engine();
    EXPECT_EQ(engine.transportMode(), 1);
    EXPECT_EQ(engine.connectedPort(), relayPort);
    releaseNetConnection(connection);

    // With the port in the URL: one attempt, no fall-back, that port named.
    g_rtmpEngineSettings.fallbackTunnelPort = server.port; // would answer if tried
    g_rtmpEngineSettings.fallbackSecurePort = server.port;
    size_t before = server.connectionCount();
    RecordingSink failed;
    createNetConnection(&connection, &failed);
    std::string url = "rtmp://127.0.0.1:" + std::to_string(refused1) + "/app";
    connection->connect(url.c_str(), nullptr, 0);
    ASSERT_TRUE(failed.waitFor("NetConnection.Connect.Failed"));
    RecordingSink::Status s = failed.find("NetConnection.Connect.Failed");
    EXPECT_EQ(s.level, "error");
    EXPECT_EQ(s.description, "Connection failed");
    EXPECT_EQ(s.details, "host:127.0.0.1 port:" + std::to_string(refused1) + " error: 10061");
    EXPECT_EQ(server.connectionCount(), before);
    releaseNetConnection(connection);
    relay.stop();
    removeDir(dir);
}

TEST(WdxNetConnectionTest, CloseReturnsQuicklyWhileReceivingAndWhileConnecting)
{
    SettingsGuard guard;
    ServerLog log;
    TestRtmpServer server(log.handler());
    std::vector<pid_t> before = kvrtest::threadIds();
    ClientRig client;
    std::string url = server.url("app");
    ASSERT_TRUE(client.connect(url));
    RecordingSink& sink = client.sink;
    INetConnection* connection = client.connection;
    ASSERT_TRUE(kvrtest::waitUntil("the receive thread blocked in recv",
                                   [&] { return kvrtest::threadsAsleep(before, kvrtest::networkWaits()); },
                                   std::chrono::seconds(10)));
    auto start = Clock::now();
    EXPECT_TRUE(connection->close());
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(sink.waitFor("NetConnection.Connect.Closed"));

    // A listener whose backlog is full drops the SYN: the connect hangs.
    int port = 0;
    int listener = listenLoopback(&port, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    // The first filler is established: the backlog is full.
    ASSERT_TRUE(kvrtest::waitUntil("a filler established", [&] {
        pollfd p{fillers[0], POLLOUT, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0;
    }, std::chrono::seconds(10)));
    std::string hung = "rtmp://127.0.0.1:" + std::to_string(port) + "/app";
    // Over a socket, and through the tunnel, whose "/open/1" is cut off.
    for (const std::string& target : {hung, "rtmpt://127.0.0.1:" + std::to_string(port) + "/app"}) {
        SCOPED_TRACE(target);
        RecordingSink hangSink;
        before = kvrtest::threadIds();
        createNetConnection(&connection, &hangSink);
        connection->connect(target.c_str(), nullptr, 0);
        // The attempt is under way and blocked, not failed.
        ASSERT_TRUE(kvrtest::waitUntil("the connect blocked",
                                       [&] { return kvrtest::threadsAsleep(before, kvrtest::networkWaits()); },
                                       std::chrono::seconds(10)));
        EXPECT_EQ(hangSink.count("NetConnection.Connect.Failed"), 0u);
        start = Clock::now();
        connection->close();
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(200));
        releaseNetConnection(connection);
    }

    // Left alone, the attempt gives up after the connect time-out.
    g_rtmpEngineSettings.connectTimeoutMillis = 1000;
    RecordingSink timeoutSink;
    createNetConnection(&connection, &timeoutSink);
    start = Clock::now();
    connection->connect(hung.c_str(), nullptr, 0);
    ASSERT_TRUE(timeoutSink.waitFor("NetConnection.Connect.Failed", 5000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_NE(timeoutSink.find("NetConnection.Connect.Failed").details.find("error: 10060"), std::string::npos);
    releaseNetConnection(connection);
    for (int fd : fillers)
        close(fd);
    close(listener);
}

// A server that takes the TCP connection and then says nothing, or
// completes the handshake and never answers the connect command, over a
// socket or through the tunnel (a tunnel server that never answers
// "/open/1", or the relay in front of a silent or mute server): after the
// answer time-out the attempt ends as a failed connect (time-out 10060),
// not as a connection that stays open until TCP or the HTTP client gives up.
TEST(WdxNetConnectionTest, AServerThatNeverAnswersFailsTheConnectAfterTheAnswerTimeOut)
{
    SettingsGuard guard;
    g_rtmpEngineSettings.answerTimeoutMillis = 300;
    int port = 0;
    int silent = listenLoopback(&port); // the kernel completes the TCP connect; nobody reads
    TestRtmpServer mute([](TestRtmpConnection&, RtmpMessageBuffer&) {});
    const std::string dir = makeTempDir("rtmpt-unanswered");
    Relay silentRelay, muteRelay;
    ASSERT_TRUE(silentRelay.start(port, dir));
    ASSERT_TRUE(muteRelay.start(mute.port, dir));
    const int silentRelayPort = silentRelay.port;
    const int muteRelayPort = muteRelay.port;
    const struct {
        const char* what;
        const char* scheme;
        int port;
    } cases[] = {
        {"no handshake", "rtmp", port},
        {"no connect answer", "rtmp", mute.port},
        {"no answer to the tunnel's open", "rtmpt", port},
        {"no handshake through the tunnel", "rtmpt", silentRelayPort},
        {"no connect answer through the tunnel", "rtmpt", muteRelayPort},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        INetConnection* connection = nullptr;
        RecordingSink sink;
        createNetConnection(&connection, &sink);
        auto start = Clock::now();
        connection->connect((std::string(c.scheme) + "://127.0.0.1:" + std::to_string(c.port) + "/app").c_str(),
                            nullptr, 0);
        ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Failed", 5000));
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(280));
        RecordingSink::Status failed = sink.find("NetConnection.Connect.Failed");
        EXPECT_EQ(failed.level, "error");
        EXPECT_EQ(failed.details, "host:127.0.0.1 port:" + std::to_string(c.port) + " error: 10060");
        EXPECT_FALSE(connection->isConnected());
        connection->close();
        releaseNetConnection(connection);
        EXPECT_EQ(sink.count("NetConnection.Connect.Failed"), 1u);
    }
    EXPECT_EQ(mute.connectionCount(), 2u);
    close(silent);
    silentRelay.stop();
    muteRelay.stop();
    removeDir(dir);
}

TEST(WdxNetConnectionTest, StreamsBeforeAndAfterTheirIdAreDestroyedOnceAndAnUnpublishedPublishIsDropped)
{
    ServerLog log;
    std::mutex mutex;
    std::vector<int32_t> createCalls;
    TestRtmpConnection::Handler base = log.handler();
    TestRtmpServer server([&](TestRtmpConnection& connection, RtmpMessageBuffer& m) {
        base(connection, m);
        if (m.type == RTMP_MSG_AMF0_COMMAND && readCommand(m).name == "createStream") {
            std::lock_guard<std::mutex> lock(mutex);
            createCalls.push_back(readCommand(m).transactionId);
        }
    });
    auto answerCreate = [&](size_t index, double streamId) {
        AmfCommand reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply.setTransactionId(double(createCalls.at(index)));
        }
        AmfValue id;
        id.setNumber(streamId);
        reply.addArgument(id);
        server.connection(0)->send(reply.buildCommandMessage());
    };
    ClientRig client;
    std::string url = server.url("app");
    ASSERT_TRUE(client.connect(url));
    INetConnection* connection = client.connection;

    RecordingStreamSink s1, s2, s3;
    INetStream* answered = connection->createStream(&s1);
    INetStream* unpublished = connection->createStream(&s2);
    INetStream* early = connection->createStream(&s3);
    ASSERT_TRUE(log.waitFor("createStream", 4, nullptr));
    // Deleted before the answer: its handler goes with it.
    EXPECT_TRUE(connection->deleteStream(early));
    EXPECT_FALSE(connection->deleteStream(early));
    // A publish waiting for the id, then unpublish: nothing goes out.
    EXPECT_TRUE(unpublished->publish("never", "live"));
    EXPECT_FALSE(unpublished->unpublish());
    EXPECT_TRUE(answered->play("kvr", -1, -1, 1, 0));
    answerCreate(0, 7);
    answerCreate(1, 8);
    answerCreate(2, 9); // the deleted stream's: ignored
    ASSERT_TRUE(s1.waitUntil([&] { return s1.hasStatus("Success|status|StreamCreated"); }));
    ASSERT_TRUE(s2.waitUntil([&] { return s2.hasStatus("Success|status|StreamCreated"); }));
    ClientCommand play;
    ASSERT_TRUE(log.waitFor("play", 0, &play));
    AmfStream in(play.rest.data(), play.rest.size());
    std::string name;
    ASSERT_TRUE(in.readString(name));
    EXPECT_EQ(name, "kvr");
    int32_t start = 0, length = 0, flags = -1;
    EXPECT_TRUE(in.readInt(start) && in.readInt(length) && in.readInt(flags));
    EXPECT_EQ(flags, 1);
    EXPECT_TRUE(answered->seek(2000));
    EXPECT_TRUE(log.waitFor("seek", 0, nullptr));
    EXPECT_FALSE(answered->publish("other", nullptr)); // playing: closeStream instead
    EXPECT_TRUE(log.waitFor("closeStream", 0, nullptr));
    EXPECT_FALSE(log.waitFor("publish", -1, nullptr, 300));
    {
        std::lock_guard<std::mutex> lock(s3.mutex);
        EXPECT_TRUE(s3.statuses.empty());
    }
    // close destroys both remaining streams once each.
    connection->close();
}

// A peer that stops reading: the thread queuing messages writes while the
// socket and the pacing allow and leaves the rest to the send thread
// instead of waiting for the peer; once the peer reads again everything
// arrives, in order, with what was left of a partly written send first.
TEST(WdxNetConnectionTest, QueuingThreadHandsOverToTheSendThreadWhenTheSocketIsFull)
{
    constexpr int kMessages = 12;
    constexpr uint32_t kLength = 64000;
    ServerLog log;
    TestRtmpConnection::Handler base = log.handler();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::mutex mutex;
    std::vector<Bytes> received;
    TestRtmpServer server([&](TestRtmpConnection& connection, RtmpMessageBuffer& m) {
        base(connection, m);
        if (m.type != RTMP_MSG_AMF0_DATA)
            return;
        // The first one stalls the server's reading until the gate opens.
        opened.wait();
        std::lock_guard<std::mutex> lock(mutex);
        received.emplace_back(m.data(), m.data() + m.length());
    });
    ClientRig client;
    ASSERT_TRUE(client.connect(server.url("app")));
    RtmpConnectionCore& core = static_cast<WdxNetConnection*>(client.connection)->core();

    // 768 KB: more than the loopback socket's buffers hold, and within the
    // writer's flow-control window.
    std::vector<Bytes> sent;
    for (int i = 0; i < kMessages; ++i)
        sent.push_back(pattern(kLength, uint8_t(i * 7 + 1)));
    auto queuing = std::async(std::launch::async, [&] {
        for (const Bytes& payload : sent) {
            RtmpMessagePtr m(new RtmpMessageBuffer(RTMP_MSG_AMF0_DATA, 0, 0, kLength));
            m->append(payload.data(), kLength);
            core.queueCommand(std::move(m));
        }
    });
    const bool queuedWhileStalled = queuing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gate.set_value();
    queuing.wait();
    EXPECT_TRUE(queuedWhileStalled) << "the queuing thread waited for the stalled peer";
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_LE(received.size(), 1u);
    }
    ASSERT_TRUE(kvrtest::waitUntil(
        "every message at the server",
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return received.size() == sent.size();
        },
        std::chrono::seconds(20)));
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(received[i], sent[i]) << i;
}

// The audio of several streams on one connection leaves as each frame is
// queued: written by the queuing thread before its send returns, waiting
// for no tick and for no other stream's frame; each stream gets its own.
TEST(WdxNetConnectionTest, AudioOfEachStreamLeavesFromTheQueuingThreadAtOnce)
{
    constexpr size_t kStreams = 8;
    ServerLog log;
    TestRtmpConnection::Handler base = log.handler();
    std::mutex mutex;
    std::vector<int32_t> createCalls;
    std::vector<uint32_t> audioStreams;
    TestRtmpServer server([&](TestRtmpConnection& connection, RtmpMessageBuffer& m) {
        base(connection, m);
        std::lock_guard<std::mutex> lock(mutex);
        if (m.type == RTMP_MSG_AMF0_COMMAND && readCommand(m).name == "createStream")
            createCalls.push_back(readCommand(m).transactionId);
        if (m.type == RTMP_MSG_AUDIO)
            audioStreams.push_back(m.streamId);
    });
    ClientRig client;
    ASSERT_TRUE(client.connect(server.url("app")));
    std::vector<std::unique_ptr<RecordingStreamSink>> sinks;
    std::vector<INetStream*> streams;
    for (size_t i = 0; i < kStreams; ++i) {
        sinks.push_back(std::make_unique<RecordingStreamSink>());
        streams.push_back(client.connection->createStream(sinks.back().get()));
    }
    ASSERT_TRUE(kvrtest::waitUntil(
        "every createStream at the server",
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return createCalls.size() == kStreams;
        },
        std::chrono::seconds(10)));
    for (size_t i = 0; i < kStreams; ++i) {
        AmfCommand reply;
        {
            std::lock_guard<std::mutex> lock(mutex);
            reply.setTransactionId(double(createCalls[i]));
        }
        AmfValue id;
        id.setNumber(double(i + 1));
        reply.addArgument(id);
        server.connection(0)->send(reply.buildCommandMessage());
    }
    for (size_t i = 0; i < kStreams; ++i) {
        RecordingStreamSink& sink = *sinks[i];
        ASSERT_TRUE(sink.waitUntil([&] { return sink.hasStatus("Success|status|StreamCreated"); })) << i;
        ASSERT_TRUE(streams[i]->publish(("s" + std::to_string(i)).c_str(), "live"));
    }
    ASSERT_TRUE(log.waitFor("publish", -1, nullptr));
    ASSERT_TRUE(kvrtest::waitUntil(
        "every publish at the server",
        [&] {
            std::lock_guard<std::mutex> lock(log.mutex);
            return std::count_if(log.commands.begin(), log.commands.end(),
                                 [](const ClientCommand& c) { return c.name == "publish"; }) == long(kStreams);
        },
        std::chrono::seconds(10)));

    RtmpSession& engine = static_cast<WdxNetConnection*>(client.connection)->core().engine();
    const uint8_t frame[161] = {0x72};
    for (size_t i = 0; i < kStreams; ++i) {
        const uint32_t writesBefore = engine.socketWrites();
        EXPECT_TRUE(streams[i]->sendMedia(20, RTMP_MSG_AUDIO, frame, sizeof frame));
        EXPECT_EQ(engine.socketWrites(), writesBefore + 1) << i;
        ASSERT_TRUE(kvrtest::waitUntil(
            "the stream's audio at the server",
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return audioStreams.size() == i + 1;
            },
            std::chrono::seconds(10)))
            << i;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<uint32_t> ids = audioStreams;
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < kStreams; ++i)
            EXPECT_EQ(ids[i], i + 1);
    }
    client.connection->close();
}

// Stream messages that reach the client in quick succession, many to a
// read and many reads close together (the receive thread then spaces its
// reads and takes what arrived meanwhile without waiting): every one
// reaches the stream's sink once, in order; and a message that comes alone
// after them is delivered too, so the thread waits on the socket again once
// nothing more came.
TEST(WdxNetConnectionTest, StreamMessagesInQuickSuccessionAndOneAfterThemAllReachTheSink)
{
    constexpr uint32_t kBurst = 400;
    ServerLog log;
    TestRtmpConnection::Handler base = log.handler();
    std::mutex mutex;
    std::vector<int32_t> createCalls;
    TestRtmpServer server([&](TestRtmpConnection& connection, RtmpMessageBuffer& m) {
        base(connection, m);
        std::lock_guard<std::mutex> lock(mutex);
        if (m.type == RTMP_MSG_AMF0_COMMAND && readCommand(m).name == "createStream")
            createCalls.push_back(readCommand(m).transactionId);
    });
    ClientRig client;
    ASSERT_TRUE(client.connect(server.url("app")));
    RecordingStreamSink sink;
    ASSERT_NE(client.connection->createStream(&sink), nullptr);
    ASSERT_TRUE(kvrtest::waitUntil(
        "the createStream at the server",
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return createCalls.size() == 1;
        },
        std::chrono::seconds(10)));
    AmfCommand reply;
    {
        std::lock_guard<std::mutex> lock(mutex);
        reply.setTransactionId(double(createCalls[0]));
    }
    AmfValue id;
    id.setNumber(1);
    reply.addArgument(id);
    server.connection(0)->send(reply.buildCommandMessage());
    ASSERT_TRUE(sink.waitUntil([&] { return sink.hasStatus("Success|status|StreamCreated"); }));

    const Bytes frame = pattern(161, 0x72);
    auto audio = [&](uint32_t timestamp) {
        RtmpMessagePtr m(new RtmpMessageBuffer(RTMP_MSG_AUDIO, 1, timestamp, uint32_t(frame.size())));
        m->append(frame.data(), uint32_t(frame.size()));
        server.connection(0)->send(std::move(m));
    };
    auto audioCount = [&] {
        size_t n = 0;
        for (const RecordingStreamSink::Data& d : sink.data)
            n += d.type == RTMP_MSG_AUDIO;
        return n;
    };
    for (uint32_t i = 1; i <= kBurst; ++i)
        audio(20 * i);
    ASSERT_TRUE(sink.waitUntil([&] { return audioCount() >= kBurst; }));
    audio(20 * (kBurst + 1));
    ASSERT_TRUE(sink.waitUntil([&] { return audioCount() >= kBurst + 1; }));
    std::vector<uint32_t> timestamps;
    {
        // Released before the close: the receive thread takes the sink's
        // lock under the connection's.
        std::lock_guard<std::mutex> lock(sink.mutex);
        for (const RecordingStreamSink::Data& d : sink.data) {
            if (d.type != RTMP_MSG_AUDIO)
                continue;
            timestamps.push_back(d.timestamp);
            EXPECT_EQ(d.length, frame.size());
        }
    }
    ASSERT_EQ(timestamps.size(), size_t(kBurst + 1));
    for (uint32_t i = 0; i < timestamps.size(); ++i)
        EXPECT_EQ(timestamps[i], 20 * (i + 1)) << i;
    client.connection->close();
}

std::atomic<uint64_t> g_scaledOrigin{0};
std::atomic<uint64_t> g_scale{1};
std::atomic<uint64_t> g_clockReads{0};
uint32_t scaledClock()
{
    // With g_scale 3000 a 100 ms wait looks like 300 s to the engine.
    auto now = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    g_clockReads.fetch_add(1);
    return uint32_t((now - g_scaledOrigin) * g_scale);
}

TEST(WdxNetConnectionTest, SilenceOfMoreThan299SecondsSendsAKeepAlive)
{
    SettingsGuard guard;
    g_scale = 1;
    g_scaledOrigin = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    g_rtmpEngineSettings.clock = &scaledClock;
    g_rtmpEngineSettings.idleWaitMillis = 100;
    ServerLog log;
    TestRtmpServer server(log.handler());
    RecordingSink sink;
    INetConnection* connection = nullptr;
    createNetConnection(&connection, &sink);
    // "localhost" is 127.0.0.1 without a lookup.
    std::string url = "rtmp://localhost:" + std::to_string(server.port) + "/app";
    connection->connect(url.c_str(), nullptr, 0);
    ASSERT_TRUE(sink.waitFor("NetConnection.Connect.Success"));
    // The send thread reads the clock before and after each 100 ms idle
    // wait: seven more reads span two whole waits, and no ping came.
    const uint64_t reads = g_clockReads.load();
    ASSERT_TRUE(kvrtest::waitUntil("two idle waits", [reads] { return g_clockReads.load() >= reads + 7; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(server.connection(0)->pingResponses.load(), 0);
    g_scale = 3000;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (server.connection(0)->pingResponses.load() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(server.connection(0)->pingResponses.load(), 0);
    releaseNetConnection(connection);
    g_scale = 1;
}

} // namespace
