// The one way the program makes Asio sockets: every descriptor is created
// with close-on-exec (SOCK_CLOEXEC, accept4), so no child process (the
// camera windows' web processes, the VPN service's launcher, the helper
// programs) inherits one. Asio's own open() and async_accept() set no such
// flag, and setting it afterwards leaves a window in which another thread's
// spawn copies the descriptor.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vtr::runtime {

// Opens `socket` (closed before) for `protocol` with close-on-exec.
template <typename Socket>
boost::system::error_code open_socket(Socket& socket, const typename Socket::protocol_type& protocol) {
    boost::system::error_code ec;
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

// Waits for and takes the next connection of `acceptor` with close-on-exec,
// as a socket on `ex` (a named executor that outlives the wait); `peer` is
// its other end. Errors are the system's (EINVAL once the listener was shut
// down).
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_socket(
    boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::any_io_executor& ex,
    boost::asio::ip::tcp::endpoint& peer);

// Opens `socket` with close-on-exec when it is not open yet, then connects it
// to `target` (taken by value: the coroutine outlives a caller's temporary).
boost::asio::awaitable<boost::system::error_code> connect_socket(boost::asio::ip::tcp::socket& socket,
                                                                 boost::asio::ip::tcp::endpoint target);

}  // namespace vtr::runtime
