#include "ws_proxy/external_viewer.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <vector>

#include "link/open_link.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "rfb_diag/client_parser.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"

namespace vtr::ws_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kViewerReadSize = 16384;
constexpr std::size_t kDeviceReadSize = 65536;

ErrorChain error_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return platform::os_error(ec.value());
    return ErrorChain(ec.message());
}

struct Relay {
    tcp::socket viewer;
    std::unique_ptr<link::DeviceLink> device;
    RelayContext context;
    rfb_diag::ClientParser parser{"tcp"};
    // The first direction to fail decides the warning; a side that closes
    // ends the relay without one.
    std::optional<ErrorChain> failure;
    bool ended = false;

    void end(std::optional<ErrorChain> e = std::nullopt) {
        if (ended) return;
        ended = true;
        failure = std::move(e);
    }
};

asio::awaitable<void> viewer_to_device(Relay& r) {
    std::vector<uint8_t> buffer(kViewerReadSize, 0);
    while (true) {
        auto [ec, n] = co_await r.viewer.async_read_some(asio::buffer(buffer), kAwait);
        if (ec == asio::error::eof) co_return r.end();
        if (ec) co_return r.end(error_of(ec));
        std::span<const uint8_t> bytes(buffer.data(), n);
        rfb_diag::parse_client_messages(r.parser, *r.context.diag, bytes);
        if (auto w = co_await r.device->write_all(bytes); !w) co_return r.end(std::move(w.error()));
    }
}

asio::awaitable<void> device_to_viewer(Relay& r) {
    std::vector<uint8_t> buffer(kDeviceReadSize, 0);
    while (true) {
        auto n = co_await r.device->read_some(buffer);
        if (!n) co_return r.end(std::move(n.error()));
        if (*n == 0) co_return r.end();
        auto [ec, written] = co_await asio::async_write(r.viewer, asio::buffer(buffer.data(), *n), kAwait);
        (void)written;
        if (ec) co_return r.end(error_of(ec));
    }
}

asio::awaitable<Result<void>> run_relay(Relay& r) {
    boost::system::error_code ec;
    r.viewer.set_option(tcp::no_delay(true), ec);
    if (ec) co_return error_of(ec);
    diag_log(*r.context.diag, "[tcp] externer Viewer verbunden");
    auto link = co_await link::open_link(r.context.target, r.context.route, r.context.link_limit);
    if (!link) co_return std::move(link.error());
    r.device = std::move(link.value());
    // One loop per direction; when one ends the other is cancelled.
    co_await runtime::race(viewer_to_device(r), device_to_viewer(r));
    if (r.failure) co_return std::move(*r.failure);
    co_return success();
}

}  // namespace

bool external_viewer_enabled() {
    const char* v = std::getenv("VANTIRO_EXTERNAL_VIEWER");
    return v != nullptr && std::string_view(v) == "1";
}

asio::awaitable<void> relay_viewer(tcp::socket stream, tcp::endpoint peer, RelayContext context) {
    Relay relay{std::move(stream), nullptr, std::move(context), rfb_diag::ClientParser("tcp"), std::nullopt, false};
    auto r = co_await run_relay(relay);
    // Logged before the viewer sees the end, so the line is there when it does.
    if (!r) log::get(log::kWsProxy)->warn("TCP-Weiterleitung von {}: {}", link::endpoint_text(peer), r.error().text());
    boost::system::error_code ignored;
    relay.viewer.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_viewer_clients(runtime::LocalListener listener, RelayContext context) {
    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // such temporaries twice.
    // The server speaks first: a viewer has nothing to wait for.
    runtime::ServeConnection serve = [context](tcp::socket socket, tcp::endpoint peer, runtime::WaitingSlot place) {
        place.release();
        auto ex = socket.get_executor();
        runtime::spawn_task(ex, "Externer VNC-Viewer", relay_viewer(std::move(socket), peer, context));
    };
    runtime::AcceptRules rules{log::kWsProxy, "TCP-Weiterleitung", context.accept_pause};
    co_await runtime::accept_connections(std::move(listener), std::move(serve), std::move(rules));
}

}  // namespace vtr::ws_proxy
