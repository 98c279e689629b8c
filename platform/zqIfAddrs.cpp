/*
 * Walks the getifaddrs list once and appends each new IPv4 address as text to the caller's list.
 */
#include "platform/zqIfAddrs.h"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

int zqUpIPv4Addresses(std::vector<std::string>& out, size_t max)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return 0;
    int added = 0;
    // The limit covers entries the caller already had: with three present and max 4, at most one
    // is added. Those entries also count as repeats.
    for (ifaddrs* i = list; i != nullptr && out.size() < max; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_UP) == 0)
            continue;
        char text[INET_ADDRSTRLEN];
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr)
            continue;
        if (std::find(out.begin(), out.end(), text) != out.end())
            continue;
        out.emplace_back(text);
        ++added;
    }
    ::freeifaddrs(list);
    return added;
}
