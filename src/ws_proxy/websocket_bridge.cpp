// The only file that compiles Beast: the upgrade request is read and checked
// here, the admission decided, and the WebSocket relayed.
#include "ws_proxy/websocket_bridge.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "link/open_link.hpp"
#include "log/log.hpp"
#include "platform/os_error.hpp"
#include "rfb_diag/client_parser.hpp"
#include "runtime/race.hpp"
#include "runtime/spawn.hpp"

namespace vtr::ws_proxy {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using runtime::WaitingSlot;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kDeviceReadSize = 65536;
constexpr const char* kPushedOut = "Verbindung geschlossen: zu viele Verbindungen warten auf ihr Upgrade";
// The server's ProtocolVersion ("RFB xxx.yyy\n"). The embedded viewer reads
// only the version from the message that brings it and goes on with the next
// message: what came behind the version in the same message waits for more
// data. A server that refuses an address at once (RFB 003.003, security type
// 0 and its reason, then the end) sends no more, and the viewer would see the
// end instead of the reason. So the version is forwarded as a message of its
// own.
constexpr std::size_t kServerGreetingSize = 12;

ErrorChain error_of(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return platform::os_error(ec.value());
    return ErrorChain(ec.message());
}

// Every byte a tab or printable ASCII.
bool readable(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

bool token_listed(std::string_view list, std::string_view token) { return http::token_list{list}.exists(token); }

// The checks the WebSocket server makes of an upgrade request, at least as
// strict as Beast's own, so that a request that passes here is never refused
// by the server after the one-shot flag was spent on it.
std::optional<websocket::error> invalid_upgrade(const http::request<http::empty_body>& req) {
    if (req.version() != 11) return websocket::error::bad_http_version;
    if (req.method() != http::verb::get) return websocket::error::bad_method;
    if (req.count(http::field::host) == 0) return websocket::error::no_host;
    auto connection = req.find(http::field::connection);
    if (connection == req.end()) return websocket::error::no_connection;
    if (!token_listed(connection->value(), "upgrade")) return websocket::error::no_connection_upgrade;
    auto upgrade = req.find(http::field::upgrade);
    if (upgrade == req.end()) return websocket::error::no_upgrade;
    if (!token_listed(upgrade->value(), "websocket")) return websocket::error::no_upgrade_websocket;
    auto key = req.find(http::field::sec_websocket_key);
    if (key == req.end()) return websocket::error::no_sec_key;
    // A key is 16 bytes in Base64.
    if (key->value().size() != 24) return websocket::error::bad_sec_key;
    auto version = req.find(http::field::sec_websocket_version);
    if (version == req.end()) return websocket::error::no_sec_version;
    if (version->value() != "13") return websocket::error::bad_sec_version;
    return std::nullopt;
}

bool path_matches(std::string_view target, const std::string& expected) {
    std::string_view path = target.substr(0, target.find('?'));
    // The length is no secret; the token bytes are compared in constant time.
    return path.size() == expected.size() && CRYPTO_memcmp(path.data(), expected.data(), path.size()) == 0;
}

bool origin_admitted(const http::request<http::empty_body>& req) {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    std::string_view value = it->value();
    if (!readable(value)) return true;
    for (auto origin : kFrontEndOrigins)
        if (value == origin) return true;
    return false;
}

bool offers_binary(const http::request<http::empty_body>& req) {
    auto it = req.find(http::field::sec_websocket_protocol);
    if (it == req.end() || !readable(it->value())) return false;
    std::string_view rest = it->value();
    while (true) {
        auto comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        auto first = piece.find_first_not_of(" \t");
        auto last = piece.find_last_not_of(" \t");
        if (first != std::string_view::npos && piece.substr(first, last - first + 1) == "binary") return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

using WebSocket = websocket::stream<tcp::socket>;

// Refusals carry no header lines.
asio::awaitable<void> write_raw_response(tcp::socket& s, std::string_view status_line, std::string_view body) {
    std::string response = std::string(status_line) + "\r\n\r\n" + std::string(body);
    co_await asio::async_write(s, asio::buffer(response), kAwait);
}

// The handshake with the program's admission decision.
asio::awaitable<Result<void>> websocket_handshake(WebSocket& ws, const BridgeContext& context,
                                                  const std::string& expected_path) {
    // Cut short by the upgrade's deadline, an operation fails with
    // operation_aborted like any other error instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    auto [read_ec, n] = co_await http::async_read(ws.next_layer(), buffer, req, kAwait);
    (void)n;
    if (read_ec) co_return error_of(read_ec);

    if (auto invalid = invalid_upgrade(req)) {
        boost::system::error_code ec = *invalid;
        const std::string reason = ec.message();
        co_await write_raw_response(ws.next_layer(), "HTTP/1.1 400 Bad Request", reason);
        co_return error_of(ec);
    }
    bool admitted =
        path_matches(req.target(), expected_path) && origin_admitted(req) && !context.ws_taken->exchange(true);
    if (!admitted) {
        co_await write_raw_response(ws.next_layer(), "HTTP/1.1 403 Forbidden", "forbidden");
        co_return ErrorChain("HTTP error: 403 Forbidden");
    }
    bool binary = offers_binary(req);
    ws.set_option(websocket::stream_base::decorator([binary](websocket::response_type& res) {
        if (binary) res.set(http::field::sec_websocket_protocol, "binary");
    }));
    auto [ec] = co_await ws.async_accept(req, kAwait);
    if (ec) co_return error_of(ec);
    co_return success();
}

// How a bridge ended: the first direction to end decides.
struct BridgeEnd {
    bool ended = false;
    bool failed = false;
    ErrorChain error;
};

struct Bridge {
    WebSocket ws;
    std::unique_ptr<link::DeviceLink> device;
    BridgeContext context;
    rfb_diag::ClientParser parser{"ws"};
    BridgeEnd end;

    // Returns true when this is the first end.
    bool end_normally() {
        if (end.ended) return false;
        end.ended = true;
        diag_log(*context.diag, "[ws] noVNC getrennt");
        return true;
    }
    void end_with(ErrorChain e) {
        if (end.ended) return;
        end = BridgeEnd{true, true, std::move(e)};
    }
};

// Viewer to device: Binary messages are parsed, then written whole.
asio::awaitable<void> viewer_to_device(Bridge& b) {
    beast::flat_buffer message;
    while (true) {
        message.clear();
        auto [ec, n] = co_await b.ws.async_read(message, kAwait);
        if (ec == websocket::error::closed) {
            b.end_normally();
            co_return;
        }
        if (ec) {
            b.end_with(error_of(ec));
            co_return;
        }
        // Once the device has ended, nothing the viewer sends before its
        // Close goes anywhere.
        if (b.end.ended) continue;
        if (b.ws.got_text()) {
            diag_log(*b.context.diag, "[ws] Textframe (" + std::to_string(n) + " Byte) ignoriert");
            continue;
        }
        std::span<const uint8_t> bytes(static_cast<const uint8_t*>(message.data().data()), message.size());
        rfb_diag::parse_client_messages(b.parser, *b.context.diag, bytes);
        if (auto w = co_await b.device->write_all(bytes); !w) {
            b.end_with(std::move(w.error()));
            co_return;
        }
    }
}

// Device to viewer: every read becomes one Binary message, except that the
// server's ProtocolVersion always travels alone (see kServerGreetingSize).
asio::awaitable<void> device_to_viewer(Bridge& b) {
    std::vector<uint8_t> buffer(kDeviceReadSize, 0);
    b.ws.binary(true);
    // One frame per message: Beast would otherwise cut every message into
    // 4 KiB frames, each its own write, which costs most of the throughput.
    b.ws.auto_fragment(false);
    std::size_t greeting_left = kServerGreetingSize;
    while (true) {
        auto r = co_await b.device->read_some(buffer);
        if (!r) co_return b.end_with(std::move(r.error()));
        if (*r == 0) {
            // The Close frame goes out while the other direction still reads,
            // which lets the viewer's answer complete the closing handshake.
            // Bounded: Beast 1.81's close and a read that meets a refused
            // frame header wait for each other for ever (each holds the lock
            // the other needs), and the bridge, its link and its route would
            // never end. Cancelled, the close drops the connection.
            if (b.end_normally())
                (void)co_await runtime::with_timeout(b.ws.async_close(websocket::close_code::none, kAwait),
                                                     b.context.close_limit);
            co_return;
        }
        std::span<const uint8_t> rest(buffer.data(), *r);
        while (!rest.empty()) {
            const std::size_t size = greeting_left > 0 ? std::min(greeting_left, rest.size()) : rest.size();
            greeting_left -= std::min(greeting_left, size);
            auto [ec, n] = co_await b.ws.async_write(asio::buffer(rest.data(), size), kAwait);
            (void)n;
            if (ec) co_return b.end_with(error_of(ec));
            rest = rest.subspan(size);
        }
    }
}

asio::awaitable<Result<void>> run_bridge(Bridge& b, WaitingSlot waiting) {
    boost::system::error_code ec;
    b.ws.next_layer().set_option(tcp::no_delay(true), ec);
    if (ec) co_return error_of(ec);
    const std::string expected_path = "/" + b.context.token;
    // A viewer that does not finish its upgrade in time, or that newer ones
    // push out, gives its place up.
    auto upgrade = co_await waiting.until_deadline(websocket_handshake(b.ws, b.context, expected_path));
    if (!upgrade && waiting.pushed_out()) co_return ErrorChain(kPushedOut);
    if (!upgrade) co_return platform::os_error(ETIMEDOUT);
    if (!*upgrade) co_return std::move(upgrade->error());
    diag_log(*b.context.diag, "[ws] noVNC verbunden");
    auto link = co_await link::open_link(b.context.target, b.context.route, b.context.link_limit);
    if (!link) co_return std::move(link.error());
    b.device = std::move(link.value());
    // Two directions, each its own loop: a slow side never holds up the
    // other, and no WebSocket read is ever cancelled while the stream lives.
    // When one ends, the other is cancelled; the stream is done by then.
    co_await runtime::race(viewer_to_device(b), device_to_viewer(b));
    if (b.end.failed) co_return std::move(b.end.error);
    co_return success();
}

asio::awaitable<void> serve_websocket(tcp::socket stream, tcp::endpoint peer, BridgeContext context,
                                      WaitingSlot waiting) {
    Bridge bridge{WebSocket(std::move(stream)), nullptr, std::move(context), rfb_diag::ClientParser("ws"), BridgeEnd{}};
    auto r = co_await run_bridge(bridge, std::move(waiting));
    if (!r)
        log::get(log::kWsProxy)->warn("WebSocket-Verbindung von {}: {}", link::endpoint_text(peer), r.error().text());
}

}  // namespace

asio::awaitable<void> relay_websocket(tcp::socket stream, tcp::endpoint peer, BridgeContext context) {
    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // such temporaries twice.
    WaitingSlot uncounted(nullptr, stream.get_executor(), context.upgrade_limit);
    co_await serve_websocket(std::move(stream), peer, std::move(context), std::move(uncounted));
}

asio::awaitable<void> accept_websocket_clients(runtime::LocalListener listener, BridgeContext context) {
    // Named, not a temporary of the co_await expression: GCC 12 destroys
    // such temporaries twice.
    runtime::ServeConnection serve = [context](tcp::socket socket, tcp::endpoint peer, WaitingSlot place) {
        auto ex = socket.get_executor();
        runtime::spawn_task(ex, "VNC-WebSocket", serve_websocket(std::move(socket), peer, context, std::move(place)));
    };
    runtime::AcceptRules rules{log::kWsProxy, "WebSocket-Verbindung", context.accept_pause, context.upgrade_limit};
    co_await runtime::accept_connections(std::move(listener), std::move(serve), std::move(rules));
}

}  // namespace vtr::ws_proxy
