// How links reach a plant's devices: the system-wide VPN or an in-process
// tunnel. A route is shared by everything that uses the plant's network; the
// in-process tunnel shuts down when its last holder lets go.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "tunnel/wg_config.hpp"

namespace vtr::tunnel {

// Written by the tunnel task, read by the set-up wait and by status. The
// mutex is held only for one read or write, never across a wait.
struct TunnelStatus {
    std::optional<std::chrono::nanoseconds> time_since_handshake;
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
    bool handshake_done = false;
    bool stopped = false;
};

struct SharedTunnelStatus {
    mutable std::mutex mutex;
    TunnelStatus value;

    TunnelStatus snapshot() const {
        std::lock_guard lock(mutex);
        return value;
    }
};

// One in-process tunnel. Releasing the last reference tells the tunnel task
// to shut down.
class TunnelHandle {
public:
    TunnelHandle(WgConfig config, std::shared_ptr<SharedTunnelStatus> status, std::function<void()> shutdown)
        : config_(std::move(config)), status_(std::move(status)), shutdown_(std::move(shutdown)) {}
    ~TunnelHandle() {
        if (shutdown_) shutdown_();
    }
    TunnelHandle(const TunnelHandle&) = delete;
    TunnelHandle& operator=(const TunnelHandle&) = delete;

    const WgConfig& config() const { return config_; }
    const std::shared_ptr<SharedTunnelStatus>& status() const { return status_; }

private:
    WgConfig config_;
    std::shared_ptr<SharedTunnelStatus> status_;
    std::function<void()> shutdown_;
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
};

}  // namespace vtr::tunnel
