// Remote shared objects against a test server on the wire layer that keeps
// one object for two clients, its events written by hand: use, use success,
// change, success, reject, send, clear; plus the refused names, shared
// states, bounded reads and what a closed connection leaves.
#include "protocols/plqmg_proto_rtmp/rtmp/WdxSharedObject.h"

#include <gtest/gtest.h>

#include <map>

#include "protocols/plqmg_proto_rtmp/rtmp/AmfCommand.h"
#include "protocols/plqmg_proto_rtmp/rtmp/AmfStream.h"
#include "protocols/plqmg_proto_rtmp/rtmp/WdxNetConnection.h"
#include "tests/protocols/plqmg_proto_rtmp/rtmp/RtmpTestPeers.h"

using namespace rtmptest;

namespace {

// Two length bytes, high byte first, then the characters without a terminator: "room" becomes 0,
// 4, r, o, o, m. An empty string gives just two zero bytes. The length field holds 16 bits, so
// names must stay below 65536 bytes.
Bytes name16(const std::string& s)
{
    Bytes b(2 + s.size());
    b[0] = uint8_t(s.size() >> 8);
    b[1] = uint8_t(s.size());
    memcpy(b.data() + 2, s.data(), s.size());
    return b;
}

Bytes amfString(const std::string& s)
{
    Bytes b{AMF_STRING};
    Bytes n = name16(s);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

// The marker, then the eight bytes of the double's bit pattern, highest first, so each number
// takes 9 bytes. Copying into an integer lets the loop shift the bytes out in wire order whatever
// the host's byte order is.
Bytes amfNumber(double d)
{
    Bytes b{AMF_NUMBER};
    uint64_t bits;
    memcpy(&bits, &d, 8);
    for (int i = 7; i >= 0; --i)
        b.push_back(uint8_t(bits >> (8 * i)));
    return b;
}

// One event: a type byte, a 4-byte big-endian length that counts the data alone, then the data. An
// event without data is therefore 5 bytes: event(11, {}) gives 11, 0, 0, 0, 0.
Bytes event(uint8_t type, const Bytes& data)
{
    Bytes e{type};
    Bytes length = be32(uint32_t(data.size()));
    e.insert(e.end(), length.begin(), length.end());
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The header is the name followed by three 32-bit words, with the flags in the middle one; for
// "room" that is 6 + 12 = 18 bytes. The events follow back to back with no count, so a reader
// finds the end only from the message length.
Bytes soPayload(const std::string& name, uint32_t flags, const std::vector<Bytes>& events)
{
    Bytes out = concat({name16(name), be32(0), be32(flags), be32(0)});
    for (const Bytes& e : events)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

RtmpMessagePtr soMessage(const Bytes& payload)
{
    auto m = std::make_unique<RtmpMessageBuffer>(RTMP_MSG_AMF0_SHARED_OBJECT, 0, 0);
    m->append(payload.data(), uint32_t(payload.size()));
    return m;
}

// An event as the server took it from a client, with the type and length bytes already stripped
// from the data.
struct ReceivedEvent {
    uint8_t type;
    Bytes data;
};

// The server's object "room": properties by name, the clients that use it.
class SharedObjectServer {
public:
    SharedObjectServer()
        : server([this](TestRtmpConnection& c, RtmpMessageBuffer& m) { handle(c, m); })
    {
    }

    // Returns a copy made under the lock, so a test can index it while the server goes on
    // recording. A connection that has sent no events yet gives an empty list.
    std::vector<ReceivedEvent> eventsFrom(TestRtmpConnection* c)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received[c];
    }

    TestRtmpServer server;

private:
    void handle(TestRtmpConnection& c, RtmpMessageBuffer& m)
    {
        // Only "connect" is answered, with the transaction id 1 and the success status; other
        // commands are read and ignored.
        if (m.type == RTMP_MSG_AMF0_COMMAND) {
            AmfStream in(m.data(), m.length());
            std::string name;
            in.readString(name);
            if (name == "connect") {
                AmfCommand reply;
                reply.setTransactionId(1);
                reply.addStatus("status", "NetConnection.Connect.Success", "ok", nullptr);
                c.send(reply.buildCommandMessage());
            }
            return;
        }
        if (m.type != RTMP_MSG_AMF0_SHARED_OBJECT)
            return;
        const uint8_t* p = m.data();
        size_t nameLength = readBE(p, 2);
        std::string so(reinterpret_cast<const char*>(p + 2), nameLength);
        // Skips the name with its length bytes and the three header words: for "room", 2 + 4 + 12
        // puts the first event at 18.
        size_t pos = 2 + nameLength + 12;
        while (pos + 5 <= m.length()) {
            uint8_t type = p[pos];
            uint32_t length = uint32_t(readBE(p + pos + 1, 4));
            Bytes data(p + pos + 5, p + pos + 5 + length);
            pos += 5 + length;
            // Taken for each event and held through onEvent, so recording an event and acting on
            // it are one step to the tests: once eventsFrom shows an event, its replies have been
            // handed to send and the users list is up to date.
            std::lock_guard<std::mutex> lock(mutex);
            received[&c].push_back({type, data});
            onEvent(c, so, type, data);
        }
    }

    static uint64_t readBE(const uint8_t* p, int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v = (v << 8) | p[i];
        return v;
    }

    // Runs with the mutex held, which also guards users. Property values are not stored here: a
    // change is only passed on to the clients in users at that moment, so a client must have sent
    // its use before a change to hear of it.
    void onEvent(TestRtmpConnection& c, const std::string& so, uint8_t type, const Bytes& data)
    {
        if (type == 1) { // use
            users.push_back(&c);
            // Sent before the use success: the client must ignore it.
            c.send(soMessage(soPayload(so, 0, {event(4, concat({name16("early"), amfNumber(1)}))})));
            c.send(soMessage(soPayload(so, 0, {event(11, {})})));
            return;
        }
        if (type == 3) { // request change: name, value
            size_t n = readBE(data.data(), 2);
            std::string property(data.begin() + 2, data.begin() + 2 + long(n));
            // The value has no length of its own; it is what remains of the event after the name.
            // For "color" set to "red", 7 bytes of name leave 6 bytes of value.
            Bytes value(data.begin() + 2 + long(n), data.end());
            if (property.compare(0, 4, "hold") == 0)
                return; // never confirmed
            // The requester gets a success (5) that carries only the name, since it already has
            // the value; the other users get a change (4) with name and value.
            for (TestRtmpConnection* other : users) {
                if (other == &c)
                    other->send(soMessage(soPayload(so, 0, {event(5, name16(property))})));
                else
                    other->send(soMessage(soPayload(so, 0, {event(4, concat({name16(property), value}))})));
            }
            return;
        }
        // The data is relayed unread, and the sender is among the receivers.
        if (type == 6) // send message: to every user
            for (TestRtmpConnection* other : users)
                other->send(soMessage(soPayload(so, 0, {event(6, data)})));
    }

    std::mutex mutex;
    std::vector<TestRtmpConnection*> users;
    std::map<TestRtmpConnection*, std::vector<ReceivedEvent>> received;
};

class RecordingObjectSink : public ISharedObjectSink {
public:
    // For the codes "change" and "reject" the tests expect the value the property had before the
    // event, not the new one; that must be read with getProperty.
    struct Sync {
        std::string code, name;
        Bytes value;
    };
    void onMessage(const char* method, const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back({method, Bytes(data, data + length)});
    }
    void onSync(const SharedObjectSyncEvent* e) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        syncs.push_back({e->code, e->name, Bytes(e->value, e->value + e->valueLength)});
    }
    // Polls for about 5 seconds (500 turns of 10 ms). It searches everything recorded so far and
    // takes the oldest match without removing it, so a second wait for the same code and name
    // returns at once with the first event. On a timeout out is left untouched.
    bool waitFor(const std::string& code, const std::string& name, Sync* out = nullptr)
    {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                for (const Sync& s : syncs)
                    if (s.code == code && s.name == name) {
                        if (out != nullptr)
                            *out = s;
                        return true;
                    }
            }
            // The lock's block has ended here, so the sink can record while this thread sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::mutex mutex;
    std::vector<Sync> syncs;
    std::vector<std::pair<std::string, Bytes>> messages;
};

// Tests the condition before the deadline, so it runs at least once even with no time left. No
// lock is held around done; a condition that reads shared data has to lock for itself.
template <typename F>
bool eventually(F done, int milliseconds = 5000)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A ping from the server and the client's answer: everything the server
// sent before the ping has been taken by the client, and what the client
// sent before its answer has reached the server.
bool pingRoundTrip(TestRtmpConnection* c)
{
    // Read before the ping goes out; read afterwards, a quick answer could already be counted and
    // the wait would run to its timeout.
    const int before = c->pingResponses.load();
    c->ping();
    return eventually([&] { return c->pingResponses.load() > before; });
}

TEST(WdxSharedObjectTest, TwoClientsUseChangeConfirmRejectSendAndClear)
{
    SharedObjectServer so;
    ClientRig a, b;
    ASSERT_TRUE(a.connect(so.server.url("app")));
    ASSERT_TRUE(b.connect(so.server.url("app")));
    RecordingObjectSink sinkA, sinkB;
    ISharedObject* roomA = a.connection->createSharedObject("room", 0, &sinkA);
    ISharedObject* roomB = b.connection->createSharedObject("room", 0, &sinkB);
    ASSERT_TRUE(roomA->use());
    ASSERT_TRUE(eventually([&] { return so.server.connectionCount() == 2; }));
    // Connection 0 is A's because a finished connecting before b began.
    TestRtmpConnection* serverA = so.server.connection(0);
    ASSERT_TRUE(eventually([&] { return !so.eventsFrom(serverA).empty(); }));
    ASSERT_TRUE(roomB->use());
    TestRtmpConnection* serverB = so.server.connection(1);
    // The server records and handles an event under one lock, so B's use showing here means B is
    // in the users list. Without this wait A's change below could be handled first and never reach
    // B.
    ASSERT_TRUE(eventually([&] { return !so.eventsFrom(serverB).empty(); }));
    EXPECT_EQ(so.eventsFrom(serverA)[0].type, 1);
    EXPECT_TRUE(so.eventsFrom(serverA)[0].data.empty());

    // A change sent before the use success was ignored.
    uint8_t buffer[64];
    ASSERT_TRUE(pingRoundTrip(serverA));
    EXPECT_EQ(roomA->getProperty("early", buffer, sizeof buffer), 0u);

    // A sets a value: A gets "success", B a "change" of a property new to it.
    Bytes red = amfString("red");
    ASSERT_TRUE(roomA->setProperty("color", red.data(), uint32_t(red.size())));
    RecordingObjectSink::Sync sync;
    ASSERT_TRUE(sinkA.waitFor("success", "color"));
    ASSERT_TRUE(sinkB.waitFor("change", "color", &sync));
    // The property is new to B, so the old value reported with the change is undefined.
    EXPECT_EQ(sync.value, Bytes{AMF_UNDEFINED});
    EXPECT_EQ(roomB->getProperty("color", buffer, sizeof buffer), red.size());
    EXPECT_EQ(Bytes(buffer, buffer + red.size()), red);
    // A buffer one byte too short yields 0, not a truncated value.
    EXPECT_EQ(roomB->getProperty("color", buffer, uint32_t(red.size() - 1)), 0u);
    Bytes request = so.eventsFrom(serverA).back().data;
    EXPECT_EQ(request, concat({name16("color"), red}));

    // B changes it back: A had it confirmed, so A sees "reject" with its old value.
    Bytes blue = amfString("blue");
    ASSERT_TRUE(roomB->setProperty("color", blue.data(), uint32_t(blue.size())));
    // The server sends A the same kind of event (4) that B got for the first change. It is
    // reported as "reject" because A held a confirmed value, and A's copy then takes B's: "blue"
    // encodes to 7 bytes against 6 for "red".
    ASSERT_TRUE(sinkA.waitFor("reject", "color", &sync));
    EXPECT_EQ(sync.value, red);
    EXPECT_EQ(roomA->getProperty("color", buffer, sizeof buffer), blue.size());

    // Two changes before the server confirms the first: one request.
    size_t before = so.eventsFrom(serverA).size();
    Bytes one = amfNumber(1), two = amfNumber(2);
    ASSERT_TRUE(roomA->setProperty("hold", one.data(), uint32_t(one.size())));
    ASSERT_TRUE(roomA->setProperty("hold", two.data(), uint32_t(two.size())));
    // A second request would have been sent before the ping's answer, so after the round trip it
    // would already be in the server's list and the count below would be off.
    ASSERT_TRUE(pingRoundTrip(serverA));
    EXPECT_EQ(so.eventsFrom(serverA).size(), before + 1);
    EXPECT_EQ(roomA->getProperty("hold", buffer, sizeof buffer), two.size());

    // Bytes that hold no whole value: refused, nothing sent.
    Bytes truncated = {AMF_STRING, 0, 9, 'a'};
    EXPECT_FALSE(roomA->setProperty("bad", truncated.data(), uint32_t(truncated.size())));
    EXPECT_FALSE(roomA->setProperty("bad", nullptr, 0));

    // A message through the object reaches both clients.
    Bytes args = amfString("hi");
    ASSERT_TRUE(roomA->send("greet", args.data(), uint32_t(args.size())));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(sinkB.mutex);
        return !sinkB.messages.empty();
    }));
    EXPECT_EQ(sinkB.messages[0].first, "greet");
    EXPECT_EQ(sinkB.messages[0].second, args);

    // The server clears A's copy.
    serverA->send(soMessage(soPayload("room", 0, {event(8, {})})));
    ASSERT_TRUE(eventually([&] { return roomA->getProperty("color", buffer, sizeof buffer) == 0; }));
    EXPECT_GT(roomB->getProperty("color", buffer, sizeof buffer), 0u);

    // The server's "close": the object stays but answers false and 0.
    AmfCommand close;
    close.setName("close");
    serverB->send(close.buildCommandMessage());
    ASSERT_TRUE(b.sink.waitFor("NetConnection.Connect.Closed"));
    // The registry is emptied right after the status is reported.
    EXPECT_TRUE(eventually([&] { return !roomB->use(); }));
    EXPECT_EQ(roomB->getProperty("color", buffer, sizeof buffer), 0u);
    EXPECT_FALSE(roomB->setProperty("color", red.data(), uint32_t(red.size())));
    EXPECT_FALSE(roomB->send("greet", args.data(), uint32_t(args.size())));
}

