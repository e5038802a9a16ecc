#include "camera/web_proxy.hpp"

#include <sys/socket.h>

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "camera/body_framing.hpp"
#include "link/open_link.hpp"
#include "log/log.hpp"
#include "platform/random.hpp"
#include "runtime/accept_loop.hpp"
#include "runtime/end_signal.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"
#include "text/ascii.hpp"
#include "text/origin.hpp"
#include "text/white_space.hpp"

namespace vtr::camera {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::size_t kRelayBuffer = 8192;

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (text::ascii_iequal(name, n)) return true;
    return false;
}

// The pieces of a Cookie value between ";", trimmed.
std::vector<std::string_view> cookie_pieces(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        auto semi = value.find(';');
        out.push_back(text::trim_unicode_ws(value.substr(0, semi)));
        if (semi == std::string_view::npos) return out;
        value.remove_prefix(semi + 1);
    }
}

// The name of the cookie a Set-Cookie value sets.
std::string_view set_cookie_name(std::string_view value) {
    return text::trim_unicode_ws(value.substr(0, std::min(value.find('='), value.find(';'))));
}

}  // namespace

// The connections of one web proxy, so that they end with it.
struct WebProxy::Live {
    std::mutex mutex;
    bool ended = false;
    std::vector<std::weak_ptr<runtime::EndSignal>> connections;

    // A connection that comes after the end is ended at once.
    void add(const std::shared_ptr<runtime::EndSignal>& connection) {
        {
            std::lock_guard lock(mutex);
            if (!ended) {
                std::erase_if(connections, [](const auto& c) { return c.expired(); });
                connections.push_back(connection);
                return;
            }
        }
        connection->end();
    }

    void end_all() {
        std::vector<std::weak_ptr<runtime::EndSignal>> all;
        {
            std::lock_guard lock(mutex);
            ended = true;
            all.swap(connections);
        }
        for (const auto& c : all)
            if (auto live = c.lock()) live->end();
    }
};

