// A viewer of the camera proxy's pictures on a plain socket to 127.0.0.1,
// and the decoding of a relayed chunked body.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "testbed/loopback.hpp"

namespace vtr::testing {

using namespace std::chrono_literals;

// A viewer on one connection to 127.0.0.1.
class Viewer {
public:
    explicit Viewer(std::uint16_t port) {
        fd_ = testbed::connect_loopback(port);
        connected = fd_ >= 0;
    }
    ~Viewer() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
    void get(const std::string& target) { send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }

    // Reads until `text` has arrived; false at the end of the stream or after `limit`.
    bool read_until(std::string_view text, std::chrono::milliseconds limit = 3s, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (got.find(text, from) == std::string::npos) {
            if (!read_once(deadline)) return false;
        }
        return true;
    }
    // True when the proxy closed the connection within `limit`.
    bool read_to_end(std::chrono::milliseconds limit = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended) {
            if (!read_once(deadline)) return ended;
        }
        return true;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (auto p = got.find(text); p != std::string::npos; p = got.find(text, p + 1)) ++n;
        return n;
    }

    bool connected = false;
    bool ended = false;
    std::string got;

private:
    bool read_once(std::chrono::steady_clock::time_point deadline) {
        if (ended) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[16384];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            ended = true;
            return false;
        }
        got.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    int fd_ = -1;
};

// The body of a chunked message, none when its coding is broken or unfinished.
inline std::optional<std::string> dechunk(std::string_view s) {
    std::string out;
    for (;;) {
        auto eol = s.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        const std::size_t size = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
        s.remove_prefix(eol + 2);
        if (size == 0) return s == "\r\n" ? std::optional<std::string>(out) : std::nullopt;
        if (s.size() < size + 2 || s.substr(size, 2) != "\r\n") return std::nullopt;
        out += s.substr(0, size);
        s.remove_prefix(size + 2);
    }
}

// True once `f` holds, polled until `limit`.
template <typename F>
inline bool eventually(F f, std::chrono::milliseconds limit = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

}  // namespace vtr::testing
