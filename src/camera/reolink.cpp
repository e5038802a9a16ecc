#include "camera/reolink.hpp"

#include <boost/asio/co_spawn.hpp>

#include <limits>

#include "link/open_link.hpp"
#include "log/log.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "text/controls.hpp"
#include "text/percent.hpp"

namespace vtr::camera {

namespace asio = boost::asio;

namespace {

// A JSON number literal that is an integer (no fraction, no exponent):
// its sign and magnitude, the magnitude saturated at the u64 maximum.
struct IntegerLiteral {
    // The sign is kept apart from the magnitude, so "-0" is negative with magnitude 0;
    // token_expiry accepts that as a lease of zero.
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool saturated = false;
};

// Takes a pointer that may be null, so a result of path() can be passed straight in. "12" and "-7"
// are read; "1.5", "1e3" and a lone "-" give none.
std::optional<IntegerLiteral> integer_literal(const json::Value* v) {
    if (!v || v->kind != json::Kind::Number) return std::nullopt;
    std::string_view t = v->text;
    IntegerLiteral out;
    if (!t.empty() && t.front() == '-') {
        out.negative = true;
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the product itself could wrap. For 18446744073709551615
        // the last digit 5 still fits, as (max - 5) / 10 equals the 1844674407370955161 read so
        // far; a last digit 6 would saturate. After that the loop still runs on, to reject a later
        // character that is not a digit.
        if (out.saturated || out.magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
            out.saturated = true;
            out.magnitude = std::numeric_limits<std::uint64_t>::max();
        } else {
            out.magnitude = out.magnitude * 10 + d;
        }
    }
    return out;
}

// Follows the keys through nested objects and gives null at the first step that is missing or not
// an object. The result points into `v`, which must outlive it.
const json::Value* path(const json::Value& v, std::initializer_list<std::string_view> keys) {
    const json::Value* at = &v;
    for (auto k : keys) {
        if (at->kind != json::Kind::Object) return nullptr;
        at = at->find(k);
        if (!at) return nullptr;
    }
    return at;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// How long a token is used: the lease less 60 s, at least 30 s; 3540 s
// when the camera gives no usable lease. A huge lease saturates the point
// in time instead of overflowing it.
Clock::time_point token_expiry(Clock::time_point now, const json::Value* lease) {
    // Stays in force when the lease is missing, not an integer or below zero.
    std::uint64_t seconds = 3540;
    if (auto l = integer_literal(lease); l && (!l->negative || l->magnitude == 0))
        seconds = l->magnitude < 60 ? 30 : std::max<std::uint64_t>(l->magnitude - 60, 30);
    using Dur = Clock::duration;
    // Compares in whole seconds, before the conversion to the clock's finer unit, where a huge
    // number would overflow.
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
    if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Dur>(std::chrono::seconds(seconds));
}

// The request bodies, built outside the coroutines (g++ 12 cannot keep an
// initializer list in a coroutine frame). nlohmann::json keeps object members
// in byte order of their names, as the camera gets them.
std::string compact(const nlohmann::json& j) {
    // Without the replace handler dump() throws on invalid UTF-8, for example in a password; this
    // way such bytes go out as U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string login_body(const plants::Camera& cam) {
    // The API takes an array of commands, here with a single one. A camera without a password
    // sends an empty string.
    return compact(nlohmann::json::array(
        {{{"cmd", "Login"},
          {"param",
           {{"User", {{"Version", "0"}, {"password", cam.password.value_or("")}, {"userName", cam.username}}}}}}}));
}

std::string command_body(const std::string& command, std::uint8_t action, nlohmann::json param) {
    return compact(nlohmann::json::array({{{"action", action}, {"cmd", command}, {"param", std::move(param)}}}));
}

const std::vector<Header> kJsonHeaders{{"User-Agent", "Vantiro"}, {"Content-Type", "application/json"}};

}  // namespace

const json::Value& reolink_first(const json::Value& answer) {
    // Static, so the returned reference stays valid for an empty array. Otherwise the reference
    // leads into `answer`, or is `answer` itself, which must outlive its use.
    static const json::Value kNull;
    if (answer.kind != json::Kind::Array) return answer;
    return answer.items.empty() ? kNull : answer.items.front();
}

std::string percent_encode(std::string_view text) {
    std::string out;
    for (char ch : text) {
        if (is_unreserved(std::string_view(&ch, 1)))
            out += ch;
        else
            text::append_percent_escape(out, static_cast<unsigned char>(ch));
    }
    return out;
}

// Empty text passes, so a caller that needs content has to test for it separately, as
// reolink_login does with the token.
bool is_unreserved(std::string_view text) {
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_' || c == '~';
        if (!ok) return false;
    }
    return true;
}

std::string reolink_auth_query(const CameraClient& client, const ReolinkLoginState& state) {
    // no_login outranks a token. The token needs no encoding, because reolink_login stores none
    // with characters outside the unreserved set; name and password may hold anything and are
    // encoded.
    if (state.token && !state.no_login) return "token=" + *state.token;
    return "user=" + percent_encode(client.camera.username) +
           "&password=" + percent_encode(client.camera.password.value_or(""));
}

// None means that no error was found, not that the command succeeded: a body that is not JSON
// gives none too. Callers therefore parse the body themselves to tell the two apart.
std::optional<std::pair<std::int64_t, std::string>> reolink_error(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return std::nullopt;
    if (doc->kind == json::Kind::Array && doc->items.empty()) return std::nullopt;
    const json::Value& first = reolink_first(*doc);
    if (first.kind != json::Kind::Object) return std::nullopt;
    const json::Value* error = first.find("error");
    if (!error) return std::nullopt;
    // Remains 0 when rspCode is missing, not an integer or outside the signed 64-bit range; the
    // answer still counts as an error.
    std::int64_t code = 0;
    if (auto c = integer_literal(path(*error, {"rspCode"})); c && !c->saturated) {
        if (!c->negative && c->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            code = static_cast<std::int64_t>(c->magnitude);
        else if (c->negative &&
                 c->magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
            code = static_cast<std::int64_t>(0 - c->magnitude);
    }
    const json::Value* detail = path(*error, {"detail"});
    return std::pair{code, detail && detail->kind == json::Kind::String ? detail->text : std::string()};
}

std::string reolink_code_error(std::string_view camera_name, std::int64_t code, std::string_view detail) {
    const std::string who = "Kamera „" + text::single_line(camera_name) + "“";
    switch (code) {
        case -7:
        case -27: return who + ": Anmeldung abgelehnt – Benutzername und Kennwort prüfen.";
        case -6:
        case -21: return who + ": Anmeldung abgelaufen – bitte erneut versuchen.";
        case -9: return who + " unterstützt diese Funktion nicht.";
        case -5:
            return who +
                   ": zu viele gleichzeitige Anmeldungen an der Kamera. Andere Programme oder Browser dort "
                   "abmelden und erneut versuchen.";
        default:
            if (const std::string shown = text::single_line(detail); !shown.empty())
                return who + " meldet einen Fehler (Reolink-Code " + std::to_string(code) + ": " + shown + ").";
            return who + " meldet einen Fehler (Reolink-Code " + std::to_string(code) + ").";
    }
}

// Called with the login state locked. Dropping the token matters as well as the block, since the
// next login after the pause must not reuse it.
void reolink_refuse(const CameraClient& client, ReolinkLoginState& state, std::string text) {
    state.token.reset();
    state.refused_until = client.limits.now() + client.limits.refusal;
    state.refusal = std::move(text);
}

asio::awaitable<Result<void>> reolink_login(std::shared_ptr<CameraClient> client, ReolinkLoginState& state) {
    const auto& cam = client->camera;
    if (state.refusal) {
        if (client->limits.now() < state.refused_until) co_return ErrorChain(*state.refusal);
        state.refusal.reset();
    }
    if (state.no_login) co_return success();
    if (state.token) {
        if (client->limits.now() < state.token_valid_until) co_return success();
        state.token.reset();
    }

    const std::string body = login_body(cam);

    auto failed = [&](ErrorChain e) -> Result<void> {
        state.refused_until = client->limits.now() + client->limits.refusal;
        state.refusal = e.message();
        return e;
    };
    auto no_login = [&]() -> Result<void> {
        log::get(log::kCamera)->info("Kamera {}: kein Reolink-Login verfügbar, Zugangsdaten in der Anfrage", cam.name);
        state.no_login = true;
        return success();
    };

    auto r = co_await camera_request(client, std::string("POST"), std::string(kReolinkApi) + "?cmd=Login",
                                     std::string("HTTP/1.0"), kJsonHeaders, bytes_of(body));
    if (!r) co_return failed(std::move(r).error());
    auto status = r->status();
    if (status == 404) co_return no_login();
    if (status != 200) co_return failed(http_status_error(*client, status));
    auto answer = co_await read_body_within(*r, *client, kReolinkLoginLimit, client->limits.locked_body);
    if (!answer) co_return failed(std::move(answer).error());
    const std::string text = text_of(*answer);

    auto doc = json::parse(text);
    if (!doc) co_return no_login();
    const json::Value& first = reolink_first(*doc);
    const json::Value* name = path(first, {"value", "Token", "name"});
    if (name && name->kind == json::Kind::String && !name->text.empty()) {
        // The token goes into every later request line as it is.
        if (!is_unreserved(name->text))
            co_return failed(ErrorChain(camera_label(*client) + " hat ein ungültiges Anmelde-Token gesendet."));
        state.token = name->text;
        state.token_valid_until = token_expiry(client->limits.now(), path(first, {"value", "Token", "leaseTime"}));
        co_return success();
    }
    auto error = reolink_error(text);
    if (!error || error->first == -9) co_return no_login();
    log::get(log::kCamera)
        ->warn("Kamera {}: Reolink-Anmeldung abgelehnt (rspCode {}, {})", cam.name, error->first, error->second);
    co_return failed(ErrorChain(reolink_code_error(cam.name, error->first, error->second)));
}

asio::awaitable<ReolinkOutcome> reolink_command(std::shared_ptr<CameraClient> client, std::string command,
                                                std::uint8_t action, nlohmann::json param) {
    const auto body = bytes_of(command_body(command, action, std::move(param)));
    const auto& name = client->camera.name;

    auto guard = co_await client->reolink.lock();
    ReolinkLoginState& state = *guard;
    for (int attempt = 0;; ++attempt) {
        auto login = co_await reolink_login(client, state);
        if (!login) co_return ReolinkOutcome{std::move(login).error(), std::nullopt};
        std::string target = std::string(kReolinkApi) + "?cmd=" + command + "&" + reolink_auth_query(*client, state);
        auto r = co_await camera_request(client, std::string("POST"), std::move(target), std::string("HTTP/1.0"),
                                         kJsonHeaders, body);
        if (!r) co_return ReolinkOutcome{std::move(r).error(), std::nullopt};
        if (r->status() != 200) co_return ReolinkOutcome{http_status_error(*client, r->status()), std::nullopt};
        auto answer = co_await read_body_within(*r, *client, kReolinkAnswerLimit, client->limits.locked_body);
        if (!answer) co_return ReolinkOutcome{std::move(answer).error(), std::nullopt};
        const std::string text = text_of(*answer);

        if (auto error = reolink_error(text)) {
            const std::int64_t code = error->first;
            const std::string detail = error->second;
            if ((code == -21 || code == -6) && attempt == 0 && !state.no_login) {
                state.token.reset();
                continue;
            }
            log::get(log::kCamera)
                ->warn("Kamera {}: Reolink {} abgelehnt (rspCode {}, {})", name, command, code, detail);
            std::string message = reolink_code_error(name, code, detail);
            if (code == -7 || code == -27) reolink_refuse(*client, state, message);
            co_return ReolinkOutcome{ErrorChain(std::move(message)), code};
        }
        auto doc = json::parse(text);
        if (!doc)
            co_return ReolinkOutcome{ErrorChain(camera_label(*client) + ": unerwartete Antwort auf " + command),
                                     std::nullopt};
        const json::Value& first = reolink_first(*doc);
        const json::Value* value = first.kind == json::Kind::Object ? first.find("value") : nullptr;
        co_return ReolinkOutcome{value ? *value : json::Value{}, std::nullopt};
    }
}

asio::awaitable<Result<json::Value>> reolink_call(std::shared_ptr<CameraClient> client, std::string command,
                                                  std::uint8_t action, nlohmann::json param) {
    // Drops the separate rspCode; callers that must tell codes apart use reolink_command.
    auto outcome = co_await reolink_command(std::move(client), std::move(command), action, std::move(param));
    co_return std::move(outcome.result);
}

asio::awaitable<void> reolink_logout_task(std::shared_ptr<tunnel::TunnelRoute> route, asio::ip::tcp::endpoint addr,
                                          std::string host, std::string token, CameraLimits limits) {
    static constexpr std::string_view kBody = R"([{"cmd":"Logout","param":{}}])";
    if (!is_unreserved(token) || !is_header_value(host)) co_return;
    std::string request = "POST " + std::string(kReolinkApi) + "?cmd=Logout&token=" + token +
                          " HTTP/1.0\r\nHost: " + host +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
                          "\r\nConnection: close\r\n\r\n" + std::string(kBody);
    auto link = co_await link::open_link(addr, route, limits.logout_connect);
    if (!link) co_return;
    (void)co_await write_text(**link, request);
    std::vector<std::uint8_t> answer(512);
    (void)co_await runtime::with_timeout((*link)->read_some(answer), limits.logout_read);
}

// The end of a client: a login it still holds is ended on the camera by a
// detached task, which keeps the route for at most the logout's limits.
CameraClient::~CameraClient() {
    std::optional<std::string> token;
    if (auto guard = reolink.try_lock()) token = std::exchange((**guard).token, std::nullopt);
    if (!token || !executor_) return;
    runtime::spawn_task(executor_, "Reolink-Abmeldung",
                        reolink_logout_task(route, addr, host_header_value(*this), std::move(*token), limits));
}

}  // namespace vtr::camera
