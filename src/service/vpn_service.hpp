// The VPN service process: the program's own executable started with root
// rights. It connects back to the program's control port, proves itself with
// the token, takes the plant's WireGuard text, brings up the TUN adapter with
// its host route, addresses, routes and (for a full tunnel) DNS servers,
// answers "up", and then reports the handshake age and traffic every 2 s
// until the program closes the connection or sends "stop".
//
// One thread: a poll() loop over the control connection, the TUN device, the
// UDP socket and a stop descriptor. Control reads and writes never block the
// data path. An adapter deleted from outside ends the service as a failure.
//
// Exit codes: 0 normal end; 1 a failure after a valid config, the adapter's
// loss included (an error message went out first); 2 no valid start (no
// connection, the program's end of it not owned by the user who asked, no
// token line, or a first line that is not a config message).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "service/adapter_network.hpp"

namespace vtr::service {

inline constexpr const char* kAdapterName = "Vantiro";

struct ServiceOptions {
    std::string adapter_name = kAdapterName;
    DnsHelper dns;
    std::chrono::milliseconds stats_interval{2000};
    std::chrono::milliseconds timer_tick{250};
    // Readable: end the loop as after "stop" (the signal handlers' pipe).
    int stop_fd = -1;
    // The uid that must own the program's end of the control connection;
    // none: PKEXEC_UID, else the service's own uid.
    std::optional<uid_t> listener_owner;
};

// The whole service with explicit options; returns the exit code.
int run_vpn_service(std::uint16_t port, const std::string& token, const ServiceOptions& options);

// The process entry's service mode: a token "-" is read as the first line of
// standard input; SIGPIPE is ignored and SIGTERM, SIGINT and SIGHUP end the
// loop (the adapter and host route are still removed).
int vpn_service_main(std::uint16_t port, const std::string& token);

}  // namespace vtr::service
