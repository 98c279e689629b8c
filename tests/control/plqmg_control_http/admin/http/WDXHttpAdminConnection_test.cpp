// The HTTP administration connection and its table: query decoding, reply
// routing by transaction id, records that waited while the connection was
// new, failAll and a closed transport, and the adaptor's table of kept
// connections (one per user and host, stale entries dropped).
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "control/plqmg_control_http/admin/WDXAdminAdaptor.h"
#include "control/plqmg_control_http/admin/http/WDXHttpAdminConnection.h"
#include "PLQMGUtils/ZQTime.h"
#include "tests/control/plqmg_control_http/admin/session/AdminSessionTestSupport.h"

using namespace adminsession;

namespace {

// A transport's record: the request with its id as transaction id.
class Record : public IWDXHttpRequest {
public:
    Record(int id, const char* method, const void* transport) : m_id(id), m_transport(transport)
    {
        ZQCommand c;
        c.setMethodName(ZQMBString(method));
        // The id serves both as hashCode and as transaction id, which lets replyTo(11) find the
        // record made with 11.
        c.transactionId().setNumber(double(id));
        c.commandObject().setNull();
        m_request = c.toMessage();
    }
    int hashCode() const override { return m_id; }
    plq::ZQMessagePtr getRequestMessage() const override { return m_request; }
    void complete(const plq::ZQMessagePtr& response) override
    {
        ++completions;
        this->response = response;
    }
    // Keeps the code alone, one entry per call, so comparing the whole vector also shows that fail
    // ran exactly once.
    void fail(const ZQMBString&, const ZQMBString& code, const ZQMBString&) override { failures.push_back(code.c_str()); }
    const void* getTransport() const override { return m_transport; }

    // A counter and not a flag, so that a second completion would be noticed.
    int completions = 0;
    plq::ZQMessagePtr response;
    std::vector<std::string> failures;

private:
    int m_id;
    const void* m_transport;
    plq::ZQMessagePtr m_request;
};

class RecordPtr : public ZQPtr<Record> {
public:
    RecordPtr(Record* ptr = nullptr) : ZQPtr<Record>(ptr) {}
};

// A bare command that carries just the transaction id. It has no method name, so the id is what
// routes it.
plq::ZQMessagePtr replyTo(int id)
{
    ZQCommand c;
    c.transactionId().setNumber(double(id));
    c.commandObject().setNull();
    return c.toMessage();
}

IWDXAdminIdentityPtr identity()
{
    return IWDXAdminIdentityPtr(new FakeIdentity(u"admin", u"_defaultRoot_", u"_defaultVHost_"));
}


} // namespace

TEST(WDXHttpAdminConnection, DecodeQueryText)
{
    struct Case {
        // Decoding makes a single pass: %2541 gives %41 and not A. An escape cut off by the end
        // refuses the whole text, as in x%4, while wrong digits in ab%zzcd end the text at ab.
        // Empty text is refused as well.
        const char* in;
        const char* out; // null: refused
    } cases[] = {
        {"%41", "A"}, {"a+b", "a b"}, {"x%4", nullptr}, {"%", nullptr}, {"ab%zzcd", "ab"},
        {"%2541", "%41"}, {"", nullptr}, {"plain", "plain"}, {"%e2%82%ac", "\xe2\x82\xac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The decoder takes a writable buffer, so the literal is copied together with its closing
        // zero, which the + 1 adds.
        std::vector<char> buffer(c.in, c.in + std::strlen(c.in) + 1);
        char* r = decodeQueryText(buffer.data());
        if (c.out == nullptr) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r, c.out);
        }
    }
    EXPECT_EQ(decodeQueryText(nullptr), nullptr);
}

