// ensure_tunnel: a working route into one plant's network for the caller,
// which holds the connection lock for the whole call.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lib/app_state.hpp"
#include "plants/model.hpp"

namespace vtr::tunnel {

// Keeps the record in `slot` when it belongs to `plant` and its route still
// works (the system-wide VPN, or an in-process tunnel that is alive);
// otherwise drops it, parses the plant's configuration and stores a new record
// whose route is the system-wide VPN (when the service carries this plant and
// is up) or a freshly started in-process tunnel that has completed its first
// handshake. Returns the record now in the slot, or the finished error text
// (the slot is then empty).
boost::asio::awaitable<Result<lib::PlantConnection*>> ensure_tunnel(lib::AppState& state,
                                                                   std::optional<lib::PlantConnection>& slot,
                                                                   const plants::Plant& plant);

}  // namespace vtr::tunnel
