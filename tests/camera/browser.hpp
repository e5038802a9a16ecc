// A browser's side of one connection to a local proxy on 127.0.0.1: sends
// a request and reads the answer to the end of the connection.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "testbed/loopback.hpp"

namespace vtr::testing {

struct BrowserAnswer {
    std::string bytes;
    // The proxy closed the connection (rather than the time running out).
    bool closed = false;
    // ... and did so with a reset: the answer is not whole.
    bool reset = false;

    std::string head() const { return bytes.substr(0, bytes.find("\r\n\r\n") + 4); }
    std::string body() const {
        auto end = bytes.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : bytes.substr(end + 4);
    }
    std::string status_line() const { return bytes.substr(0, bytes.find("\r\n")); }
    // The value of the first header `name` (exact spelling), or "".
    std::string header(const std::string& name) const {
        const std::string h = head();
        auto at = h.find("\r\n" + name + ": ");
        if (at == std::string::npos) return {};
        at += name.size() + 4;
        return h.substr(at, h.find("\r\n", at) - at);
    }
};

inline BrowserAnswer browse(std::uint16_t port, const std::string& request,
                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    BrowserAnswer a;
    const int fd = testbed::connect_loopback(port);
    if (fd < 0) return a;
    if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[16384];
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            a.closed = true;
            a.reset = n < 0 && errno == ECONNRESET;
            break;
        }
        a.bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return a;
}

// "GET {target} HTTP/1.1" with a Host header, `extra` header lines (each
// ending in CR LF) and `body`.
inline std::string request(const std::string& method, const std::string& target, const std::string& extra = {},
                           const std::string& body = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n" + body;
}

}  // namespace vtr::testing
