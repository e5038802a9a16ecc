// HTTP/1.x messages of the camera side: one message per connection, heads
// read line by line, bodies delimited by Content-Length or by the end of the
// connection. Chunked coding is never decoded.
//
// The framing is more lenient than a general HTTP parser, on purpose: cameras
// end lines with a bare LF, send lines without a colon and status lines
// without a reason phrase, and all of that is read. What the program writes
// into a head is checked the other way round (is_head_token, is_header_value).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error/error.hpp"
#include "link/device_link.hpp"

namespace vtr::camera {

using Header = std::pair<std::string, std::string>;

struct HttpHead {
    // The request or status line as received, without its line end.
    std::string start_line;
    // In the order received, duplicates kept, names spelt as received.
    std::vector<Header> headers;
};

// At most this many bytes of one head, line ends and leading blank lines included.
inline constexpr std::size_t kHeadLimit = 65536;
// The read buffer of every connection of the camera side.
inline constexpr std::size_t kReadBuffer = 8192;

// A read buffer over a link the caller owns. Bytes buffered beyond a head
// are the first bytes of the body.
class BufferedReader {
public:
    explicit BufferedReader(link::DeviceLink& link, std::size_t capacity = kReadBuffer);

    // Reads more when nothing is buffered; an empty span is the end of the stream.
    boost::asio::awaitable<Result<std::span<const std::uint8_t>>> fill();
    std::span<const std::uint8_t> buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) { begin_ += n; }

    // Up to buf.size() bytes, buffered ones first; 0 is the end of the stream.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf);

    link::DeviceLink& link() { return *link_; }

private:
    link::DeviceLink* link_;
    std::vector<std::uint8_t> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// One head, or none when the stream ended before a start line. No time
// limit of its own: every caller bounds it.
boost::asio::awaitable<Result<std::optional<HttpHead>>> read_http_head(BufferedReader& reader);

// The pieces of `text` between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text);

// The status code of a status line (its second word), 0 when there is none.
std::uint16_t parse_u16(std::string_view text);

// The first header of that name, ASCII case ignored.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// The Content-Length value, none when missing or not a plain decimal number.
std::optional<std::uint64_t> content_length(const std::vector<Header>& headers);

// The body by Content-Length, or up to the end of the stream, at most `limit` bytes.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_body(BufferedReader& reader, const HttpHead& head,
                                                                    std::uint64_t limit);

// Writes the text as it is (a head, a part of a stream).
boost::asio::awaitable<Result<void>> write_text(link::DeviceLink& link, std::string_view text);

// A complete plain-text answer with "Connection: close"; the caller closes
// the connection afterwards. `status` is the code with its reason phrase.
boost::asio::awaitable<Result<void>> send_text_response(link::DeviceLink& link, std::string_view status,
                                                        std::string_view body);

// A failed exchange as the local proxies answer it: "502 Bad Gateway" with
// the error's text and its causes.
boost::asio::awaitable<Result<void>> send_bad_gateway(link::DeviceLink& link, const ErrorChain& error);

// Limits of the local proxies that read requests from the web view.
struct ServerLimits {
    // The picture server, for the whole request head.
    std::chrono::milliseconds stream_request_head{10000};
    // The camera web proxy, for the whole request head.
    std::chrono::milliseconds web_request_head{30000};
    // The largest request body the web proxy accepts (a declared length).
    std::uint64_t web_request_body = 67108864;
};

// A request body the web proxy refuses, with its answer.
struct BodyRefusal {
    std::string_view status;
    std::string_view text;
};
inline constexpr BodyRefusal kChunkedRefused{"411 Length Required", "Chunked-Uploads werden nicht unterstützt."};
inline constexpr BodyRefusal kBodyTooLarge{"413 Payload Too Large", "Datei zu groß"};

// The body of a request to the web proxy: refused when it has any
// Transfer-Encoding or is declared above `limit` (before any body byte is
// read); exactly the declared length otherwise, empty without one. A body
// cut short is an error.
boost::asio::awaitable<Result<std::variant<std::vector<std::uint8_t>, BodyRefusal>>> read_request_body(
    BufferedReader& reader, const HttpHead& head, std::uint64_t limit);

// What may stand in a request line as method or target: at least one byte,
// none of them a control character, a space or DEL (a byte <= 0x20 or 0x7F).
bool is_head_token(std::string_view text);
// A header name: a head token without ":".
bool is_header_name(std::string_view name);
// A header value: no control character but the tab (no CR, LF, NUL or DEL).
bool is_header_value(std::string_view value);

// The "boundary" parameter of a multipart Content-Type value, read by its
// name (ASCII case ignored) as a token or a quoted string; none without one,
// or when it is empty, unclosed or no header value.
std::optional<std::string> multipart_boundary(std::string_view content_type);

}  // namespace vtr::camera
