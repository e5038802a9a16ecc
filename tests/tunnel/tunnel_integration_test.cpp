// The in-process tunnel against a real wireguard-go peer in a network namespace.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "link/open_link.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "testbed/bed_environment.hpp"
#include "testbed/other_user.hpp"
#include "tunnel/ensure_tunnel.hpp"
#include "tunnel/tunnel_task.hpp"

namespace vtr::tunnel {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;
using namespace std::chrono_literals;

auto* const environment =
    static_cast<testbed::BedEnvironment*>(::testing::AddGlobalTestEnvironment(new testbed::BedEnvironment));
testbed::TunnelBed* bed = nullptr;

template <typename T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime::runtime(), std::move(a), asio::use_future).get();
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override {
        VTR_BED_OR_SKIP(bed, environment);
    }

    std::shared_ptr<TunnelRoute> start(const std::string& config_text, TunnelLimits limits = {}) {
        auto config = parse_wg_config(config_text);
        EXPECT_TRUE(config.ok());
        auto handle = run(start_tunnel(config.value(), limits));
        if (!handle) {
            ADD_FAILURE() << handle.error().text();
            return nullptr;
        }
        return std::make_shared<TunnelRoute>(TunnelRoute{InProcessRoute{handle.value()}});
    }

    Result<std::unique_ptr<link::DeviceLink>> open(const std::shared_ptr<TunnelRoute>& route, const char* address,
                                                   uint16_t port, std::chrono::seconds limit = 3s) {
        return run(link::open_link(tcp::endpoint(make_address(address), port), route, limit));
    }
};

asio::awaitable<std::vector<std::uint8_t>> read_to_end(link::DeviceLink& l) {
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buf(16384);
    for (;;) {
        auto n = co_await l.read_some(buf);
        if (!n || n.value() == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n.value()));
    }
    co_return out;
}

// Writes `text` to the echo port's link, ends the writing side and reads
// what comes back until the end.
asio::awaitable<std::string> echo(link::DeviceLink& l, std::string text) {
    co_await l.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    co_await l.shutdown_write();
    auto back = co_await read_to_end(l);
    co_return std::string(back.begin(), back.end());
}

// Read at every arrival, at the usual pace, and with long pauses between
// reads while data flows either way (a pause that never ended would stall
// the echo).
TEST_F(TunnelTest, HandshakeThenBytesBothWaysWithHalfClose) {
    const TunnelLimits usual;
    for (auto [receive, ack] : {std::pair{std::chrono::microseconds(0), std::chrono::microseconds(0)},
                                std::pair{usual.receive_interval, usual.ack_interval},
                                std::pair{std::chrono::microseconds(20ms), std::chrono::microseconds(20ms)}}) {
        SCOPED_TRACE("receive interval " + std::to_string(receive.count()) + " us, acknowledgements every " +
                     std::to_string(ack.count()) + " us");
        auto route = start(bed->program_config(), TunnelLimits{.receive_interval = receive, .ack_interval = ack});
        ASSERT_TRUE(route);
        const auto& handle = *route->in_process()->handle;
        EXPECT_TRUE(handle.status()->snapshot().handshake_done);

        auto link = open(route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort);
        ASSERT_TRUE(link.ok()) << link.error().text();

        std::vector<std::uint8_t> data(3 * 1024 * 1024);
        std::mt19937 rng(7);
        for (auto& b : data) b = static_cast<std::uint8_t>(rng());

        auto& l = *link.value();
        auto echoed = run([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
            auto writer = [&]() -> asio::awaitable<void> {
                for (std::size_t off = 0; off < data.size(); off += 50000) {
                    auto n = std::min<std::size_t>(50000, data.size() - off);
                    auto r = co_await l.write_all(std::span(data.data() + off, n));
                    EXPECT_TRUE(r.ok());
                }
                co_await l.shutdown_write();
            };
            auto [written, read] = co_await runtime::both(writer(), read_to_end(l));
            co_return std::move(read);
        }());
        EXPECT_EQ(echoed.size(), data.size());
        EXPECT_TRUE(echoed == data);

        std::this_thread::sleep_for(300ms);  // one statistics tick
        auto s = handle.status()->snapshot();
        EXPECT_TRUE(s.time_since_handshake.has_value());
        EXPECT_GT(s.tx_bytes, data.size());
        EXPECT_GT(s.rx_bytes, data.size());
    }
}

