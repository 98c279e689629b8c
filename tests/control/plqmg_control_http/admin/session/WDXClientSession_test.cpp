// The RTMP administration session over a recording engine: the connect
// checks in their order with the one answer to a failed login, the reply
// on acceptance, the method list, the client's queue, pings, the
// rejection's close, and the bad-input line that holds no bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "tests/PLQMGUtils/rtmp_pcap_support.h"
#include "tests/control/plqmg_control_http/admin/session/AdminSessionTestSupport.h"
#include "tests/WaitSupport.h"

using namespace adminsession;

namespace {

struct Reply {
    std::string name;
    double transactionId = 0;
    std::string level, code, description;
    // Stays -1 when the reply holds no numeric objectEncoding, so a missing value cannot pass for
    // an encoding of 0.
    double objectEncoding = -1;
    // Kept as a whole because some replies, such as the one to @getClientID, carry a plain string
    // here and no record.
    ZQAmfValue firstArg;
};

// Argument 0 comes after the command object, which is held apart. The text fields are filled only
// when that argument is a container; otherwise they stay empty and the caller looks at firstArg.
Reply decode(const plq::ZQMessagePtr& m)
{
    ZQCommand c(*m.Ptr());
    Reply r;
    r.name = c.getMethodName();
    r.transactionId = c.getTransactionId().getNumber();
    r.firstArg = c.getArg(0);
    const ZQAmfValue& a = c.getArg(0);
    if (a.isContainer() && a.getObject() != nullptr) {
        r.level = a.getObject()->get("level").getString();
        r.code = a.getObject()->get("code").getString();
        r.description = a.getObject()->get("description").getString();
        const ZQAmfValue& e = a.getObject()->get("objectEncoding");
        if (e.getType() == ZQAmfValue::NUMBER)
            r.objectEncoding = e.getNumber();
    }
    return r;
}

// A client's method call without arguments; the command object is an AMF null, and callers add
// arguments with addArg. The answer has to carry the same id.
ZQCommand call(const char* name, double id)
{
    ZQCommand c;
    c.setMethodName(ZQMBString(name));
    c.transactionId().setNumber(id);
    c.commandObject().setNull();
    return c;
}

} // namespace

