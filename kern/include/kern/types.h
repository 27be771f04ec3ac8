// Kernel integer types. Byte-order types come from the system's UAPI headers.
#pragma once

// kern's headers and glibc's networking headers (<net/*.h>, <netinet/*.h>,
// <arpa/*.h>, <netdb.h>, <ifaddrs.h>, <netpacket/*.h>) never share a
// translation unit: both define IFNAMSIZ, the interface flags, the
// socket-address structures and htonl/ntohs, and <net/if.h> cannot follow
// <linux/if.h>. <sys/socket.h> and the Linux UAPI headers may sit beside
// kern's. Host code that needs glibc's networking API keeps it in an adapter
// file that includes only glibc and kern/host.h (README, Layout).
#if defined(_NET_IF_H) || defined(_NET_IF_ARP_H) || defined(__NET_ETHERNET_H) || defined(_NETINET_IN_H) ||             \
    defined(__NETINET_IP_H) || defined(__NETINET_UDP_H) || defined(_NETINET_TCP_H) || defined(__NETINET_IF_ETHER_H) || \
    defined(__NETINET_IP_ICMP_H) || defined(_ARPA_INET_H) || defined(_NETDB_H) || defined(_IFADDRS_H) ||               \
    defined(__NETPACKET_PACKET_H)
#error "kern headers and glibc's networking headers never share a translation unit (README, Layout)"
#endif

#include <linux/types.h>
#include <cstddef>
#include <cstdint>

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;

typedef unsigned int gfp_t;
typedef long long loff_t_k;
