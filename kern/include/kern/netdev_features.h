// Device offload features (the kernel's netdev_features_t bits that the
// segmentation and transmit code consult). GSO feature bits are the
// SKB_GSO_* type bits shifted by NETIF_F_GSO_SHIFT, as in the kernel.
#pragma once
#include "kern/types.h"

typedef u64 netdev_features_t;

#define NETIF_F_SG ((netdev_features_t)1 << 0)
#define NETIF_F_IP_CSUM ((netdev_features_t)1 << 1)
#define NETIF_F_HW_CSUM ((netdev_features_t)1 << 3)
#define NETIF_F_IPV6_CSUM ((netdev_features_t)1 << 4)
#define NETIF_F_FRAGLIST ((netdev_features_t)1 << 6)
#define NETIF_F_HW_VLAN_CTAG_TX ((netdev_features_t)1 << 7)
#define NETIF_F_GSO ((netdev_features_t)1 << 11)

#define NETIF_F_GSO_SHIFT 16
#define NETIF_F_TSO ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 0))                   // SKB_GSO_TCPV4
#define NETIF_F_GSO_ROBUST ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 1))            // SKB_GSO_DODGY
#define NETIF_F_TSO_ECN ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 2))               // SKB_GSO_TCP_ECN
#define NETIF_F_TSO_MANGLEID ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 3))          // SKB_GSO_TCP_FIXEDID
#define NETIF_F_TSO6 ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 4))                  // SKB_GSO_TCPV6
#define NETIF_F_GSO_GRE ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 6))               // SKB_GSO_GRE
#define NETIF_F_GSO_GRE_CSUM ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 7))          // SKB_GSO_GRE_CSUM
#define NETIF_F_GSO_UDP_TUNNEL ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 10))       // SKB_GSO_UDP_TUNNEL
#define NETIF_F_GSO_UDP_TUNNEL_CSUM ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 11))  // SKB_GSO_UDP_TUNNEL_CSUM
#define NETIF_F_GSO_UDP_L4 ((netdev_features_t)1 << (NETIF_F_GSO_SHIFT + 17))           // SKB_GSO_UDP_L4
#define NETIF_F_GSO_MASK ((netdev_features_t)0xffffffff << NETIF_F_GSO_SHIFT)

// What software segmentation can do, so what a software device (veth)
// takes whole; and the tunnel types it also takes whole.
#define NETIF_F_GSO_SOFTWARE (NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO_MANGLEID | NETIF_F_TSO6 | NETIF_F_GSO_UDP_L4)
#define NETIF_F_GSO_ENCAP_ALL \
  (NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_UDP_TUNNEL | NETIF_F_GSO_UDP_TUNNEL_CSUM)

#define NETIF_F_CSUM_MASK (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM)
