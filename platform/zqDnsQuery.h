// DNS A-record queries.
//
// Stands in for DnsQuery_A with the flags that bypass the resolver cache and
// the hosts file: res_query of class IN, type A, sent to the configured name
// servers. Any thread; blocks in the resolver.
#ifndef KVR_PLATFORM_ZQDNSQUERY_H
#define KVR_PLATFORM_ZQDNSQUERY_H

#include <string>
#include <vector>

// Appends the dotted address of every A record of the answer, in answer
// order. 0 when at least one was appended, else -1.
int zqDnsQueryA(const char* name, std::vector<std::string>& out);

#endif
