// libFuzzer entry for the local camera proxies as servers: a browser on
// loopback sends the fuzzer's request to the picture server or to a
// camera's web proxy, whose camera answers each connection with the next
// scripted answer (through a tunnel route of the harness). Both proxies run
// as the program runs them, on the network thread.
//
// The first byte is flags, then the request up to the first NUL byte ("{T}"
// in it stands for the proxy's secret token), then the camera's answers,
// each a two-byte length (big-endian) and its bytes: a text that starts with
// "HTTP/" goes as it is, anything else as the body of a 200 answer.
//   bit 0: the camera's web proxy (otherwise the picture server)
//   bits 1-2: the vendor: Axis, Reolink, Mobotix, other
//   bit 3: the picture request goes to the base URL's port, which redirects
//          it (otherwise to the camera's own port)
//
// Checks beyond the sanitizers: every answer head the browser gets is made
// of clean lines, the session cookie is set only by the entry path's
// redirect, and every request the camera gets has clean lines and carries
// no session cookie.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "camera/bytes_link.hpp"
#include "camera/proxy.hpp"
#include "camera/web_proxy.hpp"
#include "text/ascii.hpp"
#include "text/white_space.hpp"
#include "tunnel/route.hpp"

namespace {

using namespace vtr;
namespace asio = boost::asio;

[[noreturn]] void fault() { __builtin_trap(); }

// Every line of a head (up to its empty line, or of all there is): no
// control byte but the tab.
void check_head(std::string_view text) {
    const std::size_t end = text.find("\r\n\r\n");
    std::string_view head = text.substr(0, end == std::string_view::npos ? text.size() : end + 2);
    while (!head.empty()) {
        const std::size_t crlf = head.find("\r\n");
        for (char c : head.substr(0, crlf)) {
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && b != '\t') || b == 0x7F) fault();
        }
        if (crlf == std::string_view::npos) break;
        head.remove_prefix(crlf + 2);
    }
}

// The head's lines, without their line ends.
std::vector<std::string_view> head_lines(std::string_view text) {
    std::vector<std::string_view> out;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) return out;
    std::string_view head = text.substr(0, end + 2);
    while (!head.empty()) {
        const std::size_t crlf = head.find("\r\n");
        out.push_back(head.substr(0, crlf));
        head.remove_prefix(crlf + 2);
    }
    return out;
}

bool sets_session(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !text::ascii_iequal(line.substr(0, colon), "set-cookie")) return false;
    std::string_view value = line.substr(colon + 1);
    value = value.substr(0, std::min(value.find('='), value.find(';')));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value == camera::kSessionCookie;
}

// Camera connections not yet closed: an input's exchanges end before the
// next input's begin.
std::atomic<int> live_links{0};

// What the proxy sent the camera: a well-formed head, and never the
// session's own cookie.
void check_camera_request(const std::string& written) {
    if (written.empty()) return;
    check_head(written);
    const std::string session = std::string(camera::kSessionCookie) + "=";
    for (std::string_view line : head_lines(written)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !text::ascii_iequal(line.substr(0, colon), "cookie")) continue;
        for (std::string_view rest = line.substr(colon + 1);;) {
            const std::size_t semi = rest.find(';');
            if (text::trim_unicode_ws(rest.substr(0, semi)).starts_with(session)) fault();
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
}

// Each connection to the camera gets the next answer; with none left, the
// camera is gone. Opened on the network thread.
class AnswerControl : public tunnel::TunnelControl {
public:
    void script(std::deque<std::string> answers) {
        std::lock_guard lock(mutex_);
        answers_ = std::move(answers);
    }
    asio::awaitable<Result<std::unique_ptr<link::DeviceLink>>> open(asio::ip::tcp::endpoint,
                                                                    std::chrono::seconds) override {
        std::unique_lock lock(mutex_);
        if (answers_.empty()) co_return ErrorChain("Verbindung abgelehnt");
        ++live_links;
        std::unique_ptr<link::DeviceLink> link =
            std::make_unique<testing::AnswerLink>(std::move(answers_.front()), [](const std::string& written) {
                --live_links;
                check_camera_request(written);
            });
        answers_.pop_front();
        lock.unlock();
        co_return link;
    }
    void shutdown() override {}

private:
    std::mutex mutex_;
    std::deque<std::string> answers_;
};

struct Harness {
    std::shared_ptr<AnswerControl> control = std::make_shared<AnswerControl>();
    std::shared_ptr<tunnel::TunnelRoute> route;
    camera::ProxyOptions options;

    Harness() {
        tunnel::WgConfig config;
        config.allowed_ips.push_back({asio::ip::make_address("10.1.2.0"), 24});
        auto handle =
            std::make_shared<tunnel::TunnelHandle>(config, std::make_shared<tunnel::SharedTunnelStatus>(), control);
        route = std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::InProcessRoute{handle}});
        options.stream.request_head = std::chrono::milliseconds(200);
        options.stream.grid_interval = std::chrono::milliseconds(2);
        options.stream.live_interval = std::chrono::milliseconds(1);
        options.stream.failure_pause = std::chrono::milliseconds(1);
        options.stream.drain_after_end = std::chrono::milliseconds(50);
        options.web.server.web_request_head = std::chrono::milliseconds(200);
        options.web.server.stream_request_head = std::chrono::milliseconds(200);
    }
};

