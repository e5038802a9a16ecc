#include "update/https_fetch.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "runtime/socket.hpp"
#include "runtime/spawn.hpp"
#include "text/ascii.hpp"
#include "text/controls.hpp"
#include "text/percent.hpp"
#include "text/utf8.hpp"

namespace vtr::update {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::size_t kHeadPieceBytes = 4096;

// "30 s", "0,3 s": a limit in seconds, as the user reads it.
std::string seconds_text(std::chrono::milliseconds limit) {
    std::string text = std::to_string(limit.count() / 1000);
    if (auto rest = limit.count() % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "," + fraction;
    }
    return text + " s";
}

// An error text with the reason OpenSSL gave for a failed certificate check.
std::string tls_reason(const beast::error_code& ec, SSL* ssl) {
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    return ec.message();
}

struct Answer {
    unsigned status = 0;
    std::string location;
    std::vector<std::uint8_t> body;
};

class Fetch {
public:
    Fetch(asio::io_context& io, const FetchLimits& limits, const FetchProgress& progress,
          std::chrono::steady_clock::time_point deadline, const ConnectServer& connect)
        : io_(io), limits_(limits), progress_(progress), deadline_(deadline), connect_(connect) {}

    // One request to `url`; the body is read only for a success.
    asio::awaitable<Result<Answer>> get(const HttpsUrl& url) {
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_default_verify_paths();
        tls.set_verify_mode(asio::ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(io_, tls);
        SSL* ssl = stream.native_handle();
        beast::error_code addr_ec;
        (void)asio::ip::make_address(url.host, addr_ec);
        if (addr_ec) {
            SSL_set_tlsext_host_name(ssl, url.host.c_str());
            SSL_set1_host(ssl, url.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
        }

        auto& tcp_stream = beast::get_lowest_layer(stream);
        // Every step that waits on the server ends at the deadline, or when
        // it has waited the idle limit.
        auto arm = [&] {
            auto at = deadline_;
            if (limits_.idle.count() > 0) at = std::min(at, std::chrono::steady_clock::now() + limits_.idle);
            tcp_stream.expires_at(at);
        };
        host_ = url.host;
        if (connect_) {
            auto fd = connect_(url);
            if (!fd) co_return std::move(fd).error();
            beast::error_code aec;
            tcp_stream.socket().assign(tcp::v4(), *fd, aec);
            if (aec) {
                ::close(*fd);
                co_return failed(aec, "keine Verbindung zum Update-Server " + url.host);
            }
        } else {
            tcp::resolver resolver(io_);
            auto [rec, endpoints] = co_await resolver.async_resolve(url.host, url.port, kAsTuple);
            if (rec) co_return ErrorChain("Update-Server " + url.host + " nicht gefunden: " + rec.message());
            if (std::chrono::steady_clock::now() >= deadline_) co_return timed_out();
            arm();
            // Each address in turn, on a socket opened with close-on-exec (a
            // connect to a range would open its sockets without).
            beast::error_code cec = asio::error::host_not_found;
            for (const auto& entry : endpoints) {
                beast::error_code ignored;
                tcp_stream.socket().close(ignored);
                if ((cec = runtime::open_socket(tcp_stream.socket(), entry.endpoint().protocol()))) continue;
                std::tie(cec) = co_await tcp_stream.async_connect(entry.endpoint(), kAsTuple);
                if (!cec || cec == beast::error::timeout) break;
            }
            if (cec) co_return failed(cec, "keine Verbindung zum Update-Server " + url.host);
        }
        arm();
        auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kAsTuple);
        if (hec) co_return failed_tls(hec, ssl, url.host);

        http::request<http::empty_body> request(http::verb::get, url.target, 11);
        request.set(http::field::host, url.port == "443" ? url.host : url.host + ":" + url.port);
        request.set(http::field::user_agent, "Vantiro-Updater");
        request.set(http::field::accept_encoding, "identity");
        arm();
        auto [wec, written] = co_await http::async_write(stream, request, kAsTuple);
        if (wec) co_return failed(wec, "Anfrage an " + url.host + " fehlgeschlagen");

        beast::flat_buffer buffer;
        http::response_parser<http::buffer_body> parser;
        parser.body_limit(limits_.max_bytes);
        // The head as it arrives, each arrival re-arming the idle limit (one
        // read of the whole head would arm it once); the parser's own limit
        // bounds the head.
        while (!parser.is_header_done()) {
            arm();
            auto [rec, n] = co_await stream.async_read_some(buffer.prepare(kHeadPieceBytes), kAsTuple);
            buffer.commit(n);
            if (rec == asio::error::eof)
                rec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
            if (rec) co_return failed(rec, "keine gültige Antwort von " + url.host);
            beast::error_code pec;
            buffer.consume(parser.put(buffer.data(), pec));
            if (pec && pec != http::error::need_more) co_return failed(pec, "keine gültige Antwort von " + url.host);
        }

        Answer answer;
        answer.status = parser.get().result_int();
        if (answer.status >= 300 && answer.status < 400) {
            answer.location = std::string(parser.get()[http::field::location]);
            co_return answer;
        }
        if (answer.status != 200)
            co_return ErrorChain("der Update-Server " + url.host + " antwortete mit " + std::to_string(answer.status));
        std::optional<std::uint64_t> length;
        if (parser.content_length()) length = *parser.content_length();
        if (length && *length > limits_.max_bytes) co_return too_large();
        if (length) answer.body.reserve(static_cast<std::size_t>(*length));
        if (progress_.started) progress_.started(length);

        // Read as it arrives, each arrival re-arming the idle limit: a
        // slow but steady server is no stalled one.
        std::vector<char> chunk(kChunkBytes);
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            arm();
            auto [bec, n] = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
            if (bec == http::error::need_buffer) bec = {};
            if (bec) co_return failed(bec, "die Übertragung von " + url.host + " brach ab");
            std::size_t got = chunk.size() - parser.get().body().size;
            answer.body.insert(answer.body.end(), chunk.data(), chunk.data() + got);
            if (got > 0 && progress_.chunk) progress_.chunk(got);
        }
        beast::error_code ignored;
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return answer;
    }

private:
    ErrorChain timed_out() const {
        return ErrorChain("der Update-Server antwortete nicht in " + std::to_string(limits_.timeout.count()) + " ms");
    }
    ErrorChain too_large() const {
        return ErrorChain("die Antwort des Update-Servers ist größer als " + std::to_string(limits_.max_bytes) +
                          " Bytes");
    }
    // A step that timed out before the deadline waited the idle limit.
    ErrorChain timed_out_or_stalled() const {
        if (std::chrono::steady_clock::now() >= deadline_) return timed_out();
        return ErrorChain("vom Update-Server " + host_ + " kam " + seconds_text(limits_.idle) + " lang nichts an");
    }
    ErrorChain failed(const beast::error_code& ec, std::string what) const {
        if (ec == beast::error::timeout) return timed_out_or_stalled();
        // A content length above the limit is refused with the head.
        if (ec == http::error::body_limit) return too_large();
        return ErrorChain(std::move(what)).caused_by(ec.message());
    }
    ErrorChain failed_tls(const beast::error_code& ec, SSL* ssl, const std::string& host) const {
        if (ec == beast::error::timeout) return timed_out_or_stalled();
        return ErrorChain("keine sichere Verbindung zu " + host).caused_by(tls_reason(ec, ssl));
    }

