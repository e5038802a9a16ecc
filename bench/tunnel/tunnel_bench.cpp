// The in-process tunnel against wireguard-go with the Linux TCP stack, in one
// run on the same namespaces: a device behind wireguard-go ("plant") is
// reached
//   - over the external-viewer port, as a VNC viewer on this PC uses it
//     (local TCP client -> relay -> in-process tunnel -> device),
//   - over a device link (what the WebSocket bridge and the cameras use),
//   - by a Linux TCP client through a second wireguard-go peer (the reference),
// each way, in interleaved rounds, best round of each. Each round starts a new
// tunnel and times the set-up up to the first TCP connection through it.
// CPU is given for the whole process (the client included) and for the
// program's network thread alone.
// Arguments: megabytes per stream (default 100), rounds (default 3).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "delay_relay.hpp"
#include "link/open_link.hpp"
#include "measure.hpp"
#include "rfb_diag/rfb_diag.hpp"
#include "runtime/runtime.hpp"
#include "testbed/loopback.hpp"
#include "testbed/tunnel_bed.hpp"
#include "tunnel/tunnel_task.hpp"
#include "ws_proxy/external_viewer.hpp"

namespace asio = boost::asio;
using namespace std::chrono;
using vtr::ErrorChain;
using vtr::Result;
using vtr::testbed::TunnelBed;

namespace {

using vtr::bench::own_cpu_seconds;
using vtr::bench::run;

// User and system time of another process (fields 14 and 15 of its stat).
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i) fields >> skip;
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int fail(const std::string& what) {
    std::fprintf(stderr, "tunnel bench: %s\n", what.c_str());
    return 1;
}

asio::ip::tcp::endpoint device(int port) {
    return {asio::ip::make_address(TunnelBed::kPlantTunnelAddress), static_cast<unsigned short>(port)};
}

// One stream's figures: MB/s, CPU seconds per GB, and the bytes that went the
// other way (the acknowledgements) per byte carried, on the WireGuard side.
struct Stream {
    double mbs = 0;
    double cpu_per_gb = 0;
    double thread_per_gb = -1;  // the network thread alone; not for the reference
    double ack_per_byte = 0;
};

// The best round of each direction, and the slowest round's rate (a stall
// shows there first).
struct Best {
    Stream up, down;
    double worst_up = 1e9, worst_down = 1e9;
    void take(const Stream& u, const Stream& d) {
        if (u.mbs > up.mbs) up = u;
        if (d.mbs > down.mbs) down = d;
        worst_up = std::min(worst_up, u.mbs);
        worst_down = std::min(worst_down, d.mbs);
    }
};

struct Totals {
    Best viewer, link, reference;
    double setup_ms = 1e9;  // best tunnel set-up plus first TCP connection
};

// `megabytes` MB through a plain TCP socket of this process: sent and then
// waited for the far end to close (up), or received (down).
Result<double> plain_tcp_stream(uint16_t port, std::size_t megabytes, bool up) {
    const int fd = vtr::testbed::connect_loopback(port);
    if (fd < 0) return ErrorChain("viewer port: connect failed");
    std::vector<char> chunk(64 * 1024, 0x5a);
    const std::size_t total = megabytes * 1000 * 1000;
    auto start = steady_clock::now();
    std::size_t moved = 0;
    if (up) {
        while (moved < total) {
            ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), total - moved), MSG_NOSIGNAL);
            if (n <= 0) break;
            moved += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        while (::recv(fd, chunk.data(), chunk.size(), 0) > 0) {}
    } else {
        while (moved < total) {
            ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            moved += static_cast<std::size_t>(n);
        }
    }
    ::close(fd);
    if (moved < total) return ErrorChain("viewer port: the stream broke");
    return duration<double>(steady_clock::now() - start).count();
}

