// connect: opens one visualisation of one plant for the embedded viewer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "lib/commands.hpp"

namespace vtr::ws_proxy {

// The waits on the VNC server; tests shorten them.
struct ConnectLimits {
    // Opening a link: the probe's, and each bridge's and relay's own.
    std::chrono::seconds link{10};
    // The one read of the server's greeting.
    std::chrono::milliseconds greeting{5000};
};

// Arguments plantId (text) and visuId (text or null; null and "" select the
// plant's own VNC). Answers {"wsUrl", "localVncPort", "vncPassword"}.
boost::asio::awaitable<lib::Answer> connect(std::shared_ptr<lib::AppState> state, lib::Args args);
boost::asio::awaitable<lib::Answer> connect_with_limits(std::shared_ptr<lib::AppState> state, lib::Args args,
                                                        ConnectLimits limits);

}  // namespace vtr::ws_proxy
