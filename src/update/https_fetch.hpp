// One HTTPS GET with the checks a download of code needs: HTTPS only, the
// server's certificate and host name checked against OpenSSL's default trust
// store (so SSL_CERT_FILE and SSL_CERT_DIR work as usual), a bounded number
// of redirects (each again to HTTPS), a bounded body and one deadline for
// the whole fetch. Runs on the calling thread, which it blocks until done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace vtr::update {

struct FetchLimits {
    // The whole fetch, redirects included.
    std::chrono::milliseconds timeout{30'000};
    int max_redirects = 5;
    std::uint64_t max_bytes = 1 << 20;
    // The longest wait for any step once resolved (connect, handshake, the
    // request, the head, the body's next bytes: every arrival starts it
    // anew); 0 leaves only `timeout`.
    std::chrono::milliseconds idle{0};
};

struct FetchProgress {
    // Once, when the final answer's head has arrived: its content length, if any.
    std::function<void(std::optional<std::uint64_t>)> started;
    // After each piece of the body: its length.
    std::function<void(std::size_t)> chunk;
};

struct HttpsUrl {
    std::string host;
    std::string port;
    std::string target;  // path and query, at least "/"
};

// Reads an absolute https:// URL; any other scheme is refused.
Result<HttpsUrl> parse_https_url(std::string_view url);

// `reference` (a URI reference, as a Location header holds one) resolved
// against the absolute URL `base` by the rules of RFC 3986, section 5.2,
// dot segments removed; the fragment is kept. No scheme is checked here.
std::string resolve_reference(std::string_view base, std::string_view reference);

// How a fetch reaches a server: a connected stream socket's descriptor for
// the URL's host and port, which the fetch then owns. Empty: the host's name
// is resolved and its port connected to. Tests hand over a socket of their
// own, so that a scripted server answers every URL without the network.
using ConnectServer = std::function<Result<int>(const HttpsUrl&)>;

Result<std::vector<std::uint8_t>> https_get(std::string_view url, const FetchLimits& limits,
                                            const FetchProgress& progress = {}, const ConnectServer& connect = {});

}  // namespace vtr::update
