// The in-process tunnel: set-up up to the first handshake, and the task that
// drives the WireGuard engine and the user-space TCP/IP stack.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tunnel/route.hpp"
#include "tunnel/wg_config.hpp"

namespace vtr::tunnel {

// Time limits of the set-up; tests shorten them.
struct TunnelLimits {
    std::chrono::milliseconds handshake_wait{12000};
    std::chrono::milliseconds handshake_poll{100};
};

// "VPN-Endpoint '{}' hat keine Adresse": name resolution gave no address.
ErrorChain err_endpoint_without_address(const std::string& endpoint);

// Resolves the endpoint, opens the UDP socket, starts the tunnel task and
// waits for the first handshake. Errors are the user's texts.
boost::asio::awaitable<Result<std::shared_ptr<TunnelHandle>>> start_tunnel(WgConfig config, TunnelLimits limits);

}  // namespace vtr::tunnel
