// The camera client: one per camera of the open camera proxy, shared by
// every picture connection and command that talks to that camera. Each
// exchange is one request on a new connection through the plant's route,
// with the camera's Basic or Digest challenge answered on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "camera/auth.hpp"
#include "camera/http.hpp"
#include "error/error.hpp"
#include "link/device_link.hpp"
#include "plants/model.hpp"
#include "runtime/async_mutex.hpp"
#include "tunnel/route.hpp"

namespace vtr::camera {

using Clock = std::chrono::steady_clock;

// Every time limit of the camera client; tests shorten them and bring their
// own clock for the Reolink lease and refusal times.
struct CameraLimits {
    // Opening the link for one attempt.
    std::chrono::seconds connect{8};
    // The answer's head, counted from the end of sending the request.
    std::chrono::milliseconds answer_head{12000};
    // Reading a Reolink answer's body while the camera's state lock is held,
    // so that a stalled camera cannot keep its pictures and moves waiting.
    std::chrono::milliseconds locked_body{30000};
    // Reading a plain snapshot's body, so that a camera that sends its head
    // and stops cannot hold camera_check or a picture series.
    std::chrono::milliseconds snapshot_body{30000};
    // How long a refused Reolink login blocks the camera's requests.
    std::chrono::milliseconds refusal{60000};
    // The Reolink logout: opening its link, and its one read.
    std::chrono::seconds logout_connect{3};
    std::chrono::milliseconds logout_read{3000};
    // The monotonic clock of token validity and refusals.
    Clock::time_point (*now)() = &Clock::now;
};

struct FullSize {
    bool operator==(const FullSize&) const = default;
};
struct ScaledSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ScaledSize&) const = default;
};
// The snapshot size of a Reolink camera: not yet asked, full or scaled.
using SnapSize = std::variant<std::monostate, FullSize, ScaledSize>;

// The Reolink login of one camera client (rules in reolink.hpp).
struct ReolinkLoginState {
    std::optional<std::string> token;
    Clock::time_point token_valid_until{};
    Clock::time_point refused_until{};
    // The user text of the last refused or failed login.
    std::optional<std::string> refusal;
    SnapSize snap_size;
    // The camera takes user name and password in every query instead of a token.
    bool no_login = false;
};

class CameraClient {
public:
    // `executor` runs the Reolink logout when the client ends while it holds
    // a login; without one the login is left to expire on the camera.
    CameraClient(plants::Camera camera, boost::asio::ip::tcp::endpoint addr, std::shared_ptr<tunnel::TunnelRoute> route,
                 boost::asio::any_io_executor executor = {}, CameraLimits limits = {});
    ~CameraClient();
    CameraClient(const CameraClient&) = delete;
    CameraClient& operator=(const CameraClient&) = delete;

    const plants::Camera camera;
    const boost::asio::ip::tcp::endpoint addr;
    const std::shared_ptr<tunnel::TunnelRoute> route;
    const CameraLimits limits;

    // The last challenge the camera gave; the mutex is held only to copy or replace it.
    std::optional<AuthChallenge> challenge() const;
    // Stores a new challenge and starts its nonce count afresh.
    void store_challenge(AuthChallenge c);
    std::atomic<std::uint32_t> nonce_count{0};

    // The state lock: held across network waits, one Reolink request at a time.
    runtime::AsyncMutex<ReolinkLoginState> reolink;

private:
    mutable std::mutex auth_mutex_;
    std::optional<AuthChallenge> auth_;
    boost::asio::any_io_executor executor_;
};

// The camera's address from its stored host (white space around it allowed)
// and port; none for a host that is no IP address.
std::optional<boost::asio::ip::tcp::endpoint> camera_address(const plants::Camera& camera);

// The answer to one exchange. Releasing it closes the connection.
struct CameraResponse {
    HttpHead head;
    std::unique_ptr<link::DeviceLink> link;
    // Positioned right after the head.
    BufferedReader body;

    std::uint16_t status() const { return parse_u16(head.start_line); }
};

// One exchange: at most two attempts, the second after a 401 that offered a
// usable challenge to a camera with credentials. Every status is a success
// here. The caller passes no Host, Authorization, Content-Length or
// Connection header. Method, target and headers are checked before anything
// is sent: nothing from a camera or from stored settings can end a line of
// the request head.
boost::asio::awaitable<Result<CameraResponse>> camera_request(std::shared_ptr<CameraClient> client, std::string method,
                                                              std::string target, std::string version,
                                                              std::vector<Header> headers,
                                                              std::vector<std::uint8_t> body);

// GET `path` as HTTP/1.0 with the User-Agent "Vantiro" and Accept "*/*".
boost::asio::awaitable<Result<CameraResponse>> camera_get(std::shared_ptr<CameraClient> client, std::string path);

// The Host value: the address (IPv6 in brackets), and ":port" unless it is 80.
std::string host_header_value(const CameraClient& client);

// The user text for an unexpected status code.
ErrorChain http_status_error(const CameraClient& client, std::uint16_t status);

// "Kamera „{name}“", the name on one line (text::single_line).
std::string camera_label(const CameraClient& client);

// The body of `r`, at most `max_bytes`, read within `limit`; a camera that
// stops sending is told apart from one that refuses.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_body_within(CameraResponse& r,
                                                                           const CameraClient& client,
                                                                           std::uint64_t max_bytes,
                                                                           std::chrono::milliseconds limit);

}  // namespace vtr::camera
