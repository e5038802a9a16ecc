// libFuzzer entry for what the local camera proxies read from outside: the
// web view's requests (the cookie check, the headers the camera gets), a
// camera's answer head as the web view gets it, the multipart boundary of a
// camera's stream, the escapes of a picture path, the picture server's
// request line and the chunk tracking of a relayed camera stream.
//
// The first byte picks the part (low three bits); the rest is its input.
//   0: a request head of the web view    1: an answer head of a camera
//   2: a Content-Type value               3: a path segment
//   4: a request head of the picture server
//   5: a chunked body: a byte where the network cuts it, then the body
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "camera/bytes_link.hpp"
#include "camera/http.hpp"
#include "camera/picture_stream.hpp"
#include "camera/web_proxy.hpp"
#include "text/ascii.hpp"
#include "text/origin.hpp"
#include "text/percent.hpp"
#include "text/white_space.hpp"

namespace {

using namespace vtr;
using camera::Header;

constexpr std::string_view kToken = "3f9a0c6be17d4a25";
constexpr std::string_view kLocal = "http://127.0.0.1:4711";
constexpr std::string_view kCamera = "http://10.1.2.3:8080";

[[noreturn]] void fault() { __builtin_trap(); }

std::optional<camera::HttpHead> read_head(std::span<const std::uint8_t> bytes) {
    std::optional<camera::HttpHead> out;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            testing::BytesLink link(bytes);
            camera::BufferedReader reader(link);
            auto head = co_await camera::read_http_head(reader);
            if (head && *head) out = std::move(**head);
        },
        boost::asio::detached);
    io.run();
    return out;
}

std::vector<std::string_view> cookie_pieces(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        auto semi = value.find(';');
        out.push_back(text::trim_unicode_ws(value.substr(0, semi)));
        if (semi == std::string_view::npos) return out;
        value.remove_prefix(semi + 1);
    }
}

void browser_request(const camera::HttpHead& head) {
    const std::string session = std::string(camera::kSessionCookie) + "=";
    if (camera::admits(head.headers, kToken)) {
        bool found = false;
        for (const auto& [name, value] : head.headers)
            found = found ||
                    (text::ascii_iequal(name, "cookie") && value.find(session + std::string(kToken)) != value.npos);
        if (!found) fault();
    }
    // The camera never gets the session cookie, the framing of the request
    // or a credential of the browser.
    for (const auto& [name, value] : camera::camera_request_headers(head.headers, kLocal, kCamera)) {
        for (std::string_view banned :
             {"host", "content-length", "transfer-encoding", "authorization", "proxy-authorization", "connection"})
            if (text::ascii_iequal(name, banned)) fault();
        if (text::ascii_iequal(name, "cookie")) {
            if (value.empty()) fault();
            for (auto piece : cookie_pieces(value))
                if (piece.starts_with(session)) fault();
        }
        // The local origin at the start of Origin or Referer became the camera's.
        if ((text::ascii_iequal(name, "origin") || text::ascii_iequal(name, "referer")) &&
            text::url_in_origin(value, kLocal))
            fault();
    }
}

// The head the web view gets for a camera's answer: lines it reads as the
// camera's lines, none of them able to end early or to set the session.
void camera_answer(const camera::HttpHead& head) {
    const std::string out = camera::browser_response_head(head, kCamera, kLocal);
    constexpr std::string_view kEnd = "Connection: close\r\n\r\n";
    if (!std::string_view(out).ends_with(kEnd)) fault();
    std::string_view rest(out);
    rest.remove_suffix(2);  // the empty line
    bool first = true;
    while (!rest.empty()) {
        const std::size_t crlf = rest.find("\r\n");
        if (crlf == std::string_view::npos) fault();
        const std::string_view line = rest.substr(0, crlf);
        rest.remove_prefix(crlf + 2);
        for (char c : line) {
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && b != '\t') || b == 0x7F) fault();
        }
        if (first) {
            first = false;
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) fault();
        const std::string_view name = line.substr(0, colon);
        if (text::ascii_iequal(name, "connection") && !rest.empty()) fault();
        if (text::ascii_iequal(name, "set-cookie")) {
            std::string_view value = text::trim_unicode_ws(line.substr(colon + 1));
            if (text::trim_unicode_ws(value.substr(0, value.find_first_of("=;"))) == camera::kSessionCookie) fault();
        }
    }
}

