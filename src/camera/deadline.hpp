// with_deadline: an operation raced against a timer.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vtr::camera {

// Runs `op` with a deadline; none when the time ran out first. The
// operation is then cancelled, so it must be one that Asio can cancel (every
// device link's read and write is).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op, std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

}  // namespace vtr::camera
