// Listeners of the local VNC ends and the handle that stops their accept loop.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vtr::ws_proxy {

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

}  // namespace vtr::ws_proxy
