// A plant's WireGuard configuration: the ".conf" text parsed into the record
// that the in-process tunnel, the link opener and the VPN service work from.
//
// The dialect: [Interface] with Address, DNS, MTU, PrivateKey; one [Peer] with
// Endpoint, PublicKey, PresharedKey, AllowedIPs, PersistentKeepalive. Other
// keys, sections and further peers are accepted and ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error/error.hpp"

namespace vtr::tunnel {

using WgKey = std::array<std::uint8_t, 32>;

// An address with a prefix length. Host bits are kept as written
// (10.0.0.5/24 stays 10.0.0.5).
struct IpNetwork {
    boost::asio::ip::address addr;
    std::uint8_t prefix_len = 0;  // 0..32 for IPv4, 0..128 for IPv6

    bool operator==(const IpNetwork&) const = default;
};

struct WgConfig {
    WgKey private_key{};
    std::vector<IpNetwork> addresses;           // at least one, in written order
    std::vector<boost::asio::ip::address> dns;  // entries that are no address dropped
    std::uint64_t mtu = 1420;
    WgKey public_key{};
    std::optional<WgKey> preshared_key;
    std::string endpoint;                               // as written, trimmed; may be empty
    std::vector<IpNetwork> allowed_ips;                 // may be empty, in written order
    std::optional<std::uint16_t> persistent_keepalive;  // seconds; absent for 0

    bool operator==(const WgConfig&) const = default;
};

// Parses a whole configuration text. Stops at the first error: a German
// message for the user, with the technical reason as its cause where there is
// one (for example "MTU ist keine Zahl" caused by "invalid digit found in
// string"). Pure: no state, no files.
Result<WgConfig> parse_wg_config(std::string_view text);

// True when one of `networks` contains `address`: same family (IPv4-mapped
// IPv6 addresses are IPv6) and the first prefix_len bits equal.
bool allowed_ips_contain(std::span<const IpNetwork> networks, const boost::asio::ip::address& address);

// A Base64 key of exactly 32 bytes. `key_name` ("PrivateKey", "PublicKey",
// "PresharedKey") names the key in the messages.
Result<WgKey> parse_key(std::string_view value, std::string_view key_name);

// One trimmed piece "address" or "address/prefix".
Result<IpNetwork> parse_ip_prefix(std::string_view piece);

// Appends every comma-separated piece of `value` that is an IP address to
// `list`; other pieces (search domains) are dropped.
void parse_ip_list(std::string_view value, std::vector<boost::asio::ip::address>& list);

}  // namespace vtr::tunnel
