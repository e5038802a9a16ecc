/*
 * Runs coroutines against each other on the program's runtime and checks what the racing helpers
 * promise: one winner, a cancelled loser that has ended before the caller goes on, and exceptions
 * that reach the caller only from the side that decides the outcome. The test thread starts a
 * coroutine and blocks on a future for its result. Waits of one hour stand for sides that end only
 * by cancellation, so a missing cancellation shows as a hanging test.
 */
#include "runtime/race.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.hpp"

namespace vtr::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Socket = asio::local::stream_protocol::socket;
// Operations with this token return their error code in a tuple instead of throwing, so a
// cancelled wait ends normally. Where a test wants the throw, it uses use_awaitable.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <typename T>
T run_on_runtime(asio::awaitable<T> task) {
    // get() blocks the calling thread and rethrows what the coroutine threw. Call it from the test
    // thread only: on a runtime thread it would hold up a thread the task may need.
    return asio::co_spawn(runtime(), std::move(task), asio::use_future).get();
}

// One round of each shape the program races, each meant to let both sides
// finish at nearly the same moment on the runtime's threads: a read against
// a timer that runs out as the byte arrives, two reads fed at once, and a
// side that has finished before the other even waits.
asio::awaitable<int> churn_round(int round) {
    auto ex = co_await asio::this_coro::executor;
    // Two connected pairs: a byte written to b arrives at a, one written to d arrives at c.
    struct Pairs {
        explicit Pairs(const asio::any_io_executor& ex) : a(ex), b(ex), c(ex), d(ex) {
            asio::local::connect_pair(a, b);
            asio::local::connect_pair(c, d);
        }
        Socket a, b, c, d;
    };
    // The writers run on other threads and may outlive the round's race.
    auto p = std::make_shared<Pairs>(ex);
    // The copy of p in the lambda keeps the sockets alive until the posted write has run. Its
    // error is dropped, as only the timing matters.
    auto send = [p](Socket Pairs::*to) {
        static const char byte = 'x';
        boost::system::error_code ec;
        asio::write((*p).*to, asio::buffer(&byte, 1), ec);
    };
    std::array<char, 1> got{}, got2{};
    // Sum of the winners' indexes; churn() ignores it, because either side may rightly win.
    int wins = 0;

    asio::post(ex, [send] { send(&Pairs::b); });
    // Sweeps the timer over 0 to 39 microseconds, round 41 giving 1, so that it runs out before,
    // with and after the byte's arrival.
    asio::steady_timer timer(ex, std::chrono::microseconds(round % 40));
    auto r1 = co_await race(p->a.async_read_some(asio::buffer(got), kTuple), timer.async_wait(kTuple));
    wins += static_cast<int>(r1.index());

    asio::post(ex, [send] { send(&Pairs::b); });
    asio::post(ex, [send] { send(&Pairs::d); });
    // If the timer won above, its byte can still be waiting in a and complete this read at once.
    auto r2 = co_await race(p->a.async_read_some(asio::buffer(got), kTuple),
                            p->c.async_read_some(asio::buffer(got2), kTuple));
    wins += static_cast<int>(r2.index());

    asio::steady_timer zero(ex, 0s), later(ex, 0s);
    auto r3 = co_await race(zero.async_wait(kTuple), later.async_wait(kTuple));
    wins += static_cast<int>(r3.index());
    co_return wins;
}

asio::awaitable<void> churn(int rounds) {
    // Rounds of one task follow each other; the load on the threads comes from many tasks at once.
    for (int i = 0; i < rounds; ++i) co_await churn_round(i);
}

// Under Asio's `||` this aborts the process within a few thousand rounds
// ("co_await: Operation canceled" escaping co_spawn); here every round ends.
TEST(Race, ChurnOnTheRuntimeThreadsNeverEndsTheProcess) {
    // 16 tasks of 400 rounds with three races each make 19200 races.
    constexpr int kTasks = 16, kRounds = 400;
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < kTasks; ++t) tasks.push_back(asio::co_spawn(runtime(), churn(kRounds), asio::use_future));
    for (auto& f : tasks) EXPECT_NO_THROW(f.get());
}

TEST(Race, WinnerGivesTheResultAndTheLoserIsCancelled) {
    auto outcome = run_on_runtime([]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer soon(ex, 1ms), never(ex, 1h);
        boost::system::error_code loser_ec;
        // The loser writes loser_ec in the caller's frame, and the caller reads it right after the
        // race. That works only because race() returns after the loser has ended too. The 7 it
        // still returns is dropped.
        auto r = co_await race(soon.async_wait(kTuple), [&]() -> asio::awaitable<int> {
            auto [ec] = co_await never.async_wait(kTuple);
            loser_ec = ec;
            co_return 7;
        }());
        co_return std::to_string(r.index()) + " " + (loser_ec == asio::error::operation_aborted ? "aborted" : "not");
    }());
    EXPECT_EQ(outcome, "0 aborted");
}

