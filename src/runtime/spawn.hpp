// spawn_task: the one way to start a coroutine that nobody awaits.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace vtr::runtime {

// Logs an exception that escaped the task `name`, at error level.
void report_task_end(const std::string& name, std::exception_ptr e);

// Starts `task` (an awaitable, or a callable that returns one and is kept
// alive while it runs) on `ex` without waiting for it. An exception that
// escapes the task ends that task alone: it is logged with `name`, and the
// process goes on.
template <typename Task>
void spawn_task(const boost::asio::any_io_executor& ex, std::string name, Task&& task) {
    boost::asio::co_spawn(ex, std::forward<Task>(task), [name = std::move(name)](std::exception_ptr e) {
        if (e) report_task_end(name, e);
    });
}

}  // namespace vtr::runtime
