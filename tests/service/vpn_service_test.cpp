// The service process against wireguard-go, in namespaces made by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/msg.hpp"
#include "service/service_bed.hpp"

namespace vtr::service::test {
namespace {

using namespace std::chrono_literals;

// Runs the service on a thread in the program namespace while the test plays the program over a
// ControlPeer, then checks adapter, routes, DNS calls, byte counters and exit codes. A VpnService
// test first sets options_, then calls start(), which goes as far as the service's first answer,
// sends traffic with echo(), and ends the service by closing the connection, by "stop" or through
// a descriptor. It waits for the exit code before it returns, because the tests share one bed and
// one adapter name. The VpnServiceStart tests need no bed: their runs end before an adapter is
// made.
const std::string kToken(64, 'a');

class VpnService : public ServiceBedTest {
protected:
    void SetUp() override {
        ServiceBedTest::SetUp();
        if (!bed_usable()) return;
        // Gives expect_stats_match about 25 reports to try within its 5 s.
        options_.stats_interval = 200ms;
        // A helper that does not exist keeps tests away from the machine's real DNS settings. A
        // test that wants DNS to succeed puts in its own script before start().
        options_.dns = {"/nonexistent/resolvectl", 1000ms};
    }

    // A control listener in the program namespace and the service started against it.
    // The peer goes first, so that a service left running by a failed check ends.
    struct Running {
        std::unique_ptr<ServiceThread> service;
        std::unique_ptr<ControlPeer> peer;
        // At most one of `up` and `error` is set, by the kind of the first answer. Both stay empty
        // when no answer came or it could not be parsed, so tests assert the one they need before
        // reading it.
        std::optional<UpMsg> up;
        std::optional<ErrorMsg> error;
    };
    Running start(const std::string& wg_config) {
        Running r;
        // The service connects to loopback in its own namespace, so the listener has to be made
        // there, and before the service, which needs its port.
        auto listened = bed_->in_program([&] {
            auto p = ControlPeer::listen();
            if (p) r.peer = std::move(p).value();
        });
        // ASSERT macros work only in functions returning void. Here a failure is recorded with
        // EXPECT and the half-filled result goes back to the caller.
        EXPECT_TRUE(listened.ok() && r.peer);
        if (!r.peer) return r;
        // The options are passed by value, so a change to options_ after this point does not reach
        // the running service.
        r.service = std::make_unique<ServiceThread>(bed_->program().name(), r.peer->port(), kToken, options_);
        auto answer = r.peer->start(kToken, wg_config);
        EXPECT_TRUE(answer) << "no answer to the config";
        if (!answer) return r;
        auto msg = parse_msg_line(*answer);
        EXPECT_TRUE(msg.ok()) << *answer;
        if (!msg) return r;
        if (auto* up = std::get_if<UpMsg>(&msg.value())) r.up = *up;
        if (auto* e = std::get_if<ErrorMsg>(&msg.value())) r.error = *e;
        return r;
    }

    std::string routes() const { return bed_->program_output({"ip", "route", "show"}); }
    std::string host_route() const { return bed_->endpoint_address() + " via " + bed_->router_address(); }