// Whatever the value, a boundary is a non-empty header value; a boundary
// written back as a token or as a quoted string reads as itself.
void content_type(std::string_view value) {
    const auto b = camera::multipart_boundary(value);
    if (!b) return;
    if (b->empty() || !camera::is_header_value(*b)) fault();
    std::string quoted = "multipart/x-mixed-replace; boundary=\"";
    for (char c : *b) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    if (camera::multipart_boundary(quoted) != b) fault();
    const bool token = b->find_first_of(" \t\";,\\=") == std::string::npos;
    if (token && camera::multipart_boundary("multipart/x-mixed-replace;boundary=" + *b) != b) fault();
}

// Escaping every byte and decoding gives the bytes back; a segment without
// "%" is its own decoding.
void path_segment(std::string_view segment) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    for (char c : segment) {
        const auto b = static_cast<unsigned char>(c);
        escaped += '%';
        escaped += kHex[b >> 4];
        escaped += kHex[b & 15];
    }
    if (text::percent_decode_strict(escaped) != std::string(segment)) fault();
    if (segment.find('%') == std::string_view::npos && text::percent_decode_strict(segment) != std::string(segment)) fault();
}

// A picture request reads back from the target it names.
void picture(const camera::HttpHead& head) {
    const auto r = camera::picture_request(head, std::string(kToken));
    if (!r) return;
    if ((r->mode != "live" && r->mode != "grid") || r->segment.find_first_of("/?") != std::string::npos) fault();
    if (!r->query.empty() && r->query.front() != '?') fault();
    if (r->camera_id != text::percent_decode_strict(r->segment)) fault();
    camera::HttpHead again;
    again.start_line =
        "GET /" + std::string(kToken) + (r->end ? "/end/" : "/") + r->mode + "/" + r->segment + r->query + " HTTP/1.1";
    const auto back = camera::picture_request(again, std::string(kToken));
    if (!back || back->mode != r->mode || back->segment != r->segment || back->camera_id != r->camera_id ||
        back->query != r->query || back->end != r->end)
        fault();
}

// The chunked coding as the tracker reads it (line ends CR LF or LF, an
// extension after ";", " " or tab up to the line end, a trailer up to an
// empty line): the last data chunk of `body` when the body ends exactly at
// its end, none otherwise.
std::optional<std::string> last_chunk(std::string_view body) {
    std::size_t at = 0;
    std::string last;
    auto line_end = [&]() {
        if (at < body.size() && body[at] == '\n') return ++at, true;
        if (at + 1 < body.size() && body[at] == '\r' && body[at + 1] == '\n') return at += 2, true;
        return false;
    };
    for (;;) {
        std::uint64_t size = 0;
        const std::size_t digits = at;
        while (at < body.size() && std::isxdigit(static_cast<unsigned char>(body[at]))) {
            if (size > (std::uint64_t{1} << 56)) return std::nullopt;
            const char c = body[at++];
            size = size * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        if (at == digits || at >= body.size()) return std::nullopt;
        if (body[at] == ';' || body[at] == ' ' || body[at] == '\t') {
            while (at < body.size() && body[at] != '\r' && body[at] != '\n') ++at;
        }
        if (!line_end()) return std::nullopt;
        if (size == 0) {
            std::size_t line = 0;
            for (; at < body.size(); ++at) {
                if (body[at] == '\n') {
                    if (line == 0) return at + 1 == body.size() ? std::optional(last) : std::nullopt;
                    line = 0;
                } else if (body[at] != '\r') {
                    ++line;
                }
            }
            return std::nullopt;
        }
        if (body.size() - at < size) return std::nullopt;
        last = std::string(body.substr(at, size));
        at += size;
        if (!line_end()) return std::nullopt;
    }
}

// The bytes the proxy appends end the body at a chunk border with a last
// chunk that holds the closing boundary, wherever the camera's body stood.
void chunks(std::span<const std::uint8_t> in) {
    if (in.empty()) return;
    constexpr std::string_view kClosing = "\r\n--myboundary--\r\n";
    const std::span<const std::uint8_t> body = in.subspan(1);
    const std::size_t cut = std::min<std::size_t>(in[0], body.size());
    camera::ChunkTracker tracker;
    tracker.feed(body.first(cut));
    tracker.feed(body.subspan(cut));
    const auto ending = tracker.ending(kClosing);
    if (!ending) return;
    const std::string whole = std::string(reinterpret_cast<const char*>(body.data()), body.size()) + *ending;
    if (last_chunk(whole) != std::optional<std::string>(kClosing)) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] & 7) {
        case 0:
            if (auto head = read_head(rest)) browser_request(*head);
            break;
        case 1:
            if (auto head = read_head(rest)) camera_answer(*head);
            break;
        case 2: content_type(text); break;
        case 3: path_segment(text); break;
        case 4:
            if (auto head = read_head(rest)) picture(*head);
            break;
        case 5: chunks(rest); break;
        default: break;
    }
    return 0;
}
