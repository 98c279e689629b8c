// Messages between two processes: the inter-process queue against a POSIX
// message queue (mq_send/mq_receive) doing the same exchange.
//
// RoundTrip: one message to the peer and its answer back; the time per
// iteration is the round-trip latency. Stream: batches of 256 messages,
// each batch answered by one acknowledgement; items_per_second is the
// message rate. The number that matters is printed at the end: the queue's
// time over the POSIX queue's for each exchange (1.0 = as fast).
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "PLQMGUtils/ZQIpcQueue.h"

namespace {

const unsigned kHeapBytes = 1u << 20;
const int kBatch = 256;

enum : unsigned { kHello = 1, kPing = 2, kPong = 3, kItem = 4, kAck = 5, kQuit = 6 };

// Seconds per message of each exchange, filled in by the runs.
std::map<std::string, double> g_perMessage;

void record(const std::string& key, benchmark::State& state, double seconds, double messages)
{
    if (messages > 0)
        g_perMessage[key] = seconds / messages;
    (void)state;
}

// The member on either side: answers pings, acknowledges batches, counts.
class BenchQueue : public ZQIpcQueue {
public:
    BenchQueue(const std::string& name, const char* id)
        : ZQIpcQueue(ZQString(name.c_str()), kHeapBytes, -1, 1, ZQString(id), 0, nullptr, 0, 0)
    {
    }
    ~BenchQueue() override { stop(); }

    void onIpcMessage(int sender, unsigned type, unsigned, const unsigned char*, unsigned) override
    {
        switch (type) {
        case kPing:
            post(sender, kPong, 0);
            return;
        case kItem:
            if (++m_items % kBatch == 0)
                post(sender, kAck, 0);
            return;
        default:
            break;
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        if (type == kHello)
            m_peer = sender;
        ++m_seen[type];
        m_changed.notify_all();
    }

    // Waits until `count` messages of `type` have come in all.
    void waitFor(unsigned type, long count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_seen[type] >= count; });
    }
    int peer()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_peer;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<unsigned, long> m_seen;
    int m_peer = 0;
    long m_items = 0;
};

// A forked peer process that is a member of `name` until told to quit.
pid_t startQueuePeer(const std::string& name)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    {
        BenchQueue peer(name, "peer");
        peer.start();
        peer.post(ZQString(u"bench"), kHello, 0);
        peer.waitFor(kQuit, 1);
    }
    _exit(0);
}

void runQueue(benchmark::State& state, bool stream)
{
    const std::string name = "kvrbench.queue." + std::to_string(getpid());
    pid_t child = startQueuePeer(name);
    double seconds = 0;
    double messages = 0;
    {
        BenchQueue self(name, "bench");
        self.start();
        self.waitFor(kHello, 1);
        const int peer = self.peer();
        long answers = 0;
        for (auto _ : state) {
            auto t0 = std::chrono::steady_clock::now();
            if (stream) {
                for (int i = 0; i < kBatch; ++i) {
                    while (!self.post(peer, kItem, 0))
                        std::this_thread::yield(); // heap full: let the peer drain
                }
                self.waitFor(kAck, ++answers);
                messages += kBatch;
            } else {
                self.post(peer, kPing, 0);
                self.waitFor(kPong, ++answers);
                messages += 1;
            }
            seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        self.post(peer, kQuit, 0);
        waitpid(child, nullptr, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    record(stream ? "stream" : "roundtrip", state, seconds, messages);
}

struct MqPair {
    mqd_t toPeer;
    mqd_t toSelf;
    std::string a;
    std::string b;
};

MqPair openMq()
{
    MqPair q;
    q.a = "/kvrbench.mq." + std::to_string(getpid()) + ".a";
    q.b = "/kvrbench.mq." + std::to_string(getpid()) + ".b";
    struct mq_attr attr = {};
    attr.mq_maxmsg = 10;
    attr.mq_msgsize = 16;
    q.toPeer = mq_open(q.a.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    q.toSelf = mq_open(q.b.c_str(), O_RDWR | O_CREAT, 0600, &attr);
    return q;
}

void sendType(mqd_t q, unsigned type)
{
    char buf[16] = {};
    std::memcpy(buf, &type, sizeof type);
    mq_send(q, buf, sizeof buf, 0);
}

unsigned receiveType(mqd_t q)
{
    char buf[16];
    if (mq_receive(q, buf, sizeof buf, nullptr) < 0)
        return kQuit;
    unsigned type;
    std::memcpy(&type, buf, sizeof type);
    return type;
}

void runMq(benchmark::State& state, bool stream)
{
    MqPair q = openMq();
    if (q.toPeer == static_cast<mqd_t>(-1) || q.toSelf == static_cast<mqd_t>(-1)) {
        state.SkipWithError("mq_open failed");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        long items = 0;
        for (;;) {
            unsigned type = receiveType(q.toPeer);
            if (type == kPing)
                sendType(q.toSelf, kPong);
            else if (type == kItem && ++items % kBatch == 0)
                sendType(q.toSelf, kAck);
            else if (type == kQuit)
                _exit(0);
        }
    }
    double seconds = 0;
    double messages = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (stream) {
            for (int i = 0; i < kBatch; ++i)
                sendType(q.toPeer, kItem);
            receiveType(q.toSelf);
            messages += kBatch;
        } else {
            sendType(q.toPeer, kPing);
            receiveType(q.toSelf);
            messages += 1;
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    sendType(q.toPeer, kQuit);
    waitpid(child, nullptr, 0);
    mq_close(q.toPeer);
    mq_close(q.toSelf);
    mq_unlink(q.a.c_str());
    mq_unlink(q.b.c_str());
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    record(stream ? "mq stream" : "mq roundtrip", state, seconds, messages);
}

void BM_IpcQueueRoundTrip(benchmark::State& state) { runQueue(state, false); }
void BM_PosixMqRoundTrip(benchmark::State& state) { runMq(state, false); }
void BM_IpcQueueStream(benchmark::State& state) { runQueue(state, true); }
void BM_PosixMqStream(benchmark::State& state) { runMq(state, true); }

BENCHMARK(BM_IpcQueueRoundTrip)->UseRealTime();
BENCHMARK(BM_PosixMqRoundTrip)->UseRealTime();
BENCHMARK(BM_IpcQueueStream)->UseRealTime();
BENCHMARK(BM_PosixMqStream)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* exchange : {"roundtrip", "stream"}) {
        auto own = g_perMessage.find(exchange);
        auto mq = g_perMessage.find(std::string("mq ") + exchange);
        if (own != g_perMessage.end() && mq != g_perMessage.end() && mq->second > 0)
            std::printf("%s: queue %.2f us/message, POSIX mq %.2f us/message, ratio %.2f\n", exchange,
                        own->second * 1e6, mq->second * 1e6, own->second / mq->second);
    }
    return 0;
}
