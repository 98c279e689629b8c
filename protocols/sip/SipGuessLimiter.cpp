// Failed digest checks counted per source address and per user name.
#include "protocols/sip/SipGuessLimiter.h"

#include "core/KVRLogger.h"

void SipGuessLimiter::setTimes(long long windowMs, long long blockMs)
{
    ZQMutexLock guard(m_lock);
    m_windowMs = windowMs > 0 ? windowMs : kWindowMs;
    m_blockMs = blockMs > 0 ? blockMs : kBlockMs;
}

bool SipGuessLimiter::isBlocked(Table& table, const std::string& key, long long nowMs)
{
    auto it = table.find(key);
    if (it == table.end())
        return false;
    if (it->second.blockedUntilMs > nowMs)
        return true;
    if (it->second.blockedUntilMs != 0) {
        // The block is over: counting starts again.
        table.erase(it);
    }
    return false;
}

bool SipGuessLimiter::blocked(const std::string& address, const std::string& user, long long nowMs)
{
    ZQMutexLock guard(m_lock);
    return isBlocked(m_addresses, address, nowMs) || (!user.empty() && isBlocked(m_users, user, nowMs));
}

bool SipGuessLimiter::count(Table& table, const std::string& key, int limit, long long nowMs)
{
    if (table.find(key) == table.end() && table.size() >= kMaxEntries)
        trim(table, nowMs);
    Entry& e = table[key];
    if (e.blockedUntilMs > nowMs)
        return false;
    if (e.failures == 0 || nowMs - e.windowStartMs >= m_windowMs) {
        e.windowStartMs = nowMs;
        e.failures = 0;
        e.blockedUntilMs = 0;
    }
    if (++e.failures < limit)
        return false;
    e.blockedUntilMs = nowMs + m_blockMs;
    return true;
}

void SipGuessLimiter::trim(Table& table, long long nowMs)
{
    // Ended windows first; when none has ended, the oldest window goes.
    for (auto it = table.begin(); it != table.end();) {
        bool over = it->second.blockedUntilMs != 0 ? it->second.blockedUntilMs <= nowMs
                                                   : nowMs - it->second.windowStartMs >= m_windowMs;
        it = over ? table.erase(it) : std::next(it);
    }
    if (table.size() < kMaxEntries)
        return;
    auto oldest = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->second.blockedUntilMs == 0 && it->second.windowStartMs < oldest->second.windowStartMs)
            oldest = it;
    }
    table.erase(oldest);
}

void SipGuessLimiter::failed(const std::string& address, const std::string& user, long long nowMs)
{
    bool addressBlock = false;
    bool userBlock = false;
    long long blockSeconds = 0;
    {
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
    m_addresses.clear();
    m_users.clear();
}

std::string SipGuessLimiter::sourceHost(const std::string& source)
{
    if (!source.empty() && source.front() == '[') {
        size_t end = source.find(']');
        return end == std::string::npos ? source : source.substr(1, end - 1);
    }
    size_t colon = source.rfind(':');
    return colon == std::string::npos ? source : source.substr(0, colon);
}