// The tunnel's UDP socket is made with close-on-exec: no child process (a
// camera window's web process, a helper program) holds the plant's traffic.
TEST_F(TunnelTest, TheTunnelsSocketReachesNoChildProcess) {
    const auto before = testbed::inheritable_sockets();
    auto route = start(bed->program_config());
    ASSERT_TRUE(route);
    EXPECT_EQ(testbed::inheritable_sockets(), before);
}

TEST_F(TunnelTest, RefusalTexts) {
    auto route = start(bed->program_config("10.8.0.0/24, fd00::/64"));
    ASSERT_TRUE(route);
    struct Case {
        const char* address;
        uint16_t port;
        std::chrono::seconds limit;
        std::string expected;
    };
    const Case cases[] = {
        {"10.8.0.1", testbed::TunnelBed::kClosedPort, 5s,
         "10.8.0.1:9 nicht erreichbar: Verbindung abgelehnt (Port richtig? Dienst aktiv?)"},
        {"10.9.0.1", 80, 5s,
         "Die Adresse 10.9.0.1 liegt nicht im erlaubten Bereich des Tunnels (AllowedIPs der WireGuard-Konfiguration)."},
        {"fd00::1", 80, 5s, "TCP-Verbindung zu [fd00::1]:80 nicht möglich: Unaddressable"},
        {"10.8.0.1", 0, 5s, "TCP-Verbindung zu 10.8.0.1:0 nicht möglich: Unaddressable"},
        {"10.8.0.77", 80, 1s,
         "10.8.0.77:80 nicht erreichbar (Zeitüberschreitung nach 1 s). Der Tunnel steht, aber das Gerät antwortet "
         "nicht – IP/Port prüfen und ob der Dienst läuft."},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto r = open(route, c.address, c.port, c.limit);
        ASSERT_FALSE(r.ok()) << c.address;
        EXPECT_EQ(r.error().text(), c.expected);
        if (c.limit == 5s) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << "answered at once";
        }
    }
    // The tunnel still carries links after the refusals.
    EXPECT_TRUE(open(route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort).ok());
}

TEST_F(TunnelTest, SilentPeerGivesTheHandshakeText) {
    auto config = parse_wg_config(bed->silent_peer_config());
    ASSERT_TRUE(config.ok());
    auto r = run(start_tunnel(config.value(), TunnelLimits{.handshake_wait = 1000ms}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(),
              "WireGuard-Tunnel kommt nicht hoch: kein Handshake mit " + config->endpoint + " (" + config->endpoint +
                  ") innerhalb von 1 s. Bitte prüfen: Internetverbindung, Endpoint/Port in der Konfiguration, "
                  "Schlüssel (PublicKey/PrivateKey) und ob der Router den Port freigibt.");
}

TEST_F(TunnelTest, EndpointTexts) {
    struct Case {
        std::string endpoint;
        std::string expected;
    };
    const Case cases[] = {
        {"10.77.1.1",
         "VPN-Endpoint '10.77.1.1' konnte nicht aufgelöst werden (Internetverbindung? Schreibweise?): "
         "invalid socket address"},
        {"",
         "VPN-Endpoint '' konnte nicht aufgelöst werden (Internetverbindung? Schreibweise?): invalid socket address"},
        {"host:99999",
         "VPN-Endpoint 'host:99999' konnte nicht aufgelöst werden (Internetverbindung? Schreibweise?): "
         "invalid port value"},
    };
    for (const auto& c : cases) {
        auto config = parse_wg_config(bed->program_config());
        ASSERT_TRUE(config.ok());
        config->endpoint = c.endpoint;
        auto r = run(start_tunnel(config.value(), TunnelLimits{.handshake_wait = 500ms}));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text(), c.expected);
    }
}

TEST_F(TunnelTest, ShutdownEndsLinksAndLaterOpens) {
    auto route = start(bed->program_config());
    ASSERT_TRUE(route);
    auto handle = route->in_process()->handle;
    auto link = open(route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort);
    ASSERT_TRUE(link.ok());
    handle->control().shutdown();
    auto rest = run(read_to_end(*link.value()));
    EXPECT_TRUE(rest.empty());
    EXPECT_FALSE(tunnel_is_alive(*handle));
    auto again = open(route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(), "Tunnel ist nicht mehr aktiv");
}

