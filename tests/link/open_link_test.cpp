#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "link/open_link.hpp"
#include "runtime/runtime.hpp"

namespace vtr::link {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

std::shared_ptr<tunnel::TunnelRoute> service_route(const std::vector<std::string>& allowed) {
    tunnel::WgConfig config;
    for (const auto& a : allowed) config.allowed_ips.push_back(tunnel::parse_ip_prefix(a).value());
    return std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::ServiceRoute{config}});
}

Result<std::unique_ptr<DeviceLink>> open(const char* address, const std::shared_ptr<tunnel::TunnelRoute>& route) {
    return asio::co_spawn(runtime::runtime(),
                          open_link(tcp::endpoint(make_address(address), 80), route, std::chrono::seconds(1)),
                          asio::use_future)
        .get();
}

TEST(OpenLinkService, RefusesTargetsOutsideThePlantBeforeConnecting) {
    auto all = service_route({"0.0.0.0/0", "::/0"});
    struct Case {
        const char* address;
        std::shared_ptr<tunnel::TunnelRoute> route;
        std::string expected;
    };
    const Case cases[] = {
        {"10.9.0.1", service_route({"10.8.0.0/24"}),
         "Die Adresse 10.9.0.1 liegt nicht im Bereich der Anlage (AllowedIPs der WireGuard-Konfiguration)."},
        {"10.8.0.1", service_route({}),
         "Die Adresse 10.8.0.1 liegt nicht im Bereich der Anlage (AllowedIPs der WireGuard-Konfiguration)."},
        {"127.0.0.1", all,
         "Die Adresse 127.0.0.1 ist keine Geräteadresse der Anlage (Loopback, Multicast oder unbestimmt)."},
        {"0.0.0.0", all,
         "Die Adresse 0.0.0.0 ist keine Geräteadresse der Anlage (Loopback, Multicast oder unbestimmt)."},
        {"224.0.0.1", all,
         "Die Adresse 224.0.0.1 ist keine Geräteadresse der Anlage (Loopback, Multicast oder unbestimmt)."},
        {"::1", all, "Die Adresse ::1 ist keine Geräteadresse der Anlage (Loopback, Multicast oder unbestimmt)."},
        {"::ffff:127.0.0.1", all,
         "Die Adresse ::ffff:127.0.0.1 ist keine Geräteadresse der Anlage (Loopback, Multicast oder unbestimmt)."},
    };
    for (const auto& c : cases) {
        auto r = open(c.address, c.route);
        ASSERT_FALSE(r.ok()) << c.address;
        EXPECT_EQ(r.error().text(), c.expected);
    }
}

TEST(EndpointText, BracketsIPv6) {
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("10.0.0.1"), 5900)), "10.0.0.1:5900");
    EXPECT_EQ(endpoint_text(tcp::endpoint(make_address("fd00::1"), 80)), "[fd00::1]:80");
}

}  // namespace
}  // namespace vtr::link
