#include "camera/ptz.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "camera/reolink.hpp"
#include "log/log.hpp"
#include "runtime/race.hpp"
#include "text/controls.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vtr::camera {

namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

constexpr int kReolinkSpeed = 32;
constexpr std::int64_t kMotionMin = 100, kMotionMax = 2000;
constexpr std::size_t kQuotedRefusal = 120;

const char* const kOnlyAxisReolink = "PTZ-Steuerung gibt es derzeit nur für Axis- und Reolink-Kameras.";

std::string no_ptz(const CameraClient& client) { return camera_label(client) + " hat keine PTZ-Steuerung."; }

// Every byte as the character of the same code.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = text::utf8_sequence_length(bytes, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The first `n` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += std::max<std::size_t>(1, text::utf8_sequence_length(s, i));
    return std::string(s.substr(0, std::min(i, s.size())));
}

// Never through printf: under a German desktop's locale it writes "-10,0".
std::string one_decimal(double v) {
    char buf[320];  // the longest finite double in fixed notation
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

std::int64_t clamp_motion(std::int64_t ms) { return std::clamp(ms, kMotionMin, kMotionMax); }

// An integer member within the signed 64-bit range, else none.
std::optional<std::int64_t> int_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.kind == json::Kind::Object ? v.find(key) : nullptr;
    if (!m) return std::nullopt;
    try {
        return json::expect_i64(*m);
    } catch (const json::ReadFailure&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> permit(const json::Value& channel, std::string_view key) {
    const json::Value* sub = channel.kind == json::Kind::Object ? channel.find(key) : nullptr;
    return sub ? int_member(*sub, "permit") : std::nullopt;
}

// "/Ability/abilityChn/0" of the GetAbility value.
const json::Value* first_channel_ability(const json::Value& value) {
    const json::Value* ability = value.kind == json::Kind::Object ? value.find("Ability") : nullptr;
    const json::Value* chn = ability && ability->kind == json::Kind::Object ? ability->find("abilityChn") : nullptr;
    if (!chn) return nullptr;
    if (chn->kind == json::Kind::Array) return chn->items.empty() ? nullptr : &chn->items.front();
    if (chn->kind == json::Kind::Object) return chn->find("0");
    return nullptr;
}

void sort_presets(std::vector<PtzPreset>& presets) {
    std::stable_sort(presets.begin(), presets.end(),
                     [](const PtzPreset& a, const PtzPreset& b) { return a.no < b.no; });
}

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<void>> reolink_ptz(std::shared_ptr<CameraClient> client, PtzAction action) {
    auto call = reolink_ptz_call(action);
    if (!call) co_return std::move(call).error();
    auto first = co_await reolink_call(client, "PtzCtrl", 0, call->param);
    if (!call->motion) {
        if (!first) co_return std::move(first).error();
        co_return success();
    }
    if (first) co_await sleep_for(*call->motion);
    nlohmann::json stop = nlohmann::json::object();
    stop["channel"] = 0;
    stop["op"] = "Stop";
    auto stopped = co_await reolink_call(client, "PtzCtrl", 0, std::move(stop));
    if (!first) co_return std::move(first).error();
    if (!stopped) co_return std::move(stopped).error();
    co_return success();
}

asio::awaitable<Result<void>> axis_ptz(std::shared_ptr<CameraClient> client, PtzAction action) {
    auto query = axis_ptz_query(action);
    if (!query) co_return std::move(query).error();
    const std::string path = std::string(kAxisPtzPath) + "?" + *query + "&camera=1";
    auto answer = co_await camera_get(client, path);
    if (!answer) co_return std::move(answer).error();
    const std::uint16_t status = answer->status();
    if (status == 204) co_return success();
    if (status != 200) co_return http_status_error(*client, status);
    // A body that does not come counts as unreadable, like a broken one.
    auto body = co_await runtime::with_timeout(read_body(answer->body, answer->head, kAxisPtzAnswerLimit),
                                               client->limits.answer_head);
    if (!body || !*body) co_return success();
    const auto& bytes = **body;
    const std::string decoded = utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::string_view trimmed = text::trim_unicode_ws(decoded);
    if (trimmed.starts_with("Error")) {
        log::get(log::kCamera)->warn("Kamera {}: PTZ {} -> {}", client->camera.name, path, trimmed);
        co_return ErrorChain(camera_label(*client) + ": PTZ-Befehl abgelehnt (" +
                             first_chars(text::single_line(trimmed), kQuotedRefusal) + ").");
    }
    co_return success();
}

asio::awaitable<Result<std::vector<PtzPreset>>> axis_ptz_presets(std::shared_ptr<CameraClient> client) {
    auto answer = co_await camera_get(client, std::string(kAxisPtzPath) + "?query=presetposcam&camera=1");
    if (!answer) co_return std::move(answer).error();
    const std::uint16_t status = answer->status();
    if (status == 404) co_return ErrorChain(no_ptz(*client));
    if (status != 200) co_return http_status_error(*client, status);
    auto body = co_await read_body_within(*answer, *client, kAxisPresetLimit, client->limits.answer_head);
    if (!body) co_return std::move(body).error();
    const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    const std::size_t start = std::min(text.find_first_not_of(" \t\n\f\r"), text.size());
    if (text.substr(start).starts_with("Error")) co_return ErrorChain(no_ptz(*client));
    co_return axis_presets(text);
}

asio::awaitable<Result<std::vector<PtzPreset>>> reolink_ptz_presets(std::shared_ptr<CameraClient> client) {
    nlohmann::json user = nlohmann::json::object();
    user["User"] = nlohmann::json::object();
    user["User"]["userName"] = client->camera.username;
    auto ability = co_await reolink_call(client, "GetAbility", 0, std::move(user));
    if (ability) {
        if (const json::Value* channel = first_channel_ability(*ability)) {
            auto t = permit(*channel, "ptzType"), c = permit(*channel, "ptzCtrl");
            const bool any = t || c;
            const bool none_permitted = (!t || *t <= 0) && (!c || *c <= 0);
            if (any && none_permitted) co_return ErrorChain(no_ptz(*client));
        }
    }
    nlohmann::json channel = nlohmann::json::object();
    channel["channel"] = 0;
    auto presets = co_await reolink_call(client, "GetPtzPreset", 1, std::move(channel));
    if (!presets)
        co_return ErrorChain(camera_label(*client) + " hat keine PTZ-Steuerung (" + presets.error().message() + ").");
    if (presets->kind != json::Kind::Object || !presets->find("PtzPreset")) co_return ErrorChain(no_ptz(*client));
    co_return reolink_presets(*presets);
}

}  // namespace

nlohmann::json reolink_ptz_param(std::string_view op) {
    nlohmann::json j = nlohmann::json::object();
    j["channel"] = 0;
    j["op"] = std::string(op);
    j["speed"] = kReolinkSpeed;
    return j;
}

Result<ReolinkPtzCall> reolink_ptz_call(const PtzAction& action) {
    if (const auto* p = std::get_if<ptz::Preset>(&action)) {
        nlohmann::json j = reolink_ptz_param("ToPos");
        j["id"] = p->no;
        return ReolinkPtzCall{std::move(j), std::nullopt};
    }
    if (const auto* m = std::get_if<ptz::Move>(&action)) {
        if (!std::isfinite(m->pan) || !std::isfinite(m->tilt) || (m->pan == 0 && m->tilt == 0))
            return ErrorChain("Ungültige Bewegung");
        const int h = m->pan < 0 ? 0 : m->pan == 0 ? 1 : 2;
        const int v = m->tilt < 0 ? 0 : m->tilt == 0 ? 1 : 2;
        static constexpr const char* kOps[3][3] = {
            {"LeftDown", "Left", "LeftUp"}, {"Down", "", "Up"}, {"RightDown", "Right", "RightUp"}};
        const double raw = 30.0 * std::max(std::fabs(m->pan), std::fabs(m->tilt));
        const double limited = std::clamp(raw, static_cast<double>(kMotionMin), static_cast<double>(kMotionMax));
        return ReolinkPtzCall{reolink_ptz_param(kOps[h][v]), milliseconds(static_cast<std::int64_t>(limited))};
    }
    if (const auto* z = std::get_if<ptz::Zoom>(&action)) {
        if (z->steps == 0) return ErrorChain("Ungültiger Zoom");
        const std::int64_t steps = std::llabs(static_cast<std::int64_t>(z->steps));
        return ReolinkPtzCall{reolink_ptz_param(z->steps > 0 ? "ZoomInc" : "ZoomDec"),
                              milliseconds(clamp_motion(2 * steps / 5))};
    }
    return ErrorChain("Diese PTZ-Funktion gibt es bei Reolink-Kameras nicht.");
}

Result<std::string> axis_ptz_query(const PtzAction& action) {
    if (const auto* p = std::get_if<ptz::Preset>(&action)) {
        if (p->no == 0) return ErrorChain("Ungültiger Preset");
        return "gotoserverpresetno=" + std::to_string(p->no);
    }
    if (const auto* m = std::get_if<ptz::Move>(&action)) {
        const double pan = std::clamp(m->pan, -180.0, 180.0), tilt = std::clamp(m->tilt, -180.0, 180.0);
        if (!std::isfinite(pan) || !std::isfinite(tilt)) return ErrorChain("Ungültige Bewegung");
        return "rpan=" + one_decimal(pan) + "&rtilt=" + one_decimal(tilt);
    }
    if (const auto* z = std::get_if<ptz::Zoom>(&action))
        return "rzoom=" + std::to_string(std::clamp<std::int32_t>(z->steps, -9999, 9999));
    if (const auto* c = std::get_if<ptz::Center>(&action)) {
        if (c->w == 0 || c->h == 0 || c->x > c->w || c->y > c->h) return ErrorChain("Ungültiger Bildpunkt");
        return "center=" + std::to_string(c->x) + "," + std::to_string(c->y) + "&imagewidth=" + std::to_string(c->w) +
               "&imageheight=" + std::to_string(c->h);
    }
    return std::string("move=home");
}

asio::awaitable<Result<void>> camera_ptz(std::shared_ptr<CameraClient> client, PtzAction action) {
    switch (client->camera.vendor) {
        case plants::CameraVendor::Reolink: co_return co_await reolink_ptz(std::move(client), std::move(action));
        case plants::CameraVendor::Axis: co_return co_await axis_ptz(std::move(client), std::move(action));
        default: co_return ErrorChain(kOnlyAxisReolink);
    }
}

asio::awaitable<Result<std::vector<PtzPreset>>> camera_ptz_presets(std::shared_ptr<CameraClient> client) {
    switch (client->camera.vendor) {
        case plants::CameraVendor::Reolink: co_return co_await reolink_ptz_presets(std::move(client));
        case plants::CameraVendor::Axis: co_return co_await axis_ptz_presets(std::move(client));
        default: co_return ErrorChain(kOnlyAxisReolink);
    }
}

std::optional<PtzPreset> axis_preset_line(std::string_view line) {
    line = text::trim_unicode_ws(line);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = text::trim_unicode_ws(line.substr(0, eq));
    constexpr std::string_view kPrefix = "presetposno";
    if (!key.starts_with(kPrefix) || key.size() == kPrefix.size()) return std::nullopt;
    std::string_view digits = key.substr(kPrefix.size());
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t no = 0;
    for (char ch : digits) {
        if (ch < '0' || ch > '9') return std::nullopt;
        no = no * 10 + static_cast<std::uint64_t>(ch - '0');
        if (no > 0xFFFFFFFFull) return std::nullopt;
    }
    return PtzPreset{static_cast<std::uint32_t>(no), std::string(text::trim_unicode_ws(line.substr(eq + 1)))};
}

std::vector<PtzPreset> axis_presets(std::string_view body) {
    const std::string text = latin1_to_utf8(body);
    std::vector<PtzPreset> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::string_view line;
        if (lf == std::string::npos) {
            line = std::string_view(text).substr(pos);
            pos = text.size();
        } else {
            line = std::string_view(text).substr(pos, lf - pos);
            if (line.ends_with('\r')) line.remove_suffix(1);
            pos = lf + 1;
        }
        if (auto p = axis_preset_line(line)) out.push_back(std::move(*p));
    }
    sort_presets(out);
    return out;
}

std::optional<PtzPreset> reolink_preset(const json::Value& element) {
    auto id = int_member(element, "id");
    if (!id || *id < 0 || *id > 0xFFFFFFFFll) return std::nullopt;
    const json::Value* name = element.find("name");
    std::string n = name && name->kind == json::Kind::String ? name->text : std::string();
    return PtzPreset{static_cast<std::uint32_t>(*id), std::string(text::trim_unicode_ws(n))};
}

std::vector<PtzPreset> reolink_presets(const json::Value& value) {
    std::vector<PtzPreset> out;
    const json::Value* list = value.kind == json::Kind::Object ? value.find("PtzPreset") : nullptr;
    if (!list || list->kind != json::Kind::Array) return out;
    for (const json::Value& e : list->items) {
        auto enable = int_member(e, "enable");
        if (!enable || *enable == 0) continue;
        if (auto p = reolink_preset(e)) out.push_back(std::move(*p));
    }
    sort_presets(out);
    return out;
}

}  // namespace vtr::camera
