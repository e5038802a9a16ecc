// A route whose "tunnel" is plain TCP on this machine, for tests of what runs
// over device links (VNC bridge, cameras) without a WireGuard peer. The
// AllowedIPs check of open_link still applies to its configuration.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/open_link.hpp"
#include "tunnel/route.hpp"

namespace vtr::testing {

class LoopbackControl : public tunnel::TunnelControl {
public:
    boost::asio::awaitable<Result<std::unique_ptr<link::DeviceLink>>> open(boost::asio::ip::tcp::endpoint target,
                                                                           std::chrono::seconds limit) override {
        if (stopped_) co_return ErrorChain("Tunnel ist nicht mehr aktiv");
        co_return co_await link::open_tcp_link(target, limit);
    }
    void shutdown() override { stopped_ = true; }
    std::atomic<bool> stopped_{false};
};

// An in-process route to 127.0.0.0/8 whose links are plain TCP connections.
inline std::shared_ptr<tunnel::TunnelRoute> loopback_route(
    std::shared_ptr<tunnel::SharedTunnelStatus> status = std::make_shared<tunnel::SharedTunnelStatus>()) {
    tunnel::WgConfig config;
    config.allowed_ips.push_back({boost::asio::ip::make_address("127.0.0.0"), 8});
    config.allowed_ips.push_back({boost::asio::ip::make_address("::1"), 128});
    config.endpoint = "127.0.0.1:51820";
    auto handle =
        std::make_shared<tunnel::TunnelHandle>(config, std::move(status), std::make_shared<LoopbackControl>());
    return std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::InProcessRoute{handle}});
}

}  // namespace vtr::testing