// Every refused connect: "_error" to the connect's id with the code and a
// description, then "close" with id 0, and the handle closed.
TEST(WDXClientSession, ConnectChecksInOrder)
{
    const std::string loginFailed = "Authentication failed.";
    // One connect and its expected outcome. The list in calls shows how far the login got: with no
    // config it ends after "config", while a wrong password, a disabled vhost and a denied address
    // all end after "authenticate". Only the accepted login goes on to "vhost". Those four
    // failures share one description, so the client cannot tell them apart.
    struct Case {
        const char* label;
        std::vector<ZQAmfValue> args;
        bool configLoads;
        bool vhostDisabled;
        std::string deny;
        std::string description; // empty: accepted
        // The service calls expected, in order. Empty for the two cases with unusable arguments,
        // which are refused before any service is asked.
        std::vector<std::string> calls;
    } cases[] = {
        {"one argument", {ZQAmfValue("admin")}, true, false, "", "Not enough arguments", {}},
        {"number password", {ZQAmfValue("admin"), number(5)}, true, false, "", "Invalid argument type", {}},
        {"no config", {ZQAmfValue("admin"), ZQAmfValue("secret")}, false, false, "", loginFailed, {"split", "config"}},
        {"wrong password",
         {ZQAmfValue("admin"), ZQAmfValue("wrong")},
         true,
         false,
         "",
         loginFailed,
         {"split", "config", "resolve", "authenticate"}},
        {"vhost disabled",
         {ZQAmfValue("admin"), ZQAmfValue("secret")},
         true,
         true,
         "",
         loginFailed,
         {"split", "config", "resolve", "authenticate"}},
        {"address denied",
         {ZQAmfValue("admin"), ZQAmfValue("secret")},
         true,
         false,
         "all",
         loginFailed,
         {"split", "config", "resolve", "authenticate"}},
        {"accepted",
         {ZQAmfValue("admin"), ZQAmfValue("secret")},
         true,
         false,
         "",
         "",
         {"split", "config", "resolve", "authenticate", "vhost"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // New services and a new rig for each case, so the recorded calls and replies start out
        // empty and no state is carried from one login to the next.
        FakeServices services;
        services.configLoads = c.configLoads;
        services.vhostDisabled = c.vhostDisabled;
        services.denyList = c.deny;
        SessionRig rig(services);
        ZQCommand connect = connectCommand("rtmp://127.0.0.1:2222/admin", c.args);
        rig.send(connect);
        // Compared straight after the send without waiting, so the login has to run to its end
        // within rig.send.
        EXPECT_EQ(services.calls, c.calls);
        std::vector<plq::ZQMessagePtr> replies = rig.commands();
        if (c.description.empty()) {
            ASSERT_EQ(replies.size(), 1u);
            Reply r = decode(replies[0]);
            EXPECT_EQ(r.name, "_result");
            EXPECT_EQ(r.code, "NetConnection.Connect.Success");
            EXPECT_EQ(rig.session->client()->getState(), IWDXAdminClient::STATE_CONNECTED);
            EXPECT_EQ(rig.engine.closeCount(), 0);
            continue;
        }
        ASSERT_EQ(replies.size(), 2u);
        Reply error = decode(replies[0]);
        EXPECT_EQ(error.name, "_error");
        // The error answers the connect itself and so repeats its id, 1; the "close" that follows
        // is a command of the server's own and has id 0.
        EXPECT_EQ(error.transactionId, 1.0);
        EXPECT_EQ(error.level, "error");
        EXPECT_EQ(error.code, "kvr.request.rejected");
        EXPECT_EQ(error.description, c.description);
        Reply close = decode(replies[1]);
        EXPECT_EQ(close.name, "close");
        EXPECT_EQ(close.transactionId, 0.0);
        // A refused login ends in STATE_CLOSED, unlike a first message that is not a connect,
        // which ends in STATE_BROKEN.
        EXPECT_EQ(rig.session->client()->getState(), WDXAdminClient::STATE_CLOSED);
        EXPECT_GE(rig.engine.closeCount(), 1);
        // Nothing more goes out after the rejection.
        ZQCommand later = call("getKVRStatus", 2);
        rig.send(later);
        // commands() gives all commands received so far, so an unchanged count of 2 means that the
        // late call got no answer.
        EXPECT_EQ(rig.commands().size(), 2u);
    }
}

TEST(WDXClientSession, ObjectEncodingAndHostNames)
{
    // Each row gives a tcUrl and an encoding with what the session must make of them. Only
    // encoding 3 is echoed; 2, 1, 0 and -1 all come back as 0. A _wdx_vhost parameter wins over
    // the host in the URL, even between other parameters, and %2E is decoded to a dot before the
    // name is looked up. A host that matches no vhost gets _defaultVHost_.
    struct Case {
        const char* tcUrl;
        double encoding;
        double echoed;
        const char* host;
        const char* vhost;
    } cases[] = {
        {"rtmp://vh1.example:2222/admin", 3, 3, "vh1.example", "vh1"},
        {"rtmp://127.0.0.1:2222/admin?a=1&_wdx_vhost=vh1&b=2", 1, 0, "vh1", "vh1"},
        {"rtmp://127.0.0.1:2222/admin", -1, 0, "127.0.0.1", "_defaultVHost_"},
        // Without a port the host and path together are the host name.
        {"rtmp://vh1.example/admin", 2, 0, "vh1.example/admin", "_defaultVHost_"},
        {"rtmp://vh1%2Eexample:2222/admin", 0, 0, "vh1.example", "vh1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tcUrl);
        FakeServices services;
        SessionRig rig(services);
        ZQCommand connect = connectCommand(c.tcUrl, {ZQAmfValue("admin"), ZQAmfValue("secret")}, c.encoding);
        rig.send(connect);
        ASSERT_EQ(rig.commands().size(), 1u);
        EXPECT_EQ(decode(rig.commands()[0]).objectEncoding, c.echoed);
        // The fake services keep the host and vhost names from the login, which shows the outcome
        // of the URL parsing without a look into the session.
        EXPECT_EQ(std::string(services.lastHost.toMultiByte().c_str()), c.host);
        EXPECT_EQ(std::string(services.lastVHost.toMultiByte().c_str()), c.vhost);
    }
}

TEST(WDXClientSession, FirstMessageMustBeConnect)
{
    FakeServices services;
    SessionRig rig(services);
    ZQCommand other = call("getKVRStatus", 1);
    rig.send(other);
    // There is no "_error" and no "close" here: the connection is dropped without any reply, in
    // contrast to a refused connect.
    EXPECT_TRUE(rig.commands().empty());
    EXPECT_EQ(rig.engine.closeCount(), 1);
    EXPECT_EQ(rig.session->client()->getState(), WDXAdminClient::STATE_BROKEN);

    // "CONNECT" in capitals is the connect command.
    FakeServices services2;
    SessionRig rig2(services2);
    ZQCommand connect = connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("secret")});
    connect.setMethodName(ZQMBString("CONNECT"));
    rig2.send(connect);
    ASSERT_EQ(rig2.commands().size(), 1u);
    EXPECT_EQ(decode(rig2.commands()[0]).code, "NetConnection.Connect.Success");
}

TEST(WDXClientSession, MethodListAndStreamCommands)
{
    FakeServices services;
    SessionRig rig(services);
    ZQCommand connect = connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("secret")});
    rig.send(connect);
    struct Case {
        const char* name;
        // The fake dispatcher answers with the code "dispatched", so that code proves that the
        // call got through. "Request failed." is compared with the reply's code field, and "id" is
        // only a marker for the branch below.
        const char* expectCode; // "dispatched", a client id, or the error code text
    } cases[] = {
        {"getKVRStatus", "dispatched"},
        {"GETkvrSTATUS", "dispatched"},
        {"KVRSaveConfig", "dispatched"},
        {"KVRRevertConfigChanges", "dispatched"},
        {"getAdmins", "Request failed."},
        {"getAdminContext", "Request failed."},
        {"startServer", "Request failed."},
        {"@getClientID", "id"},
        // "connect" again is a connection command: the log streams refuse it.
        {"connect", "Request failed."},
    };
    // The connect used id 1. Each call takes the next number, so a late or repeated answer to an
    // earlier call would fail the id check.
    double id = 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = rig.commands().size();
        ZQCommand m = call(c.name, id);
        rig.send(m);
        // Exactly one new command for each call, refused ones included; a call left unanswered
        // would fail here before back() returned an older reply.
        ASSERT_EQ(rig.commands().size(), before + 1);
        Reply r = decode(rig.commands().back());
        // A refused call is also answered with "_result"; the refusal shows only in the record's
        // level and code. "_error" is what a refused connect gets.
        EXPECT_EQ(r.name, "_result");
        EXPECT_EQ(r.transactionId, id);
        if (std::string(c.expectCode) == "id") {
            // The type is asserted first, so that strlen below only sees the text of a real
            // string.
            ASSERT_EQ(r.firstArg.getType(), ZQAmfValue::STRING);
            EXPECT_EQ(std::strlen(r.firstArg.getString()), 8u);
        } else {
            EXPECT_EQ(r.code, c.expectCode);
        }
        if (std::string(c.expectCode) == "Request failed.") {
            EXPECT_EQ(r.level, "error");
        }
        id += 1;
    }
    // The connection stays open through refused calls.
    EXPECT_EQ(rig.session->client()->getState(), IWDXAdminClient::STATE_CONNECTED);
    EXPECT_EQ(rig.engine.closeCount(), 0);
}

