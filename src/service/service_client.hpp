// The program's side of the system-wide VPN: the elevated start of the
// service, the task that follows its reports, and the end of a session.
//
// These take typed inputs; the command table reads the arguments, finds the
// plant and owns the connection record. Lock order: the connection lock is
// always taken before the service lock; the status mutex is taken last and
// never held across a wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/error.hpp"
#include "runtime/async_mutex.hpp"
#include "service/service_session.hpp"

namespace vtr::service {

// The service slot: the service lock around the one service session.
using ServiceLock = runtime::AsyncMutex<std::optional<ServiceSession>>;

struct ServiceLimits {
    std::chrono::milliseconds accept_wait{120000};  // for the service to connect
    std::chrono::milliseconds token_wait{10000};    // for its token line
    std::chrono::milliseconds answer_wait{45000};   // for "up" or "error" after the config
    std::chrono::milliseconds end_wait{10000};      // for a service being ended to close its end
};

// How the service is started: `command` followed by the executable and its
// service arguments "--vpn-service PORT -"; the token goes to its standard input.
struct ServiceLauncher {
    std::vector<std::string> command;  // {"/usr/bin/pkexec"}; empty when the program is root
    std::filesystem::path executable;
    uid_t service_uid = 0;  // who must own the service's end of the connection

    // This program's own executable (from the kernel, not argv[0]); through
    // pkexec unless the program already runs as root.
    static Result<ServiceLauncher> for_this_process();
};

struct ServiceStartInput {
    std::string plant_id;
    std::string plant_name;
    std::string wg_config;  // the plant's WireGuard text, unchanged
};

// Starts the service for one plant and answers its status once it reported
// "up". Takes the service lock and holds it for the whole start; the caller
// holds the connection lock when it calls. A previous service session is
// dropped first, whatever its plant, and its service is waited for (at most
// `limits.end_wait`) until it has closed the connection, after removing its
// adapter and host route; then `after_previous_dropped` runs (the
// caller drops the connection record of this plant, closes the camera
// windows and releases the connection lock). On every failure the slot stays
// empty and the answer is the user's text.
boost::asio::awaitable<Result<ServiceStatus>> service_start(ServiceLock& lock, ServiceStartInput input,
                                                            ServiceLimits limits, ServiceLauncher launcher,
                                                            std::function<void()> after_previous_dropped);

// The status of the service session, or the empty status; a session whose
// connection has ended is dropped after its status was copied.
boost::asio::awaitable<ServiceStatus> service_info(ServiceLock& lock);

// Ends the running service, if any, and waits as service_start does for the
// service to close the connection. The caller holds the connection lock;
// `with_plant` gets the plant id of the session being ended (none when there
// is none) while both locks are held, drops the record of that plant when it
// runs through the service, and releases the connection lock.
boost::asio::awaitable<void> service_stop(ServiceLock& lock,
                                          std::function<void(const std::optional<std::string>&)> with_plant,
                                          std::chrono::milliseconds end_wait = ServiceLimits{}.end_wait);

// The status as the page reads it: exactly twelve keys in a fixed order
// (active, plantId, plantName, addresses, routes, fullTunnel, dns, warning,
// handshakeSecsAgo, rxBytes, txBytes, error); absent values as null.
nlohmann::ordered_json write_service_status(const ServiceStatus& status);

// Ends a session: the reader stops, the sending direction is shut and the
// connection closes; the service then takes its adapter down.
void drop_service_session(ServiceSession session);

}  // namespace vtr::service
