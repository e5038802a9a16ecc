#include "camera/client.hpp"

#include "link/open_link.hpp"
#include "platform/random.hpp"
#include "runtime/race.hpp"
#include "text/controls.hpp"
#include "text/ip_text.hpp"
#include "text/white_space.hpp"

namespace vtr::camera {

namespace asio = boost::asio;
using asio::ip::tcp;

// The parameters shadow the members of the same name, so each std::move in the list takes from the
// argument. camera, addr, route and limits are const members: changed settings need a new client.
CameraClient::CameraClient(plants::Camera camera, tcp::endpoint addr, std::shared_ptr<tunnel::TunnelRoute> route,
                           asio::any_io_executor executor, CameraLimits limits)
    : camera(std::move(camera)),
      addr(std::move(addr)),
      route(std::move(route)),
      limits(limits),
      executor_(std::move(executor)) {}

// Returns a copy, so the caller can work on it without holding the mutex while another request
// replaces the stored one.
std::optional<AuthChallenge> CameraClient::challenge() const {
    std::lock_guard lock(auth_mutex_);
    return auth_;
}

void CameraClient::store_challenge(AuthChallenge c) {
    {
        std::lock_guard lock(auth_mutex_);
        auth_ = std::move(c);
    }
    // Digest counts requests per nonce: after this reset the next fetch_add returns 0 and
    // authorization() sends 1.
    nonce_count.store(0);
}

std::optional<tcp::endpoint> camera_address(const plants::Camera& camera) {
    auto address = text::parse_host_address(camera.host);
    if (!address) return std::nullopt;
    return tcp::endpoint(*address, camera.port);
}

std::string camera_label(const CameraClient& client) {
    return "Kamera „" + text::single_line(client.camera.name) + "“";
}

asio::awaitable<Result<std::vector<std::uint8_t>>> read_body_within(CameraResponse& r, const CameraClient& client,
                                                                    std::uint64_t max_bytes,
                                                                    std::chrono::milliseconds limit) {
    auto body = co_await runtime::with_timeout(read_body(r.body, r.head, max_bytes), limit);
    if (!body) co_return ErrorChain(camera_label(client) + " antwortet nicht (Zeitüberschreitung)");
    co_return std::move(*body);
}

std::string host_header_value(const CameraClient& client) {
    std::string host(text::trim_unicode_ws(client.camera.host));
    // The brackets keep the colons of an IPv6 address apart from the one before the port. Port
    // 8080 is appended as ":8080", port 80 not at all.
    if (client.addr.address().is_v6()) host = "[" + host + "]";
    if (client.camera.port != 80) host += ":" + std::to_string(client.camera.port);
    return host;
}

ErrorChain http_status_error(const CameraClient& client, std::uint16_t status) {
    if (status == 401 || status == 403)
        return ErrorChain(camera_label(client) + ": Anmeldung abgelehnt (HTTP " + std::to_string(status) +
                          "). Benutzername und Kennwort prüfen.");
    if (status == 404)
        return ErrorChain(camera_label(client) + ": Bildpfad nicht gefunden (HTTP 404). Hersteller oder Pfad prüfen.");
    return ErrorChain(camera_label(client) + " meldet HTTP " + std::to_string(status));
}

namespace {

// The Authorization value for the next request, when a challenge is stored.
Result<std::optional<std::string>> authorization(CameraClient& client, std::string_view method,
                                                 std::string_view target) {
    auto challenge = client.challenge();
    // Nothing stored yet: the request goes out without the header, and a 401 may then bring the
    // challenge.
    if (!challenge) return std::optional<std::string>{};
    // fetch_add gives each request its own number, so two requests under way on one client do not
    // repeat a count under the same nonce.
    std::uint32_t nc = client.nonce_count.fetch_add(1) + 1;
    std::string cnonce = platform::random_hex(8);
    std::string value = authorization_value(*challenge, client.camera.username, client.camera.password.value_or(""),
                                            method, target, nc, cnonce);
    // A line break in the value would end the header line early, so the request fails here, before
    // a link is opened.
    if (!is_header_value(value))
        return ErrorChain(camera_label(client) + ": Benutzername enthält einen Zeilenumbruch oder ein Nullzeichen.");
    return std::optional<std::string>(std::move(value));
}

// Built outside the coroutines: g++ 12 cannot keep an initializer list in a
// coroutine frame.
std::vector<Header> get_headers() { return {{"User-Agent", "Vantiro"}, {"Accept", "*/*"}}; }

// An empty body is still announced as length 0 for POST, PUT and PATCH; an empty GET goes without
// the header.
bool sends_content_length(std::string_view method, const std::vector<std::uint8_t>& body) {
    return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

asio::awaitable<Result<CameraResponse>> camera_request(std::shared_ptr<CameraClient> client, std::string method,
                                                       std::string target, std::string version,
                                                       std::vector<Header> headers, std::vector<std::uint8_t> body) {
    const std::string label = camera_label(*client);
    if (!is_head_token(method) || !is_head_token(target) || !is_head_token(version))
        co_return ErrorChain(label +
                             ": Methode oder Pfad enthält Leer- oder Steuerzeichen; die Anfrage wird nicht gesendet.");
    for (const Header& h : headers)
        if (!is_header_name(h.first) || !is_header_value(h.second))
            co_return ErrorChain(label + ": Kopfzeile „" + (is_header_value(h.first) ? h.first : std::string("?")) +
                                 "“ ist ungültig; die Anfrage wird nicht gesendet.");

    const bool credentials = !client->camera.username.empty() || !client->camera.password.value_or("").empty();
    for (int attempt = 0;; ++attempt) {
        std::string head = method + " " + target + " " + version + "\r\nHost: " + host_header_value(*client) + "\r\n";
        for (const Header& h : headers) head += h.first + ": " + h.second + "\r\n";
        auto auth = authorization(*client, method, target);
        if (!auth) co_return std::move(auth).error();
        if (*auth) head += "Authorization: " + **auth + "\r\n";
        if (sends_content_length(method, body)) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";

        auto link = co_await link::open_link(client->addr, client->route, client->limits.connect);
        if (!link)
            co_return std::move(link).error().context(label + " (" + link::endpoint_text(client->addr) +
                                                      ") nicht erreichbar");
        auto& l = **link;
        auto sent = co_await write_text(l, head);
        if (sent && !body.empty()) sent = co_await l.write_all(body);
        if (!sent) co_return std::move(sent).error();

        BufferedReader reader(l);
        auto answer = co_await runtime::with_timeout(read_http_head(reader), client->limits.answer_head);
        if (!answer) co_return ErrorChain(label + " antwortet nicht (Zeitüberschreitung)");
        if (!*answer) co_return std::move(*answer).error();
        if (!**answer) co_return ErrorChain(label + " hat die Verbindung ohne Antwort geschlossen");
        HttpHead got = std::move(***answer);

        if (parse_u16(got.start_line) == 401 && attempt == 0 && credentials) {
            if (auto chosen = choose_challenge(got.headers)) {
                client->store_challenge(std::move(*chosen));
                continue;
            }
        }
        co_return CameraResponse{std::move(got), std::move(link).value(), std::move(reader)};
    }
}

asio::awaitable<Result<CameraResponse>> camera_get(std::shared_ptr<CameraClient> client, std::string path) {
    co_return co_await camera_request(std::move(client), std::string("GET"), std::move(path), std::string("HTTP/1.0"),
                                      get_headers(), std::vector<std::uint8_t>{});
}

}  // namespace vtr::camera
