/*
 * Checks how a command handler answers its client: which replies are sent or dropped, when the
 * handler is taken out of the handler table, and that two racing replies send one message. A
 * handler is built from a request and a session; the stub session records the replies and leads to
 * a stub table that records the ids removed. The rules behind the answers are checked too: which
 * transaction ids count, what a result record holds, and when the list of reached cores runs
 * empty.
 */
#include "control/plqmg_control_http/common/IAdminCmdHandler.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Repeated removals are recorded as well, so the size of removed shows how often handlers left the
// table.
class RecordingTable : public IAdminHandlerTable {
public:
    bool removeCommandHandler(int requestId) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        removed.push_back(requestId);
        return true;
    }
    std::mutex m_mutex;
    std::vector<int> removed;
};

class RecordingSession : public IAdminReplySession {
public:
    explicit RecordingSession(RecordingTable* table) : m_table(table) {}
    bool send(const plq::ZQMessagePtr& reply) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sent.push_back(reply);
        return true;
    }
    IAdminHandlerTable* getHandlerTable() const override { return m_table; }
    std::mutex m_mutex;
    std::vector<plq::ZQMessagePtr> sent;

private:
    RecordingTable* m_table;
};

class NoopHandler : public IAdminCmdHandler {
public:
    using IAdminCmdHandler::IAdminCmdHandler;
    bool execute(plq::ZQMessagePtr) override { return true; }
};

plq::ZQMessagePtr request(const ZQAmfValue& transactionId)
{
    ZQCommand c;
    c.setMethodName("getKVRStatus");
    c.transactionId() = transactionId;
    return c.toMessage();
}

ZQAmfValue number(double d)
{
    ZQAmfValue v;
    v.setNumber(d);
    return v;
}

// Builds a success reply to pass to sendReply: the transaction id is copied from the handler's
// request and the record is the first argument.
plq::ZQMessagePtr resultReply(const IAdminCmdHandler& h)
{
    ZQCommand reply;
    reply.transactionId() = h.getRequest().getTransactionId();
    ZQAmfValue record;
    IAdminCmdHandler::buildResult(record, true, IAdminCmdHandler::SUCCESS_ID);
    reply.addArg(record);
    return reply.toMessage();
}

struct Fixture {
    // Declared before sessionPtr and so destroyed after it, since the session holds a plain
    // pointer to the table. session must likewise stay below sessionPtr, from which it is
    // initialized.
    RecordingTable table;
    IAdminReplySessionPtr sessionPtr;
    RecordingSession* session;
    Fixture() : sessionPtr(new RecordingSession(&table)), session(static_cast<RecordingSession*>(sessionPtr.Ptr())) {}
};

} // namespace

TEST(IAdminCmdHandlerTest, ReplyWithoutTransactionIdIsDroppedButLeavesTheTable)
{
    Fixture f;
    // Transaction id 0 counts as none. The result is then dropped, but the handler must still
    // leave the table, or it would stay there with nothing more to wait for.
    IAdminCmdHandlerPtr h(new NoopHandler(request(number(0)), f.sessionPtr));
    EXPECT_FALSE(h->hasTransactionId());
    EXPECT_STREQ(h->getMethod().toMultiByte().c_str(), "getKVRStatus");
    h->sendReply(resultReply(*h.Ptr()));
    EXPECT_TRUE(f.session->sent.empty());
    ASSERT_EQ(f.table.removed.size(), 1u);
    EXPECT_EQ(f.table.removed[0], h->hashCode());
    // Answered: a later error reply sends nothing and leaves the table alone.
    h->replyError("late");
    EXPECT_TRUE(f.session->sent.empty());
    EXPECT_EQ(f.table.removed.size(), 1u);

    IAdminCmdHandlerPtr e(new NoopHandler(request(number(0)), f.sessionPtr));
    // Unlike a result, an error is sent even without a transaction id. With a null text the record
    // has level, code and timestamp and no description.
    e->replyError(nullptr);
    ASSERT_EQ(f.session->sent.size(), 1u);
    ZQCommand reply(*f.session->sent[0].Ptr());
    EXPECT_STREQ(reply.getMethodName(), "_result");
    ZQDataArray* record = reply.getArg(0).getObject();
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->size(), 3);
    EXPECT_STREQ(record->get("level").getString(), "error");
    EXPECT_STREQ(record->get("code").getString(), "Request failed.");
    EXPECT_EQ(record->get("timestamp").getType(), ZQAmfValue::DATE);
}

// Refusing a method: a warning, an error result with the method's name,
// the table left; the session stays, so a refusal does not answer the
// handler and a later reply still goes out.
TEST(IAdminCmdHandlerTest, RefuseMethodAnswersAndKeepsTheSession)
{
    Fixture f;
    IAdminCmdHandlerPtr h(new NoopHandler(request(number(5)), f.sessionPtr));
    h->refuseMethod();
    ASSERT_EQ(f.session->sent.size(), 1u);
    ZQCommand reply(*f.session->sent[0].Ptr());
    EXPECT_STREQ(reply.getMethodName(), "_result");
    EXPECT_EQ(5.0, reply.getTransactionId().getNumber());
    ZQDataArray* record = reply.getArg(0).getObject();
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->get("level").getString(), "error");
    EXPECT_STREQ(record->get("code").getString(), "Request failed.");
    EXPECT_STREQ(record->get("description").getString(), "Method getKVRStatus is not permitted.");
    ASSERT_EQ(f.table.removed.size(), 1u);
    EXPECT_EQ(f.table.removed[0], h->hashCode());
    EXPECT_FALSE(h->isAnswered());
    h->replyError("later");
    EXPECT_EQ(f.session->sent.size(), 2u);
    EXPECT_TRUE(h->isAnswered());
    // Without a session: only the warning.
    h->refuseMethod();
    EXPECT_EQ(f.session->sent.size(), 2u);
    // One removal came from the first refusal and one from replyError; the refusal made after the
    // answer adds none.
    EXPECT_EQ(f.table.removed.size(), 2u);
}