    // `bytes` through the echo server behind the tunnel, from a kernel socket of the program namespace.
    std::string echo(std::size_t bytes) const {
        std::string failure;
        auto ran = bed_->in_program([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            timeval tv{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(ServiceBed::kEchoPort);
            ::inet_pton(AF_INET, "10.8.0.1", &sa.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                failure = std::string("connect: ") + std::strerror(errno);
                ::close(fd);
                return;
            }
            // In lockstep, a few segments at a time: wireguard-go's socket must not overflow,
            // or the counters on both sides would part by the datagrams it dropped.
            std::string out(bytes, '\0'), in;
            for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(i * 7 % 251);
            char buf[16384];
            for (std::size_t sent = 0; sent < bytes;) {
                std::size_t chunk = std::min<std::size_t>(8192, bytes - sent);
                if (::send(fd, out.data() + sent, chunk, MSG_NOSIGNAL) != static_cast<ssize_t>(chunk)) break;
                sent += chunk;
                while (in.size() < sent) {
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    in.append(buf, static_cast<std::size_t>(n));
                }
                if (in.size() < sent) break;
            }
            // A reset, not a FIN: a closing handshake outliving this test
            // would send its retransmissions through the next test's adapter.
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(fd);
            if (in != out)
                failure = "echo returned " + std::to_string(in.size()) + " of " + std::to_string(bytes) + " bytes";
        });
        if (!ran) return ran.error().text();
        return failure;
    }

    // Reads stats lines until one matches wireguard-go's counters.
    void expect_stats_match(ControlPeer& peer) {
        // Kept outside the loop so that the failure message can show the last pair that did not
        // match.
        std::optional<StatsMsg> last;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> theirs;
        // The report and the peer's counters are read at different moments, and reports sent
        // during an earlier echo() are still queued, so the first lines may be out of date.
        // Reading on gets to a report made after the traffic stopped.
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            auto line = peer.read_line(2s);
            ASSERT_TRUE(line) << "no stats line";
            auto msg = parse_msg_line(*line);
            ASSERT_TRUE(msg.ok()) << *line;
            auto* stats = std::get_if<StatsMsg>(&msg.value());
            ASSERT_TRUE(stats) << *line;
            last = *stats;
            theirs = bed_->peer_transfer();
            ASSERT_TRUE(theirs);
            // The two sides are crossed: what the service received is what the peer sent, the
            // second number, and what the service sent is what the peer received, the first.
            if (stats->rx_bytes == theirs->second && stats->tx_bytes == theirs->first) {
                EXPECT_TRUE(stats->handshake_secs_ago.has_value());
                // Rules out a match between two nearly idle counters. The caller therefore has to
                // move more than 100000 bytes first, as the 1 MiB echo does.
                EXPECT_GT(stats->rx_bytes, 100000u);
                return;
            }
        }
        ADD_FAILURE() << "stats rx " << last->rx_bytes << " tx " << last->tx_bytes << ", peer rx " << theirs->first
                      << " tx " << theirs->second;
    }

