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

#include "lib/runtime.hpp"
#include "link/open_link.hpp"
#include "testbed/tunnel_bed.hpp"
#include "tunnel/tunnel_task.hpp"

namespace asio = boost::asio;
using namespace std::chrono;
using vtr::testbed::TunnelBed;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <typename T>
T run(asio::awaitable<T> a) {
    return asio::co_spawn(vtr::lib::runtime(), std::move(a), asio::use_future).get();
}

int fail(const std::string& what) {
    std::fprintf(stderr, "tunnel bench: %s\n", what.c_str());
    return 1;
}


}  // namespace

int main(int argc, char** argv) {
    std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    if (auto missing = TunnelBed::missing_requirement()) return fail("skipped: " + *missing);
    auto bed = TunnelBed::create();
    if (!bed) return fail(bed.error().text());
    auto& b = *bed.value();

    // Reference first, while this process is still outside the program namespace.
    auto reference = b.reference_stream(megabytes);
    if (!reference) return fail(reference.error().text());

    if (auto r = b.enter_program_namespace(); !r) return fail(r.error().text());
    auto config = vtr::tunnel::parse_wg_config(b.program_config());
    if (!config) return fail(config.error().text());

    auto t0 = steady_clock::now();
    auto handle = run(vtr::tunnel::start_tunnel(config.value(), {}));
    if (!handle) return fail(handle.error().text());
    auto route = std::make_shared<vtr::tunnel::TunnelRoute>(vtr::tunnel::TunnelRoute{vtr::tunnel::InProcessRoute{handle.value()}});
    auto t1 = steady_clock::now();
    auto link = run(vtr::link::open_link(
        asio::ip::tcp::endpoint(asio::ip::make_address(TunnelBed::kPlantTunnelAddress), TunnelBed::kSinkPort), route,
        seconds(10)));
    if (!link) return fail(link.error().text());
    auto t2 = steady_clock::now();

    std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
    std::size_t total = megabytes * 1000 * 1000;
    double cpu0 = cpu_seconds();
    auto s0 = steady_clock::now();
    run([&]() -> asio::awaitable<int> {
        for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
            auto n = std::min(chunk.size(), total - sent);
            auto r = co_await link.value()->write_all(std::span(chunk.data(), n));
            if (!r) {
                std::fprintf(stderr, "write failed: %s\n", r.error().text().c_str());
                co_return 1;
            }
        }
        co_await link.value()->shutdown_write();
        std::vector<std::uint8_t> buf(1024);
        while (true) {  // the sink closes once it has everything
            auto n = co_await link.value()->read_some(buf);
            if (!n || n.value() == 0) break;
        }
        co_return 0;
    }());
    double secs = duration<double>(steady_clock::now() - s0).count();
    double cpu = cpu_seconds() - cpu0;

    double ours = total / secs / 1e6;
    std::printf("in-process tunnel: %zu MB in %.2f s = %.1f MB/s, %.2f CPU s/GB\n", megabytes, secs, ours,
                cpu / (total / 1e9));
    // The other direction: from the source behind wireguard-go.
    auto down = run(vtr::link::open_link(
        asio::ip::tcp::endpoint(asio::ip::make_address(TunnelBed::kPlantTunnelAddress), TunnelBed::kSourcePort), route,
        seconds(10)));
    if (!down) return fail(down.error().text());
    double dcpu0 = cpu_seconds();
    auto d0 = steady_clock::now();
    run([&]() -> asio::awaitable<int> {
        std::vector<std::uint8_t> buf(64 * 1024);
        for (std::size_t got = 0; got < total;) {
            auto n = co_await down.value()->read_some(buf);
            if (!n || n.value() == 0) co_return 1;
            got += n.value();
        }
        co_return 0;
    }());
    double dsecs = duration<double>(steady_clock::now() - d0).count();
    std::printf("in-process tunnel, device to program: %zu MB in %.2f s = %.1f MB/s, %.2f CPU s/GB\n", megabytes,
                dsecs, total / dsecs / 1e6, (cpu_seconds() - dcpu0) / (total / 1e9));
    std::printf("wireguard-go + Linux TCP: %zu MB in %.2f s = %.1f MB/s\n", megabytes, reference->seconds,
                reference->megabytes_per_second);
    std::printf("ratio ours / wireguard-go: %.2f\n", ours / reference->megabytes_per_second);
    std::printf("connect latency: handshake %.1f ms + TCP connect %.1f ms\n",
                duration<double, std::milli>(t1 - t0).count(), duration<double, std::milli>(t2 - t1).count());
    std::fflush(stdout);
    bed.value().reset();  // removes the namespaces; _exit skips destructors
    _exit(0);
}
