#include "tunnel/tunnel_task.hpp"

namespace vtr::tunnel {

// The in-process tunnel task is not part of this build yet.
boost::asio::awaitable<Result<std::shared_ptr<TunnelHandle>>> start_tunnel(WgConfig, TunnelLimits) {
    co_return ErrorChain("Tunnel ist nicht mehr aktiv");
}

}  // namespace vtr::tunnel
