#include "camera/snapshot.hpp"

#include <cmath>
#include <limits>

#include "camera/reolink.hpp"
#include "log/log.hpp"
#include "platform/random.hpp"
#include "text/ip_text.hpp"
#include "text/white_space.hpp"

namespace vtr::camera {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kMaxWidth = 1920;
constexpr std::uint32_t kMaxHeight = 1080;

std::optional<std::string> custom_path(const plants::Camera& camera) {
    if (!camera.path) return std::nullopt;
    std::string_view p = text::trim_unicode_ws(*camera.path);
    if (p.empty()) return std::nullopt;
    return p.front() == '/' ? std::string(p) : "/" + std::string(p);
}

bool is_jpeg(const std::vector<std::uint8_t>& body) { return body.size() >= 2 && body[0] == 0xFF && body[1] == 0xD8; }

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Twice the value rounded half away from zero, at least 2.
std::uint32_t even_side(double half) {
    auto side = static_cast<std::uint32_t>(2 * std::round(half));
    return side == 0 ? 2 : side;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Outside the coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
nlohmann::json channel_zero() { return nlohmann::json{{"channel", 0}}; }

asio::awaitable<Result<std::vector<std::uint8_t>>> plain_snapshot(std::shared_ptr<CameraClient> client,
                                                                  std::string path) {
    auto r = co_await camera_get(client, std::move(path));
    if (!r) co_return std::move(r).error();
    if (r->status() != 200) co_return http_status_error(*client, r->status());
    auto body = co_await read_body_within(*r, *client, kSnapshotLimit, client->limits.snapshot_body);
    if (!body) co_return std::move(body).error();
    if (is_jpeg(*body)) co_return std::move(body).value();
    auto error = reolink_error(text_of(*body));
    if (!error) co_return ErrorChain(camera_label(*client) + " liefert kein JPEG-Bild unter diesem Pfad.");
    const auto& name = client->camera.name;
    log::get(log::kCamera)
        ->warn("Kamera {}: Fehlerantwort statt Bild (rspCode {}, {})", name, error->first, error->second);
    co_return ErrorChain(reolink_code_error(name, error->first, error->second));
}

// Asks the camera for its main stream's size once per client; the state
// lock is not held here, reolink_command takes it itself.
asio::awaitable<void> learn_snap_size(const std::shared_ptr<CameraClient>& client) {
    {
        auto guard = co_await client->reolink.lock();
        if (!std::holds_alternative<std::monostate>(guard->snap_size)) co_return;
    }
    auto outcome = co_await reolink_command(client, std::string("GetEnc"), 1, channel_zero());
    SnapSize learnt = FullSize{};
    if (outcome.result) {
        const json::Value& v = *outcome.result;
        const json::Value* enc = v.kind == json::Kind::Object ? v.find("Enc") : nullptr;
        const json::Value* main = enc && enc->kind == json::Kind::Object ? enc->find("mainStream") : nullptr;
        const json::Value* size = main && main->kind == json::Kind::Object ? main->find("size") : nullptr;
        if (size && size->kind == json::Kind::String) learnt = snap_size_for(size->text);
    } else if (outcome.camera_code == -9) {
        // Decided by the camera's code: the message also holds the camera's name.
        log::get(log::kCamera)
            ->info("Kamera {}: Stream-Auflösung nicht abfragbar, Einzelbilder in voller Größe", client->camera.name);
    } else {
        co_return;  // asked again by the next snapshot; this one at full size
    }
    auto guard = co_await client->reolink.lock();
    guard->snap_size = learnt;
}

asio::awaitable<Result<std::vector<std::uint8_t>>> reolink_snapshot(std::shared_ptr<CameraClient> client,
                                                                    std::string path) {
    co_await learn_snap_size(client);
    const auto& name = client->camera.name;
    auto guard = co_await client->reolink.lock();
    ReolinkLoginState& state = *guard;
    bool renewed = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto login = co_await reolink_login(client, state);
        if (!login) co_return std::move(login).error();
        std::string suffix;
        if (const auto* scaled = std::get_if<ScaledSize>(&state.snap_size))
            suffix = "&width=" + std::to_string(scaled->width) + "&height=" + std::to_string(scaled->height);
        std::string target =
            path + suffix + "&rs=" + platform::random_hex(6) + "&" + reolink_auth_query(*client, state);
        auto r = co_await camera_get(client, std::move(target));
        if (!r) co_return std::move(r).error();
        if (r->status() != 200) co_return http_status_error(*client, r->status());
        auto body = co_await read_body_within(*r, *client, kSnapshotLimit, client->limits.locked_body);
        if (!body) co_return std::move(body).error();
        if (is_jpeg(*body)) co_return std::move(body).value();

        auto error = reolink_error(text_of(*body));
        if (!error) co_return ErrorChain(camera_label(*client) + " liefert kein JPEG-Bild.");
        const std::int64_t code = error->first;
        const std::string detail = error->second;
        if ((code == -21 || code == -6) && !renewed && !state.no_login) {
            state.token.reset();
            renewed = true;
            continue;
        }
        if (!suffix.empty() && code != -27 && code != -21 && code != -7 && code != -6 && code != -5) {
            log::get(log::kCamera)
                ->info("Kamera {}: verkleinerte Einzelbilder abgelehnt (rspCode {}), volle Größe", name, code);
            state.snap_size = FullSize{};
            continue;
        }
        log::get(log::kCamera)->warn("Kamera {}: Reolink-Snap abgelehnt (rspCode {}, {})", name, code, detail);
        std::string message = reolink_code_error(name, code, detail);
        if (code == -7 || code == -27) reolink_refuse(*client, state, message);
        co_return ErrorChain(std::move(message));
    }
    co_return ErrorChain(camera_label(*client) + " liefert kein JPEG-Bild.");
}

}  // namespace

CameraPaths camera_paths(const plants::Camera& camera) {
    if (auto p = custom_path(camera)) return {*p, *p};
    switch (camera.vendor) {
        case plants::CameraVendor::Mobotix: return {"/control/faststream.jpg?stream=full", "/record/current.jpg"};
        case plants::CameraVendor::Reolink: return {std::nullopt, "/cgi-bin/api.cgi?cmd=Snap&channel=0"};
        case plants::CameraVendor::Axis: return {"/axis-cgi/mjpg/video.cgi", "/axis-cgi/jpg/image.cgi"};
        case plants::CameraVendor::Other: break;
    }
    return {std::nullopt, "/"};
}

SnapSize snap_size_for(std::string_view size) {
    auto sep = size.find_first_of("*xX");
    if (sep == size.npos) return FullSize{};
    auto w = parse_u32(text::trim_unicode_ws(size.substr(0, sep)));
    auto h = parse_u32(text::trim_unicode_ws(size.substr(sep + 1)));
    if (!w || !h || *w == 0 || *h == 0) return FullSize{};
    if (*w <= kMaxWidth && *h <= kMaxHeight) return FullSize{};
    double s = std::min(double(kMaxWidth) / *w, double(kMaxHeight) / *h);
    return ScaledSize{even_side(*w * s * 0.5), even_side(s * *h * 0.5)};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_snapshot(std::shared_ptr<CameraClient> client) {
    CameraPaths paths = camera_paths(client->camera);
    if (client->camera.vendor == plants::CameraVendor::Reolink && !custom_path(client->camera))
        co_return co_await reolink_snapshot(std::move(client), std::move(paths.snapshot));
    co_return co_await plain_snapshot(std::move(client), std::move(paths.snapshot));
}

}  // namespace vtr::camera
