// A listening adaptor that serves RTMP administration connections the way
// the administration adaptor does, for tests: each channel starts on a
// ZQNullTransport, the first bytes of a new connection switch it to a
// WDXClientTransport ("RTMPTransport"), whose session runs the tests' own
// TestSession (input stream and writer) and sends with the engine's
// blocking write by connection identifier.
#ifndef KVR_TESTS_CONTROL_HTTP_UTIL_ADMINTESTADAPTOR_H
#define KVR_TESTS_CONTROL_HTTP_UTIL_ADMINTESTADAPTOR_H

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "PLQMGUtils/ZQBuffer.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "control/plqmg_control_http/util/WDXClientTransport.h"
#include "control/plqmg_control_http/util/ZQNullTransport.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"
#include "tests/control/plqmg_control_http/util/chunk_test_session.h"

namespace chunkout {

// Turns the engine's up-calls on a connection into calls on whichever transport its channel holds
// at that moment. The adaptor is engine, channel factory and session maker at once: a connection's
// first read with data builds the client transport, tells it the connection id and hands it the
// same bytes. A session feeds its input to a TestSession, which has its own copy of the adaptor's
// message callback, and then writes the collected output back by connection id. Set the callbacks
// before clients connect, because a session copies them when it is made.
class AdminTestChannel : public ZQObject {
public:
    AdminTestChannel(int32_t id, ZQAsyncIO* engine) : id(id), transport(new ZQNullTransport(id, engine)) {}
    int32_t id;
    // Replaced once, on the first read, by the worker that runs it.
    ZQTransportPtr transport;
};

// The administration session and its client in one object.
class AdminTestSession : public IWDXClientSession, public IWDXAdminClient {
public:
    AdminTestSession(ZQAsyncIO* engine, uint8_t mode, std::function<void(TestSession&, ZQMessage&)> onMessage,
                     std::function<void(TestSession&)> onEnd)
        : m_engine(engine), m_session(mode), m_onEnd(std::move(onEnd))
    {
        m_session.onMessage = std::move(onMessage);
    }

    void attachClient(int32_t id) override
    {
        // The same mutex that getLock hands out, so a caller holding it sees id and state change
        // together.
        ZQMutexLock guard(m_lock);
        m_id = id;
        m_state = STATE_CONNECTED;
    }
    bool detach() override
    {
        ZQMutexLock guard(m_lock);
        // m_ended lets the end callback run at most once, however often detach is called. The
        // callback runs with m_lock held.
        if (m_onEnd && !m_ended)
            m_onEnd(m_session);
        m_ended = true;
        return true;
    }
    void onData(const ZQBuffer& buffer, uint32_t count) override
    {
        // The length passed on never exceeds the buffer: a count of 2000 on a buffer of 1536 bytes
        // gives 1536.
        bool keep = m_session.onData(buffer.begin(), count < buffer.length() ? count : buffer.length());
        // Output is written before keep is acted on, so an answer to the very input that ends the
        // session still reaches the engine ahead of the close.
        std::vector<uint8_t> out = m_session.takeOutput();
        if (!out.empty())
            m_engine->write(m_id, out.data(), unsigned(out.size()), 1);
        if (!keep)
            m_engine->close(m_id, true);
    }
    IWDXAdminClient* getClient() override
    {
        ZQMutexLock guard(m_lock);
        // Null until attachClient has set the state; after that the session is its own client.
        return m_state == STATE_CONNECTED ? this : nullptr;
    }

    IMutex& getLock() override { return m_lock; }
    uint16_t getState() override { return m_state; }
    ZQAsyncIO* getEngine() override { return m_engine; }
    int32_t getConnectionId() override { return m_id; }
    bool queueNextRead() override { return m_engine->readAsync(m_id); }

private:
    ZQThreadOnlyMutex m_lock;
    ZQAsyncIO* m_engine;
    int32_t m_id = 0;
    uint16_t m_state = 0;
    bool m_ended = false;
    TestSession m_session;
    std::function<void(TestSession&)> m_onEnd;
};

class AdminTestAdaptor : public ZQProtocolAdaptor, public IWDXSessionMaker {
public:
    explicit AdminTestAdaptor(uint8_t mode) : ZQProtocolAdaptor(u"AdminTestAdaptor"), m_mode(mode) {}
    // Stops the engine while this class's overrides and members still exist; once the base
    // destructor runs, an up-call could no longer reach them.
    ~AdminTestAdaptor() override { stop(); }

    std::function<void(TestSession&, ZQMessage&)> onMessage;
    std::function<void(TestSession&)> onEnd;
    std::atomic<int> switched{0};

    ZQObjectPtr createChannel(int32_t id, ZQObjectPtr*, bool, int) override
    {
        return ZQObjectPtr(new AdminTestChannel(id, this));
    }
    bool onConnect(const ZQObjectPtr&) override { return true; }
    void disconnect(const ZQObjectPtr& channel) override { transportOf(channel)->disconnect(); }
    bool queueRead(const ZQObjectPtr& channel) override { return transportOf(channel)->queueRead(); }
    bool queueWrite(const ZQObjectPtr& channel) override { return transportOf(channel)->queueWrite(); }
    void onReadComplete(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes) override
    {
        AdminTestChannel* c = static_cast<AdminTestChannel*>(channel.Ptr());
        if (c->transport->isNull() && bytes > 0) {
            // Every first byte is taken for the chunk stream here; the
            // administration adaptor also recognises HTTP.
            ZQObjectPtr made = createTransport(ZQString(u"RTMPTransport"), channel);
            // Also null when createTransport returned an empty pointer; the read is then dropped
            // and the channel keeps its old transport.
            ZQTransport* t = dynamic_cast<ZQTransport*>(made.Ptr());
            if (t == nullptr)
                return;
            c->transport = ZQTransportPtr(t);
            c->transport->onConnect(c->id);
            switched.fetch_add(1);
        }
        // Runs for the switching read too: those bytes are the start of the stream, and the new
        // transport would miss them otherwise.
        c->transport->onReadComplete(buffer, bytes);
    }
    void onWriteComplete(const ZQObjectPtr& channel, uint32_t bytes) override
    {
        transportOf(channel)->onWriteComplete(bytes);
    }
    ZQObjectPtr createTransport(const ZQString& name, const ZQObjectPtr&) override
    {
        if (name == ZQString(u"RTMPTransport"))
            return ZQObjectPtr(new WDXClientTransport(this));
        return ZQObjectPtr();
    }
    bool canGC(const ZQObjectPtr& channel) override { return transportOf(channel)->canGC(); }

    IWDXClientSession* newClientSession() override { return new AdminTestSession(this, m_mode, onMessage, onEnd); }
    IWDXServerSession* newServerSession() override { return nullptr; }

private:
    static ZQTransport* transportOf(const ZQObjectPtr& channel)
    {
        // A borrowed pointer, valid while the channel keeps this transport. The cast relies on
        // channels coming from createChannel.
        return static_cast<AdminTestChannel*>(channel.Ptr())->transport.Ptr();
    }

    uint8_t m_mode;
};

} // namespace chunkout

#endif
