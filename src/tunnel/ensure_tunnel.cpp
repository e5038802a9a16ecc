#include "tunnel/ensure_tunnel.hpp"

#include "tunnel/tunnel_task.hpp"

namespace vtr::tunnel {

boost::asio::awaitable<Result<lib::PlantConnection*>> ensure_tunnel(lib::AppState& state,
                                                                   std::optional<lib::PlantConnection>& slot,
                                                                   const plants::Plant& plant) {
    if (slot && slot->plant_id == plant.id) {
        const auto* in_process = slot->route->in_process();
        if (!in_process || tunnel_is_alive(*in_process->handle)) co_return &*slot;
    }
    slot.reset();

    auto config = parse_wg_config(plant.wg_config);
    if (!config) co_return ErrorChain(std::move(config).error().text());

    bool service_up = false;
    {
        auto service = co_await state.service.lock();
        if (*service && (*service)->plant_id == plant.id) service_up = service::service_tunnel_up(*(*service)->status);
    }
    if (service_up) {
        auto route = std::make_shared<TunnelRoute>(TunnelRoute{ServiceRoute{std::move(config).value()}});
        slot.emplace(plant.id, std::move(route));
        co_return &*slot;
    }

    auto handle = co_await start_tunnel(std::move(config).value(), TunnelLimits{});
    if (!handle) co_return ErrorChain(std::move(handle).error().text());
    auto route = std::make_shared<TunnelRoute>(TunnelRoute{InProcessRoute{std::move(handle).value()}});
    slot.emplace(plant.id, std::move(route));
    co_return &*slot;
}

}  // namespace vtr::tunnel
