// race and both: two operations side by side. race: the first to finish
// gives the result and the other is cancelled and awaited; both: each runs
// to its end. The one way to run operations side by side in this program:
// Asio's awaitable `||` and `&&` must not be used.
//
// Why not `||`: Boost 1.81 starts each side with co_spawn, whose entry point
// co_awaits twice outside the try block that catches the side's exceptions:
// on its way in (when the side's start was queued behind the other side's
// completion on another thread) and on its way out (a post). When the race
// cancels the losing side at either moment, that co_await finds the
// cancellation state set, throws operation_aborted past everything and ends
// the process. `||` also delivers the cancellation on whichever thread the
// winner finished on, which on the multi-threaded runtime can be another
// than the one the loser runs on.
//
// Here both sides run on one strand, where all of the race's bookkeeping
// happens too. A side is cancelled only once it runs (one that the other
// side beat to it is not started at all), through a signal of the race's
// own, and its wrapper catches everything the side throws and switches the
// cancellation check off before handing its outcome back, so co_spawn's
// last step cannot throw either. Results are values; the winner's
// exception, if it threw, is rethrown to the caller.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace vtr::runtime {

// What a side of a race gives: its value, or std::monostate for a side that
// returns nothing.
template <typename T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// An executor that runs one handler at a time: the caller's own where it is
// a strand already, else a new strand of it.
inline boost::asio::any_io_executor serial_executor(const boost::asio::any_io_executor& ex) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (ex.target<boost::asio::strand<IoExecutor>>() || ex.target<boost::asio::strand<boost::asio::any_io_executor>>())
        return ex;
    return boost::asio::make_strand(ex);
}

// The shared state of race (All = false: the first side to finish ends the
// other) and both (All = true: both run to their end, unless one throws).
// Everything in it happens on the strand.
template <bool All, typename A, typename B>
class SideBySide : public std::enable_shared_from_this<SideBySide<All, A, B>> {
public:
    using Value =
        std::conditional_t<All, std::tuple<RaceValue<A>, RaceValue<B>>, std::variant<RaceValue<A>, RaceValue<B>>>;
    using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::optional<Value>)>;

    SideBySide(boost::asio::any_io_executor caller, boost::asio::awaitable<A> a, boost::asio::awaitable<B> b)
        : caller_(caller), strand_(serial_executor(caller)), a_(std::move(a)), b_(std::move(b)) {}

    const boost::asio::any_io_executor& strand() const { return strand_; }

    void start(Handler handler) {
        handler_.emplace(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            // Weak: the caller's slot lives in the caller's coroutine, which
            // the state owns through handler_ until it completes.
            slot.assign([weak = this->weak_from_this(), strand = strand_](boost::asio::cancellation_type type) {
                boost::asio::dispatch(strand, [weak, type] {
                    if (auto self = weak.lock()) {
                        self->cancel(0, type);
                        self->cancel(1, type);
                    }
                });
            });
        }
        spawn<0>(std::move(a_));
        spawn<1>(std::move(b_));
    }

