// The plain RFB port for an external VNC viewer on this PC, opened only when
// VANTIRO_EXTERNAL_VIEWER is exactly "1".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>

#include "rfb_diag/rfb_diag.hpp"
#include "runtime/accept_loop.hpp"
#include "tunnel/route.hpp"

namespace vtr::ws_proxy {

// True only when VANTIRO_EXTERNAL_VIEWER is set to exactly "1".
bool external_viewer_enabled();

struct RelayContext {
    boost::asio::ip::tcp::endpoint target;
    std::shared_ptr<tunnel::TunnelRoute> route;
    std::shared_ptr<rfb_diag::RfbDiag> diag;
    std::chrono::seconds link_limit{10};
    std::chrono::milliseconds accept_pause{100};
};

// The accept loop of the external-viewer port; every connection gets a relay.
boost::asio::awaitable<void> accept_viewer_clients(runtime::LocalListener listener, RelayContext context);

// One relay. The port has no token, so only a viewer running under this
// program's own user is served; any other is refused with a warning.
boost::asio::awaitable<void> relay_viewer(boost::asio::ip::tcp::socket stream, boost::asio::ip::tcp::endpoint peer,
                                          RelayContext context);

}  // namespace vtr::ws_proxy
