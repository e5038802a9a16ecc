#include "link/open_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/os_error.hpp"
#include "runtime/race.hpp"
#include "runtime/socket.hpp"

namespace vtr::link {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
    if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(port);
    return address.to_string() + ":" + std::to_string(port);
}

namespace {

class TcpLink : public DeviceLink {
public:
    explicit TcpLink(tcp::socket s) : socket_(std::move(s)) {}

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        auto [ec, n] =
            co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return ErrorChain(socket_error_text(ec));
        co_return n;
    }

    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) co_return ErrorChain(socket_error_text(ec));
        co_return success();
    }

    asio::awaitable<void> shutdown_write() override {
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
    }

private:
    tcp::socket socket_;
};

bool is_device_address(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return is_device_address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
    return !a.is_loopback() && !a.is_unspecified() && !a.is_multicast();
}

}  // namespace

std::unique_ptr<DeviceLink> tcp_link(tcp::socket socket) { return std::make_unique<TcpLink>(std::move(socket)); }

asio::awaitable<Result<std::unique_ptr<DeviceLink>>> open_tcp_link(tcp::endpoint target, std::chrono::seconds limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    auto result = co_await runtime::race(runtime::connect_socket(socket, target),
                                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 1)
        co_return ErrorChain(endpoint_text(target) + " nicht erreichbar (Zeitüberschreitung nach " +
                             std::to_string(limit.count()) + " s).");
    auto ec = std::get<0>(result);
    if (ec) co_return ErrorChain(endpoint_text(target) + " nicht erreichbar: " + socket_error_text(ec));
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    co_return tcp_link(std::move(socket));
}

asio::awaitable<Result<std::unique_ptr<DeviceLink>>> open_link(tcp::endpoint target,
                                                               std::shared_ptr<tunnel::TunnelRoute> route,
                                                               std::chrono::seconds limit) {
    if (const auto* service = route->service()) {
        if (!tunnel::allowed_ips_contain(service->config.allowed_ips, target.address()))
            co_return ErrorChain("Die Adresse " + target.address().to_string() +
                                 " liegt nicht im Bereich der Anlage (AllowedIPs der WireGuard-Konfiguration).");
        // These would reach this PC itself or nobody in particular, never a
        // device of the plant, whatever AllowedIPs says (0.0.0.0/0 included).
        if (!is_device_address(target.address()))
            co_return ErrorChain("Die Adresse " + target.address().to_string() +
                                 " ist keine Geräteadresse der Anlage (Loopback, Multicast oder unbestimmt).");
        co_return co_await open_tcp_link(target, limit);
    }
    const auto& handle = *route->in_process()->handle;
    if (!tunnel::allowed_ips_contain(handle.config().allowed_ips, target.address()))
        co_return ErrorChain("Die Adresse " + target.address().to_string() +
                             " liegt nicht im erlaubten Bereich des Tunnels (AllowedIPs der WireGuard-Konfiguration).");
    co_return co_await handle.control().open(target, limit);
}

}  // namespace vtr::link
