// The session with the elevated VPN service and its status, as the core and
// the tunnel set-up read them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vtr::service {

struct ServiceStatus {
    bool active = false;
    std::optional<std::string> plant_id;
    std::optional<std::string> plant_name;
    std::vector<std::string> addresses;
    std::vector<std::string> routes;
    bool full_tunnel = false;
    std::vector<std::string> dns;
    std::optional<std::string> warning;
    std::optional<uint64_t> handshake_secs_ago;
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    std::optional<std::string> error;
};

struct SharedServiceStatus {
    mutable std::mutex mutex;
    ServiceStatus value;

    ServiceStatus snapshot() const {
        std::lock_guard lock(mutex);
        return value;
    }
};

// The control connection of a running service and the task that reads its
// reports (service_client.cpp). Releasing the last handle ends the reader,
// shuts the sending direction and closes the connection, so the service
// takes its adapter down.
class ServiceConnection;

struct ServiceSession {
    std::string plant_id;
    std::shared_ptr<SharedServiceStatus> status;
    std::shared_ptr<ServiceConnection> connection = nullptr;  // none in records made without a service
};

// Reads the status's active flag under its lock; touches nothing else.
inline bool service_tunnel_up(const SharedServiceStatus& status) {
    std::lock_guard lock(status.mutex);
    return status.value.active;
}

// The service process (vpn_service.hpp): connects to the program's control
// port and runs the system-wide VPN; returns the process exit code.
int vpn_service_main(uint16_t port, const std::string& token);

}  // namespace vtr::service