    asio::io_context& io_;
    const FetchLimits& limits_;
    const FetchProgress& progress_;
    std::chrono::steady_clock::time_point deadline_;
    const ConnectServer& connect_;
    std::string host_;
};

// The five components of a URI reference (RFC 3986, appendix B).
struct Reference {
    std::optional<std::string_view> scheme, authority, query, fragment;
    std::string_view path;
};

Reference split_reference(std::string_view s) {
    Reference r;
    if (auto i = s.find_first_of(":/?#"); i != std::string_view::npos && i > 0 && s[i] == ':') {
        r.scheme = s.substr(0, i);
        s.remove_prefix(i + 1);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        const auto end = std::min(s.find_first_of("/?#"), s.size());
        r.authority = s.substr(0, end);
        s.remove_prefix(end);
    }
    const auto path_end = std::min(s.find_first_of("?#"), s.size());
    r.path = s.substr(0, path_end);
    s.remove_prefix(path_end);
    if (s.starts_with('?')) {
        const auto end = std::min(s.find('#'), s.size());
        r.query = s.substr(1, end - 1);
        s.remove_prefix(end);
    }
    if (s.starts_with('#')) r.fragment = s.substr(1);
    return r;
}

// RFC 3986, section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
    std::string in(path), out;
    auto drop_last_segment = [&out] {
        const auto slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.erase(0, 3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            const auto end = std::min(in.find('/', 1), in.size());
            out.append(in, 0, end);
            in.erase(0, end);
        }
    }
    return out;
}

// A URL from outside as a text names it: on one line, and each byte that is
// not part of well-formed UTF-8 written as its %XX escape, so that the text
// stays valid for the window and the log.
std::string shown_url(std::string_view url) {
    const std::string line = text::single_line(url);
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        if (const std::size_t n = text::utf8_sequence_length(line, i); n > 0) {
            out.append(line, i, n);
            i += n;
            continue;
        }
        text::append_percent_escape(out, static_cast<unsigned char>(line[i++]));
    }
    return out;
}

