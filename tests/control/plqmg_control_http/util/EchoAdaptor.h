// A listening adaptor that echoes every byte it reads (blocking write by
// identifier, as the administration server sends), counting its up-calls.
// Shared by the engine tests, their child process and the benchmark.
#ifndef KVR_TESTS_CONTROL_UTIL_ECHOADAPTOR_H
#define KVR_TESTS_CONTROL_UTIL_ECHOADAPTOR_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "PLQMGUtils/ZQBuffer.h"
#include "control/plqmg_control_http/util/ZQProtocolAdaptor.h"

// Sends what arrives on a connection back on the same connection and keeps the books a test checks
// afterwards. A channel carries its connection id and its own disconnect count, while the adaptor
// keeps totals and the set of open ids under one mutex. Channel creation and disconnect update
// these and signal the condition variable, which wakes waitFor.
class EchoChannel : public ZQObject {
public:
    explicit EchoChannel(int32_t id) : m_id(id) {}
    int32_t m_id;
    std::atomic<int> m_disconnects{0};
};

class EchoAdaptor : public ZQProtocolAdaptor {
public:
    EchoAdaptor() : ZQProtocolAdaptor(u"EchoAdaptor") {}
    ~EchoAdaptor() override { stop(); }

    ZQObjectPtr createChannel(int32_t id, ZQObjectPtr*, bool, int) override
    {
        // A refused connection leaves before the bookkeeping, so m_created counts granted channels
        // only.
        if (m_refuseChannels)
            return ZQObjectPtr();
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_created;
        m_ids.insert(id);
        m_changed.notify_all();
        return ZQObjectPtr(new EchoChannel(id));
    }
    bool onConnect(const ZQObjectPtr&) override { return true; }
    void disconnect(const ZQObjectPtr& channel) override
    {
        auto* c = static_cast<EchoChannel*>(channel.Ptr());
        c->m_disconnects.fetch_add(1);
        std::lock_guard<std::mutex> g(m_mutex);
        ++m_disconnected;
        // Two disconnects of one channel give m_disconnected 2 and m_doubleDisconnects 1.
        if (c->m_disconnects.load() > 1)
            ++m_doubleDisconnects;
        m_ids.erase(c->m_id);
        m_changed.notify_all();
    }
    bool queueRead(const ZQObjectPtr& channel) override
    {
        return readAsync(static_cast<EchoChannel*>(channel.Ptr())->m_id);
    }
    bool queueWrite(const ZQObjectPtr&) override { return true; }
    void onReadComplete(const ZQObjectPtr& channel, const ZQBuffer& buffer, uint32_t bytes) override
    {
        // Counted before the echo is written, so a peer that has its bytes back finds them in the
        // total.
        m_bytesIn.fetch_add(bytes);
        if (m_echo)
            write(static_cast<EchoChannel*>(channel.Ptr())->m_id, buffer.begin(), buffer.length(), 1);
    }
    void onWriteComplete(const ZQObjectPtr&, uint32_t) override {}
    ZQObjectPtr createTransport(const ZQString&, const ZQObjectPtr&) override { return ZQObjectPtr(); }
    bool canGC(const ZQObjectPtr&) override { return m_canGC.load(); }

    // Waits up to seconds for pred (under the adaptor's mutex).
    template <class P>
    bool waitFor(P pred, int seconds = 30)
    {
        // Polled as well, for conditions no up-call signals.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::unique_lock<std::mutex> g(m_mutex);
        // pred runs with m_mutex held: it may read the counters and m_ids directly but must not
        // lock the mutex again. It is tried before the deadline is checked, so even waitFor(pred,
        // 0) evaluates it once.
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            m_changed.wait_for(g, std::chrono::milliseconds(5));
        }
        return true;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_created = 0;
    int m_disconnected = 0;
    int m_doubleDisconnects = 0;
    std::set<int32_t> m_ids;
    std::atomic<uint64_t> m_bytesIn{0};
    std::atomic<bool> m_canGC{true};
    // Like m_refuseChannels, read by the up-calls without the mutex, so set it before connections
    // come in.
    bool m_echo = true;
    bool m_refuseChannels = false;
};

#endif