TEST(WDXHttpAdminConnection, RoutingWaitingAndFailures)
{
    FakeServices services;
    // Without this the services would reply during submit. Switched off, records stay pending and
    // the test sends the replies by hand.
    services.answerCalls = false;
    WDXHttpAdminConnectionPtr connection(new WDXHttpAdminConnection(&services));
    // Just the address matters: it identifies the transport to which a record belongs.
    int transport = 0;
    RecordPtr first(new Record(11, "getKVRStatus", &transport));
    // New: the record waits; open dispatches it with no further request.
    EXPECT_TRUE(connection->submit(IWDXHttpRequestPtr(first.Ptr())));
    // An empty call list shows that submit queued the record without dispatching it, although it
    // returned true.
    EXPECT_TRUE(services.calls.empty());
    EXPECT_TRUE(connection->open(identity()));
    EXPECT_EQ(services.calls.back(), "dispatch getKVRStatus");
    // A connection opens once; the second call is refused.
    EXPECT_FALSE(connection->open(identity()));
    EXPECT_TRUE(connection->getVHost());

    // An unknown id changes nothing; the right one answers once.
    EXPECT_FALSE(connection->sendMessage(replyTo(7)));
    // The reply with id 7 must not use up the record that waits under 11.
    EXPECT_EQ(connection->pendingCount(), 1u);
    EXPECT_TRUE(connection->sendMessage(replyTo(11)));
    EXPECT_FALSE(connection->sendMessage(replyTo(11)));
    EXPECT_EQ(first->completions, 1);
    // Not a command message: refused.
    plq::ZQMessagePtr data = replyTo(11);
    data->setType(18);
    EXPECT_FALSE(connection->sendMessage(data));

    // failAll answers what is pending, in id order, and forgets it.
    RecordPtr a(new Record(21, "getKVRStatus", &transport));
    RecordPtr b(new Record(22, "getKVRStatus", &transport));
    connection->submit(IWDXHttpRequestPtr(a.Ptr()));
    connection->submit(IWDXHttpRequestPtr(b.Ptr()));
    connection->failAll("error", "kvr.request.expired", "");
    EXPECT_EQ(a->failures, std::vector<std::string>{"kvr.request.expired"});
    EXPECT_EQ(b->failures, std::vector<std::string>{"kvr.request.expired"});
    EXPECT_FALSE(connection->sendMessage(replyTo(21)));

    // A closed transport's records are forgotten; a late reply finds none.
    int other = 0;
    RecordPtr gone(new Record(31, "getKVRStatus", &transport));
    RecordPtr kept(new Record(32, "getKVRStatus", &other));
    connection->submit(IWDXHttpRequestPtr(gone.Ptr()));
    connection->submit(IWDXHttpRequestPtr(kept.Ptr()));
    // Records are matched by the transport's address: 31 was submitted with &transport and goes,
    // 32 with &other and still gets its reply.
    connection->dropTransport(&transport);
    EXPECT_FALSE(connection->sendMessage(replyTo(31)));
    EXPECT_TRUE(connection->sendMessage(replyTo(32)));
    // The dropped record was not completed, neither by the drop nor by the late reply.
    EXPECT_EQ(gone->completions, 0);
    EXPECT_EQ(connection->pendingCount(), 0u);
}

TEST(WDXHttpAdminConnection, ImmediateReplyAndReplyFunctions)
{
    FakeServices services;
    WDXHttpAdminConnectionPtr connection(new WDXHttpAdminConnection(&services));
    connection->open(identity());
    int transport = 0;
    RecordPtr r(new Record(5, "getKVRStatus", &transport));
    EXPECT_TRUE(connection->submit(IWDXHttpRequestPtr(r.Ptr())));
    // The services answer while submit is still running, so the connection has to register the
    // record before it dispatches it; otherwise the reply would find no entry for id 5.
    EXPECT_EQ(r->completions, 1);

    RecordPtr done(new Record(6, "x", &transport));
    RecordPtr refused(new Record(8, "nosuch", &transport));
    // From here on the two replies come from replyDone and replyRefused, not from the services.
    services.answerCalls = false;
    connection->submit(IWDXHttpRequestPtr(done.Ptr()));
    connection->submit(IWDXHttpRequestPtr(refused.Ptr()));
    // Both functions get the connection and the original request, and the reply reaches the record
    // with that request's transaction id.
    EXPECT_TRUE(replyDone(*connection.Ptr(), done->getRequestMessage()));
    EXPECT_TRUE(replyRefused(*connection.Ptr(), refused->getRequestMessage()));
    ZQCommand d(*done->response.Ptr());
    EXPECT_STREQ(d.getArg(0).getObject()->get("code").getString(), "Request succeeded.");
    ZQCommand f(*refused->response.Ptr());
    EXPECT_STREQ(f.getArg(0).getObject()->get("level").getString(), "error");
    // The method name in the text comes from the request, here nosuch.
    EXPECT_STREQ(f.getArg(0).getObject()->get("description").getString(), "Unknown method nosuch.");
}

