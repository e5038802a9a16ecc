#include "netstack/lwip_peer.h"

#include <stdlib.h>
#include <string.h>

#include "lwip/ip.h"
#include "lwip/tcp.h"

typedef struct peer_conn {
    struct tcp_pcb* pcb;
    struct peer_conn* next;
    uint8_t* echo; /* received, not yet echoed */
    size_t echo_len;
    size_t echo_cap;
    uint64_t source_sent;
    size_t held; /* received while stalled, not given back */
    int got_fin;
    int closed;
} peer_conn;

static struct tcp_pcb* listener;
static vtr_peer_mode peer_mode;
static uint64_t source_total;
static uint64_t received_total;
static int accepted_total;
static int stalled;
static peer_conn* conns;

static void forget(peer_conn* c) {
    for (peer_conn** p = &conns; *p != NULL; p = &(*p)->next) {
        if (*p == c) {
            *p = c->next;
            break;
        }
    }
    free(c->echo);
    free(c);
}

static void give_back(peer_conn* c) {
    while (c->held > 0) {
        u16_t n = c->held > 0xffff ? 0xffff : (u16_t)c->held;
        tcp_recved(c->pcb, n);
        c->held -= n;
    }
}

/* ERR_ABRT when the pcb had to be aborted (a callback must return that). */
static err_t finish(peer_conn* c) {
    struct tcp_pcb* pcb = c->pcb;
    err_t result = ERR_OK;
    give_back(c);
    tcp_arg(pcb, NULL);
    tcp_recv(pcb, NULL);
    tcp_sent(pcb, NULL);
    tcp_err(pcb, NULL);
    forget(c);
    if (tcp_close(pcb) != ERR_OK) {
        tcp_abort(pcb);
        result = ERR_ABRT;
    }
    return result;
}

static err_t pump(peer_conn* c) {
    if (peer_mode == VTR_PEER_ECHO) {
        size_t n = c->echo_len;
        if (n > tcp_sndbuf(c->pcb)) {
            n = tcp_sndbuf(c->pcb);
        }
        if (n > 0xffff) {
            n = 0xffff;
        }
        if (n > 0 && tcp_write(c->pcb, c->echo, (u16_t)n, TCP_WRITE_FLAG_COPY) == ERR_OK) {
            memmove(c->echo, c->echo + n, c->echo_len - n);
            c->echo_len -= n;
            tcp_recved(c->pcb, (u16_t)n);
            tcp_output(c->pcb);
        }
        if (c->got_fin && c->echo_len == 0) {
            return finish(c);
        }
    } else if (peer_mode == VTR_PEER_SOURCE && !c->closed) {
        uint8_t chunk[8192];
        while (c->source_sent < source_total) {
            size_t n = sizeof chunk;
            if (n > source_total - c->source_sent) {
                n = (size_t)(source_total - c->source_sent);
            }
            if (n > tcp_sndbuf(c->pcb)) {
                n = tcp_sndbuf(c->pcb);
            }
            if (n == 0) {
                break;
            }
            for (size_t i = 0; i < n; ++i) {
                chunk[i] = vtr_peer_pattern(c->source_sent + i);
            }
            if (tcp_write(c->pcb, chunk, (u16_t)n, TCP_WRITE_FLAG_COPY) != ERR_OK) {
                break;
            }
            c->source_sent += n;
        }
        tcp_output(c->pcb);
        if (c->source_sent == source_total) {
            tcp_shutdown(c->pcb, 0, 1);
            c->closed = 1;
        }
    }
    if (c->got_fin && peer_mode != VTR_PEER_ECHO && (peer_mode != VTR_PEER_SOURCE || c->closed)) {
        return finish(c);
    }
    return ERR_OK;
}

static err_t on_recv(void* arg, struct tcp_pcb* pcb, struct pbuf* p, err_t err) {
    LWIP_UNUSED_ARG(pcb);
    LWIP_UNUSED_ARG(err);
    peer_conn* c = (peer_conn*)arg;
    if (p == NULL) {
        c->got_fin = 1;
        return pump(c);
    }
    received_total += p->tot_len;
    if (peer_mode == VTR_PEER_ECHO) {
        if (c->echo_len + p->tot_len > c->echo_cap) {
            c->echo_cap = (c->echo_len + p->tot_len) * 2;
            c->echo = (uint8_t*)realloc(c->echo, c->echo_cap);
        }
        pbuf_copy_partial(p, c->echo + c->echo_len, p->tot_len, 0);
        c->echo_len += p->tot_len;
    } else if (stalled) {
        c->held += p->tot_len;
    } else {
        tcp_recved(c->pcb, p->tot_len);
    }
    pbuf_free(p);
    return pump(c);
}

static err_t on_sent(void* arg, struct tcp_pcb* pcb, u16_t len) {
    LWIP_UNUSED_ARG(pcb);
    LWIP_UNUSED_ARG(len);
    return pump((peer_conn*)arg);
}

static void on_err(void* arg, err_t err) {
    LWIP_UNUSED_ARG(err);
    if (arg != NULL) {
        forget((peer_conn*)arg);
    }
}

static err_t on_accept(void* arg, struct tcp_pcb* pcb, err_t err) {
    LWIP_UNUSED_ARG(arg);
    if (err != ERR_OK || pcb == NULL) {
        return ERR_VAL;
    }
    peer_conn* c = (peer_conn*)calloc(1, sizeof *c);
    c->pcb = pcb;
    c->next = conns;
    conns = c;
    ++accepted_total;
    tcp_bind_netif(pcb, ip_current_input_netif());
    tcp_arg(pcb, c);
    tcp_recv(pcb, on_recv);
    tcp_sent(pcb, on_sent);
    tcp_err(pcb, on_err);
    return pump(c);
}

int vtr_peer_listen(uint16_t port, vtr_peer_mode mode, uint64_t source_bytes) {
    peer_mode = mode;
    source_total = source_bytes;
    received_total = 0;
    accepted_total = 0;
    stalled = mode == VTR_PEER_STALL;
    struct tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == NULL || tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
        return -1;
    }
    listener = tcp_listen(pcb);
    if (listener == NULL) {
        return -1;
    }
    tcp_accept(listener, on_accept);
    return 0;
}

void vtr_peer_stop(void) {
    while (conns != NULL) {
        peer_conn* c = conns;
        tcp_arg(c->pcb, NULL);
        tcp_err(c->pcb, NULL);
        tcp_abort(c->pcb);
        forget(c);
    }
    if (listener != NULL) {
        tcp_close(listener);
        listener = NULL;
    }
}

void vtr_peer_resume(void) {
    stalled = 0;
    for (peer_conn* c = conns; c != NULL; c = c->next) {
        give_back(c);
    }
}

uint64_t vtr_peer_received(void) { return received_total; }

int vtr_peer_accepted(void) { return accepted_total; }
