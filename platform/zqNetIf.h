// Network interfaces: the hardware address and whether the kernel offers
// IPv6.
//
// Stand in for the NetBIOS adapter-status query (the first adapter that
// answers gives its MAC address) and for the Tcpip6 "DisabledComponents"
// registry value. Any thread.
#ifndef KVR_PLATFORM_ZQNETIF_H
#define KVR_PLATFORM_ZQNETIF_H

// The 6-byte hardware address of the first interface, in getifaddrs order,
// that is not a loopback and has a non-zero 6-byte address. False when
// there is none (a host with only loopback); out is then unchanged.
bool zqFirstHardwareAddress(unsigned char out[6]);

// False when the kernel has IPv6 switched off
// (/proc/sys/net/ipv6/conf/all/disable_ipv6 reads 1) or has no IPv6 at all
// (no /proc/net/if_inet6); true otherwise.
bool zqIsOSIPv6Enabled();

#endif
