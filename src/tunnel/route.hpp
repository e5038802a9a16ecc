// How links reach a plant's devices: the system-wide VPN or an in-process
// tunnel. A route is shared by everything that uses the plant's network; the
// in-process tunnel shuts down when its last holder lets go.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "link/device_link.hpp"
#include "tunnel/wg_config.hpp"

namespace vtr::tunnel {

// Written by the tunnel task, read by the set-up wait and by status.
struct TunnelStatus {
    std::optional<std::chrono::nanoseconds> time_since_handshake;
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
    bool handshake_done = false;
    bool stopped = false;
};

// The mutex is held only for one read or write, never across a wait.
struct SharedTunnelStatus {
    mutable std::mutex mutex;
    TunnelStatus value;

    TunnelStatus snapshot() const {
        std::lock_guard lock(mutex);
        return value;
    }
};

// What a handle asks of its running tunnel.
class TunnelControl {
public:
    virtual ~TunnelControl() = default;
    // A TCP connection to `target` through the tunnel, waiting at most `limit`.
    virtual boost::asio::awaitable<Result<std::unique_ptr<link::DeviceLink>>> open(
        boost::asio::ip::tcp::endpoint target, std::chrono::seconds limit) = 0;
    // Ends the tunnel; it may have ended already.
    virtual void shutdown() = 0;
};

// One in-process tunnel. Releasing the last reference shuts the tunnel down.
class TunnelHandle {
public:
    TunnelHandle(WgConfig config, std::shared_ptr<SharedTunnelStatus> status, std::shared_ptr<TunnelControl> control)
        : config_(std::move(config)), status_(std::move(status)), control_(std::move(control)) {}
    ~TunnelHandle() {
        if (control_) control_->shutdown();
    }
    TunnelHandle(const TunnelHandle&) = delete;
    TunnelHandle& operator=(const TunnelHandle&) = delete;

    const WgConfig& config() const { return config_; }
    const std::shared_ptr<SharedTunnelStatus>& status() const { return status_; }
    TunnelStatus snapshot() const { return status_->snapshot(); }
    TunnelControl& control() const { return *control_; }

private:
    WgConfig config_;
    std::shared_ptr<SharedTunnelStatus> status_;
    std::shared_ptr<TunnelControl> control_;
};

// True until the tunnel task has stopped.
inline bool tunnel_is_alive(const TunnelHandle& h) {
    std::lock_guard lock(h.status()->mutex);
    return !h.status()->value.stopped;
}

struct ServiceRoute {
    WgConfig config;
};

struct InProcessRoute {
    std::shared_ptr<TunnelHandle> handle;
};

struct TunnelRoute {
    std::variant<ServiceRoute, InProcessRoute> via;

    bool is_service() const { return std::holds_alternative<ServiceRoute>(via); }
    const InProcessRoute* in_process() const { return std::get_if<InProcessRoute>(&via); }
    const ServiceRoute* service() const { return std::get_if<ServiceRoute>(&via); }
    // The in-process tunnel's figures; none for the system-wide VPN, whose
    // figures the service reports.
    std::optional<TunnelStatus> tunnel_snapshot() const {
        if (const auto* p = in_process()) return p->handle->snapshot();
        return std::nullopt;
    }
};

}  // namespace vtr::tunnel
