/* lwIP options of the in-process TCP/IP stack.
 *
 * One lwIP instance serves every tunnel of the process: one network interface
 * per tunnel (raw IP, no link layer), TCP client connections only, driven
 * without threads (NO_SYS) from one strand. Only this file and arch/cc.h set
 * options; everything not named here is lwIP's default. */
/* One option a line, the values in one column. */
/* clang-format off */
#ifndef VTR_LWIPOPTS_H
#define VTR_LWIPOPTS_H

#define NO_SYS                          1
#define SYS_LIGHTWEIGHT_PROT            0
#define LWIP_TIMERS                     1
#define LWIP_NETCONN                    0
#define LWIP_SOCKET                     0
#define LWIP_ALTCP                      0
#define LWIP_CALLBACK_API               1

/* Protocols: IPv4 and IPv6 with TCP and the ICMP they need; no forwarding. */
#define LWIP_IPV4                       1
#define LWIP_IPV6                       1
#define LWIP_TCP                        1
#define LWIP_UDP                        0
#define LWIP_RAW                        0
#define LWIP_ICMP                       1
#define LWIP_ICMP6                      1
#define LWIP_IGMP                       0
#define LWIP_DHCP                       0
#define LWIP_AUTOIP                     0
#define LWIP_DNS                        0
#define LWIP_ARP                        0
#define LWIP_ETHERNET                   0
#define LWIP_IPV6_MLD                   0
#define LWIP_IPV6_AUTOCONFIG            0
#define LWIP_IPV6_SEND_ROUTER_SOLICIT   0
#define LWIP_IPV6_DHCP6                 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS   0
#define LWIP_IPV6_SCOPES                0
#define LWIP_IPV6_NUM_ADDRESSES         3
#define LWIP_ND6_QUEUEING               0
#define IP_FORWARD                      0
#define LWIP_IPV6_FORWARD               0
#define IP_REASSEMBLY                   1
#define IP_FRAG                         1
#define IP_REASS_MAX_PBUFS              64
#define LWIP_IPV6_REASS                 1
#define LWIP_IPV6_FRAG                  1
/* Needed on 64-bit systems, where lwIP's fragment bookkeeping does not fit
 * into the IPv6 header space it would otherwise reuse. */
#define IPV6_FRAG_COPYHEADER            1

/* Interfaces: raw IP packets in and out, nothing in front of the IP header. */
#define LWIP_SINGLE_NETIF               0
#define LWIP_NETIF_LOOPBACK             0
#define LWIP_HAVE_LOOPIF                0
#define LWIP_NETIF_STATUS_CALLBACK      0
#define LWIP_NETIF_LINK_CALLBACK        0
#define PBUF_LINK_HLEN                  0
#define PBUF_LINK_ENCAPSULATION_HLEN    0

/* TCP: 256 KiB receive window (scaled) and send buffer per connection. The
 * segment size follows each interface's MTU (1420 gives 1380 over IPv4, 1360
 * over IPv6); 1460 is the largest we send or announce. */
#define TCP_MSS                         1460
#define LWIP_WND_SCALE                  1
#define TCP_RCV_SCALE                   3
#define TCP_WND                         (256 * 1024)
#define TCP_SND_BUF                     (256 * 1024)
#define TCP_SND_QUEUELEN                ((4 * TCP_SND_BUF + TCP_MSS - 1) / TCP_MSS)
#define TCP_SNDLOWAT                    (32 * 1024)
#define TCP_QUEUE_OOSEQ                 1
#define TCP_OOSEQ_MAX_BYTES             TCP_WND
#define TCP_OOSEQ_MAX_PBUFS             256
#define LWIP_TCP_SACK_OUT               1
#define LWIP_TCP_MAX_SACK_NUM           4
#define TCP_CALCULATE_EFF_SEND_MSS      1
/* lwIP's TCP timer ticks every 50 ms (its default is 250): a delayed
 * acknowledgement waits at most that long, as Linux's 40 ms, and
 * retransmission time-outs are counted in 100 ms ticks, which brings the
 * shortest one near Linux's 200 ms instead of a second. Every other time-out
 * of lwIP is given in milliseconds and keeps its length. */
