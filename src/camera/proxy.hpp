// The local camera proxy of one connection record: a camera client per camera
// of the connected plant, the picture server on 127.0.0.1 that the page's
// image elements load, and the cameras' web proxies (web_proxy.hpp).
//
// Pictures: GET /{token}/{live|grid}/{camera id} (the id is compared as
// sent; the query only tells pictures apart). The answer is an endless
// multipart/x-mixed-replace stream: the camera's own MJPEG stream relayed
// (live, when the camera has one), or JPEG snapshots every 200 ms (live) or
// 1 s (grid).
//
// WebKitGTK keeps reading a multipart picture that the page has dropped, and
// it gives a page at most six connections per host and port, each held until
// the response ends with its closing boundary. So the proxy ends every
// picture itself, always with the closing boundary: a new picture request for
// a camera ends the camera's older ones, ending the proxy ends them all, and
// the page ends a picture it drops with GET /{token}/end/{live|grid}/{camera
// id}{the picture's query}, answered 204 on any of the proxy's ports (an end
// that comes before its picture ends that picture when it arrives).
// And each camera has a listener of its own: the base URL's port redirects a
// picture request to the camera's port, so the pictures of one plant never
// share the six slots of one port.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "camera/camera_proxy.hpp"
#include "camera/client.hpp"
#include "camera/web_proxy.hpp"
#include "error/error.hpp"
#include "plants/model.hpp"
#include "runtime/accept_loop.hpp"
#include "tunnel/route.hpp"

namespace vtr::camera {

// The picture server's limits and paces; tests shorten them.
struct StreamLimits {
    // The whole request head.
    std::chrono::milliseconds request_head{10000};
    std::chrono::milliseconds grid_interval{1000};
    std::chrono::milliseconds live_interval{200};
    // The pause after a snapshot that failed in a running series.
    std::chrono::milliseconds failure_pause{2000};
    // A listener that ran out of descriptors (or memory) accepts again after this.
    std::chrono::milliseconds accept_pause{100};
    // Once a picture is ended, how long a write may wait for a viewer that
    // has stopped reading before its connection is given up.
    std::chrono::milliseconds drain_after_end{10000};
};

inline constexpr std::string_view kFrameBoundary = "vantiroframe";

struct ProxyOptions {
    CameraLimits camera;
    StreamLimits stream;
    WebProxyLimits web;
    // Runs the Reolink logout of a client that ends holding a login.
    boost::asio::any_io_executor logout_executor;
};

class LocalCameraProxy : public CameraProxy {
public:
    // Binds the picture server on "127.0.0.1:0" and starts serving on the
    // network thread; a bind failure is the system's error text.
    static Result<std::shared_ptr<LocalCameraProxy>> start(std::shared_ptr<tunnel::TunnelRoute> route,
                                                           ProxyOptions options);
    // Ends the proxy: its listeners close, every picture it serves ends with
    // the closing boundary, and its hold on the clients is released.
    ~LocalCameraProxy() override;
    LocalCameraProxy(const LocalCameraProxy&) = delete;
    LocalCameraProxy& operator=(const LocalCameraProxy&) = delete;

    // Rebuilds every client from `cameras`; a camera whose host is no IP
    // address is left out with a warning, a later camera with the same id
    // replaces an earlier one.
    void set_cameras(const std::vector<plants::Camera>& cameras) override;

    // The client of that id, or "Kamera nicht gefunden".
    Result<std::shared_ptr<CameraClient>> find_camera(std::string_view id) const;

    // "http://127.0.0.1:{port}/{token}".
    std::string base_url() const;
    std::uint16_t port() const;
    // The port of the camera's own listener, none without one.
    std::optional<std::uint16_t> camera_port(std::string_view id) const;
    // Pictures being served now.
    std::size_t streams() const;

    // The entry URL of the camera's web proxy for `client` (the client of
    // `id`): the running proxy's, or that of a new one on a new port with a
    // new token when there is none or its accept loop has ended. A bind
    // failure is the system's error text.
    Result<std::string> web_proxy_url(const std::string& id, std::shared_ptr<CameraClient> client);
    // The running web proxy of the camera, none without one.
    std::optional<std::uint16_t> web_proxy_port(const std::string& id) const;

    struct Shared;

private:
    LocalCameraProxy() = default;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<tunnel::TunnelRoute> route_;
    ProxyOptions options_;
    std::uint16_t port_ = 0;
    std::unique_ptr<runtime::TaskHandle> accept_;
    // Camera id to its web proxy; never held across a wait.
    mutable std::mutex web_mutex_;
    std::map<std::string, std::unique_ptr<WebProxy>> web_proxies_;
};

// One part of a snapshot stream: the part head with the JPEG's length, the
// JPEG, CR LF.
std::string mjpeg_part(std::string_view jpeg);

}  // namespace vtr::camera
