// The system-wide adapter's networks: the route list, the host route to the
// VPN endpoint, addresses and link settings, and the DNS servers through
// systemd-resolved. Everything here runs in the service process, in the
// network namespace of the calling thread, and blocks.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "error/error.hpp"
#include "platform/rtnetlink.hpp"
#include "tunnel/wg_config.hpp"

namespace vtr::service {

using tunnel::IpNetwork;

// The network itself, or "{}/{}: invalid IP prefix length" when the prefix
// is longer than the family allows.
Result<IpNetwork> make_network(const IpNetwork& network);
// make_network on each element in order; the first failure is the result.
Result<std::vector<IpNetwork>> collect_networks(std::span<const IpNetwork> networks);

// Each /0 becomes its two halves (0.0.0.0/1 and 128.0.0.0/1, ::/1 and
// 8000::/1); every other entry stays as written. Then an entry equal to the
// one just before it is dropped.
std::vector<IpNetwork> split_default_routes(std::span<const IpNetwork> allowed_ips);

// "10.8.0.5/24", "fd00::1/64": the address as written and the prefix length.
std::string network_text(const IpNetwork& network);

// True when one of `networks` contains the endpoint: then the tunnel would
// carry its own datagrams, and the endpoint needs a host route of its own.
bool routes_contain(std::span<const IpNetwork> networks, const boost::asio::ip::address& endpoint);

// The host route to the endpoint over the way the system uses for it now.
// Returns the route it created (the caller deletes it at the end), or none
// when such a route exists already, which is then left alone.
Result<std::optional<platform::RouteEntry>> add_endpoint_route(const boost::asio::ip::address& endpoint);

// Addresses of the adapter, then its MTU. Errors: "RTM_NEWADDR: {}" or
// "RTM_NEWLINK: {}" with the system's error text; an existing address counts
// as success.
Result<void> apply_addresses(int interface_index, std::span<const IpNetwork> addresses, std::uint32_t mtu);
// The link up; the system's error text.
Result<void> bring_link_up(int interface_index);
// One route per network into the adapter, metric 5, IPv4 destinations masked
// to their prefix for the kernel. An existing route counts as success;
// otherwise "RTM_NEWROUTE: {}". The link must be up.
Result<void> apply_routes(int interface_index, std::span<const IpNetwork> routes);

inline constexpr std::uint32_t kAdapterRouteMetric = 5;
// The adapter's MTU, whatever the configuration says.
inline constexpr std::uint32_t kAdapterMtu = 1420;

// How the DNS helper is run; tests put a recording stand-in in its place.
struct DnsHelper {
    std::string resolvectl = "/usr/bin/resolvectl";  // absolute: no PATH search
    std::chrono::milliseconds limit{10000};
};

// The resolvectl argument lists (without the program) that give the link its
// DNS servers, IPv4 first and then IPv6, each family in its configured order,
// and make the link the resolver for every domain.
std::vector<std::vector<std::string>> dns_argument_lists(int interface_index,
                                                         std::span<const boost::asio::ip::address> servers);

// Runs the argument lists in order; the first failure ends it ("resolvectl
// konnte nicht gestartet werden" with the system's error, or "resolvectl {}: {}"
// with the arguments and the helper's trimmed output).
Result<void> set_dns_servers(const DnsHelper& helper, int interface_index,
                             std::span<const boost::asio::ip::address> servers);

}  // namespace vtr::service
