// Limits digest guessing at the registrar and for challenged callers: after
// kMaxPerAddress failed checks from one source address within the window,
// that address is refused without a check for the block time; after
// kMaxPerUser failed checks for one user name from any address, the same for
// that user name. Entries are bounded: only entries whose window or block
// has ended make room, so that filling the table resets nobody's count; while
// the table is full of live entries, checks from new sources are refused.
//
// Threads: any; one mutex of its own.
#ifndef KVR_PROTOCOLS_SIP_SIPGUESSLIMITER_H
#define KVR_PROTOCOLS_SIP_SIPGUESSLIMITER_H

#include <map>
#include <string>

#include "PLQMGUtils/ZQThreadOnlyMutex.h"

class SipGuessLimiter {
public:
    static const int kMaxPerAddress = 5;
    static const int kMaxPerUser = 20;
    static const long long kWindowMs = 60000;
    static const long long kBlockMs = 60000;
    static const size_t kMaxEntries = 4096;

    // The counting window and the block time (tests shorten them).
    void setTimes(long long windowMs, long long blockMs);

    // True when the address or the user name is blocked at nowMs.
    bool blocked(const std::string& address, const std::string& user, long long nowMs);
    // Counts one failed check; a block that starts now is logged once (a
    // WARNING naming the address or the user name).
    void failed(const std::string& address, const std::string& user, long long nowMs);
    // The host of a source address text ("host:port" or "[v6]:port").
    static std::string sourceHost(const std::string& source);
    // Forgets every entry.
    void clear();

private:
    struct Entry {
        long long windowStartMs = 0;
        int failures = 0;
        long long blockedUntilMs = 0;
    };
    struct Table {
        std::map<std::string, Entry> entries;
        // No entry ends before this time: a full table need not be walked
        // again until then.
        long long nextEndMs = 0;
    };

    bool isBlocked(Table& table, const std::string& key, long long nowMs);
    // True when this failure starts a block.
    bool count(Table& table, const std::string& key, int limit, long long nowMs);
    // Whether a new key fits: ended entries are dropped to make room.
    bool roomFor(Table& table, long long nowMs);
    long long endOf(const Entry& e) const;

    ZQThreadOnlyMutex m_lock;
    Table m_addresses;
    Table m_users;
    long long m_windowMs = kWindowMs;
    long long m_blockMs = kBlockMs;
};

#endif
