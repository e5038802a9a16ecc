/* lwIP behind the narrow face of lwip_glue.h. */
#include "netstack/lwip_glue.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

struct vtr_glue_netif {
    struct netif netif;
    void* ctx;
    u16_t mtu;
};

static vtr_glue_callbacks callbacks;
static int initialised;
/* A chained packet is copied here before it goes out; lwIP runs on one strand. */
static u8_t flat_packet[0x10000];

void vtr_glue_init(const vtr_glue_callbacks* cb) {
    callbacks = *cb;
    if (!initialised) {
        lwip_init();
        initialised = 1;
    }
}

uint32_t vtr_glue_run_timers(void) {
    sys_check_timeouts();
    return sys_timeouts_sleeptime();
}

uint32_t vtr_glue_timers_due_in(void) { return sys_timeouts_sleeptime(); }

void vtr_glue_flush_acks(void) {
    for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != NULL; pcb = pcb->next) {
        if (pcb->flags & TF_ACK_DELAY) {
            tcp_ack_now(pcb);
            tcp_output(pcb);
        }
    }
}

/* ---- interfaces ---- */

static err_t emit(struct netif* netif, struct pbuf* p) {
    struct vtr_glue_netif* w = (struct vtr_glue_netif*)netif->state;
    if (p->next == NULL) {
        callbacks.output(w->ctx, (const u8_t*)p->payload, p->len);
    } else {
        u16_t len = pbuf_copy_partial(p, flat_packet, p->tot_len, 0);
        callbacks.output(w->ctx, flat_packet, len);
    }
    return ERR_OK;
}

static err_t output4(struct netif* netif, struct pbuf* p, const ip4_addr_t* dest) {
    LWIP_UNUSED_ARG(dest);
    return emit(netif, p);
}

static err_t output6(struct netif* netif, struct pbuf* p, const ip6_addr_t* dest) {
    LWIP_UNUSED_ARG(dest);
    return emit(netif, p);
}

static err_t netif_setup(struct netif* netif) {
    struct vtr_glue_netif* w = (struct vtr_glue_netif*)netif->state;
    netif->name[0] = 'v';
    netif->name[1] = 't';
    netif->mtu = w->mtu;
    netif->flags = 0; /* no link layer: no ARP, no broadcast, no neighbour discovery */
    netif->output = output4;
    netif->output_ip6 = output6;
    return ERR_OK;
}

static void to_ip4(const vtr_glue_addr* a, ip4_addr_t* out) {
    u32_t v;
    memcpy(&v, a->bytes, 4);
    ip4_addr_set_u32(out, v);
}

static void to_ip6(const vtr_glue_addr* a, ip6_addr_t* out) {
    u32_t w[4];
    memcpy(w, a->bytes, 16);
    IP6_ADDR(out, w[0], w[1], w[2], w[3]);
}

vtr_glue_netif* vtr_glue_netif_add(const vtr_glue_addr* v4, const vtr_glue_addr* v6, size_t n_v6, uint16_t mtu,
                                   void* ctx) {
    struct vtr_glue_netif* w = (struct vtr_glue_netif*)calloc(1, sizeof *w);
    if (w == NULL) {
        return NULL;
    }
    w->ctx = ctx;
    w->mtu = mtu;
    ip4_addr_t addr, mask, gw;
    ip4_addr_set_zero(&addr);
    ip4_addr_set_zero(&mask);
    ip4_addr_set_zero(&gw);
    if (v4 != NULL) {
        to_ip4(v4, &addr);
        u32_t bits = v4->prefix_len >= 32 ? 0xffffffffu : (v4->prefix_len == 0 ? 0u : ~(0xffffffffu >> v4->prefix_len));
        ip4_addr_set_u32(&mask, lwip_htonl(bits));
    }
    if (netif_add(&w->netif, &addr, &mask, &gw, w, netif_setup, ip_input) == NULL) {
        free(w);
        return NULL;
    }
    for (size_t i = 0; i < n_v6 && i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
        ip6_addr_t a;
        s8_t index;
        to_ip6(&v6[i], &a);
        if (netif_add_ip6_address(&w->netif, &a, &index) == ERR_OK) {
            /* Addresses of a point-to-point tunnel need no duplicate detection. */
            netif_ip6_addr_set_state(&w->netif, index, IP6_ADDR_PREFERRED);
        }
    }
    netif_set_up(&w->netif);
    netif_set_link_up(&w->netif);
    return w;
}

/* Aborts the first pcb of `list` bound to interface `index`; 0 when none is. */
static int abort_one_bound(struct tcp_pcb* list, u8_t index) {
    for (struct tcp_pcb* pcb = list; pcb != NULL; pcb = pcb->next) {
        if (pcb->netif_idx == index) {
            tcp_abort(pcb);
            return 1;
        }
    }
    return 0;
}

