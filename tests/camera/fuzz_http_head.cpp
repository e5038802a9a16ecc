// libFuzzer entry for the camera side's HTTP framing: an answer (or a request
// to the local proxies) as a camera sends it, in the pieces the network hands
// over. The first byte seeds the piece sizes; the rest is the stream. The
// head is read, its framing headers looked at, and the body read as the
// client and the web proxy read it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "camera/auth.hpp"
#include "camera/bytes_link.hpp"
#include "camera/http.hpp"

namespace {

using namespace vtr;

boost::asio::awaitable<void> read_message(std::span<const std::uint8_t> bytes, std::uint32_t seed, bool request) {
    testing::BytesLink link(bytes, seed);
    camera::BufferedReader reader(link);
    auto head = co_await camera::read_http_head(reader);
    if (!head || !*head) co_return;
    const camera::HttpHead& h = **head;
    if (h.start_line.empty() && h.headers.empty()) __builtin_trap();
    (void)camera::split_white_space(h.start_line);
    (void)camera::parse_u16(h.start_line);
    (void)camera::find_header(h.headers, "content-length");
    (void)camera::content_length(h.headers);
    (void)camera::choose_challenge(h.headers);
    constexpr std::uint64_t kLimit = 4096;
    if (request) {
        auto body = co_await camera::read_request_body(reader, h, kLimit);
        if (body) {
            if (auto* b = std::get_if<std::vector<std::uint8_t>>(&*body); b && b->size() > kLimit) __builtin_trap();
        }
    } else {
        auto body = co_await camera::read_body(reader, h, kLimit);
        if (body && body->size() > kLimit) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t seed = data[0];
    // The low bit of the seed byte picks the reading side.
    const bool request = (data[0] & 1) != 0;
    boost::asio::io_context io;
    boost::asio::co_spawn(io, read_message({data + 1, size - 1}, seed, request), boost::asio::detached);
    io.run();
    return 0;
}
