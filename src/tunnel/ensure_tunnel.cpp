/*
 * Chooses how a plant is reached: the configuration either goes unchanged into a service route or
 * to start_tunnel, whose handle the new route then holds.
 */
#include "tunnel/ensure_tunnel.hpp"

namespace vtr::tunnel {

bool route_works(const TunnelRoute& route) {
    const auto* in_process = route.in_process();
    // A service route has no handle to ask, so it counts as working.
    return !in_process || tunnel_is_alive(*in_process->handle);
}

boost::asio::awaitable<Result<std::shared_ptr<TunnelRoute>>> ensure_tunnel(WgConfig config, bool service_carries_plant,
                                                                           TunnelLimits limits) {
    if (service_carries_plant) co_return std::make_shared<TunnelRoute>(TunnelRoute{ServiceRoute{std::move(config)}});

    auto handle = co_await start_tunnel(std::move(config), limits);
    if (!handle) co_return ErrorChain(std::move(handle).error().text());
    co_return std::make_shared<TunnelRoute>(TunnelRoute{InProcessRoute{std::move(handle).value()}});
}

}  // namespace vtr::tunnel
