// A FIFO asynchronous mutex over a value, for locks that are held across
// waits (the connection lock, the service lock). Waiters are served in the
// order they asked; unlocking hands the lock straight to the next waiter.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <functional>
#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vtr::runtime {

template <typename T>
class AsyncMutex {
public:
    // Holds the lock while it lives; gives access to the value.
    class Guard {
    public:
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() { release(); }

        T& operator*() const { return m_->value_; }
        T* operator->() const { return &m_->value_; }
        void release() {
            if (m_) std::exchange(m_, nullptr)->unlock();
        }

    private:
        AsyncMutex* m_;
    };

    template <typename... A>
    explicit AsyncMutex(A&&... a) : value_(std::forward<A>(a)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    boost::asio::awaitable<Guard> lock() {
        co_await async_acquire(boost::asio::use_awaitable);
        co_return Guard(this);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard l(m_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

private:
    template <typename Token>
    auto async_acquire(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [this](auto handler) {
                // Resumes the waiter on its own executor, never inline.
                auto ex = boost::asio::get_associated_executor(handler);
                auto h = std::make_shared<decltype(handler)>(std::move(handler));
                std::function<void()> resume = [ex, h] { boost::asio::post(ex, [h] { std::move (*h)(); }); };
                std::unique_lock l(m_);
                if (!locked_) {
                    locked_ = true;
                    l.unlock();
                    resume();
                } else {
                    waiters_.push_back(std::move(resume));
                }
            },
            token);
    }

    void unlock() {
        std::unique_lock l(m_);
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        auto next = std::move(waiters_.front());
        waiters_.pop_front();
        l.unlock();
        next();
    }

    std::mutex m_;
    bool locked_ = false;
    std::deque<std::function<void()>> waiters_;
    T value_;
};

// A plain mutex over a value, held only for one take or replace.
template <typename T>
class Locked {
public:
    template <typename F>
    auto with(F&& f) {
        std::lock_guard l(m_);
        return f(value_);
    }
    T take() {
        std::lock_guard l(m_);
        return std::exchange(value_, T{});
    }
    void replace(T v) {
        std::lock_guard l(m_);
        value_ = std::move(v);
    }

private:
    std::mutex m_;
    T value_{};
};

}  // namespace vtr::runtime
