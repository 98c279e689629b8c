// Failed digest checks counted per source address and per user name.
#include "protocols/sip/SipGuessLimiter.h"

#include <algorithm>
#include <climits>

#include "core/KVRLogger.h"

void SipGuessLimiter::setTimes(long long windowMs, long long blockMs)
{
    ZQMutexLock guard(m_lock);
    // Zero or less selects the default, so setTimes(0, 500) gives a 60000 ms window and a 500 ms
    // block. Blocks already running keep the end time stored in their entry.
    m_windowMs = windowMs > 0 ? windowMs : kWindowMs;
    m_blockMs = blockMs > 0 ? blockMs : kBlockMs;
}

long long SipGuessLimiter::endOf(const Entry& e) const
{
    // A blockedUntilMs of 0 means no block, and the entry then ends with its window. Callers hold
    // m_lock, as do those of isBlocked, count and roomFor.
    return e.blockedUntilMs != 0 ? e.blockedUntilMs : e.windowStartMs + m_windowMs;
}

bool SipGuessLimiter::isBlocked(Table& table, const std::string& key, long long nowMs)
{
    auto it = table.entries.find(key);
    if (it == table.entries.end())
        // A source the full table has no room for is refused unchecked.
        return !roomFor(table, nowMs);
    if (it->second.blockedUntilMs > nowMs)
        return true;
    if (it->second.blockedUntilMs != 0) {
        // The block is over: counting starts again.
        table.entries.erase(it);
    }
    return false;
}

bool SipGuessLimiter::blocked(const std::string& address, const std::string& user, long long nowMs)
{
    ZQMutexLock guard(m_lock);
    // An empty user name is not looked up, or all requests without one would share an entry.
    return isBlocked(m_addresses, address, nowMs) || (!user.empty() && isBlocked(m_users, user, nowMs));
}

bool SipGuessLimiter::count(Table& table, const std::string& key, int limit, long long nowMs)
{
    auto it = table.entries.find(key);
    if (it == table.entries.end()) {
        if (!roomFor(table, nowMs))
            return false;
        it = table.entries.emplace(key, Entry()).first;
    }
    Entry& e = it->second;
    // Failures during a block neither extend it nor count, and returning false keeps failed() from
    // logging the same block again.
    if (e.blockedUntilMs > nowMs)
        return false;
    // The window is fixed by its first failure: with 60000 ms and a first failure at 1000, one at
    // 61000 starts a new count of 1.
    if (e.failures == 0 || nowMs - e.windowStartMs >= m_windowMs) {
        e.windowStartMs = nowMs;
        e.failures = 0;
        e.blockedUntilMs = 0;
    }
    const bool starts = ++e.failures >= limit;
    if (starts)
        e.blockedUntilMs = nowMs + m_blockMs;
    table.nextEndMs = std::min(table.nextEndMs, endOf(e));
    return starts;
}

bool SipGuessLimiter::roomFor(Table& table, long long nowMs)
{
    if (table.entries.size() < kMaxEntries)
        return true;
    if (nowMs < table.nextEndMs)
        return false;
    // Stays at LLONG_MAX if the walk empties the table; count() lowers it again with the next
    // entry.
    long long next = LLONG_MAX;
    for (auto it = table.entries.begin(); it != table.entries.end();) {
        long long ends = endOf(it->second);
        if (ends <= nowMs) {
            it = table.entries.erase(it);
        } else {
            next = std::min(next, ends);
            ++it;
        }
    }
    table.nextEndMs = next;
    return table.entries.size() < kMaxEntries;
}

void SipGuessLimiter::failed(const std::string& address, const std::string& user, long long nowMs)
{
    bool addressBlock = false;
    bool userBlock = false;
    long long blockSeconds = 0;
    {
        // The lock ends with this block so that logging runs without it. blockSeconds is copied
        // here because setTimes may change m_blockMs.
        ZQMutexLock guard(m_lock);
        blockSeconds = m_blockMs / 1000;
        addressBlock = count(m_addresses, address, kMaxPerAddress, nowMs);
        if (!user.empty())
            userBlock = count(m_users, user, kMaxPerUser, nowMs);
    }
    KVRLogger* log = KVRLogger::getInstance();
    if (addressBlock)
        log->log(SIP, WARNING, "%d failed digest checks from %s: its requests are refused for %lld s",
                 kMaxPerAddress, address.empty() ? "an unknown address" : address.c_str(), blockSeconds);
    if (userBlock)
        log->log(SIP, WARNING, "%d failed digest checks for user name %s: its requests are refused for %lld s",
                 kMaxPerUser, user.c_str(), blockSeconds);
}

void SipGuessLimiter::clear()
{
    ZQMutexLock guard(m_lock);
    m_addresses = Table();
    m_users = Table();
}

std::string SipGuessLimiter::sourceHost(const std::string& source)
{
    // "[::1]:5060" gives "::1"; without a closing bracket the text is returned whole.
    if (!source.empty() && source.front() == '[') {
        size_t end = source.find(']');
        return end == std::string::npos ? source : source.substr(1, end - 1);
    }
    size_t colon = source.rfind(':');
    return colon == std::string::npos ? source : source.substr(0, colon);
}
