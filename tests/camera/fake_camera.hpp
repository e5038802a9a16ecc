// A camera of our own on 127.0.0.1 for the camera tests: Axis, Reolink,
// Mobotix or another maker, with Basic or Digest authentication that checks
// the client's response, nonce count and client nonce itself, scripted
// answers and faults, and for Axis a small web interface with a login form.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "plants/model.hpp"

namespace vtr::testing {

// The lower-case hex digest of `text` (MD5 or SHA-256, for Digest
// authentication as a server computes it, independent of the client's code).
std::string hex_digest(const EVP_MD* md, const std::string& text);

struct FakeRequest {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // When the camera had read the whole request.
    std::chrono::steady_clock::time_point at;
    // The Reolink command of the body or query, "" for none.
    std::string reolink_cmd;
    // The "param" object of a Reolink body, null without one.
    std::string reolink_param;

    // The first header of that name (ASCII case ignored), or "".
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // The value of a query parameter of the target, or none.
    std::optional<std::string> query(std::string_view key) const;
};

struct FakeReply {
    enum class Fault {
        None,
        CloseAtOnce,     // closes without a byte
        StallHead,       // reads the request, never answers
        StallBody,       // sends the head and half the body, then waits
        StallAfterBody,  // sends the head and the whole body, then keeps the connection silent
        ResetAfterBody,  // sends the head and the whole body, then resets the connection
    };
    // The whole status line; "HTTP/1.0 200 OK" by default.
    std::string start_line = "HTTP/1.0 200 OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool content_length = true;
    Fault fault = Fault::None;
    // After the body, parts made by this, one every `part_interval`, until the
    // client goes (an endless MJPEG stream).
    std::function<std::string()> endless_part;
    std::chrono::milliseconds part_interval{100};

    static FakeReply status(int code, std::string reason = "");
    static FakeReply jpeg(std::size_t size = 1000);
    static FakeReply json(std::string body);
    static FakeReply failing(Fault fault);
};

// A small JPEG-like body: FF D8, filler, FF D9.
std::string fake_jpeg(std::size_t size);

class FakeCamera {
public:
    explicit FakeCamera(plants::CameraVendor vendor, std::string user = {}, std::string password = {});
    ~FakeCamera();
    FakeCamera(const FakeCamera&) = delete;
    FakeCamera& operator=(const FakeCamera&) = delete;

    std::uint16_t port() const;

    // Authentication the camera asks for; none by default.
    enum class Auth { None, Basic, DigestMd5, DigestSha256, DigestBoth };
    void require(Auth auth, bool qop = true, std::optional<std::string> opaque = std::nullopt);
    // Every nonce is accepted this many times; then a 401 with stale=true and a new one.
    void nonce_uses(int n);

    // A one-time answer for the next request whose target contains `match`,
    // given before authentication is looked at; scripted answers are used in
    // the order they were added.
    void script(std::string match, FakeReply reply);
    // The next Reolink command `cmd` answers this rspCode.
    void reolink_code(std::string cmd, int code, std::string detail = "");
    // Reolink settings.
    void reolink_lease(std::string lease_literal);
    void reolink_main_size(std::optional<std::string> size);
    // Login answers 404 or rspCode -9 (no token login), with the query credentials accepted.
    void reolink_without_login(bool by_404);
    // Tokens issued so far stop being valid (the next use gets -6).
    void reolink_expire_tokens();
    void reolink_token_text(std::string token);
    // The values of GetAbility and GetPtzPreset answers (JSON texts).
    void reolink_ability(std::string value_json);
    void reolink_presets(std::string value_json);
    // The body of the Axis preset list (presetposcam), sent as it is.
    void axis_preset_body(std::string body);

    // The Axis web interface: "/" redirects to the absolute URL of
    // "/login.html" (built from the Host header, as cameras do), a form post
    // of user and pass to "/login.cgi" sets the cookie "axis_sid" and
    // redirects to "/index.html", which shows "Angemeldet: {sid}" with that
    // cookie and redirects to "/login.html" (relative) without it. The web
    // sessions handed out so far:
    std::vector<std::string> axis_web_sessions() const;

    // Real pictures instead of the JPEG-like bodies: every snapshot is the
    // next of `jpegs` in turn, and the Axis and Mobotix streams send them
    // endlessly, one every `interval`.
    void serve_pictures(std::vector<std::string> jpegs, std::chrono::milliseconds interval);

    // Connections that the camera still holds open (a stalled answer counts).
    int open_connections() const;

    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests_to(std::string_view path_part) const;
    // What the authentication check found wrong, one line per refusal.
    std::vector<std::string> auth_failures() const;
    // Connections the camera accepted.
    int connections() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vtr::testing
