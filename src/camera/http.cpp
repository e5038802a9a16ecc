#include "camera/http.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "text/ascii.hpp"
#include "text/ip_text.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

// g++ 12 takes the vector inside a Result in a coroutine frame for memory
// of the frame itself when it inlines the frame's destruction.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif

namespace vtr::camera {

namespace asio = boost::asio;

// The buffer keeps this size for good; read_some compares against it to decide when to go around
// the buffer.
BufferedReader::BufferedReader(link::DeviceLink& link, std::size_t capacity) : link_(&link), buf_(capacity) {}

asio::awaitable<Result<std::span<const std::uint8_t>>> BufferedReader::fill() {
    // Unread bytes are returned as they are; the link is read only once all of them are consumed.
    // A read of 0 bytes leaves both positions at 0, and the empty span that results marks the end
    // of the stream.
    if (begin_ == end_) {
        begin_ = end_ = 0;
        auto n = co_await link_->read_some(buf_);
        if (!n) co_return std::move(n).error();
        end_ = *n;
    }
    co_return buffered();
}

asio::awaitable<Result<std::size_t>> BufferedReader::read_some(std::span<std::uint8_t> out) {
    if (out.empty()) co_return std::size_t{0};
    // A large read skips the buffer rather than copying through it.
    if (begin_ == end_ && out.size() >= buf_.size()) co_return co_await link_->read_some(out);
    auto got = co_await fill();
    if (!got) co_return std::move(got).error();
    // At most one link read per call, so fewer bytes than asked for are normal; callers that need
    // more must loop, as read_exactly does.
    std::size_t n = std::min(out.size(), got->size());
    std::memcpy(out.data(), got->data(), n);
    consume(n);
    co_return n;
}

namespace {

// Bytes to text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_text_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    // E2 82 41 gives one U+FFFD for the cut-off E2 82 and then "A"; E0 80 gives two, because 80
    // may not follow E0.
    while (i < s.size()) {
        if (std::size_t len = text::utf8_sequence_length(s, i)) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        // The longest prefix of a well-formed sequence that starts here.
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t expect = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            expect = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            expect = 3;
            // The second byte has a narrower range after four lead bytes: this shuts out overlong
            // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            expect = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        // At least one byte is taken, so the loop moves on even for a byte that can start nothing.
        std::size_t taken = 1;
        while (taken < expect && i + taken < s.size()) {
            auto c = static_cast<unsigned char>(s[i + taken]);
            if (c < lo || c > hi) break;
            // The narrow range holds for the second byte alone; later ones may be anything from 80
            // to BF.
            lo = 0x80;
            hi = 0xBF;
            ++taken;
        }
        out += "\xEF\xBF\xBD";
        i += taken;
    }
    return out;
}

// Decimal digits after an optional "+", into T without overflow.
template <typename T>
std::optional<T> parse_decimal(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        T d = static_cast<T>(c - '0');
        // Checked before multiplying. For 16 bits, 6553 followed by 5 passes and gives 65535;
        // followed by 6 the bound is 6552, so 65536 is refused.
        if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
        v = static_cast<T>(v * 10 + d);
    }
    return v;
}

// The code point at `i` and its length; a byte that starts no well-formed
// sequence counts as one character that is not white space.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    std::size_t len = text::utf8_sequence_length(s, i);
    if (len == 0) return {0xFFFD, 1};
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte keeps only its payload bits, and each following byte adds six: C3 A9 gives 3,
    // then 3 * 64 + 0x29 = 0xE9.
    char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

}  // namespace

// The views point into `s`, so they live no longer than its text. Leading and trailing white space
// yields no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0, start = 0;
    bool in_piece = false;
    while (i < s.size()) {
        auto [cp, len] = code_point_at(s, i);
        bool ws = text::is_unicode_ws(cp);
        if (ws && in_piece) out.push_back(s.substr(start, i - start));
        if (!ws && !in_piece) start = i;
        in_piece = !ws;
        i += len;
    }
    if (in_piece) out.push_back(s.substr(start));
    return out;
}

