// Round trips through the I/O engine against a plain epoll echo loop.
//   BM_Engine: the engine (2 workers, at most 8) echoing from its read
//     completions with the blocking write by identifier, as the
//     administration server sends.
//   BM_PlainEpoll: the anchor, 2 threads on one epoll set (one-shot arming,
//     recv then send) in the same process.
// Arguments: connections (64, 1000), message size (64 B, 4 KiB). Each run
// ping-pongs one message per connection for KVR_BENCH_SECONDS (default 10)
// from 4 client threads and reports messages/s and the p50/p99 round trip.
// The number that matters is printed at the end: the engine's time per
// message over the anchor's (goal: at most 1.2).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "PLQMGUtils/SockAddrStore.h"
#include "tests/control/plqmg_control_http/util/EchoAdaptor.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double messagesPerSecond = 0;
    double p50us = 0;
    double p99us = 0;
};

std::map<std::pair<int, int>, Result> g_engine, g_plain;

int benchSeconds()
{
    const char* s = std::getenv("KVR_BENCH_SECONDS");
    return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 10;
}

int dial(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// Ping-pong on every connection until the deadline.
Result drive(int port, int connections, int size)
{
    const int threads = 4;
    std::vector<std::vector<double>> rtts(threads);
    std::atomic<uint64_t> messages{0};
    std::atomic<int> dialled{0};
    Clock::time_point start, deadline;
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            int ep = ::epoll_create1(0);
            struct Conn {
                int fd;
                int got;
                Clock::time_point sent;
            };
            std::vector<Conn> conns;
            for (int i = t; i < connections; i += threads) {
                int fd = dial(port);
                if (fd >= 0)
                    conns.push_back({fd, 0, Clock::now()});
            }
            // The clock starts once every connection is up.
            if (dialled.fetch_add(1) + 1 == threads) {
                start = Clock::now();
                deadline = start + std::chrono::seconds(benchSeconds());
                go = true;
            }
            while (!go.load())
                std::this_thread::yield();
            std::vector<char> msg(size_t(size), 'm');
            std::vector<char> in(static_cast<size_t>(size));
            for (size_t i = 0; i < conns.size(); ++i) {
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = i;
                ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
                conns[i].sent = Clock::now();
                ::send(conns[i].fd, msg.data(), msg.size(), MSG_NOSIGNAL);
            }
            epoll_event events[256];
            while (Clock::now() < deadline) {
                int n = ::epoll_wait(ep, events, 256, 100);
                for (int k = 0; k < n; ++k) {
                    Conn& c = conns[events[k].data.u64];
                    ssize_t r = ::recv(c.fd, in.data(), size_t(size - c.got), MSG_DONTWAIT);
                    if (r <= 0)
                        continue;
                    c.got += int(r);
                    if (c.got < size)
                        continue;
                    auto now = Clock::now();
                    rtts[size_t(t)].push_back(std::chrono::duration<double, std::micro>(now - c.sent).count());
                    messages.fetch_add(1);
                    c.got = 0;
                    c.sent = now;
                    ::send(c.fd, msg.data(), msg.size(), MSG_NOSIGNAL);
                }
            }
            for (auto& c : conns)
                ::close(c.fd);
            ::close(ep);
        });
    }
    for (auto& w : workers)
        w.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& v : rtts)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    Result r;
    r.messagesPerSecond = double(messages.load()) / elapsed;
    if (!all.empty()) {
        r.p50us = all[all.size() / 2];
        r.p99us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

// The anchor: accept on one thread, echo on two threads sharing one epoll.
class PlainEchoServer {
public:
    PlainEchoServer()
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ::listen(m_listen, 1024);
        socklen_t len = sizeof(sa);
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
        m_ep = ::epoll_create1(0);
        m_acceptor = std::thread([this] {
            for (;;) {
                int fd = ::accept(m_listen, nullptr, nullptr);
                if (fd < 0)
                    break;
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                m_fds.push_back(fd);
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLONESHOT;
                ev.data.fd = fd;
                ::epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
            }
        });
        for (int i = 0; i < 2; ++i) {
            m_workers.emplace_back([this] {
                std::vector<char> buf(65536);
                while (!m_stop.load()) {
                    epoll_event ev{};
                    if (::epoll_wait(m_ep, &ev, 1, 100) != 1)
                        continue;
                    ssize_t n = ::recv(ev.data.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                    if (n == 0) {
                        ::epoll_ctl(m_ep, EPOLL_CTL_DEL, ev.data.fd, nullptr);
                        continue;
                    }
                    if (n > 0)
                        ::send(ev.data.fd, buf.data(), size_t(n), MSG_NOSIGNAL);
                    ev.events = EPOLLIN | EPOLLONESHOT;
                    ::epoll_ctl(m_ep, EPOLL_CTL_MOD, ev.data.fd, &ev);
                }
            });
        }
    }
    ~PlainEchoServer()
    {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        ::close(m_listen);
        m_acceptor.join();
        for (auto& w : m_workers)
            w.join();
        for (int fd : m_fds)
            ::close(fd);
        ::close(m_ep);
    }
    int port() const { return m_port; }

private:
    int m_listen;
    int m_port;
    int m_ep;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;
    std::vector<int> m_fds;
};

void report(benchmark::State& state, const Result& r)
{
    state.counters["msgs_per_s"] = r.messagesPerSecond;
    state.counters["p50_us"] = r.p50us;
    state.counters["p99_us"] = r.p99us;
}

void BM_Engine(benchmark::State& state)
{
    SockAddrStore::Init(false);
    int connections = int(state.range(0)), size = int(state.range(1));
    Result r;
    for (auto _ : state) {
        EchoAdaptor a;
        ZQIOSettings s;
        s.backlog = 1024;
        std::vector<SockAddrStore> addresses{
            SockAddrStore(u"127.0.0.1", SockAddrStore::ResolveByAddr, 0, AF_INET, SockAddrStore::ProtoTCP)};
        a.start(s, addresses);
        r = drive(a.getListenPort(0), connections, size);
        a.stop();
        state.SetIterationTime(1.0 / std::max(r.messagesPerSecond, 1.0));
    }
    g_engine[{connections, size}] = r;
    report(state, r);
}

void BM_PlainEpoll(benchmark::State& state)
{
    int connections = int(state.range(0)), size = int(state.range(1));
    Result r;
    for (auto _ : state) {
        PlainEchoServer server;
        r = drive(server.port(), connections, size);
        state.SetIterationTime(1.0 / std::max(r.messagesPerSecond, 1.0));
    }
    g_plain[{connections, size}] = r;
    report(state, r);
}

void sizes(benchmark::internal::Benchmark* b)
{
    for (int c : {64, 1000})
        for (int s : {64, 4096})
            b->Args({c, s});
    b->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_PlainEpoll)->Apply(sizes);
BENCHMARK(BM_Engine)->Apply(sizes);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nengine time per message over the plain epoll loop (goal <= 1.2), and p50/p99 round trips:\n");
    for (auto& [key, e] : g_engine) {
        auto it = g_plain.find(key);
        if (it == g_plain.end() || e.messagesPerSecond <= 0)
            continue;
        const Result& p = it->second;
        std::printf("  %4d connections %5d B: ratio %.2f  engine %.0f msg/s p50 %.0f us p99 %.0f us; plain %.0f "
                    "msg/s p50 %.0f us p99 %.0f us\n",
                    key.first, key.second, p.messagesPerSecond / e.messagesPerSecond, e.messagesPerSecond, e.p50us,
                    e.p99us, p.messagesPerSecond, p.p50us, p.p99us);
    }
    benchmark::Shutdown();
    return 0;
}
