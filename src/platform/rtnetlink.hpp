// Routes, addresses and link settings through rtnetlink, in the network
// namespace of the calling thread. Every call blocks until the kernel has
// answered. Failures are errno values (0 for success) so that callers can tell
// EEXIST ("exists") from real failures and word their own texts.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/ip/address.hpp>

namespace vtr::platform {

// What the kernel would use to reach an address.
struct BestRoute {
    int interface_index = 0;
    std::optional<boost::asio::ip::address> gateway;
};

// A route in the main table. `destination` must have no host bits for IPv4
// (the kernel refuses them); callers mask with masked_network().
struct RouteEntry {
    boost::asio::ip::address destination;
    std::uint8_t prefix_len = 0;
    int interface_index = 0;
    std::optional<boost::asio::ip::address> gateway;
    std::uint32_t metric = 0;
};

// RTM_GETROUTE for `destination`: 0 and the route, or an errno (ENETUNREACH, ...).
int best_route(const boost::asio::ip::address& destination, BestRoute& out);

// RTM_NEWROUTE with create-exclusive: EEXIST when the same route is present.
int add_route(const RouteEntry& route);
// RTM_DELROUTE of exactly that route.
int delete_route(const RouteEntry& route);

// RTM_NEWADDR on the interface; IPv6 addresses skip duplicate detection.
int add_address(int interface_index, const boost::asio::ip::address& address, std::uint8_t prefix_len);

// RTM_NEWLINK on an existing link: the MTU, or the up flag.
int set_link_mtu(int interface_index, std::uint32_t mtu);
int set_link_up(int interface_index);

// Whether a link with that index exists in the calling thread's namespace.
bool link_exists(int interface_index);

// `address` with its bits beyond `prefix_len` cleared.
boost::asio::ip::address masked_network(const boost::asio::ip::address& address, std::uint8_t prefix_len);

}  // namespace vtr::platform
