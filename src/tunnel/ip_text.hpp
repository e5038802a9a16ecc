// Text forms the program reads strictly: Unicode white space, unsigned decimal
// numbers and IP addresses.
//
// Their error texts are shown to the user after ": " and read like the
// messages users already know from the plant editor, so they are fixed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "error/error.hpp"

namespace vtr::tunnel {

// True for the code points with the Unicode property White_Space.
bool is_unicode_ws(char32_t c);

// `text` without its leading and trailing Unicode white space (UTF-8).
// A byte sequence that is not valid UTF-8 counts as text, never as space.
std::string_view trim_unicode_ws(std::string_view text);

// True when nothing is left of `text` after trim_unicode_ws.
bool is_blank(std::string_view text);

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

// The host address test: `text` without its leading and trailing white space
// must be an address as parse_ip_address reads it.
std::optional<boost::asio::ip::address> parse_host_address(std::string_view text);

}  // namespace vtr::tunnel
