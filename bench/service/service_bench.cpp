// One TCP stream through the service's TUN adapter into the sink behind
// wireguard-go and one out of its source, and the same upload from a Linux
// TCP client through a second wireguard-go peer, in one run on the same
// namespaces. CPU is the service thread's own time per GB carried.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/service_bed.hpp"

using namespace std::chrono;
using vtr::service::test::ControlPeer;
using vtr::service::test::ServiceBed;

namespace {

// Returns instead of exiting, so main's locals, the test bed among them, are still destroyed on a
// failure.
int fail(const std::string& what) {
    std::fprintf(stderr, "service bench: %s\n", what.c_str());
    return 1;
}

// `seconds` is of use only while `failure` is empty; main checks that before dividing by it.
struct Stream {
    double seconds = 0;
    std::string failure;
};

// `bytes` into the sink (upload) or out of the source (download), from the program namespace.
Stream stream(const ServiceBed& bed, std::size_t bytes, bool upload) {
    Stream s;
    auto ran = bed.in_program([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(upload ? ServiceBed::kSinkPort : ServiceBed::kSourcePort);
        ::inet_pton(AF_INET, "10.8.0.1", &sa.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            s.failure = "connect failed";
            ::close(fd);
            return;
        }
        std::vector<char> chunk(64 * 1024, 0x5a);
        // Started after connect(), so the TCP handshake is not part of the rate.
        auto start = steady_clock::now();
        std::size_t moved = 0;
        while (moved < bytes) {
            // The last send is trimmed to what remains: 200 MB are 3051 full chunks and one of
            // 49664 bytes when each send takes its whole chunk.
            ssize_t n = upload ? ::send(fd, chunk.data(), std::min(chunk.size(), bytes - moved), MSG_NOSIGNAL)
                               : ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                s.failure = "stream ended early";
                break;
            }
            moved += static_cast<std::size_t>(n);
        }
        // A send is done once the kernel has queued the data. Closing our direction and reading
        // until the sink closes its own puts the delivery of the queued rest inside the measured
        // time.
        if (upload) {
            ::shutdown(fd, SHUT_WR);
            char b[256];
            while (::recv(fd, b, sizeof b, 0) > 0) {}
        }
        s.seconds = duration<double>(steady_clock::now() - start).count();
        ::close(fd);
    });
    if (!ran) s.failure = ran.error().text();
    return s;
}

// Reads the CPU clock of another thread of this process, user and system time together. Gives 0
// when the clock cannot be read.
double thread_cpu(pthread_t t) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(t, &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
    // Decimal megabytes, matching the 1e6 and 1e9 in the rates below.
    const std::size_t bytes = megabytes * 1000 * 1000;
    // Exits with 0: a machine that cannot run the bench counts as skipped, not as failed.
    if (auto missing = ServiceBed::missing_requirement()) {
        std::printf("service bench skipped: %s\n", missing->c_str());
        return 0;
    }
    auto bed = ServiceBed::create();
    if (!bed) return fail(bed.error().text());

    // Measured before the service thread is created, so that the two paths do not compete during
    // the reference stream.
    double reference_mbs = 0;
    {
        auto reference = (*bed)->start_reference_peer();
        if (!reference) return fail(reference.error().text());
        auto s = stream(**bed, bytes, true);
        if (!s.failure.empty()) return fail("reference: " + s.failure);
        reference_mbs = bytes / s.seconds / 1e6;
    }

    // The listener has to exist first, since the service is given its port. It is made through
    // in_program so that its socket belongs to that namespace.
    std::unique_ptr<ControlPeer> peer;
    if (!(*bed)->in_program([&] { peer = std::move(ControlPeer::listen()).value(); })) return fail("listener");
    // Both ends get this same token: the service when it is created, the peer in start().
    const std::string token(64, 'c');
    vtr::service::ServiceOptions options;
    vtr::service::test::ServiceThread service((*bed)->program().name(), peer->port(), token, options);
    auto up = peer->start(token, (*bed)->config("10.8.0.0/24"));
    // Any answer other than an "up" message ends the bench, because the streams below need the
    // adapter in place.
    if (!up || up->find("\"type\":\"up\"") == std::string::npos) return fail("no up: " + up.value_or("nothing"));
    // The service's thread is the only one in this process that runs its loop.
    pthread_t service_thread = service.native_handle();

    struct Result {
        const char* name;
        double mbs, cpu_per_gb;
    };
    std::vector<Result> results;
    for (bool upload : {true, false}) {
        // Read directly before and after each stream, so each direction is charged only with its
        // own share. 0.1 s for 200 MB comes out as 0.5 s per GB.
        double cpu0 = thread_cpu(service_thread);
        auto s = stream(**bed, bytes, upload);
        if (!s.failure.empty()) return fail(s.failure);
        double cpu = thread_cpu(service_thread) - cpu0;
        results.push_back({upload ? "upload" : "download", bytes / s.seconds / 1e6, cpu / (bytes / 1e9)});
    }
    // The connection is closed before the wait, while `peer` and the service both still exist.
    peer->close_connection();
    service.wait(seconds(5));

    std::printf("service adapter, %zu MB per stream, against wireguard-go:\n", megabytes);
    for (const auto& r : results)
        std::printf("  %-8s %7.1f MB/s  %5.2f s CPU per GB (service thread)\n", r.name, r.mbs, r.cpu_per_gb);
    std::printf("  reference (Linux TCP through a second wireguard-go peer, upload): %.1f MB/s\n", reference_mbs);
    return 0;
}
