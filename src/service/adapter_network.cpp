#include "service/adapter_network.hpp"

#include <cerrno>

#include "json/json.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "text/utf8.hpp"

namespace vtr::service {

namespace asio = boost::asio;

namespace {

std::string trimmed_output(const std::string& raw) {
    // Invalid UTF-8 becomes U+FFFD so that the text can travel in a message.
    std::string text;
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = text::utf8_sequence_length(raw, i);
        if (n == 0) {
            text += "\xEF\xBF\xBD";
            ++i;
        } else {
            text.append(raw, i, n);
            i += n;
        }
    }
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

ErrorChain call_failed(const char* call, int code) {
    return ErrorChain(std::string(call) + ": " + platform::os_error_text(code));
}

}  // namespace

Result<IpNetwork> make_network(const IpNetwork& network) {
    unsigned max = network.addr.is_v4() ? 32 : 128;
    if (network.prefix_len > max)
        return ErrorChain(network.addr.to_string() + "/" + std::to_string(network.prefix_len) +
                          ": invalid IP prefix length");
    return network;
}

Result<std::vector<IpNetwork>> collect_networks(std::span<const IpNetwork> networks) {
    std::vector<IpNetwork> out;
    for (const auto& n : networks) {
        auto made = make_network(n);
        if (!made) return std::move(made).error();
        out.push_back(made.value());
    }
    return out;
}

std::vector<IpNetwork> split_default_routes(std::span<const IpNetwork> allowed_ips) {
    std::vector<IpNetwork> routes;
    for (const auto& n : allowed_ips) {
        if (n.prefix_len != 0) {
            routes.push_back(n);
        } else if (n.addr.is_v4()) {
            routes.push_back({asio::ip::make_address_v4("0.0.0.0"), 1});
            routes.push_back({asio::ip::make_address_v4("128.0.0.0"), 1});
        } else {
            routes.push_back({asio::ip::make_address_v6("::"), 1});
            routes.push_back({asio::ip::make_address_v6("8000::"), 1});
        }
    }
    std::vector<IpNetwork> out;
    for (const auto& r : routes)
        if (out.empty() || !(out.back() == r)) out.push_back(r);
    return out;
}

std::string network_text(const IpNetwork& network) {
    return network.addr.to_string() + "/" + std::to_string(network.prefix_len);
}

bool routes_contain(std::span<const IpNetwork> networks, const asio::ip::address& endpoint) {
    return tunnel::allowed_ips_contain(networks, endpoint);
}

Result<std::optional<platform::RouteEntry>> add_endpoint_route(const asio::ip::address& endpoint) {
    platform::BestRoute best;
    if (int rc = platform::best_route(endpoint, best))
        return ErrorChain("Kein Weg zum VPN-Endpoint " + endpoint.to_string() + " (Fehler " + std::to_string(rc) +
                          ") – besteht eine Internetverbindung?");
    platform::RouteEntry route;
    route.destination = endpoint;
    route.prefix_len = endpoint.is_v4() ? 32 : 128;
    route.interface_index = best.interface_index;
    route.gateway = best.gateway;
    route.metric = 0;
    int rc = platform::add_route(route);
    if (rc == EEXIST) return std::optional<platform::RouteEntry>();
    if (rc)
        return ErrorChain("Route zum VPN-Endpoint " + endpoint.to_string() + " konnte nicht gesetzt werden (Fehler " +
                          std::to_string(rc) + ").");
    return std::optional<platform::RouteEntry>(route);
}

Result<void> apply_addresses(int interface_index, std::span<const IpNetwork> addresses, std::uint32_t mtu) {
    for (const auto& a : addresses) {
        int rc = platform::add_address(interface_index, a.addr, a.prefix_len);
        if (rc && rc != EEXIST) return call_failed("RTM_NEWADDR", rc);
    }
    if (int rc = platform::set_link_mtu(interface_index, mtu)) return call_failed("RTM_NEWLINK", rc);
    return success();
}

Result<void> bring_link_up(int interface_index) {
    if (int rc = platform::set_link_up(interface_index)) return platform::os_error(rc);
    return success();
}

Result<void> apply_routes(int interface_index, std::span<const IpNetwork> routes) {
    for (const auto& r : routes) {
        platform::RouteEntry entry;
        entry.destination = r.addr.is_v4() ? platform::masked_network(r.addr, r.prefix_len) : r.addr;
        entry.prefix_len = r.prefix_len;
        entry.interface_index = interface_index;
        entry.metric = kAdapterRouteMetric;
        int rc = platform::add_route(entry);
        if (rc && rc != EEXIST) return call_failed("RTM_NEWROUTE", rc);
    }
    return success();
}

std::vector<std::vector<std::string>> dns_argument_lists(int interface_index,
                                                         std::span<const asio::ip::address> servers) {
    if (servers.empty()) return {};
    const std::string link = std::to_string(interface_index);
    std::vector<std::string> dns = {"dns", link};
    for (bool v4 : {true, false})
        for (const auto& s : servers)
            if (s.is_v4() == v4) dns.push_back(s.to_string());
    return {dns, {"domain", link, "~."}};
}

Result<void> set_dns_servers(const DnsHelper& helper, int interface_index, std::span<const asio::ip::address> servers) {
    for (const auto& args : dns_argument_lists(interface_index, servers)) {
        std::vector<std::string> argv = {helper.resolvectl};
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = platform::run_process(argv, helper.limit);
        if (!run) return std::move(run).error().context("resolvectl konnte nicht gestartet werden");
        if (run->abnormal_end) return ErrorChain("resolvectl " + joined(args) + ": " + *run->abnormal_end);
        if (run->exit_code != 0)
            return ErrorChain("resolvectl " + joined(args) + ": " + trimmed_output(run->standard_output));
    }
    return success();
}

}  // namespace vtr::service