TEST_F(TunnelTest, AWaitingReadCanBeCancelled) {
    auto route = start(bed->program_config());
    ASSERT_TRUE(route);
    auto link = open(route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kSinkPort);
    ASSERT_TRUE(link.ok());
    auto started = std::chrono::steady_clock::now();
    auto which = run([&]() -> asio::awaitable<std::size_t> {
        std::vector<std::uint8_t> buf(64);
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        auto r = co_await runtime::race(link.value()->read_some(buf), timer.async_wait(asio::use_awaitable));
        co_return r.index();
    }());
    EXPECT_EQ(which, 1u) << "the sink sends nothing";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The link still works after the cancelled read.
    std::vector<std::uint8_t> data(1000, 1);
    EXPECT_TRUE(run(link.value()->write_all(data)).ok());
}

// The new tunnel of a plant while its old one still runs has the same
// address in the shared stack: a local port that a link of the old one holds
// is passed by instead of refusing the link.
TEST_F(TunnelTest, ALinkPassesByALocalPortThatAnotherTunnelHolds) {
    // Both tunnels take their ports from the same start.
    const TunnelLimits limits{.first_local_port = 40000, .last_local_port = 40001};
    auto old_route = start(bed->program_config(), limits);
    ASSERT_TRUE(old_route);
    auto held = open(old_route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort);
    ASSERT_TRUE(held.ok()) << held.error().text();

    auto new_route = start(bed->program_config(), limits);
    ASSERT_TRUE(new_route);
    auto link = open(new_route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort);
    ASSERT_TRUE(link.ok()) << link.error().text();
    EXPECT_EQ(run(echo(*link.value(), "hi")), "hi");
}

TEST_F(TunnelTest, RecoversWhenThePeerRestarts) {
    auto route = start(bed->program_config());
    ASSERT_TRUE(route);
    ASSERT_TRUE(open(route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort).ok());
    auto restarted = bed->restart_peer();
    ASSERT_TRUE(restarted.ok()) << restarted.error().text();
    // Traffic from the plant makes the restarted peer initiate; our side answers
    // as responder and the stack answers the ping.
    auto ping = bed->plant().run({"ping", "-c", "1", "-W", "3", "10.8.0.2"});
    EXPECT_EQ(ping.exit_code, 0) << ping.output;
    auto link = open(route, testbed::TunnelBed::kPlantTunnelAddress, testbed::TunnelBed::kEchoPort);
    ASSERT_TRUE(link.ok()) << link.error().text();
    EXPECT_EQ(run(echo(*link.value(), "hi")), "hi");
}

TEST_F(TunnelTest, EnsureTunnelTakesTheServiceOrStartsATunnelAndRouteWorksTellsAStoppedOne) {
    auto config = parse_wg_config(bed->program_config());
    ASSERT_TRUE(config.ok());

    auto service = run(ensure_tunnel(config.value(), true, TunnelLimits{}));
    ASSERT_TRUE(service.ok()) << service.error().text();
    EXPECT_TRUE(service.value()->is_service());
    EXPECT_TRUE(route_works(*service.value()));

    auto first = run(ensure_tunnel(config.value(), false, TunnelLimits{}));
    ASSERT_TRUE(first.ok()) << first.error().text();
    ASSERT_TRUE(first.value()->in_process());
    const auto first_handle = first.value()->in_process()->handle;
    EXPECT_TRUE(route_works(*first.value()));
    first_handle->control().shutdown();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(route_works(*first.value()));

    auto second = run(ensure_tunnel(config.value(), false, TunnelLimits{}));
    ASSERT_TRUE(second.ok()) << second.error().text();
    ASSERT_TRUE(second.value()->in_process());
    EXPECT_NE(second.value()->in_process()->handle, first_handle);
    EXPECT_TRUE(route_works(*second.value()));
    EXPECT_TRUE(tunnel_is_alive(*second.value()->in_process()->handle));
}

}  // namespace
}  // namespace vtr::tunnel
