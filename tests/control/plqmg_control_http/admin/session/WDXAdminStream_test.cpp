// The log streams through connected sessions: play arguments, createStream
// ids, two subscribers on their own stream ids, timed stops and the ends
// of a subscription.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/control/plqmg_control_http/admin/session/AdminSessionTestSupport.h"
#include "tests/WaitSupport.h"

using namespace adminsession;

namespace {

ZQAmfValue boolean(bool b)
{
    ZQAmfValue v;
    v.setBoolean(b);
    return v;
}

ZQCommand command(const char* name, double id, const std::vector<ZQAmfValue>& args)
{
    ZQCommand c;
    c.setMethodName(ZQMBString(name));
    c.transactionId().setNumber(id);
    c.commandObject().setNull();
    for (const ZQAmfValue& a : args)
        c.addArg(a);
    return c;
}

plq::ZQMessagePtr logMessage(const char* stream, const char* text)
{
    ZQCommand c;
    c.setMethodName(ZQMBString("onLog"));
    ZQDataArrayPtr object(new ZQDataArray());
    object->append("stream", ZQAmfValue(stream));
    object->append("text", ZQAmfValue(text));
    c.commandObject().setContainer(object.Ptr(), ZQAmfValue::OBJECT);
    return c.toMessage();
}

struct Connected {
    explicit Connected(FakeServices& services) : rig(services)
    {
        ZQCommand connect =
            connectCommand("rtmp://127.0.0.1:2222/admin", {ZQAmfValue("admin"), ZQAmfValue("secret")});
        rig.send(connect);
    }
    WDXAdminStreamMgr& manager()
    {
        return *rig.session->getVHost()->getStreamManager();
    }
    // The onLog messages received, with their stream ids.
    std::vector<uint32_t> logIds()
    {
        rig.flush();
        std::vector<uint32_t> ids;
        for (auto& m : rig.commands()) {
            ZQCommand c(*m.Ptr());
            if (std::string(c.getMethodName()) == "onLog")
                ids.push_back(m->getStreamId());
        }
        return ids;
    }
    SessionRig rig;
};

std::string lastDescription(SessionRig& rig)
{
    std::vector<plq::ZQMessagePtr> replies = rig.commands();
    if (replies.empty())
        return "";
    ZQCommand c(*replies.back().Ptr());
    const ZQAmfValue& a = c.getArg(0);
    return a.isContainer() ? a.getObject()->get("description").getString() : "";
}

} // namespace

TEST(WDXAdminStream, PlayArguments)
{
    struct Case {
        const char* label;
        std::vector<ZQAmfValue> args;
        bool subscribes;
        const char* description; // "" when no reply
    } cases[] = {
        {"no slash, start -1", {ZQAmfValue("logs/system"), number(-1)}, true, ""},
        {"capitals, start -2", {ZQAmfValue("/LOGS/ACCESS"), number(-2)}, true, ""},
        {"application", {ZQAmfValue("/logs/application/x"), number(-1)}, true, ""},
        {"application prefix in capitals", {ZQAmfValue("/LOGS/APPLICATION/x"), number(-1)}, false,
         "/LOGS/APPLICATION/x is not a log stream."},
        {"no start", {ZQAmfValue("/logs/system")}, false, "Invalid arguments for play."},
        {"start 0", {ZQAmfValue("/logs/system"), number(0)}, false, "Invalid start for log stream /logs/system."},
        {"duration 0", {ZQAmfValue("/logs/system"), number(-1), number(0)}, false, ""},
        {"not a log", {ZQAmfValue("movie"), number(-1)}, false, "movie is not a log stream."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServices services;
        Connected conn(services);
        size_t before = conn.rig.commands().size();
        ZQCommand play = command("play", 0, c.args);
        conn.rig.send(play, 5);
        if (*c.description == 0)
            EXPECT_EQ(conn.rig.commands().size(), before);
        else
            EXPECT_EQ(lastDescription(conn.rig), c.description);
        conn.manager().onLogMessage(logMessage(c.label[0] == 'c' ? "/logs/access" : "/logs/system", "x"));
        conn.manager().onLogMessage(logMessage("/logs/application/X", "x"));
        EXPECT_EQ(conn.logIds().size(), c.subscribes ? 1u : 0u);
    }
}

TEST(WDXAdminStream, CreateStreamIdsGrowAcrossSessions)
{
    FakeServices services;
    Connected a(services);
    Connected b(services);
    ZQCommand create = command("createStream", 2, {});
    a.rig.send(create);
    b.rig.send(create);
    ZQCommand ra(*a.rig.commands().back().Ptr());
    ZQCommand rb(*b.rig.commands().back().Ptr());
    EXPECT_EQ(std::string(ra.getMethodName()), "_result");
    EXPECT_EQ(rb.getArg(0).getInt(), ra.getArg(0).getInt() + 1);
}

TEST(WDXAdminStream, TwoSubscribersEachOnTheirOwnId)
{
    FakeServices services;
    Connected one(services);
    Connected two(services);
    ZQCommand play = command("play", 0, {ZQAmfValue("/logs/system"), number(-1)});
    one.rig.send(play, 4);
    two.rig.send(play, 9);
    ASSERT_EQ(&one.manager(), &two.manager());
    // Again on the same id adds nothing.
    one.rig.send(play, 4);
    one.manager().onLogMessage(logMessage("/LOGS/SYSTEM", "first"));
    EXPECT_EQ(one.logIds(), std::vector<uint32_t>{4});
    EXPECT_EQ(two.logIds(), std::vector<uint32_t>{9});

    // Ends: play(false), deleteStream of the id, and closeStream.
    ZQCommand stop = command("play", 0, {boolean(false)});
    one.rig.send(stop, 4);
    ZQCommand badDelete = command("deleteStream", 0, {number(0)});
    two.rig.send(badDelete, 9);
    EXPECT_EQ(lastDescription(two.rig), "Invalid arguments for deleteStream.");
    ZQCommand del = command("deleteStream", 0, {number(9)});
    two.rig.send(del, 0);
    one.manager().onLogMessage(logMessage("/logs/system", "second"));
    EXPECT_EQ(one.logIds().size(), 1u);
    EXPECT_EQ(two.logIds().size(), 1u);
    one.manager().removeIdleStreams();
    EXPECT_EQ(one.manager().streamCount(), 0u);
}

TEST(WDXAdminStream, TimedStopAndDetachEndSubscriptions)
{
    FakeServices services;
    Connected conn(services);
    ZQCommand timed = command("play", 0, {ZQAmfValue("/logs/system"), number(-1), number(1)});
    conn.rig.send(timed, 4);
    ZQCommand open = command("play", 0, {ZQAmfValue("/logs/access"), number(-1), number(60)});
    conn.rig.send(open, 5);
    WDXAdminStreamMgr& manager = conn.manager();
    kvrtest::waitUntil("the timed stream idle", [&] {
        manager.removeIdleStreams();
        return manager.streamCount() == 1;
    }, std::chrono::seconds(20), std::chrono::milliseconds(20));
    EXPECT_EQ(manager.streamCount(), 1u);
    manager.onLogMessage(logMessage("/logs/system", "after stop"));
    manager.onLogMessage(logMessage("/logs/access", "still playing"));
    EXPECT_EQ(conn.logIds(), std::vector<uint32_t>{5});
    // The connection's end cancels the 60 s stop and ends the subscription.
    conn.rig.session->detach();
    manager.removeIdleStreams();
    EXPECT_EQ(manager.streamCount(), 0u);
}