private:
    template <std::size_t I, typename T>
    void spawn(boost::asio::awaitable<T> side) {
        auto self = this->shared_from_this();
        boost::asio::co_spawn(strand_, run_side<I>(self, std::move(side)),
                              boost::asio::bind_cancellation_slot(
                                  signals_[I].slot(), [self](std::exception_ptr e) { self->side_done(I, e); }));
    }

    template <std::size_t I, typename T>
    static boost::asio::awaitable<void> run_side(std::shared_ptr<SideBySide> self, boost::asio::awaitable<T> side) {
        if (!self->cancel_wanted_[I]) {
            self->running_[I] = true;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(side);
                    std::get<I>(self->values_).emplace();
                } else {
                    std::get<I>(self->values_).emplace(co_await std::move(side));
                }
            } catch (...) {
                self->errors_[I] = std::current_exception();
            }
            self->running_[I] = false;
            if (self->first_ < 0) self->first_ = I;
        }
        // The flag belongs to the whole coroutine thread, co_spawn's entry
        // point included; nothing of the side runs after this.
        co_await boost::asio::this_coro::throw_if_cancelled(false);
    }

    // Asks side `i` to end: a running side through its signal, one not yet
    // started by not starting it.
    void cancel(std::size_t i, boost::asio::cancellation_type type) {
        if (done_[i]) return;
        cancel_wanted_[i] = true;
        if (running_[i]) signals_[i].emit(type);
    }

    void side_done(std::size_t i, std::exception_ptr fault) {
        done_[i] = true;
        // run_side catches what its side throws; anything else is a fault of
        // the runtime and goes to the caller.
        if (fault && !runtime_fault_) runtime_fault_ = fault;
        const bool ends_other = All ? errors_[i] != nullptr : first_ == static_cast<int>(i);
        if (ends_other) cancel(1 - i, boost::asio::cancellation_type::terminal);
        // An operation may complete inside its cancellation, and co_spawn
        // dispatches its side's end on the strand: the other side's
        // side_done has then run within cancel() and completed the race.
        if (!done_[0] || !done_[1] || !handler_) return;

        Handler h = std::move(*handler_);
        handler_.reset();
        auto slot = boost::asio::get_associated_cancellation_slot(h);
        if (slot.is_connected()) slot.clear();
        std::exception_ptr e = runtime_fault_;
        std::optional<Value> v;
        if (!e) e = outcome(v);
        // Posted, not run here: the caller must not resume inside this
        // function, on the race's strand, while the state is still in use.
        boost::asio::post(caller_,
                          [h = std::move(h), e, v = std::move(v)]() mutable { std::move(h)(e, std::move(v)); });
    }

    std::exception_ptr outcome(std::optional<Value>& v) {
        auto& [va, vb] = values_;
        // The first side to finish decides when it threw.
        if (first_ >= 0 && errors_[first_]) return errors_[first_];
        if constexpr (All) {
            if (errors_[0] || errors_[1]) return errors_[0] ? errors_[0] : errors_[1];
            if (va && vb) {
                v.emplace(std::move(*va), std::move(*vb));
                return nullptr;
            }
        } else {
            if (first_ == 0 && va) {
                v.emplace(std::in_place_index<0>, std::move(*va));
                return nullptr;
            }
            if (first_ == 1 && vb) {
                v.emplace(std::in_place_index<1>, std::move(*vb));
                return nullptr;
            }
        }
        // Neither side ran: the caller was cancelled before they started.
        return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted, "co_await"));
    }

    boost::asio::any_io_executor caller_, strand_;
    boost::asio::awaitable<A> a_;
    boost::asio::awaitable<B> b_;
    std::optional<Handler> handler_;
    std::array<boost::asio::cancellation_signal, 2> signals_;
    std::array<bool, 2> running_{}, cancel_wanted_{}, done_{};
    int first_ = -1;
    std::tuple<std::optional<RaceValue<A>>, std::optional<RaceValue<B>>> values_;
    std::array<std::exception_ptr, 2> errors_;
    std::exception_ptr runtime_fault_;
};

template <bool All, typename A, typename B>
boost::asio::awaitable<typename SideBySide<All, A, B>::Value> side_by_side(boost::asio::awaitable<A> a,
                                                                           boost::asio::awaitable<B> b) {
    namespace asio = boost::asio;
    using State = SideBySide<All, A, B>;
    // The state is owned by the sides from their start on, and through it the
    // waiting caller; the caller's frame keeps no reference, or a caller
    // destroyed with its executor would keep the sides, and they it.
    // Named before the co_await: g++ 12 destroys a temporary in a co_await
    // expression twice.
    auto caller = co_await asio::this_coro::executor;
    auto start = [state = std::make_shared<State>(caller, std::move(a), std::move(b))](auto handler) mutable {
        auto s = std::move(state);
        auto strand = s->strand();
        asio::dispatch(strand, [s = std::move(s), h = typename State::Handler(std::move(handler))]() mutable {
            s->start(std::move(h));
        });
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<typename State::Value>)>(
        std::move(start), asio::use_awaitable);
    co_return std::move(*result);
}

}  // namespace detail

// Runs `a` and `b` until the first finishes, cancels the other and waits for
// it; the result holds the winner's value at index 0 (`a`) or 1 (`b`). Both
// sides must end when cancelled (every socket, timer and device-link
// operation does). Cancelling the caller cancels both.
template <typename A, typename B>
boost::asio::awaitable<std::variant<RaceValue<A>, RaceValue<B>>> race(boost::asio::awaitable<A> a,
                                                                      boost::asio::awaitable<B> b) {
    return detail::side_by_side<false>(std::move(a), std::move(b));
}

// Runs `a` and `b` side by side until both have finished and gives both
// values. When one throws, the other is cancelled, and the exception reaches
// the caller once both have ended.
template <typename A, typename B>
boost::asio::awaitable<std::tuple<RaceValue<A>, RaceValue<B>>> both(boost::asio::awaitable<A> a,
                                                                    boost::asio::awaitable<B> b) {
    return detail::side_by_side<true>(std::move(a), std::move(b));
}

// `op` with a time limit: its value, or none when `limit` ran out first (the
// operation is then cancelled).
template <typename T>
boost::asio::awaitable<std::optional<RaceValue<T>>> with_timeout(boost::asio::awaitable<T> op,
                                                                 std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto r = co_await race(std::move(op), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(r));
}

}  // namespace vtr::runtime
