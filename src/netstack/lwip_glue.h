/* The narrow C face of lwIP that net_stack.cpp uses. lwIP's own headers stay
 * in lwip_glue.c: they clash with the system's socket headers (TCP_MSS).
 *
 * Everything here must be called where lwIP may run (the stack's strand), and
 * never from inside one of the callbacks below. The callbacks run inside lwIP
 * and must not call back into these functions. */
#ifndef VTR_NETSTACK_LWIP_GLUE_H
#define VTR_NETSTACK_LWIP_GLUE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vtr_glue_netif vtr_glue_netif;
typedef struct vtr_glue_tcp vtr_glue_tcp;

typedef struct {
    int is_v6;
    uint8_t bytes[16]; /* network order; an IPv4 address uses the first four */
    uint8_t prefix_len;
} vtr_glue_addr;

/* Why a connection ended, as lwIP reports it (its pcb is gone then). */
enum { VTR_GLUE_END_RESET = 1, VTR_GLUE_END_ABORTED = 2, VTR_GLUE_END_CLOSED = 3 };

/* Why a connect was refused at once. PORT_IN_USE: another connection holds
 * the local port at that address (one in TIME_WAIT, or one of another
 * interface with the same address). */
enum { VTR_GLUE_CONNECT_UNADDRESSABLE = 1, VTR_GLUE_CONNECT_INVALID_STATE = 2, VTR_GLUE_CONNECT_PORT_IN_USE = 3 };

typedef struct {
    /* An outgoing IP packet of the interface whose context is `netif_ctx`. */
    void (*output)(void* netif_ctx, const uint8_t* packet, size_t len);
    /* The connection with context `tcp_ctx` is established. */
    void (*connected)(void* tcp_ctx);
    /* In-order bytes; they count against the window until vtr_glue_tcp_recved. */
    void (*received)(void* tcp_ctx, const uint8_t* data, size_t len);
    /* The peer's FIN. `both_done` is non-zero when our FIN had been sent as
     * well: the glue has then let go of the connection (lwIP finishes it). */
    void (*peer_finished)(void* tcp_ctx, int both_done);
    /* `len` bytes were acknowledged; the send space grew by as much. */
    void (*sent)(void* tcp_ctx, size_t len);
    /* The connection is gone (VTR_GLUE_END_*); the handle is invalid. */
    void (*ended)(void* tcp_ctx, int why);
} vtr_glue_callbacks;

/* Initialises lwIP once per process and sets the callbacks. */
void vtr_glue_init(const vtr_glue_callbacks* callbacks);

/* Runs lwIP's due timers; returns the milliseconds until the next one. */
uint32_t vtr_glue_run_timers(void);

/* Milliseconds until lwIP's next timer, without running any. */
uint32_t vtr_glue_timers_due_in(void);

/* Sends every delayed acknowledgement now (the end of a burst of input). */
void vtr_glue_flush_acks(void);

/* A new interface with at most one IPv4 address (`v4`, may be NULL) and
 * `n_v6` IPv6 addresses (at most 3), up and ready. NULL without memory. */
vtr_glue_netif* vtr_glue_netif_add(const vtr_glue_addr* v4, const vtr_glue_addr* v6, size_t n_v6, uint16_t mtu,
                                   void* ctx);
/* Aborts every connection still bound to the interface (lwIP's own ones
 * included) and removes it without disturbing interfaces with the same
 * addresses. */
void vtr_glue_netif_remove(vtr_glue_netif* netif);
/* Hands one incoming IP packet to lwIP; returns 0 when it had no memory. */
int vtr_glue_netif_input(vtr_glue_netif* netif, const uint8_t* packet, size_t len);

/* How many connections lwIP holds at most, listeners and TIME_WAIT ones
 * included: as many local ports can be taken at one time. */
size_t vtr_glue_max_connections(void);

/* Starts a connection from the interface to `remote`:`port` (local port 0:
 * lwIP picks one). On refusal returns NULL and sets *refusal. */
vtr_glue_tcp* vtr_glue_tcp_connect(vtr_glue_netif* netif, const vtr_glue_addr* remote, uint16_t port,
                                   uint16_t local_port, void* ctx, int* refusal);
/* Queues up to `len` bytes and sends what the window allows; returns how many
 * bytes were taken. */
size_t vtr_glue_tcp_write(vtr_glue_tcp* tcp, const uint8_t* data, size_t len);
/* Bytes vtr_glue_tcp_write would take now. */
size_t vtr_glue_tcp_send_space(vtr_glue_tcp* tcp);
/* Gives `len` received bytes back to the window. */
void vtr_glue_tcp_recved(vtr_glue_tcp* tcp, size_t len);
/* Sends FIN after the queued data. Returns non-zero when the peer had already
 * finished: the glue has then let go of the connection. */
int vtr_glue_tcp_shutdown_write(vtr_glue_tcp* tcp);
/* Lets go of the connection: `unconsumed` received bytes count as read, then
 * FIN follows the queued data (a reset when lwIP cannot do that). No callback
 * follows. */
void vtr_glue_tcp_close(vtr_glue_tcp* tcp, size_t unconsumed);
/* Resets the connection at once. No callback follows. */
void vtr_glue_tcp_abort(vtr_glue_tcp* tcp);

#ifdef __cplusplus
}
#endif

#endif