TEST(WDXClientSession, PingIsAnsweredAndOtherControlIsSilent)
{
    FakeServices services;
    SessionRig rig(services);
    ZQCommand connect = connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("secret")});
    rig.send(connect);
    // Counts messages of every type and not just commands, since a ping's answer is a control
    // message that commands() would not show.
    size_t before = rig.reader.messages.size();
    // A user control message starts with a two-byte event type, here 3, which is not a ping and
    // must bring no answer.
    const uint8_t other[6] = {0, 3, 0, 0, 0, 1};
    std::vector<uint8_t> c1 = chunked(4, 0, other, 6);
    // The first byte is the chunk's basic header: the top two bits give header format 0 and the
    // rest chunk stream 2, which RTMP reserves for control messages.
    c1[0] = 0x02;
    rig.send(c1);
    EXPECT_EQ(rig.reader.messages.size(), before);
    // Event 6 is a ping request with four bytes of payload. The answer must be event 7 with the
    // same four bytes, so {0, 6, DE, AD, BE, EF} comes back as {0, 7, DE, AD, BE, EF}.
    const uint8_t ping[6] = {0, 6, 0xDE, 0xAD, 0xBE, 0xEF};
    std::vector<uint8_t> c2 = chunked(4, 0, ping, 6);
    c2[0] = 0x02;
    rig.send(c2);
    ASSERT_EQ(rig.reader.messages.size(), before + 1);
    const plq::ZQMessagePtr& pong = rig.reader.messages.back();
    EXPECT_EQ(pong->getType(), 4);
    // Asserted before the memcmp, which would read past the end of a shorter message.
    ASSERT_EQ(pong->getLength(), 6u);
    const uint8_t expected[6] = {0, 7, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(std::memcmp(pong->getData(), expected, 6), 0);
}