asio::awaitable<Result<std::optional<HttpHead>>> read_http_head(BufferedReader& reader) {
    std::optional<HttpHead> head;
    std::size_t count = 0;
    std::string line;
    for (;;) {
        // One line: up to and including LF, or up to the end of the stream.
        line.clear();
        bool ended = false;
        for (;;) {
            auto got = co_await reader.fill();
            if (!got) co_return std::move(got).error();
            if (got->empty()) {
                ended = true;
                break;
            }
            auto lf = std::find(got->begin(), got->end(), std::uint8_t{'\n'});
            std::size_t take = lf == got->end() ? got->size() : static_cast<std::size_t>(lf - got->begin()) + 1;
            // Tested before the bytes are appended, so a line that never ends cannot grow past the
            // limit either.
            if (count + line.size() + take > kHeadLimit) co_return ErrorChain("HTTP-Kopf zu groß");
            line.append(reinterpret_cast<const char*>(got->data()), take);
            reader.consume(take);
            if (lf != got->end()) break;
        }
        // A last line without LF is still handled as a line; the pass after it finds nothing more
        // and ends here. Before a start line that is a quiet end, after one it is an error.
        if (line.empty() && ended) {
            if (!head) co_return std::optional<HttpHead>{};
            co_return ErrorChain("Verbindung während der HTTP-Kopfzeilen beendet");
        }
        count += line.size();
        // Converted only once the line is complete, so a multi-byte character split over two reads
        // is not damaged.
        std::string text = to_text_lossy(line);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
        if (!head) {
            // Blank lines before the start line are skipped, though they count towards the limit.
            if (!text.empty()) head = HttpHead{std::move(text), {}};
            continue;
        }
        if (text.empty()) co_return head;
        auto colon = text.find(':');
        // A line without a colon is dropped and the head goes on.
        if (colon == std::string::npos) continue;
        std::string_view view(text);
        head->headers.emplace_back(std::string(text::trim_unicode_ws(view.substr(0, colon))),
                                   std::string(text::trim_unicode_ws(view.substr(colon + 1))));
    }
}

