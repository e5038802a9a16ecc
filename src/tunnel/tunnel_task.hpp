// The in-process tunnel: set-up up to the first handshake, and the task that
// drives the WireGuard engine and the user-space TCP/IP stack.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tunnel/route.hpp"
#include "tunnel/wg_config.hpp"

namespace vtr::tunnel {

// The tunnel's limits; tests shorten the times.
struct TunnelLimits {
    // How long the set-up waits for the first handshake.
    std::chrono::milliseconds handshake_wait{12000};
    // The WireGuard timers run and the statistics are taken this often.
    std::chrono::milliseconds stats_tick{250};
    // Local ports of the links, used in turn from a random point on.
    std::uint16_t first_local_port = 40000;
    std::uint16_t last_local_port = 60000;
    // Asked of the kernel for the UDP socket: bursts from the peer must not
    // overflow it while the stack is busy (the kernel caps it at its maximum).
    int socket_buffer_bytes = 4 << 20;
    // Datagrams that wait while the socket's send buffer is full; beyond them
    // a datagram is lost, as on a full network queue, and TCP resends it.
    std::size_t send_queue_datagrams = 512;
    // While a stream of data keeps arriving, the socket is read this often
    // instead of at each arrival (0: always at each arrival). A wake-up of
    // the network thread costs about as much as the work of a few datagrams;
    // at 100 MB/s half a millisecond gathers some 35 of them, and adds at most
    // that much to a packet's way, well within what the socket buffer holds.
    std::chrono::microseconds receive_interval{500};
    // While a stream is going out, its acknowledgements are read this often
    // (0: at each arrival): at 100 MB/s a wake-up then releases some fifteen
    // datagrams instead of the three or four of one acknowledgement. Kept
    // short, as what they release leaves in one burst.
    std::chrono::microseconds ack_interval{200};
};

// "VPN-Endpoint '{}' hat keine Adresse": name resolution gave no address.
ErrorChain err_endpoint_without_address(const std::string& endpoint);

// Resolves the endpoint, opens the UDP socket, starts the tunnel task and
// waits for the first handshake. Errors are the user's texts.
boost::asio::awaitable<Result<std::shared_ptr<TunnelHandle>>> start_tunnel(WgConfig config, TunnelLimits limits);

}  // namespace vtr::tunnel
