// Text forms the program reads strictly: unsigned decimal numbers and IP
// addresses.
//
// Their error texts are shown to the user after ": " and read like the
// messages users already know from the plant editor, so they are fixed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "error/error.hpp"

namespace vtr::text {

// Unsigned decimal number of the width of T, with an optional leading "+".
// Errors (the whole text is read, nothing is trimmed):
//   "cannot parse integer from empty string"
//   "invalid digit found in string" (also "-" and a sign alone)
//   "number too large to fit in target type"
// Characters are read from the left; the first that is not a digit or that
// makes the value overflow decides which of the last two is reported.
Result<std::uint8_t> parse_u8(std::string_view text);
Result<std::uint16_t> parse_u16(std::string_view text);
Result<std::uint64_t> parse_u64(std::string_view text);

// The whole of `text` as an IPv4 address in dotted-decimal form (four parts
// of 0..255, no part of more than one digit beginning with "0") or an IPv6
// address in the text form of RFC 4291 section 2.2 (with an IPv4 tail).
// No white space, brackets, zone index, port or prefix length.
std::optional<boost::asio::ip::address> parse_ip_address(std::string_view text);

// The host address test: `text` without its leading and trailing Unicode white
// space (trim_unicode_ws) must be an address as parse_ip_address reads it.
std::optional<boost::asio::ip::address> parse_host_address(std::string_view text);

// An endpoint as WireGuard writes it, "host:port" or "[v6]:port": the host
// (not resolved, brackets removed) and the port. Errors: "invalid socket
// address" (no port, or an unclosed bracket) and "invalid port value".
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};
Result<HostPort> split_host_port(std::string_view text);

}  // namespace vtr::text