void vtr_glue_netif_remove(vtr_glue_netif* w) {
    u8_t index = netif_get_index(&w->netif);
    while (abort_one_bound(tcp_active_pcbs, index) || abort_one_bound(tcp_tw_pcbs, index) ||
           abort_one_bound(tcp_bound_pcbs, index)) {}
    /* netif_remove would abort every connection of the process whose local
     * address equals one of ours, also those of another tunnel with the same
     * addresses; with the addresses cleared first it leaves them alone. */
    ip4_addr_set_zero(ip_2_ip4(&w->netif.ip_addr));
    ip4_addr_set_zero(ip_2_ip4(&w->netif.netmask));
    ip4_addr_set_zero(ip_2_ip4(&w->netif.gw));
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; ++i) {
        w->netif.ip6_addr_state[i] = IP6_ADDR_INVALID;
        ip_addr_set_zero_ip6(&w->netif.ip6_addr[i]);
    }
    netif_remove(&w->netif);
    free(w);
}

int vtr_glue_netif_input(vtr_glue_netif* w, const uint8_t* packet, size_t len) {
    if (len == 0 || len > 0xffff) {
        return 1; /* no IP packet; dropped */
    }
    struct pbuf* p = NULL;
    if (len <= PBUF_POOL_BUFSIZE) {
        p = pbuf_alloc(PBUF_RAW, (u16_t)len, PBUF_POOL);
    }
    if (p == NULL) {
        p = pbuf_alloc(PBUF_RAW, (u16_t)len, PBUF_RAM);
    }
    if (p == NULL) {
        return 0;
    }
    pbuf_take(p, packet, (u16_t)len);
    if (w->netif.input(p, &w->netif) != ERR_OK) {
        pbuf_free(p);
    }
    return 1;
}

/* ---- connections ---- */

static void detach(struct tcp_pcb* pcb) {
    tcp_arg(pcb, NULL);
    tcp_recv(pcb, NULL);
    tcp_sent(pcb, NULL);
    tcp_err(pcb, NULL);
}

/* Both directions are finished: lwIP completes the close on its own and
 * frees the pcb silently (also from TIME_WAIT), so nothing may keep it. */
static void let_go(struct tcp_pcb* pcb) {
    detach(pcb);
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
    }
}

static err_t on_connected(void* arg, struct tcp_pcb* pcb, err_t err) {
    LWIP_UNUSED_ARG(pcb);
    LWIP_UNUSED_ARG(err); /* always ERR_OK in lwIP 2.1 */
    callbacks.connected(arg);
    return ERR_OK;
}

static err_t on_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    LWIP_UNUSED_ARG(err);
    if (p == NULL) {
        int both_done = pcb->state == CLOSING || pcb->state == TIME_WAIT || pcb->state == LAST_ACK;
        if (both_done) {
            let_go(pcb);
        }
        callbacks.peer_finished(arg, both_done);
        return ERR_OK;
    }
    for (struct pbuf* q = p; q != NULL; q = q->next) {
        callbacks.received(arg, (const u8_t*)q->payload, q->len);
    }
    pbuf_free(p);
    return ERR_OK;
}

static err_t on_sent(void* arg, struct tcp_pcb* pcb, u16_t len) {
    LWIP_UNUSED_ARG(pcb);
    callbacks.sent(arg, len);
    return ERR_OK;
}

static void on_err(void* arg, err_t err) {
    int why = err == ERR_RST ? VTR_GLUE_END_RESET : err == ERR_CLSD ? VTR_GLUE_END_CLOSED : VTR_GLUE_END_ABORTED;
    if (arg != NULL) {
        callbacks.ended(arg, why);
    }
}

size_t vtr_glue_max_connections(void) { return MEMP_NUM_TCP_PCB + MEMP_NUM_TCP_PCB_LISTEN; }