TEST(WDXAdminClient, SendStatesQueueBoundAndRefusedWrite)
{
    RecordingEngine engine;
    {
        // With 0 as its second argument the client has no connection behind it: it is not open,
        // and disconnect reports that there was nothing to end.
        WDXAdminClientPtr none(new WDXAdminClient(&engine, 0, 1));
        EXPECT_FALSE(none->isOpen());
        EXPECT_FALSE(none->disconnect());
    }
    WDXAdminClientPtr client(new WDXAdminClient(&engine, 9, 1));
    ZQCommand c = call("x", 1);
    // Before the state is STATE_CONNECTED a send is refused outright, and the message is not kept
    // for later.
    EXPECT_FALSE(client->send(c.toMessage()));
    EXPECT_EQ(client->queuedMessages(), 0u);
    client->setState(IWDXAdminClient::STATE_CONNECTED);
    // The handshake has not run, so the writer holds the messages: the
    // queue fills up to its bound, and the next send closes the client.
    std::vector<uint8_t> big(1024 * 1024, 'x');
    plq::ZQMessagePtr m = plq::newZQMessage();
    ASSERT_TRUE(m->append(big.data(), uint32_t(big.size())));
    m->setType(18);
    int accepted = 0;
    // The limit of 20 only ends the loop should the queue have no bound. Otherwise the first eight
    // sends of 1 MiB return true and the ninth returns false, which leaves accepted at 8. The same
    // message is sent each time, and each send counts against the bound.
    while (client->send(m) && accepted < 20)
        ++accepted;
    EXPECT_EQ(accepted, 8);
    EXPECT_EQ(client->getState(), WDXAdminClient::STATE_BROKEN);
    // The overflow itself asks the engine for the close, once, and the send after it is refused
    // without another try.
    EXPECT_EQ(engine.closeCount(), 1);
    EXPECT_FALSE(client->send(m));
}

class LineSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        // Lines may be written from other threads than the test's, so the list is changed and read
        // under the lock.
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(ZQString(text).toMultiByte().c_str());
    }
    std::mutex lock;
    std::vector<std::string> lines;
};

// A bad chunk header ends the connection with one line naming counts only;
// neither it nor a refused login's lines hold the password.
TEST(WDXClientSession, BadInputLogsNoBytes)
{
    LineSink* sink = new LineSink;
    // Owns the sink. The raw pointer stays usable for reading the lines after the sink is
    // unregistered, because held lives to the end of the test.
    DiagnosticLoggerSinkPtr held(sink);
    int index = DiagnosticLogger::Instance()->registerSystemSink(held);
    {
        // The inner scope ends the refused session while the sink is still registered, so lines
        // written as it is torn down are checked as well.
        FakeServices services;
        SessionRig rig(services);
        ZQCommand wrong =
            connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("PASSWORD-SENTINEL")});
        rig.send(wrong);
    }
    FakeServices services;
    SessionRig rig(services);
    ZQCommand connect =
        connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("PASSWORD-SENTINEL")});
    std::vector<uint8_t> bytes = chunked(connect);
    // A Set Chunk Size of 0 in the same buffer is refused by the reader.
    const uint8_t zero[4] = {0, 0, 0, 0};
    // Message type 1 is Set Chunk Size, and its four bytes are the new size. Like any control
    // message it goes on chunk stream 2, hence the changed first byte.
    std::vector<uint8_t> bad = chunked(1, 0, zero, 4);
    bad[0] = 0x02;
    // The order matters: the reader stops at the bad message in front, so the connect with the
    // password is still unread in the buffer when the line about unread bytes is written.
    bad.insert(bad.end(), bytes.begin(), bytes.end());
    rig.send(bad);
    EXPECT_GE(rig.engine.closeCount(), 1);
    EXPECT_EQ(rig.session->client()->getState(), WDXAdminClient::STATE_BROKEN);
    // Only EXPECT checks stand between the registering and this line; an ASSERT that failed there
    // would return early and leave the sink registered for later tests.
    DiagnosticLogger::Instance()->unregisterSystemSink(index);
    std::lock_guard<std::mutex> guard(sink->lock);
    bool unread = false;
    for (const std::string& line : sink->lines) {
        EXPECT_EQ(line.find("SENTINEL"), std::string::npos) << line;
        unread = unread || line.find("bytes unread at position") != std::string::npos;
    }
    // Shows that the sink did receive the session's lines; without it the search for the password
    // would also pass on an empty list.
    EXPECT_TRUE(unread);
}