TEST(WDXHttpAdminConnectionTable, StaleEntriesLeaveTheAdaptorsTable)
{
    char dir[] = "/tmp/kvr-httpconn-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string users = std::string(dir) + "/users.xml";
    std::ofstream(users) << "<Users/>";
    FakeServices services;
    WDXAdminAdaptor adaptor;
    // GetTime64 is divided by 1000 to get seconds, the unit in which the idle limit is counted.
    const int64_t now = int64_t(ZQTime::GetTime64() / 1000);
    // Adds a connection for admin on the given host and returns it, so the test can compare it
    // with what findSession yields.
    auto keep = [&](const char16_t* host, int64_t lastUse) {
        WDXHttpAdminConnectionPtr c(new WDXHttpAdminConnection(&services));
        // The stamps describe the users file as it is at this moment. Entries kept after the
        // rewrite below therefore match the new file, and idle can be dropped for its age alone.
        c->setFileStamps(wdxStampFiles({ZQString(users.c_str())}));
        c->touch(lastUse);
        adaptor.addHttpConnection(WDXAdminAdaptor::sessionKey(u"admin", host), ZQObjectPtr(c.Ptr()));
        return c;
    };
    WDXHttpAdminConnectionPtr one = keep(u"localhost", now);
    WDXHttpAdminConnectionPtr two = keep(u"vh1.example", now);
    // One entry per (user, host); the host without regard to case.
    EXPECT_EQ(static_cast<IWDXHttpAdminSession*>(one.Ptr()), adaptor.findSession(u"admin", u"LocalHost").Ptr());
    // Both sides are compared as pointers to the same interface, because a cast to a base may
    // change the address.
    EXPECT_EQ(static_cast<IWDXHttpAdminSession*>(two.Ptr()), adaptor.findSession(u"admin", u"vh1.example").Ptr());
    EXPECT_FALSE(adaptor.findSession(u"other", u"localhost"));

    // The users file changes: both entries go, and stay gone.
    std::ofstream(users) << "<Users><User/></Users>";
    EXPECT_FALSE(adaptor.findSession(u"admin", u"localhost"));
    EXPECT_FALSE(adaptor.findSession(u"admin", u"localhost"));
    // The second entry has its own stamps and is looked up separately, so the change must be
    // noticed for it too.
    EXPECT_FALSE(adaptor.findSession(u"admin", u"vh1.example"));

    // Idle past 30 minutes: gone; just inside: kept.
    keep(u"idle", now - WDXHttpAdminConnection::IDLE_SECONDS - 2);
    EXPECT_FALSE(adaptor.findSession(u"admin", u"idle"));
    // The last use lies 60 seconds inside the limit, which leaves a slow test run some room before
    // the entry would expire.
    WDXHttpAdminConnectionPtr fresh = keep(u"fresh", now - WDXHttpAdminConnection::IDLE_SECONDS + 60);
    EXPECT_EQ(static_cast<IWDXHttpAdminSession*>(fresh.Ptr()), adaptor.findSession(u"admin", u"fresh").Ptr());
    // The file goes first, because rmdir removes empty directories only.
    std::remove(users.c_str());
    rmdir(dir);
}