TEST(WdxSharedObjectTest, RefusedNamesAndSharedStates)
{
    // Two dots are refused only as a whole path component: "../x" and "/../x/y" fail, while
    // "/..abc" passes.
    const std::pair<const char*, bool> names[] = {
        {"room", true},   {"a//b", false},  {"../x", false}, {"/../x/y", false}, {"/..abc", true},
        {"x#y", false},   {"a:b", false},   {"tab\there", false}, {"", false},   {"a/b", true},
    };
    for (const auto& [name, allowed] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rtmpSharedObjectNameAllowed(name), allowed);
    }

    RecordingSink sink;
    WdxNetConnection connection(&sink);
    RecordingObjectSink objectSink;
    // A refused name still yields an object, not null; the refusal shows in its methods answering
    // false and 0.
    ISharedObject* refused = connection.createSharedObject("a//b", 0, &objectSink);
    EXPECT_FALSE(refused->use());
    EXPECT_EQ(refused->getProperty("x", nullptr, 0), 0u);
    ISharedObject* badFlag = connection.createSharedObject("room", 2, &objectSink);
    EXPECT_FALSE(badFlag->use());
    auto* first = static_cast<WdxSharedObject*>(connection.createSharedObject("room", 0, &objectSink));
    auto* same = static_cast<WdxSharedObject*>(connection.createSharedObject("room", 0, &objectSink));
    auto* persistent = static_cast<WdxSharedObject*>(connection.createSharedObject("room", 1, &objectSink));
    // Objects with the same name and persistence share one state; the persistent "room" is a
    // separate object with its own.
    EXPECT_EQ(first->state(), same->state());
    EXPECT_NE(first->state(), persistent->state());
    // The argument 1 turns into the flag value 2, the one soPayload puts in the header for the
    // "other persistence" case of the next test.
    EXPECT_EQ(persistent->state()->flags(), 2u);
    connection.deleteSharedObject(same);
    // What remains is the plain "room", still used by first, and the persistent one; the two
    // refused objects add nothing to the count.
    EXPECT_EQ(connection.core().sharedObjects().size(), 2u);
}

