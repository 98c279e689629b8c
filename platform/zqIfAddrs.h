// The host's IPv4 interface addresses, for the SIP stack's listening list.
//
// Stands in for the adapter address query: getifaddrs, interfaces that are
// up, IPv4 only. Any thread.
#ifndef KVR_PLATFORM_ZQIFADDRS_H
#define KVR_PLATFORM_ZQIFADDRS_H

#include <string>
#include <vector>

// Appends the dotted address of every up IPv4 interface, loopback included,
// in getifaddrs order, without repeats, until out holds max entries. Returns
// the number appended (0 also when the query fails).
int zqUpIPv4Addresses(std::vector<std::string>& out, size_t max);

#endif
