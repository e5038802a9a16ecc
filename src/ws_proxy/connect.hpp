// Opening one visualisation of one plant for the embedded viewer: the
// greeting probe, the WebSocket bridge's listener and, when enabled, the
// external viewer's port.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/error.hpp"
#include "plants/model.hpp"
#include "tunnel/route.hpp"
#include "ws_proxy/vnc_session.hpp"

namespace vtr::ws_proxy {

// The waits of a VNC session; tests shorten them.
struct ConnectLimits {
    // Opening a link: the probe's, and each bridge's and relay's own.
    std::chrono::seconds link{10};
    // The one read of the server's greeting.
    std::chrono::milliseconds greeting{5000};
    // A viewer's WebSocket upgrade, from its connection to the response.
    std::chrono::milliseconds upgrade{10000};
    // How long an accept loop waits before it tries again when the system
    // has no descriptor or memory left for a connection.
    std::chrono::milliseconds accept_pause{100};
};

// The visualisation being opened.
struct Visualisation {
    std::string plant_name;
    std::string display_name;
    boost::asio::ip::tcp::endpoint target;
    // None when the visualisation has none or an empty one.
    std::optional<std::string> password;
    // None for the plant's own VNC.
    std::optional<std::string> visu_id;
};

// The plant's own VNC when `visu_id` is none or "", else the visualisation
// with that id. Fails with "Visualisierung nicht gefunden" or, when its host
// is no IP address, "'{host}' ist keine gültige IP-Adresse".
Result<Visualisation> choose_visualisation(const plants::Plant& plant, const std::optional<std::string>& visu_id);

// Probes the server's greeting through `route`, then opens the session's
// listeners; the diagnosis log goes into `log_dir` when known. Returns the
// running session or the user's error text; nothing stays open on failure.
boost::asio::awaitable<Result<std::unique_ptr<VncSession>>> open_vnc_session(
    std::shared_ptr<tunnel::TunnelRoute> route, const Visualisation& visualisation, ConnectLimits limits,
    std::optional<std::filesystem::path> log_dir);

}  // namespace vtr::ws_proxy
