/* The hooks named in lwipopts.h (see vtr_lwip_hooks.h for their contracts). */
#include "lwip/ip.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/ip6.h"

#include "vtr_lwip_hooks.h"

/* The four addresses and ports are ignored: the number comes straight from vtr_lwip_rand(), which
   aborts the process when getrandom fails. */
u32_t vtr_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port, const ip_addr_t* remote_ip, u16_t remote_port) {
    LWIP_UNUSED_ARG(local_ip);
    LWIP_UNUSED_ARG(local_port);
    LWIP_UNUSED_ARG(remote_ip);
    LWIP_UNUSED_ARG(remote_port);
    return LWIP_RAND();
}

int vtr_lwip_ip4_input(struct pbuf* p, struct netif* input_netif) {
    /* The destination is read from the first buffer of the chain, so that buffer alone must hold a
       whole basic header. */
    if (p->len < IP_HLEN) {
        return 0; /* lwIP drops it as too short */
    }
    const struct ip_hdr* header = (const struct ip_hdr*)p->payload;
    ip4_addr_t dest;
    ip4_addr_copy(dest, header->dest);
    const ip4_addr_t* own = netif_ip4_addr(input_netif);
    if (!ip4_addr_isany(own) && ip4_addr_cmp(&dest, own)) {
        return 0;
    }
    if (ip4_addr_isbroadcast(&dest, input_netif)) {
        return 0;
    }
    /* Returning 1 tells lwIP the packet is taken, so it has to be freed here; on the paths
       returning 0 it still belongs to lwIP. */
    pbuf_free(p);
    return 1;
}

int vtr_lwip_ip6_input(struct pbuf* p, struct netif* input_netif) {
    if (p->len < IP6_HLEN) {
        return 0;
    }
    const struct ip6_hdr* header = (const struct ip6_hdr*)p->payload;
    ip6_addr_t dest;
    ip6_addr_copy_from_packed(dest, header->dest);
    if (ip6_addr_ismulticast(&dest)) {
        return 0; /* lwIP accepts only the groups an interface belongs to */
    }
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
        /* The state is checked first, so an unused or not yet valid slot cannot match by its
           contents. */
        if (ip6_addr_isvalid(netif_ip6_addr_state(input_netif, i)) &&
            ip6_addr_cmp(&dest, netif_ip6_addr(input_netif, i))) {
            return 0;
        }
    }
    pbuf_free(p);
    return 1;
}

struct netif* vtr_lwip_ip4_route(const ip4_addr_t* src, const ip4_addr_t* dest) {
    LWIP_UNUSED_ARG(src);
    LWIP_UNUSED_ARG(dest);
    return ip_current_input_netif();
}

struct netif* vtr_lwip_ip6_route(const ip6_addr_t* src, const ip6_addr_t* dest) {
    LWIP_UNUSED_ARG(src);
    LWIP_UNUSED_ARG(dest);
    return ip_current_input_netif();
}