TEST(IAdminCmdHandlerTest, TransactionIdForms)
{
    Fixture f;
    // The number 3 and the text "42" count as ids. 0.5 does not, having no whole part above zero,
    // nor does text that is not a number or a value that was not set.
    struct Case {
        ZQAmfValue id;
        bool present;
    } cases[] = {{number(3), true}, {number(0.5), false}, {ZQAmfValue("42"), true}, {ZQAmfValue("x1"), false},
                 {ZQAmfValue(), false}};
    for (Case& c : cases) {
        IAdminCmdHandlerPtr h(new NoopHandler(request(c.id), f.sessionPtr));
        EXPECT_EQ(h->hasTransactionId(), c.present);
    }
    IAdminCmdHandlerPtr a(new NoopHandler(request(number(1)), f.sessionPtr));
    IAdminCmdHandlerPtr b(new NoopHandler(request(number(1)), f.sessionPtr));
    EXPECT_GT(a->hashCode(), 0);
    // Both requests carry transaction id 1, so the hash code must come from something else:
    // removal from the table goes by it, and two handlers with one code could not be told apart.
    EXPECT_NE(a->hashCode(), b->hashCode());

    a->replyError("why");
    ZQCommand reply(*f.session->sent.back().Ptr());
    EXPECT_DOUBLE_EQ(reply.getTransactionId().getNumber(), 1);
    EXPECT_STREQ(reply.getArg(0).getObject()->get("description").getString(), "why");
}

TEST(IAdminCmdHandlerTest, RacingRepliesSendExactlyOne)
{
    // Which thread wins is up to the scheduler, hence several rounds, each with a new handler
    // because an answered one sends nothing more.
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        IAdminCmdHandlerPtr h(new NoopHandler(request(number(7)), f.sessionPtr));
        plq::ZQMessagePtr reply = resultReply(*h.Ptr());
        std::atomic<bool> go{false};
        std::thread t1([&] {
            // Both threads spin until go is set, so that neither gets a head start from being
            // created first.
            while (!go) {
            }
            h->sendReply(reply);
        });
        std::thread t2([&] {
            while (!go) {
            }
            h->replyError("timeout");
        });
        go = true;
        t1.join();
        t2.join();
        // The losing reply must neither send nor remove the handler again. Reading without the
        // locks is fine here, as both threads have been joined.
        EXPECT_EQ(f.session->sent.size(), 1u);
        EXPECT_EQ(f.table.removed.size(), 1u);
    }
}

TEST(IAdminCmdHandlerTest, ResultRecordsAndHelpers)
{
    ZQAmfValue out;
    ZQDataArray* record = IAdminCmdHandler::buildResult(out, true, IAdminCmdHandler::SUCCESS_ID);
    ASSERT_EQ(out.getType(), ZQAmfValue::OBJECT);
    ASSERT_EQ(record->size(), 3);
    EXPECT_STREQ(record->getName(0).c_str(), "level");
    EXPECT_STREQ(record->valueAt(0).getString(), "status");
    EXPECT_STREQ(record->getName(2).c_str(), "timestamp");
    // The time is in milliseconds: 1.0e12 is about 31.7 years from the epoch, which a present-day
    // clock passes, while a time in seconds, near 1.7e9, would fail.
    EXPECT_GT(record->valueAt(2).getDateMillis(), 1.0e12);
    // Given no data, addData creates an empty array, stores it in the record as "data" and returns
    // that same array, so filling it fills the record.
    ZQDataArray* data = IAdminCmdHandler::addData(nullptr, record);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size(), 0);
    EXPECT_EQ(record->get("data").getType(), ZQAmfValue::ECMA_ARRAY);
    EXPECT_EQ(record->get("data").getObject(), data);

    // An empty string passes because it holds no character that is not a digit; a caller that
    // needs a number must test for empty itself.
    EXPECT_TRUE(isDigitString(u""));
    EXPECT_TRUE(isDigitString(u"0123"));
    EXPECT_FALSE(isDigitString(u"12a"));

    Fixture f;
    IAdminCmdHandlerPtr h(new NoopHandler(request(number(1)), f.sessionPtr));
    // True is returned for the removal that empties the list: taking 2 from {2, 3} leaves 3 and
    // gives false, taking 3 then gives true. That single true lets a broadcast be answered once.
    h->addReachedCore(2);
    h->addReachedCore(3);
    EXPECT_FALSE(h->removeReachedCore(2));
    EXPECT_TRUE(h->removeReachedCore(3));
    // Once empty, a further removal (the same core, another one) empties
    // nothing and completes nothing.
    EXPECT_FALSE(h->removeReachedCore(3));
    EXPECT_FALSE(h->removeReachedCore(9));
}
