// The camera web proxy: a camera's own web interface for a window of the
// desktop shell, on a listener of its own on 127.0.0.1 per camera.
//
// Only a browser that came through the secret entry URL gets in: the entry
// path answers a redirect to "/" that sets the session cookie, and every
// other request needs that cookie. Each admitted request goes to the camera
// through the camera's client (its route, its stored credentials, Basic or
// Digest on demand); the origin texts are rewritten both ways, the answer is
// relayed as it arrives, and every client connection carries one request.
//
// What the camera may not touch: the session cookie (a Set-Cookie of that
// name is dropped, the browser's cookie is never forwarded) and the request
// framing (a request with a Transfer-Encoding is refused, the camera gets a
// Content-Length from camera_request alone).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera/client.hpp"
#include "camera/http.hpp"
#include "error/error.hpp"
#include "runtime/accept_loop.hpp"

namespace vtr::camera {

inline constexpr std::string_view kSessionCookie = "vantiro_session";
inline constexpr std::string_view kNotThroughVantiro = "Nur über Vantiro erreichbar.";

// "/__vantiro/{token}".
std::string web_entry_path(std::string_view token);
// "http://127.0.0.1:{port}".
std::string local_origin(std::uint16_t port);
// "http://" and the camera's Host value.
std::string camera_origin(const CameraClient& client);

// True when a Cookie header (name in any case) holds the piece
// "vantiro_session={token}" exactly, white space around pieces ignored.
bool admits(const std::vector<Header>& headers, std::string_view token);

// The browser's headers as the camera gets them: hop-by-hop headers, Host,
// Content-Length, Transfer-Encoding and every kind of authorization left
// out, the session cookie taken out of Cookie, the local origin in Origin
// and Referer replaced by the camera's.
std::vector<Header> camera_request_headers(const std::vector<Header>& browser, std::string_view local,
                                           std::string_view camera);

// The head the browser gets for the camera's answer: the camera's status
// line and headers as they came, without Connection, Keep-Alive, a
// Set-Cookie of the session cookie's name and any header whose name or value
// fails is_header_name or is_header_value, the camera origin in Location
// replaced by the local one, and "Connection: close" last. A status line
// that fails is_header_value becomes "HTTP/1.1 {code} " (502 for a code
// outside 100 to 599).
std::string browser_response_head(const HttpHead& camera, std::string_view camera_origin, std::string_view local);

struct WebProxyLimits {
    ServerLimits server;
    // A listener that ran out of descriptors (or memory) accepts again after this.
    std::chrono::milliseconds accept_pause{100};
};

// One running web proxy of one camera. Dropping it stops accepting and ends
// its connections: an answer under way is cut off with a reset, and each
// connection lets go of the camera's client (and with it of the plant's
// route), so that nothing of the session outlives it.
//
// An answer whose body the camera cuts short (fewer bytes than its
// Content-Length, no last chunk, a reset) reaches the browser cut off with a
// reset as well, never with an orderly end that would pass for a whole one.
class WebProxy {
public:
    // Binds "127.0.0.1:0" and accepts on the relay thread; the error is the
    // system's text.
    static Result<std::unique_ptr<WebProxy>> start(std::shared_ptr<CameraClient> client, WebProxyLimits limits = {});
    ~WebProxy();
    WebProxy(const WebProxy&) = delete;
    WebProxy& operator=(const WebProxy&) = delete;

    const std::string& token() const { return token_; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}/__vantiro/{token}".
    std::string entry_url() const;
    // True once the accept loop has ended (stopped, or accepting failed).
    bool finished() const { return finished_->load(); }

    struct Live;

private:
    WebProxy() = default;
    std::string token_;
    std::uint16_t port_ = 0;
    std::shared_ptr<std::atomic<bool>> finished_;
    std::unique_ptr<runtime::TaskHandle> accept_;
    std::shared_ptr<Live> live_;
};

}  // namespace vtr::camera
