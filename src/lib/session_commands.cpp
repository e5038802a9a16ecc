// connect, status, disconnect and close_vnc: the connection record, what it
// holds, and ending all or part of it.
#include <chrono>

#include "lib/commands.hpp"
#include "plants/store.hpp"
#include "tunnel/ensure_tunnel.hpp"

namespace vtr::lib {

using nlohmann::ordered_json;

namespace {

ordered_json opt_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

struct ConnectArgs {
    std::string plant_id;
    std::optional<std::string> visu_id;
};

ConnectArgs read_connect_args(const Args& args) { return {args.text("plantId"), args.optional_text("visuId")}; }

// True when the VPN service carries `plant_id` and its tunnel is up.
boost::asio::awaitable<bool> service_carries(AppState& state, const std::string& plant_id) {
    auto service = co_await state.service.lock();
    co_return *service && (*service)->plant_id == plant_id&& service::service_tunnel_up(*(*service)->status);
}

// What status answers, gathered from the snapshots of the record's owners.
struct ConnectionStatus {
    bool connected = false;
    std::optional<std::string> plant_id;
    bool vnc = false;
    std::optional<std::string> visu_id;
    bool via_service = false;
    std::optional<uint64_t> handshake_secs_ago;
    uint64_t tx_bytes = 0;
    uint64_t rx_bytes = 0;
    std::optional<std::string> error;
    ws_proxy::VncSnapshot session;
};

ordered_json status_json(const ConnectionStatus& s) {
    ordered_json j = ordered_json::object();
    j["connected"] = s.connected;
    j["plantId"] = opt_text(s.plant_id);
    j["vnc"] = s.vnc;
    j["visuId"] = opt_text(s.visu_id);
    j["viaService"] = s.via_service;
    j["handshakeSecsAgo"] = s.handshake_secs_ago ? ordered_json(*s.handshake_secs_ago) : ordered_json(nullptr);
    j["txBytes"] = s.tx_bytes;
    j["rxBytes"] = s.rx_bytes;
    j["error"] = opt_text(s.error);
    j["sentPointer"] = s.session.sent_pointer;
    j["sentKey"] = s.session.sent_key;
    j["sentBytes"] = s.session.sent_bytes;
    j["localVncPort"] = s.session.viewer_port;
    j["logPath"] = s.session.log_path ? ordered_json(s.session.log_path->string()) : ordered_json(nullptr);
    return j;
}

}  // namespace

// Keeps the record in `slot` when it belongs to `plant` and its route still
// works; otherwise drops it before anything new starts and stores a record
// whose route ensure_tunnel opened. Returns the record now in the slot, or the
// finished error text (the slot is then empty). The caller holds the
// connection lock.
boost::asio::awaitable<Result<PlantConnection*>> ensure_connection(AppState& state,
                                                                   std::optional<PlantConnection>& slot,
                                                                   const plants::Plant& plant) {
    if (slot && slot->plant_id == plant.id && tunnel::route_works(*slot->route)) co_return &*slot;
    slot.reset();

    auto config = tunnel::parse_wg_config(plant.wg_config);
    if (!config) co_return ErrorChain(std::move(config).error().text());
    const bool service_up = co_await service_carries(state, plant.id);
    auto route = co_await tunnel::ensure_tunnel(std::move(config).value(), service_up, tunnel::TunnelLimits{});
    if (!route) co_return std::move(route).error();
    slot.emplace(plant.id, std::move(route).value());
    co_return &*slot;
}

boost::asio::awaitable<Answer> connect(std::shared_ptr<AppState> state, Args args) {
    co_return co_await connect_with_limits(std::move(state), std::move(args), ws_proxy::ConnectLimits{});
}

boost::asio::awaitable<Answer> connect_with_limits(std::shared_ptr<AppState> state, Args args,
                                                   ws_proxy::ConnectLimits limits) {
    const ConnectArgs a = read_connect_args(args);

    auto plant = plants::find_plant(state->plant_store, a.plant_id);
    if (!plant) co_return Answer::error(std::move(plant.error()));
    auto visualisation = ws_proxy::choose_visualisation(*plant, a.visu_id);
    if (!visualisation) co_return Answer::error(std::move(visualisation.error()));

    auto slot = co_await state->connection.lock();
    auto record = co_await ensure_connection(*state, *slot, *plant);
    if (!record) co_return Answer::error(record.error().text());
    PlantConnection& rec = **record;
    // An older session of this plant ends here, before the probe.
    rec.vnc.reset();
    rec.visu_id.reset();

    auto session = co_await ws_proxy::open_vnc_session(rec.route, *visualisation, limits, state->log_dir);
    if (!session) co_return Answer::error(std::move(session.error()));
    rec.vnc = std::move(session).value();
    rec.visu_id = visualisation->visu_id;

    ordered_json answer = ordered_json::object();
    answer["wsUrl"] = rec.vnc->ws_url();
    answer["localVncPort"] = rec.vnc->viewer_port();
    answer["vncPassword"] = opt_text(visualisation->password);
    co_return Answer::value(answer);
}

boost::asio::awaitable<Answer> status(std::shared_ptr<AppState> state, Args) {
    ConnectionStatus s;
    {
        auto conn = co_await state->connection.lock();
        if (*conn) {
            const PlantConnection& rec = **conn;
            s.plant_id = rec.plant_id;
            s.vnc = rec.vnc != nullptr;
            if (s.vnc) s.visu_id = rec.visu_id;

            if (auto tunnel = rec.route->tunnel_snapshot()) {
                s.connected = !tunnel->stopped;
                if (tunnel->time_since_handshake)
                    s.handshake_secs_ago = static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(*tunnel->time_since_handshake).count());
                s.tx_bytes = tunnel->tx_bytes;
                s.rx_bytes = tunnel->rx_bytes;
            } else {
                s.via_service = true;
                auto svc = co_await state->service.lock();
                if (*svc) {
                    const service::ServiceStatus service = (*svc)->status->snapshot();
                    s.connected = service.active;
                    s.handshake_secs_ago = service.handshake_secs_ago;
                    s.tx_bytes = service.tx_bytes;
                    s.rx_bytes = service.rx_bytes;
                    s.error = service.error;
                }
            }

            if (rec.vnc) s.session = rec.vnc->snapshot();
        }
    }
    co_return Answer::value(status_json(s));
}

boost::asio::awaitable<Answer> disconnect(std::shared_ptr<AppState> state, Args) {
    {
        auto conn = co_await state->connection.lock();
        conn->reset();
    }
    if (state->app) state->app->close_camera_windows();
    co_return Answer::null();
}

boost::asio::awaitable<Answer> close_vnc(std::shared_ptr<AppState> state, Args) {
    auto conn = co_await state->connection.lock();
    if (*conn) {
        (*conn)->vnc.reset();
        (*conn)->visu_id.reset();
    }
    co_return Answer::null();
}

}  // namespace vtr::lib