namespace {

struct Connection {
    std::string token;
    std::shared_ptr<CameraClient> client;
    std::uint16_t port;
    ServerLimits limits;
    std::shared_ptr<WebProxy::Live> live;
};

ErrorChain cut_short(const CameraClient& client, const BodyFraming& framing) {
    const std::string camera = camera_label(client) + ": ";
    if (framing.kind() == BodyFraming::Kind::Chunked)
        return ErrorChain(camera + "Antwort nach " + std::to_string(framing.seen()) +
                          " Bytes ohne den letzten Chunk abgebrochen");
    return ErrorChain(camera + "Antwort nach " + std::to_string(framing.seen()) + " von " +
                      std::to_string(framing.announced()) + " Bytes abgebrochen");
}

// The camera's answer body, up to where its framing says it ends. A body
// that ends early, or whose chunks cannot be followed, is an error.
asio::awaitable<Result<void>> relay_body(link::DeviceLink& browser, CameraResponse& answer, BodyFraming& framing,
                                         const CameraClient& client) {
    std::vector<std::uint8_t> buf(kRelayBuffer);
    while (!framing.complete()) {
        auto n = co_await answer.body.read_some(buf);
        if (!n) co_return std::move(n).error();
        if (*n == 0) {
            if (framing.kind() == BodyFraming::Kind::UntilTheEnd) co_return success();
            co_return cut_short(client, framing);
        }
        const std::size_t body = framing.take(std::span<const std::uint8_t>(buf.data(), *n));
        if (body > 0) {
            if (auto sent = co_await browser.write_all(std::span<const std::uint8_t>(buf.data(), body)); !sent)
                co_return sent;
        }
        if (framing.broken()) co_return ErrorChain(camera_label(client) + ": Chunk-Kodierung der Antwort ungültig");
    }
    co_return success();
}

// One request of the browser and its answer. An error is logged by the
// caller; `answering` is set once the answer's head has gone out.
asio::awaitable<Result<void>> exchange(link::DeviceLink& browser, const Connection& c, runtime::WaitingSlot waiting,
                                       bool& answering) {
    BufferedReader reader(browser);
    auto got = co_await waiting.until_deadline(read_http_head(reader));
    // A browser that opened a spare connection and never used it is no fault.
    if (!got) co_return success();
    if (!*got) co_return std::move(*got).error();
    if (!**got) co_return success();
    const HttpHead head = std::move(***got);

    auto words = split_white_space(head.start_line);
    std::string method(words.size() > 0 ? words[0] : "GET");
    std::string target(words.size() > 1 ? words[1] : "/");

    if (target == web_entry_path(c.token)) {
        const std::string answer = "HTTP/1.1 302 Found\r\nLocation: /\r\nSet-Cookie: " + std::string(kSessionCookie) +
                                   "=" + c.token +
                                   "; Path=/; HttpOnly; SameSite=Lax\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        co_return co_await write_text(browser, answer);
    }
    if (!admits(head.headers, c.token))
        co_return co_await send_text_response(browser, "403 Forbidden", kNotThroughVantiro);

    auto body = co_await read_request_body(reader, head, c.limits.web_request_body);
    if (!body) co_return std::move(body).error();
    if (auto* refused = std::get_if<BodyRefusal>(&*body))
        co_return co_await send_text_response(browser, refused->status, refused->text);

    const std::string local = local_origin(c.port);
    const std::string camera = camera_origin(*c.client);
    auto answer =
        co_await camera_request(c.client, method, std::move(target), std::string("HTTP/1.1"),
                                camera_request_headers(head.headers, local, camera), std::move(std::get<0>(*body)));
    if (!answer) co_return co_await send_bad_gateway(browser, answer.error());

    BodyFraming framing(method, answer->head);
    answering = true;
    if (auto sent = co_await write_text(browser, browser_response_head(answer->head, camera, local)); !sent)
        co_return sent;
    co_return co_await relay_body(browser, *answer, framing, *c.client);
}

// Makes the close of `fd` a reset (RST) instead of an orderly end (FIN):
// the one way to tell a browser that an answer it has begun to read is not
// whole. Set on the descriptor itself, because Asio switches a linger that
// was set through it off again when the socket object closes.
void reset_on_close(int fd) {
    const ::linger abort{1, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

asio::awaitable<void> serve_connection(tcp::socket socket, Connection c, runtime::WaitingSlot waiting) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const int fd = socket.native_handle();
    auto browser = link::tcp_link(std::move(socket));
    auto end = std::make_shared<runtime::EndSignal>(co_await asio::this_coro::executor);
    c.live->add(end);
    bool answering = false;
    auto done = co_await runtime::unless_ended(*end, exchange(*browser, c, std::move(waiting), answering));
    if (!done) {
        log::get(log::kCamera)->debug("Kamera-Weboberfläche: Verbindung mit der Sitzung beendet");
        reset_on_close(fd);
        co_return;
    }
    if (!*done) {
        log::get(log::kCamera)->debug("Kamera-Weboberfläche: {}", done->error().text());
        if (answering) {
            reset_on_close(fd);
            co_return;
        }
    }
    co_await browser->shutdown_write();
}

asio::awaitable<void> accept_loop(runtime::LocalListener listener, std::shared_ptr<const Connection> c,
                                  std::chrono::milliseconds pause, std::shared_ptr<std::atomic<bool>> finished) {
    // Named, not a temporary of the co_await expression: g++ 12 destroys such
    // temporaries twice (and with them the captured connection state).
    runtime::ServeConnection serve = [c](tcp::socket s, tcp::endpoint, runtime::WaitingSlot waiting) {
        auto ex = s.get_executor();
        runtime::spawn_task(ex, "Kamera-Weboberfläche", serve_connection(std::move(s), *c, std::move(waiting)));
    };
    runtime::AcceptRules rules{log::kCamera, "Kamera-Weboberfläche", pause, c->limits.web_request_head};
    co_await runtime::accept_connections(std::move(listener), std::move(serve), std::move(rules));
    finished->store(true);
}

}  // namespace

std::string web_entry_path(std::string_view token) { return "/__vantiro/" + std::string(token); }

std::string local_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string camera_origin(const CameraClient& client) { return "http://" + host_header_value(client); }

bool admits(const std::vector<Header>& headers, std::string_view token) {
    const std::string wanted = std::string(kSessionCookie) + "=" + std::string(token);
    for (const auto& [name, value] : headers) {
        if (!text::ascii_iequal(name, "Cookie")) continue;
        for (auto piece : cookie_pieces(value))
            if (piece == wanted) return true;
    }
    return false;
}

std::vector<Header> camera_request_headers(const std::vector<Header>& browser, std::string_view local,
                                           std::string_view camera) {
    const std::string session = std::string(kSessionCookie) + "=";
    std::vector<Header> out;
    for (const auto& [name, value] : browser) {
        if (is_one_of(name, {"host", "connection", "keep-alive", "proxy-connection", "proxy-authorization", "te",
                             "upgrade", "content-length", "transfer-encoding", "authorization"}))
            continue;
        if (text::ascii_iequal(name, "cookie")) {
            std::string kept;
            for (auto piece : cookie_pieces(value)) {
                if (piece.starts_with(session)) continue;
                if (piece.empty()) continue;
                if (!kept.empty()) kept += "; ";
                kept += piece;
            }
            if (!kept.empty()) out.emplace_back(name, std::move(kept));
            continue;
        }
        if (is_one_of(name, {"origin", "referer"})) {
            out.emplace_back(name, text::replace_origin(value, local, camera));
            continue;
        }
        out.emplace_back(name, value);
    }
    return out;
}

std::string browser_response_head(const HttpHead& camera, std::string_view camera_origin, std::string_view local) {
    std::string out;
    if (is_header_value(camera.start_line)) {
        out = camera.start_line + "\r\n";
    } else {
        // A status line that could read as more than one keeps its code only.
        const std::uint16_t code = parse_u16(camera.start_line);
        out = "HTTP/1.1 " + std::to_string(code >= 100 && code <= 599 ? code : 502) + " \r\n";
    }
    for (const auto& [name, value] : camera.headers) {
        // The same check as for the requests the camera gets: a header that
        // could be read as more than one is not passed on.
        if (!is_header_name(name) || !is_header_value(value)) continue;
        if (is_one_of(name, {"connection", "keep-alive"})) continue;
        if (text::ascii_iequal(name, "set-cookie") && set_cookie_name(value) == kSessionCookie) continue;
        const std::string v =
            text::ascii_iequal(name, "location") ? text::replace_origin(value, camera_origin, local) : value;
        out += name + ": " + v + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

Result<std::unique_ptr<WebProxy>> WebProxy::start(std::shared_ptr<CameraClient> client, WebProxyLimits limits) {
    auto listener = runtime::bind_local_listener(runtime::relay_executor());
    if (!listener) return std::move(listener).error();
    std::unique_ptr<WebProxy> proxy(new WebProxy());
    proxy->token_ = platform::random_hex(32);
    proxy->port_ = listener->port;
    proxy->finished_ = std::make_shared<std::atomic<bool>>(false);
    auto stop = listener->stop;
    proxy->live_ = std::make_shared<Live>();
    Connection c{proxy->token_, std::move(client), proxy->port_, limits.server, proxy->live_};
    runtime::spawn_task(runtime::relay_executor(), "Kamera-Weboberfläche annehmen",
                        accept_loop(std::move(listener).value(), std::make_shared<const Connection>(std::move(c)),
                                    limits.accept_pause, proxy->finished_));
    proxy->accept_ = std::make_unique<runtime::TaskHandle>(std::move(stop));
    return proxy;
}

WebProxy::~WebProxy() {
    accept_.reset();
    if (live_) live_->end_all();
}

std::string WebProxy::entry_url() const { return local_origin(port_) + web_entry_path(token_); }

}  // namespace vtr::camera
