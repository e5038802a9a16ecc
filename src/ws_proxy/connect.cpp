#include "ws_proxy/connect.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/runtime.hpp"
#include "link/open_link.hpp"
#include "plants/store.hpp"
#include "rfb_diag/rfb_diag.hpp"
#include "text/ip_text.hpp"
#include "text/white_space.hpp"
#include "tunnel/ensure_tunnel.hpp"
#include "ws_proxy/external_viewer.hpp"
#include "ws_proxy/vnc_session.hpp"
#include "ws_proxy/websocket_bridge.hpp"

namespace vtr::ws_proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using nlohmann::ordered_json;

namespace {

// The visualisation being opened; lives only during the call.
struct ChosenVisu {
    std::string display_name;
    std::string host;
    uint16_t port = 0;
    std::optional<std::string> password;
    std::optional<std::string> visu_id;
};

Result<ChosenVisu> choose_visu(const plants::Plant& plant, const std::optional<std::string>& visu_id) {
    if (!visu_id || visu_id->empty()) {
        std::string name;
        if (plant.vnc_name) name = std::string(text::trim_unicode_ws(*plant.vnc_name));
        if (name.empty()) name = "Visualisierung";
        return ChosenVisu{name, plant.vnc_host, plant.vnc_port, plant.vnc_password, std::nullopt};
    }
    for (const auto& v : plant.visus)
        if (v.id == *visu_id) return ChosenVisu{v.name, v.host, v.port, v.password, *visu_id};
    return ErrorChain("Visualisierung nicht gefunden");
}

// The greeting probe: a link of its own, one read of up to 12 bytes. The
// link is closed before this returns, whatever the outcome.
asio::awaitable<Result<void>> probe_greeting(const tcp::endpoint& target,
                                             const std::shared_ptr<tunnel::TunnelRoute>& route,
                                             const ConnectLimits& limits) {
    auto link = co_await link::open_link(target, route, limits.link);
    if (!link) co_return std::move(link.error()).context("VNC-Server");
    std::array<uint8_t, 12> greeting{};
    asio::steady_timer timer(co_await asio::this_coro::executor, limits.greeting);
    auto first = co_await ((*link)->read_some(greeting) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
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

asio::awaitable<lib::Answer> connect(std::shared_ptr<lib::AppState> state, lib::Args args) {
    co_return co_await connect_with_limits(std::move(state), std::move(args), ConnectLimits{});
}

asio::awaitable<lib::Answer> connect_with_limits(std::shared_ptr<lib::AppState> state, lib::Args args,
                                                 ConnectLimits limits) {
    const std::string plant_id = args.text("plantId");
    const std::optional<std::string> visu_arg = args.optional_text("visuId");

    auto plant = plants::find_plant(state->plant_store, plant_id);
    if (!plant) co_return lib::Answer::error(std::move(plant.error()));
    auto visu = choose_visu(*plant, visu_arg);
    if (!visu) co_return lib::Answer::error(std::move(visu.error()));
    auto address = text::parse_host_address(visu->host);
    if (!address) co_return lib::Answer::error("'" + visu->host + "' ist keine gültige IP-Adresse");
    const tcp::endpoint target(*address, visu->port);
    const std::string target_text = link::endpoint_text(target);

    auto slot = co_await state->connection.lock();
    auto record = co_await tunnel::ensure_tunnel(*state, *slot, *plant);
    if (!record) co_return lib::Answer::error(record.error().text());
    lib::PlantConnection& rec = **record;
    // An older session of this plant ends here, before the probe.
    rec.vnc.reset();
    rec.visu_id.reset();

    if (auto probe = co_await probe_greeting(target, rec.route, limits); !probe)
        co_return lib::Answer::error(std::move(probe.error()));

    std::optional<std::filesystem::path> log_path;
    if (state->log_dir) log_path = *state->log_dir / rfb_diag::kDiagFileName;
    auto diag = rfb_diag::open_diag_log(std::move(log_path));
    rfb_diag::diag_log(*diag,
                       "=== Verbindung zu " + plant->name + " / " + visu->display_name + " (" + target_text + ") ===");
    std::string token = lib::random_hex(32);
    auto ws_taken = std::make_shared<std::atomic<bool>>(false);

    auto ex = lib::runtime().get_executor();
    auto ws_listener = bind_local_listener(ex);
    if (!ws_listener) co_return lib::Answer::error(std::move(ws_listener.error()));
    const uint16_t ws_port = ws_listener->port;
    std::vector<TaskHandle> tasks;
    tasks.emplace_back(ws_listener->stop);
    asio::co_spawn(ex,
                   accept_websocket_clients(std::move(ws_listener.value()),
                                            BridgeContext{token, target, rec.route, diag, ws_taken, limits.link}),
                   asio::detached);

    uint16_t viewer_port = 0;
    if (external_viewer_enabled()) {
        // On failure `tasks` goes out of scope, which stops the WebSocket loop.
        auto viewer_listener = bind_local_listener(ex);
        if (!viewer_listener) co_return lib::Answer::error(std::move(viewer_listener.error()));
        viewer_port = viewer_listener->port;
        rfb_diag::diag_log(*diag, "[tcp] externer Viewer-Port 127.0.0.1:" + std::to_string(viewer_port) +
                                      " aktiv (VANTIRO_EXTERNAL_VIEWER=1)");
        tasks.emplace_back(viewer_listener->stop);
        asio::co_spawn(ex,
                       accept_viewer_clients(std::move(viewer_listener.value()),
                                             RelayContext{target, rec.route, diag, limits.link}),
                       asio::detached);
    }

    const std::string ws_url = "ws://127.0.0.1:" + std::to_string(ws_port) + "/" + token;
    std::optional<std::string> password = visu->password;
    if (password && password->empty()) password.reset();
    rec.vnc = std::make_unique<VncSession>(std::move(diag), std::move(token), std::move(tasks), ws_port, viewer_port);
    rec.visu_id = visu->visu_id;

    ordered_json answer = ordered_json::object();
    answer["wsUrl"] = ws_url;
    answer["localVncPort"] = viewer_port;
    answer["vncPassword"] = password ? ordered_json(*password) : ordered_json(nullptr);
    co_return lib::Answer::value(answer);
}

}  // namespace vtr::ws_proxy
