// open_link: a byte stream to one device port of the plant that `route` reaches.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "link/device_link.hpp"
#include "tunnel/route.hpp"

namespace vtr::link {

// Checks the target against the configuration's AllowedIPs, then connects
// through the in-process tunnel or, on the system-wide VPN route, by plain
// TCP with no-delay, waiting at most `limit`.
boost::asio::awaitable<Result<std::unique_ptr<DeviceLink>>> open_link(boost::asio::ip::tcp::endpoint target,
                                                                      std::shared_ptr<tunnel::TunnelRoute> route,
                                                                      std::chrono::seconds limit);

// The plain TCP link of the system-wide VPN route (no AllowedIPs check).
boost::asio::awaitable<Result<std::unique_ptr<DeviceLink>>> open_tcp_link(boost::asio::ip::tcp::endpoint target,
                                                                          std::chrono::seconds limit);

// Wraps a connected socket as a link.
std::unique_ptr<DeviceLink> tcp_link(boost::asio::ip::tcp::socket socket);

}  // namespace vtr::link
