// The program's start of the real service executable inside the program
// namespace: service_start brings the namespace's traffic for the plant
// through the TUN adapter to wireguard-go, service_stop removes every trace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "service/service_bed.hpp"
#include "service/service_client.hpp"

namespace vtr::service::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts the built executable through service_start, on a runtime whose thread has entered the
// program namespace, and checks from outside what it does to links, routes and traffic. Tests
// block on coroutines run by that thread. One test leaves the client out and speaks to the process
// through a ControlPeer, because it needs the process id to send a signal. The bed and its one
// adapter name are shared by the suite, so a test has to see the adapter and host route gone
// before it ends.
class ServiceProcess : public ServiceBedTest {
protected:
    void SetUp() override {
        ServiceBedTest::SetUp();
        // FAIL and GTEST_SKIP in the base only leave the base's own SetUp, so this one has to ask
        // again before it touches bed_.
        if (!bed_usable()) return;
        // The runtime's thread lives in the program namespace: the control
        // listener and the started service are made there.
        thread_ = std::thread([this] {
            int fd = ::open(("/var/run/netns/" + bed_->program().name()).c_str(), O_RDONLY | O_CLOEXEC);
            // setns moves only the calling thread, so it has to come before run(). The test's own
            // thread stays where it was and sees the program's routes only through bed_.
            if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) io_.run();
            if (fd >= 0) ::close(fd);
        });
    }
    void TearDown() override {
        // SetUp started no thread when the bed was not usable.
        if (!thread_.joinable()) return;
        work_.reset();
        // Drops whatever is still pending, so a test that failed before its service_stop cannot
        // hold up the join.
        io_.stop();
        thread_.join();
    }

    template <typename T>
    T run(asio::awaitable<T> a) {
        return asio::co_spawn(io_, std::move(a), asio::use_future).get();
    }
    void run(asio::awaitable<void> a) { asio::co_spawn(io_, std::move(a), asio::use_future).get(); }

    ServiceLauncher program() const {
        ServiceLauncher l;
        l.executable = VTR_PROGRAM;
        l.service_uid = ::geteuid();
        return l;
    }
    bool host_route_present() const {
        return bed_->program_output({"ip", "route", "show"}).find(host_route()) != std::string::npos;
    }
    // The service cleans up after the program let go: adapter first, then the host route.
    bool traces_gone_within(std::chrono::milliseconds limit) const {
        // Both traces have to be missing in the same pass. A single look would be too early, as
        // the process may still be cleaning up when service_stop returns.
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(20ms))
            if (!adapter_present() && !host_route_present()) return true;
        return false;
    }
    // Written as `ip route` prints it, without /32 for a single host: "10.79.S.2 via 10.78.S.1",
    // with S the bed's subnet number.
    std::string host_route() const { return bed_->endpoint_address() + " via " + bed_->router_address(); }

    bool tcp_through_tunnel() const {
        bool ok = false;
        (void)bed_->in_program([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A tunnel that swallows packets then fails the test instead of hanging it.
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(ServiceBed::kEchoPort);
            ::inet_pton(AF_INET, "10.8.0.1", &sa.sin_addr);
            char back[5] = {};
            // MSG_WAITALL collects all five bytes even if they arrive in pieces. The first step
            // that fails ends the chain and leaves `ok` false.
            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::send(fd, "hallo", 5, 0) == 5 &&
                 ::recv(fd, back, 5, MSG_WAITALL) == 5 && std::string(back, 5) == "hallo";
            ::close(fd);
        });
        return ok;
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::thread thread_;
    // Declared after io_ and so destroyed before it, while the io_context that its session used
    // still exists.
    ServiceLock lock_;
};

TEST_F(ServiceProcess, StartPutsThePlantsTrafficThroughTheAdapterAndStopRemovesEveryTrace) {
    auto status =
        run(service_start(lock_, {"p1", "Werk Nord", bed_->config("0.0.0.0/0")}, {10s, 5s, 20s}, program(), {}));
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_TRUE(status->active);
    EXPECT_TRUE(status->full_tunnel);
    EXPECT_EQ(status->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(status->warning, std::nullopt);
    std::string routes = bed_->program_output({"ip", "route", "show"});
    EXPECT_NE(routes.find("0.0.0.0/1 dev Vantiro"), std::string::npos) << routes;
    EXPECT_NE(routes.find(host_route()), std::string::npos) << routes;
    EXPECT_TRUE(tcp_through_tunnel());

    // Reports arrive every 2 s.
    ServiceStatus info;
    // Two reports fit into 5 s, and the echo above has already moved the counters away from zero.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end && info.rx_bytes == 0;
         std::this_thread::sleep_for(100ms))
        info = run(service_info(lock_));
    EXPECT_TRUE(info.active);
    EXPECT_GT(info.rx_bytes, 0u);
    EXPECT_TRUE(info.handshake_secs_ago.has_value());

    run(service_stop(lock_, {}));
    EXPECT_TRUE(traces_gone_within(5s)) << bed_->program_output({"ip", "route", "show"});
}

TEST_F(ServiceProcess, SigtermEndsTheServiceWhichStillRemovesItsHostRoute) {
    std::unique_ptr<ControlPeer> peer;
    // Loopback belongs to a namespace, so the listener has to be made inside this one. The socket
    // stays there, which lets the test's own thread use it afterwards.
    ASSERT_TRUE(bed_->in_program([&] { peer = std::move(ControlPeer::listen()).value(); }).ok());
    const std::string token(64, 'b');
    // A token argument still works for callers that pass one.
    auto service = testbed::Process::start(
        bed_->program().exec_argv({VTR_PROGRAM, "--vpn-service", std::to_string(peer->port()), token}));
    ASSERT_TRUE(service.ok());
    auto answer = peer->start(token, bed_->config("0.0.0.0/0"));
    ASSERT_TRUE(answer && answer->find("\"type\":\"up\"") != std::string::npos) << answer.value_or("no answer");
    EXPECT_TRUE(host_route_present());

    ASSERT_EQ(::kill(service->pid(), SIGTERM), 0);
    // Exit code 0 shows that the signal was handled: its default action would kill the process and
    // leave the host route standing. Cleanup is over once the process has exited, so the checks
    // below need no polling.
    EXPECT_EQ(service->wait_for(5s), 0);
    EXPECT_FALSE(adapter_present());
    EXPECT_FALSE(host_route_present());
    EXPECT_TRUE(peer->ended(2s));
}

}  // namespace
}  // namespace vtr::service::test
