// Waits for a socket to become readable or writable, with one wake-up of the
// thread per wait.
//
// A socket that Asio's reactor holds wakes the thread at every datagram that
// arrives, whether or not anything waits for it: the reactor watches its
// descriptors edge-triggered all the time. While the tunnel lets a stream's
// datagrams gather for a moment, those wake-ups were most of the network
// thread's sleeps and cost as much as the work itself. Here the socket sits
// in an epoll set of its own, armed for one event per wait (EPOLLONESHOT),
// and only that set is in the reactor: between waits, arrivals cost nothing.
//
// Everything runs on the executor given (a strand); the socket itself stays
// the caller's and must stay open while waits are pending.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include "error/error.hpp"

namespace vtr::tunnel {

class SocketReadiness : public std::enable_shared_from_this<SocketReadiness> {
public:
    using Handler = std::function<void(boost::system::error_code)>;

    static Result<std::shared_ptr<SocketReadiness>> create(const boost::asio::any_io_executor& executor, int fd);

    // Calls `handler` once, when the socket can be read (or has an error to
    // report). A second wait replaces a pending one without calling it.
    void wait_readable(Handler handler);
    // The same as an Asio operation, for coroutines:
    // co_await ready->async_wait_readable(asio::as_tuple(asio::use_awaitable)).
    template <typename Token>
    auto async_wait_readable(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) {
                // std::function wants a copyable callable; the handler moves only.
                auto held = std::make_shared<decltype(handler)>(std::move(handler));
                wait_readable([held](boost::system::error_code ec) {
                    boost::asio::dispatch(boost::asio::append(std::move(*held), ec));
                });
            },
            token);
    }
    // The same for room in the socket's send buffer.
    void wait_writable(Handler handler);
    // Pending waits complete with operation_aborted; no wait starts after it.
    void close();

private:
    struct Private {};

public:
    SocketReadiness(Private, const boost::asio::any_io_executor& executor, int epoll_fd, int fd);

private:
    void arm();
    void on_ready(boost::system::error_code ec);
    void fail_waits(boost::system::error_code ec);

    int fd_;
    boost::asio::posix::stream_descriptor set_;  // the epoll set, owned
    Handler readable_, writable_;
    bool waiting_ = false;  // on the set, in the reactor
    bool closed_ = false;
};

}  // namespace vtr::tunnel