std::uint16_t parse_u16(std::string_view text) {
    auto pieces = split_white_space(text);
    if (pieces.size() < 2) return 0;
    // "HTTP/1.0 200 OK" gives 200. A word that is no number, or one above 65535, gives 0 like a
    // missing one.
    return parse_decimal<std::uint16_t>(pieces[1]).value_or(0);
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (text::ascii_iequal(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::optional<std::uint64_t> content_length(const std::vector<Header>& headers) {
    auto v = find_header(headers, "Content-Length");
    if (!v) return std::nullopt;
    return parse_decimal<std::uint64_t>(text::trim_unicode_ws(*v));
}

namespace {

// Exactly `length` bytes; an early end or a read error fails with "Antwort unvollständig".
asio::awaitable<Result<std::vector<std::uint8_t>>> read_exactly(BufferedReader& reader, std::uint64_t length,
                                                                std::string_view message) {
    // The whole body is allocated up front, so the caller must have held `length` against its
    // limit first; both callers do.
    std::vector<std::uint8_t> body(length);
    std::size_t have = 0;
    while (have < body.size()) {
        auto n = co_await reader.read_some(std::span(body).subspan(have));
        if (!n) co_return std::move(n).error().context(std::string(message));
        // The stream ended before the declared length; a short body is never returned as a whole
        // one.
        if (*n == 0) co_return ErrorChain(std::string(message)).caused_by("early eof");
        have += *n;
    }
    co_return body;
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> read_body(BufferedReader& reader, const HttpHead& head,
                                                             std::uint64_t limit) {
    // A Content-Length that does not parse counts as missing, and the body then runs to the end of
    // the stream.
    if (auto length = content_length(head.headers)) {
        if (*length > limit) co_return ErrorChain("Antwort zu groß (" + std::to_string(*length) + " Byte)");
        co_return co_await read_exactly(reader, *length, "Antwort unvollständig");
    }
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> chunk(kReadBuffer);
    for (;;) {
        auto n = co_await reader.read_some(chunk);
        if (!n) co_return std::move(n).error();
        if (*n == 0) co_return body;
        // Without a declared length the limit is checked on each read, before the bytes are kept.
        if (body.size() + *n > limit) co_return ErrorChain("Antwort zu groß");
        body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

asio::awaitable<Result<void>> write_text(link::DeviceLink& link, std::string_view text) {
    co_return co_await link.write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

asio::awaitable<Result<void>> send_text_response(link::DeviceLink& link, std::string_view status,
                                                 std::string_view body) {
    // `status` goes into the status line as it is, so a line break in it must be refused before
    // anything is written.
    if (!is_header_value(status)) co_return ErrorChain("Ungültige Statuszeile");
    std::string out = "HTTP/1.1 " + std::string(status) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    out += body;
    co_return co_await write_text(link, out);
}

asio::awaitable<Result<void>> send_bad_gateway(link::DeviceLink& link, const ErrorChain& error) {
    co_return co_await send_text_response(link, "502 Bad Gateway", error.text());
}

asio::awaitable<Result<std::variant<std::vector<std::uint8_t>, BodyRefusal>>> read_request_body(BufferedReader& reader,
                                                                                                const HttpHead& head,
                                                                                                std::uint64_t limit) {
    using Out = std::variant<std::vector<std::uint8_t>, BodyRefusal>;
    // Any transfer coding, not only chunked: the length of what follows
    // would be the coding's to say, and nothing here decodes one.
    if (find_header(head.headers, "Transfer-Encoding")) co_return Out{kChunkedRefused};
    // Without a usable length the body is empty: a request cannot be read to the end of the
    // stream, as its sender keeps the connection open for the answer.
    auto length = content_length(head.headers);
    if (!length) co_return Out{std::vector<std::uint8_t>{}};
    // A refusal is a value and not an error, so the caller can still send its status and text.
    if (*length > limit) co_return Out{kBodyTooLarge};
    auto body = co_await read_exactly(reader, *length, "Anfrage unvollständig");
    if (!body) co_return std::move(body).error();
    co_return Out{std::move(body).value()};
}

bool is_head_token(std::string_view text) {
    if (text.empty()) return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // count as control characters.
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7F;
    });
}

bool is_header_name(std::string_view name) { return is_head_token(name) && name.find(':') == name.npos; }

bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    auto skip_ows = [](std::string_view& s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    };
    auto trim_ows = [](std::string_view s) {
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        return s;
    };
    // The parameters follow the media type, each after a ";".
    std::size_t semi = content_type.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view rest = content_type.substr(semi + 1);
    for (;;) {
        skip_ows(rest);
        const std::size_t stop = rest.find_first_of("=;");
        const std::string_view name = trim_ows(rest.substr(0, stop));
        if (stop == std::string_view::npos) return std::nullopt;
        if (rest[stop] == ';') {
            rest.remove_prefix(stop + 1);
            continue;
        }
        rest.remove_prefix(stop + 1);
        skip_ows(rest);
        std::string value;
        if (rest.starts_with('"')) {
            std::size_t i = 1;
            bool closed = false;
            for (; i < rest.size(); ++i) {
                if (rest[i] == '"') {
                    closed = true;
                    break;
                }
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                value += rest[i];
            }
            // An unclosed quote leaves the parameter, and every one after it, unreadable.
            if (!closed) return std::nullopt;
            rest.remove_prefix(i + 1);
            const std::size_t next = rest.find(';');
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
        } else {
            const std::size_t next = rest.find(';');
            value = std::string(trim_ows(rest.substr(0, next)));
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
        }
        if (text::ascii_iequal(name, "boundary")) {
            if (value.empty() || !is_header_value(value)) return std::nullopt;
            return value;
        }
        if (rest.empty()) return std::nullopt;
        rest.remove_prefix(1);
    }
}

}  // namespace vtr::camera
