// The loopback listeners of the local ends (the VNC viewers' ports, the
// camera proxies) and the accept loop they share: the one place that decides
// who gets in and how many may wait.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "error/error.hpp"
#include "runtime/waiting_room.hpp"

namespace vtr::runtime {

// Shared by one accept loop and the session that owns it. stop() makes the
// listening socket refuse connections before it returns (shutdown on a
// listening socket leaves the listen state at once), which also ends the
// loop's pending accept. The descriptor stays open until the loop lets go of
// it, so stop() never touches a number the system has handed out again.
class ListenerStop {
public:
    explicit ListenerStop(int fd) : fd_(fd) {}

    void stop() {
        std::lock_guard lock(m_);
        stopped_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    bool stopped() const {
        std::lock_guard lock(m_);
        return stopped_;
    }
    // Called by the loop before it closes the descriptor.
    void release() {
        std::lock_guard lock(m_);
        fd_ = -1;
    }

private:
    mutable std::mutex m_;
    int fd_;
    bool stopped_ = false;
};

// The handle of one accept-loop task: dropping it aborts the task.
class TaskHandle {
public:
    explicit TaskHandle(std::function<void()> abort) : abort_(std::move(abort)) {}
    explicit TaskHandle(std::shared_ptr<ListenerStop> stop) : abort_([stop] { stop->stop(); }) {}
    TaskHandle(TaskHandle&& o) noexcept : abort_(std::exchange(o.abort_, nullptr)) {}
    TaskHandle& operator=(TaskHandle&& o) noexcept {
        if (this != &o) {
            abort();
            abort_ = std::exchange(o.abort_, nullptr);
        }
        return *this;
    }
    ~TaskHandle() { abort(); }

    void abort() {
        if (abort_) std::exchange(abort_, nullptr)();
    }

private:
    std::function<void()> abort_;
};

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

// What one listener's accept loop is told.
struct AcceptRules {
    // The logger and the words of a refusal's warning, "{what} von {peer}: {why}".
    std::string_view log_target;
    std::string what;
    // When the system has no descriptor or memory left, accepting is tried
    // again after this.
    std::chrono::milliseconds resource_pause{100};
    // How long an admitted connection may wait for its request (or upgrade)
    // before its slot expires; at most kMaxWaiting wait at a time.
    std::chrono::milliseconds waiting_limit{5000};
};

// Accepts connections until the listener is stopped or accepting fails, and
// hands each, on a strand of relay_executor(), to `serve` without waiting for
// it, with its place among the waiting connections. Only connections of the
// user this process runs as are handed on (admit_same_user): others are
// closed at once and counted, with a warning at most every
// kRefusalLogInterval. The listener closes when the loop ends. When the
// system has no descriptor or memory left (EMFILE, ENFILE, ENOBUFS, ENOMEM)
// the loop waits `resource_pause` and tries again instead of ending.
using ServeConnection = std::function<void(boost::asio::ip::tcp::socket, boost::asio::ip::tcp::endpoint, WaitingSlot)>;
boost::asio::awaitable<void> accept_connections(LocalListener listener, ServeConnection serve, AcceptRules rules);

}  // namespace vtr::runtime
