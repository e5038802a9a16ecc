// The WebSocket end for the embedded viewer: one admitted WebSocket per
// connect, relayed to the visualisation's VNC server.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "rfb_diag/rfb_diag.hpp"
#include "runtime/accept_loop.hpp"
#include "tunnel/route.hpp"

namespace vtr::ws_proxy {

// The origins under which the shell serves the front end: its private scheme
// "vantiro" (the page is vantiro://localhost/), the same scheme's HTTP forms,
// and the development server. Compared byte for byte.
inline constexpr std::array<std::string_view, 4> kFrontEndOrigins{
    "vantiro://localhost",
    "http://vantiro.localhost",
    "https://vantiro.localhost",
    "http://localhost:1420",
};

// What every bridge of one VNC session shares.
struct BridgeContext {
    std::string token;  // 64 lower-case hex digits; the path is "/" + token
    boost::asio::ip::tcp::endpoint target;
    std::shared_ptr<tunnel::TunnelRoute> route;
    std::shared_ptr<rfb_diag::RfbDiag> diag;
    // Set by the first handshake that passes the path and origin checks.
    std::shared_ptr<std::atomic<bool>> ws_taken;
    std::chrono::seconds link_limit{10};
    // From the connection to the upgrade's response.
    std::chrono::milliseconds upgrade_limit{10000};
    // The closing handshake the bridge begins when the device has ended.
    std::chrono::milliseconds close_limit{5000};
    // The accept loop's wait when the system has no descriptor left.
    std::chrono::milliseconds accept_pause{100};
};

// The most connections of one listener that may wait for their upgrade at a
// time; one more closes the one that has waited longest. Connections of
// other users are closed before they wait.
inline constexpr std::size_t kMaxWaitingUpgrades = runtime::kMaxWaiting;

// The accept loop of the WebSocket listener; every connection gets a bridge.
boost::asio::awaitable<void> accept_websocket_clients(runtime::LocalListener listener, BridgeContext context);

// One bridge: handshake with the admission decision (within `upgrade_limit`),
// its own device link, and the relay in both directions. Failures end it
// with a warning.
boost::asio::awaitable<void> relay_websocket(boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer,
                                             BridgeContext context);

}  // namespace vtr::ws_proxy
