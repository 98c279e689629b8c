/*
 * Answers two questions about the host's networking from the kernel's own data: getifaddrs for a
 * hardware address and /proc for IPv6. Neither keeps state.
 */
#include "platform/zqNetIf.h"

#include <cstdio>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

bool zqFirstHardwareAddress(unsigned char out[6])
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        // Link-layer addresses come as AF_PACKET entries; an interface's IPv4 and IPv6 entries are
        // passed over.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET)
            continue;
        if (i->ifa_flags & IFF_LOOPBACK)
            continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
        if (ll->sll_halen != 6)
            continue;
        static const unsigned char zero[6] = {};
        if (std::memcmp(ll->sll_addr, zero, 6) == 0)
            continue;
        std::memcpy(out, ll->sll_addr, 6);
        found = true;
    }
    freeifaddrs(list);
    return found;
}

bool zqIsOSIPv6Enabled()
{
    if (access("/proc/net/if_inet6", F_OK) != 0)
        return false;
    FILE* f = std::fopen("/proc/sys/net/ipv6/conf/all/disable_ipv6", "r");
    // IPv6 is known to be present here, so a switch that cannot be opened or parsed counts as
    // enabled.
    if (f == nullptr)
        return true;
    int value = 0;
    bool disabled = std::fscanf(f, "%d", &value) == 1 && value != 0;
    std::fclose(f);
    return !disabled;
}
