// ensure_tunnel: a working route into one plant's network. The caller holds
// the connection lock for the whole call and decides, with route_works,
// whether the record it has can be kept.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "tunnel/route.hpp"
#include "tunnel/tunnel_task.hpp"
#include "tunnel/wg_config.hpp"

namespace vtr::tunnel {

// True while links can go through `route`: the system-wide VPN, or an
// in-process tunnel whose task has not stopped.
bool route_works(const TunnelRoute& route);

// A new route for the plant's parsed configuration: the system-wide VPN when
// `service_carries_plant` (the VPN service carries this plant and is up),
// otherwise a freshly started in-process tunnel that has completed its first
// handshake within `limits`. Fails with the finished error text.
boost::asio::awaitable<Result<std::shared_ptr<TunnelRoute>>> ensure_tunnel(WgConfig config, bool service_carries_plant,
                                                                           TunnelLimits limits);

}  // namespace vtr::tunnel
