// EndSignal: ends a task from outside, from any thread. The task races what
// it does against wait(); end() makes wait() complete, now or at once when
// it starts later.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/race.hpp"

namespace vtr::runtime {

// end() may run on any thread; wait() runs on `ex`, the task's own executor.
class EndSignal : public std::enable_shared_from_this<EndSignal> {
public:
    explicit EndSignal(const boost::asio::any_io_executor& ex)
        : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

    void end() {
        if (ended_.exchange(true)) return;
        // A wait that starts later sees the flag; one under way is cancelled here.
        boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }
    bool ended() const { return ended_.load(); }

    boost::asio::awaitable<void> wait() {
        if (ended_.load()) co_return;
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

private:
    boost::asio::steady_timer timer_;
    std::atomic<bool> ended_{false};
};

// `op`, or none when `end` comes first (the operation is then cancelled).
template <typename T>
boost::asio::awaitable<std::optional<T>> unless_ended(EndSignal& end, boost::asio::awaitable<T> op) {
    auto r = co_await race(std::move(op), end.wait());
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

}  // namespace vtr::runtime
