// The line protocol between the program and its VPN service.
//
// One TCP connection on 127.0.0.1. The service's first line is the token
// alone; after it every line in either direction is one Msg as compact JSON,
// ended by LF (senders write LF alone). The service also takes the plain line
// "stop" as the request to end (see is_stop_line).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"

namespace vtr::service {

struct ConfigMsg {
    std::string wg_config;  // the plant's WireGuard text; holds the private key
    bool operator==(const ConfigMsg&) const = default;
};
struct UpMsg {
    std::vector<std::string> addresses;
    std::vector<std::string> routes;
    bool full_tunnel = false;
    std::vector<std::string> dns;
    std::optional<std::string> warning;
    bool operator==(const UpMsg&) const = default;
};
struct StatsMsg {
    std::optional<std::uint64_t> handshake_secs_ago;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    bool operator==(const StatsMsg&) const = default;
};
struct ErrorMsg {
    std::string message;
    bool operator==(const ErrorMsg&) const = default;
};

using Msg = std::variant<ConfigMsg, UpMsg, StatsMsg, ErrorMsg>;

// Compact JSON, "type" first, every field written (null and [] included), no line end.
std::string write_msg(const Msg& msg);

// One line (a trailing CR/LF is white space) as a Msg. Errors name the fault
// and its position: "missing field `routes` at line 1 column 40".
Result<Msg> parse_msg_line(std::string_view line);

// A one-line text for error texts, in the form
// Stats { handshake_secs_ago: Some(12), rx_bytes: 100, tx_bytes: 200 }.
// A Config shows its field name but never the configuration text.
std::string msg_debug(const Msg& msg);

// The service's "stop": the line trimmed of white space at both ends is exactly "stop".
bool is_stop_line(std::string_view line);

}  // namespace vtr::service
