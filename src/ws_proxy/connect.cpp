#include "ws_proxy/connect.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/open_link.hpp"
#include "platform/random.hpp"
#include "rfb_diag/rfb_diag.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "text/controls.hpp"
#include "text/ip_text.hpp"
#include "text/white_space.hpp"
#include "ws_proxy/external_viewer.hpp"
#include "ws_proxy/vnc_session.hpp"
#include "ws_proxy/websocket_bridge.hpp"

namespace vtr::ws_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The greeting probe: a link of its own, one read of up to 12 bytes. The
// link is closed before this returns, whatever the outcome.
asio::awaitable<Result<void>> probe_greeting(const tcp::endpoint& target,
                                             const std::shared_ptr<tunnel::TunnelRoute>& route,
                                             const ConnectLimits& limits) {
    auto link = co_await link::open_link(target, route, limits.link);
    if (!link) co_return std::move(link.error()).context("VNC-Server");
    std::array<uint8_t, 12> greeting{};
    asio::steady_timer timer(co_await asio::this_coro::executor, limits.greeting);
    auto first =
        co_await runtime::race((*link)->read_some(greeting), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    link.value().reset();
    const std::string where = link::endpoint_text(target);
    std::size_t n = 0;
    if (first.index() == 0 && std::get<0>(first)) n = *std::get<0>(first);
    if (n == 0)
        co_return ErrorChain("VNC-Server " + where + " hat die Verbindung angenommen, sendet aber keine Begrüßung.");
    if (n < 4 || std::string_view(reinterpret_cast<const char*>(greeting.data()), 4) != "RFB ")
        co_return ErrorChain("Unter " + where + " antwortet kein VNC-Server (unerwartete Antwort). Port prüfen.");
    co_return success();
}

}  // namespace

Result<Visualisation> choose_visualisation(const plants::Plant& plant, const std::optional<std::string>& visu_id) {
    Visualisation chosen;
    std::string host;
    uint16_t port = 0;
    chosen.plant_name = plant.name;
    if (!visu_id || visu_id->empty()) {
        if (plant.vnc_name) chosen.display_name = std::string(text::trim_unicode_ws(*plant.vnc_name));
        if (chosen.display_name.empty()) chosen.display_name = "Visualisierung";
        host = plant.vnc_host;
        port = plant.vnc_port;
        chosen.password = plant.vnc_password;
    } else {
        const plants::Visu* found = nullptr;
        for (const auto& v : plant.visus) {
            if (v.id != *visu_id) continue;
            found = &v;
            break;
        }
        if (!found) return ErrorChain("Visualisierung nicht gefunden");
        chosen.display_name = found->name;
        host = found->host;
        port = found->port;
        chosen.password = found->password;
        chosen.visu_id = *visu_id;
    }
    if (chosen.password && chosen.password->empty()) chosen.password.reset();
    auto address = text::parse_host_address(host);
    if (!address) return ErrorChain("'" + text::single_line(host) + "' ist keine gültige IP-Adresse");
    chosen.target = tcp::endpoint(*address, port);
    return chosen;
}

asio::awaitable<Result<std::unique_ptr<VncSession>>> open_vnc_session(std::shared_ptr<tunnel::TunnelRoute> route,
                                                                      const Visualisation& visualisation,
                                                                      ConnectLimits limits,
                                                                      std::optional<std::filesystem::path> log_dir) {
    const tcp::endpoint target = visualisation.target;
    if (auto probe = co_await probe_greeting(target, route, limits); !probe) co_return std::move(probe.error());

    std::optional<std::filesystem::path> log_path;
    if (log_dir) log_path = *log_dir / rfb_diag::kDiagFileName;
    auto diag = rfb_diag::open_diag_log(std::move(log_path));
    rfb_diag::diag_log(*diag, "=== Verbindung zu " + visualisation.plant_name + " / " + visualisation.display_name +
                                  " (" + link::endpoint_text(target) + ") ===");
    std::string token = platform::random_hex(32);
    auto ws_taken = std::make_shared<std::atomic<bool>>(false);

    auto ex = runtime::runtime().get_executor();
    auto ws_listener = runtime::bind_local_listener(ex);
    if (!ws_listener) co_return std::move(ws_listener.error());
    const uint16_t ws_port = ws_listener->port;
    std::vector<runtime::TaskHandle> tasks;
    tasks.emplace_back(ws_listener->stop);
    runtime::spawn_task(ex, "VNC-WebSocket annehmen",
                        accept_websocket_clients(std::move(ws_listener.value()),
                                                 BridgeContext{token, target, route, diag, ws_taken, limits.link,
                                                               limits.upgrade, limits.accept_pause}));

    uint16_t viewer_port = 0;
    if (external_viewer_enabled()) {
        // On failure `tasks` goes out of scope, which stops the WebSocket loop.
        auto viewer_listener = runtime::bind_local_listener(ex);
        if (!viewer_listener) co_return std::move(viewer_listener.error());
        viewer_port = viewer_listener->port;
        rfb_diag::diag_log(*diag, "[tcp] externer Viewer-Port 127.0.0.1:" + std::to_string(viewer_port) +
                                      " aktiv (VANTIRO_EXTERNAL_VIEWER=1)");
        tasks.emplace_back(viewer_listener->stop);
        runtime::spawn_task(ex, "Externer VNC-Viewer annehmen",
                            accept_viewer_clients(std::move(viewer_listener.value()),
                                                  RelayContext{target, route, diag, limits.link, limits.accept_pause}));
    }

    co_return std::make_unique<VncSession>(std::move(diag), std::move(token), std::move(tasks), ws_port, viewer_port);
}

}  // namespace vtr::ws_proxy