#define TCP_TMR_INTERVAL                50
/* A lost SYN or first segment, before any round-trip time is known, is
 * resent after 1 s (RFC 6298) instead of lwIP's traditional 3 s. */
#define LWIP_TCP_RTO_TIME               1000
/* One acknowledgement for up to eight full segments, and the rest at the end
 * of each burst the tunnel takes in (NetStack::flush_acks): no more
 * acknowledgement traffic than Linux sends with its receive offload, which
 * covers many segments at once. Against four, bench/tunnel showed a fifth
 * more download through the tunnel (fewer acknowledgements to encrypt and
 * send, less for the peer to take in) and the same rate with 20 ms delay. */
#define TCP_ACK_EVERY                   8
/* What arrives was decrypted and authenticated by WireGuard, which guards it
 * better than a checksum: incoming checksums are not verified. Outgoing ones
 * are still computed, the peer's stack checks them. */
#define CHECKSUM_CHECK_IP               0
#define CHECKSUM_CHECK_TCP              0
#define CHECKSUM_CHECK_ICMP             0
#define CHECKSUM_CHECK_ICMP6            0
/* Outgoing checksums with a routine that adds eight bytes at a time. */
#include "vtr_checksum.h"
#define LWIP_CHKSUM                     vtr_lwip_chksum
#define TCP_LISTEN_BACKLOG              0
/* Local ports that lwIP picks itself start at a random point of its range. */
#define LWIP_RANDOMIZE_INITIAL_LOCAL_PORTS 1

/* Memory. lwIP's heap (packet data of every segment we send and of packets
 * that do not fit a pool buffer) comes from the C library; the fixed-size
 * pools below are static and sized for several tunnels with a handful of
 * busy connections each. */
#define MEM_LIBC_MALLOC                 1
#define MEM_ALIGNMENT                   8
#define MEMP_NUM_TCP_PCB                128
#define MEMP_NUM_TCP_PCB_LISTEN         8
#define MEMP_NUM_TCP_SEG                4096
#define MEMP_NUM_PBUF                   64
#define MEMP_NUM_REASSDATA              16
#define MEMP_NUM_FRAG_PBUF              32
/* Incoming packets up to 1500 bytes (the 1420-byte tunnel MTU and the usual
 * Ethernet-sized one) take one pool buffer each; larger ones, and every
 * packet while the pool is empty, take a heap buffer of their exact size. */
#define PBUF_POOL_SIZE                  512
#define PBUF_POOL_BUFSIZE               LWIP_MEM_ALIGN_SIZE(1500)
/* Under AddressSanitizer every pool element is its own heap block, so a
 * write past the end of a pbuf or segment is caught where it happens. */
#if defined(__SANITIZE_ADDRESS__)
#define MEMP_MEM_MALLOC                 1
#else
#define MEMP_MEM_MALLOC                 0
#endif

#define LWIP_STATS                      0
#define LWIP_STATS_DISPLAY              0

/* Our own hooks: random initial sequence numbers, replies leave through the
 * interface the request came in on, and an interface accepts only packets
 * addressed to itself (vtr_lwip_hooks.h). */
#define LWIP_HOOK_FILENAME              "vtr_lwip_hooks.h"
#define LWIP_HOOK_TCP_ISN(local_ip, local_port, remote_ip, remote_port) \
    vtr_lwip_tcp_isn(local_ip, local_port, remote_ip, remote_port)
#define LWIP_HOOK_IP4_INPUT(pbuf, input_netif) vtr_lwip_ip4_input(pbuf, input_netif)
#define LWIP_HOOK_IP6_INPUT(pbuf, input_netif) vtr_lwip_ip6_input(pbuf, input_netif)
#define LWIP_HOOK_IP4_ROUTE_SRC(src, dest) vtr_lwip_ip4_route(src, dest)
#define LWIP_HOOK_IP6_ROUTE(src, dest) vtr_lwip_ip6_route(src, dest)

/* Every lwIP entry point checks that it runs on the stack's strand. */
#define LWIP_ASSERT_CORE_LOCKED()       vtr_lwip_assert_core_locked()

#endif
