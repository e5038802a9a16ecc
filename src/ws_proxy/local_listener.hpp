// The loopback listeners of the VNC ends and the accept loop they share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "error/error.hpp"
#include "ws_proxy/listener.hpp"

namespace vtr::ws_proxy {

struct LocalListener {
    boost::asio::ip::tcp::acceptor acceptor;
    uint16_t port = 0;
    std::shared_ptr<ListenerStop> stop;
};

// A listener on "127.0.0.1:0" (the system picks the port); errors are the
// system's text.
Result<LocalListener> bind_local_listener(const boost::asio::any_io_executor& ex);

// The executor of every bridge and relay: one I/O thread of their own. On
// the shared multi-threaded runtime each completed socket operation is handed
// to another worker thread, which on loopback costs about half of the
// throughput (bench/vnc); one thread carries well over 1 GB/s.
boost::asio::any_io_executor relay_executor();

// Accepts connections until the listener is stopped or accepting fails, and
// hands each, on a strand of relay_executor(), to `serve` without waiting for it. The
// listener closes when the loop ends. When the system has no descriptor or
// memory left (EMFILE, ENFILE, ENOBUFS, ENOMEM) the loop waits
// `resource_pause` and tries again instead of ending.
using ServeConnection = std::function<void(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint)>;
boost::asio::awaitable<void> accept_connections(LocalListener listener, ServeConnection serve,
                                                std::chrono::milliseconds resource_pause);

}  // namespace vtr::ws_proxy
