// Name resolution for the SIP plug-in, off the stack thread.
//
// Every lookup runs on a worker thread of its own and is waited for at most
// kResolveTimeoutMs; a lookup that takes longer is given up by the waiter
// (its worker finishes on its own and only refreshes the cache). The stack
// thread never waits: it reads the last result and asks for a refresh.
// One lookup of a name runs at a time: whoever asks while it runs (a waiter,
// a refresh, an asynchronous caller) shares its result. Waited-for lookups
// and background ones (refreshes, lookupAsync) have a budget of workers
// each, so refreshes against a slow name server cannot starve a call's
// lookup. Any thread.
#ifndef KVR_PROTOCOLS_SIP_SIPRESOLVER_H
#define KVR_PROTOCOLS_SIP_SIPRESOLVER_H

#include <functional>
#include <string>
#include <vector>

namespace sipres {

const unsigned kResolveTimeoutMs = 2000;

enum Kind {
    LOOKUP_HOST_NAME = 0, // getaddrinfo, IPv4 addresses
    LOOKUP_DNS_A = 1,     // a DNS query of type A
};

// Waits for the IPv4 addresses of name (dotted, lookup order). False when
// the lookup failed, found nothing or took longer than the time-out.
bool lookup(Kind kind, const std::string& name, std::vector<std::string>& out,
            unsigned timeoutMs = kResolveTimeoutMs);

// Starts a lookup and returns at once; done runs on the worker thread with
// the result (it must post to the stack thread itself). False, and done never
// runs, when no worker could be started.
bool lookupAsync(Kind kind, const std::string& name,
                 std::function<void(bool ok, const std::vector<std::string>& addresses)> done);

// The addresses the last successful lookup of that kind found; false when
// none is known. Starts a refresh in the background when refresh is set.
bool lastResult(Kind kind, const std::string& name, std::vector<std::string>& out, bool refresh);

// Workers each kind of lookup may hold at once.
const int kMaxWaitedWorkers = 16;
const int kMaxBackgroundWorkers = 16;

// For tests: answers every lookup instead of the system (null: the system's
// again). Set while no lookup runs.
void setResolverForTests(std::function<bool(Kind, const std::string&, std::vector<std::string>&)> resolver);
// For tests: the callers of lookup waiting on the running lookup of name.
int waitersForTests(Kind kind, const std::string& name);
// For tests: the lookups running.
size_t runningForTests();

} // namespace sipres

#endif
