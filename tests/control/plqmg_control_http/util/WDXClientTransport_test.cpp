// The session transports: the null transport's forwarding by identifier,
// the client and server transports' hand-over to their sessions, and the
// calls each refuses with an assertion report.
#include "control/plqmg_control_http/util/WDXClientTransport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "PLQMGUtils/DiagnosticLogger.h"
#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQGatherBuffer.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/ZQAsyncIO.h"
#include "control/plqmg_control_http/util/ZQNullTransport.h"

namespace {

class AssertSink : public DiagnosticLoggerSink {
public:
    void write(const ZQString&, const char16_t* text, short) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::u16string(text).find(u"Assertion failed") != std::u16string::npos)
            ++count;
    }
    std::mutex mutex;
    int count = 0;
};

// An engine that records the id-based calls and answers as told.
class FakeEngine : public ZQAsyncIO {
public:
    ZQObjectPtr createChannel(int32_t, ZQObjectPtr*, bool, int) override { return ZQObjectPtr(); }
    bool onConnect(const ZQObjectPtr&) override { return true; }
    void disconnect(const ZQObjectPtr&) override {}
    bool queueRead(const ZQObjectPtr&) override { return true; }
    bool queueWrite(const ZQObjectPtr&) override { return true; }
    ZQObjectPtr createTransport(const ZQString&, const ZQObjectPtr&) override { return ZQObjectPtr(); }
    bool canGC(const ZQObjectPtr&) override { return true; }
    bool importConnection(ZQBuffer&, int) override { return false; }

    bool readAsync(int32_t id) override { return record("read", id); }
    bool writeAsync(int32_t id, const ZQGatherBuffer&) override { return record("gather", id); }
    bool writeAsync(int32_t id, const ZQBuffer&) override { return record("buffer", id); }
    bool close(int32_t id, bool graceful) override { return record(graceful ? "close" : "abort", id); }

    bool record(const char* what, int32_t id)
    {
        calls.push_back(std::string(what) + " " + std::to_string(id));
        return answer;
    }
    std::vector<std::string> calls;
    bool answer = true;
};

class FakeSession : public IWDXClientSession, public IWDXServerSession, public IWDXAdminClient {
public:
    explicit FakeSession(FakeEngine* engine) : engine(engine) {}
    // Both session interfaces are counted objects; one count serves here.
    long _use() override { return IWDXClientSession::_use(); }
    long _release() override { return IWDXClientSession::_release(); }

    void attachClient(int32_t id) override
    {
        calls.push_back("attach " + std::to_string(id));
        this->id = id;
        attached = true;
    }
    bool detach() override
    {
        calls.push_back("detach");
        return detachResult;
    }
    void onConnect(int32_t id) override
    {
        calls.push_back("connect " + std::to_string(id));
        this->id = id;
        attached = true;
    }
    bool onClose() override
    {
        calls.push_back("close");
        return detachResult;
    }
    void onData(const ZQBuffer& buffer, uint32_t count) override
    {
        calls.push_back("data " + std::to_string(count) + " " + std::to_string(buffer.length()));
    }
    IWDXAdminClient* getClient() override { return attached ? this : nullptr; }
    IMutex& getLock() override { return lock; }
    uint16_t getState() override { return state; }
    ZQAsyncIO* getEngine() override { return engine; }
    int32_t getConnectionId() override { return id; }
    bool queueNextRead() override
    {
        calls.push_back("next read");
        return engine->readAsync(id);
    }

    FakeEngine* engine;
    ZQThreadOnlyMutex lock;
    std::vector<std::string> calls;
    int32_t id = 0;
    uint16_t state = 0;
    bool attached = false;
    bool detachResult = true;
};

class Maker : public IWDXSessionMaker {
public:
    explicit Maker(FakeEngine* engine) : engine(engine) {}
    IWDXClientSession* newClientSession() override { return made = new FakeSession(engine); }
    IWDXServerSession* newServerSession() override { return made = new FakeSession(engine); }
    FakeEngine* engine;
    FakeSession* made = nullptr;
};

class SessionTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sink = new AssertSink;
        index = DiagnosticLogger::Instance()->registerSystemSink(DiagnosticLoggerSinkPtr(sink));
        ZQMemoryPtr block(new ZQMemory(64, nullptr));
        buffer.set(block, 0, 10);
    }
    void TearDown() override { DiagnosticLogger::Instance()->unregisterSystemSink(index); }
    int asserts()
    {
        std::lock_guard<std::mutex> lock(sink->mutex);
        return sink->count;
    }

    AssertSink* sink = nullptr;
    int index = -1;
    FakeEngine engine;
    ZQBuffer buffer;
    ZQGatherBuffer gather;
};

} // namespace