// The URL a redirect names, read against the URL it came from.
Result<std::string> resolve_location(std::string_view from, std::string_view location) {
    if (location.empty()) return ErrorChain("Weiterleitung ohne Ziel");
    return resolve_reference(from, location);
}

}  // namespace

std::string resolve_reference(std::string_view base_url, std::string_view reference) {
    const Reference base = split_reference(base_url);
    const Reference ref = split_reference(reference);
    std::optional<std::string_view> scheme = base.scheme, authority = base.authority, query;
    std::string path;
    if (ref.scheme) {
        scheme = ref.scheme;
        authority = ref.authority;
        path = remove_dot_segments(ref.path);
        query = ref.query;
    } else if (ref.authority) {
        authority = ref.authority;
        path = remove_dot_segments(ref.path);
        query = ref.query;
    } else if (ref.path.empty()) {
        path = std::string(base.path);
        query = ref.query ? ref.query : base.query;
    } else {
        if (ref.path.starts_with('/')) {
            path = remove_dot_segments(ref.path);
        } else if (base.authority && base.path.empty()) {
            path = remove_dot_segments("/" + std::string(ref.path));
        } else {
            const auto slash = base.path.rfind('/');
            const std::string_view dir =
                slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1);
            path = remove_dot_segments(std::string(dir) + std::string(ref.path));
        }
        query = ref.query;
    }
    std::string out;
    if (scheme) out += std::string(*scheme) + ":";
    if (authority) out += "//" + std::string(*authority);
    out += path;
    if (query) out += "?" + std::string(*query);
    if (ref.fragment) out += "#" + std::string(*ref.fragment);
    return out;
}

Result<HttpsUrl> parse_https_url(std::string_view url) {
    const std::string refused = "nur HTTPS-Adressen sind für Updates erlaubt: " + shown_url(url);
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos || text::ascii_lower(url.substr(0, scheme_end)) != "https")
        return ErrorChain(refused);
    std::string_view rest = url.substr(scheme_end + 3);
    std::size_t path = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, path);
    std::string_view target = path == std::string_view::npos ? std::string_view("/") : rest.substr(path);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    const std::string invalid = "ungültige Update-Adresse: " + shown_url(url);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return ErrorChain(invalid);

    HttpsUrl out;
    std::string_view host = authority, port;
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return ErrorChain(invalid);
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return ErrorChain(invalid);
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return ErrorChain(invalid);
    if (!port.empty()) {
        if (port.size() > 5) return ErrorChain(invalid);
        unsigned n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return ErrorChain(invalid);
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n == 0 || n > 65535) return ErrorChain(invalid);
    }
    // A host name goes to the name service, the TLS name check and the texts
    // as ASCII (a name beyond ASCII is written in its xn-- form).
    for (char c : host)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f || c == '/' || c == '\\')
            return ErrorChain(invalid);
    for (char c : target)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return ErrorChain(invalid);
    out.host = text::ascii_lower(host);
    out.port = port.empty() ? "443" : std::string(port);
    out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return out;
}

Result<std::vector<std::uint8_t>> https_get(std::string_view url, const FetchLimits& limits,
                                            const FetchProgress& progress, const ConnectServer& connect) {
    asio::io_context io;
    const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
    Fetch fetch(io, limits, progress, deadline, connect);
    Result<std::vector<std::uint8_t>> result = ErrorChain("der Abruf endete ohne Ergebnis");

    runtime::spawn_task(io.get_executor(), "Update-Abruf", [&]() -> asio::awaitable<void> {
        std::string current(url);
        for (int redirects = 0;; ++redirects) {
            auto parsed = parse_https_url(current);
            if (!parsed) {
                result = std::move(parsed).error();
                co_return;
            }
            auto answer = co_await fetch.get(*parsed);
            if (!answer) {
                result = std::move(answer).error();
                co_return;
            }
            if (answer->status == 200) {
                result = std::move(answer->body);
                co_return;
            }
            if (redirects >= limits.max_redirects) {
                result = ErrorChain("zu viele Weiterleitungen beim Abruf von " + std::string(url));
                co_return;
            }
            auto next = resolve_location(current, answer->location);
            if (!next) {
                result = std::move(next).error();
                co_return;
            }
            current = std::move(*next);
        }
    });
    // The deadline bounds every step that waits on the network; the resolver
    // has none of its own, so the loop also stops when the time is up.
    io.run_until(deadline + std::chrono::milliseconds(100));
    if (!io.stopped()) {
        io.stop();
        return ErrorChain("der Update-Server antwortete nicht in " + std::to_string(limits.timeout.count()) + " ms");
    }
    return result;
}

}  // namespace vtr::update
