// What the camera tests share: a runtime thread for the coroutines, a
// scripted in-memory link, camera clients on the loopback route, and a clock
// the tests move forward.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "camera/client.hpp"
#include "link/loopback_route.hpp"

namespace vtr::testing {

// An io_context on a thread of its own, for the code under test.
class Runtime {
public:
    Runtime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Runtime() {
        work_.reset();
        io_.stop();
        thread_.join();
    }
    template <typename T>
    T run(boost::asio::awaitable<T> op) {
        return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
    }
    boost::asio::io_context& io() { return io_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The tests' monotonic clock: the real one plus what the test has skipped.
inline std::atomic<std::int64_t> g_skipped_ms{0};
inline camera::Clock::time_point test_now() {
    return camera::Clock::now() + std::chrono::milliseconds(g_skipped_ms.load());
}
inline void skip_time(std::chrono::milliseconds d) { g_skipped_ms += d.count(); }

inline camera::CameraLimits fast_limits() {
    camera::CameraLimits l;
    l.connect = std::chrono::seconds(2);
    l.answer_head = std::chrono::milliseconds(300);
    l.locked_body = std::chrono::milliseconds(300);
    l.snapshot_body = std::chrono::milliseconds(300);
    l.logout_connect = std::chrono::seconds(1);
    l.logout_read = std::chrono::milliseconds(300);
    l.now = &test_now;
    return l;
}

inline plants::Camera test_camera(plants::CameraVendor vendor, std::uint16_t port, std::string user = {},
                                  std::optional<std::string> password = {}) {
    plants::Camera c;
    c.id = "c1";
    c.name = "Tor Süd";
    c.vendor = vendor;
    c.host = "127.0.0.1";
    c.port = port;
    c.username = std::move(user);
    c.password = std::move(password);
    c.has_password = c.password.has_value();
    return c;
}

inline std::shared_ptr<camera::CameraClient> make_client(const plants::Camera& c, Runtime* logout_runtime = nullptr,
                                                         camera::CameraLimits limits = fast_limits()) {
    auto addr = camera::camera_address(c);
    boost::asio::any_io_executor ex;
    if (logout_runtime) ex = logout_runtime->io().get_executor();
    return std::make_shared<camera::CameraClient>(c, *addr, loopback_route(), ex, limits);
}

// A link that hands out scripted pieces, then the end of the stream (or an
// error, or a wait that never ends); what is written to it is kept.
class ScriptedLink : public link::DeviceLink {
public:
    enum class End { Eof, Error, Stall };
    explicit ScriptedLink(std::vector<std::string> pieces, End end = End::Eof)
        : pieces_(pieces.begin(), pieces.end()), end_(end) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
        ++reads;
        if (pieces_.empty()) {
            if (end_ == End::Error) co_return ErrorChain("Verbindung zurückgesetzt");
            if (end_ == End::Stall) {
                boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
                co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
                co_return ErrorChain("abgebrochen");
            }
            co_return std::size_t{0};
        }
        auto& p = pieces_.front();
        std::size_t n = std::min(p.size(), buf.size());
        std::memcpy(buf.data(), p.data(), n);
        p.erase(0, n);
        if (p.empty()) pieces_.pop_front();
        co_return n;
    }
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        written.append(data.begin(), data.end());
        co_return success();
    }
    boost::asio::awaitable<void> shutdown_write() override { co_return; }

    std::string written;
    int reads = 0;

private:
    std::deque<std::string> pieces_;
    End end_;
};

}  // namespace vtr::testing
