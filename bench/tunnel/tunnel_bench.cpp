// One TCP stream into the sink behind wireguard-go: through our in-process
// tunnel, and the same stream from a Linux TCP client through a second
// wireguard-go peer, in one run on the same namespaces.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "link/open_link.hpp"
#include "testbed/tunnel_bed.hpp"
#include "tunnel/tunnel_task.hpp"
#include "delay_relay.hpp"

namespace asio = boost::asio;
using namespace std::chrono;
using vtr::ErrorChain;
using vtr::Result;
using vtr::testbed::TunnelBed;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <typename T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(vtr::runtime::runtime(), std::move(a), asio::use_future).get();
}

int fail(const std::string& what) {
    std::fprintf(stderr, "tunnel bench: %s\n", what.c_str());
    return 1;
}

struct Figures {
    double up_mbs = 0, up_cpu_per_gb = 0, down_mbs = 0, down_cpu_per_gb = 0, reference_mbs = 0;
    double handshake_ms = 0, connect_ms = 0;
};

// Both streams over `endpoint` (the plant's, or a delay relay's).
Result<Figures> measure(TunnelBed& b, std::size_t megabytes, const std::string& endpoint,
                        const std::string& reference_endpoint) {
    Figures f;
    auto reference = b.reference_stream(megabytes, reference_endpoint);
    if (!reference) return std::move(reference).error();
    f.reference_mbs = reference->megabytes_per_second;

    auto config = vtr::tunnel::parse_wg_config(b.program_config());
    if (!config) return std::move(config).error();
    config->endpoint = endpoint;
    auto t0 = steady_clock::now();
    auto handle = run(vtr::tunnel::start_tunnel(config.value(), {}));
    if (!handle) return std::move(handle).error();
    auto route = std::make_shared<vtr::tunnel::TunnelRoute>(vtr::tunnel::TunnelRoute{vtr::tunnel::InProcessRoute{handle.value()}});
    auto t1 = steady_clock::now();
    auto target = [](int port) {
        return asio::ip::tcp::endpoint(asio::ip::make_address(TunnelBed::kPlantTunnelAddress), port);
    };
    auto link = run(vtr::link::open_link(target(TunnelBed::kSinkPort), route, seconds(10)));
    if (!link) return std::move(link).error();
    auto t2 = steady_clock::now();
    f.handshake_ms = duration<double, std::milli>(t1 - t0).count();
    f.connect_ms = duration<double, std::milli>(t2 - t1).count();

    std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    std::size_t total = megabytes * 1000 * 1000;
    double cpu0 = cpu_seconds();
    auto s0 = steady_clock::now();
    int up = run([&]() -> asio::awaitable<int> {
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
            auto n = std::min(chunk.size(), total - sent);
            if (!co_await link.value()->write_all(std::span(chunk.data(), n))) co_return 1;
        }
        co_await link.value()->shutdown_write();
        std::vector<std::uint8_t> buf(1024);
        for (;;) {  // the sink closes once it has everything
            auto n = co_await link.value()->read_some(buf);
            if (!n || n.value() == 0) break;
        }
        co_return 0;
    }());
    if (up != 0) return ErrorChain("the upload stream broke");
    double secs = duration<double>(steady_clock::now() - s0).count();
    f.up_mbs = total / secs / 1e6;
    f.up_cpu_per_gb = (cpu_seconds() - cpu0) / (total / 1e9);

    auto down = run(vtr::link::open_link(target(TunnelBed::kSourcePort), route, seconds(10)));
    if (!down) return std::move(down).error();
    cpu0 = cpu_seconds();
    s0 = steady_clock::now();
    int got_all = run([&]() -> asio::awaitable<int> {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (std::size_t got = 0; got < total;) {
            auto n = co_await down.value()->read_some(buf);
            if (!n || n.value() == 0) co_return 1;
            got += n.value();
        }
        co_return 0;
    }());
    if (got_all != 0) return ErrorChain("the download stream broke");
    secs = duration<double>(steady_clock::now() - s0).count();
    f.down_mbs = total / secs / 1e6;
    f.down_cpu_per_gb = (cpu_seconds() - cpu0) / (total / 1e9);
    return f;
}

void print(const char* title, std::size_t megabytes, const Figures& f) {
    std::printf("%s (%zu MB per stream)\n", title, megabytes);
    std::printf("  in-process tunnel, program to device: %.1f MB/s, %.2f CPU s/GB\n", f.up_mbs, f.up_cpu_per_gb);
    std::printf("  in-process tunnel, device to program: %.1f MB/s, %.2f CPU s/GB\n", f.down_mbs, f.down_cpu_per_gb);
    std::printf("  wireguard-go + Linux TCP, program to device: %.1f MB/s\n", f.reference_mbs);
    std::printf("  ratio ours / wireguard-go (program to device): %.2f\n", f.up_mbs / f.reference_mbs);
    std::printf("  connect latency: handshake %.1f ms + TCP connect %.1f ms\n", f.handshake_ms, f.connect_ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    if (auto missing = TunnelBed::missing_requirement()) return fail("skipped: " + *missing);
    auto bed = TunnelBed::create();
    if (!bed) return fail(bed.error().text());
    auto& b = *bed.value();
    if (auto r = b.enter_program_namespace(); !r) return fail(r.error().text());

    auto direct = measure(b, megabytes, b.plant_endpoint(), b.plant_endpoint());
    if (!direct) return fail(direct.error().text());
    print("no added delay", megabytes, direct.value());

    {
        vtr::bench::DelayRelay ours(b.plant_veth_address(), 51820, milliseconds(20), milliseconds(0));
        vtr::bench::DelayRelay theirs(b.plant_veth_address(), 51820, milliseconds(20), milliseconds(0));
        auto delayed = measure(b, megabytes, "127.0.0.1:" + std::to_string(ours.port()),
                               "127.0.0.1:" + std::to_string(theirs.port()));
        if (!delayed) return fail(delayed.error().text());
        print("20 ms added one way (CPU figures include the delay relay's threads)", megabytes, delayed.value());
    }

    bed.value().reset();  // removes the namespaces; _exit skips destructors
    std::fflush(nullptr);
    _exit(0);
}