TEST(Race, ExceptionsOfTheWinnerReachTheCallerAndThoseOfTheLoserDoNot) {
    // The co_return that is never reached makes this a coroutine. Without it the exception would
    // leave the call itself, before race() had begun.
    auto thrower = []() -> asio::awaitable<void> {
        throw std::runtime_error("kaputt");
        co_return;
    };
    auto waiter = []() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(asio::use_awaitable);  // throws when cancelled
        co_return 1;
    };
    EXPECT_THROW(run_on_runtime(race(thrower(), waiter())), std::runtime_error);

    auto quick = []() -> asio::awaitable<int> { co_return 5; };
    // Here the loser throws, since its cancelled wait uses use_awaitable, yet the caller gets the
    // 5 of side 1.
    auto r = run_on_runtime(race(waiter(), quick()));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_EQ(std::get<1>(r), 5);
}

// Waits until it is cancelled, then completes inside the cancellation, as
// Beast's suspended WebSocket operations do.
template <typename Token>
auto until_cancelled(Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [](auto handler) {
            // Taken before the handler is moved away in the next line, as the slot is looked up
            // through it.
            auto slot = asio::get_associated_cancellation_slot(handler);
            // The optional marks whether the handler is still to be called: a second cancellation
            // finds it empty and returns, so it completes once.
            auto held = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
            slot.assign([held](asio::cancellation_type) {
                if (!*held) return;
                // The handler is moved to a local and the holder emptied before the call, because
                // the call may resume the waiting coroutine and with it clear the slot that owns
                // this lambda.
                auto h = std::move(**held);
                held->reset();
                std::move(h)(asio::error::operation_aborted);
            });
        },
        token);
}

TEST(Race, ASideThatEndsInsideItsCancellationEndsTheRaceOnce) {
    auto winner = run_on_runtime([]() -> asio::awaitable<std::size_t> {
        asio::steady_timer soon(co_await asio::this_coro::executor, 1ms);
        // Side 0 ends only while the race is cancelling it, after the timer has won. This nested
        // completion must neither change the winner nor finish the race again.
        auto r = co_await race(until_cancelled(kTuple), soon.async_wait(kTuple));
        co_return r.index();
    }());
    EXPECT_EQ(winner, 1u);
}

TEST(Both, GivesBothValuesOrTheExceptionAfterCancellingTheOther) {
    auto after = [](std::chrono::milliseconds d, int v) -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(asio::use_awaitable);  // throws when cancelled
        co_return v;
    };
    // The second side finishes first, yet the values keep the order of the arguments.
    auto both_values = run_on_runtime(both(after(5ms, 1), after(1ms, 2)));
    EXPECT_EQ(both_values, std::make_tuple(1, 2));

    std::atomic<bool> cancelled{false};
    auto long_wait = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        auto [ec] = co_await t.async_wait(kTuple);
        cancelled = ec == asio::error::operation_aborted;
    };
    auto thrower = []() -> asio::awaitable<int> {
        throw std::runtime_error("kaputt");
        co_return 0;
    };
    EXPECT_THROW(run_on_runtime(both(long_wait(), thrower())), std::runtime_error);
    // Readable at once because both() rethrows only after the cancelled side has ended.
    EXPECT_TRUE(cancelled);
}

// A race still waiting when its executor goes (a task the program never
// awaited, at its end) is freed with it, the caller's coroutine included.
TEST(Race, AWaitingRaceIsFreedWithItsExecutor) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        // A context of its own, since the test has to destroy it while the race is waiting.
        asio::io_context io;
        auto never = []() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            co_await t.async_wait(kTuple);
        };
        // The token lives in the caller's frame.
        auto caller = [&](std::shared_ptr<int> keep) -> asio::awaitable<void> {
            co_await race(never(), never());
            keep.reset();
        };
        // Moving the token leaves the coroutine frame as its sole owner, so watch expires only if
        // that frame is destroyed.
        asio::co_spawn(io, caller(std::move(token)), asio::detached);
        // Long enough to reach the waits, far too short for them to end, so keep.reset() is not
        // what frees the token.
        io.run_for(20ms);
    }
    EXPECT_TRUE(watch.expired());
}

TEST(Race, WithTimeoutGivesTheValueOrNothing) {
    auto slow = []() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        co_await t.async_wait(kTuple);
        co_return 1;
    };
    auto fast = []() -> asio::awaitable<int> { co_return 2; };
    // Once cancelled, slow() still returns 1, but the time limit has won and that value is
    // dropped.
    EXPECT_EQ(run_on_runtime(with_timeout(slow(), 5ms)), std::nullopt);
    EXPECT_EQ(run_on_runtime(with_timeout(fast(), 1h)), std::optional<int>(2));
}

TEST(Race, CancellingTheCallerCancelsBothSides) {
    std::atomic<int> aborted{0};
    auto side = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1h);
        auto [ec] = co_await t.async_wait(kTuple);
        if (ec == asio::error::operation_aborted) ++aborted;
    };
    // The time limit cancels the race, which has to pass this on to both sides; one left out would
    // wait its hour.
    auto r = run_on_runtime(with_timeout(race(side(), side()), 5ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(aborted.load(), 2);
}

}  // namespace
}  // namespace vtr::runtime
