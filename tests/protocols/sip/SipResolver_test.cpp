// Lookups shared per name and the separate worker budgets, against a
// resolver the test holds: names it holds answer only when released.
#include "protocols/sip/SipResolver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "WaitSupport.h"

namespace {

using namespace std::chrono_literals;

class HeldResolver {
public:
    HeldResolver()
    {
        sipres::setResolverForTests([this](sipres::Kind, const std::string& name, std::vector<std::string>& out) {
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_calls[name];
            m_released.wait(lock, [&] { return m_held.count(name) == 0; });
            out.push_back("10.0.0." + std::to_string(name.size()));
            return true;
        });
    }
    ~HeldResolver()
    {
        releaseAll();
        // The workers call this resolver until their lookup is done.
        EXPECT_TRUE(kvrtest::waitUntil("the lookups to end", [] { return sipres::runningForTests() == 0; }, 10s));
        sipres::setResolverForTests(nullptr);
    }
    void hold(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.insert(name);
    }
    void releaseAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held.clear();
        m_released.notify_all();
    }
    int calls(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls[name];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::set<std::string> m_held;
    std::map<std::string, int> m_calls;
};

struct ReaderMix {
    const char* name;
    int waiters;   // lookup, waiting for the address
    int refreshes; // lastResult with a refresh
    int async;     // lookupAsync
};

// Every reader of a held name joins the one lookup; all get its result.
TEST(SipResolverTest, ReadersOfOneNameShareOneLookup)
{
    const ReaderMix mixes[] = {
        {"waiters.share.test", 8, 0, 0},
        {"refreshes.share.test", 0, 16, 0},
        {"mixed.share.test", 4, 8, 4},
        {"one.share.test", 1, 0, 0},
    };
    for (const ReaderMix& mix : mixes) {
        SCOPED_TRACE(mix.name);
        HeldResolver resolver;
        resolver.hold(mix.name);
        std::atomic<int> answered{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < mix.waiters; ++i) {
            waiters.emplace_back([&] {
                std::vector<std::string> out;
                if (sipres::lookup(sipres::LOOKUP_HOST_NAME, mix.name, out, 30000) && out.size() == 1)
                    answered.fetch_add(1);
            });
        }
        ASSERT_TRUE(kvrtest::waitUntil("the waiters to join", [&] {
            return sipres::waitersForTests(sipres::LOOKUP_HOST_NAME, mix.name) == mix.waiters;
        }, 10s));
        for (int i = 0; i < mix.refreshes; ++i) {
            std::vector<std::string> out;
            EXPECT_FALSE(sipres::lastResult(sipres::LOOKUP_HOST_NAME, mix.name, out, true)); // nothing known yet
        }
        for (int i = 0; i < mix.async; ++i) {
            EXPECT_TRUE(sipres::lookupAsync(sipres::LOOKUP_HOST_NAME, mix.name,
                                            [&](bool ok, const std::vector<std::string>& out) {
                                                if (ok && out.size() == 1)
                                                    answered.fetch_add(1);
                                            }));
        }
        ASSERT_TRUE(kvrtest::waitUntil("the lookup to start", [&] { return resolver.calls(mix.name) > 0; }, 10s));
        resolver.releaseAll();
        for (std::thread& t : waiters)
            t.join();
        ASSERT_TRUE(kvrtest::waitUntil("every reader's answer", [&] {
            return answered.load() == mix.waiters + mix.async;
        }, 10s));
        EXPECT_TRUE(kvrtest::waitUntil("the result in the cache", [&] {
            std::vector<std::string> cached;
            return sipres::lastResult(sipres::LOOKUP_HOST_NAME, mix.name, cached, false);
        }, 10s));
        EXPECT_EQ(resolver.calls(mix.name), 1);
    }
}

// Refreshes held by a slow name server use up their own workers only: a
// call's waited-for lookup of another name still resolves.
TEST(SipResolverTest, WaitedLookupResolvesWhileRefreshesArePending)
{
    HeldResolver resolver;
    resolver.hold("slow.refresh.test");
    std::vector<std::string> out;
    for (int i = 0; i < 16; ++i)
        (void)sipres::lastResult(sipres::LOOKUP_HOST_NAME, "slow.refresh.test", out, true);
    // Fill the rest of the background budget with other held names.
    for (int i = 1; i < sipres::kMaxBackgroundWorkers; ++i) {
        std::string name = "slow" + std::to_string(i) + ".refresh.test";
        resolver.hold(name);
        (void)sipres::lastResult(sipres::LOOKUP_HOST_NAME, name, out, true);
    }
    ASSERT_TRUE(kvrtest::waitUntil("the refreshes to run", [&] {
        int started = resolver.calls("slow.refresh.test");
        for (int i = 1; i < sipres::kMaxBackgroundWorkers; ++i)
            started += resolver.calls("slow" + std::to_string(i) + ".refresh.test");
        return started == sipres::kMaxBackgroundWorkers;
    }, 10s));
    EXPECT_EQ(resolver.calls("slow.refresh.test"), 1);
    // No background worker is left for another refresh...
    EXPECT_FALSE(sipres::lookupAsync(sipres::LOOKUP_HOST_NAME, "late.refresh.test",
                                     [](bool, const std::vector<std::string>&) {}));
    // ...but the call's lookup has workers of its own.
    std::vector<std::string> found;
    EXPECT_TRUE(sipres::lookup(sipres::LOOKUP_HOST_NAME, "gateway.call.test", found, 5000));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], "10.0.0.17");
}

} // namespace