TEST_F(SessionTransportTest, NullTransportForwardsWithItsIdentifier)
{
    ZQNullTransportPtr t(new ZQNullTransport(-2147287040, &engine));
    EXPECT_TRUE(t->isNull());
    EXPECT_FALSE(t->isStreamSession());
    EXPECT_FALSE(t->isConnected());
    EXPECT_FALSE(t->close());
    EXPECT_TRUE(t->canGC());
    EXPECT_EQ(t->writeSync(buffer), -1);
    for (bool answer : {true, false}) {
        engine.answer = answer;
        EXPECT_EQ(t->queueWrite(gather), answer);
        EXPECT_EQ(t->queueWrite(buffer), answer);
        EXPECT_EQ(t->queueRead(), answer);
    }
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"gather -2147287040", "buffer -2147287040", "read -2147287040",
                                                      "gather -2147287040", "buffer -2147287040",
                                                      "read -2147287040"}));
    int before = asserts();
    EXPECT_FALSE(t->queueWrite());
    t->onReadComplete(buffer, 10);
    EXPECT_EQ(asserts(), before + 2);
    t->onWriteComplete(5);
    EXPECT_EQ(asserts(), before + 2);
    EXPECT_EQ(engine.calls.size(), 6u);

    EXPECT_TRUE(t->disconnect());
    EXPECT_EQ(t->getId(), 0);
    engine.answer = true;
    t->queueRead();
    EXPECT_EQ(engine.calls.back(), "read 0");
}

TEST_F(SessionTransportTest, ClientTransportHandsEverythingToItsSession)
{
    Maker maker(&engine);
    ZQTransportPtr t(new WDXClientTransport(&maker));
    FakeSession* s = maker.made;
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(t->isStreamSession());
    EXPECT_FALSE(t->isNull());
    // No client yet: not connected, nothing to close or read.
    EXPECT_FALSE(t->isConnected());
    EXPECT_FALSE(t->close());
    EXPECT_FALSE(t->queueRead());
    t->onConnect(-2147287039);
    EXPECT_FALSE(t->isConnected());
    s->state = IWDXAdminClient::STATE_CONNECTED;
    EXPECT_TRUE(t->isConnected());
    EXPECT_TRUE(t->queueRead());
    t->onReadComplete(buffer, 10);
    EXPECT_TRUE(t->close());
    s->detachResult = false;
    EXPECT_FALSE(t->disconnect());
    EXPECT_TRUE(t->onDisconnect());
    EXPECT_EQ(s->calls,
              (std::vector<std::string>{"attach -2147287039", "next read", "data 10 10", "detach"}));
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"read -2147287039", "close -2147287039"}));

    // Writes go through the session's own writer, never the transport.
    int before = asserts();
    EXPECT_FALSE(t->queueWrite());
    EXPECT_FALSE(t->queueWrite(gather));
    EXPECT_FALSE(t->queueWrite(buffer));
    t->onWriteComplete(3);
    EXPECT_EQ(asserts(), before + 4);
    EXPECT_EQ(engine.calls.size(), 2u);
    EXPECT_TRUE(t->canGC());
    EXPECT_EQ(t->writeSync(buffer), -1);
}

TEST_F(SessionTransportTest, ServerTransportHandsEverythingToItsServerSession)
{
    Maker maker(&engine);
    ZQTransportPtr t(new WDXServerTransport(&maker));
    FakeSession* s = maker.made;
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(t->isStreamSession());
    EXPECT_FALSE(t->isConnected());
    t->onConnect(7);
    s->state = IWDXAdminClient::STATE_CONNECTED;
    EXPECT_TRUE(t->isConnected());
    t->onReadComplete(buffer, 4);
    EXPECT_TRUE(t->queueRead());
    EXPECT_TRUE(t->disconnect());
    EXPECT_EQ(s->calls, (std::vector<std::string>{"connect 7", "data 4 10", "next read", "close"}));
    int before = asserts();
    EXPECT_FALSE(t->queueWrite(buffer));
    EXPECT_EQ(asserts(), before + 1);
}
