// The accept loop that every local VNC listener shares.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "runtime/accept_loop.hpp"
#include "ws_proxy/ws_client.hpp"

namespace vtr::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

template <typename P>
bool eventually(P pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

int highest_open_fd() {
    int top = 2;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        top = std::max(top, std::stoi(e.path().filename().string()));
    return top;
}

// Every descriptor below a lowered limit in use, until destroyed.
class DescriptorsUsedUp {
public:
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest_open_fd() + 16);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(0)) >= 0;) taken_.push_back(fd);
        error_ = errno;
    }
    ~DescriptorsUsedUp() {
        for (int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    int error() const { return error_; }

private:
    rlimit old_{};
    std::vector<int> taken_;
    int error_ = 0;
};

TEST(AcceptLoopTest, RunningOutOfDescriptorsPausesTheLoopInsteadOfEndingIt) {
    std::atomic<int> served{0};
    std::mutex m;
    std::vector<tcp::socket> kept;
    auto listener = runtime::bind_local_listener(runtime::relay_executor());
    ASSERT_TRUE(listener) << listener.error().text();
    const uint16_t port = listener->port;
    runtime::TaskHandle loop(listener->stop);
    runtime::ServeConnection serve = [&](tcp::socket s, tcp::endpoint, runtime::WaitingSlot) {
        std::lock_guard lock(m);
        kept.push_back(std::move(s));
        ++served;
    };
    asio::co_spawn(
        runtime::relay_executor(),
        runtime::accept_connections(std::move(listener.value()), serve,
                                    runtime::AcceptRules{log::kWsProxy, "Test", std::chrono::milliseconds(20)}),
        asio::detached);

    auto first = TcpClient::open(port);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return served == 1; }));

    // A connection that arrives while no descriptor is free waits in the backlog.
    int late = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(late, 0);
    {
        DescriptorsUsedUp full;
        ASSERT_EQ(full.error(), EMFILE);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(late, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        // Long enough for the loop to meet EMFILE several times.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(served, 1);
    }
    EXPECT_TRUE(eventually([&] { return served == 2; }));
    auto next = TcpClient::open(port);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(eventually([&] { return served == 3; }));
    ::close(late);
    loop.abort();
    std::lock_guard lock(m);
    kept.clear();
}

}  // namespace
}  // namespace vtr::testing
