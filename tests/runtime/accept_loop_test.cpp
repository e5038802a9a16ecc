// The listeners' rules in one place: sockets with close-on-exec, other users
// refused before they are served, refusals logged in few lines.
#include "runtime/accept_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "rfb_diag/log_capture.hpp"
#include "runtime/refusal_log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/socket.hpp"
#include "testbed/loopback.hpp"
#include "testbed/other_user.hpp"

namespace vtr::runtime {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

template <typename P>
bool eventually(P pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(RefusalLogTest, OneLineAnIntervalCarryingTheRefusalsSinceTheLast) {
    auto t = std::chrono::steady_clock::time_point{};
    RefusalLog log(5s, [&] { return t; });
    struct Step {
        std::chrono::milliseconds at;
        std::optional<std::size_t> reported;
    };
    const Step steps[] = {
        {0ms, 1},  // the first refusal is written at once
        {10ms, std::nullopt},
        {4999ms, std::nullopt},
        {5000ms, 3},  // the interval is over: this one and the two held back
        {5001ms, std::nullopt},
        {60000ms, 2},  // a long quiet spell: one held back and this one
        {60001ms, std::nullopt},
    };
    for (const auto& s : steps) {
        t = std::chrono::steady_clock::time_point{} + s.at;
        EXPECT_EQ(log.refused(), s.reported) << s.at.count() << " ms";
    }
    EXPECT_EQ(log.take_unreported(), 1u);
    EXPECT_EQ(log.take_unreported(), 0u);
}

// The listener, its accepted connection and the sockets opened through the
// helpers: none may reach a child process.
TEST(SocketTest, EverySocketIsMadeWithCloseOnExec) {
    auto listener = bind_local_listener(relay_executor());
    ASSERT_TRUE(listener) << listener.error().text();
    EXPECT_TRUE(close_on_exec(listener->acceptor.native_handle()));

    tcp::socket connected(relay_executor());
    std::optional<tcp::socket> accepted;
    auto accepting = asio::co_spawn(
        relay_executor(),
        [&]() -> asio::awaitable<boost::system::error_code> {
            tcp::endpoint peer;
            const asio::any_io_executor ex = relay_executor();
            auto [ec, socket] = co_await accept_socket(listener->acceptor, ex, peer);
            accepted.emplace(std::move(socket));
            co_return ec;
        },
        asio::use_future);
    auto connect = asio::co_spawn(relay_executor(), connect_socket(connected, listener->acceptor.local_endpoint()),
                                  asio::use_future);
    ASSERT_FALSE(connect.get());
    ASSERT_FALSE(accepting.get());
    EXPECT_TRUE(close_on_exec(accepted->native_handle()));
    EXPECT_TRUE(close_on_exec(connected.native_handle()));

    asio::ip::udp::socket datagrams(relay_executor());
    ASSERT_FALSE(open_socket(datagrams, asio::ip::udp::v4()));
    EXPECT_TRUE(close_on_exec(datagrams.native_handle()));
}

TEST(AcceptLoopTest, AnotherUsersConnectionsAreClosedUnservedAndLoggedInFewLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    testing::LogCapture capture;
    std::atomic<int> served{0};
    std::mutex m;
    std::vector<tcp::socket> kept;
    auto listener = bind_local_listener(relay_executor());
    ASSERT_TRUE(listener) << listener.error().text();
    const std::uint16_t port = listener->port;
    TaskHandle loop(listener->stop);
    ServeConnection serve = [&](tcp::socket s, tcp::endpoint, WaitingSlot) {
        std::lock_guard lock(m);
        kept.push_back(std::move(s));
        ++served;
    };
    asio::co_spawn(relay_executor(),
                   accept_connections(std::move(listener.value()), serve, AcceptRules{log::kRuntime, "Testport"}),
                   asio::detached);

    constexpr std::size_t kFlood = 300;
    {
        testbed::ConnectionsOfAnotherUser flood(port, kFlood);
        ASSERT_EQ(flood.opened(), kFlood);
        // Accepted in order: once ours is served, every one before it was seen.
        const int mine = testbed::connect_loopback(port);
        ASSERT_GE(mine, 0);
        EXPECT_TRUE(eventually([&] { return served == 1; }));
        ::close(mine);
    }
    loop.abort();
    ASSERT_TRUE(
        eventually([&] { return capture.contains(log::kRuntime, "warning", "weitere Verbindungen abgewiesen"); }));

    // Every refusal counted once, in a line for the first and one at the end
    // (two more at most if the flood outlasted an interval).
    const auto lines = capture.lines(log::kRuntime, "warning");
    EXPECT_LE(lines.size(), 4u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.front().find("Testport von 127.0.0.1:"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("anderen Benutzer (uid 65534)"), std::string::npos) << lines.front();
    std::size_t reported = 0;
    const std::regex count(R"(\((\d+) abgewiesene Verbindungen|: (\d+) weitere Verbindungen abgewiesen)");
    for (const auto& l : lines) {
        std::smatch hit;
        if (std::regex_search(l, hit, count))
            reported += std::stoul(hit[1].matched ? hit[1].str() : hit[2].str());
        else
            ++reported;
    }
    EXPECT_EQ(reported, kFlood);
    std::lock_guard lock(m);
    kept.clear();
}

}  // namespace
}  // namespace vtr::runtime