TEST(WdxSharedObjectTest, MalformedMessagesAreDroppedWhole)
{
    // The registry is driven directly, with no connection or server, so the sink is called on this
    // thread and can be read without its lock.
    RtmpSharedObjectRegistry registry;
    RecordingObjectSink sink;
    RtmpSharedObjectStatePtr state = registry.findOrCreate("room", "rtmp://h/app", false, nullptr, &sink);
    // The use success has to come before the change, because a change is ignored while the state
    // still awaits it.
    Bytes good = soPayload("room", 0, {event(11, {}), event(4, concat({name16("x"), amfNumber(5)}))});
    // Apart from the cut header (10 of its 18 bytes), each payload starts with a valid use
    // success, so a state still awaiting it shows that nothing was applied before the bad part was
    // met. The overlong event announces 256 bytes and has none; the name announces 50 and has one;
    // the number has one of its 8 bytes.
    struct Case {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"header cut", Bytes(good.begin(), good.begin() + 10)},
        {"event longer than the message", concat({soPayload("room", 0, {event(11, {})}), Bytes{4, 0, 0, 1, 0}})},
        {"property name past its event", soPayload("room", 0, {event(11, {}), event(4, Bytes{0, 50, 'x'})})},
        {"value cut", soPayload("room", 0, {event(11, {}), event(4, concat({name16("x"), Bytes{AMF_NUMBER, 1}}))})},
        {"other object", soPayload("hall", 0, {event(11, {}), event(4, concat({name16("x"), amfNumber(5)}))})},
        {"other persistence", soPayload("room", 2, {event(11, {}), event(4, concat({name16("x"), amfNumber(5)}))})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry.onMessage("rtmp://h/app", c.payload.data(), uint32_t(c.payload.size()));
        EXPECT_TRUE(sink.syncs.empty());
        ZQMutexLock lock(state->lock);
        EXPECT_TRUE(state->awaitingUseSuccess);
    }
    registry.onMessage("rtmp://h/app", good.data(), uint32_t(good.size()));
    // The use success by itself reports nothing, so the change is the only entry.
    ASSERT_EQ(sink.syncs.size(), 1u);
    EXPECT_EQ(sink.syncs[0].code, "change");
    EXPECT_EQ(sink.syncs[0].value, Bytes{AMF_UNDEFINED});

    // Remove and success of a requested null value, reported newest first.
    {
        // Puts the property in as though its request were sent and unanswered. The block releases
        // the lock before the registry handles the next message.
        ZQMutexLock lock(state->lock);
        RtmpSharedObjectProperty p;
        p.name = "gone";
        p.value = {AMF_NULL};
        p.state = RtmpSharedObjectProperty::REQUESTED;
        state->properties.push_back(p);
    }
    sink.syncs.clear();
    // The removal comes first in the message, yet its "delete" is expected second.
    Bytes next = soPayload("room", 0, {event(9, name16("x")), event(5, name16("gone"))});
    registry.onMessage("rtmp://h/app", next.data(), uint32_t(next.size()));
    ASSERT_EQ(sink.syncs.size(), 2u);
    EXPECT_EQ(sink.syncs[0].code, "success");
    EXPECT_EQ(sink.syncs[1].code, "delete");
    ZQMutexLock lock(state->lock);
    // Confirming a null value takes the property out of the list, whereas the property removed by
    // the server keeps its entry.
    EXPECT_EQ(state->find("gone"), nullptr);
    EXPECT_NE(state->find("x"), nullptr);
}

} // namespace