Result<double> link_stream(const std::shared_ptr<vtr::tunnel::TunnelRoute>& route, std::size_t megabytes, bool up) {
    auto link =
        run(vtr::link::open_link(device(up ? TunnelBed::kSinkPort : TunnelBed::kSourcePort), route, seconds(10)));
    if (!link) return std::move(link).error();
    const std::size_t total = megabytes * 1000 * 1000;
    auto start = steady_clock::now();
    int broke = run([&]() -> asio::awaitable<int> {
        std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
        if (up) {
            for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
                auto n = std::min(chunk.size(), total - sent);
                if (!co_await link.value()->write_all(std::span(chunk.data(), n))) co_return 1;
            }
            co_await link.value()->shutdown_write();
            for (;;) {  // the sink closes once it has everything
                auto n = co_await link.value()->read_some(chunk);
                if (!n || n.value() == 0) break;
            }
            co_return 0;
        }
        for (std::size_t got = 0; got < total;) {
            auto n = co_await link.value()->read_some(chunk);
            if (!n || n.value() == 0) co_return 1;
            got += n.value();
        }
        co_return 0;
    }());
    if (broke) return ErrorChain("device link: the stream broke");
    return duration<double>(steady_clock::now() - start).count();
}

// Counters of one side's WireGuard traffic, before and after a stream.
struct Counters {
    uint64_t sent = 0, received = 0;
    double cpu = 0;
    double thread = -1;
};

Stream figures(std::size_t megabytes, double seconds, const Counters& before, const Counters& after, bool up) {
    const double bytes = megabytes * 1e6;
    Stream s;
    s.mbs = bytes / seconds / 1e6;
    s.cpu_per_gb = (after.cpu - before.cpu) / (bytes / 1e9);
    if (before.thread >= 0) s.thread_per_gb = (after.thread - before.thread) / (bytes / 1e9);
    double data = up ? double(after.sent - before.sent) : double(after.received - before.received);
    double acks = up ? double(after.received - before.received) : double(after.sent - before.sent);
    s.ack_per_byte = data > 0 ? acks / data : 0;
    return s;
}

