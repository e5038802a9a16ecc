// Running helper programs without a shell, and facts about processes and
// sockets that the VPN service and its client check.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"

namespace vtr::platform {

struct ProcessOutput {
    int exit_code = 0;
    std::string standard_output;
    // Why the program did not end by itself: "keine Antwort innerhalb von {} s" (or "{} ms")
    // (it was killed at the limit) or "beendet durch Signal {}".
    std::optional<std::string> abnormal_end;
};

// Runs `argv` (argv[0] an absolute path; no PATH search, no shell) with no
// standard input, and waits at most `limit`. Standard output and standard
// error are captured together: helpers such as resolvectl explain a failure
// on standard error.
// Errors: the system's error when it cannot be started.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The running executable, as the kernel names it (/proc/self/exe), not argv[0].
Result<std::filesystem::path> own_executable();

// The uid that owns the TCP socket on this thread's network namespace whose
// local end is `local_port` on 127.0.0.1, that is connected to `remote_port`
// (0: a listening socket). None when there is no such socket.
std::optional<uid_t> loopback_socket_owner(std::uint16_t local_port, std::uint16_t remote_port);

}  // namespace vtr::platform