vtr_glue_tcp* vtr_glue_tcp_connect(vtr_glue_netif* w, const vtr_glue_addr* remote, uint16_t port, uint16_t local_port,
                                   void* ctx, int* refusal) {
    struct netif* netif = &w->netif;
    ip_addr_t dest, local;
    if (remote->is_v6) {
        IP_SET_TYPE_VAL(dest, IPADDR_TYPE_V6);
        to_ip6(remote, ip_2_ip6(&dest));
    } else {
        IP_SET_TYPE_VAL(dest, IPADDR_TYPE_V4);
        to_ip4(remote, ip_2_ip4(&dest));
    }
    if (port == 0 || ip_addr_isany(&dest)) {
        *refusal = VTR_GLUE_CONNECT_UNADDRESSABLE;
        return NULL;
    }
    if (remote->is_v6) {
        const ip_addr_t* source = ip6_select_source_address(netif, ip_2_ip6(&dest));
        if (source == NULL) {
            *refusal = VTR_GLUE_CONNECT_UNADDRESSABLE;
            return NULL;
        }
        ip_addr_copy(local, *source);
    } else {
        if (ip4_addr_isany(netif_ip4_addr(netif))) {
            *refusal = VTR_GLUE_CONNECT_UNADDRESSABLE;
            return NULL;
        }
        ip_addr_copy_from_ip4(local, *netif_ip4_addr(netif));
    }
    struct tcp_pcb* pcb = tcp_new_ip_type(remote->is_v6 ? IPADDR_TYPE_V6 : IPADDR_TYPE_V4);
    if (pcb == NULL) {
        *refusal = VTR_GLUE_CONNECT_INVALID_STATE;
        return NULL;
    }
    tcp_bind_netif(pcb, netif);
    err_t bound = tcp_bind(pcb, &local, local_port);
    if (bound != ERR_OK) {
        tcp_abort(pcb);
        *refusal = bound == ERR_USE ? VTR_GLUE_CONNECT_PORT_IN_USE : VTR_GLUE_CONNECT_INVALID_STATE;
        return NULL;
    }
    tcp_arg(pcb, ctx);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    if (tcp_connect(pcb, &dest, port, on_connected) != ERR_OK) {
        detach(pcb);
        tcp_abort(pcb);
        *refusal = VTR_GLUE_CONNECT_INVALID_STATE;
        return NULL;
    }
    return (vtr_glue_tcp*)pcb;
}

size_t vtr_glue_tcp_write(vtr_glue_tcp* tcp, const uint8_t* data, size_t len) {
    struct tcp_pcb* pcb = (struct tcp_pcb*)tcp;
    size_t taken = 0;
    /* tcp_write cuts segments to half the largest window the peer offered,
     * but to the whole MSS while that is 0 (a SYN-ACK with window 0 or 1). A
     * tiny window afterwards cut below the segments already queued, and
     * lwIP's assertions on that ended the process: a peer that began without
     * a window keeps whole segments instead, as it had them until then. */
    if (pcb->snd_wnd_max / 2 == 0) {
        pcb->snd_wnd_max = 2 * (tcpwnd_size_t)pcb->mss;
    }
    while (taken < len) {
        size_t room = tcp_sndbuf(pcb);
        size_t n = len - taken;
        if (n > room) {
            n = room;
        }
        if (n > 0xffff) {
            n = 0xffff;
        }
        if (n == 0) {
            break;
        }
        u8_t more = taken + n < len ? TCP_WRITE_FLAG_MORE : 0;
        if (tcp_write(pcb, data + taken, (u16_t)n, TCP_WRITE_FLAG_COPY | more) != ERR_OK) {
            break; /* the segment queue is full; what was taken stays taken */
        }
        taken += n;
    }
    if (taken > 0) {
        tcp_output(pcb);
    }
    return taken;
}

size_t vtr_glue_tcp_send_space(vtr_glue_tcp* tcp) {
    struct tcp_pcb* pcb = (struct tcp_pcb*)tcp;
    if (pcb->snd_queuelen >= TCP_SND_QUEUELEN) {
        return 0;
    }
    return tcp_sndbuf(pcb);
}

void vtr_glue_tcp_recved(vtr_glue_tcp* tcp, size_t len) {
    struct tcp_pcb* pcb = (struct tcp_pcb*)tcp;
    while (len > 0) {
        u16_t n = len > 0xffff ? 0xffff : (u16_t)len;
        tcp_recved(pcb, n);
        len -= n;
    }
}

int vtr_glue_tcp_shutdown_write(vtr_glue_tcp* tcp) {
    struct tcp_pcb* pcb = (struct tcp_pcb*)tcp;
    if (pcb->state != ESTABLISHED && pcb->state != CLOSE_WAIT && pcb->state != SYN_RCVD) {
        return 0; /* FIN already sent, or not connected yet */
    }
    if (tcp_shutdown(pcb, 0, 1) != ERR_OK) {
        return 0;
    }
    if (pcb->state == LAST_ACK) {
        let_go(pcb);
        return 1;
    }
    return 0;
}

void vtr_glue_tcp_close(vtr_glue_tcp* tcp, size_t unconsumed) {
    struct tcp_pcb* pcb = (struct tcp_pcb*)tcp;
    detach(pcb);
    vtr_glue_tcp_recved(tcp, unconsumed);
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
    }
}

void vtr_glue_tcp_abort(vtr_glue_tcp* tcp) {
    struct tcp_pcb* pcb = (struct tcp_pcb*)tcp;
    detach(pcb);
    tcp_abort(pcb);
}
