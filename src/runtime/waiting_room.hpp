// The connections of one listener that wait for their request (or upgrade),
// oldest first. A full room makes its oldest give way to a newcomer: idle
// connections, renewed as often as they like, can never keep a real client
// out, and they never hold more than kMaxWaiting descriptors of a listener.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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

inline constexpr std::size_t kMaxWaiting = 16;

// What ends the wait of one connection: its deadline, which is also brought
// forward when newer connections push it out.
struct Waiter {
    Waiter(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit) : deadline(ex, limit) {}
    // Used only on the connection's own executor.
    boost::asio::steady_timer deadline;
    std::atomic<bool> pushed_out{false};
};

class WaitingRoom {
public:
    void enter(std::shared_ptr<Waiter> w) {
        std::shared_ptr<Waiter> oldest;
        {
            std::lock_guard lock(mutex_);
            if (waiting_.size() >= kMaxWaiting) {
                oldest = std::move(waiting_.front());
                waiting_.pop_front();
            }
            waiting_.push_back(std::move(w));
        }
        if (!oldest) return;
        oldest->pushed_out = true;
        // Expiring instead of cancelling also ends a wait not begun yet.
        boost::asio::post(oldest->deadline.get_executor(),
                          [oldest] { oldest->deadline.expires_at(boost::asio::steady_timer::time_point::min()); });
    }
    void leave(const std::shared_ptr<Waiter>& w) {
        std::lock_guard lock(mutex_);
        if (auto it = std::find(waiting_.begin(), waiting_.end(), w); it != waiting_.end()) waiting_.erase(it);
    }

private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

// A connection's place in the waiting room (none for a connection served on
// its own), given back when its wait has ended, whichever way. The deadline
// runs from the slot's making; `ex` is the connection's executor.
class WaitingSlot {
public:
    WaitingSlot(std::shared_ptr<WaitingRoom> room, const boost::asio::any_io_executor& ex,
                std::chrono::milliseconds limit)
        : room_(std::move(room)), waiter_(std::make_shared<Waiter>(ex, limit)) {
        if (room_) room_->enter(waiter_);
    }
    WaitingSlot(WaitingSlot&& o) noexcept : room_(std::move(o.room_)), waiter_(std::move(o.waiter_)) {}
    WaitingSlot& operator=(WaitingSlot&&) = delete;
    ~WaitingSlot() { release(); }

    boost::asio::steady_timer& deadline() { return waiter_->deadline; }
    bool pushed_out() const { return waiter_->pushed_out; }
    void release() {
        if (room_) std::exchange(room_, nullptr)->leave(waiter_);
    }

    // `op` (reading the request), or none when the deadline came first or
    // newer connections pushed this one out; the place is given back either way.
    template <typename T>
    boost::asio::awaitable<std::optional<RaceValue<T>>> until_deadline(boost::asio::awaitable<T> op) {
        auto r = co_await race(std::move(op), deadline().async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
        release();
        if (r.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(r));
    }

private:
    std::shared_ptr<WaitingRoom> room_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace vtr::runtime
