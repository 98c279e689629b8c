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

// Lookups running at once; past it a new lookup fails at once, so a dead
// name server cannot pile up threads.
const int kMaxWorkers = 16;
std::atomic<int> g_workers{0};

struct Cache {
    ZQThreadOnlyMutex mutex;
    std::map<std::pair<int, std::string>, std::vector<std::string>> entries;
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
    ZQThreadOnlyMutex mutex;
    ZQConditionSignal signal;
    bool done = false;
    bool ok = false;
    std::vector<std::string> result;
    // Runs on the worker when set, after the result is stored.
    std::function<void(bool, const std::vector<std::string>&)> then;
};

bool resolveNow(Kind kind, const std::string& name, std::vector<std::string>& out)
{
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
    if (ok) {
        ZQMutexLock lock(cache().mutex);
        cache().entries[{job->kind, job->name}] = result;
    }
    {
        ZQMutexLock lock(job->mutex);
        job->ok = ok;
        job->result = result;
        job->done = true;
        job->signal.signalCondition();
    }
    if (job->then) {
        try {
            job->then(ok, result);
        } catch (...) {
        }
        job->then = nullptr;
    }
    g_workers.fetch_sub(1, std::memory_order_relaxed);
    return 0;
}

std::shared_ptr<Job> start(Kind kind, const std::string& name,
                           std::function<void(bool, const std::vector<std::string>&)> then = nullptr)
{
    if (name.empty() || g_workers.fetch_add(1, std::memory_order_relaxed) >= kMaxWorkers) {
        if (!name.empty())
            g_workers.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->name = name;
    job->then = std::move(then);
    auto* holder = new std::shared_ptr<Job>(job);
    if (zqCreateThread(0, &worker, holder, 0) == 0) {
        delete holder;
        g_workers.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return job;
}

} // namespace

bool lookup(Kind kind, const std::string& name, std::vector<std::string>& out, unsigned timeoutMs)
{
    std::shared_ptr<Job> job = start(kind, name);
    if (!job)
        return false;
    ZQMutexLock lock(job->mutex);
    if (!job->done)
        job->signal.waitForCondition(job->mutex, static_cast<long>(timeoutMs));
    if (!job->done || !job->ok)
        return false;
    out.insert(out.end(), job->result.begin(), job->result.end());
    return true;
}

bool lookupAsync(Kind kind, const std::string& name,
                 std::function<void(bool ok, const std::vector<std::string>& addresses)> done)
{
    return start(kind, name, std::move(done)) != nullptr;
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
        (void)start(kind, name);
    return known;
}

} // namespace sipres