// A refused peer that never lets the replies out (its handshake has not
// finished, so the writer holds them) is still disconnected, after 5 s.
TEST(WDXAdminClient, RejectClosesWhenRepliesCannotGoOut)
{
    RecordingEngine engine;
    WDXAdminClientPtr client(new WDXAdminClient(&engine, 9, 1));
    ZQCommand connect = connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin")});
    client->reject(connect.toMessage(), ZQString(u"Not enough arguments"));
    EXPECT_EQ(client->getState(), WDXAdminClient::STATE_CLOSED);
    // The state is closed at once, but the engine's close is held back to give the two queued
    // replies, "_error" and "close", a chance to go out.
    EXPECT_EQ(engine.closeCount(), 0);
    EXPECT_EQ(client->queuedMessages(), 2u);
    // Nothing in the test drives the close, so it polls; 30 seconds leave a wide margin over the 5
    // after which the close is due.
    kvrtest::waitUntil("the close", [&] { return engine.closeCount() != 0; }, std::chrono::seconds(30));
    EXPECT_EQ(engine.closeCount(), 1);
}

// tshark's RTMP dissector reads a whole administration conversation (login,
// calls, a log stream, a ping) without a malformed mark and lists the
// server's messages as the test's own reader does.
TEST(WDXClientSession, TsharkDecodesTheConversation)
{
    if (std::system("command -v tshark >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "tshark is not installed";
    FakeServices services;
    SessionRig rig(services);
    ZQCommand connect = connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("secret")}, 0);
    rig.send(connect);
    ZQCommand id = call("@getClientID", 2);
    rig.send(id);
    ZQCommand refused = call("getAdmins", 3);
    rig.send(refused);
    ZQCommand create = call("createStream", 4);
    rig.send(create);
    ZQCommand play = call("play", 0);
    play.addArg(ZQAmfValue("/logs/system"));
    play.addArg(number(-1));
    rig.send(play, 1);
    ZQCommand log;
    log.setMethodName(ZQMBString("onLog"));
    ZQDataArrayPtr object(new ZQDataArray());
    object->append("stream", ZQAmfValue("/logs/system"));
    object->append("text", ZQAmfValue("a log line"));
    // The fields of the log line go into the command object and not into an argument.
    log.commandObject().setContainer(object.Ptr(), ZQAmfValue::OBJECT);
    rig.session->getVHost()->getStreamManager()->onLogMessage(log.toMessage());
    // The log line is pushed from the server's side and not in answer to a rig.send, so it takes a
    // flush of its own to bring it to the reader and the transcript.
    rig.flush();
    const uint8_t ping[6] = {0, 6, 0, 0, 1, 0};
    std::vector<uint8_t> c = chunked(4, 0, ping, 6);
    c[0] = 0x02;
    rig.send(c);

    std::vector<rtmppcap::Segment> segments;
    for (auto& piece : rig.transcript)
        segments.push_back({piece.first, piece.second});
    char dir[] = "/tmp/kvr-admintshark-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string pcap = std::string(dir) + "/admin.pcap";
    // 1935 is RTMP's registered port; the capture gives it to the server's side, and the listing
    // below is asked for the same port.
    rtmppcap::writePcap(pcap, segments, 50000, 1935);
    bool malformed = false;
    std::vector<rtmppcap::Listed> theirs = rtmppcap::tsharkListing(pcap, 1935, 1935, &malformed);
    // The files are removed before the checks, so a failed one leaves nothing behind; rmdir needs
    // the directory to be empty.
    unlink(pcap.c_str());
    rmdir(dir);
    EXPECT_FALSE(malformed);
    std::vector<rtmppcap::Listed> ours;
    // The listing holds the message types above the control range.
    for (auto& m : rig.reader.messages)
        if (m->getType() > 6)
            ours.push_back({m->getType(), m->getLength(), 0});
    // The test's own list has 0 for every timestamp, so tshark's are cleared too and the
    // comparison rests on type and length.
    for (auto& t : theirs)
        t.timestamp = 0;
    EXPECT_EQ(theirs, ours);
    // Keeps two equally short lists from passing. The connect, @getClientID and getAdmins bring
    // one message each; the other two come from the stream commands and the log line. The ping's
    // answer has type 4 and is filtered out above.
    EXPECT_EQ(ours.size(), 5u);
}
