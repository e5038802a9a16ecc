// with_deadline: an operation raced against a timer.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "runtime/race.hpp"

namespace vtr::camera {

// Runs `op` with a deadline; none when the time ran out first. The
// operation is then cancelled, so it must be one that Asio can cancel (every
// device link's read and write is).
template <typename T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> op, std::chrono::milliseconds limit) {
    return runtime::with_timeout(std::move(op), limit);
}

}  // namespace vtr::camera
