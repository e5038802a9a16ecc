// libFuzzer entry for cameras' answers: a camera client whose route hands
// each connection the next scripted answer, driven through the Reolink JSON
// interface (login token and lease, error objects, GetEnc, GetAbility,
// GetPtzPreset) and the Axis preset list and PTZ command.
//
// The first byte picks the exchange (low three bits); the rest are answers,
// each a two-byte length (big-endian) and its bytes: a text that starts with
// "HTTP/" goes as it is, anything else as the body of a 200 answer.
//   0: two Reolink calls (GetAbility)     1: a Reolink snapshot (GetEnc, Snap)
//   2: the Reolink presets                3: the Axis presets
//   4: a Reolink preset move              5: an Axis PTZ command
//
// Checks beyond the sanitizers: every request head the client writes is made
// of clean lines (a camera's token or answer never ends one early); every
// error text is well-formed UTF-8 (the page's JSON cannot carry anything
// else); presets come sorted, with well-formed, trimmed names; a stored login
// token is non-empty and unreserved and is used for at least 30 s.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "camera/bytes_link.hpp"
#include "camera/client.hpp"
#include "camera/ptz.hpp"
#include "camera/reolink.hpp"
#include "camera/snapshot.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"
#include "tunnel/route.hpp"

namespace {

using namespace vtr;
namespace asio = boost::asio;

[[noreturn]] void fault() { __builtin_trap(); }

// Every line of a request head: no control byte but the tab, ended by CR LF.
void check_request(const std::string& written) {
    const std::size_t end = written.find("\r\n\r\n");
    if (end == std::string::npos) fault();
    std::string_view head(written.data(), end + 2);
    while (!head.empty()) {
        const std::size_t crlf = head.find("\r\n");
        for (char c : head.substr(0, crlf)) {
            const auto b = static_cast<unsigned char>(c);
            if ((b < 0x20 && b != '\t') || b == 0x7F) fault();
        }
        head.remove_prefix(crlf + 2);
    }
}

// Each connection gets the next answer; with none left, the camera is gone.
class AnswerControl : public tunnel::TunnelControl {
public:
    explicit AnswerControl(std::deque<std::string> answers) : answers_(std::move(answers)) {}
    asio::awaitable<Result<std::unique_ptr<link::DeviceLink>>> open(asio::ip::tcp::endpoint,
                                                                    std::chrono::seconds) override {
        if (answers_.empty()) co_return ErrorChain("Verbindung abgelehnt");
        std::unique_ptr<link::DeviceLink> link = std::make_unique<testing::AnswerLink>(
            std::move(answers_.front()), [](const std::string& written) {
                if (!written.empty()) check_request(written);
            });
        answers_.pop_front();
        co_return link;
    }
    void shutdown() override {}

private:
    std::deque<std::string> answers_;
};

const camera::Clock::time_point kNow = camera::Clock::time_point() + std::chrono::hours(1000);
camera::Clock::time_point fixed_now() { return kNow; }

std::shared_ptr<camera::CameraClient> make_client(plants::CameraVendor vendor, std::deque<std::string> answers) {
    tunnel::WgConfig config;
    config.allowed_ips.push_back({asio::ip::make_address("10.1.2.0"), 24});
    auto handle = std::make_shared<tunnel::TunnelHandle>(config, std::make_shared<tunnel::SharedTunnelStatus>(),
                                                         std::make_shared<AnswerControl>(std::move(answers)));
    auto route = std::make_shared<tunnel::TunnelRoute>(tunnel::TunnelRoute{tunnel::InProcessRoute{handle}});
    plants::Camera cam;
    cam.id = "cam1";
    cam.name = "Hoftor";
    cam.vendor = vendor;
    cam.host = "10.1.2.3";
    cam.username = "admin";
    cam.password = "pw";
    cam.has_password = true;
    camera::CameraLimits limits;
    limits.now = &fixed_now;
    return std::make_shared<camera::CameraClient>(cam, asio::ip::tcp::endpoint(asio::ip::make_address("10.1.2.3"), 80),
                                                  route, asio::any_io_executor(), limits);
}

template <typename T>
void check_result(const Result<T>& r) {
    if (!r && !text::is_valid_utf8(r.error().text())) fault();
}

void check_presets(const std::vector<camera::PtzPreset>& presets) {
    for (std::size_t i = 0; i < presets.size(); ++i) {
        if (i > 0 && presets[i - 1].no > presets[i].no) fault();
        const std::string& n = presets[i].name;
        if (!text::is_valid_utf8(n)) fault();
        if (!n.empty() && (n.front() == ' ' || n.back() == ' ' || n.front() == '\t' || n.back() == '\t')) fault();
    }
}

asio::awaitable<void> check_token(std::shared_ptr<camera::CameraClient> client) {
    auto guard = co_await client->reolink.lock();
    if (guard->token) {
        if (guard->token->empty() || !camera::is_unreserved(*guard->token)) fault();
        if (guard->token_valid_until < kNow + std::chrono::seconds(30)) fault();
    }
}

asio::awaitable<void> exchange(std::uint8_t which, std::shared_ptr<camera::CameraClient> client) {
    switch (which) {
        case 0:
            for (int i = 0; i < 2; ++i) {
                check_result(co_await camera::reolink_call(client, "GetAbility", 0, nlohmann::json::object()));
                co_await check_token(client);
            }
            break;
        case 1: check_result(co_await camera::fetch_snapshot(client)); break;
        case 2:
        case 3: {
            auto presets = co_await camera::camera_ptz_presets(client);
            check_result(presets);
            if (presets) check_presets(*presets);
            break;
        }
        case 4:
        case 5:
            check_result(co_await camera::camera_ptz(client, which == 4 ? camera::PtzAction(camera::ptz::Preset{3})
                                                                        : camera::PtzAction(camera::ptz::Home{})));
            break;
        default: break;
    }
}

// The pure readers on each answer body as well.
void read_body(std::string_view body) {
    if (auto e = camera::reolink_error(body); e && !text::is_valid_utf8(e->second)) fault();
    check_presets(camera::axis_presets(body));
    if (auto doc = json::parse(body)) check_presets(camera::reolink_presets(camera::reolink_first(*doc)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t which = data[0] & 7;
    std::deque<std::string> answers;
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t n = std::min<std::size_t>(std::size_t(data[at]) << 8 | data[at + 1], size - at - 2);
        std::string body(reinterpret_cast<const char*>(data + at + 2), n);
        at += 2 + n;
        read_body(body);
        if (body.starts_with("HTTP/"))
            answers.push_back(std::move(body));
        else
            answers.push_back("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    const bool axis = which == 3 || which == 5;
    auto client = make_client(axis ? plants::CameraVendor::Axis : plants::CameraVendor::Reolink, std::move(answers));
    asio::io_context io;
    asio::co_spawn(io, exchange(which, client), asio::detached);
    io.run();
    return 0;
}
