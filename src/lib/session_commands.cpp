// status, disconnect and close_vnc: what the connection record holds, and
// ending all or part of it.
#include <chrono>

#include "lib/commands.hpp"

namespace vtr::lib {

using nlohmann::ordered_json;

namespace {

ordered_json opt_text(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

}  // namespace

boost::asio::awaitable<Answer> status(std::shared_ptr<AppState> state, Args) {
    bool connected = false;
    std::optional<std::string> plant_id;
    bool vnc = false;
    std::optional<std::string> visu_id;
    bool via_service = false;
    std::optional<uint64_t> handshake_secs_ago;
    uint64_t tx_bytes = 0, rx_bytes = 0;
    std::optional<std::string> error;
    uint64_t sent_pointer = 0, sent_key = 0, sent_bytes = 0;
    uint16_t local_vnc_port = 0;
    std::optional<std::string> log_path;

    {
        auto conn = co_await state->connection.lock();
        if (*conn) {
            const PlantConnection& rec = **conn;
            plant_id = rec.plant_id;
            vnc = rec.vnc != nullptr;
            if (vnc) visu_id = rec.visu_id;

            if (const auto* tunnel_route = rec.route->in_process()) {
                const auto& handle = *tunnel_route->handle;
                connected = tunnel::tunnel_is_alive(handle);
                auto s = handle.status()->snapshot();
                if (s.time_since_handshake)
                    handshake_secs_ago = static_cast<uint64_t>(
                        std::chrono::duration_cast<std::chrono::seconds>(*s.time_since_handshake).count());
                tx_bytes = s.tx_bytes;
                rx_bytes = s.rx_bytes;
            } else {
                via_service = true;
                auto svc = co_await state->service.lock();
                if (*svc) {
                    std::lock_guard l((*svc)->status->mutex);
                    const auto& st = (*svc)->status->value;
                    connected = st.active;
                    handshake_secs_ago = st.handshake_secs_ago;
                    tx_bytes = st.tx_bytes;
                    rx_bytes = st.rx_bytes;
                    error = st.error;
                }
            }

            if (rec.vnc) {
                const auto& diag = rec.vnc->diag();
                sent_pointer = diag.sent_pointer.load();
                sent_key = diag.sent_key.load();
                sent_bytes = diag.sent_bytes.load();
                local_vnc_port = rec.vnc->viewer_port();
                if (diag.path) log_path = diag.path->string();
            }
        }
    }

    ordered_json j = ordered_json::object();
    j["connected"] = connected;
    j["plantId"] = opt_text(plant_id);
    j["vnc"] = vnc;
    j["visuId"] = opt_text(visu_id);
    j["viaService"] = via_service;
    j["handshakeSecsAgo"] = handshake_secs_ago ? ordered_json(*handshake_secs_ago) : ordered_json(nullptr);
    j["txBytes"] = tx_bytes;
    j["rxBytes"] = rx_bytes;
    j["error"] = opt_text(error);
    j["sentPointer"] = sent_pointer;
    j["sentKey"] = sent_key;
    j["sentBytes"] = sent_bytes;
    j["localVncPort"] = local_vnc_port;
    j["logPath"] = opt_text(log_path);
    co_return Answer::value(j);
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
