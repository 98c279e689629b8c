#include "protocols/sip/SipResolver.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "PLQMGUtils/ZQConditionSignal.h"
#include "PLQMGUtils/ZQThread.h"
#include "PLQMGUtils/ZQThreadOnlyMutex.h"
#include "platform/zqDnsQuery.h"
#include "platform/zqResolver.h"

namespace sipres {

namespace {

// Lookups running at once, per budget; past it a new lookup fails at once,
// so a dead name server cannot pile up threads.
enum Budget { WAITED = 0, BACKGROUND = 1 };
const int kMaxWorkers[2] = {kMaxWaitedWorkers, kMaxBackgroundWorkers};
std::atomic<int> g_workers[2];

using Done = std::function<void(bool, const std::vector<std::string>&)>;
using Resolver = std::function<bool(Kind, const std::string&, std::vector<std::string>&)>;

struct Job;

struct Cache {
    ZQThreadOnlyMutex mutex; // taken before a job's mutex, never after
    std::map<std::pair<int, std::string>, std::vector<std::string>> entries;
    // The lookup running for each name; the worker removes it when done.
    std::map<std::pair<int, std::string>, std::shared_ptr<Job>> running;
    Resolver resolver;
};

// Process-wide and never destroyed: workers may outlive any owner.
Cache& cache()
{
    static Cache* instance = new Cache;
    return *instance;
}

struct Job {
    Kind kind;
    std::string name;
    Budget budget;
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal signal;
    bool done = false;
    bool ok = false;
    int waiters = 0; // callers of lookup waiting for it
    std::vector<std::string> result;
    // Run on the worker, after the result is stored.
    std::vector<Done> then;
};

bool resolveNow(Kind kind, const std::string& name, std::vector<std::string>& out)
{
    Resolver resolver;
    {
        ZQMutexLock lock(cache().mutex);
        resolver = cache().resolver;
    }
    if (resolver)
        return resolver(kind, name, out);
    if (kind == LOOKUP_DNS_A)
        return zqDnsQueryA(name.c_str(), out) == 0;
    std::vector<ZQResolvedAddr> addresses;
    if (zqResolve(name.c_str(), 0, AF_INET, 0, addresses) != 0)
        return false;
    for (const ZQResolvedAddr& a : addresses) {
        if (a.addr.ss_family != AF_INET)
            continue;
        char text[32];
        if (zqFormatIPv4(reinterpret_cast<const sockaddr_in*>(&a.addr)->sin_addr, text, sizeof text))
            out.emplace_back(text);
    }
    return !out.empty();
}

int worker(void* argument)
{
    std::unique_ptr<std::shared_ptr<Job>> holder(static_cast<std::shared_ptr<Job>*>(argument));
    std::shared_ptr<Job> job = *holder;
    std::vector<std::string> result;
    bool ok = false;
    try {
        ok = resolveNow(job->kind, job->name, result);
    } catch (...) {
        ok = false;
    }
    {
        ZQMutexLock lock(cache().mutex);
        if (ok)
            cache().entries[{job->kind, job->name}] = result;
        cache().running.erase({job->kind, job->name});
        // The worker's budget is free from here (the callbacks are short).
        g_workers[job->budget].fetch_sub(1, std::memory_order_relaxed);
    }
    std::vector<Done> then;
    {
        ZQMutexLock lock(job->mutex);
        job->ok = ok;
        job->result = result;
        job->done = true;
        then.swap(job->then);
        job->signal.signalCondition();
    }
    for (Done& fn : then) {
        try {
            fn(ok, result);
        } catch (...) {
        }
    }
    return 0;
}

// The running lookup of the name, joined, or a new one on budget's workers.
std::shared_ptr<Job> start(Kind kind, const std::string& name, Budget budget, Done then = nullptr)
{
    if (name.empty())
        return nullptr;
    std::shared_ptr<Job> job;
    {
        ZQMutexLock lock(cache().mutex);
        auto it = cache().running.find({kind, name});
        if (it != cache().running.end()) {
            if (then) {
                ZQMutexLock jobLock(it->second->mutex);
                it->second->then.push_back(std::move(then));
            }
            return it->second;
        }
        if (g_workers[budget].fetch_add(1, std::memory_order_relaxed) >= kMaxWorkers[budget]) {
            g_workers[budget].fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        job = std::make_shared<Job>();
        job->kind = kind;
        job->name = name;
        job->budget = budget;
        if (then)
            job->then.push_back(std::move(then));
        cache().running[{kind, name}] = job;
    }
    auto* holder = new std::shared_ptr<Job>(job);
    if (zqCreateThread(0, &worker, holder, 0) == 0) {
        delete holder;
        {
            ZQMutexLock lock(cache().mutex);
            cache().running.erase({kind, name});
        }
        g_workers[budget].fetch_sub(1, std::memory_order_relaxed);
        // Whoever joined meanwhile hears of the failure.
        std::vector<Done> joined;
        {
            ZQMutexLock jobLock(job->mutex);
            job->done = true;
            joined.swap(job->then);
            job->signal.signalCondition();
        }
        for (size_t i = then ? 1 : 0; i < joined.size(); ++i)
            joined[i](false, std::vector<std::string>());
        return nullptr;
    }
    return job;
}

} // namespace

bool lookup(Kind kind, const std::string& name, std::vector<std::string>& out, unsigned timeoutMs)
{
    std::shared_ptr<Job> job = start(kind, name, WAITED);
    if (!job)
        return false;
    ZQMutexLock lock(job->mutex);
    ++job->waiters;
    if (!job->done)
        job->signal.waitForCondition(job->mutex, static_cast<long>(timeoutMs));
    --job->waiters;
    // The signal wakes one waiter: pass it on to the next one sharing the job.
    if (job->done)
        job->signal.signalCondition();
    if (!job->done || !job->ok)
        return false;
    out.insert(out.end(), job->result.begin(), job->result.end());
    return true;
}

bool lookupAsync(Kind kind, const std::string& name,
                 std::function<void(bool ok, const std::vector<std::string>& addresses)> done)
{
    return start(kind, name, BACKGROUND, std::move(done)) != nullptr;
}

bool lastResult(Kind kind, const std::string& name, std::vector<std::string>& out, bool refresh)
{
    bool known = false;
    {
        ZQMutexLock lock(cache().mutex);
        auto it = cache().entries.find({kind, name});
        if (it != cache().entries.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            known = true;
        }
    }
    if (refresh)
        (void)start(kind, name, BACKGROUND);
    return known;
}

size_t runningForTests()
{
    ZQMutexLock lock(cache().mutex);
    return cache().running.size();
}

int waitersForTests(Kind kind, const std::string& name)
{
    ZQMutexLock lock(cache().mutex);
    auto it = cache().running.find({kind, name});
    if (it == cache().running.end())
        return 0;
    ZQMutexLock jobLock(it->second->mutex);
    return it->second->waiters;
}

void setResolverForTests(Resolver resolver)
{
    ZQMutexLock lock(cache().mutex);
    cache().resolver = std::move(resolver);
}

} // namespace sipres
