/* A tiny TCP server written straight against lwIP, as the far side of the
 * stack in the unit tests. Call everything on the stack's strand. One
 * listener at a time; it accepts on every interface and binds each accepted
 * connection to the interface it came in on. */
#ifndef VTR_TESTS_NETSTACK_LWIP_PEER_H
#define VTR_TESTS_NETSTACK_LWIP_PEER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    /* Sends back what it receives; the window reopens only as the echo is
     * queued. Closes after the client's FIN once everything is echoed. */
    VTR_PEER_ECHO,
    /* Sends `source_bytes` of vtr_peer_pattern, then FIN. */
    VTR_PEER_SOURCE,
    /* Reads nothing (its window closes) until vtr_peer_resume. */
    VTR_PEER_STALL,
    /* Reads everything and sends nothing; closes after the client's FIN. */
    VTR_PEER_SINK,
} vtr_peer_mode;

/* Returns 0 when listening. */
int vtr_peer_listen(uint16_t port, vtr_peer_mode mode, uint64_t source_bytes);
/* Closes the listener and resets every accepted connection. */
void vtr_peer_stop(void);
/* A stalled peer starts reading and reads from then on. */
void vtr_peer_resume(void);
/* Bytes received by the accepted connections (echoed ones included). */
uint64_t vtr_peer_received(void);
/* Connections accepted so far. */
int vtr_peer_accepted(void);

/* The byte at `offset` of the test streams. */
static inline uint8_t vtr_peer_pattern(uint64_t offset) {
    return (uint8_t)(offset * 131u + (offset >> 9) * 7u + (offset >> 17));
}

#ifdef __cplusplus
}
#endif

#endif