// The browser: sends the request and reads what comes until the proxy ends
// the connection, nothing more comes for a while, or enough has come.
std::string browse(std::uint16_t port, std::string_view request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fault();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) fault();
    timeval quiet{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[16384];
    while (got.size() < 262144) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got;
}

std::string replaced(std::string_view text, std::string_view token) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t t = text.find("{T}", at);
        out.append(text.substr(at, t == std::string_view::npos ? std::string_view::npos : t - at));
        if (t == std::string_view::npos) return out;
        out += token;
        at = t + 3;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static Harness h;
    const std::uint8_t flags = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t nul = rest.find('\0');
    const std::string_view request = rest.substr(0, nul);
    std::deque<std::string> answers;
    if (nul != std::string_view::npos) {
        for (std::size_t at = nul + 1; at + 2 <= rest.size();) {
            const auto hi = static_cast<unsigned char>(rest[at]), lo = static_cast<unsigned char>(rest[at + 1]);
            const std::size_t n = std::min<std::size_t>(std::size_t(hi) << 8 | lo, rest.size() - at - 2);
            std::string body(rest.substr(at + 2, n));
            at += 2 + n;
            if (body.starts_with("HTTP/"))
                answers.push_back(std::move(body));
            else
                answers.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                  body);
        }
    }
    h.control->script(std::move(answers));

    auto proxy = camera::LocalCameraProxy::start(h.route, h.options);
    if (!proxy) fault();
    plants::Camera cam;
    cam.id = "cam1";
    cam.name = "Hoftor";
    cam.vendor = static_cast<plants::CameraVendor>((flags >> 1) & 3);
    cam.host = "10.1.2.3";
    cam.port = 80;
    cam.username = "admin";
    cam.password = "pw";
    cam.has_password = true;
    (*proxy)->set_cameras({cam});

    std::string token;
    std::uint16_t port = 0;
    const bool web = flags & 1;
    if (web) {
        auto client = (*proxy)->find_camera("cam1");
        if (!client) fault();
        auto url = (*proxy)->web_proxy_url("cam1", *client);
        if (!url) fault();
        auto port_at = url->rfind(':') + 1;
        port = static_cast<std::uint16_t>(std::stoi(url->substr(port_at)));
        token = url->substr(url->rfind('/') + 1);
    } else {
        const std::string base = (*proxy)->base_url();
        token = base.substr(base.rfind('/') + 1);
        port = (flags & 8) ? (*proxy)->port() : (*proxy)->camera_port("cam1").value_or((*proxy)->port());
    }

    const std::string got = browse(port, replaced(request, token));
    proxy->reset();
    for (int i = 0; i < 500 && live_links.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    check_head(got);
    bool session_set = false;
    for (std::string_view line : head_lines(got)) session_set = session_set || sets_session(line);
    if (session_set && (!web || !got.starts_with("HTTP/1.1 302 Found\r\nLocation: /\r\nSet-Cookie: " +
                                                 std::string(camera::kSessionCookie) + "=" + token + ";")))
        fault();
    return 0;
}
