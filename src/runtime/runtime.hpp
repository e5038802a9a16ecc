// The asynchronous runtime: one io_context with one worker thread per logical
// processor (VANTIRO_WORKER_THREADS sets another count), created on first
// use and living until the process ends, and a small pool for blocking work
// (key derivation, file encryption).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace vtr::runtime {

boost::asio::io_context& runtime();
boost::asio::thread_pool& blocking_pool();

// One thread of its own for the packet path: the user-space stack, every
// tunnel's socket and timers, and the local relays to the viewer. Bytes then
// move between socket, engine, stack and relay without changing threads,
// which the shared runtime would make them do at every step.
boost::asio::io_context& network_thread();

}  // namespace vtr::runtime
