#include "tunnel/socket_readiness.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "platform/os_error.hpp"

namespace vtr::tunnel {

namespace asio = boost::asio;

Result<std::shared_ptr<SocketReadiness>> SocketReadiness::create(const asio::any_io_executor& executor, int fd) {
    int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return platform::os_error(errno);
    // Registered without events: nothing is reported until the first wait.
    epoll_event ev{};
    ev.data.fd = fd;
    if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        ::close(set);
        return platform::os_error(err);
    }
    return std::make_shared<SocketReadiness>(Private{}, executor, set, fd);
}

SocketReadiness::SocketReadiness(Private, const asio::any_io_executor& executor, int epoll_fd, int fd)
    : fd_(fd), set_(executor, epoll_fd) {}

void SocketReadiness::wait_readable(Handler handler) {
    readable_ = std::move(handler);
    if (closed_) return fail_waits(asio::error::operation_aborted);
    arm();
}

void SocketReadiness::wait_writable(Handler handler) {
    writable_ = std::move(handler);
    if (closed_) return fail_waits(asio::error::operation_aborted);
    arm();
}

void SocketReadiness::close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ignored;
    set_.close(ignored);
    fail_waits(asio::error::operation_aborted);
}

// Later, never inside the call that failed: a handler may wait again.
void SocketReadiness::fail_waits(boost::system::error_code ec) {
    for (Handler* h : {&readable_, &writable_})
        if (*h) asio::post(set_.get_executor(), [h = std::exchange(*h, nullptr), ec] { h(ec); });
}

// One event at most, then the socket is quiet in the set until armed again;
// the set itself becomes readable in the reactor when that event is there.
void SocketReadiness::arm() {
    epoll_event ev{};
    ev.events = EPOLLONESHOT | (readable_ ? EPOLLIN : 0u) | (writable_ ? EPOLLOUT : 0u);
    ev.data.fd = fd_;
    if (::epoll_ctl(set_.native_handle(), EPOLL_CTL_MOD, fd_, &ev) != 0) {
        // Only a closed socket or set gets here; the waiters learn of it.
        return fail_waits(boost::system::error_code(errno, boost::system::system_category()));
    }
    if (waiting_) return;
    waiting_ = true;
    set_.async_wait(asio::posix::stream_descriptor::wait_read,
                    [self = shared_from_this()](boost::system::error_code ec) { self->on_ready(ec); });
}

void SocketReadiness::on_ready(boost::system::error_code ec) {
    waiting_ = false;
    if (closed_) return;
    std::uint32_t fired = 0;
    if (!ec) {
        epoll_event ev{};
        int n = ::epoll_wait(set_.native_handle(), &ev, 1, 0);
        if (n > 0) fired = ev.events;
    }
    // Errors and hang-ups go to every waiter: a read or send shows what they are.
    const std::uint32_t broken = EPOLLERR | EPOLLHUP;
    Handler read_done, write_done;
    if (ec || (fired & (EPOLLIN | broken))) read_done = std::exchange(readable_, nullptr);
    if (ec || (fired & (EPOLLOUT | broken))) write_done = std::exchange(writable_, nullptr);
    if (!ec && (readable_ || writable_)) arm();
    if (read_done) read_done(ec);
    if (write_done) write_done(ec);
}

}  // namespace vtr::tunnel
