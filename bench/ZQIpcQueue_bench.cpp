// Messages between two processes: the inter-process queue against a POSIX
// message queue (mq_send/mq_receive) doing the same exchange.
//
// RoundTrip: one message to the peer and its answer back; the time per
// iteration is the round-trip latency. Stream: batches of 256 messages,
// each batch answered by one acknowledgement; items_per_second is the
// message rate. The number that matters is printed at the end: the queue's
// time over the POSIX queue's for each exchange (1.0 = as fast), from the
// fastest of five repetitions of each (the machine may be busy).
//
// HandoffFloor: what the queue's design costs before any of its own work. A
// member's messages are taken by its receiver thread, which hands them to
// onIpcMessage; so a round trip between two callers wakes the peer's
// receiver, then the caller's receiver, which then wakes the waiting caller:
// three thread hand-offs where the POSIX queue has two. The floor runs those
// same three hand-offs over the queue's own named events, with no lists,
// heap or locks; the queue's distance from it is what its code costs.
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "PLQMGUtils/ZQIpcQueue.h"
#include "platform/zqNamedMutex.h"

namespace {

const unsigned kHeapBytes = 1u << 20;
const int kBatch = 256;

enum : unsigned { kHello = 1, kPing = 2, kPong = 3, kItem = 4, kAck = 5, kQuit = 6 };

// Seconds per message of each exchange, filled in by the runs.
std::map<std::string, double> g_perMessage;

// Keeps the fastest repetition.
void record(const std::string& key, benchmark::State& state, double seconds, double messages)
{
    if (messages > 0) {
        auto it = g_perMessage.find(key);
        const double perMessage = seconds / messages;
        if (it == g_perMessage.end() || perMessage < it->second)
            g_perMessage[key] = perMessage;
    }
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

// The queue's three hand-offs over bare named events (see the file comment).
void runFloor(benchmark::State& state)
{
    const std::string base = "kvrbench.floor." + std::to_string(getpid());
    const std::string peerName = base + ".peer";
    const std::string selfName = base + ".self";
    zqNamedEvent* toPeer = zqOpenNamedEvent(peerName.c_str());
    zqNamedEvent* toSelf = zqOpenNamedEvent(selfName.c_str());
    if (toPeer == nullptr || toSelf == nullptr) {
        state.SkipWithError("named events failed");
        return;
    }
    // The peer's receiver answers every signal; a signal after the quit
    // flag ends it.
    auto* quit = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (quit) std::atomic<int>(0);
    pid_t child = fork();
    if (child == 0) {
        std::thread receiver([&] {
            for (;;) {
                zqWaitNamedEvent(toPeer, ZQ_NAMED_INFINITE);
                if (quit->load() != 0)
                    return;
                zqSetNamedEvent(toSelf);
            }
        });
        receiver.join();
        _exit(0);
    }
    // The caller's receiver hands each answer to the waiting caller, as
    // BenchQueue::onIpcMessage does.
    std::mutex mutex;
    std::condition_variable changed;
    long answers = 0;
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        while (!stop.load()) {
            if (zqWaitNamedEvent(toSelf, 100) != ZQ_NAMED_WAIT_OBJECT_0)
                continue;
            std::lock_guard<std::mutex> guard(mutex);
            ++answers;
            changed.notify_all();
        }
    });
    double seconds = 0;
    double messages = 0;
    long expected = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        zqSetNamedEvent(toPeer);
        ++expected;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return answers >= expected; });
        lock.unlock();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        messages += 1;
    }
    quit->store(1);
    zqSetNamedEvent(toPeer);
    waitpid(child, nullptr, 0);
    stop = true;
    receiver.join();
    zqCloseNamedEvent(toPeer);
    zqCloseNamedEvent(toSelf);
    zqRemoveNamedEvent(peerName.c_str());
    zqRemoveNamedEvent(selfName.c_str());
    munmap(quit, sizeof(std::atomic<int>));
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    record("floor roundtrip", state, seconds, messages);
}

void BM_IpcQueueRoundTrip(benchmark::State& state) { runQueue(state, false); }
void BM_PosixMqRoundTrip(benchmark::State& state) { runMq(state, false); }
void BM_IpcQueueStream(benchmark::State& state) { runQueue(state, true); }
void BM_PosixMqStream(benchmark::State& state) { runMq(state, true); }

void BM_HandoffFloorRoundTrip(benchmark::State& state) { runFloor(state); }

BENCHMARK(BM_IpcQueueRoundTrip)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_PosixMqRoundTrip)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_HandoffFloorRoundTrip)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_IpcQueueStream)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_PosixMqStream)->UseRealTime()->Repetitions(5);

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
    auto own = g_perMessage.find("roundtrip");
    auto mq = g_perMessage.find("mq roundtrip");
    auto floor = g_perMessage.find("floor roundtrip");
    if (own != g_perMessage.end() && mq != g_perMessage.end() && floor != g_perMessage.end() && mq->second > 0 &&
        floor->second > 0)
        std::printf("roundtrip floor (the design's three hand-offs, no queue work): %.2f us, %.2f of POSIX mq; "
                    "queue at %.2f of the floor\n",
                    floor->second * 1e6, floor->second / mq->second, own->second / floor->second);
    return 0;
}
