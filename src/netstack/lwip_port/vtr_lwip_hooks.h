/* Hooks lwIP calls (named in lwipopts.h); lwIP includes this file after its
 * own headers, so its types are known here. Implemented in hooks.c. */
#ifndef VTR_LWIP_HOOKS_H
#define VTR_LWIP_HOOKS_H

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A random initial sequence number for every connection. */
u32_t vtr_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port);

/* Drops (and frees) a packet whose destination is not an address of the
 * interface it arrived on; returns 1 then, 0 to let lwIP go on. Tunnels may
 * share addresses, and a plant must not reach what belongs to another one. */
int vtr_lwip_ip4_input(struct pbuf* p, struct netif* input_netif);
int vtr_lwip_ip6_input(struct pbuf* p, struct netif* input_netif);

/* While lwIP handles an incoming packet, whatever it sends without a bound
 * connection (a reset, an ICMP error) leaves through the interface the packet
 * came in on; otherwise NULL (lwIP's own routing). */
struct netif* vtr_lwip_ip4_route(const ip4_addr_t* src, const ip4_addr_t* dest);
struct netif* vtr_lwip_ip6_route(const ip6_addr_t* src, const ip6_addr_t* dest);

#ifdef __cplusplus
}
#endif

#endif
