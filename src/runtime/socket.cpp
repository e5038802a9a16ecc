#include "runtime/socket.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vtr::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

// Only named objects meet the co_await and co_return here, as everywhere
// g++ 12 compiles coroutines: it destroys some temporaries of such
// expressions twice.
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_socket(tcp::acceptor& acceptor,
                                                                                  const asio::any_io_executor& ex,
                                                                                  tcp::endpoint& peer) {
    tcp::socket socket(ex);
    boost::system::error_code ec;
    acceptor.non_blocking(true, ec);
    while (!ec) {
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from), &from_size,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            peer.resize(from_size);
            std::memcpy(peer.data(), &from, std::min<std::size_t>(from_size, peer.capacity()));
            socket.assign(from.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
            if (ec) ::close(fd);
            break;
        }
        // A connection that was reset while it waited in the backlog is skipped.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            ec.assign(errno, boost::system::system_category());
            break;
        }
        auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        ec = waited;
    }
    std::tuple<boost::system::error_code, tcp::socket> out(ec, std::move(socket));
    co_return out;
}

asio::awaitable<boost::system::error_code> connect_socket(tcp::socket& socket, tcp::endpoint target) {
    if (!socket.is_open())
        if (auto ec = open_socket(socket, target.protocol())) co_return ec;
    auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

}  // namespace vtr::runtime