Result<void> measure_round(TunnelBed& b, std::size_t megabytes, const std::string& endpoint,
                           const std::string& reference_endpoint, Totals& totals) {
    auto reference_counters = [&]() -> Result<Counters> {
        const auto* peer = b.reference_peer();
        auto t = peer->transfer();
        if (!t) return std::move(t).error();
        return Counters{t->sent, t->received, process_cpu_seconds(peer->pid()) + own_cpu_seconds()};
    };
    Stream ref_up, ref_down;
    for (bool up : {true, false}) {
        auto before = reference_counters();
        if (!before) return std::move(before).error();
        auto r = up ? b.reference_stream(megabytes, reference_endpoint)
                    : b.reference_download(megabytes, reference_endpoint);
        if (!r) return std::move(r).error();
        auto after = reference_counters();
        if (!after) return std::move(after).error();
        (up ? ref_up : ref_down) = figures(megabytes, r->seconds, before.value(), after.value(), up);
    }
    totals.reference.take(ref_up, ref_down);

    auto config = vtr::tunnel::parse_wg_config(b.program_config());
    if (!config) return std::move(config).error();
    config->endpoint = endpoint;
    auto t0 = steady_clock::now();
    auto handle = run(vtr::tunnel::start_tunnel(config.value(), {}));
    if (!handle) return std::move(handle).error();
    auto route = std::make_shared<vtr::tunnel::TunnelRoute>(
        vtr::tunnel::TunnelRoute{vtr::tunnel::InProcessRoute{handle.value()}});
    {
        auto first = run(vtr::link::open_link(device(TunnelBed::kEchoPort), route, seconds(10)));
        if (!first) return std::move(first).error();
        totals.setup_ms = std::min(totals.setup_ms, duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    auto status = handle.value()->status();
    auto ours = [&] {
        std::this_thread::sleep_for(milliseconds(300));  // the statistics tick
        auto s = status->snapshot();
        return Counters{s.tx_bytes, s.rx_bytes, own_cpu_seconds(), vtr::bench::network_thread_cpu_seconds()};
    };

    // The external-viewer port in front of the same tunnel.
    auto serve = [&](int port) -> Result<std::pair<uint16_t, std::shared_ptr<vtr::runtime::ListenerStop>>> {
        auto listener = vtr::runtime::bind_local_listener(vtr::runtime::relay_executor());
        if (!listener) return std::move(listener).error();
        auto result = std::make_pair(listener->port, listener->stop);
        asio::co_spawn(vtr::runtime::relay_executor(),
                       vtr::ws_proxy::accept_viewer_clients(
                           std::move(listener.value()),
                           vtr::ws_proxy::RelayContext{device(port), route, std::make_shared<vtr::rfb_diag::RfbDiag>(),
                                                       seconds(10)}),
                       asio::detached);
        return result;
    };
    auto sink_port = serve(TunnelBed::kSinkPort);
    auto source_port = serve(TunnelBed::kSourcePort);
    if (!sink_port) return std::move(sink_port).error();
    if (!source_port) return std::move(source_port).error();

    Stream viewer_up, viewer_down, link_up, link_down;
    for (bool up : {true, false}) {
        auto before = ours();
        auto secs = plain_tcp_stream(up ? sink_port->first : source_port->first, megabytes, up);
        if (!secs) return std::move(secs).error();
        (up ? viewer_up : viewer_down) = figures(megabytes, secs.value(), before, ours(), up);

        before = ours();
        secs = link_stream(route, megabytes, up);
        if (!secs) return std::move(secs).error();
        (up ? link_up : link_down) = figures(megabytes, secs.value(), before, ours(), up);
    }
    totals.viewer.take(viewer_up, viewer_down);
    totals.link.take(link_up, link_down);
    sink_port->second->stop();
    source_port->second->stop();
    return vtr::success();
}

void print(const char* title, std::size_t megabytes, int rounds, const Totals& t) {
    std::printf("%s (%zu MB per stream, best of %d rounds)\n", title, megabytes, rounds);
    std::printf("  %-34s %8s %7s %8s %7s %8s   %8s %7s %8s %7s %8s\n", "", "up MB/s", "slowest", "CPU s/GB",
                "thread", "ack/byte", "down", "slowest", "CPU s/GB", "thread", "ack/byte");
    auto thread = [](const Stream& s) {
        char text[16] = "-";
        if (s.thread_per_gb >= 0) std::snprintf(text, sizeof text, "%.2f", s.thread_per_gb);
        return std::string(text);
    };
    auto row = [&](const char* name, const Best& b) {
        std::printf("  %-34s %8.1f %7.1f %8.2f %7s %8.4f   %8.1f %7.1f %8.2f %7s %8.4f\n", name, b.up.mbs, b.worst_up,
                    b.up.cpu_per_gb, thread(b.up).c_str(), b.up.ack_per_byte, b.down.mbs, b.worst_down,
                    b.down.cpu_per_gb, thread(b.down).c_str(), b.down.ack_per_byte);
    };
    row("viewer port -> in-process tunnel", t.viewer);
    row("device link -> in-process tunnel", t.link);
    row("Linux TCP -> wireguard-go", t.reference);
    std::printf("  ratio viewer path / reference: up %.2f, down %.2f\n", t.viewer.up.mbs / t.reference.up.mbs,
                t.viewer.down.mbs / t.reference.down.mbs);
    std::printf("  tunnel set-up and first TCP connection: %.1f ms\n", t.setup_ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (auto missing = TunnelBed::missing_requirement()) return fail("skipped: " + *missing);
    auto bed = TunnelBed::create();
    if (!bed) return fail(bed.error().text());
    auto& b = *bed.value();
    if (auto r = b.enter_program_namespace(); !r) return fail(r.error().text());

    // Starts the reference peer.
    if (auto r = b.reference_stream(1); !r) return fail(r.error().text());
    Totals direct;
    for (int i = 0; i < rounds; ++i)
        if (auto r = measure_round(b, megabytes, b.plant_endpoint(), b.plant_endpoint(), direct); !r)
            return fail(r.error().text());
    print("no added delay", megabytes, rounds, direct);

    {
        vtr::bench::DelayRelay ours(b.plant_veth_address(), 51820, milliseconds(20), milliseconds(0));
        vtr::bench::DelayRelay theirs(b.plant_veth_address(), 51820, milliseconds(20), milliseconds(0));
        const std::size_t delayed_megabytes = std::max<std::size_t>(1, megabytes / 5);
        Totals delayed;
        for (int i = 0; i < rounds; ++i)
            if (auto r = measure_round(b, delayed_megabytes, "127.0.0.1:" + std::to_string(ours.port()),
                                       "127.0.0.1:" + std::to_string(theirs.port()), delayed);
                !r)
                return fail(r.error().text());
        print("20 ms added one way (CPU figures include the delay relay's threads)", delayed_megabytes, rounds,
              delayed);
    }

    bed.value().reset();  // removes the namespaces; _exit skips destructors
    std::fflush(nullptr);
    _exit(0);
}
