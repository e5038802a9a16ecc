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

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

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
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds the connect too
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(ServiceBed::kEchoPort);
            ::inet_pton(AF_INET, "10.8.0.1", &sa.sin_addr);
            char back[5] = {};
            ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::send(fd, "hallo", 5, 0) == 5 &&
                 ::recv(fd, back, 5, MSG_WAITALL) == 5 && std::string(back, 5) == "hallo";
            ::close(fd);
        });
        return ok;
    }

    // The service started by hand against a control listener of the test, as in the program namespace.
    struct Started {
        std::unique_ptr<ControlPeer> peer;
        std::optional<testbed::Process> process;
        std::optional<std::string> answer;
    };
    Started start_by_hand(const std::string& wg_config, const std::string& log_path = {}) {
        Started s;
        if (!bed_->in_program([&] { s.peer = std::move(ControlPeer::listen()).value(); }).ok()) return s;
        const std::string token(64, 'b');
        auto p = testbed::Process::start(
            bed_->program().exec_argv({VTR_PROGRAM, "--vpn-service", std::to_string(s.peer->port()), token}), {},
            log_path);
        if (!p) return s;
        s.process.emplace(std::move(p).value());
        s.answer = s.peer->start(token, wg_config);
        return s;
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

// CPU time in clock ticks (user and system) of a process, from /proc.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// A counter of the Icmp line of /proc/net/snmp in a namespace.
long icmp_counter(const testbed::NetNamespace& ns, const std::string& name) {
    std::istringstream table(ns.run({"cat", "/proc/net/snmp"}).output);
    std::string names, values;
    while (std::getline(table, names) && std::getline(table, values)) {
        if (names.rfind("Icmp:", 0) != 0) continue;
        std::istringstream n(names), v(values);
        std::string key, value;
        while (n >> key && v >> value)
            if (key == name) return std::stol(value);
    }
    return -1;
}

// The endpoint is a host where nothing listens: each handshake initiation
// comes back as ICMP port unreachable, which a connected UDP socket reports
// as its pending error.
TEST_F(ServiceProcess, ADeadEndpointLeavesTheServiceIdleAndIsLoggedOnce) {
    std::string config = bed_->config("10.8.0.0/24");
    config.replace(config.find(bed_->endpoint_address() + ":51820"), bed_->endpoint_address().size() + 6,
                   bed_->router_address() + ":51999");
    const std::string log = "/tmp/vtr-dead-endpoint-" + std::to_string(::getpid()) + ".log";
    const long unreachable_before = icmp_counter(bed_->router(), "OutDestUnreachs");
    auto s = start_by_hand(config, log);
    ASSERT_TRUE(s.answer && s.answer->find("\"type\":\"up\"") != std::string::npos) << s.answer.value_or("no answer");

    std::this_thread::sleep_for(300ms);
    const long before = cpu_ticks(s.process->pid());
    // Long enough for WireGuard's second initiation (after 5 s) and its answer.
    std::this_thread::sleep_for(6s);
    const long used = cpu_ticks(s.process->pid()) - before;
    const long hz = ::sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, hz / 2) << "CPU in 6 s: " << used << " of " << hz << " ticks a second";
    EXPECT_GE(icmp_counter(bed_->router(), "OutDestUnreachs") - unreachable_before, 2) << "the handshake is retried";
    EXPECT_TRUE(s.peer->read_line(1s)) << "the reports go on";

    s.peer->close_connection();
    EXPECT_EQ(s.process->wait_for(5s), 0);
    std::ifstream in(log);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t lines = 0;
    for (std::size_t at = said.find("(os error 111)"); at != std::string::npos;
         at = said.find("(os error 111)", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << said;
    std::remove(log.c_str());
}

TEST_F(ServiceProcess, AnAdapterRemovedFromOutsideShowsInTheStatusAndTakesTheHostRoute) {
    auto status =
        run(service_start(lock_, {"p1", "Werk Nord", bed_->config("0.0.0.0/0")}, {10s, 5s, 20s}, program(), {}));
    ASSERT_TRUE(status.ok()) << status.error().text();
    ASSERT_TRUE(host_route_present());
    ASSERT_TRUE(bed_->program().run_checked({"ip", "link", "del", "Vantiro"}).ok());
    ServiceStatus info;
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
        info = run(service_info(lock_));
        if (!info.active) break;
    }
    EXPECT_FALSE(info.active);
    EXPECT_EQ(info.error, "Der VPN-Adapter „Vantiro“ wurde entfernt – die VPN-Verbindung ist beendet.");
    EXPECT_TRUE(traces_gone_within(2s)) << bed_->program_output({"ip", "route", "show"});
}

// A new start ends the running service first; the old one's host route is
// the new one's too, and must not go with the old service. Every fourth
// time the page stops the service first and starts the next one at once.
TEST_F(ServiceProcess, EachReplacementOfAFullTunnelKeepsItsHostRouteAndCarriesTraffic) {
    int lost_route = 0, no_traffic = 0;
    for (int i = 0; i < 20; ++i) {
        if (i % 4 == 3) run(service_stop(lock_, {}));
        auto status = run(service_start(lock_, {"p" + std::to_string(i % 2), "Werk", bed_->config("0.0.0.0/0")},
                                        {10s, 5s, 20s}, program(), {}));
        ASSERT_TRUE(status.ok()) << i << ": " << status.error().text();
        // The old service's last step, if it came after the new one's start, would be now.
        std::this_thread::sleep_for(100ms);
        if (!host_route_present()) ++lost_route;
        if (!tcp_through_tunnel()) ++no_traffic;
    }
    EXPECT_EQ(lost_route, 0) << "of 20 replacements";
    EXPECT_EQ(no_traffic, 0) << "of 20 replacements";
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