    ServiceOptions options_;
};

TEST_F(VpnService, SplitTunnelCarriesTcpReportsTrafficAndEndsWhenTheProgramCloses) {
    auto run = start(bed_->config("10.8.0.0/24", "10.8.0.1"));
    ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
    EXPECT_EQ(run.up->addresses, std::vector<std::string>{"10.8.0.2/24"});
    EXPECT_EQ(run.up->routes, std::vector<std::string>{"10.8.0.0/24"});
    EXPECT_FALSE(run.up->full_tunnel);
    EXPECT_TRUE(run.up->dns.empty());  // DNS only for a full tunnel
    EXPECT_FALSE(run.up->warning);
    EXPECT_NE(routes().find("10.8.0.0/24 dev Vantiro proto static scope link metric 5"), std::string::npos) << routes();
    EXPECT_EQ(routes().find(host_route()), std::string::npos);
    EXPECT_NE(bed_->program_output({"ip", "-o", "addr", "show", "dev", "Vantiro"}).find("10.8.0.2/24"),
              std::string::npos);
    // 1420 is Ethernet's 1500 less 80 bytes, WireGuard's overhead when the outer packet is IPv6.
    EXPECT_NE(bed_->program_output({"ip", "-o", "link", "show", "Vantiro"}).find("mtu 1420"), std::string::npos);

    EXPECT_EQ(echo(1 << 20), "");
    expect_stats_match(*run.peer);

    // Closing without a "stop" line is an ordinary way to end, hence exit code 0.
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
    EXPECT_FALSE(adapter_present());
}

TEST_F(VpnService, FullTunnelRoutesEverythingKeepsTheEndpointOnItsWayAndSetsDns) {
    auto dir = std::filesystem::temp_directory_path() / ("vtr-svc-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto script = dir / "resolvectl", calls = dir / "calls";
    // The stream is a temporary and closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    options_.dns = {script.string(), 2000ms};

    auto run = start(bed_->config("0.0.0.0/0", "10.8.0.1, 1.1.1.1"));
    ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
    EXPECT_EQ(run.up->routes, (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_TRUE(run.up->full_tunnel);
    EXPECT_EQ(run.up->dns, (std::vector<std::string>{"10.8.0.1", "1.1.1.1"}));
    EXPECT_FALSE(run.up->warning);
    std::string table = routes();
    EXPECT_NE(table.find("0.0.0.0/1 dev Vantiro proto static scope link metric 5"), std::string::npos) << table;
    EXPECT_NE(table.find("128.0.0.0/1 dev Vantiro proto static scope link metric 5"), std::string::npos) << table;
    EXPECT_NE(table.find(host_route()), std::string::npos) << table;

    // The helper is called with the interface's number, not its name, and that number differs from
    // run to run.
    std::string index = bed_->program_output({"cat", "/sys/class/net/Vantiro/ifindex"});
    // Cuts the line end: for "7\n" the last other character is at 0, so the erase starts at 1 and
    // leaves "7".
    index.erase(index.find_last_not_of("\n") + 1);
    std::ifstream recorded(calls);
    std::stringstream text;
    text << recorded.rdbuf();
    // The script appends one line per call, so this fixes the order as well as the arguments.
    // There is no wait before it: both calls have to be over when "up" is sent. The domain "~."
    // makes systemd-resolved prefer this link for all names.
    EXPECT_EQ(text.str(), "dns " + index + " 10.8.0.1 1.1.1.1\ndomain " + index + " ~.\n");

    EXPECT_EQ(echo(256 * 1024), "");

    // Blanks around the word and a CR before the LF are accepted, whereas a different case is not,
    // as a later test shows.
    ASSERT_TRUE(run.peer->send(" stop \r\n"));
    EXPECT_EQ(run.service->wait(5s), 0);
    EXPECT_FALSE(adapter_present());
    EXPECT_EQ(routes().find(host_route()), std::string::npos) << routes();
    std::filesystem::remove_all(dir);
}

TEST_F(VpnService, AFailedDnsHelperIsAWarningAndTheTunnelStays) {
    auto run = start(bed_->config("0.0.0.0/0", "10.8.0.1"));
    ASSERT_TRUE(run.up);
    // Servers that could not be set are not reported as set; the reason goes into the warning
    // instead.
    EXPECT_TRUE(run.up->dns.empty());
    // Error 2 comes from the helper path that SetUp put in, which does not exist.
    EXPECT_EQ(run.up->warning,
              "DNS-Server aus der Konfiguration konnten nicht gesetzt werden: resolvectl konnte nicht "
              "gestartet werden: No such file or directory (os error 2)");
    EXPECT_EQ(echo(4096), "");
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
}

TEST_F(VpnService, IPv6AddressesAndRoutesGoOnTheAdapterToo) {
    std::string config = bed_->config("10.8.0.0/24, fd00:8::/64, ::/0");
    config.replace(config.find("Address = 10.8.0.2/24"), 21, "Address = 10.8.0.2/24, fd00:8::2/64");
    auto run = start(config);
    ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
    EXPECT_EQ(run.up->addresses, (std::vector<std::string>{"10.8.0.2/24", "fd00:8::2/64"}));
    // Only ::/0 is split, into ::/1 and 8000::/1. The narrower networks keep their form and the
    // order of the config.
    EXPECT_EQ(run.up->routes, (std::vector<std::string>{"10.8.0.0/24", "fd00:8::/64", "::/1", "8000::/1"}));
    std::string table = bed_->program_output({"ip", "-6", "route", "show"});
    for (const char* route : {"fd00:8::/64 dev Vantiro", "::/1 dev Vantiro", "8000::/1 dev Vantiro"})
        EXPECT_NE(table.find(route), std::string::npos) << route << "\n" << table;
    EXPECT_NE(table.find("metric 5"), std::string::npos) << table;
    EXPECT_NE(bed_->program_output({"ip", "-6", "addr", "show", "dev", "Vantiro"}).find("fd00:8::2/64"),
              std::string::npos);
    // The echo server is reached over IPv4, so this shows that the IPv6 settings leave the IPv4
    // path working.
    EXPECT_EQ(echo(4096), "");
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
}

TEST_F(VpnService, AHostRouteThatExistedBeforeSurvives) {
    // Adds by hand the very route that the service needs for the endpoint. The service has to
    // notice that it was there already and must not remove it as its own.
    ASSERT_TRUE(
        bed_->program()
            .run_checked({"ip", "route", "add", bed_->endpoint_address() + "/32", "via", bed_->router_address()})
            .ok());
    auto run = start(bed_->config("0.0.0.0/0"));
    ASSERT_TRUE(run.up);
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
    // Since the route has to survive the service, the test takes it out itself afterwards.
    // Otherwise later tests that expect no host route would fail.
    EXPECT_NE(routes().find(host_route()), std::string::npos) << routes();
    (void)bed_->program().run({"ip", "route", "del", bed_->endpoint_address() + "/32"});
}

TEST_F(VpnService, ASplitTunnelWhoseNetworksHoldTheEndpointGetsTheHostRouteToo) {
    // Cuts the address at its last dot: "10.79.S.2" becomes "10.79.S.0/24".
    std::string endpoint_net = bed_->endpoint_address().substr(0, bed_->endpoint_address().rfind('.')) + ".0/24";
    auto run = start(bed_->config("10.8.0.0/24, " + endpoint_net));
    ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
    EXPECT_FALSE(run.up->full_tunnel);
    // AllowedIPs now cover the endpoint itself, so without the host route the encrypted datagrams
    // would be routed into the tunnel they carry. What counts is whether a network holds the
    // endpoint, not whether the tunnel is a full one.
    EXPECT_NE(routes().find(host_route()), std::string::npos) << routes();
    EXPECT_EQ(echo(64 * 1024), "");
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
    EXPECT_EQ(routes().find(host_route()), std::string::npos) << routes();
}

TEST_F(VpnService, ALeftOverAdapterIsRecreated) {
    // `ip tuntap add` makes a persistent device that no process holds, like one that outlived its
    // service.
    ASSERT_TRUE(bed_->program().run_checked({"ip", "tuntap", "add", "dev", "Vantiro", "mode", "tun"}).ok());
    // Makes sure the setup took effect; without the old adapter the test would prove nothing.
    ASSERT_TRUE(adapter_present());
    auto run = start(bed_->config("10.8.0.0/24"));
    ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
    EXPECT_EQ(echo(4096), "");
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
    EXPECT_FALSE(adapter_present());
}

TEST_F(VpnService, ASecondServiceWhileOneRunsFailsCleanly) {
    auto first = start(bed_->config("0.0.0.0/0"));
    ASSERT_TRUE(first.up);
    // Has its own listener and port, so the adapter is the first thing the two services compete
    // for.
    auto second = start(bed_->config("0.0.0.0/0"));
    ASSERT_TRUE(second.error);
    // Here a running process holds the device, so it is busy and cannot be recreated the way an
    // abandoned one is.
    EXPECT_EQ(second.error->message,
              "WireGuard-Adapter konnte nicht angelegt werden: Device or resource busy (os error 16)");
    EXPECT_EQ(second.service->wait(5s), 1);
    // The first one's adapter and host route are untouched.
    EXPECT_TRUE(adapter_present());
    EXPECT_NE(routes().find(host_route()), std::string::npos) << routes();
    EXPECT_EQ(echo(4096), "");
    first.peer->close_connection();
    EXPECT_EQ(first.service->wait(5s), 0);
    EXPECT_EQ(routes().find(host_route()), std::string::npos) << routes();
}

TEST_F(VpnService, TheStopDescriptorEndsTheLoopAndCleansUp) {
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    // Has to be set before start(), which passes the options on.
    options_.stop_fd = stop[0];
    auto run = start(bed_->config("0.0.0.0/0"));
    ASSERT_TRUE(run.up);
    // One byte makes the read end readable. The control connection stays open meanwhile, so only
    // the descriptor can have ended the service.
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    EXPECT_EQ(run.service->wait(5s), 0);
    EXPECT_FALSE(adapter_present());
    EXPECT_EQ(routes().find(host_route()), std::string::npos) << routes();
    ::close(stop[0]);
    ::close(stop[1]);
}

TEST_F(VpnService, PacketsForNetworksOutsideAllowedIpsNeverLeaveThroughTheTunnel) {
    // Keeps timed reports out of the test, so a line read below is the answer to the line just
    // sent.
    options_.stats_interval = 60s;
    auto run = start(bed_->config("10.8.0.0/24"));
    ASSERT_TRUE(run.up);
    ASSERT_EQ(echo(1024), "");  // a session exists
    // Routes a network outside AllowedIPs to the adapter by hand. Without this the kernel would
    // not hand these packets to the service at all, and the check would pass for the wrong reason.
    ASSERT_TRUE(bed_->program().run_checked({"ip", "route", "add", "10.9.0.0/24", "dev", "Vantiro"}).ok());
    // Asks for the current count: a line that is not "stop" is answered with a stats report.
    auto sent_bytes = [&] {
        EXPECT_TRUE(run.peer->send("x\n"));
        auto line = run.peer->read_line(2s);
        auto msg = line ? parse_msg_line(*line) : Result<Msg>(ErrorChain("no stats"));
        return msg && std::holds_alternative<StatsMsg>(msg.value()) ? std::get<StatsMsg>(msg.value()).tx_bytes : 0;
    };
    // Nothing has to listen on the port, because the test looks only at the service's own sent
    // counter.
    auto datagrams_to = [&](const char* address) {
        (void)bed_->in_program([&] {
            int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(9);
            ::inet_pton(AF_INET, address, &sa.sin_addr);
            for (int i = 0; i < 10; ++i) ::sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            ::close(fd);
        });
        // Gives the service time to take the datagrams off the adapter before the count is asked
        // for.
        std::this_thread::sleep_for(200ms);
    };
    auto before = sent_bytes();
    datagrams_to("10.9.0.5");
    EXPECT_EQ(sent_bytes(), before);
    datagrams_to("10.8.0.1");
    // The counter-check: the same ten datagrams to an allowed address do raise the count, so the
    // equality above does not come from sending that failed.
    EXPECT_GT(sent_bytes(), before);
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
}

TEST_F(VpnService, LinesOtherThanStopGetAStatsReportAtOnce) {
    // With a report due only after a minute, an answer within 2 s must have been caused by the
    // line.
    options_.stats_interval = 60s;
    auto run = start(bed_->config("10.8.0.0/24"));
    ASSERT_TRUE(run.up);
    // "stop" is matched in lower case only. The second line is a valid message of a kind the
    // program does not send here, and the third is not JSON at all.
    for (const char* line : {"STOP\n", "{\"type\":\"stats\",\"rx_bytes\":1,\"tx_bytes\":2}\n", "x\n"}) {
        ASSERT_TRUE(run.peer->send(line));
        auto answer = run.peer->read_line(2s);
        ASSERT_TRUE(answer) << line;
        auto msg = parse_msg_line(*answer);
        ASSERT_TRUE(msg.ok() && std::holds_alternative<StatsMsg>(msg.value())) << *answer;
    }
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
}

TEST_F(VpnService, AnAdapterRemovedFromOutsideEndsTheServiceAsAFailure) {
    auto run = start(bed_->config("0.0.0.0/0"));
    ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
    ASSERT_NE(routes().find(host_route()), std::string::npos) << routes();
    ASSERT_TRUE(bed_->program().run_checked({"ip", "link", "del", "Vantiro"}).ok());

    std::optional<ErrorMsg> error;
    for (auto end = std::chrono::steady_clock::now() + 3s; !error && std::chrono::steady_clock::now() < end;) {
        auto line = run.peer->read_line(1s);
        if (!line) break;
        auto msg = parse_msg_line(*line);
        ASSERT_TRUE(msg.ok()) << *line;
        if (auto* e = std::get_if<ErrorMsg>(&msg.value())) error = *e;
    }
    ASSERT_TRUE(error) << "no error line after the adapter went";
    EXPECT_EQ(error->message, "Der VPN-Adapter „Vantiro“ wurde entfernt – die VPN-Verbindung ist beendet.");
    EXPECT_EQ(run.service->wait(5s), 1);
    EXPECT_TRUE(run.peer->ended(1s));
    EXPECT_EQ(routes().find(host_route()), std::string::npos) << routes();
}

// The adapter always gets 1420: an MTU line the kernel refuses (0, 67) or one
// too small for IPv6 (1000) must not stop the start.
TEST_F(VpnService, TheMtuLineOfTheConfigurationPlaysNoPart) {
    for (const char* mtu : {"0", "67", "1000"}) {
        SCOPED_TRACE(mtu);
        std::string config = bed_->config("10.8.0.0/24, fd00:8::/64");
        config.replace(config.find("Address = 10.8.0.2/24"), 21,
                       std::string("Address = 10.8.0.2/24, fd00:8::2/64\nMTU = ") + mtu);
        auto run = start(config);
        ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
        EXPECT_NE(bed_->program_output({"ip", "-o", "link", "show", "Vantiro"}).find("mtu 1420"), std::string::npos);
        EXPECT_EQ(echo(4096), "");
        run.peer->close_connection();
        EXPECT_EQ(run.service->wait(5s), 0);
    }
}

TEST_F(VpnService, AProgramThatStopsReadingNeverStallsTheTunnel) {
    options_.stats_interval = 60s;  // only the lines ask for reports
    auto run = start(bed_->config("10.8.0.0/24"));
    ASSERT_TRUE(run.up) << (run.error ? run.error->message : "");
    // Every line asks for a report, and none is read: far more than the
    // connection's buffers hold.
    std::string lines;
    for (int i = 0; i < 300000; ++i) lines += "x\n";
    EXPECT_TRUE(run.peer->send(lines, 10s)) << "the service stopped reading its control connection";
    EXPECT_EQ(echo(64 * 1024), "");

    // What did arrive is whole lines; reports that did not fit were left out.
    std::size_t reports = 0;
    while (auto line = run.peer->read_line(500ms)) {
        auto msg = parse_msg_line(*line);
        ASSERT_TRUE(msg.ok() && std::holds_alternative<StatsMsg>(msg.value())) << *line;
        if (++reports > 400000) break;
    }
    EXPECT_GT(reports, 0u);
    EXPECT_LT(reports, 300000u);
    run.peer->close_connection();
    EXPECT_EQ(run.service->wait(5s), 0);
}

// Starts that never get to the adapter, on loopback alone.
TEST(VpnServiceStart, EndsWithTheRightCodeAndSaysOnlyWhatItMay) {
    if (::geteuid() != 0) GTEST_SKIP() << "the owner check reads the socket table like any user; kept with the rest";
    struct Case {
        const char* name;
        std::optional<std::string> first_line;  // none: close after the token
        int exit_code;
        std::string answer;  // the error message, or empty when nothing is sent
    };
    const std::vector<Case> cases = {
        {"stop as the first line", "stop\n", 2, ""},
        {"end of stream before a line", std::nullopt, 2, ""},
        {"an empty line", "\n", 2, ""},
        {"a message that is not a config", write_msg(StatsMsg{}) + "\n", 2, ""},
        {"a config without AllowedIPs",
         write_msg(ConfigMsg{"[Interface]\nPrivateKey = 4IkSKjVXuHhW6zg8QnIbfD3pXNkzgS3DdZ5VYDy4vW0=\nAddress = "
                             "10.8.0.2/24\n[Peer]\nPublicKey = "
                             "4IkSKjVXuHhW6zg8QnIbfD3pXNkzgS3DdZ5VYDy4vW0=\nEndpoint = 127.0.0.1:51820\n"}) +
             "\n",
         1, "Die WireGuard-Konfiguration enthält keine AllowedIPs – es gäbe nichts zu routen."},
        {"an endpoint that does not resolve",
         write_msg(ConfigMsg{"[Interface]\nPrivateKey = 4IkSKjVXuHhW6zg8QnIbfD3pXNkzgS3DdZ5VYDy4vW0=\nAddress = "
                             "10.8.0.2/24\n[Peer]\nPublicKey = "
                             "4IkSKjVXuHhW6zg8QnIbfD3pXNkzgS3DdZ5VYDy4vW0=\nEndpoint = host.invalid:51820\n"
                             "AllowedIPs = 10.8.0.0/24\n"}) +
             "\n",
         1, "VPN-Endpoint 'host.invalid:51820' konnte nicht aufgelöst werden: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = ControlPeer::listen();
        ASSERT_TRUE(peer.ok());
        ServiceOptions options;
        std::promise<int> code;
        std::thread service([&] { code.set_value(run_vpn_service((*peer)->port(), "tok", options)); });
        ASSERT_TRUE((*peer)->accept(5s));
        EXPECT_EQ((*peer)->read_line(5s), "tok");
        if (c.first_line)
            ASSERT_TRUE((*peer)->send(*c.first_line));
        else
            (*peer)->close_connection();
        auto future = code.get_future();
        ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(future.get(), c.exit_code);
        service.join();
        if (!c.first_line) continue;
        auto answer = (*peer)->read_line(1s);
        if (c.answer.empty()) {
            EXPECT_FALSE(answer) << *answer;
        } else {
            ASSERT_TRUE(answer);
            auto msg = parse_msg_line(*answer);
            ASSERT_TRUE(msg.ok());
            auto* e = std::get_if<ErrorMsg>(&msg.value());
            ASSERT_TRUE(e) << *answer;
            EXPECT_EQ(e->message.rfind(c.answer, 0), 0u) << e->message;
        }
    }
}

// The program closes its listener as soon as accept returns; the owner
// check must still find the program's end of the connection.
TEST(VpnServiceStart, EveryStartGetsItsTokenWhenTheListenerClosesOnAccept) {
    int missing = 0;
    for (int i = 0; i < 50; ++i) {
        auto peer = ControlPeer::listen();
        ASSERT_TRUE(peer.ok());
        std::promise<int> code;
        std::thread service([&] { code.set_value(run_vpn_service((*peer)->port(), "tok", {})); });
        ASSERT_TRUE((*peer)->accept(5s));
        (*peer)->close_listener();
        if ((*peer)->read_line(5s) != "tok") ++missing;
        (*peer)->close_connection();
        EXPECT_EQ(code.get_future().get(), 2);
        service.join();
    }
    EXPECT_EQ(missing, 0) << "starts without a token line, of 50";
}

// A generous bound on the service's own CPU time: reading a line costs in
// proportion to its length, not to its square (searched from its start at
// every chunk, 64 MiB took 6 to 24 s of CPU, depending on the machine).
TEST(VpnServiceStart, AVeryLongLineIsReadInOnePass) {
    auto peer = ControlPeer::listen();
    ASSERT_TRUE(peer.ok());
    std::promise<std::pair<int, std::chrono::nanoseconds>> ended;
    auto future = ended.get_future();
    std::thread service([&] {
        auto cpu = [] {
            timespec t{};
            ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        };
        auto before = cpu();
        int code = run_vpn_service((*peer)->port(), "tok", {});
        ended.set_value({code, cpu() - before});
    });
    ASSERT_TRUE((*peer)->accept(5s));
    ASSERT_EQ((*peer)->read_line(5s), "tok");
    std::string line(64 << 20, 'x');
    line += '\n';
    bool sent = (*peer)->send(line, 120s);
    bool done = future.wait_for(120s) == std::future_status::ready;
    (*peer)->close_connection();
    service.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(done);
    auto [code, cpu] = future.get();
    EXPECT_EQ(code, 2);  // not a message
    EXPECT_LT(cpu, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count() << " ms of CPU";
}

TEST(VpnServiceStart, NoPortOrAListenerOfAnotherUserGetsNoToken) {
    // Port 0 is refused at once, so this call can run on the test's own thread with no listener.
    EXPECT_EQ(run_vpn_service(0, "tok", {}), 2);
    auto peer = ControlPeer::listen();
    ASSERT_TRUE(peer.ok());
    ServiceOptions options;
    // A uid other than that of the listener's real owner, which is the test itself.
    options.listener_owner = ::geteuid() + 4242;
    std::promise<int> code;
    std::thread service([&] { code.set_value(run_vpn_service((*peer)->port(), "tok", options)); });
    ASSERT_TRUE((*peer)->accept(5s));
    // The connection is made and accepted but ends without a single byte, which shows that the
    // token was not sent.
    EXPECT_TRUE((*peer)->ended(5s));
    EXPECT_EQ(code.get_future().get(), 2);
    service.join();
}

}  // namespace
}  // namespace vtr::service::test
